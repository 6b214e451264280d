"""The README's motion recipe (`move` of examples/motion.py) in the README's scan of moves, as a bench script
runs it, after Ctrl-C once or twice at any moment of the scan (a move's settings, its start and the wait for
the start's reply, its polls, and the scan's own work between moves), under each SIGINT handler a script
sets. Python's default: the scan ends by KeyboardInterrupt and no move starts after the first Ctrl-C. One
that only sets a flag: the scan ends, without the point whose move was stopped. SIGINT ignored: Ctrl-C
stops nothing, and the scan reaches every point. Whichever, the script's own handler is back, the axis
stands still, and every point the scan noted is where its move was to end.
One child process runs a whole table of moments against an emulated Kestrax; like any script that counts on
Ctrl-C, it sets its own SIGINT handler (a background job's children start with it ignored)."""
import json
import os
import sys

import pytest

import child_kit

CHILD = r'''
import inspect, io, json, signal, sys, threading, time
from motion import move  # puts tests/ on the path (examples/emulated.py)
from emulator import Emulator, codes as C
import vozid

# The chip codes of a move's first setting, its start (the relative drive) and its last read (the position).
ANCHORS = {"settings": 0x06, "start": 0x50, "end": 0x30}
START_REPLY = 0.008  # how late the start's reply comes, so that Ctrl-C finds the start waiting for it
PULSES = 450         # 45 ms at the recipe's speed: a move drives through its first poll, and is done at its second
MOVES = 5            # more than the moments reach: a scan that is not stopped goes on to its end
SETTLE = 0.01        # the scan's own work between moves, with the script's own handler in place
# How the scan may end, by the script's handler. With a flag, a Ctrl-C that a move took note of stops it
# short; one between two moves (or just before a move takes note) sets the flag only, which the scan sees
# before its next move.
ENDS = {"default": {"by KeyboardInterrupt"}, "flag": {"stopped short", "on its flag"}, "ignored": {"at its end"}}
MAIN = threading.main_thread().ident
stopping = []  # the flag of a script whose handler only sets one
HANDLER = {"default": signal.default_int_handler, "ignored": signal.SIG_IGN,
           "flag": lambda signum, frame: stopping.append(signum)}[sys.argv[3]]
signal.signal(signal.SIGINT, HANDLER)
# The thread that sends SIGINT keeps the GIL from its look at where the main thread is to the signal: the
# main thread cannot ask for it back in between, and send a start that would seem to come after the SIGINT.
sys.setswitchinterval(1.0)
lines, first = inspect.getsourcelines(move)
START_LINE = first + next(n for n, line in enumerate(lines) if "Motion_startSingleAxisMove(" in line)
out, sys.stdout = sys.stdout, io.StringIO()
emu = Emulator("Kestrax", sys.argv[1]).start()
axis = emu.state.motion.axis(0, 0)
dev = vozid.Kestrax()
dev.connect(emu.ip, emu.cmd_port)
dev.Motion_open(0)
came, arrivals, scan_at = threading.Condition(), {}, {}


def watch(plan, rule):
    """Notes when each request of a move comes (by chip code, the n-th of the scan); holds the start's reply."""
    code = plan.request[1]
    with came:
        arrivals[code, sum(c == code for c, _ in arrivals)] = time.monotonic()
        came.notify_all()
    if code == ANCHORS["start"]:
        plan.delay += START_REPLY
    return True


def in_start():
    """Whether the main thread is in the recipe's call that sends the start (so the start may be on its way)."""
    frame = sys._current_frames()[MAIN]
    while frame is not None and frame.f_code is not move.__code__:
        frame = frame.f_back
    return frame is not None and frame.f_lineno == START_LINE


def sigint_sender(anchor, nth, moments, sent):
    """A thread that sends SIGINT to the main thread at each moment (seconds after the n-th `anchor` request
    came), noting at the first where the scan was."""
    def send():
        with came:
            if not came.wait_for(lambda: (ANCHORS[anchor], nth) in arrivals, 5):
                return
            at = arrivals[ANCHORS[anchor], nth]
        for moment in moments:
            time.sleep(max(0.0, at + moment - time.monotonic()))
            if not sent:
                sent.update(in_start=in_start(), logged=len(emu.log), move=scan_at["move"])
            signal.pthread_kill(MAIN, signal.SIGINT)
    return threading.Thread(target=send)


def faults(anchor, nth, moments):
    """Runs a scan with SIGINTs at `moments`; gives what went wrong."""
    emu._add(C.MOTION, None, watch)
    sent, points, origin = {}, [], axis.lp
    stopping.clear()
    sender = sigint_sender(anchor, nth, moments, sent)
    sender.start()
    try:
        try:
            for n in range(MOVES):  # the README's scan; a script whose handler sets a flag looks at it too
                scan_at["move"] = n
                if stopping:
                    ended = "on its flag"
                    break
                if not move(dev, PULSES):
                    ended = "stopped short"
                    break
                points.append(dev.Motion_getLogicalPosi(0, 0))
                time.sleep(SETTLE)
            else:
                ended = "at its end"
        except KeyboardInterrupt:
            ended = "by KeyboardInterrupt"
        back = signal.getsignal(signal.SIGINT) is HANDLER
    except KeyboardInterrupt:  # the second, while the first was handled: the script's handler raised it
        ended, back = "by KeyboardInterrupt", True
    while True:  # every signal sent and its handler run before the axis is looked at
        try:
            sender.join()
            signal.signal(signal.SIGINT, HANDLER)  # runs a pending handler first
            break
        except KeyboardInterrupt:
            pass
    at = axis.lp
    time.sleep(0.01)
    wrong = []
    if axis.driving or axis.lp != at:
        wrong.append("the axis drives")
    if not sent:
        wrong.append("no SIGINT was sent")
    elif ended not in ENDS[sys.argv[3]]:
        wrong.append(f"the scan ended {ended}")
    elif not back:
        wrong.append("the script's handler was not back")
    if points != [origin + PULSES * (n + 1) for n in range(len(points))]:
        wrong.append(f"points {points} from {origin}")
    elif ended == "stopped short" and at == origin + PULSES * (len(points) + 1):
        wrong.append("the move reached its point, and gave False")
    if sent and HANDLER is signal.default_int_handler:
        # A start already on its way when the SIGINT came is the move's own, which the recipe then stops.
        starts = [r.payload[1] == ANCHORS["start"] for r in emu.requests(C.MOTION)]
        logged = sum(r.cmd == C.MOTION for r in emu.requests()[:sent["logged"]])
        on_its_way = sent["in_start"] and sum(starts[:logged]) == sent["move"]
        if sum(starts[logged:]) > on_its_way:
            wrong.append(f"{sum(starts[logged:])} start(s) after it")
    with emu.state.lock:
        axis.stop()
    emu.clear_faults()
    emu.clear_log()
    arrivals.clear()
    return wrong


report = {}
for anchor, nth, moments in json.loads(sys.argv[2]):
    report[f"{anchor} of move {nth} +" + "/".join(f"{1000 * at:g}" for at in moments)] = faults(anchor, nth, moments)
dev.close()
emu.stop()
print(json.dumps(report), file=out)
'''

MS = 0.001
# Once: over a move's settings; its start, the start's late reply and the first poll; the end of a move, the
# scan's own work after it and the next move's beginning; a later move's start and poll.
ONCE = ([("settings", 0, [n * MS]) for n in range(6)] + [("start", 0, [n * 0.75 * MS]) for n in range(13)]
        + [("end", 0, [n * 1.5 * MS]) for n in range(11)] + [("start", 2, [n * MS]) for n in (1, 20, 40)])
# Twice: the second 0.1, 0.5 or 2 ms after the first.
TWICE = [(anchor, nth, [at * MS, at * MS + gap * MS]) for anchor, nth, at in
         [("settings", 0, 2), ("start", 0, 0), ("start", 0, 3), ("start", 0, 6), ("start", 0, 9), ("end", 0, 0),
          ("end", 0, 5), ("end", 0, 10), ("end", 0, 12)] for gap in (0.1, 0.5, 2)]


# Under a handler of the script's own, or with SIGINT ignored, a few: over a move's settings, its start's wait
# (once and twice), a later move's start and first poll; with a flag, also in a poll's sleep (the axis gets
# there first) and between two moves.
OVER_A_MOVE = [("settings", 0, [2 * MS]), ("start", 0, [0]), ("start", 0, [3 * MS, 3.5 * MS]),
               ("start", 2, [9 * MS])]
FLAG = OVER_A_MOVE + [("start", 0, [20 * MS]), ("end", 0, [5 * MS])]


@pytest.mark.timeout(120)
@pytest.mark.parametrize("handler, moments",
                         [("default", ONCE), ("default", TWICE), ("flag", FLAG), ("ignored", OVER_A_MOVE)],
                         ids=["default-once", "default-twice", "flag", "ignored"])
def test_ctrl_c_in_a_scan_of_the_recipe_s_moves_under_each_sigint_handler(handler, moments, emu_address):
    here = os.path.dirname(os.path.abspath(__file__))
    root = os.path.dirname(os.path.dirname(here))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(root, "examples"),
                                                       os.environ.get("PYTHONPATH", "")]))
    out = child_kit.run([sys.executable, "-c", CHILD, emu_address(), json.dumps(moments), handler],
                        capture_output=True, text=True, timeout=100, env=env)
    assert out.returncode == 0, out.stderr
    report = json.loads(out.stdout.splitlines()[-1])
    wrong = {at: what for at, what in report.items() if what}
    assert not wrong, f"after Ctrl-C at (ms) {wrong}: {len(wrong)} of {len(report)}"
