"""Calls whose thread is held up by another thread's long C call that keeps the GIL (a big computation, a
full garbage collection): a reply that came within the call's limit is the call's, however late its thread
comes back to look; and a call whose limit passed while it waited sends nothing.

A C function called through ctypes' PyDLL keeps the GIL for as long as it runs: usleep() stands for such a
call, for a known time on any machine."""
import ctypes
import threading
import time

import pytest

import vozid
from exit_kit import run_script

from test_comm_network import eth  # noqa: F401

CMD = 0x40
hold_gil = ctypes.PyDLL(None).usleep

# A reply that came while the caller's thread was held up. The device is this process's emulator, which needs
# the GIL to answer, so the call and the long C call run in a child process of their own. The device answers
# LATE after each request, past the first try's end; the child's other thread holds the GIL from just before
# that try ends (so the caller's thread cannot look at the end of its try) until after the call's limit. Its
# waits look for Ctrl-C every 50 ms with the GIL, so only a hold that begins within the try's last 50 ms keeps
# its thread from the try's end rather than from a look within the try. A hold that a busy machine began
# after the try's end leaves the call free to resend: such runs show nothing and are made again.
LIMIT = 1.2
TRY = LIMIT / 3   # one of the three tries
LATE = 0.5        # within the limit, with room for a busy machine
HOLD = (TRY - 0.02, LIMIT + 0.4)

CALLER = """\
import asyncio, ctypes, sys, threading, time
import vozid


class Eth(vozid.ETHDevice, vozid.Packet, vozid.Packet_async):
    pass


vozid.RETRY_TIMEOUT = {try_}
dev = Eth(verbose=False)
dev.connect({ip!r}, {port}, verbose=False)
calls = {{
    "retry": lambda: dev._echoPacketWithRetry({cmd}, [{tag}], {limit}),
    "retry async": lambda: asyncio.run(dev._echoPacketWithRetry_async({cmd}, [{tag}], 3, {limit})),
    "once": lambda: dev._echoPacket({cmd}, [{tag}], {limit}),
    "once async": lambda: asyncio.run(dev._echoPacket_async({cmd}, [{tag}], {limit})),
}}
held = []
hold = threading.Timer({hold_from}, lambda: held.append(time.monotonic()) or ctypes.PyDLL(None).usleep({hold_us}))
began = time.monotonic()  # the first try ends no sooner than a try from here
hold.start()
try:
    got = calls[{call!r}]()
    print("reply", None if got is None else bytes(got).hex())
except Exception as e:
    print("raised", type(e).__name__)
hold.join()
print(held[0] - began)
dev.close(verbose=False)
"""


CALLS = {"blocking": ["retry", "once"], "async": ["retry async", "once async"]}


@pytest.mark.parametrize("form", [
    "blocking",
    # An async call's turn is leased until a little after its limit (a task whose loop is gone cannot keep
    # it): back later than that, the reply filed while it held the turn is still its own.
    "async",
])
def test_a_reply_that_came_while_the_caller_was_held_up_is_taken(make_emulator, form):
    emu = make_emulator("CorraK")
    emu.mirror(CMD)
    emu.delay(CMD, LATE)
    calls = CALLS[form]
    for attempt in range(3):
        tags = [attempt * len(calls) + i for i in range(len(calls))]
        runs = [run_script(CALLER.format(try_=TRY, ip=emu.ip, port=emu.cmd_port, cmd=CMD, tag=tag, limit=LIMIT,
                                         call=call, hold_from=HOLD[0], hold_us=int((HOLD[1] - HOLD[0]) * 1e6)))
                for tag, call in zip(tags, calls)]
        results, held = {}, []
        for call, p in zip(calls, runs):
            out, err = p.communicate(timeout=60)
            assert p.returncode == 0 and not err, (call, err[-2000:])
            results[call], after = out.splitlines()[:2]
            held.append(float(after))
        if max(held) < TRY:
            break
    else:
        pytest.skip(f"the machine was too slow to hold the GIL before a first try ended (held after {held} s)")
    assert results == {call: "reply %02x" % tag for tag, call in zip(tags, calls)}
    # Each sent its one request: nothing more once its thread came back.
    sent = sorted(r.payload[0] for r in emu.requests(CMD) if r.payload[0] in tags)
    assert sent == tags, sent


# A call whose limit passed while it waited its turn or for an owed reply. Its wait ends within the limit,
# but its thread comes back for the GIL only after the limit: it sends nothing then.
OWED_FOR = 1.0   # how long the reply of a request that its call gave up on is owed: a second from its send
WAITER_LIMIT = 1.5


def test_a_call_whose_limit_passed_while_it_waited_sends_nothing(eth):
    emu, dev = eth
    emu.mirror(CMD)
    emu.silence(CMD, times=1)
    t0 = time.monotonic()
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacket(CMD, [1], 0.05)
    out = {}
    started = threading.Event()

    def call():
        started.set()
        try:
            out["result"] = dev._echoPacket(CMD, [2], WAITER_LIMIT)
        except Exception as e:  # noqa: BLE001: reported by the test
            out["result"] = e
    waiter = threading.Thread(target=call)
    waiter.start()
    started.wait()
    time.sleep(0.3)  # the call waits for the owed reply's time to run out (once in it, it holds no GIL)
    if time.monotonic() > t0 + OWED_FOR - 0.1:
        pytest.skip("the machine was too slow to hold the GIL before the owed reply's time ran out")
    # The owed reply's time runs out, and the call's wait ends, while the GIL is held, until after its limit.
    hold_gil(int((WAITER_LIMIT + 0.1) * 1e6))
    waiter.join(10)
    time.sleep(0.1)  # a request sent late has reached the device
    assert isinstance(out.get("result"), vozid.ReceivePacketTimeoutError), out
    assert [r.payload for r in emu.requests(CMD)] == [bytes([1])]
