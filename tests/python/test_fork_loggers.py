"""A process that forks while its data logger still has rows to write: the child owns none of the loggers
it inherited. Its exit writes nothing of theirs and waits on nothing of theirs, every call on one fails at
once with ValueError and touches neither the parent's file nor its locks, and the child may log to a logger
of its own. The parent's file holds each of its rows once, in order.

Each run is a script of its own: it logs, forks, and exits with its child's status."""
import textwrap

import pytest

from exit_kit import failed_runs, run_script

RUNS = 4  # per case, all at once
STATUS = 5
ROWS = 5000

SCRIPT = """\
import os, sys, time, warnings
import vozid

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
path, own = sys.argv[1], sys.argv[2]
lg = vozid.DataLogger()
lg.Logger_openFile(path, verbose=False)
for i in range({rows}):
    lg.Logger_writeList([i])
pid = os.fork()
if pid == 0:
{child}
    sys.exit({status})
until = time.monotonic() + 30
while not (ended := os.waitpid(pid, os.WNOHANG))[0]:
    if time.monotonic() > until:
        os.kill(pid, 9)  # else it holds the test's pipes open
        sys.exit("the child hung")
    time.sleep(0.01)
lg._Logger_close()
sys.exit(os.waitstatus_to_exitcode(ended[1]))
"""

INHERITED_CALLS = """\
calls = [
    lambda: lg.Logger_writeList([-1]),
    lambda: lg.Logger_writeValue(-1),
    lambda: lg.Logger_writeHeader(["h"]),
    lambda: lg.Logger_write2DList([[-1]]),
    lambda: lg.Logger_openFile(own, verbose=False),
    lambda: lg._Logger_close(),
]
for call in calls:
    try:
        call()
    except ValueError as e:
        assert "fork" in str(e), e
    else:
        raise AssertionError("an inherited logger took a call")
"""

OWN_LOGGER = """\
mine = vozid.DataLogger()
mine.Logger_openFile(own, verbose=False)
for i in range({rows}):
    mine.Logger_writeList([i])
"""

# What the child does before it exits; whether it leaves rows in a file of its own.
CASES = {
    "ends": ("pass", False),
    "calls the inherited logger": (INHERITED_CALLS, False),
    "drops the inherited logger": ("del lg\nimport gc\ngc.collect()", False),
    "logs to a logger of its own, left open": (OWN_LOGGER, True),
}


@pytest.mark.parametrize("case", CASES)
def test_a_forked_child_owns_none_of_the_loggers_it_inherited(case, tmp_path):
    child, logs = CASES[case]
    source = SCRIPT.format(rows=ROWS, status=STATUS, child=textwrap.indent(child.format(rows=ROWS), "    "))
    expected = b"".join(b"%d\r\n" % i for i in range(ROWS))

    def run(n):
        path, own = tmp_path / f"log{n}.csv", tmp_path / f"own{n}.csv"

        def check():
            if path.read_bytes() != expected:
                rows = path.read_bytes().splitlines()
                return f"parent's file: {len(rows)} rows, {len(set(rows))} distinct"
            if logs and own.read_bytes() != expected:
                return "child's own file: %r" % own.read_bytes()[-100:]
            return None if logs or not own.exists() else "the child wrote its own file"

        return run_script(source, str(path), str(own)), check

    assert failed_runs([run(n) for n in range(RUNS)], STATUS, within=60) == []
