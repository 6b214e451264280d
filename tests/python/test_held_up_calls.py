"""Calls whose thread is held up by another thread's long C call that keeps the GIL (a big computation, a
full garbage collection): a reply that came within the call's limit is the call's, however late its thread
comes back to look; and a call whose limit passed while it waited sends nothing.

A C function called through ctypes' PyDLL keeps the GIL for as long as it runs: usleep() stands for such a
call, for a known time on any machine."""
import asyncio
import ctypes
import threading
import time

import pytest

import vozid
from exit_kit import run_script

from test_comm_network import Eth, constants, eth  # noqa: F401

CMD = 0x40
hold_gil = ctypes.PyDLL(None).usleep

# A reply that came while the caller's thread was held up. The device is this process's emulator, which needs
# the GIL to answer, so the call and the long C call run in a child process of their own. The device answers
# LATE after each request, past the first try's end; the child's other thread holds the GIL from just before
# that try ends (so the caller's thread cannot look at the end of its try) until after the call's limit.
LIMIT = 1.2
TRY = LIMIT / 3   # one of the three tries
LATE = 0.5        # within the limit, with room for a busy machine
HOLD = (TRY - 0.02, LIMIT + 0.4)

CALLER = """\
import asyncio, ctypes, sys, threading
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
hold = threading.Timer({hold_from}, ctypes.PyDLL(None).usleep, ({hold_us},))
hold.start()
try:
    got = calls[{call!r}]()
    print("reply", None if got is None else bytes(got).hex())
except Exception as e:
    print("raised", type(e).__name__)
hold.join()
dev.close(verbose=False)
"""


CALLS = {"blocking": ["retry", "once"], "async": ["retry async", "once async"]}


@pytest.mark.parametrize("form", [
    "blocking",
    # An async call's turn is leased until a little after its limit (a task whose loop is gone cannot
    # keep it): back later than that, the call finds its turn ended and no longer looks at what came.
    pytest.param("async", marks=pytest.mark.xfail(strict=True, reason="a held-up task outlives its turn's lease")),
])
def test_a_reply_that_came_while_the_caller_was_held_up_is_taken(make_emulator, form):
    emu = make_emulator("CorraK")
    emu.mirror(CMD)
    emu.delay(CMD, LATE)
    calls = CALLS[form]
    runs = [run_script(CALLER.format(try_=TRY, ip=emu.ip, port=emu.cmd_port, cmd=CMD, tag=tag, limit=LIMIT, call=call,
                                     hold_from=HOLD[0], hold_us=int((HOLD[1] - HOLD[0]) * 1e6)))
            for tag, call in enumerate(calls)]
    results = {}
    for call, p in zip(calls, runs):
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0 and not err, (call, err[-2000:])
        results[call] = out.splitlines()[0]
    assert results == {call: "reply %02x" % tag for tag, call in enumerate(calls)}
