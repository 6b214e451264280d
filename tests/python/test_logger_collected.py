"""A data logger, or a product, that the script never closed and that sits in a reference cycle is freed by
the collector, in whatever thread it runs, while its saving thread still writes: its file holds every row,
and nothing is printed."""
import json

from exit_kit import run_script

RUNS = 10
ROWS = 200

# Every case, RUNS times each, in one process: prints a JSON map of case -> [files short of a row, what was
# reported (the unraisable hook's and the threads' own), objects freed in their own saving thread].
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

def made(kind, path):
    Reading.making.clear()
    Reading.go.clear()
    obj = vozid.DataLogger() if kind == "logger" else vozid.CorraM()
    obj.Logger_openFile(path, verbose=False)
    for i in range(rows):
        obj.Logger_writeValue(Reading(i))
    if Reading.hold:
        Reading.making.wait(5)
    return obj

def watched(obj):
    """A weak reference to `obj`, and its saving thread: the thread that frees it is noted."""
    thread = obj.save_data_thread
    return weakref.ref(obj, lambda r: freed_in.append(threading.current_thread() is thread)), thread

# Each leaves the object in a cycle that only the collector frees, and gives a weak reference to it and
# its saving thread.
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

result = {}
expected = b"".join(b"%d\r\n" % i for i in range(rows))
for kind in ("logger", "product"):
    for cycle in (self_cycle, bound_method, kept_exception):
        for trigger in (main_thread_collect, collector_runs):
            case = "-".join((kind, cycle.__name__, trigger.__name__))
            short = 0
            del reports[:], freed_in[:]
            for r in range(runs):
                path = os.path.join(where, "%s-%d.csv" % (case, r))
                trigger(cycle, kind, path).join(2)
                with open(path, "rb") as f:
                    short += f.read() != expected
            result[case] = [short, reports[:3], sum(freed_in)]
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
    bad = {case: f"{short} of {RUNS} files short of a row, reported: {reports}"
           for case, (short, reports, _) in result.items() if short or reports}
    assert bad == {}
    # The collector's own runs free some of the objects in their own saving thread.
    assert [case for case, (_, _, in_thread) in result.items() if case.endswith("runs") and not in_thread] == []
