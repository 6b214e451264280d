"""Async calls of one command at once, on one object, each with its own limit: every one ends by its limit,
whatever the others of its command do ahead of it in line (hold the turn to their own limit, leave a request
owed, take a late reply), on every link.

The calls that line up behind the first get the turn, or see the first request's owed time run out, only as
their own limits pass. Where a call's limit is as long as a request's owed time (a second at least) the two
run out together, so that the call behind may find its way clear just after its own limit: it still ends
then (and sends nothing, which a loop held up past the limit shows plainly). A limit of 0 has passed before any
reply could come: the call looks once."""
import asyncio
import time

import pytest

from product_kit import open_product  # noqa: F401
from test_comm_network import constants  # noqa: F401

SERIAL = 122   # answered, where it is, with the request's own payload, so a reply tells whose it is
OWED = 1.0     # how long a request that its call gave up on is owed its reply: one try, and a second at least
OVERRUN = 0.25  # how late a call may end on a busy machine, besides how late its loop ran its timers
TICK = 0.01     # how often the loop's lateness is measured
REPLY_TRIP = 0.1  # how long a reply the device sent may take to reach its call, on a busy machine
PRODUCTS = {"eth": "CorraK", "wifi": "SkyvaX", "usb": "TalloB"}


def _silent(emu, limit):
    emu.silence(SERIAL)
    return None


def _late(emu, limit):
    # Each reply a third of a limit after its request: the third call in line sends only as two thirds of its
    # limit have passed, and its reply misses it.
    emu.mirror(SERIAL)
    emu.delay(SERIAL, limit / 3)
    return limit / 3


def _answers(emu, limit):
    emu.mirror(SERIAL)
    return 0.0


def _once(dev, tag, limit):
    return dev._echoPacket_async(SERIAL, tag, limit)


def _retry(dev, tag, limit):
    """One try as long as the limit: the retry engine's schedule within the same limit."""
    return dev._echoPacketWithRetry_async(SERIAL, tag, 1, limit)


# What the device does with the command; how many tasks call it at once (four alternate the two engines);
# each call's limit; how many calls each task makes, one after another.
CASES = [
    pytest.param(_silent, 2, 0.3, 1, id="silent-2"),
    pytest.param(_silent, 4, 0.3, 1, id="silent-4"),
    pytest.param(_silent, 2, OWED, 1, id="silent-2-as-long-as-owed"),
    pytest.param(_silent, 4, OWED, 1, id="silent-4-as-long-as-owed"),
    pytest.param(_silent, 2, OWED, 2, id="silent-2-looping"),
    pytest.param(_silent, 2, 0.0, 1, id="silent-2-no-time"),
    pytest.param(_late, 2, 0.3, 1, id="late-2"),
    pytest.param(_late, 4, 0.3, 1, id="late-4"),
    pytest.param(_late, 4, OWED, 1, id="late-4-as-long-as-owed"),
    pytest.param(_answers, 2, 0.3, 1, id="answers-2"),
    pytest.param(_answers, 4, 0.3, 1, id="answers-4"),
]


async def _lateness(out):
    """Ticks on the running loop until cancelled: the most that one of its timers came late (a busy machine
    holds up the whole loop, the calls' ends with it)."""
    while True:
        t = time.monotonic()
        await asyncio.sleep(TICK)
        out[0] = max(out[0], time.monotonic() - t - TICK)


@pytest.mark.parametrize("link", list(PRODUCTS))
@pytest.mark.parametrize("device, tasks, limit, rounds", CASES)
def test_each_call_ends_by_its_own_limit(open_product, constants, link, device, tasks, limit, rounds):
    dev, emu = open_product(PRODUCTS[link])
    constants(RETRY_TIMEOUT=limit)
    delay = device(emu, limit)
    engines = [_once, _retry] if tasks > 2 else [_once]
    calls = []  # (tag, start, end, outcome)
    lateness = [0.0]

    async def task(n):
        engine = engines[n % len(engines)]
        for i in range(rounds):
            tag = [n, i]
            t0 = time.monotonic()
            try:
                r = await engine(dev, tag, limit)
                outcome = None if r is None else bytes(r)
            except asyncio.TimeoutError:
                outcome = None
            calls.append((bytes(tag), t0, time.monotonic(), outcome))

    async def main():
        ticks = asyncio.ensure_future(_lateness(lateness))
        running = [asyncio.ensure_future(task(n)) for n in range(tasks)]
        _, stuck = await asyncio.wait(running, timeout=rounds * (limit + OWED) + 2)
        for t in stuck | {ticks}:
            t.cancel()
        await asyncio.gather(*running, ticks, return_exceptions=True)
        return len(stuck)

    stuck = asyncio.run(main())
    assert stuck == 0, f"{stuck} of {tasks} tasks never ended; the calls that did: {calls}"
    assert len(calls) == tasks * rounds
    took = sorted(round(end - t0, 3) for _, t0, end, _ in calls)
    assert took[-1] < limit + OVERRUN + lateness[0], (took, lateness)
    # A reply is only ever its own call's, and a call whose request the device took in time for its reply to
    # come within the call's limit has it.
    assert all(outcome in (None, tag) for tag, _, _, outcome in calls), calls
    if delay is not None:
        taken = {bytes(r.payload): r.time for r in emu.requests(SERIAL)}
        missed = [(tag.hex(), round(taken[tag] - t0, 3)) for tag, t0, _, outcome in calls
                  if tag in taken and taken[tag] + delay + REPLY_TRIP + lateness[0] < t0 + limit and outcome != tag]
        assert not missed, (missed, calls)


HELD_PAST = 0.05  # how long after the calls' limit their loop runs again: within the lease's tenth of a second


@pytest.mark.parametrize("link", ["eth", "wifi"])
def test_a_call_whose_limit_passed_while_its_loop_was_held_up_sends_nothing(open_product, link):
    """The script's own code holds the loop up (a blocking call in a coroutine) until just past the limit of
    two calls, while the first waits for its reply and the second waits in line. The first's reply came
    meanwhile and is its own, so nothing is owed when the turn comes to the second, whose limit has passed:
    it sends nothing."""
    dev, emu = open_product(PRODUCTS[link])
    limit = 0.3
    emu.mirror(SERIAL)
    emu.delay(SERIAL, limit / 2)
    replied = []

    async def main():
        held_until = time.monotonic() + limit + HELD_PAST
        calls = [asyncio.ensure_future(_once(dev, [n], limit)) for n in range(2)]
        await asyncio.sleep(0)  # both have begun: the first sent, the second is in line
        while SERIAL not in dev.data_pool_echo and time.monotonic() < held_until:
            time.sleep(0.002)
        replied.append(SERIAL in dev.data_pool_echo)
        time.sleep(max(0.0, held_until - time.monotonic()))
        _, stuck = await asyncio.wait(calls, timeout=limit + 2)
        for t in stuck:
            t.cancel()
        return [None if r is None or isinstance(r, BaseException) else bytes(r)
                for r in await asyncio.gather(*calls, return_exceptions=True)], len(stuck)

    got, stuck = asyncio.run(main())
    assert stuck == 0, f"{stuck} of the calls never ended"
    if not replied[0]:
        pytest.skip("the machine was too slow: the device's reply did not come while the loop was held up")
    assert got == [bytes([0]), None]
    time.sleep(0.1)  # a request sent late has reached the device
    assert [r.payload for r in emu.requests(SERIAL)] == [bytes([0])]
