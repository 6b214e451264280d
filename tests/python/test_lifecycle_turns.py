"""Connect, disconnect and close called on one object at the same moment, from two threads or from a thread
and an asyncio task (a "stop" button and a watchdog, a `finally` block and an exit handler, two workers that
each reconnect): they take turns, and each does what it would alone on the state that the other left.
Nothing crashes, hangs or raises what neither call would raise alone, no thread, descriptor or connection
at the device is left behind, the address the object names is the device its requests go to, and calls
waiting on the device when a close or disconnect begins end at once."""
import asyncio
import errno
import gc
import os
import sys
import threading
import time

import pytest

import child_kit
import vozid
from exit_kit import REAP_CHILDREN
from product_kit import product_class

WAITING_CMDS = (0x50, 0x51, 0x52, 0x53)  # commands that the device does not know
PRODUCTS = {"usb": "TalloB", "wifi": "SkyvaX", "eth": "CorraK", "finder": "DeviceFinder"}
DEVICE_CLASSES = {kind: type("Plain" + base.__name__, (base, vozid.Packet, vozid.Packet_async), {})
                  for kind, base in [("usb", vozid.USBDevice), ("wifi", vozid.WifiDevice), ("eth", vozid.ETHDevice),
                                     ("finder", vozid.BroadcastDevice)]}
CONNECTION_ERRORS = (vozid.USBConnectionError, vozid.NetworkConnectionError, vozid.NetworkConnectionLostError)
BOUND = 3.0  # "at once", with room for a loaded machine: the waiting calls' own limit is 30 s
HANG = 20.0  # a call still running after this long hung


def connect(dev, emu):
    """Connects as a script does, to `emu` (the device finder binds its receiver)."""
    if emu is None:
        dev.connect(verbose=False)
    elif emu.transport == "usb":
        dev.connect(emu.serial, verbose=False)
    elif emu.transport == "wifi":
        dev.connect(emu.ip)
    else:
        dev.connect(emu.ip, emu.cmd_port, verbose=False)


def reconnect(dev, emu):
    dev.disconnect()
    connect(dev, emu)


OPERATIONS = {
    "close": lambda dev, emu: dev.close(),
    "disconnect": lambda dev, emu: dev.disconnect(),
    "connect": connect,
    "reconnect": reconnect,
}
# The two calls, on a product, or for "close+close" on an object of its device class. The object is connected
# when they begin, but for two connects, which go to two devices.
PAIRS = {
    "close+close": ("close", "close"),
    "product close+close": ("close", "close"),
    "disconnect+disconnect": ("disconnect", "disconnect"),
    "connect+connect": ("connect", "connect"),
    "reconnect+close": ("reconnect", "close"),
    "reconnect+reconnect": ("reconnect", "reconnect"),
    "close+disconnect": ("close", "disconnect"),
}


# Nothing waits on an object that is not connected yet: two connects have no calls waiting. The finder binds
# its receiver at the host's fixed port.
CASES = [pytest.param(pair, kind, waiting, where, id=f"{pair}-{kind}-{waiting} waiting-{where}",
                      marks=[pytest.mark.host_port] if kind == "finder" else [])
         for pair, ops in PAIRS.items() for kind in PRODUCTS for waiting in (0, 4)
         for where in ("threads", "thread and task") if not (waiting and ops == ("connect", "connect"))]


def holdings():
    """The threads, native threads and descriptors (with what each names) that the process holds."""
    gc.collect()  # what a closed event loop or a dropped object kept goes with it
    fds = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            fds.add((fd, os.readlink("/proc/self/fd/" + fd)))
        except OSError:  # the listing's own, closed by now
            pass
    return set(threading.enumerate()), set(os.listdir("/proc/self/task")), fds


def left_since(before, only_sockets=False):
    """What the process holds now and did not hold `before`, once what is ending has had a few seconds to
    end: ([], [], []) when nothing is left behind."""
    def look():
        now = holdings()
        left = [sorted(map(str, n - b)) for n, b in zip(now, before)]
        return [[], [], [x for x in left[2] if "socket:" in x]] if only_sockets else left
    return settled(look, [[], [], []])


def open_at_device(emu, usb_bus):
    """The connections the emulated device still holds: TCP connections, or USB handles opened and not
    closed."""
    if emu is None:
        return 0
    if emu.transport == "usb":
        events = [op for op, serial, _ in usb_bus.events if serial == emu.serial]
        return events.count("open") - events.count("close")
    return sum(len(emu.connections(ch)) for ch in ("cmd", "data"))


def settled(look, expected, timeout=3.0):
    """`look()` once it gives `expected`, or what it gives after `timeout` seconds."""
    deadline = time.monotonic() + timeout
    while (got := look()) != expected and time.monotonic() < deadline:
        time.sleep(0.01)
    return got


def start_waiting_calls(dev, emu, count):
    """`count` calls, half blocking and half asyncio, each in a thread of its own and waiting for a reply
    that the device never sends (the finder: collecting answers); gives [(thread, outcome)] once they
    wait."""
    calls = []
    for i in range(count):
        cmd = WAITING_CMDS[i]
        if emu is None:
            call = (lambda: dev._broadcastPacket(vozid.GET_DEVICE_INFO, [0])) if i % 2 else \
                (lambda: asyncio.run(dev._broadcastPacket_async(vozid.GET_DEVICE_INFO, [0])))
        else:
            emu.silence(cmd)
            call = (lambda c=cmd: dev._echoPacketWithRetry(c, [], 30)) if i % 2 else \
                (lambda c=cmd: asyncio.run(dev._echoPacketWithRetry_async(c, [], 3, 30)))
        outcome = {}

        def run(call=call, outcome=outcome):
            try:
                outcome["result"] = call()
            except Exception as exc:  # noqa: BLE001 - looked at below
                outcome["error"] = exc
            outcome["at"] = time.monotonic()

        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        calls.append((thread, outcome))
    if emu is not None:
        for cmd in WAITING_CMDS[:count]:
            assert emu.wait_requests(cmd, 1, timeout=5), "a waiting call never sent"
    return calls


def run_pair(first, second, where):
    """Runs `first` and `second` at the same moment: each in a thread, or `second` in an asyncio task of this
    thread; gives what each raised (None when nothing), or fails when one never returns."""
    barrier = threading.Barrier(2)
    raised = [None, None]

    def run(i, op):
        barrier.wait()
        try:
            op()
        except Exception as exc:  # noqa: BLE001 - looked at by the caller
            raised[i] = exc

    first_thread = threading.Thread(target=run, args=(0, first), daemon=True)
    first_thread.start()
    if where == "threads":
        second_thread = threading.Thread(target=run, args=(1, second), daemon=True)
        second_thread.start()
        second_thread.join(HANG)
        assert not second_thread.is_alive(), "the second call never returned"
    else:
        async def task():
            run(1, second)
        asyncio.run(asyncio.wait_for(task(), HANG))
    first_thread.join(HANG)
    assert not first_thread.is_alive(), "the first call never returned"
    return raised


@pytest.fixture
def devices(make_emulator, request, monkeypatch):
    """devices(kind, count) -> (count emulated devices of the kind's product, the emulated USB bus or None)."""
    def make(kind, count):
        name = PRODUCTS[kind]
        if kind == "finder":
            monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.2)  # how long a broadcast collects answers
            return [None] * count, None
        bus = request.getfixturevalue("usb_lib") if kind == "usb" else None
        return [make_emulator(name) for _ in range(count)], bus
    return make


def ended_by_the_other(exc):
    """A connect that another thread's disconnect or close ended while it was still being made."""
    return (isinstance(exc, vozid.NetworkConnectionError) and isinstance(exc.__cause__, OSError)
            and exc.__cause__.errno == errno.ECANCELED)


def assert_pair_did_what_each_would_alone(dev, emus, kind, ops, raised):
    # A reconnect after the close finds the object closed, as it would alone, and a disconnect or reconnect
    # that another thread's close began before is refused with the closed error. A reconnect's connect still
    # being made when the other call's disconnect or close comes is ended by it. Those are the only errors.
    for exc, op, other in zip(raised, ops, reversed(ops)):
        closed_first = op in ("reconnect", "disconnect") and other == "close"
        refused = closed_first and isinstance(exc, CONNECTION_ERRORS) and "closed" in str(exc)
        ended = op == "reconnect" and other in ("reconnect", "close") and ended_by_the_other(exc)
        assert exc is None or refused or ended, repr(exc)
    assert dev.killed is ("close" in ops)
    connected = ops in (("connect", "connect"), ("reconnect", "reconnect"))
    assert getattr(dev, "connect_status_udp" if kind == "finder" else "connect_status_cmd") is connected
    if connected and kind != "finder":
        # The object names the device that its requests go to.
        named = dev.serial_num if kind == "usb" else dev.ip_addr
        emu = next(e for e in emus if named in (e.serial, e.ip))
        emu.clear_faults()
        assert dev.Sys_getSerialNumber() == emu.serial


def assert_waiting_calls_ended(calls, began, finder):
    """The calls that waited on the device ended with the connection error, at once, when the link ended;
    the finder's collected their answers."""
    for thread, outcome in calls:
        thread.join(BOUND + 1)
        assert not thread.is_alive(), "a waiting call still waits"
        assert finder or isinstance(outcome.get("error"), CONNECTION_ERRORS), outcome
        assert outcome["at"] - began < BOUND


@pytest.mark.parametrize("pair, kind, waiting, where", CASES)
def test_lifecycle_calls_at_once_take_turns(devices, pair, kind, waiting, where):
    ops = PAIRS[pair]
    emus, bus = devices(kind, 2 if ops == ("connect", "connect") else 1)
    cls = DEVICE_CLASSES[kind] if pair == "close+close" else product_class(PRODUCTS[kind])
    before = holdings()
    dev = cls()
    if ops != ("connect", "connect"):
        connect(dev, emus[0])
    calls = start_waiting_calls(dev, emus[0], waiting)
    began = time.monotonic()
    raised = run_pair(lambda: OPERATIONS[ops[0]](dev, emus[0]), lambda: OPERATIONS[ops[1]](dev, emus[-1]), where)
    assert_pair_did_what_each_would_alone(dev, emus, kind, ops, raised)
    assert_waiting_calls_ended(calls, began, kind == "finder")

    dev.close()
    threads = [t for t in vars(dev) if t.endswith("_thread")]
    assert settled(lambda: [t for t in threads if getattr(dev, t).is_alive()], []) == []
    for emu in emus:
        assert settled(lambda: open_at_device(emu, bus), 0) == 0, "a connection is left open at the device"
    # A closed object holds no socket; once dropped, nothing at all.
    assert left_since(before, only_sockets=True) == [[], [], []]
    del dev, calls, raised
    assert left_since(before) == [[], [], []]


# A process forks while one of its threads holds an object's turn (its close runs the script's disconnect,
# which waits): the turn is the parent's. The child's calls on the inherited object neither wait for it nor
# change anything of the parent's: close and disconnect let go at once, connect is refused.
FORK_SCRIPT = """\
import os, sys, threading, time, warnings
import vozid

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
PARENT = os.getpid()
holding, go = threading.Event(), threading.Event()


class Held(vozid.CorraK):
    def disconnect(self, *args, **kwargs):
        if os.getpid() == PARENT:
            holding.set()
            go.wait(30)
        return super().disconnect(*args, **kwargs)


dev = Held()
dev.connect({target}, verbose=False)
closer = threading.Thread(target=dev.close)
closer.start()
assert holding.wait(30)
{reap}
pids = []
for _ in range(2):
    pid = os.fork()
    if pid == 0:
        vozid.CorraK.disconnect(dev, False)
        dev.close()
        try:
            dev.connect({target}, verbose=False)
            os._exit(3)
        except vozid.NetworkConnectionError:
            os._exit(0)
    pids.append(pid)
statuses = []
hung = reap(pids, statuses, 20)
go.set()
closer.join(30)
print("REPORT", statuses, hung, dev.killed, flush=True)
"""


def test_a_child_does_not_wait_for_a_turn_that_a_parent_s_thread_held_at_the_fork(make_emulator):
    emu = make_emulator("CorraK")
    source = FORK_SCRIPT.format(target=f"{emu.ip!r}, {emu.cmd_port}", reap=REAP_CHILDREN)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = child_kit.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    assert "REPORT [0, 0] 0 True" in p.stdout, (p.stdout[-2000:], p.stderr[-2000:])
