"""A reply is only ever taken by the call whose request it answers: a storm of reconnects (or, over USB, of
closed objects replaced by new ones on the same device) beside calls of one command in both forms, each
with a payload of its own that the device sends back, while the device floods streaming frames besides.
A call may end with the reconnect's error; a call that returned must have got its own payload back.
A USB device keeps what it has not sent across a close and an open: what it held from before an object's
open is never taken as the reply to that object's requests."""
import asyncio
import collections
import itertools
import random
import threading
import time

import pytest

import vozid
from emulator import codes
from emulator.frames import build_frame
from emulator.usb import HELD
from product_kit import FORMS, connect, open_product, product_class, quiet  # noqa: F401

CMD = 122            # answered with the request's own payload here
FLOOD = codes.START_AI_STREAMING
FLOOD_PAYLOAD = bytes(range(56))  # a frame fills most of a USB packet
FLOODS = 2           # streams of it, a frame every millisecond each
SECONDS = 2.0        # how long a storm lasts
LIMIT = 1            # each call's own limit
CALLERS = 3          # threads, and as many tasks
PAUSE = (0.005, 0.06)  # between two reconnects
SERVED = 0.3         # the first call after an open; waiting out the lateness of a reply owed would cost 0.5 s or more

CASES = [pytest.param("CorraK", "reconnect", id="ethernet"),
         pytest.param("SkyvaX", "reconnect", id="wifi"),
         pytest.param("TalloB", "reconnect", id="usb"),
         pytest.param("TalloB", "new object", id="usb-new-objects")]


class Storm:
    """The calls of one storm, and what each that returned got back."""

    def __init__(self, dev):
        self.dev = dev
        self.stop = threading.Event()
        self.tags = itertools.count(1)
        self.lock = threading.Lock()
        self.returned = 0
        self.errors = collections.Counter()  # how the calls that did not return ended
        self.crossed = []  # (the call's own payload, what it got)

    def next_tag(self, caller):
        n = next(self.tags)
        return bytes([caller, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF])

    def record(self, tag, got):
        with self.lock:
            if got is None:
                self.errors["None"] += 1  # the async form's time-out
            elif bytes(got) == tag:
                self.returned += 1
            else:
                self.crossed.append((tag.hex(), bytes(got).hex()))

    def error(self, e):
        with self.lock:
            self.errors[type(e).__name__] += 1

    def thread(self, caller):
        while not self.stop.is_set():
            tag = self.next_tag(caller)
            try:
                got = self.dev._echoPacket(CMD, list(tag), LIMIT)
            except Exception as e:  # noqa: BLE001 - the reconnect's error, whichever
                self.error(e)
                time.sleep(0.001)
                continue
            self.record(tag, got)

    def tasks(self, first):
        async def task(caller):
            while not self.stop.is_set():
                tag = self.next_tag(caller)
                try:
                    got = await self.dev._echoPacket_async(CMD, list(tag), LIMIT)
                except Exception as e:  # noqa: BLE001 - the reconnect's error, whichever
                    self.error(e)
                    await asyncio.sleep(0.001)
                    continue
                self.record(tag, got)

        async def main():
            await asyncio.gather(*(task(first + i) for i in range(CALLERS)))
        asyncio.run(main())

    def run(self, change):
        """Runs the callers for SECONDS while `change()` is called every PAUSE."""
        workers = [threading.Thread(target=self.thread, args=(i,)) for i in range(CALLERS)]
        workers.append(threading.Thread(target=self.tasks, args=(CALLERS,)))
        for w in workers:
            w.start()
        end = time.monotonic() + SECONDS
        try:
            while time.monotonic() < end:
                time.sleep(random.uniform(*PAUSE))
                change()
        finally:
            self.stop.set()
            for w in workers:
                w.join(3 * LIMIT + 5)
        assert not any(w.is_alive() for w in workers)


@pytest.mark.parametrize("product, how", CASES)
def test_no_call_takes_another_calls_reply_under_a_storm_of_reconnects(open_product, product, how):
    dev, emu = open_product(product)
    emu.mirror(CMD)
    for _ in range(FLOODS):
        emu.stream(FLOOD, FLOOD_PAYLOAD, 1)
    storm = Storm(dev)
    made = [dev]

    def reconnect():
        quiet(storm.dev.disconnect)
        connect(storm.dev, emu)

    def new_object():
        quiet(storm.dev.close)
        new, _ = quiet(product_class(product))
        connect(new, emu)
        made.append(new)
        storm.dev = new

    try:
        storm.run(reconnect if how == "reconnect" else new_object)
    finally:
        for d in made[1:]:
            quiet(d.close)
    print(f"{product} {how}: {storm.returned} returned, ended {dict(storm.errors)}, {len(made) - 1} objects replaced, "
          f"crossed {len(storm.crossed)}")
    assert storm.crossed == [], storm.crossed
    assert storm.returned > 0


def held_reply(emu, payload, within=2.0):
    """Waits until the device holds the reply carrying `payload` for the host."""
    port = emu.usb_bus.port(emu.serial)
    frame = build_frame(CMD, payload)
    end = time.monotonic() + within
    while time.monotonic() < end:
        with port.cond:
            held = list(port.packets)
        if frame in held:
            return
        time.sleep(0.005)
    raise AssertionError("the reply never came")


def reply_once_let_go(emu, let_go):
    """The next reply to CMD leaves once `let_go` is set (10 s at most), however busy the machine: a host that
    still read it would take it, and the device would hold nothing."""
    emu.delay(CMD, 0.2, times=1)
    emu.before_reply(CMD, lambda: let_go.wait(10), times=1)


@FORMS
# The flood's frames (one every 8 ms) fill the device's 64 packets a third of a second after its reply is due:
# a busy machine's emulator, late with that reply, still gets it in.
@pytest.mark.parametrize("flood", [0, 8], ids=["quiet", "flood"])
@pytest.mark.parametrize("how", ["new object", "reconnect"])
def test_a_usb_connection_never_takes_a_reply_held_from_before_its_open(open_product, how, form, flood):
    """A call gave up and its object closed (or disconnected); its reply comes once nobody reads, and the
    device holds it (behind the flood's frames, which then fill its buffer) until the next open of the
    device, whose first call asks the same command. That call gets its own reply, and at once: the held
    reply still settles what the same object's earlier connection is owed."""
    old, emu = open_product("TalloB")
    emu.mirror(CMD)
    let_go = threading.Event()
    reply_once_let_go(emu, let_go)
    if flood:
        emu.stream(FLOOD, FLOOD_PAYLOAD, flood)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        old._echoPacket(CMD, [1], 0.01)
    quiet(old.close if how == "new object" else old.disconnect)
    let_go.set()
    held_reply(emu, b"\x01")
    if flood:
        time.sleep(HELD * flood / 1000)  # the buffer full, the reply deep in it
    new = quiet(product_class("TalloB"))[0] if how == "new object" else old

    def ask():
        connect(new, emu)
        t0 = time.monotonic()
        return new._echoPacket(CMD, [2], LIMIT), time.monotonic() - t0

    async def ask_async():  # at once after the connect, as the blocking form asks
        connect(new, emu)
        t0 = time.monotonic()
        return await new._echoPacket_async(CMD, [2], LIMIT), time.monotonic() - t0
    try:
        got, took = ask() if form == "blocking" else asyncio.run(ask_async())
        assert bytes(got) == b"\x02"
        assert took < SERVED
    finally:
        quiet(new.close)


NOT_CONNECTED = "The device is not connected: call connect() first."
NOT_CONNECTED_ERROR = {"CorraK": vozid.NetworkConnectionError, "SkyvaX": vozid.NetworkConnectionError,
                       "TalloB": vozid.USBConnectionError}
OLD_CALLS = {"once": lambda dev: dev._echoPacket(CMD, [1], LIMIT),
             "retry": lambda dev: dev._echoPacketWithRetry(CMD, [1], LIMIT),
             "pool": lambda dev: dev._getReplyFromPool(CMD, LIMIT)}
LATE = 0.2     # how long after its request the new call's reply comes, where the new call is a task
AT_ONCE = 0.3  # how long the new call may take once the old waiter is let go: its reply is there already


@pytest.mark.parametrize("new_form", ["blocking", "async"])
@pytest.mark.parametrize("old_call", list(OLD_CALLS))
@pytest.mark.parametrize("product", ["CorraK", "SkyvaX", "TalloB"], ids=["ethernet", "wifi", "usb"])
def test_a_waiter_of_an_ended_connection_woken_late_leaves_the_next_connections_reply(open_product, product,
                                                                                       old_call, new_form):
    """A blocking call waits for a reply the device never sends, and its thread is held between its wake-up
    and its look at the pool, as on a busy core. The script reconnects and calls the same command again; that
    reply is filed (its own waiter is held too, or its task cannot run). Let go, the old call ends with its
    connection's error, and the new call gets its reply at once."""
    kit = pytest.importorskip("_vozid_testkit")
    dev, emu = open_product(product)
    emu.silence(CMD)
    old, new = {}, {}

    def run(out, fn):
        try:
            out["got"] = fn()
        except Exception as e:  # noqa: BLE001 - the test looks at what it was
            out["error"] = e

    with kit.WaiterHold(dev, CMD) as hold:
        old_thread = threading.Thread(target=run, args=(old, lambda: OLD_CALLS[old_call](dev)))
        old_thread.start()
        assert hold.wait_held(1, 5), "the old call never waited"
        quiet(dev.disconnect)
        connect(dev, emu)
        emu.clear_faults()
        emu.mirror(CMD)
        if new_form == "async":
            emu.delay(CMD, LATE)

        def filed():
            end = time.monotonic() + 5
            while CMD not in dev.data_pool_echo:
                assert time.monotonic() < end, "the new call's reply was never filed"
                time.sleep(0.002)

        def let_old_go():
            hold.release_first()
            old_thread.join(5)
            assert not old_thread.is_alive()

        if new_form == "blocking":
            new_thread = threading.Thread(target=run, args=(new, lambda: dev._echoPacket(CMD, [2], 3)))
            new_thread.start()
            assert hold.wait_held(2, 5), "the new call never waited"
            filed()
            let_old_go()
            t0 = time.monotonic()
            hold.release_first()
            new_thread.join(5)
            new["took"] = time.monotonic() - t0
        else:
            async def main():
                sent = len(emu.requests(CMD))
                task = asyncio.create_task(dev._echoPacket_async(CMD, [2], 3))
                end = time.monotonic() + 5
                while len(emu.requests(CMD)) == sent:
                    assert time.monotonic() < end, "the new call never sent"
                    await asyncio.sleep(0.002)
                filed()  # the task cannot run meanwhile: its reply comes LATE after its request
                let_old_go()
                t0 = time.monotonic()
                try:
                    new["got"] = await task
                except Exception as e:  # noqa: BLE001
                    new["error"] = e
                new["took"] = time.monotonic() - t0
            asyncio.run(main())
    error = old.get("error")
    assert isinstance(error, NOT_CONNECTED_ERROR[product]) and str(error).endswith(NOT_CONNECTED), old
    assert new.get("got") == b"\x02" and new["took"] < AT_ONCE, new
