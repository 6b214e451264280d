"""A process forks while one of its threads sits inside a motion call, holding the axis register that the
call reads, changes and writes (a script's own read override keeps it there). Neither the hold nor the
thread passes to the child: its call on the inherited device fails at once as not connected, its own
device's calls on the same register go through, in both forms, and its exit does not wait for the
parent's thread.

Each case is one script run as a process of its own; it forks its children while the hold lasts and
reports what they did."""
import json
import os
import sys
import textwrap

import pytest

import child_kit
from exit_kit import REAP_CHILDREN

CHILDREN = 3
EXIT = 5
# What a child reports through its status.
ANSWERED, OWN_DEVICE_OK = 13, 20

SCRIPT = """\
import asyncio, atexit, gc, json, os, sys, threading, time, traceback, warnings

exit_steps = {{}}
# Registered before the module's exit step runs after it, and the one registered after the import before
# it: between the two, the exit waits for the threads it counts inside the library.
# (One write a line: the children end at once.)
atexit.register(lambda: os.getpid() != PARENT and os.write(
    1, f"EXIT_WAIT {{time.monotonic() - exit_steps.get('start', 0)}}\\n".encode()))
import vozid
atexit.register(lambda: exit_steps.update(start=time.monotonic()))

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
PARENT = os.getpid()
holding, go = threading.Event(), threading.Event()


class Held(vozid.Kestrax):
    # The read of the changed register: the parent's holding thread stays in it until told to go on.
    def _keep(self):
        if os.getpid() == PARENT and threading.current_thread().name == "holder":
            holding.set()
            go.wait(60)

    def _Motion_getWR2(self, port, axis, timeout=3):
        self._keep()
        return super()._Motion_getWR2(port, axis, timeout)

    def _Motion_getWR3(self, port, axis, timeout=3):
        self._keep()
        return super()._Motion_getWR3(port, axis, timeout)


target = ({target},)
dev = Held()
dev.connect(*target, verbose=False)
holder = threading.Thread(target=dev.Motion_cfgAlarm, args=(0, 0, 1, 1), name="holder")
holder.start()
assert holding.wait(30)


{reap}

def child():
{body}


pids = []
for k in range({children}):
    pid = os.fork()
    if pid == 0:
        try:
            child()
        except SystemExit:
            raise
        except BaseException:
            traceback.print_exc()
            os._exit(99)
        sys.exit(0)
    pids.append(pid)
statuses = []
hung = reap(pids, statuses, 20)
go.set()
holder.join(30)
print("REPORT " + json.dumps({{"statuses": statuses, "hung": hung}}), flush=True)
dev.close()
"""

EXITS = f"sys.exit({EXIT})"
# The register the parent's thread holds, asked for in the child on the inherited device and on one of its
# own (which may take the inherited one's place in memory, and so its key).
REGISTER = f"""\
try:
    dev.Motion_cfgAlarm(0, 0, 1, 1)
    sys.exit({ANSWERED})
except vozid.NetworkConnectionError as e:
    if "not connected" not in str(e):
        raise
try:
    asyncio.run(dev.Motion_cfgAlarm_async(0, 0, 1, 1))
    sys.exit({ANSWERED})
except vozid.NetworkConnectionError as e:
    if "not connected" not in str(e):
        raise
del globals()["dev"]
gc.collect()
own = Held()
own.connect(*target, verbose=False)
own.Motion_cfgAlarm(0, 0, 1, 1)
asyncio.run(own.Motion_cfgAlarm_async(0, 0, 0, 1))
own.close()
sys.exit({OWN_DEVICE_OK})
"""


def run(emu, body):
    """Runs the script over `emu` with `body` as each child's code; gives its report, the exit waits of its
    children in seconds, and its stderr."""
    source = SCRIPT.format(reap=REAP_CHILDREN, target=f"{emu.ip!r}, {emu.cmd_port}", body=textwrap.indent(body, "    "),
                           children=CHILDREN)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = child_kit.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, timeout=240)
    assert p.returncode == 0 and "Traceback" not in p.stderr, p.stderr[-3000:]
    lines = p.stdout.splitlines()
    reports = [json.loads(line[len("REPORT "):]) for line in lines if line.startswith("REPORT ")]
    assert reports, (p.stdout[-2000:], p.stderr[-2000:])
    waits = [json.loads(line[len("EXIT_WAIT "):]) for line in lines if line.startswith("EXIT_WAIT ")]
    return reports[-1], waits, p.stderr[-3000:]


@pytest.fixture
def kestrax(make_emulator):
    return make_emulator("Kestrax")


def test_a_child_s_exit_does_not_wait_for_the_parent_s_thread_inside_the_library(kestrax):
    report, waits, err = run(kestrax, EXITS)
    assert report == {"statuses": [EXIT] * CHILDREN, "hung": 0}, err
    # Waiting for a thread that the child does not have would last the exit's whole second of patience.
    assert len(waits) == CHILDREN and max(waits) < 0.5, waits


def test_a_child_takes_the_register_that_the_parent_s_thread_holds(kestrax):
    report, _, err = run(kestrax, REGISTER)
    assert report == {"statuses": [OWN_DEVICE_OK] * CHILDREN, "hung": 0}, err
