"""A script's exit waits only for the threads that run inside the library with the GIL or want it: not for
calls that ended, nor for a thread whose call waits for a reply without the GIL, in either form. Such a
wait would last the exit's whole second of patience.

Each case is a script run as a process of its own; it reports how long the library's exit step took."""
import json
import os
import subprocess
import sys
import textwrap
import time

import pytest

import child_kit

CMD = 0x40
STATUS = 7

SCRIPT = """\
import asyncio, atexit, json, sys, threading, time

steps = {{}}
# Registered before the module's exit step runs after it, and the one registered after the import before
# it: between the two, the exit waits for the threads it counts inside the library.
atexit.register(lambda: print("EXIT_WAIT " + json.dumps(time.monotonic() - steps["start"]), flush=True))
import vozid
atexit.register(lambda: steps.update(start=time.monotonic()))

CMD = {cmd}
dev = vozid.CorraK()
dev.connect({target}, verbose=False)


def run():
{body}


other = threading.Thread(target=run, daemon=True)
other.start()
sys.stdin.readline()  # the test saw the requests arrive
if {answered}:
    other.join(30)
sys.exit({status})
"""

# Whether the device answers (and the script waits for its other thread to end); what that thread does.
CASES = {
    "calls that ended": (True, "for i in range(3):\n    dev._echoPacket(CMD, [i], 5)"),
    "a call waiting for its reply": (False, "dev._echoPacket(CMD, [1], 100)"),
    "an async call waiting for its reply": (False, "asyncio.run(dev._echoPacket_async(CMD, [1]))"),
}


@pytest.mark.parametrize("answered, body", CASES.values(), ids=CASES)
def test_the_exit_does_not_wait_for_a_thread_without_the_gil(make_emulator, answered, body):
    emu = make_emulator("CorraK")
    if not answered:
        emu.silence(CMD)
    source = SCRIPT.format(cmd=CMD, target=f"{emu.ip!r}, {emu.cmd_port}", body=textwrap.indent(body, "    "),
                           answered=answered, status=STATUS)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = child_kit.start([sys.executable, "-c", source], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                        stderr=subprocess.PIPE, text=True, env=env)
    expected = 3 if answered else 1
    until = time.monotonic() + 30
    while len(emu.requests(CMD)) < expected and time.monotonic() < until:
        time.sleep(0.01)
    out, err = p.communicate("\n", timeout=60)
    assert (p.returncode, err) == (STATUS, "")
    waits = [json.loads(line[len("EXIT_WAIT "):]) for line in out.splitlines() if line.startswith("EXIT_WAIT ")]
    assert len(waits) == 1 and waits[0] < 0.5, waits

