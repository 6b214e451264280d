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
    # Its thread still writes the rows as the script ends.
    "dropped by the script, its class's own __del__ skipping the library's":
        "import vozid\nclass Mine(vozid.DataLogger):\n    def __del__(self):\n        pass\n"
        "lg = Mine()\nlg.Logger_openFile(path, verbose=False)\nlog(lg)\ndel lg",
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


# Threads that log while the script ends: the exit writes what their loggers still hold, and their later rows
# go to the file after it. Each thread's rows stand in the file in the order it logged them, none lost or
# doubled.
ORDER_SCRIPT = """\
import sys, threading
import vozid

lg = vozid.DataLogger()
lg.Logger_openFile(sys.argv[1], verbose=False)
started = threading.Semaphore(0)


def log(tag):
    i = 0
    while True:
        lg.Logger_writeList([tag, i])
        i += 1
        if i == {rows}:
            started.release()


for tag in "ab":
    threading.Thread(target=log, args=(tag,), daemon=True).start()
for _ in "ab":
    started.acquire()
sys.exit({status})
"""


def test_threads_logging_through_the_exit_keep_their_order(tmp_path):
    rows = 20000
    source = ORDER_SCRIPT.format(rows=rows, status=STATUS)

    def run(n):
        path = tmp_path / f"log{n}.csv"

        def check():
            seen = {"a": [], "b": []}
            for line in path.read_text().splitlines():
                tag, i = line.split(",")
                seen[tag].append(int(i))
            for tag, got in seen.items():
                if got != list(range(len(got))) or len(got) < rows:
                    bad = next((k for k, i in enumerate(got) if i != k), len(got))
                    return f"thread {tag}: {len(got)} rows, row {bad} is {got[bad:bad + 3]}"
            return None

        return run_script(source, str(path)), check

    assert failed_runs([run(n) for n in range(4)], STATUS) == []


# A field whose text (its __str__) is still being made in the logger's thread when the script ends: the
# exit waits for it only so long, as for the script's code in other threads, and writes every other row, in
# order. Rows 10 and 15 hold such a field where the case says so.
STUCK_SCRIPT = """\
import sys, threading, time
import vozid

lg = vozid.DataLogger()
lg.Logger_openFile(sys.argv[1], verbose=False)
entered, logged = threading.Event(), threading.Event()


class Field:
    def __str__(self):
        entered.set()
        {text}
        return "made"


def log():
    for i in range(20):
        lg.Logger_writeList([i, Field()] if i in {stuck} else [i])
    logged.set()


threading.Thread(target=log, daemon=True).start()
entered.wait()
logged.wait()
sys.exit({status})
"""

STUCK_CASES = {
    "a text that never ends": ("while True: pass", (10,)),
    "a text that takes 5 s": ("time.sleep(5)", (10,)),
    "two texts that never end": ("while True: pass", (10, 15)),
}


@pytest.mark.parametrize("case", STUCK_CASES)
def test_a_field_still_made_at_exit_holds_the_exit_only_so_long(case, tmp_path):
    text, stuck = STUCK_CASES[case]
    source = STUCK_SCRIPT.format(text=text, stuck=stuck, status=STATUS)
    expected = b"".join(b"%d\r\n" % i for i in range(20) if i not in stuck)

    def run(n):
        path = tmp_path / f"log{n}.csv"
        return run_script(source, str(path)), lambda: None if path.read_bytes() == expected else (
            "rows written: %r" % path.read_bytes())

    assert failed_runs([run(n) for n in range(3)], STATUS, within=30) == []


# Under -X dev, neither a logger the script left open nor one an exit handler made after the module's exit
# steps is reported as unclosed, nor is its file.
DEV_SCRIPT = """\
import atexit, sys
kept = []


def make(path):
    lg = vozid.DataLogger()
    lg.Logger_openFile(path, verbose=False)
    kept.append(lg)
    for i in range({rows}):
        lg.Logger_writeList([i, "row"])


atexit.register(lambda: make(sys.argv[2]))
import vozid
make(sys.argv[1])
"""


def test_loggers_left_open_are_not_reported_in_dev_mode(tmp_path, monkeypatch):
    expected = b"".join(b"%d,row\r\n" % i for i in range(ROWS))
    paths = [tmp_path / "script.csv", tmp_path / "handler.csv"]
    monkeypatch.setenv("PYTHONDEVMODE", "1")
    p = run_script(DEV_SCRIPT.format(rows=ROWS), *map(str, paths))
    check = lambda: None if all(f.read_bytes() == expected for f in paths) else "rows missing"
    assert failed_runs([(p, check)], 0) == []


# A script whose rows each take a while to be made (a field's text of 3 ms): the exit waits for the saving
# thread as long as it keeps putting rows in the file, however long that takes in all.
SLOW_SCRIPT = """\
import sys, time
import vozid


class Slow:
    def __str__(self):
        time.sleep(0.003)
        return "s"


lg = vozid.DataLogger()
lg.Logger_openFile(sys.argv[1], verbose=False)
for i in range({rows}):
    lg.Logger_writeList([i, Slow()])
sys.exit({status})
"""


def test_the_exit_waits_for_a_thread_that_keeps_writing(tmp_path):
    rows = 1000
    expected = b"".join(b"%d,s\r\n" % i for i in range(rows))

    def run(n):
        path = tmp_path / f"log{n}.csv"
        return run_script(SLOW_SCRIPT.format(rows=rows, status=STATUS), str(path)), lambda: (
            None if path.read_bytes() == expected else "%d rows kept" % path.read_bytes().count(b"\n"))

    assert failed_runs([run(n) for n in range(2)], STATUS, within=60) == []


# A switch to a new file, and the process ends at once without any exit step: the old file holds its rows.
SWITCH_SCRIPT = """\
import os, sys, threading
import vozid

if {no_thread}:
    threading.Thread.start = lambda self: (_ for _ in ()).throw(RuntimeError("no new threads"))
lg = vozid.DataLogger()
lg.Logger_openFile(sys.argv[1], verbose=False)
lg.Logger_writeList(["ok", 2])
lg.Logger_openFile(sys.argv[2], verbose=False)
os._exit({status})
"""


@pytest.mark.parametrize("no_thread", [False, True], ids=["thread", "no-thread"])
def test_a_switched_file_keeps_its_rows_through_os_exit(tmp_path, no_thread):
    def run(n):
        first, second = tmp_path / f"a{n}.csv", tmp_path / f"b{n}.csv"
        return run_script(SWITCH_SCRIPT.format(no_thread=no_thread, status=STATUS), str(first), str(second)), (
            lambda: None if (first.read_bytes(), second.read_bytes()) == (b"ok,2\r\n", b"") else
            f"a: {first.read_bytes()!r}")

    assert failed_runs([run(n) for n in range(RUNS)], STATUS) == []


# Under -X dev, the file of a product's logger left open is not reported either.
DEV_PRODUCT_SCRIPT = """\
import sys
import vozid

dev = vozid.CorraM()
dev.Logger_openFile(sys.argv[1], verbose=False)
for i in range({rows}):
    dev.Logger_writeList([i, "row"])
"""


def test_a_products_logger_left_open_is_not_reported_in_dev_mode(tmp_path, monkeypatch):
    expected = b"".join(b"%d,row\r\n" % i for i in range(ROWS))
    path = tmp_path / "product.csv"
    monkeypatch.setenv("PYTHONDEVMODE", "1")
    runs = [(run_script(DEV_PRODUCT_SCRIPT.format(rows=ROWS), str(path)),
             lambda: None if path.read_bytes() == expected else "rows missing")]
    assert failed_runs(runs, 0) == []
