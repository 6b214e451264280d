"""Async calls of one command at once, on one object, each with its own limit: every one ends by its limit,
whatever the others of its command do ahead of it in line (hold the turn to their own limit, leave a request
owed, take a late reply), on every link.

The calls that line up behind the first get the turn, or see the first request's owed time run out, only as
their own limits pass. Where a call's limit is as long as a request's owed time (a second at least) the two
run out together, so that the call behind may find its way clear just after its own limit: it still ends
then, and sends nothing. A limit of 0 has passed before any reply could come: the call looks once."""
import asyncio
import time

import pytest

from product_kit import open_product  # noqa: F401
from test_comm_network import constants  # noqa: F401

SERIAL = 122   # answered, where it is, with the request's own payload, so a reply tells whose it is
OWED = 1.0     # how long a request that its call gave up on is owed its reply: one try, and a second at least
OVERRUN = 0.25  # how late a call may end on a busy machine
PRODUCTS = {"eth": "CorraK", "wifi": "SkyvaX", "usb": "TalloB"}


def _silent(emu, limit):
    emu.silence(SERIAL)


def _late(emu, limit):
    # Within the first call's limit; the call behind it sends only then, and its own reply misses its limit.
    emu.mirror(SERIAL)
    emu.delay(SERIAL, limit / 2)


def _answers(emu, limit):
    emu.mirror(SERIAL)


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


@pytest.mark.parametrize("link", list(PRODUCTS))
@pytest.mark.parametrize("device, tasks, limit, rounds", CASES)
def test_each_call_ends_by_its_own_limit(open_product, constants, link, device, tasks, limit, rounds):
    dev, emu = open_product(PRODUCTS[link])
    constants(RETRY_TIMEOUT=limit)
    device(emu, limit)
    engines = [_once, _retry] if tasks > 2 else [_once]
    calls = []  # (tag, start, end, outcome)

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
        running = [asyncio.ensure_future(task(n)) for n in range(tasks)]
        _, stuck = await asyncio.wait(running, timeout=rounds * (limit + OWED) + 2)
        for t in stuck:
            t.cancel()
        await asyncio.gather(*running, return_exceptions=True)
        return len(stuck)

    stuck = asyncio.run(main())
    assert stuck == 0, f"{stuck} of {tasks} tasks never ended; the calls that did: {calls}"
    assert len(calls) == tasks * rounds
    took = sorted(round(end - t0, 3) for _, t0, end, _ in calls)
    assert took[-1] < limit + OVERRUN, took
    # A reply is only ever its own call's.
    assert all(outcome in (None, tag) for tag, _, _, outcome in calls), calls
    if device is _answers and limit > 0:
        assert all(outcome == tag for tag, _, _, outcome in calls), calls
    if device is _late:
        first = min(calls, key=lambda c: c[1])
        assert first[3] == first[0], calls
    # No call sends once its limit has passed.
    ends = {tag: t0 + limit for tag, t0, _, _ in calls}
    late = [(r.payload.hex(), round(r.time - ends[bytes(r.payload)], 3)) for r in emu.requests(SERIAL)
            if r.time > ends[bytes(r.payload)] + 0.05]
    assert not late, late


HELD_PAST = 0.05  # how long after the calls' limit their loop runs again


@pytest.mark.parametrize("link", ["eth", "wifi"])
def test_a_call_whose_limit_passed_while_its_loop_was_held_up_sends_nothing(open_product, link):
    """The script's own code holds the loop up (a blocking call in a coroutine) until just past the limit of
    two calls, while the first waits for its reply and the second waits in line. The first's reply came
    meanwhile and is its own; the turn then comes to the second, whose limit has passed: it sends nothing."""
    dev, emu = open_product(PRODUCTS[link])
    limit = 0.3
    emu.mirror(SERIAL)
    emu.delay(SERIAL, limit / 2)

    async def main():
        calls = [asyncio.ensure_future(_once(dev, [n], limit)) for n in range(2)]
        await asyncio.sleep(0)  # both have begun: the first sent, the second is in line
        time.sleep(limit + HELD_PAST)
        return [None if r is None else bytes(r) for r in await asyncio.gather(*calls)]

    assert asyncio.run(main()) == [bytes([0]), None]
    time.sleep(0.1)  # a request sent late has reached the device
    assert [r.payload for r in emu.requests(SERIAL)] == [bytes([0])]
