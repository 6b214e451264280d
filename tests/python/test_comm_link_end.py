"""What ends an exchange besides its reply and its time-out: a lost connection or a close() from another
thread wakes its waits at once, and a device that stops reading bounds its sends by the call's deadline."""
import asyncio
import contextlib
import fcntl
import os
import socket
import struct
import termios
import threading
import time

import pytest

import vozid
from ctrl_c_kit import CtrlC, ctrl_c  # noqa: F401

# The Ethernet device class and its fixtures are those of the communication core's tests.
from test_comm_network import CMD, Eth, constants, eth  # noqa: F401

CLOSED = "The device is closed: create a new object to connect again."
NOT_CONNECTED = "The device is not connected: call connect() first."


def drop(emu, dev):
    emu.drop_connections()


def close(emu, dev):
    dev.close(verbose=False)


def disconnect(emu, dev):
    dev.disconnect(verbose=False)


def reconnect(emu, dev):
    dev.disconnect(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)


def ended_after(call, end, emu, dev, after=0.2):
    """Runs `call`, ends the link `after` seconds later from another thread; the error and how long the
    call lasted past the end."""
    timer = threading.Timer(after, end, (emu, dev))
    t0 = time.monotonic()
    timer.start()
    try:
        call()
    except Exception as exc:  # noqa: BLE001 - the test looks at what it was
        return exc, time.monotonic() - t0 - after
    finally:
        timer.join()
    pytest.fail("the call ended without an error")


@pytest.mark.parametrize("end, error, text", [
    pytest.param(drop, vozid.NetworkConnectionLostError, None, id="lost"),
    pytest.param(close, vozid.NetworkConnectionError, CLOSED, id="closed"),
    pytest.param(disconnect, vozid.NetworkConnectionError, NOT_CONNECTED, id="disconnected"),
])
@pytest.mark.parametrize("form", ["blocking", "async", "pool"])
def test_the_end_of_the_link_wakes_a_waiting_exchange_at_once(eth, constants, form, end, error, text):
    emu, dev = eth
    constants(RETRY_TIMEOUT=30)
    emu.silence(CMD)
    calls = {
        "blocking": lambda: dev._echoPacketWithRetry(CMD, [], 30),
        "async": lambda: asyncio.run(dev._echoPacketWithRetry_async(CMD, [], 3, 90)),
        "pool": lambda: dev._getReplyFromPool(CMD, 30),
    }
    exc, lag = ended_after(calls[form], end, emu, dev)
    assert isinstance(exc, error), repr(exc)
    assert text is None or str(exc).endswith(text)
    assert lag < 1.0


@pytest.fixture
def narrow(make_emulator):
    """A network device whose link holds far less than one large frame that the device has not read."""
    emu = make_emulator("CorraK")
    emu.small_receive_buffer()
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.wait_connected()
    with socket.socket(fileno=os.dup(dev.client_cmd.socket)) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4096)
    yield emu, dev
    dev.close(verbose=False)


def unread(emu, dev):
    """The bytes written to the device's link that it has not read: those still in our socket and those
    waiting in its own."""
    ours = fcntl.ioctl(dev.client_cmd.socket, termios.TIOCOUTQ, bytes(4))
    its = fcntl.ioctl(emu.sinks("cmd")[0].sock, termios.FIONREAD, bytes(4))
    return struct.unpack("i", ours)[0] + struct.unpack("i", its)[0]


def stuck_send(emu, dev, send):
    """The device stops reading and `send`, which sends large frames, runs in a thread of its own. Returns
    the thread once the first frame began: the link holds much less than a frame, so that frame waits for
    room that never comes while the device does not read, and keeps the send lock."""
    emu.stop_reading()
    assert emu.wait_stopped_reading(timeout=30), "the device still reads"
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    end = time.monotonic() + 30
    while not unread(emu, dev):
        assert time.monotonic() < end, "the send never began"
        time.sleep(0.005)
    return thread


def fill(emu, dev):
    """Sends from another thread until a send waits on the full link (until close)."""
    def sends():
        try:
            while True:
                dev._sendPacketWithoutReply(CMD, [0] * 65000)
        except Exception:  # noqa: BLE001 - ended by the test's close
            pass

    stuck_send(emu, dev, sends)


def bounded(call, seconds=5.0):
    """Runs `call` in a thread; what it raised or returned, or fails when it is still blocked after `seconds`."""
    out = []

    def run():
        try:
            out.append(call())
        except BaseException as exc:  # noqa: BLE001
            out.append(exc)

    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(seconds)
    assert out, "the call is still blocked"
    return out[0]


@pytest.mark.parametrize("form, error", [
    ("blocking", vozid.ReceivePacketTimeoutError),
    ("async", asyncio.TimeoutError),
])
def test_a_send_to_a_device_that_stopped_reading_ends_by_the_deadline(narrow, constants, form, error):
    emu, dev = narrow
    constants(RETRY_TIMEOUT=0.1)
    fill(emu, dev)
    calls = {
        "blocking": lambda: dev._echoPacketWithRetry(CMD, [1], 0.3),
        "async": lambda: asyncio.run(dev._echoPacketWithRetry_async(CMD, [1], 3, 0.3)),
    }
    t0 = time.monotonic()
    assert isinstance(bounded(calls[form]), error)
    assert time.monotonic() - t0 < 2.0


@pytest.mark.parametrize("end, text", [(close, CLOSED), (disconnect, NOT_CONNECTED), (reconnect, NOT_CONNECTED)],
                         ids=["closed", "disconnected", "reconnected"])
@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_send_blocked_on_a_full_socket_ends_with_the_connection_error_at_once(narrow, form, end, text):
    emu, dev = narrow
    fill(emu, dev)
    ender = threading.Timer(0.2, end, (emu, dev))
    ender.start()
    t0 = time.monotonic()
    calls = {
        "blocking": lambda: dev._echoPacketWithRetry(CMD, [1], 30),
        "async": lambda: asyncio.run(dev._echoPacketWithRetry_async(CMD, [1], 3, 30)),
    }
    exc = bounded(calls[form])
    ender.join()
    assert type(exc) is vozid.NetworkConnectionError and str(exc).endswith(text)
    assert time.monotonic() - t0 < 1.0


# ---- a device that stops reading: sends wait without holding up their caller ----------------------------

FLOOD = 0x41  # unanswered frames that fill the device's socket


@contextlib.contextmanager
def full_socket(emu, dev):
    """The device stops reading and a thread sends FLOOD frames, the first of which waits on the full link
    (see stuck_send); on leaving, the device reads again and the thread ends. Gives the count sent."""
    emu.silence(FLOOD)
    stop, sent = threading.Event(), [0]

    def sends():
        while not stop.is_set():
            dev._sendPacketWithoutReply(FLOOD, [0] * 65000)
            sent[0] += 1

    thread = None
    try:
        thread = stuck_send(emu, dev, sends)
        yield sent
    finally:
        stop.set()
        emu.resume_reading()
        if thread:
            thread.join(10)


def assert_steady(emu, dev, floods):
    """Once the device reads again: exchanges in both forms take their usual time, and the device got whole
    frames only: `floods` FLOOD frames of zeros, then the exchanges' own (what was given up never went)."""
    emu.wait_requests(FLOOD, floods, timeout=10)
    # Under the same key: what was given up before it went out owes nothing.
    emu.mirror(CMD)
    t0 = time.monotonic()
    assert dev._echoPacketWithRetry(CMD, [7], 1) == bytes([7])
    assert asyncio.run(dev._echoPacketWithRetry_async(CMD, [8], 3, 1)) == bytes([8])
    assert time.monotonic() - t0 < 0.5
    log = [(r.cmd, r.payload) for r in emu.log]
    assert log.count((FLOOD, bytes(65000))) == floods
    assert [(c, p) for c, p in log if c != FLOOD] == [(CMD, b"\x07"), (CMD, b"\x08")]


ASYNC_SENDS = {
    "echo with retry": lambda dev, limit: dev._echoPacketWithRetry_async(CMD, [1], 3, limit),
    "echo": lambda dev, limit: dev._echoPacket_async(CMD, [1], limit),
    "without reply": lambda dev, limit: dev._sendPacketWithoutReply_async(CMD, [1]),
}


@pytest.mark.parametrize("name", ASYNC_SENDS)
def test_an_async_send_to_a_full_socket_leaves_the_event_loop_running(narrow, constants, name):
    emu, dev = narrow
    constants(RETRY_TIMEOUT=0.1)  # the retry schedule ends by the call's own limit
    call = ASYNC_SENDS[name]

    async def main():
        loop, ticks = asyncio.get_running_loop(), []

        async def ticker():
            while True:
                await asyncio.sleep(0.05)
                ticks.append(loop.time())

        async def given_up(limited, limit, gives_none=False):
            """The limit, how long the call lasted, and how long past when the loop came to its limit: a
            busy machine may wake the loop late, and a timer of the same length set just before the call's
            own runs with it, so the last counts only what the call took to end once its time was up. A call
            ends by asyncio's TimeoutError, or by None (`gives_none`: `_echoPacket_async` at its own limit)."""
            due = []
            loop.call_later(limit, lambda: due.append(loop.time()))
            t0 = loop.time()
            if gives_none:
                assert await limited() is None
            else:
                with pytest.raises(asyncio.TimeoutError):
                    await limited()
            end = loop.time()
            return limit, end - t0, end - due[0] if due else 0.0

        task = asyncio.create_task(ticker())
        began = loop.time()
        ends = [await given_up(lambda: asyncio.wait_for(call(dev, 30), 0.5), 0.5)]
        if name != "without reply":  # which has no limit of its own
            ends.append(await given_up(lambda: call(dev, 0.3), 0.3, gives_none=name == "echo"))
        task.cancel()
        ticks.append(loop.time())
        return ends, max(b - a for a, b in zip([began] + ticks, ticks))

    with full_socket(emu, dev) as sent:
        ends, longest = bounded(lambda: asyncio.run(main()), 10)
    # Each call ends at its limit (the wait_for's, then its own), not before, and at once then: not behind
    # the send that holds the link.
    for limit, lasted, past in ends:
        assert lasted >= limit and past < 0.2, (limit, lasted, past)
    # The ticker had the loop all along: a send that held the loop shows as a long gap between its ticks,
    # where a busy machine only makes each of them somewhat late.
    assert longest < 0.25, f"the loop was held for {longest:.2f} s"
    # Neither frame had begun when its call gave up (the send lock was the flood's): neither ever goes out.
    assert_steady(emu, dev, sent[0])


BLOCKING_SENDS = {
    "echo with retry": lambda dev: dev._echoPacketWithRetry(CMD, [3], 6),
    "echo": lambda dev: dev._echoPacket(CMD, [3], 6),
    "without reply": lambda dev: dev._sendPacketWithoutReply(CMD, [3]),
    "transport": lambda dev: dev.client_cmd.sendPacket(bytes([2, 0, 2, CMD, 3, 13, 10])),
}


@pytest.mark.parametrize("name", BLOCKING_SENDS)
def test_ctrl_c_ends_a_blocking_send_to_a_full_socket_at_once(narrow, name, ctrl_c):
    emu, dev = narrow
    with full_socket(emu, dev) as sent:
        rescue = threading.Timer(3, emu.resume_reading)  # a send that ignores the signal ends here
        ctrl_c.after(0.3)
        rescue.start()
        try:
            with pytest.raises(CtrlC):
                BLOCKING_SENDS[name](dev)
            lag = time.monotonic() - ctrl_c.sent  # from the signal itself, which a busy machine may send late
        finally:
            rescue.cancel()
    assert lag < 0.2
    assert_steady(emu, dev, sent[0])


def test_async_sends_cut_short_arrive_whole_or_not_at_all(eth):
    """Frames given up at every point of their send: one that began goes out whole, later ones not at all."""
    emu, dev = eth
    emu.silence(FLOOD)
    emu.stop_reading()

    async def main():
        went, cut = [], []
        for i in range(1, 250):
            try:
                await asyncio.wait_for(dev._sendPacketWithoutReply_async(FLOOD, [i] * 65000), 0.05)
                went.append(i)
            except asyncio.TimeoutError:
                cut.append(i)
                if len(cut) == 4:
                    return went, cut

    went, cut = bounded(lambda: asyncio.run(main()), 10)
    emu.resume_reading()
    # The first frame given up may have begun (it then arrives whole); those after it waited for the send lock.
    got = emu.wait_requests(FLOOD, len(went) + 1, timeout=5)
    assert all(r.payload == bytes([r.payload[0]]) * 65000 for r in got)
    assert [r.payload[0] for r in got] in (went, went + cut[:1])
    assert_steady(emu, dev, 0)
