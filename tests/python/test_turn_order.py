"""Exchanges under one key take their turns in the order they asked for them, across both forms, threads
and event loops: a turn given back goes straight to the next in line, so a caller that asks again at once
never starves an asyncio task; and a waiter that leaves the line (its time limit, cancellation, Ctrl-C, its
loop gone) holds up nobody behind it.

Starvation costs a caller its whole time limit (seconds); a fair turn costs the exchanges queued ahead of
it (milliseconds on loopback). The bounds sit between the two, far from both, so a busy machine passes."""
import asyncio
import itertools
import statistics
import threading
import time

import pytest

import vozid
from ctrl_c_kit import CtrlC, ctrl_c_raises

from product_kit import connect, open_product, quiet, transport  # noqa: F401
from test_comm_network import Eth, constants  # noqa: F401


@pytest.fixture
def eth(make_emulator):
    emu = make_emulator("CorraK")
    emu.mirror(SERIAL)
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.wait_connected()
    yield emu, dev
    dev.close(verbose=False)

SERIAL = 122  # answered here with the request's own payload, so a reply tells whose it is
LIMIT = 3.0   # each measured call's own time limit: what a starved call costs
FAIR = 1.0    # what a call may take when it waits only for a few exchanges ahead of it, on a busy machine

try:
    from _vozid_testkit import turn_line
except ImportError:  # a build without the test kit: a pause stands in for the look
    turn_line = None


def in_line(dev, n, key=SERIAL):
    """Waits until n callers wait in line for the turn of `key`."""
    if turn_line is None:
        time.sleep(0.2)
        return
    end = time.monotonic() + 10
    while turn_line(dev, key) < n:
        assert time.monotonic() < end, "the callers never got in line"
        time.sleep(0.002)


async def in_line_async(dev, n):
    if turn_line is None:
        await asyncio.sleep(0.2)
        return
    end = time.monotonic() + 10
    while turn_line(dev, SERIAL) < n:
        assert time.monotonic() < end, "the callers never got in line"
        await asyncio.sleep(0.002)


class Loopers:
    """Callers that loop the same command on `dev` until stopped, each checking every reply is its own:
    blocking threads, and threads that run an asyncio loop of their own."""

    def __init__(self, dev, blocking=0, async_loops=0):
        self.dev = dev
        self.stop = threading.Event()
        self.errors = []
        self.calls = 0
        self.threads = [threading.Thread(target=self._blocking, args=(i,)) for i in range(blocking)]
        self.threads += [threading.Thread(target=self._async, args=(blocking + i,)) for i in range(async_loops)]

    def _check(self, reply, payload):
        if bytes(reply) != bytes(payload):
            self.errors.append((payload, reply))
        self.calls += 1

    def _blocking(self, tag):
        i = 0
        try:
            while not self.stop.is_set():
                payload = [tag, i % 256]
                self._check(self.dev._echoPacket(SERIAL, payload, 5), payload)
                i += 1
        except Exception as e:  # noqa: BLE001: reported by the test
            self.errors.append(e)

    def _async(self, tag):
        async def loop():
            i = 0
            while not self.stop.is_set():
                payload = [tag, i % 256]
                self._check(await self.dev._echoPacket_async(SERIAL, payload, 5), payload)
                i += 1
        try:
            asyncio.run(loop())
        except Exception as e:  # noqa: BLE001
            self.errors.append(e)

    def __enter__(self):
        for t in self.threads:
            t.start()
        # Every looper is calling before the measured caller begins.
        end = time.monotonic() + 10
        while self.calls < 20 * len(self.threads) and time.monotonic() < end:
            time.sleep(0.01)
        return self

    def __exit__(self, *exc):
        self.stop.set()
        for t in self.threads:
            t.join(30)
        assert not self.errors, self.errors[:3]


def _async_calls(dev, n, tag=200):
    """n calls of the async form, one after another; their times and replies."""
    async def main():
        out = []
        for i in range(n):
            t0 = time.monotonic()
            r = await dev._echoPacket_async(SERIAL, [tag, i], LIMIT)
            out.append((time.monotonic() - t0, r, bytes([tag, i])))
        return out
    return asyncio.run(main())


def _blocking_calls(dev, n, tag=201):
    out = []
    for i in range(n):
        t0 = time.monotonic()
        r = dev._echoPacket(SERIAL, [tag, i], LIMIT)
        out.append((time.monotonic() - t0, r, bytes([tag, i])))
    return out


@pytest.mark.parametrize("blocking, async_loops, caller", [
    pytest.param(1, 0, _async_calls, id="async-beside-a-blocking-loop"),
    pytest.param(3, 0, _async_calls, id="async-beside-three-blocking-loops"),
    pytest.param(0, 1, _async_calls, id="async-beside-another-loop"),
    pytest.param(1, 0, _blocking_calls, id="blocking-beside-a-blocking-loop"),
    pytest.param(0, 1, _blocking_calls, id="blocking-beside-an-async-loop"),
])
def test_a_caller_gets_its_turn_beside_callers_that_loop(eth, blocking, async_loops, caller):
    emu, dev = eth
    with Loopers(dev, blocking, async_loops) as loopers:
        results = caller(dev, 10)
    assert [r for _, r, _ in results] == [want for _, _, want in results], "a call went without its reply"
    times = [t for t, _, _ in results]
    assert max(times) < FAIR, times
    assert statistics.median(times) < FAIR / 4, times
    assert loopers.calls > 0


def test_every_caller_of_a_mix_makes_progress(eth):
    """Tasks on two loops and three threads, all looping one command: none waits longer than the exchanges
    queued ahead of it, whatever its form."""
    emu, dev = eth
    worst = {}
    stop = threading.Event()
    errors = []

    def blocking(tag):
        try:
            for i in range(40):
                t0 = time.monotonic()
                payload = [tag, i]
                assert bytes(dev._echoPacket(SERIAL, payload, LIMIT)) == bytes(payload)
                worst[tag] = max(worst.get(tag, 0), time.monotonic() - t0)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    def loop(tags):
        async def task(tag):
            for i in range(40):
                t0 = time.monotonic()
                payload = [tag, i]
                r = await dev._echoPacket_async(SERIAL, payload, LIMIT)
                assert r is not None and bytes(r) == bytes(payload), (tag, i, r)
                worst[tag] = max(worst.get(tag, 0), time.monotonic() - t0)

        async def main():
            await asyncio.gather(*[task(t) for t in tags])
        try:
            asyncio.run(main())
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=blocking, args=(t,)) for t in (1, 2, 3)]
    threads += [threading.Thread(target=loop, args=(tags,)) for tags in ((10, 11), (20, 21))]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    stop.set()
    assert not errors, errors[:3]
    assert sorted(worst) == [1, 2, 3, 10, 11, 20, 21]
    assert max(worst.values()) < FAIR, worst


HOLD = 1.0  # how long the exchange ahead of the line holds the turn: on a busy machine the callers behind it
           # are all in line by then


def _hold_the_turn(emu, dev):
    """A thread whose exchange holds the turn for HOLD seconds; returns it started, once its request is out."""
    emu.delay(SERIAL, HOLD, times=1)
    t = threading.Thread(target=dev._echoPacket, args=(SERIAL, [0, 0], 5))
    t.start()
    emu.wait_requests(SERIAL, 1)
    return t


def _served_after(dev, ready):
    """A blocking caller in line behind whoever is there: how long its call took (it waits until `ready`
    is set, so it is in line after the waiter that leaves)."""
    out = {}

    def call():
        ready.wait(5)
        t0 = time.monotonic()
        try:
            out["reply"] = dev._echoPacket(SERIAL, [9, 9], 5)
        except Exception as e:  # noqa: BLE001: reported by the test
            out["error"] = e
        out["took"] = time.monotonic() - t0
    t = threading.Thread(target=call)
    t.start()
    return t, out


def _leave_by_time_limit(dev, ready):
    async def main():
        call = asyncio.ensure_future(dev._echoPacket_async(SERIAL, [7, 7], HOLD / 4))
        await in_line_async(dev, 1)
        ready.set()
        return await call
    assert asyncio.run(main()) is None


def _leave_by_cancellation(dev, ready):
    async def main():
        call = asyncio.ensure_future(dev._echoPacket_async(SERIAL, [7, 7], 30))
        await in_line_async(dev, 1)
        ready.set()
        await in_line_async(dev, 2)
        call.cancel()
        with pytest.raises(asyncio.CancelledError):
            await call
    asyncio.run(main())


def _leave_by_its_loop_closing(dev, ready):
    """asyncio.run ends while the task waits in line: closing its loop cancels it."""
    async def main():
        asyncio.ensure_future(dev._echoPacket_async(SERIAL, [7, 7], 30))
        await in_line_async(dev, 1)
        ready.set()
        await in_line_async(dev, 2)
    asyncio.run(main())


class _NoReaders(asyncio.SelectorEventLoop):
    """A loop that cannot watch descriptors: its waits are woken through call_soon_threadsafe."""

    def add_reader(self, *args):
        raise NotImplementedError


_kept = []  # what a closed loop's task needs to stay unfinished until the test ends


def _closed_loop_leaver(make_loop, name):
    def leave(dev, ready):
        """Its loop is closed while the task waits in line, and nothing cancels the task."""
        loop = make_loop()
        task = loop.create_task(dev._echoPacket_async(SERIAL, [7, 7], 30))
        loop.run_until_complete(in_line_async(dev, 1))
        ready.set()
        loop.run_until_complete(in_line_async(dev, 2))
        loop.close()
        _kept.append((loop, task))
    leave.__name__ = name
    return leave


_leave_by_a_closed_loop = _closed_loop_leaver(asyncio.new_event_loop, "_leave_by_a_closed_loop")
_leave_by_a_closed_loop_without_readers = _closed_loop_leaver(_NoReaders, "_leave_by_a_closed_loop_without_readers")


def _leave_by_ctrl_c(dev, ready):
    with ctrl_c_raises() as sender:
        # Once the caller behind this one is in line too.
        sender.after(0, when=lambda: turn_line is None or turn_line(dev, SERIAL) >= 2)
        with pytest.raises(CtrlC):
            ready.set()
            dev._echoPacket(SERIAL, [7, 7], 30)


@pytest.mark.parametrize("leave", [_leave_by_time_limit, _leave_by_cancellation, _leave_by_its_loop_closing,
                                   _leave_by_a_closed_loop, _leave_by_a_closed_loop_without_readers,
                                   _leave_by_ctrl_c], ids=lambda f: f.__name__[1:])
def test_a_waiter_that_leaves_the_line_holds_up_nobody(eth, leave, abandoned_tasks):
    emu, dev = eth
    holder = _hold_the_turn(emu, dev)
    ready = threading.Event()
    behind, out = _served_after(dev, ready)
    leave(dev, ready)
    behind.join(10)
    holder.join(10)
    # Behind the holder only: served as the holder's turn ends, not when the one that left would have.
    assert bytes(out.get("reply", b"")) == bytes([9, 9]), out
    assert out["took"] < HOLD + FAIR, out
    _kept.clear()


LATE = 0.5   # when the device answers the request of a task whose loop was closed, where it answers at all
HELD = 10.0  # that task's own time limit: the caller behind it would wait for it in vain
SHORT = 1.5  # the limit of one whose loop tells nothing: the caller behind it waits for its lease


def _call_behind(dev, form):
    """A caller that waits in line behind whoever holds the turn: its reply or error, and when it ended."""
    out = {}

    def call():
        try:
            if form == "blocking":
                out["reply"] = dev._echoPacket(SERIAL, [9, 9], LIMIT)
            else:
                out["reply"] = asyncio.run(dev._echoPacket_async(SERIAL, [9, 9], LIMIT))
        except Exception as e:  # noqa: BLE001: reported by the test
            out["reply"] = e
        out["at"] = time.monotonic()
    t = threading.Thread(target=call)
    t.start()
    return t, out


# The loop; what the device does with the task's request (answers it LATE, or never), or "owed": the task
# waits for the reply owed to an earlier call that gave up, which never comes, and sends nothing before its
# loop is closed; the task's call; and by when after the loop's close the turn comes to the caller behind it
# on an idle machine: the late reply; the bound (one try of a second) from the request's send; or, where
# nothing tells that the loop closed, the task's lease (its limit and a tenth of a second), its request owed
# from its send and not from its limit. The owed reply's time running out wakes nobody: only the loop's
# close tells.
_CLOSED_HOLDERS = [
    pytest.param(asyncio.new_event_loop, "late", lambda dev: dev._echoPacketWithRetry_async(SERIAL, [7, 7], 1, HELD),
                 LATE, id="answered-late"),
    pytest.param(asyncio.new_event_loop, "silent", lambda dev: dev._echoPacketWithRetry_async(SERIAL, [7, 7], 1, HELD),
                 1.0, id="never-answered"),
    pytest.param(asyncio.new_event_loop, "owed", lambda dev: dev._echoPacket_async(SERIAL, [7, 7], HELD),
                 1.0, id="waiting-for-an-owed-reply"),
    pytest.param(_NoReaders, "late", lambda dev: dev._echoPacketWithRetry_async(SERIAL, [7, 7], 1, HELD),
                 LATE, id="without-readers-answered-late"),
    pytest.param(_NoReaders, "silent", lambda dev: dev._echoPacket_async(SERIAL, [7, 7], SHORT),
                 SHORT + 0.1, id="without-readers-never-answered"),
]


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("make_loop, device, call, served_by", _CLOSED_HOLDERS)
def test_a_closed_loops_task_that_holds_the_turn_gives_it_back(eth, make_loop, device, call, served_by, form,
                                                                abandoned_tasks):
    """A task holds the turn when its loop is closed, nothing cancelling it, and a caller waits in line
    behind it. The turn is given back as soon as the library learns that the loop closed (a loop that
    watches the library's descriptor tells by letting go of it; one that cannot tells by refusing a wake-up,
    here the one for the late reply), and what its request is owed is waited for as after any call that
    gave up: its late reply, which is dropped, or the bound from when it went out. Either way the caller
    behind it is served long before the task's own limit, with its own reply."""
    emu, dev = eth
    if device == "late":
        emu.delay(SERIAL, LATE, times=1)
    else:
        emu.silence(SERIAL, times=1)
    if device == "owed":
        with pytest.raises(vozid.ReceivePacketTimeoutError):
            dev._echoPacket(SERIAL, [5, 5], 0.1)
    loop = make_loop()
    task = loop.create_task(call(dev))

    async def sent():
        while not emu.requests(SERIAL):
            await asyncio.sleep(0.002)
    loop.run_until_complete(sent())
    behind, out = _call_behind(dev, form)
    in_line(dev, 1)
    closed_at = time.monotonic()
    loop.close()
    _kept.append((loop, task))
    behind.join(HELD + 5)
    _kept.clear()
    assert isinstance(out.get("reply"), (bytes, bytearray)) and bytes(out["reply"]) == bytes([9, 9]), out
    assert out["at"] - closed_at < served_by + FAIR, out["at"] - closed_at


def test_turns_go_in_the_order_asked_across_forms(eth):
    """Callers of both forms line up behind a held turn; their requests go out in the order they lined up
    (each sends only once it has the turn)."""
    emu, dev = eth
    emu.delay(SERIAL, 1.0, times=1)
    holder = threading.Thread(target=dev._echoPacket, args=(SERIAL, [0], 5))
    holder.start()
    emu.wait_requests(SERIAL, 1)

    def blocking(tag):
        dev._echoPacket(SERIAL, [tag], 5)

    def in_a_loop(tag):
        async def main():
            assert await dev._echoPacket_async(SERIAL, [tag], 5) is not None
        asyncio.run(main())

    callers = []
    for tag, fn in enumerate([blocking, in_a_loop, in_a_loop, blocking, in_a_loop, blocking], start=1):
        t = threading.Thread(target=fn, args=(tag,))
        t.start()
        callers.append(t)
        in_line(dev, tag)  # before the next one asks
    holder.join(10)
    for t in callers:
        t.join(10)
    assert [r.payload[0] for r in emu.requests(SERIAL)] == [0, 1, 2, 3, 4, 5, 6]


# ---- a call's time limit covers its wait in line ---------------------------------------------------------

LINED = 1.5    # the time limit of each call in line: three tries of half a second
AHEAD = 0.9    # how long the call ahead of the line holds the turn (its reply comes then)
OVERRUN = 0.25  # how late a call may end on a busy machine; one that ran its whole schedule after its
                # turn came would end AHEAD late
TIMED_OUT = vozid.ReceivePacketTimeoutError
IN_LINE = {
    "blocking-retry": (lambda dev, tag: dev._echoPacketWithRetry(SERIAL, [tag], LINED), TIMED_OUT),
    "blocking": (lambda dev, tag: dev._echoPacket(SERIAL, [tag], LINED), TIMED_OUT),
    "serial-number": (lambda dev, tag: dev.Sys_getSerialNumber(LINED), TIMED_OUT),
    "async-retry": (lambda dev, tag: asyncio.run(dev._echoPacketWithRetry_async(SERIAL, [tag], 3, LINED)),
                    asyncio.TimeoutError),
}


@pytest.mark.parametrize("name, callers", [
    ("blocking-retry", 4), ("blocking-retry", 8), ("blocking", 4), ("serial-number", 3), ("async-retry", 4),
])
def test_a_call_in_line_ends_by_its_own_time_limit(open_product, constants, name, callers):
    """Callers line up behind a call that holds the turn, on a command the device never answers them: each
    ends by its own limit, whatever it waited for first (the turn, owed replies), and none of their
    requests reaches the device after the limit of the call that sent it."""
    dev, emu = open_product("CorraK")
    constants(NUM_RETRIES=3, RETRY_TIMEOUT=LINED / 3)
    call, timed_out = IN_LINE[name]
    # The first request is answered after AHEAD seconds (with its own payload), none after it.
    emu.in_order(SERIAL, itertools.chain([AHEAD], itertools.repeat(None)).__next__, bound=5)
    holder = threading.Thread(target=dev._echoPacket, args=(SERIAL, [0xEE], 5))
    holder.start()
    emu.wait_requests(SERIAL, 1)
    ends = {}

    def run(tag):
        t0 = time.monotonic()
        try:
            call(dev, tag)
            outcome = "returned"
        except timed_out:
            outcome = "timed out"
        except BaseException as e:  # noqa: BLE001
            outcome = repr(e)
        ends[tag] = (t0, time.monotonic(), outcome)

    threads = []
    for tag in range(1, callers + 1):
        threads.append(threading.Thread(target=run, args=(tag,)))
        threads[-1].start()
        in_line(dev, tag)
    for t in threads + [holder]:
        t.join(30)
    assert [ends[tag][2] for tag in sorted(ends)] == ["timed out"] * callers, ends
    took = {tag: round(t1 - t0, 3) for tag, (t0, t1, _) in ends.items()}
    assert max(took.values()) < LINED + OVERRUN, took
    # A request tells its caller by its payload (the serial number's has none: no request goes out after
    # the last caller's limit).
    last_limit = max(t0 for t0, _, _ in ends.values()) + LINED
    sent = [(r.payload[0] if r.payload else None, r.time) for r in emu.requests(SERIAL)[1:]]
    late = [(tag, round(at - (ends[tag][0] + LINED if tag in ends else last_limit), 3)) for tag, at in sent]
    assert all(after < 0.1 for _, after in late), late


def _close(emu, dev):
    quiet(dev.close)


def _drop(emu, dev):
    emu.drop_connections()


def _disconnect(emu, dev):
    quiet(dev.disconnect)


CLOSED = "The device is closed: create a new object to connect again."
NOT_CONNECTED = "The device is not connected: call connect() first."
# What the calls raise, by the product's link and how it ended (None: any text).
LINK_END_ERRORS = {
    ("eth", _close): (vozid.NetworkConnectionError, CLOSED),
    ("eth", _drop): (vozid.NetworkConnectionLostError, None),
    ("eth", _disconnect): (vozid.NetworkConnectionError, NOT_CONNECTED),
    ("usb", _close): (vozid.USBConnectionError, CLOSED),
    ("usb", _drop): (vozid.USBConnectionError, None),
    ("usb", _disconnect): (vozid.USBConnectionError, NOT_CONNECTED),
}
OTHER = 0x40  # a line of its own, held by an async call waiting for its reply
OWED = 0x41   # a line whose callers wait for the reply owed to a call that gave up


def _give_up_owing(dev):
    """An async call that gives up on its request once it went out: its reply is owed for its whole try."""
    async def main():
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(dev._echoPacket_async(OWED, [0], 30), 0.05)
    asyncio.run(main())


@pytest.mark.parametrize("end", [_close, _drop, _disconnect], ids=["closed", "lost", "disconnected"])
@pytest.mark.parametrize("product", ["CorraK", "TalloB"], ids=["network", "usb"])
def test_the_end_of_the_link_ends_the_whole_line_at_once(open_product, product, end):
    """The link ends while exchanges hold the turn and wait for their replies, and callers of both forms and
    every engine wait in line behind them or for replies owed under their command: every one of them ends
    with the link's error at once, whatever its place, none at its own time limit nor one after another.
    Twelve blocking callers would end over half a second apart if each ended only once the turn reached it.
    A disconnected object connects again and serves."""
    dev, emu = open_product(product)
    error, text = LINK_END_ERRORS[transport(product), end]
    for cmd in (SERIAL, OTHER, OWED):
        emu.silence(cmd)
    _give_up_owing(dev)
    ended = []
    lock = threading.Lock()

    def record(tag, call):
        try:
            call()
            outcome = "returned"
        except error as e:
            outcome = "ended" if text is None or str(e).endswith(text) else repr(e)
        except BaseException as e:  # noqa: BLE001
            outcome = repr(e)
        with lock:
            ended.append((tag, outcome, time.monotonic()))

    callers = {
        "blocking": lambda cmd, tag: dev._echoPacket(cmd, [tag], 30),
        "blocking-retry": lambda cmd, tag: dev._echoPacketWithRetry(cmd, [tag], 30),
        "async": lambda cmd, tag: asyncio.run(dev._echoPacket_async(cmd, [tag], 30)),
        "async-retry": lambda cmd, tag: asyncio.run(dev._echoPacketWithRetry_async(cmd, [tag], 3, 30)),
        "serial-number": lambda cmd, tag: dev.Sys_getSerialNumber(30),
        "async-serial-number": lambda cmd, tag: asyncio.run(dev.Sys_getSerialNumber_async()),
    }
    # The first of each line holds its turn (OWED's first waits for the owed reply). The async serial number,
    # whose limit is the shortest (the default), comes last.
    lines = [(OTHER, ["async-retry", "blocking", "async"]),
             (OWED, ["blocking-retry", "async", "blocking"]),
             (SERIAL, ["blocking", "async", "blocking-retry", "blocking", "async-retry"] * 4 +
              ["serial-number", "async-serial-number"])]
    threads = []
    for cmd, forms in lines:
        for place, form in enumerate(forms):
            tag = len(threads)
            t = threading.Thread(target=record, args=(tag, lambda cmd=cmd, tag=tag, form=form: callers[form](cmd, tag)))
            t.start()
            threads.append(t)
            if place == 0 and cmd != OWED:
                emu.wait_requests(cmd, 1)
        in_line(dev, len(forms) - 1, cmd)
    ended_at = time.monotonic()
    end(emu, dev)
    for t in threads:
        t.join(60)
    assert [outcome for _, outcome, _ in ended] == ["ended"] * len(threads), ended
    lags = sorted(at - ended_at for _, _, at in ended)
    assert lags[-1] < FAIR / 4, " ".join("%.3f" % lag for lag in lags)
    if end is _disconnect:
        # Under a command of its own: the lines' requests are still owed their replies for a while.
        connect(dev, emu)
        assert dev.Sys_getRTC() is not None and asyncio.run(dev.Sys_getRTC_async()) is not None
