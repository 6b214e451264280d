"""The motion example's own scan of moves (examples/motion.py), and the README's copy of it with the README's
`move`, run as they are under a SIGINT handler that only sets a flag ("finish this point, then stop"): a
Ctrl-C during a move stops it short, and the scan ends without that point. Every point the scan noted is one
its move reached; a scan that noted the position where a stopped move left the axis would be off by as much.
The Ctrl-C comes as the device takes a move's first setting (the move then never starts) and its start (the
axis then drives)."""
import ast
import json
import os
import sys

import pytest

import child_kit
from test_readme_examples import ROOT, blocks

CHILD = r'''
import json, signal, sys, threading, time
import emulated  # puts tests/ on the path (examples/emulated.py)
from emulator import Emulator, codes as C
import vozid

scan, moments = sys.argv[2], json.loads(sys.argv[3])
names = {}
exec(sys.argv[4], names)  # the `move` the scan calls, and its imports
stopping = []
signal.signal(signal.SIGINT, lambda signum, frame: stopping.append(signum))
MAIN = threading.main_thread().ident
ANCHORS = {"settings": 0x06, "start": 0x50}  # the chip codes of a move's first setting and its start
emu = Emulator("Kestrax", sys.argv[1]).start()
axis = emu.state.motion.axis(0, 0)
dev = vozid.Kestrax()
dev.connect(emu.ip, emu.cmd_port)
dev.Motion_open(0)
report = []
for anchor, nth in moments:
    seen = []

    def ctrl_c(plan, rule):
        """Ctrl-C as the device takes the nth move's request of the anchor's chip code."""
        if plan.request[1] == ANCHORS[anchor]:
            seen.append(None)
            if len(seen) == nth + 1:
                signal.pthread_kill(MAIN, signal.SIGINT)
        return True
    emu._add(C.MOTION, None, ctrl_c)
    stopping.clear()
    origin = axis.lp
    run = dict(names, dev=dev)
    exec(scan, run)
    while axis.driving:  # the stop decelerates
        time.sleep(0.01)
    emu.clear_faults()
    report.append({"anchor": anchor, "nth": nth, "points": [p - origin for p in run["points"]],
                   "flag": bool(stopping), "stood": axis.lp - origin})
dev.close()
emu.stop()
print(json.dumps(report))
'''

STEP = 2000   # each move of the scan, in pulses
MOVES = 5
MOMENTS = [("settings", 1), ("start", 1), ("start", 0)]


def example_scan():
    """The scan of the example's run, as its own statements: the list of points and the loop that fills it."""
    with open(os.path.join(ROOT, "examples", "motion.py")) as f:
        tree = ast.parse(f.read())
    for node in ast.walk(tree):
        body = getattr(node, "body", None)
        for at, stmt in enumerate(body if isinstance(body, list) else ()):
            if isinstance(stmt, ast.Assign) and [ast.unparse(t) for t in stmt.targets] == ["points"]:
                return ast.unparse(ast.Module(body=body[at:at + 2], type_ignores=[]))
    raise AssertionError("examples/motion.py has no scan")


def readme_code():
    with open(os.path.join(ROOT, "README.md")) as f:
        return ["\n".join(lines) for name, lines in blocks(f.read()) if name == "motion.py"]


def sources(source):
    """The scan and the code it builds on (the imports and `move`)."""
    if source == "example":
        return example_scan(), "from motion import move\nimport time"
    *imports_and_move, scan = readme_code()
    return scan, "\n".join(imports_and_move)


@pytest.mark.parametrize("source", ["example", "README"])
def test_a_scan_under_a_flag_handler_notes_only_the_points_its_moves_reached(source, emu_address):
    scan, builds_on = sources(source)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(ROOT, "examples"),
                                                       os.environ.get("PYTHONPATH", "")]))
    out = child_kit.run([sys.executable, "-c", CHILD, emu_address(), scan, json.dumps(MOMENTS), builds_on],
                        capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    for run in json.loads(out.stdout.splitlines()[-1]):
        points, reached = run["points"], [STEP * (n + 1) for n in range(len(run["points"]))]
        assert run["flag"] and points == reached, run
        # Stopped short, the scan ends there; on a machine too busy to stop the move in its 0.2 s, the move
        # reached its point and the scan, which looks at no flag, went on to its end.
        assert len(points) == run["nth"] or (run["anchor"] == "start" and len(points) == MOVES), run
