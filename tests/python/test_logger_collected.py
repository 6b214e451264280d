"""A data logger, or a product, that the script never closed is freed by the collector (it sits in a reference
cycle), in whatever thread it runs, and wherever that thread is, or by its last reference: its file holds
every row, whatever its class's own `__del__` does, nothing is printed, and the collector keeps working."""
import json

from exit_kit import run_script

RUNS = 10
ROWS = 200

# Every case, RUNS times each, in one process: prints a JSON map of case -> [files short of a row, what was
# reported (the unraisable hook's and the threads' own), objects freed in their own saving thread, runs after
# which the collector no longer freed a cycle].
SCRIPT = r'''
import gc, json, os, sys, threading, time, weakref
import vozid

where, runs, rows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
out, sys.stdout = sys.stdout, open(os.devnull, "w")  # a product's "Opened handle" line
reports = []
sys.unraisablehook = lambda u: reports.append("%s: %s: %s" % (u.err_msg, u.exc_type.__name__, u.exc_value))
threading.excepthook = lambda a: reports.append("%s: %s: %s" % (a.thread, a.exc_type.__name__, a.exc_value))
class Reading:
    """A field of the script's own, whose text makes objects, so that a collection may start while the saving
    thread makes a row. With `hold`, the first one's text waits for `go`: the thread is making a row when the
    object is freed."""
    hold, making, go = False, threading.Event(), threading.Event()

    def __init__(self, v):
        self.v = v

    def __str__(self):
        if self.v == 0 and Reading.hold:
            Reading.making.set()
            Reading.go.wait(5)
        return str([[self.v]][0][0])

freed_in = []

class OwnDel(vozid.DataLogger):
    """A script's logger whose own __del__ does not call the library's."""
    def __del__(self):
        pass

KINDS = {"logger": vozid.DataLogger, "product": vozid.CorraM, "own_del": OwnDel}

write_rows = True  # false: the rows are logged later, by the trigger

def made(kind, path):
    Reading.making.clear()
    Reading.go.clear()
    obj = KINDS[kind]()
    obj.Logger_openFile(path, verbose=False)
    for i in range(rows if write_rows else 0):
        obj.Logger_writeValue(Reading(i))
    if Reading.hold:
        Reading.making.wait(5)
    return obj

def watched(obj):
    """A weak reference to `obj`, and its saving thread: the thread that frees it is noted."""
    thread = obj.save_data_thread
    return weakref.ref(obj, lambda r: freed_in.append(threading.current_thread() is thread)), thread

# Each but the first leaves the object in a cycle that only the collector frees; each gives a weak reference
# to it and its saving thread.
def dropped(kind, path):
    return watched(made(kind, path))

def self_cycle(kind, path):
    obj = made(kind, path)
    obj.me = obj
    return watched(obj)

class Recorder:
    def __init__(self, obj):
        self.obj = obj
        self.put = self.write  # one of its own bound methods, kept: the recorder is in a cycle

    def write(self, v):
        self.obj.Logger_writeValue(v)

def bound_method(kind, path):
    rec = Recorder(made(kind, path))
    return watched(rec.obj)

def kept_exception(kind, path):
    obj = made(kind, path)
    try:
        raise ValueError
    except ValueError as e:
        kept = e  # its traceback holds this frame, which holds it
    return watched(obj)

def main_thread_collect(cycle, kind, path):
    # While the saving thread takes the rows from its queue.
    Reading.hold = False
    ref, thread = cycle(kind, path)
    gc.collect()
    return thread

def collector_runs(cycle, kind, path):
    # Made with the collector off, so the object and its cycle stay in the youngest generation; then the
    # main thread waits making no objects, and the saving thread's own allocations start the collection.
    gc.disable()
    Reading.hold = True
    try:
        ref, thread = cycle(kind, path)
        gc.set_threshold(1)
        Reading.go.set()
        gc.enable()
        until = time.monotonic() + 1
        while ref() is not None and time.monotonic() < until:
            time.sleep(0.0005)
    finally:
        gc.set_threshold(700)
        gc.enable()
    gc.collect()
    return thread

def collector_in_get(cycle, kind, path):
    # The saving thread has a file and waits for its first rows, which come in one item: the thread's own
    # allocations start the collection while it takes the item from the queue, under the queue's lock, before
    # it made a writer for the file.
    global write_rows
    gc.disable()
    Reading.hold = write_rows = False
    try:
        ref, thread = cycle(kind, path)
        queue_ = ref().save_data_queue
        until = time.monotonic() + 5
        while not queue_.not_empty._waiters and time.monotonic() < until:
            time.sleep(0.0005)
        gc.set_threshold(1)
        ref().Logger_write2DList([[i] for i in range(rows)])
        gc.enable()
        until = time.monotonic() + 1
        while ref() is not None and time.monotonic() < until:
            time.sleep(0.0005)
    finally:
        write_rows = True
        gc.set_threshold(700)
        gc.enable()
    gc.collect()
    return thread

class Cycle:
    pass

def collector_works():
    c = Cycle()
    c.me = c
    ref = weakref.ref(c)
    del c
    gc.collect(0)  # the youngest generation, where it is
    return ref() is None

result = {}
expected = b"".join(b"%d\r\n" % i for i in range(rows))
# Each shape of cycle with the usual collections; each moment of a collection with one shape; a class with its
# own __del__ with each moment, and dropped with no cycle.
triggers = (main_thread_collect, collector_runs, collector_in_get)
cases = ([(kind, cycle, trigger) for kind in ("logger", "product") for cycle in (bound_method, kept_exception)
          for trigger in (main_thread_collect, collector_runs)]
         + [(kind, self_cycle, trigger) for kind in KINDS for trigger in triggers]
         + [("own_del", dropped, main_thread_collect)])
for kind, cycle, trigger in cases:
    case = "-".join((kind, cycle.__name__, trigger.__name__))
    short = stuck = 0
    del reports[:], freed_in[:]
    for r in range(runs):
        path = os.path.join(where, "%s-%d.csv" % (case, r))
        trigger(cycle, kind, path).join(2)
        with open(path, "rb") as f:
            short += f.read() != expected
        stuck += not collector_works()
    result[case] = [short, reports[:3], sum(freed_in), stuck]
print(json.dumps(result), file=out, flush=True)
'''


def test_an_unclosed_logger_freed_by_the_collector_writes_every_row_quietly(tmp_path):
    p = run_script(SCRIPT, str(tmp_path), str(RUNS), str(ROWS))
    try:
        out, err = p.communicate(timeout=60)
    finally:
        p.kill()
    assert p.returncode == 0 and err == "", err[-2000:]
    result = json.loads(out)
    bad = {case: f"{short} of {RUNS} files short of a row, reported: {reports}, collector stuck after {stuck}"
           for case, (short, reports, _, stuck) in result.items() if short or reports or stuck}
    assert bad == {}
    # The collector's own runs free some of the objects in their own saving thread.
    in_own_thread = ("collector_runs", "collector_in_get")
    assert [case for case, (_, _, in_thread, _) in result.items()
            if case.endswith(in_own_thread) and not in_thread] == []


# Objects of the script's own, in cycles, whose __del__ writes to a logger: the collector runs them in the
# middle of the main thread's writes to that logger (or of its close), wherever it starts there.
WRITES_IN_DEL = r'''
import gc, sys
import vozid

path, rows = sys.argv[1], int(sys.argv[2])
lg = vozid.DataLogger()
lg.Logger_openFile(path, verbose=False)

class Note:
    def __init__(self, i):
        self.i = i
        self.me = self

    def __del__(self):
        lg.Logger_writeList(["del", self.i])

gc.set_threshold(1)
for i in range(rows):
    Note(i)
    lg.Logger_writeList(["row", i])
gc.set_threshold(700)
gc.collect()
lg._Logger_close(verbose=False)
'''


def test_a_finalizer_that_writes_to_a_logger_in_the_middle_of_its_write_is_logged_after_it(tmp_path):
    path = tmp_path / "log.csv"
    rows = 300
    p = run_script(WRITES_IN_DEL, str(path), str(rows))
    try:
        out, err = p.communicate(timeout=30)
    finally:
        p.kill()
    assert p.returncode == 0 and err == "", err[-2000:]
    lines = path.read_text().splitlines()
    assert [line for line in lines if line.startswith("row")] == [f"row,{i}" for i in range(rows)]
    assert sorted(int(line[4:]) for line in lines if line.startswith("del")) == list(range(rows))
