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


@FORMS
@pytest.mark.parametrize("flood", [0, 4], ids=["quiet", "flood"])
@pytest.mark.parametrize("how", ["new object", "reconnect"])
def test_a_usb_connection_never_takes_a_reply_held_from_before_its_open(open_product, how, form, flood):
    """A call gave up and its object closed (or disconnected); its reply comes once nobody reads, and the
    device holds it (behind the flood's frames, which then fill its buffer) until the next open of the
    device, whose first call asks the same command. That call gets its own reply, and at once: the held
    reply still settles what the same object's earlier connection is owed."""
    old, emu = open_product("TalloB")
    emu.mirror(CMD)
    emu.delay(CMD, 0.2, times=1)
    if flood:
        emu.stream(FLOOD, FLOOD_PAYLOAD, flood)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        old._echoPacket(CMD, [1], 0.01)
    quiet(old.close if how == "new object" else old.disconnect)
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
