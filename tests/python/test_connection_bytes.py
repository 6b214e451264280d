"""A frame belongs to the connection its call began on. When a device stops reading and the script reconnects,
nothing of the requests that the old connection's calls were writing reaches the new one: not the rest of a
frame stuck part-way, not a frame that waited for the send lock behind it, not one left to the channel's
sender. Each of those calls raises its connection's error; none returns as if it had sent, in either form."""
import asyncio
import contextlib
import fcntl
import os
import socket
import struct
import sys
import termios
import threading
import time

import pytest

import vozid
from test_comm_network import Eth

BIG = [7] * 65000     # far more than the link holds while the device reads nothing
SMALL = [1, 2, 3]
LIMIT = 10            # each call's own limit: the reconnect must end it long before
ENDED = 2.0           # how long after the reconnect every old call must have ended, on a busy machine
ROUNDS = 3


class StandIn:
    """A device that reads nothing on its first connection, which holds only a few kilobytes unread, and
    counts every byte that reaches a later one."""

    def __init__(self, ip):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        self.sock.bind((ip, 0))
        self.sock.listen(4)
        self.ip, self.port = ip, self.sock.getsockname()[1]
        self.unread = None
        self.later = bytearray()
        self._closed = False
        self._thread = threading.Thread(target=self._accept, daemon=True)
        self._thread.start()

    def _accept(self):
        while not self._closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            if self.unread is None:
                self.unread = conn
            else:
                threading.Thread(target=self._count, args=(conn,), daemon=True).start()

    def _count(self, conn):
        with conn:
            while True:
                try:
                    data = conn.recv(65536)
                except OSError:
                    return
                if not data:
                    return
                self.later += data

    def close(self):
        self._closed = True
        self.sock.close()
        if self.unread is not None:
            self.unread.close()


def narrow_send_buffer(dev):
    with socket.socket(fileno=os.dup(dev.client_cmd.socket)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)


def unsent(dev):
    """Bytes our socket holds that the device has not taken."""
    return struct.unpack("i", fcntl.ioctl(dev.client_cmd.socket, termios.TIOCOUTQ, bytes(4)))[0]


# The calls waiting on the full link when the script reconnects: the first one's frame is stuck part-way and
# holds the send lock; the others wait for it, or (async) were left to the channel's sender.
CALLS = {
    "stuck exchange and two in line": [("_echoPacketWithRetry", 0x40, BIG), ("_echoPacket", 0x41, SMALL),
                                       ("_sendPacketWithoutReply", 0x42, SMALL)],
    "stuck exchange alone": [("_echoPacketWithRetry", 0x40, BIG)],
    "stuck echo alone": [("_echoPacket", 0x41, BIG)],
    "stuck send alone": [("_sendPacketWithoutReply", 0x42, BIG)],
}


@contextlib.contextmanager
def switches_only_when_waiting():
    """Threads hand the GIL over only where they wait: a call that began keeps it until it waits in the
    library, by which time it has taken the connection it began on."""
    interval = sys.getswitchinterval()
    sys.setswitchinterval(60)
    try:
        yield
    finally:
        sys.setswitchinterval(interval)


def start_calls(dev, calls, form, results):
    """Starts `calls` in their form, each once the one before waits in the library (the first with its frame
    stuck part-way): each blocking one in a thread of its own, the async ones as tasks of one event loop in
    a thread. Each records what it ended with. Returns the threads once every call waits."""
    def args(name, cmd, data):
        return (cmd, data) if name == "_sendPacketWithoutReply" else (cmd, data, LIMIT)

    def record(name, error):
        results[name] = "returned" if error is None else (
            "ended" if isinstance(error, vozid.NetworkConnectionError) else repr(error))

    def blocking(began, name, cmd, data):
        began.set()  # this thread keeps the GIL until its call waits
        try:
            getattr(dev, name)(*args(name, cmd, data))
        except BaseException as e:  # noqa: BLE001 - the test looks at what it was
            return record(name, e)
        record(name, None)

    async def task(name, cmd, data):
        try:
            await getattr(dev, name + "_async")(*args(name, cmd, data))
        except BaseException as e:  # noqa: BLE001
            return record(name, e)
        record(name, None)

    waiting = threading.Event()

    async def tasks():
        running = []
        for i, call in enumerate(calls):
            running.append(asyncio.ensure_future(task(*call)))
            # A task that waits on a future has taken its connection.
            while not (running[-1].done() or running[-1]._fut_waiter is not None):
                await asyncio.sleep(0)
            while i == 0 and not unsent(dev):
                await asyncio.sleep(0.002)
        waiting.set()
        await asyncio.gather(*running)

    threads = []
    if form == "async":
        threads.append(threading.Thread(target=lambda: asyncio.run(tasks()), daemon=True))
        threads[0].start()
        assert waiting.wait(10), "the calls never began"
        return threads
    with switches_only_when_waiting():
        for i, call in enumerate(calls):
            began = threading.Event()
            threads.append(threading.Thread(target=blocking, args=(began, *call), daemon=True))
            threads[-1].start()
            began.wait()
            if i == 0:
                wait_for(lambda: unsent(dev) > 0, "the first frame never began")
            time.sleep(0.01)  # waiting for the send lock behind it
    return threads


def wait_for(cond, what, timeout=10.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, what
        time.sleep(0.002)


@pytest.fixture
def computing():
    """computing(True) starts a thread that computes in Python, as a busy script does, until computing(False):
    it moves where the waiting calls' threads are when the reconnect comes."""
    running = []

    def switch(on):
        if on:
            stop = threading.Event()

            def spin():
                x = 0
                while not stop.is_set():
                    x += 1
            t = threading.Thread(target=spin, daemon=True)
            t.start()
            running.append((stop, t))
        else:
            while running:
                stop, t = running.pop()
                stop.set()
                t.join()

    yield switch
    switch(False)


@pytest.mark.parametrize("busy", [False, True], ids=["idle", "computing"])
@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("case", list(CALLS))
def test_nothing_of_an_old_call_reaches_the_new_connection(emu_address, computing, case, form, busy):
    for _ in range(ROUNDS):
        device = StandIn(emu_address())
        dev = Eth(verbose=False)
        try:
            dev.connect(device.ip, device.port, verbose=False)
            narrow_send_buffer(dev)
            results = {}
            threads = start_calls(dev, CALLS[case], form, results)
            computing(busy)
            dev.disconnect(verbose=False)
            dev.connect(device.ip, device.port, verbose=False)
            for t in threads:
                t.join(ENDED)
            computing(False)
            assert not any(t.is_alive() for t in threads), results
            time.sleep(0.05)  # what was still to come reaches the device by now
            assert bytes(device.later) == b"", (results, len(device.later), bytes(device.later[:8]))
            assert results == {name: "ended" for name, _, _ in CALLS[case]}
        finally:
            dev.close(verbose=False)
            device.close()


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_the_device_carries_out_no_request_of_a_call_that_raised(make_emulator, form):
    """The emulated device logs every request it takes in, with the connection it came on: none of the calls
    that raised reached it over the new connection, so none of their commands was carried out there."""
    emu = make_emulator("CorraK")
    emu.small_receive_buffer()
    for _ in range(ROUNDS):
        dev = Eth(verbose=False)
        try:
            dev.connect(emu.ip, emu.cmd_port, verbose=False)
            narrow_send_buffer(dev)
            emu.stop_reading()
            assert emu.wait_stopped_reading(timeout=10)
            emu.clear_log()
            results = {}
            threads = start_calls(dev, CALLS["stuck exchange and two in line"], form, results)
            # The sinks themselves, held: a sink that was freed may give its id() to the new connection's.
            old = emu.sinks("cmd")
            dev.disconnect(verbose=False)
            dev.connect(emu.ip, emu.cmd_port, verbose=False)
            emu.resume_reading()
            for t in threads:
                t.join(ENDED)
            assert set(results.values()) == {"ended"}, results
            assert dev._echoPacket(0x43, [9], 3) is not None  # the new connection works
            old_ids = {id(s) for s in old}
            on_new = [(r.cmd, len(r.payload)) for r in emu.requests() if r.conn not in old_ids]
            assert on_new == [(0x43, 1)], on_new
        finally:
            dev.close(verbose=False)
