"""A host stopped while it waits (Ctrl-Z then `fg`, a paused virtual machine, a starved machine) reads late
what reached it in time: a call that gave up is owed a reply, the device sends it within the bound while
the script's process is stopped, and the process goes on only once the bound has passed. The next call,
which was waiting for that owed reply, gets its own reply, never the one that reached the host for the
call that gave up."""
import os
import select
import signal
import subprocess
import sys
import time

import pytest

import child_kit
from emulator import codes
from emulator.frames import build_frame

SERIAL = 122  # answered with the request's own payload here, so a reply tells which request it answers
BOUND = 1.0   # how late a reply may come after its request: a second, for these calls
TRIES = 3     # a run whose owed replies could not all be sent in time (a busy machine) is made again
ROUNDS = 2    # stops of the script, each through one owed reply
# Streaming frames that reach the stopped host ahead of the owed reply: its receiving thread has them to
# file first when it goes on, as a host that was stopped finds what came meanwhile.
AHEAD = build_frame(codes.START_CAN, bytes(16)) * 2000

SCRIPT = """\
import asyncio, sys, vozid
class Eth(vozid.ETHDevice, vozid.Packet, vozid.Packet_async):
    pass
dev = Eth(verbose=False)
dev.connect(sys.argv[1], int(sys.argv[2]), verbose=False)
form, rounds = sys.argv[3], int(sys.argv[4])

async def gave_up_async(r):
    try:
        await asyncio.wait_for(dev._echoPacketWithRetry_async({cmd}, [1, r]), 0.005)
    except asyncio.TimeoutError:
        pass
    print("gave up", flush=True)
    return await dev._echoPacketWithRetry_async({cmd}, [2, r])

def gave_up_blocking(r):
    try:
        dev._echoPacket({cmd}, [1, r], 0.005)
    except vozid.ReceivePacketTimeoutError:
        pass
    print("gave up", flush=True)
    return dev._echoPacketWithRetry({cmd}, [2, r], 6)

for r in range(rounds):
    sys.stdin.readline()  # the device is ready for the round
    got = asyncio.run(gave_up_async(r)) if form == "async" else gave_up_blocking(r)
    print(bytes(got).hex(), flush=True)
dev.close(verbose=False)
""".format(cmd=SERIAL)


def read_line(p, within=30):
    end = time.monotonic() + within
    while time.monotonic() < end:
        if select.select([p.stdout], [], [], 0.1)[0]:
            return p.stdout.readline().strip()
        assert p.poll() is None, p.stderr.read()
    raise AssertionError("the script said nothing")


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def stall_through_owed_replies(emu, form, rounds=ROUNDS):
    """Runs the script: in each round a call gives up, and the script is stopped while the next call waits
    for the reply owed to it. That reply reaches the stopped host within its bound, behind streaming
    frames; the script goes on once the bound has passed. What the second call of each round got, and
    whether every owed reply was sent within its bound (the test's own process may be held up)."""
    emu.clear_log()
    p = child_kit.start([sys.executable, "-c", SCRIPT, emu.ip, str(emu.cmd_port), form, str(rounds)],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    got, in_time = [], True
    try:
        for r in range(rounds):
            emu.silence(SERIAL, times=1)  # the reply to the call that gives up is sent by hand below
            p.stdin.write("go\n")
            p.stdin.flush()
            asked = emu.wait_requests(SERIAL, 2 * r + 1, timeout=30)[-1].time
            assert read_line(p) == "gave up"
            os.kill(p.pid, signal.SIGSTOP)
            while not stopped(p.pid):
                time.sleep(0.001)
            emu.inject(AHEAD)
            emu.push(SERIAL, bytes([1, r]))
            in_time &= time.monotonic() < asked + BOUND * 0.8
            # Stopped until the bound has passed since the request came in (its last byte went before).
            time.sleep(max(0.0, asked + BOUND + 0.1 - time.monotonic()))
            os.kill(p.pid, signal.SIGCONT)
            got.append(read_line(p))
        out, err = p.communicate(timeout=30)
        assert p.returncode == 0, err
        return got, in_time
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGCONT)
            p.kill()
            p.communicate()


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_reply_that_reached_a_stopped_host_in_time_answers_its_own_request(make_emulator, form):
    emu = make_emulator("CorraK")
    emu.mirror(SERIAL)
    for _ in range(TRIES):
        got, in_time = stall_through_owed_replies(emu, form)
        if in_time:
            break
    assert got == [bytes([2, r]).hex() for r in range(ROUNDS)]
    # Each second call waited for the owed reply, then sent once.
    assert [r.payload for r in emu.requests(SERIAL)] == [bytes([c, r]) for r in range(ROUNDS) for c in (1, 2)]
