"""Objects a script drops without close(): they close themselves when the last reference goes (or the
collector frees their cycle), with a ResourceWarning as a file object gives; a closed object goes quietly.
An event loop closed while a library call waits in it goes, with its tasks and the library's descriptor
for it, once the script drops it. Threads are counted in /proc/self/task (native threads included) and
descriptors in /proc/self/fd."""
import asyncio
import gc
import os
import sys
import textwrap
import time
import warnings
import weakref

import pytest

import child_kit
import vozid
from product_kit import connect, product_class, quiet, transport
from test_comm_network import CMD, eth  # noqa: F401
from test_turn_order import _NoReaders

# One product per kind of transport: TCP, Wi-Fi (two TCP channels) and USB.
KINDS = ["CorraM", "SkyvaX", "TalloF"]


def counts():
    return len(os.listdir("/proc/self/task")), len(os.listdir("/proc/self/fd"))


def steady_counts():
    """The counts once threads and descriptors that an earlier test let go have ended."""
    last, now = None, counts()
    deadline = time.monotonic() + 2.0
    while now != last and time.monotonic() < deadline:
        time.sleep(0.05)
        last, now = now, counts()
    return now


def settle(check, timeout=5.0):
    """Waits until check() holds (the emulator's side of a closed connection ends on its own threads)."""
    deadline = time.monotonic() + timeout
    while not check() and time.monotonic() < deadline:
        time.sleep(0.02)
    return check()


def usb_opens(bus, serial):
    """How many times the device is held open by the host right now."""
    ops = [op for op, s, _ in bus.events if s == serial]
    return ops.count("open") - ops.count("close")


def still_open(emus, bus):
    if emus[0].transport == "usb":
        return sum(usb_opens(bus, e.serial) for e in emus)
    return len(emus[0].connections("cmd")) + len(emus[0].connections("data"))


@pytest.fixture
def emulated(make_emulator, usb_lib):
    """emulated(name, n) -> n emulators of that product (one shared by all on the network; a USB device
    is held by one handle at a time), with the thread and descriptor counts taken once they run."""
    def make(name, n=1):
        emus = [make_emulator(name) for _ in range(n if transport(name) == "usb" else 1)]
        gc.collect()
        return (emus * n)[:n], steady_counts()
    return make


def connected(cls, emu, i):
    dev, _ = quiet(cls)
    connect(dev, emu)
    # One exchange, blocking or async, so pools, waits and loop wakers have all been used.
    if i % 2:
        assert asyncio.run(dev.Sys_getSerialNumber_async()) == emu.serial
    else:
        assert dev.Sys_getSerialNumber() == emu.serial
    return dev


@pytest.mark.parametrize("cycle", [False, True], ids=["dropped", "in-cycle"])
@pytest.mark.parametrize("name", KINDS)
def test_dropped_objects_close_themselves(name, cycle, emulated, usb_bus, capsys):
    n = 50
    emus, before = emulated(name, n)
    cls = product_class(name)
    devs = [connected(cls, emu, i) for i, emu in enumerate(emus)]
    assert settle(lambda: still_open(emus, usb_bus) == n * (2 if name == "SkyvaX" else 1))
    if cycle:
        for d in devs:
            d.me = d
    refs = [weakref.ref(d) for d in devs]
    capsys.readouterr()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        if cycle:
            del d
        del devs
        gc.collect()
    # Quietly: no progress line from a finalizer.
    assert capsys.readouterr().out == ""
    unclosed = [w for w in caught if issubclass(w.category, ResourceWarning)]
    assert len(unclosed) == n
    assert str(unclosed[0].message).startswith("unclosed <vozid.%s object at 0x" % name)
    assert {type(w.source) for w in unclosed} == {cls}
    del caught, unclosed  # the records hold the objects as their source
    gc.collect()
    assert [r for r in refs if r() is not None] == []
    assert settle(lambda: still_open(emus, usb_bus) == 0)
    assert settle(lambda: counts() == before), (counts(), before)


@pytest.mark.parametrize("name", KINDS)
def test_closed_object_goes_with_its_last_reference_and_no_warning(name, emulated):
    (emu,), before = emulated(name)
    dev = connected(product_class(name), emu, 0)
    quiet(dev.close)
    ref = weakref.ref(dev)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        del dev  # no collection needed: nothing the library keeps refers back to the object
        assert ref() is None
    assert caught == []
    assert settle(lambda: counts() == before)


class Recording:
    """A script's subclass mixin whose __del__ notes its call; `chain` says whether it calls the library's."""
    chain = True
    seen = []

    def __del__(self):
        Recording.seen.append(self.connect_status_cmd)
        if self.chain:
            super().__del__()


@pytest.mark.parametrize("chain", [True, False], ids=["calls-super", "own-only"])
def test_subclass_with_its_own_del(chain, emulated, usb_bus):
    emus, before = emulated("CorraM")
    sub = type("Mine", (Recording, vozid.CorraM), {"chain": chain})
    Recording.seen.clear()
    dev = connected(sub, emus[0], 0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        del dev
        gc.collect()
    assert Recording.seen == [True]
    # Without the library's finalizer there is no warning, but the connection and threads still end.
    assert [str(w.message).split(" at ")[0] for w in caught] == (["unclosed <test_lifetimes.Mine object"] if chain else [])
    del caught
    assert settle(lambda: still_open(emus, usb_bus) == 0)
    assert settle(lambda: counts() == before), (counts(), before)


@pytest.mark.parametrize("name", ["CorraM", "TalloF"])
def test_dropped_product_writes_its_queued_rows(name, emulated, tmp_path):
    (emu,), before = emulated(name)
    dev = connected(product_class(name), emu, 0)
    path = tmp_path / "log.csv"
    dev.Logger_openFile(str(path), verbose=False)
    for i in range(2000):
        dev.Logger_writeList([i, "row"])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        del dev
        gc.collect()
    # One warning, the object's own: the log file was closed, not dropped open.
    assert [str(w.message).split(" at ")[0] for w in caught] == ["unclosed <vozid.%s object" % name]
    lines = path.read_bytes().split(b"\r\n")
    assert len(lines) == 2001 and lines[1999] == b"1999,row"
    del caught
    assert settle(lambda: counts() == before)


def test_dropped_logger_ends_its_thread(tmp_path):
    gc.collect()
    before = steady_counts()
    for opened in (False, True):
        lg = vozid.DataLogger()
        if opened:
            lg.Logger_openFile(str(tmp_path / "x.csv"), verbose=False)
            lg.Logger_writeValue(1)
        thread = lg.save_data_thread
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always", ResourceWarning)
            del lg
            gc.collect()
        assert len(caught) == 1
        del caught
        thread.join(5)
        assert not thread.is_alive()
    assert (tmp_path / "x.csv").read_bytes() == b"1\r\n"
    assert settle(lambda: counts() == before)


def test_unclosed_objects_at_exit_close_silently(make_emulator):
    emu = make_emulator("CorraM")
    script = textwrap.dedent(f"""
        import vozid
        kept = vozid.CorraM()
        kept.connect({emu.ip!r}, {emu.cmd_port}, verbose=False)
        looped = vozid.CorraM()
        looped.connect({emu.ip!r}, {emu.cmd_port}, verbose=False)
        looped.me = looped
        del looped
        print("leaving")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = child_kit.run([sys.executable, "-W", "always::ResourceWarning", "-c", script], capture_output=True,
                         text=True, timeout=30, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "leaving"
    assert "Disconnected" not in done.stdout and "unclosed" not in done.stderr, done.stderr


# ---- event loops closed while a call waits in them -------------------------------------------------

WAITS = [
    pytest.param(lambda dev: dev._getReplyFromPool_async(CMD), id="pool"),
    # The first loop's task waits for its reply; every later one waits in line behind it.
    pytest.param(lambda dev: dev._echoPacketWithRetry_async(CMD, [1], 3, 30), id="retry"),
    pytest.param(lambda dev: asyncio.sleep(30), id="asyncio-sleep"),
]


@pytest.mark.parametrize("make_loop", [asyncio.new_event_loop, _NoReaders], ids=["selector", "no-readers"])
@pytest.mark.parametrize("wait", WAITS)
def test_a_closed_loop_goes_with_its_waiting_task(eth, wait, make_loop, abandoned_tasks):
    emu, dev = eth
    emu.silence(CMD)
    gc.collect()
    before = steady_counts()[1]
    loops, tasks = [], []
    for _ in range(40):
        loop = make_loop()
        task = loop.create_task(wait(dev))
        # Until the task waits on the future the library (or asyncio) gave it.
        while getattr(task, "_fut_waiter", None) is None:
            loop.run_until_complete(asyncio.sleep(0))
        loop.close()  # with the task still waiting
        loops.append(weakref.ref(loop))
        tasks.append(weakref.ref(task))
        del loop, task
    gc.collect()
    # Loops and tasks still alive, and descriptors more than before.
    left = (sum(r() is not None for r in loops), sum(r() is not None for r in tasks),
            len(os.listdir("/proc/self/fd")) - before)
    assert left == (0, 0, 0)
    assert len(abandoned_tasks) == 40  # each went while still waiting, as asyncio tells


class _CollectingLoop(_NoReaders):
    """Its wake-ups come on the receiving thread, which holds the GIL for them: there they collect."""

    def call_soon_threadsafe(self, *args):
        gc.collect()
        return super().call_soon_threadsafe(*args)


def run_until_waiting(loop, task):
    while task._fut_waiter is None:
        loop.run_until_complete(asyncio.sleep(0))


def test_a_wait_collected_on_the_receiving_thread_before_its_wake_up(eth, abandoned_tasks):
    """Two tasks wait for one reply; the first one's wake-up collects the second, whose loop was closed and
    dropped, on the receiving thread, before the second one's wake-up (in the same batch) runs."""
    emu, dev = eth
    emu.mirror(CMD)
    gc.disable()  # no collection but the receiving thread's
    try:
        waking = _CollectingLoop()
        first = waking.create_task(dev._getReplyFromPool_async(CMD))
        run_until_waiting(waking, first)
        closed = asyncio.new_event_loop()
        run_until_waiting(closed, closed.create_task(dev._getReplyFromPool_async(CMD)))
        closed.close()
        gone = weakref.ref(closed)
        del closed
        assert dev._echoPacket(CMD, [5], 2) == bytes([5])
        assert settle(lambda: gone() is None)
        first.cancel()
        with pytest.raises(asyncio.CancelledError):
            waking.run_until_complete(first)
        waking.close()
    finally:
        gc.enable()


# What a connection holds (its receiving thread, sockets, waits, pools' entries, an event loop's wakers)
# goes with it: over many reconnects, each with an exchange of either form, the process holds no more
# threads, descriptors or Python objects than after the first few (the device's log of requests aside).
RECONNECTS = 40


@pytest.mark.parametrize("name", KINDS)
def test_reconnects_keep_nothing_of_the_connections_they_ended(name, emulated):
    (emu,), _ = emulated(name)
    dev = connected(product_class(name), emu, 0)

    def reconnect(i):
        quiet(dev.disconnect)
        connect(dev, emu)
        if i % 2:
            assert asyncio.run(dev.Sys_getSerialNumber_async()) == emu.serial
        else:
            assert dev.Sys_getSerialNumber() == emu.serial

    def held():
        emu.clear_log()
        gc.collect()
        return steady_counts(), len(gc.get_objects())

    try:
        for i in range(10):
            reconnect(i)
        counts_then, objects_then = held()
        for i in range(RECONNECTS):
            reconnect(i)
        counts_now, objects_now = held()
        assert counts_now == counts_then
        # The device's threads come and go with a few objects of their own; what a reconnect kept would
        # be there once per reconnect.
        assert objects_now - objects_then < RECONNECTS // 4, (objects_then, objects_now)
    finally:
        quiet(dev.close)
