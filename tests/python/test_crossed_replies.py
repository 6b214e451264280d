"""A reply is only ever taken by the call whose request it answers: a storm of reconnects (or, over USB, of
closed objects replaced by new ones on the same device) beside calls of one command in both forms, each
with a payload of its own that the device sends back, while the device floods streaming frames besides.
A call may end with the reconnect's error; a call that returned must have got its own payload back."""
import asyncio
import itertools
import random
import threading
import time

import pytest

from emulator import codes
from product_kit import connect, open_product, product_class, quiet  # noqa: F401

CMD = 122            # answered with the request's own payload here
FLOOD = codes.START_AI_STREAMING
FLOOD_PAYLOAD = bytes(range(56))  # a frame of a whole USB packet
FLOODS = 2           # streams of it, a frame every millisecond each
SECONDS = 2.0        # how long a storm lasts
LIMIT = 1            # each call's own limit
CALLERS = 3          # threads, and as many tasks
PAUSE = (0.005, 0.06)  # between two reconnects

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
        self.errors = 0
        self.crossed = []  # (the call's own payload, what it got)

    def next_tag(self, caller):
        n = next(self.tags)
        return bytes([caller, n >> 16 & 0xFF, n >> 8 & 0xFF, n & 0xFF])

    def record(self, tag, got):
        with self.lock:
            if got is None:
                self.errors += 1  # the async form's time-out
            elif bytes(got) == tag:
                self.returned += 1
            else:
                self.crossed.append((tag.hex(), bytes(got).hex()))

    def error(self):
        with self.lock:
            self.errors += 1

    def thread(self, caller):
        while not self.stop.is_set():
            tag = self.next_tag(caller)
            try:
                got = self.dev._echoPacket(CMD, list(tag), LIMIT)
            except Exception:  # noqa: BLE001 - the reconnect's error, whichever
                self.error()
                time.sleep(0.001)
                continue
            self.record(tag, got)

    def tasks(self, first):
        async def task(caller):
            while not self.stop.is_set():
                tag = self.next_tag(caller)
                try:
                    got = await self.dev._echoPacket_async(CMD, list(tag), LIMIT)
                except Exception:  # noqa: BLE001 - the reconnect's error, whichever
                    self.error()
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
    print(f"{product} {how}: {storm.returned} returned, {storm.errors} ended, {len(made) - 1} objects replaced, "
          f"crossed {len(storm.crossed)}")
    assert storm.crossed == []
    assert storm.returned > 0
