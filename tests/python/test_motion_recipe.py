"""The README's motion recipe (`move` of examples/motion.py): after Ctrl-C once or twice, at any moment of a
move's first milliseconds, the wait of its start for the reply included, the axis stands still short of the
move's end. One child process runs a whole table of moments against an emulated Kestrax; like any script
that counts on Ctrl-C, it sets its own SIGINT handler (a background job's children start with it ignored)."""
import json
import os
import sys

import pytest

import child_kit

CHILD = r'''
import contextlib, io, json, signal, sys, threading, time
from motion import move  # puts tests/ on the path (examples/emulated.py)
from emulator import Emulator, codes as C
import vozid

START = 0x50        # the chip's relative drive: what Motion_startSingleAxisMove sends
START_REPLY = 0.008  # how late the start's reply comes, so that Ctrl-C finds the start waiting for it
PULSES = 20000      # two seconds at the recipe's speed: every signal comes in its first 25 ms
signal.signal(signal.SIGINT, signal.default_int_handler)
emu = Emulator("Kestrax", sys.argv[1]).start()
axis = emu.state.motion.axis(0, 0)
with contextlib.redirect_stdout(io.StringIO()):
    dev = vozid.Kestrax()
    dev.connect(emu.ip, emu.cmd_port)
dev.Motion_open(0)


def late_start(plan, rule):
    if plan.request[1:2] != bytes([START]):
        return False
    plan.delay += START_REPLY
    return True


def sigint_sender(moments, go):
    """A thread that, once `go` is set, sends SIGINT to the main thread at each moment (seconds from then)."""
    main = threading.main_thread().ident

    def send():
        go.wait()
        t0 = time.monotonic()
        for at in moments:
            time.sleep(max(0.0, t0 + at - time.monotonic()))
            signal.pthread_kill(main, signal.SIGINT)
    return threading.Thread(target=send)


def moved_after(moments):
    """Runs the recipe with SIGINTs at `moments`; gives how far the axis went, or None while it still moves."""
    emu._add(C.MOTION, 1, late_start)
    begin = axis.lp
    go = threading.Event()
    sender = sigint_sender(moments, go)
    sender.start()
    try:
        go.set()
        with contextlib.redirect_stdout(io.StringIO()):
            move(dev, PULSES)
    except KeyboardInterrupt:
        pass  # what the recipe let through: the axis says whether it stopped
    while True:  # every signal sent and its handler run before the axis is looked at
        try:
            sender.join()
            signal.signal(signal.SIGINT, signal.default_int_handler)  # runs a pending handler first
            break
        except KeyboardInterrupt:
            pass
    moved = axis.lp - begin
    time.sleep(0.01)
    still = not axis.driving and axis.lp - begin == moved
    with emu.state.lock:
        axis.stop()
    emu.clear_faults()
    return moved if still and moved < PULSES else None


report = {}
for moments in json.loads(sys.argv[2]):
    report[" ".join(f"{1000 * at:g}" for at in moments)] = moved_after(moments)
with contextlib.redirect_stdout(io.StringIO()):
    dev.close()
emu.stop()
print(json.dumps(report))
'''

MS = 0.001
# One Ctrl-C every half millisecond across the move's first 22 ms: setting it up, the start and its late reply,
# the first status reads and the poll's sleep; two, the second 0.1, 0.5 or 2 ms after the first.
ONCE = [[n * 0.5 * MS] for n in range(45)]
TWICE = [[n * MS, n * MS + gap] for n in range(0, 22, 2) for gap in (0.1 * MS, 0.5 * MS, 2 * MS)]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("moments", [ONCE, TWICE], ids=["once", "twice"])
def test_ctrl_c_once_or_twice_leaves_the_recipe_s_axis_stopped(moments, emu_address):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(root, "examples"),
                                                       os.environ.get("PYTHONPATH", "")]))
    out = child_kit.run([sys.executable, "-c", CHILD, emu_address(), json.dumps(moments)],
                        capture_output=True, text=True, timeout=100, env=env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    moving = [at for at, moved in report.items() if moved is None]
    assert not moving, f"the axis went on after Ctrl-C at (ms) {moving}, {len(moving)} of {len(report)}"
