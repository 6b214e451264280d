"""A data logger made or used while the script exits, by an exit handler that runs before the module's own
exit steps (registered after the import) or after them (registered before): every row reaches the file,
and the process exits with the script's status and prints nothing. The loggers stay open to the end, as a
logger a handler keeps does."""
import pytest

from exit_kit import failed_runs, run_script

RUNS = 6  # per case, all at once
STATUS = 3
ROWS = 50

SCRIPT = """\
import atexit, sys
path = sys.argv[1]
kept = []


def make():
    lg = vozid.DataLogger()
    lg.Logger_openFile(path, verbose=False)
    kept.append(lg)
    return lg


def log(lg):
    for i in range({rows}):
        lg.Logger_writeList([i, "row"])


{body}
sys.exit({status})
"""

CASES = {
    "made by a handler registered after the import": "import vozid\natexit.register(lambda: log(make()))",
    "made by a handler registered before the import": "atexit.register(lambda: log(make()))\nimport vozid",
    "made by the script, used by a handler registered after the import":
        "import vozid\nlg = make()\natexit.register(lambda: log(lg))",
    "made by the script, used by a handler registered before the import":
        "atexit.register(lambda: log(lg))\nimport vozid\nlg = make()",
}


@pytest.mark.parametrize("case", CASES)
def test_a_logger_at_exit_writes_every_row(case, tmp_path):
    source = SCRIPT.format(rows=ROWS, body=CASES[case], status=STATUS)
    expected = b"".join(b"%d,row\r\n" % i for i in range(ROWS))

    def run(n):
        path = tmp_path / f"log{n}.csv"
        check = lambda: None if path.exists() and path.read_bytes() == expected else (
            "rows written: %r" % (path.read_bytes()[-200:] if path.exists() else None))
        return run_script(source, str(path)), check

    assert failed_runs([run(n) for n in range(RUNS)], STATUS) == []
