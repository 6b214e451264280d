"""A field whose text (its __str__) calls its own logger: a close takes effect without waiting on the logger's
thread, a write is queued behind the row being made, and every row reaches the file whole and once. Each
case runs as a script of its own, with the logger's saving thread and without one (where the interpreter
refuses new threads, the logger writes directly), and at exit, after the module's exit step."""
import pytest

from exit_kit import failed_runs, run_script

RUNS = 3  # per case, all at once
STATUS = 3

SCRIPT = """\
import atexit, sys, threading
{before}
import vozid
path = sys.argv[1]
accepted, inner = [], []


def make():
    if {no_thread}:
        start = threading.Thread.start
        threading.Thread.start = lambda self: (_ for _ in ()).throw(RuntimeError("no new threads"))
    try:
        lg = vozid.DataLogger()
    finally:
        if {no_thread}:
            threading.Thread.start = start
    lg.Logger_openFile(path, verbose=False)
    return lg


class Closes:
    def __str__(self):
        lg._Logger_close()
        return "f"


class Writes:
    def __str__(self):
        try:
            lg.Logger_writeList(["inner", 1])
            inner.append(1)
        except ValueError:  # closed meanwhile by the script's own thread
            pass
        return "f"


def log(*rows):
    for row in rows:
        try:
            lg.Logger_writeList(row)
            accepted.append(row)
        except ValueError:  # the logger is closed
            pass


def main():
    global lg
    lg = make()
{body}
    open(path + ".n", "w").write("%d %d" % (len(accepted), len(inner)))


{run}
sys.exit({status})
"""

# body, and the file's lines (given how many of the script's and of the fields' writes were accepted)
CASES = {
    "closed by its field, then by the script": (
        "    log(['before'], [Closes()])\n    lg._Logger_close()\n    log(['after'])",
        lambda n, k: ["before", "f"]),
    "closed by two fields and nothing else": (
        "    log(['before'], [Closes()], [Closes()])",
        lambda n, k: ["before"] + ["f"] * (n - 1)),
    "written to by its field": (
        "    log(['outer', Writes(), 'g'], ['next'])",
        lambda n, k: ["outer,f,g", "inner,1", "next"]),
    "written to by its field, then closed": (
        "    log(['outer', Writes(), 'g'])\n    lg._Logger_close()",
        lambda n, k: ["outer,f,g"] + ["inner,1"] * k),
}

WHEN = {
    "by the script": ("", "main()"),
    # An exit handler registered before the import runs after the module's exit step: the logger writes
    # directly from then on.
    "at exit": ("atexit.register(lambda: main())", ""),
}


@pytest.mark.parametrize("when", WHEN)
@pytest.mark.parametrize("no_thread", [False, True], ids=["thread", "no-thread"])
@pytest.mark.parametrize("case", CASES)
def test_a_field_that_calls_its_logger(case, no_thread, when, tmp_path):
    body, lines = CASES[case]
    before, run = WHEN[when]
    source = SCRIPT.format(before=before, no_thread=no_thread, body=body, run=run, status=STATUS)

    def one(k):
        path = tmp_path / f"log{k}.csv"

        def check():
            n, m = map(int, (tmp_path / f"log{k}.csv.n").read_text().split())
            want = "".join(line + "\r\n" for line in lines(n, m)).encode()
            got = path.read_bytes()
            return None if got == want else f"expected {want!r}, got {got!r}"
        return run_script(source, str(path)), check

    assert failed_runs([one(k) for k in range(RUNS)], STATUS, within=30) == []
