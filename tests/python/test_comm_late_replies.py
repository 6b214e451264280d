"""Replies that come after their exchange ended (it gave up, was cancelled, or a resend was already
answered) answer nobody, whatever the timing; waiting for a key's turn counts in the caller's own time
limit; a turn held by a request whose event loop was closed comes back by that request's deadline."""
import asyncio
import threading
import time

import pytest

import vozid

# The Ethernet device class and its fixtures are those of the communication core's tests.
from test_comm_network import CMD, constants, eth  # noqa: F401

SERIAL = 122  # answered with the request's own payload here, so a reply tells which request it answers


def plain(tag, i):
    return [tag, i]


def motion(tag, i):
    return [1, 0x27, 2, tag, i, 0, 0]


def exchange(dev, form, cmd, payload, timeout):
    """An exchange in either form; the async one bounded, so a key that never comes back fails the test."""
    if form == "blocking":
        return dev._echoPacketWithRetry(cmd, payload, timeout)
    return asyncio.run(asyncio.wait_for(dev._echoPacketWithRetry_async(cmd, payload, 3, timeout), 2 * timeout))


KEYS = [pytest.param(SERIAL, plain, id="command"), pytest.param(vozid.MOTION, motion, id="motion")]


@pytest.mark.parametrize("cmd, payload", KEYS)
def test_replies_to_an_exchange_that_gave_up_answer_nobody(eth, cmd, payload):
    # In order and 0.15 s late: all three tries of the first exchange are answered after the second
    # exchange's request went out.
    emu, dev = eth
    emu.mirror(cmd)
    emu.delay(cmd, 0.15)
    for i in range(3):
        with pytest.raises(vozid.ReceivePacketTimeoutError):
            dev._echoPacketWithRetry(cmd, payload(1, i), 0.02)
        assert dev._echoPacketWithRetry(cmd, payload(2, i), 2) == bytes(payload(2, i))


def test_replies_to_cancelled_async_exchanges_answer_nobody(eth):
    emu, dev = eth
    emu.mirror(SERIAL)
    emu.delay(SERIAL, 0.15)

    async def round_(i):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(dev._echoPacketWithRetry_async(SERIAL, [1, i]), 0.05)
        assert await dev._echoPacketWithRetry_async(SERIAL, [2, i]) == bytes([2, i])
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(dev._echoPacket_async(SERIAL, [3, i], 5), 0.05)

    for i in range(3):
        asyncio.run(round_(i))
        assert dev._echoPacketWithRetry(SERIAL, [4, i], 2) == bytes([4, i])


def test_the_reply_to_an_answered_exchange_s_resend_answers_nobody(eth):
    # Slower than one try (0.15 s) but not than two: the first exchange takes the reply to its first
    # request; the reply to its resend comes while the next exchange waits.
    emu, dev = eth
    emu.mirror(SERIAL)
    emu.delay(SERIAL, 0.25)
    for i in range(3):
        emu.clear_log()
        assert dev._echoPacketWithRetry(SERIAL, [1, i], 0.45) == bytes([1, i])
        assert dev._echoPacketWithRetry(SERIAL, [2, i], 1.5) == bytes([2, i])
        assert len(emu.requests(SERIAL)) == 3


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_requests_the_device_never_answered_cost_the_next_exchange_one_try(eth, constants, form):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.3)
    emu.mirror(SERIAL)
    emu.silence(SERIAL, times=3)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacketWithRetry(SERIAL, [1], 0.3)
    assert exchange(dev, form, SERIAL, [2], 1.5) == bytes([2])
    assert len(emu.requests(SERIAL)) == 3 + 2
    assert dev._echoPacketWithRetry(SERIAL, [3], 1.5) == bytes([3])  # and nothing is owed any more
    assert len(emu.requests(SERIAL)) == 3 + 2 + 1


@pytest.mark.parametrize("call, outcome", [
    pytest.param(lambda dev: dev._echoPacketWithRetry_async(CMD, [], 3, 0.4), asyncio.TimeoutError, id="retry"),
    pytest.param(lambda dev: dev._echoPacket_async(CMD, [], 0.4), None, id="once"),
])
def test_waiting_for_the_turn_counts_in_the_async_time_limit(eth, constants, call, outcome):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.1)
    emu.silence(CMD)
    holder = threading.Thread(target=lambda: pytest.raises(vozid.ReceivePacketTimeoutError,
                                                            dev._echoPacketWithRetry, CMD, [], 3))
    holder.start()
    emu.wait_requests(CMD, 1)
    t0 = time.monotonic()
    if outcome is None:
        assert asyncio.run(call(dev)) is None
    else:
        with pytest.raises(outcome):
            asyncio.run(call(dev))
    assert time.monotonic() - t0 < 1.5  # not behind the 3 s of the blocking call
    holder.join()


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_turn_left_in_a_closed_event_loop_comes_back_by_its_deadline(eth, constants, form):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.2)
    emu.mirror(CMD)
    emu.silence(CMD, times=1)
    loop = asyncio.new_event_loop()
    task = loop.create_task(dev._echoPacketWithRetry_async(CMD, [1], 1, 0.3))
    loop.run_until_complete(asyncio.sleep(0.05))
    loop.close()  # the request is still pending: nobody will run it again
    assert exchange(dev, form, CMD, [2], 3) == bytes([2])
    del task
