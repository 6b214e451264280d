"""A signal's handler, or a finalizer that a collection runs, in the middle of a logger's own call, in the same
thread, calls that logger: a write is logged after the call's rows; an open switches files and a close closes,
once the call lets go of the logger and before it returns. Nothing raises, nothing hangs, every row is in a
file. Each case runs in a child of its own, which sets the handlers it counts on."""
import json

import pytest

from exit_kit import ran_script

STATUS = 3  # the exit status of a handler that closes and exits
ROWS = 12
ARMED = (4, 8)  # the calls in whose middle the handler or the finalizer comes

# Calls `what` of the logger (or product) from a signal's handler or a finalizer, run in the middle of the
# script's own call `call` (a write of one row, or an open of a file of its own) at each row of ARMED. The
# logger's class reads `killed` while the call holds the logger; there it raises the signal, or starts a
# collection that frees an object whose __del__ calls the logger. Prints, as JSON, what was seen when each
# armed call returned, the row at which a write was refused, and each file's lines.
SCRIPT = r'''
import gc, json, os, signal, sys, threading, time
import vozid

where, by, what, call, kind, rows, armed = sys.argv[1:8]
rows, armed = int(rows), [int(k) for k in armed.split(",")]
switches = iter(range(1, 10))

def act(lg):
    if what == "write":
        lg.Logger_writeList(["asked"])
    elif what == "switch":
        lg.Logger_openFile(os.path.join(where, "b%d.csv" % next(switches)), verbose=False)
    elif what == "close":
        lg._Logger_close()
    elif what == "close product":
        lg.close()
    elif what == "close and exit":
        lg._Logger_close()
        sys.exit(STATUS)

class Note:
    def __init__(self, lg):
        self.lg, self.me = lg, self

    def __del__(self):
        act(self.lg)

def land(lg):
    if by == "signal":
        signal.raise_signal(signal.SIGUSR1)
    else:
        Note(lg)
        gc.collect()

class Lands:
    armed = False

    @property
    def killed(self):
        # Comes right after the call read it while it holds the logger, and only there: once a call.
        killed = self.__dict__.get("_killed", False)
        if (self.armed and call != "thread's pass" and self._logger_guard.locked()
                and threading.current_thread() is threading.main_thread()):
            self.armed = False
            land(self)
        return killed

    @killed.setter
    def killed(self, value):
        self.__dict__["_killed"] = value

    @property
    def queue_timeout(self):
        # Read by the saving thread at the top of each pass, in no call of the logger's.
        if self.armed and call == "thread's pass" and threading.current_thread() is self.save_data_thread:
            land(self)
            self.armed = False
        return 0.01 if call == "thread's pass" else 999999

    @queue_timeout.setter
    def queue_timeout(self, value):
        pass

Logger = type("Logger", (Lands, vozid.DataLogger), {})
Product = type("Product", (Lands, vozid.CorraM), {})
out, sys.stdout = sys.stdout, open(os.devnull, "w")  # a product's "Opened handle" line
lg = (Logger if kind == "logger" else Product)()
signal.signal(signal.SIGUSR1, lambda signum, frame: act(lg))
lg.Logger_openFile(os.path.join(where, "a.csv"), verbose=False)
seen, refused_at = {}, None
for i in range(rows):
    if call == "thread's pass":
        # Armed once the row is taken, and the next rows logged once the thread's finalizer made its call.
        lg.Logger_writeList([i])
        if i in armed:
            while lg.save_data_queue.qsize():
                time.sleep(0.001)
            lg.armed = True
            until = time.monotonic() + 10
            while lg.armed and time.monotonic() < until:
                time.sleep(0.001)
        continue
    old = lg.f_handle
    lg.armed = i in armed
    try:
        if call == "open" and i in armed:
            lg.Logger_openFile(os.path.join(where, "c%d.csv" % i), verbose=False)
        lg.Logger_writeList([i])
    except ValueError:
        refused_at = i
        break
    if i in armed:
        seen[i] = [os.path.basename(lg.filename), old.closed, lg.f_handle.closed, lg.killed]
lg._Logger_close()
files = {name: open(os.path.join(where, name), newline="").read().split("\r\n")[:-1]
         for name in sorted(os.listdir(where))}
print(json.dumps({"seen": seen, "refused_at": refused_at, "files": files}), file=out)
'''.replace("STATUS", str(STATUS))


def rows(*ranges):
    return [str(i) for r in ranges for i in r]


a, b = ARMED
# what -> (the files, what was seen as each armed call returned, the row at which writes were refused)
EXPECTED = {
    "write": ({"a.csv": rows(range(a + 1)) + ["asked"] + rows(range(a + 1, b + 1)) + ["asked"]
               + rows(range(b + 1, ROWS))},
              {a: ["a.csv", False, False, False], b: ["a.csv", False, False, False]}, None),
    "switch": ({"a.csv": rows(range(a + 1)), "b1.csv": rows(range(a + 1, b + 1)), "b2.csv": rows(range(b + 1, ROWS))},
               {a: ["b1.csv", True, False, False], b: ["b2.csv", True, False, False]}, None),
    "close": ({"a.csv": rows(range(a + 1))}, {a: ["a.csv", True, True, True]}, a + 1),
}
EXPECTED["close product"] = EXPECTED["close"]

CASES = [(by, what, "write", kind) for by in ("signal", "finalizer") for what, kind in (
    ("write", "logger"), ("switch", "logger"), ("close", "logger"), ("close product", "product"))]


def run(tmp_path, by, what, call, kind):
    return ran_script(SCRIPT, str(tmp_path), by, what, call, kind, str(ROWS), ",".join(map(str, ARMED)))


@pytest.mark.parametrize("by, what, call, kind", CASES, ids=["-".join(c[:2]) for c in CASES])
def test_a_call_made_in_the_middle_of_a_write_is_done_once_the_write_lets_go(tmp_path, by, what, call, kind):
    status, out, err = run(tmp_path, by, what, call, kind)
    assert (status, err) == (0, ""), err[-3000:]
    got = json.loads(out)
    files, seen, refused_at = EXPECTED[what]
    assert got["files"] == files
    assert {int(k): v for k, v in got["seen"].items()} == seen
    assert got["refused_at"] == refused_at


def test_a_switch_asked_in_the_middle_of_a_switch_comes_after_it(tmp_path):
    # A handler that rotates files comes in the middle of the script's own open: the script's file is
    # switched to first, then the handler's.
    status, out, err = run(tmp_path, "signal", "switch", "open", "logger")
    assert (status, err) == (0, ""), err[-3000:]
    got = json.loads(out)
    assert got["files"] == {"a.csv": rows(range(a)), "c%d.csv" % a: [], "b1.csv": rows(range(a, b)),
                            "c%d.csv" % b: [], "b2.csv": rows(range(b, ROWS))}
    assert {int(k): v for k, v in got["seen"].items()} == {a: ["b1.csv", True, False, False],
                                                            b: ["b2.csv", True, False, False]}


def test_a_finalizer_in_the_saving_thread_switches_files_without_waiting_for_that_thread(tmp_path):
    # The collection runs in the saving thread between two items: the switch is that thread's to make.
    status, out, err = run(tmp_path, "finalizer", "switch", "thread's pass", "logger")
    assert (status, err) == (0, ""), err[-3000:]
    assert json.loads(out)["files"] == EXPECTED["switch"][0]


def test_a_handler_that_closes_and_exits_in_the_middle_of_a_write(tmp_path):
    # The handler's exit leaves the write before it took its row: the rows before it are in the closed file.
    status, out, err = run(tmp_path, "signal", "close and exit", "write", "logger")
    assert (status, err, out) == (STATUS, "", "")
    assert (tmp_path / "a.csv").read_bytes() == "".join(f"{i}\r\n" for i in range(a)).encode()


# The script's close waits for the saving thread, which is making a row whose text waits for the handler to
# be done. The handler's close in that wait returns at once, as the close under way closes the logger: one
# that waited for the thread itself would wait out the text's own limit.
CLOSE_IN_CLOSE = r'''
import json, os, signal, sys, threading, time
import vozid

making, handled = threading.Event(), threading.Event()

class HeldText:
    def __str__(self):
        making.set()
        handled.wait(HELD)
        return "held"

lg = vozid.DataLogger()
lg.Logger_openFile(sys.argv[1], verbose=False)
took = []

def handler(signum, frame):
    t0 = time.monotonic()
    took.append(lg._Logger_close())
    took.append(time.monotonic() - t0)
    handled.set()

signal.signal(signal.SIGUSR1, handler)
lg.Logger_writeValue("first")
lg.Logger_writeList([HeldText()])
making.wait(10)
threading.Timer(0.2, os.kill, (os.getpid(), signal.SIGUSR1)).start()
closed = lg._Logger_close()
print(json.dumps({"closed": closed, "handler": took, "alive": lg.save_data_thread.is_alive(),
                  "rows": open(sys.argv[1]).read().split()}))
'''.replace("HELD", "3.0")


def test_a_handlers_close_in_the_middle_of_a_close_returns_at_once(tmp_path):
    status, out, err = ran_script(CLOSE_IN_CLOSE, str(tmp_path / "a.csv"))
    assert (status, err) == (0, ""), err[-3000:]
    got = json.loads(out)
    returned, took = got["handler"]
    assert took < 1.0, "the handler's close waited %.2f s for the saving thread" % took
    assert (got["closed"], returned, got["alive"], got["rows"]) == (0, 0, False, ["first", "held"])
