"""Ctrl-C during a blocking wait: every wait of the library notices the interrupt within a tenth of a
second, at every phase of a call (its turn, the replies still owed to an earlier call, the send, the
reply) and where one phase hands over to the next, and while a connect, disconnect or close waits for
another's turn on its object, with room to spare when it comes just after a wait looked for one; it lets through exactly what the signal handler raised (KeyboardInterrupt, or a script's
own exception) however cold the interpreter's attribute caches are, and leaves the object usable. Each
case runs in a child process that sends itself SIGINT, so a late interrupt can never hit the test runner;
the lag is taken from the moment the signal was sent to the moment Python's handler ran."""
import json
import os
import sys

import pytest

import child_kit

CHILD = r'''
import json, math, os, random, signal, socket, sys, threading, time
from ctrl_c_kit import touch_classes
from emulator import Emulator
import vozid

CMD, FLOOD = 0x40, 0x41
vozid.CONNECTION_TIMEOUT = 30
case = sys.argv[1]
# "raise": what the signal handler raises, KeyboardInterrupt or an exception of the test's own; "slice": the
# waits' slice in seconds, to send the signal just after the wait looked for one (else at a random time);
# "end": how long after the signal a phase that ends then ends.
options = json.loads(sys.argv[3]) if len(sys.argv) > 3 else {}
SLICE = options.get("slice")
sent_at, seen_at, began = [], [], []
call_began = threading.Event()


class Interrupt(Exception):
    """What the test's own handler raises: the call must let exactly this through."""


RAISED = Interrupt if options.get("raise") == "own" else KeyboardInterrupt


def on_sigint(signum, frame):
    seen_at.append(time.monotonic())
    raise RAISED


# Set in any case: a child of a background job starts with SIGINT ignored.
signal.signal(signal.SIGINT, on_sigint)


def ctrl_c():
    touch_classes()
    sent_at.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)


# Where the signal goes, when SLICE is given: this long after a point of the wait's slice grid, counted from
# when the call began (the first point or soon after, before the grid drifts). A look for signals happens at
# each point; none comes until the next.
OFF_GRID = 0.01


def just_after_a_look(earliest):
    """The first moment, `earliest` or later, that lies OFF_GRID after a point of the call's slice grid."""
    n = math.ceil((earliest - OFF_GRID - began[0]) / SLICE)
    return began[0] + n * SLICE + OFF_GRID


def ctrl_c_then(seconds):
    """For the device's side: the signal, then `seconds` later whatever comes next (the reply). With a
    SLICE, the signal waits until just after the interrupted call's wait looked, a slice in or later."""
    def fn():
        if SLICE:
            call_began.wait(10)
            at = just_after_a_look(max(time.monotonic(), began[0] + SLICE))
            time.sleep(max(0.0, at - time.monotonic()))
        ctrl_c()
        time.sleep(seconds)
    return fn


def interrupted(call, after=None):
    """Seconds from SIGINT to the exception (RAISED) that `call` lets through. The signal comes `after`
    seconds in (with a SLICE, just after the wait's first look that follows its start), or from what the
    case arranged on the device's side."""
    del sent_at[:], seen_at[:], began[:]
    began.append(time.monotonic())
    call_began.set()
    if after is not None and SLICE:
        timer = threading.Timer(just_after_a_look(began[0] + SLICE) - time.monotonic(), ctrl_c)
    else:
        timer = threading.Timer(after, ctrl_c) if after is not None else None
    if timer:
        timer.start()
    try:
        call()
    except RAISED:
        return seen_at[0] - sent_at[0]
    except BaseException as exc:
        raise SystemExit("the call raised %r, not the handler's %s" % (exc, RAISED.__name__))
    finally:
        if timer:
            timer.join()
    raise SystemExit("the call ended without %s" % RAISED.__name__)


emu = Emulator("CorraK", ip=sys.argv[2], cmd_port=0, discovery=False).start()
dev = vozid.CorraK()
dev.connect(emu.ip, emu.cmd_port, verbose=False)
# A phase that ends this long after the signal: the wait that follows it must not take a slice of its
# own before it sees the signal.
END = options.get("end", 0.03)

if case == "reply":
    # The reply to the interrupted request comes late; the next exchange must not take it.
    emu.script(CMD, b"old")
    emu.delay(CMD, 0.5, times=1)
    lag = interrupted(lambda: dev._echoPacketWithRetry(CMD, [], 30), after=random.uniform(0.2, 0.3))
    emu.script(CMD, b"new")
    assert dev._echoPacketWithRetry(CMD, []) == b"new"
elif case in ("turn", "turn ends"):
    # Another thread's exchange holds the turn under the same key.
    emu.script(CMD, b"old", None)
    # (With a SLICE, its reply waits for the signal, which waits for this call.)
    emu.delay(CMD, 0 if SLICE and case == "turn ends" else 0.65, times=1)
    if case == "turn ends":
        # Its reply comes just after the signal: the turn passes to this call, which sends unanswered.
        emu.before_reply(CMD, ctrl_c_then(END), times=1)
    other = threading.Thread(target=dev._echoPacketWithRetry, args=(CMD, [], 30))
    other.start()
    emu.wait_requests(CMD, 1)
    lag = interrupted(lambda: dev._echoPacketWithRetry(CMD, [], 3),
                      after=None if case == "turn ends" else random.uniform(0.2, 0.3))
    other.join()
    emu.clear_faults()
    emu.script(CMD, b"new")
    # What the interrupted call may still owe, the next one waits out itself.
    assert dev._echoPacketWithRetry(CMD, []) == b"new"
elif case in ("owed", "owed ends"):
    # A call that timed out owes its reply: the next call waits for it before it sends.
    emu.script(CMD, b"late", None)
    emu.delay(CMD, 0 if SLICE and case == "owed ends" else 0.65, times=1)
    if case == "owed ends":
        emu.before_reply(CMD, ctrl_c_then(END), times=1)
    try:
        dev._echoPacket(CMD, [], 0.2)
        raise SystemExit("the first call was answered in time")
    except vozid.ReceivePacketTimeoutError:
        pass
    lag = interrupted(lambda: dev._echoPacket(CMD, [], 1.5), after=None if case == "owed ends" else random.uniform(0.1, 0.35))
    emu.clear_faults()
    emu.script(CMD, b"new")
    assert dev._echoPacket(CMD, [], 3) == b"new"
elif case == "send":
    # The device stops reading: sends fill its socket and ours, and the next one waits for room.
    emu.silence(FLOOD)
    emu.stop_reading()
    count = [0]

    def when_stuck():
        last = -1
        while count[0] != last:
            last = count[0]
            time.sleep(0.3)
        ctrl_c()

    def flood():
        threading.Thread(target=when_stuck, daemon=True).start()
        while True:
            dev._sendPacketWithoutReply(FLOOD, [0] * 65000)
            count[0] += 1
    lag = interrupted(flood)
    emu.resume_reading()
    emu.script(CMD, b"new")
    assert dev._echoPacketWithRetry(CMD, []) == b"new"
elif case == "stream read":
    q = dev.data_pool_strm[vozid.START_CAN]
    lag = interrupted(q.get, after=random.uniform(0.2, 0.3))
    q.put(b"x")
    assert q.get(timeout=1) == b"x"
elif case == "connect":
    # A listener whose backlog is full drops the handshake: the connect would wait its whole time-out.
    full = socket.socket()
    full.bind((emu.ip, 0))
    full.listen(0)
    waiting = socket.create_connection(full.getsockname(), timeout=5)
    other = vozid.CorraK()
    lag = interrupted(lambda: other.connect(*full.getsockname(), verbose=False), after=random.uniform(0.2, 0.3))
    assert other.connect_status_cmd is False
    other.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.script(CMD, b"new")
    assert other._echoPacketWithRetry(CMD, []) == b"new"
    other.close()
elif case == "lifecycle turn":
    # Another thread's disconnect holds the object's lifecycle turn while it prints (a script's standard
    # output that waits); this thread's close waits for the turn. (Behind a close that runs a script's code,
    # a close returns at once instead, and a connect or disconnect is refused.)
    holding, release = threading.Event(), threading.Event()

    class HeldOut:
        def write(self, text):
            if threading.current_thread() is other:
                holding.set()
                release.wait(10)
            return sys.__stdout__.write(text)

        def flush(self):
            sys.__stdout__.flush()

    held = vozid.CorraK()
    held.connect(emu.ip, emu.cmd_port, verbose=False)
    other = threading.Thread(target=held.disconnect)
    sys.stdout = HeldOut()
    other.start()
    holding.wait(10)
    lag = interrupted(held.close, after=random.uniform(0.2, 0.3))
    release.set()
    other.join()
    sys.stdout = sys.__stdout__
    assert not held.connect_status_cmd
    held.close()
    assert held.killed
elif case == "receive":
    client = vozid.TCPClient()
    client.connect(emu.ip, emu.cmd_port)
    lag = interrupted(lambda: client.recvPacket(64), after=random.uniform(0.2, 0.3))
    emu.script(CMD, b"new")
    client.sendPacket(dev._preparePacket(CMD, []))
    assert client.recvPacket(64)
elif case == "sample read":
    # A streaming read waits its `delay` for samples that do not come.
    lag = interrupted(lambda: dev.AI_readStreaming(0, 5, 30), after=random.uniform(0.2, 0.3))
    dev.AI_readStreaming(0, 5, 0)  # the object still reads
dev.close()
print("lag", lag)
'''

CASES = ["reply", "turn", "turn ends", "owed", "owed ends", "send", "stream read", "connect", "receive",
         "sample read", "lifecycle turn"]


def lag_of(case, address, **options):
    here = os.path.dirname(os.path.abspath(__file__))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.dirname(here), here, os.environ.get("PYTHONPATH", "")]))
    out = child_kit.run([sys.executable, "-c", CHILD, case, address, json.dumps(options)],
                        capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    return float(out.stdout.split("lag")[-1])


@pytest.mark.parametrize("case", CASES)
def test_ctrl_c_ends_a_blocking_wait_within_a_tenth_of_a_second(case, emu_address):
    # A lag the code causes comes in every run; one that a busy machine causes (the child not scheduled
    # in time) comes now and then: a case passes when one of three runs is within the tenth of a second.
    lags = []
    for _ in range(3):
        lags.append(lag_of(case, emu_address()))
        if lags[-1] < 0.1:
            return
    pytest.fail(f"Ctrl-C took {', '.join(f'{x:.3f}' for x in lags)} s")


@pytest.mark.parametrize("case", ["connect", "reply", "turn ends", "send", "stream read", "receive"])
def test_an_interrupted_call_raises_exactly_what_the_handler_raised(case, emu_address):
    """A handler of the script's own raises an exception of its own, and the classes' attribute caches are
    cold: the call lets that exception through, not another one or an error of its own."""
    lag_of(case, emu_address(), **{"raise": "own"})


# A phase that ends this long after a signal that came just after its wait looked: short enough that the
# wait looks for none meanwhile.
END_AT_A_LOOK = 0.02
# The most Ctrl-C may take when it comes just after a wait looked for it, given the waits' slice:
# - a wait sees it at its next look, a slice later; the promised tenth of a second keeps at least 0.03 s of
#   it for a busy machine to wake the wait and run the handler;
# - when the phase ends before that look, the wait of the next phase looks at once;
# - a connect whose poll the signal cuts short looks at once.
# Half a slice is the room left to a busy machine in the last two.
AT_A_LOOK = {
    "reply": lambda s: 0.07,
    "stream read": lambda s: 0.07,
    "turn ends": lambda s: END_AT_A_LOOK + s / 2,
    "owed ends": lambda s: END_AT_A_LOOK + s / 2,
    "connect": lambda s: s / 2,
}


@pytest.mark.parametrize("case", AT_A_LOOK)
def test_ctrl_c_just_after_a_wait_looked_for_it_leaves_room_to_spare(case, emu_address):
    # The signal is placed off the slice grid, just after a look, where it waits longest. A lag the code
    # causes comes in every run, a busy machine's now and then: one run of three within the bound passes.
    slice_ = pytest.importorskip("_vozid_testkit").SIGNAL_SLICE
    bound = AT_A_LOOK[case](slice_)
    lags = []
    for _ in range(3):
        lags.append(lag_of(case, emu_address(), slice=slice_, end=END_AT_A_LOOK))
        if lags[-1] < bound:
            return
    pytest.fail(f"Ctrl-C took {', '.join(f'{x:.3f}' for x in lags)} s, more than {bound:.3f} s")
