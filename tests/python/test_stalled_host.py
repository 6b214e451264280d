"""A host stopped while it waits (Ctrl-Z then `fg`, a paused virtual machine, a starved machine) reads late
what reached it in time. The script's process is stopped while a call waits, the device answers within the
bound meanwhile, and the process goes on only once the bound (or the call's own limit) has passed:
- a call waiting for the reply owed to a call that gave up gets its own reply, never the one that reached
  the host for the call that gave up;
- a call whose reply reached the host before its limit passed gets that reply, not a time-out."""
import contextlib
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import child_kit
from emulator import codes
from emulator.frames import build_frame

SERIAL = 122  # answered with the request's own payload here, so a reply tells which request it answers
BOUND = 1.0   # how late a reply may come after its request: a second, for these calls; the limit of a call
TRIES = 3     # a run whose replies could not all be sent in time, or whose first call of an "owed" round
              # sent nothing before it gave up (a busy machine), is made again
# Stops of the script in a run: a crossed reply needs the receiving thread to come late after the stop,
# which it does about half the time; a reply wait's deadline is passed by every stop.
ROUNDS = {"owed": 2, "deadline": 1, "lined": 1}
# Streaming frames that reach the stopped host ahead of the reply: its receiving thread has them to file
# first when it goes on, as a host that was stopped finds what came meanwhile.
# A USB device holds 64 packets for a host that does not read: what came ahead of the reply is no more, sent as
# frames that each end in a packet of their own, then as one transfer of whole packets, more than the bus
# carries in a millisecond. Each item is one write of the device.
CAN_FRAME = build_frame(codes.START_CAN, bytes(16))
AHEAD = {"net": [CAN_FRAME * 2000], "usb": [CAN_FRAME] * 30 + [CAN_FRAME * 80]}

SCRIPT = """\
import asyncio, sys, time, vozid
product, case, form, rounds, where = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5:]
dev = getattr(vozid, product)()
dev.connect(*where[:1], *map(int, where[1:]), verbose=False)

def at():  # when the round's first call starts, by the clock every process here reads
    print("RESULT at", time.monotonic(), flush=True)

async def owed_async(r):  # the first call, cancelled once its request reached the device (a line says so)
    at()
    first = asyncio.ensure_future(dev._echoPacketWithRetry_async({cmd}, [1, r], 1, {limit}))
    await asyncio.get_running_loop().run_in_executor(None, sys.stdin.readline)
    first.cancel()
    await asyncio.gather(first, return_exceptions=True)
    print("RESULT stop", flush=True)
    return await dev._echoPacketWithRetry_async({cmd}, [2, r])

def owed_blocking(r):
    at()
    try:
        dev._echoPacket({cmd}, [1, r], 0.05)
    except vozid.ReceivePacketTimeoutError:
        pass
    print("RESULT stop", flush=True)
    return dev._echoPacketWithRetry({cmd}, [2, r], 6)

async def deadline_async(r):
    at()
    got = await dev._echoPacket_async({cmd}, [2, r], {limit})
    return b"timed out" if got is None else got

async def lined_async(r):  # a call of the same command waits in line behind it, by its lease
    first = asyncio.ensure_future(deadline_async(r))
    later = asyncio.ensure_future(dev._echoPacket_async({cmd}, [3, r], 5))
    got, then = await asyncio.gather(first, later)
    assert then == bytes([3, r]), then
    return got

def deadline_blocking(r):
    at()
    try:
        return dev._echoPacket({cmd}, [2, r], {limit})
    except vozid.ReceivePacketTimeoutError:
        return b"timed out"

for r in range(rounds):
    sys.stdin.readline()  # the device is ready for the round
    call = globals()[case + "_" + form]
    got = asyncio.run(call(r)) if form == "async" else call(r)
    print("RESULT", bytes(got).hex(), flush=True)
dev.close()
""".format(cmd=SERIAL, limit=BOUND)


def results(p):
    """The script's results, line by line as it prints them (what the product prints besides is passed over).
    Its output ending before a result fails the test with what the script said; `last=True` expects that end
    and gives None."""
    lines = queue.Queue()

    def read():
        for line in p.stdout:
            if line.startswith("RESULT "):
                lines.put(line.split(None, 1)[1].strip())
        lines.put(None)
    threading.Thread(target=read, daemon=True).start()

    def get(last=False):
        line = lines.get(timeout=30)
        if line is None and not last:
            pytest.fail(f"the script ended early, exit status {p.wait(timeout=30)}:\n{p.stderr.read()}")
        return line
    return get


@contextlib.contextmanager
def script_run(emu, script, *args):
    """Runs `script` with `args` and where the emulated device is; gives the process and its results. Once
    the block is done, the script's output has ended (it closed the product) and it exited cleanly."""
    where = [emu.serial] if emu.transport == "usb" else [emu.ip, str(emu.cmd_port)]
    p = child_kit.start([sys.executable, "-c", script, *args, *where],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                        env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
    result = results(p)
    try:
        yield p, result
        assert result(last=True) is None
        assert p.wait(timeout=30) == 0, p.stderr.read()
    finally:
        if p.poll() is None:
            os.kill(p.pid, signal.SIGCONT)
            p.kill()
            p.wait()
        p.stdin.close()
        p.stderr.close()


def stopped(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def stall(p, emu, payload, called, asked):
    """Stops the script, sends `payload` to it, and lets it go on once the bound has passed since `asked`
    (the request came in then; its last byte went before). Whether the reply was sent within the bound of
    the call, which started at `called`: on a busy machine the request may go out, and come in, well after."""
    os.kill(p.pid, signal.SIGSTOP)
    while not stopped(p.pid):
        time.sleep(0.001)
    for data in AHEAD["usb" if emu.transport == "usb" else "net"]:
        emu.inject(data)
    emu.push(SERIAL, payload)
    in_time = time.monotonic() < called + BOUND * 0.8
    # Past the lease of an async call's turn too: its limit and a tenth of a second.
    time.sleep(max(0.0, asked + BOUND + 0.3 - time.monotonic()))
    os.kill(p.pid, signal.SIGCONT)
    return in_time


def stalled_run(emu, product, case, form):
    """Runs the script through `rounds` stops. In an "owed" round, a call gives up and the script is stopped
    while the next call waits for the reply owed to it; that reply reaches the stopped host. In a "deadline"
    round, the script is stopped while a call waits for its reply, which reaches the stopped host. What the
    second call of each round got, and whether every reply was sent within the bound (and every first call
    of an "owed" round sent its request)."""
    rounds = ROUNDS[case]
    got, in_time = [], True
    with script_run(emu, SCRIPT, product, case, form, str(rounds)) as (p, result):
        emu.clear_log()
        for r in range(rounds):
            emu.silence(SERIAL, times=1)  # its reply is sent by hand, to the stopped script
            before = len(emu.requests(SERIAL))
            p.stdin.write("go\n")
            p.stdin.flush()
            asked = emu.wait_requests(SERIAL, before + 1, timeout=30)[before]
            called = float(result().split()[1])
            if case == "owed":
                # The first call gives up after its request went out. A blocking call whose limit passed
                # before it could send (a busy machine) sent nothing: the reply would answer the second
                # call's request, rightly, and the run is made again.
                in_time &= asked.payload == bytes([1, r])
                if form == "async":
                    p.stdin.write("give up\n")
                    p.stdin.flush()
                assert result() == "stop"
            in_time &= stall(p, emu, bytes([1 if case == "owed" else 2, r]), called, asked.time)
            got.append(result())
    return got, in_time


# "lined": a call waits in line behind the one stopped through its limit. Only an async call's turn has a
# lease, by which the call in line may take the turn.
CASES = [pytest.param(case, form, id=f"{form}-{case}") for case in ("owed", "deadline")
         for form in ("blocking", "async")] + [pytest.param("lined", "async", id="async-lined")]


@pytest.mark.parametrize("case, form", CASES)
@pytest.mark.parametrize("product", ["CorraK", pytest.param("TalloB", id="usb")])
def test_a_reply_that_reached_a_stopped_host_in_time_answers_its_own_request(make_emulator, request, product,
                                                                             case, form):
    if product == "TalloB":
        request.getfixturevalue("usb_lib")
    emu = make_emulator(product)
    emu.mirror(SERIAL)
    for _ in range(TRIES):
        got, in_time = stalled_run(emu, product, case, form)
        if in_time:
            break
    else:
        pytest.skip(f"a machine this busy sent no reply within its call's bound in {TRIES} runs")
    assert got == [bytes([2, r]).hex() for r in range(ROUNDS[case])]
    # Each call sent once: the one after a call that gave up waited for the owed reply first.
    first = {"owed": [1, 2], "deadline": [2], "lined": [2, 3]}[case]
    assert [r.payload for r in emu.requests(SERIAL)] == [bytes([c, r]) for r in range(ROUNDS[case]) for c in first]


# A call that gives up, and then the process stops: the stop begins once the call's limit has passed, while
# the call has its receiving thread file what has come. The reply to it reaches the stopped host, in time
# for its bound; the next call's request goes out once the process runs again and must get its own reply.
GAVE_UP_LIMIT = 0.005
STOP = 1.2                        # past the owed reply's bound, and past a second of the call's waiting
STOP_AT = (0.0055, 0.007, 0.0085)  # into the call, one a round

GAVE_UP_SCRIPT = """\
import asyncio, sys, time, vozid
product, form, rounds, where = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4:]
dev = getattr(vozid, product)()
dev.connect(*where[:1], *map(int, where[1:]), verbose=False)

async def calls_async(r):
    print("RESULT at", time.monotonic(), flush=True)
    first = await dev._echoPacket_async({cmd}, [1, r], {limit})
    return first or b"timed out", await dev._echoPacket_async({cmd}, [2, r], 5)

def calls_blocking(r):
    print("RESULT at", time.monotonic(), flush=True)
    try:
        first = dev._echoPacket({cmd}, [1, r], {limit})
    except vozid.ReceivePacketTimeoutError:
        first = b"timed out"
    return first, dev._echoPacket({cmd}, [2, r], 5)

for r in range(rounds):
    sys.stdin.readline()
    got = asyncio.run(calls_async(r)) if form == "async" else calls_blocking(r)
    print("RESULT", *(bytes(g).hex() for g in got), flush=True)
dev.close()
""".format(cmd=SERIAL, limit=GAVE_UP_LIMIT)


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("product", ["CorraK", pytest.param("TalloB", id="usb")])
def test_a_stop_just_after_a_call_gave_up_leaves_the_next_call_its_own_reply(make_emulator, request, product,
                                                                              form):
    if product == "TalloB":
        request.getfixturevalue("usb_lib")
    emu = make_emulator(product)
    emu.in_order(SERIAL, lambda: 0.3)
    got = []
    with script_run(emu, GAVE_UP_SCRIPT, product, form, str(len(STOP_AT))) as (p, result):
        for r, at in enumerate(STOP_AT):
            p.stdin.write("go\n")
            p.stdin.flush()
            called = float(result().split()[1])
            time.sleep(max(0.0, called + at - time.monotonic()))
            os.kill(p.pid, signal.SIGSTOP)
            while not stopped(p.pid):
                time.sleep(0.001)
            time.sleep(STOP)
            os.kill(p.pid, signal.SIGCONT)
            got.append(result().split())
    # The call that gave up got its own reply (it came while the process was stopped) or none; the next
    # call got its own.
    for r, (first, second) in enumerate(got):
        assert first in (b"timed out".hex(), bytes([1, r]).hex()), got
        assert second == bytes([2, r]).hex(), got
