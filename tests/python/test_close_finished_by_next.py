"""A product's close interrupted anywhere, with logged rows still queued, is finished by whoever comes next:
a second close, the finalizer of the dropped object (with a ResourceWarning, as for any unclosed object) or
the script's end. Every row the logger took reaches the file, in order."""
import pytest

from exit_kit import CTRL_C_AT, run_script

# Ctrl-C `us` microseconds into a product's `close()`, swept across the whole close, each time with rows
# still queued. Then, by mode: a second close, which must return; the object dropped, after which its file
# must hold every row at once; or the script's end, whose exit step must write them.
SWEEP = r'''
import gc, os, signal, sys, threading, time
import vozid
''' + CTRL_C_AT + r'''
ROWS = 500
where, product, mode, first, last, step = sys.argv[1], sys.argv[2], sys.argv[3], *map(int, sys.argv[4:7])
out, sys.stdout = sys.stdout, open(os.devnull, "w")  # the objects' "Opened handle" and "Closed handle" lines
expected = ["%d,row" % i for i in range(ROWS)]
hung, short, interrupted, kept = [], [], 0, []
for us in range(first, last, step):
    dev = getattr(vozid, product)()
    path = os.path.join(where, "%s-%s-%d.csv" % (product, mode, us))
    dev.Logger_openFile(path, verbose=False)
    for i in range(ROWS):
        dev.Logger_writeList([i, "row"])
    interrupted += interrupted_at(us, dev.close)
    if mode == "exit":
        kept.append(dev)
        continue
    if mode == "close":
        second = threading.Thread(target=dev.close, daemon=True)
        second.start()
        second.join(5)
        if second.is_alive():
            hung.append(us)
            kept.append(dev)
            continue
    del dev
    gc.collect()
    with open(path) as f:
        if f.read().splitlines() != expected:
            short.append(us)
print("RESULT", interrupted, hung, short, file=out, flush=True)
if hung:
    os._exit(0)
'''


@pytest.mark.parametrize("mode", ["close", "drop", "exit"])
@pytest.mark.parametrize("product", ["CorraK", "SkyvaX", "TalloH"])
def test_ctrl_c_anywhere_in_a_product_s_close_leaves_every_row_to_whoever_comes_next(product, mode, tmp_path):
    # Every 50 µs of the first 5 ms: a close of 500 rows takes about that.
    p = run_script(SWEEP, str(tmp_path), product, mode, "0", "5000", "50")
    out, err = p.communicate(timeout=120)
    assert p.returncode == 0 and "RESULT" in out, err[-2000:]
    interrupted, rest = out.split("RESULT")[1].split(maxsplit=1)
    assert int(interrupted) > 0, "no close was interrupted: the sweep missed the close"
    assert rest.split() == ["[]", "[]"], f"closes that hung, then files short after the drop: {rest.strip()}"
    rows = ["%d,row" % i for i in range(500)]
    short = {f.name: len(f.read_text().splitlines()) for f in tmp_path.iterdir() if f.read_text().splitlines() != rows}
    assert short == {}, f"files without every row: {short}"


# The script's shape: a function logs rows in a loop and closes the device in its `finally`; its caller
# catches Ctrl-C. The user presses Ctrl-C to stop the loop, and again while the close still writes the
# backlog: the function's frame, and with it the object, is freed. The loop stops by itself, and says so,
# five times past the rows at which Ctrl-C comes, or after half a minute.
USER = r'''
import os, signal, sys, threading, time, warnings
import vozid

signal.signal(signal.SIGINT, signal.default_int_handler)  # a child of a background job starts with it ignored
warned = []
warnings.simplefilter("always", ResourceWarning)
warnings.showwarning = lambda message, category, *rest: warned.append(
    "unclosed-device" if category is ResourceWarning and "Watched object" in str(message) else category.__name__)
path, product = sys.argv[1], sys.argv[2]
out, sys.stdout = sys.stdout, open(os.devnull, "w")
logged, queues = [0], []
closing, second_sent = threading.Event(), []


class Watched(getattr(vozid, product)):
    def close(self):
        closing.set()
        try:
            return super().close()
        finally:
            closing.clear()


def ctrl_c_twice():
    # Once the saving thread is well behind the loop: the close then has a backlog to write.
    while logged[0] < 200000 or not queues or queues[0].qsize() < 500:
        time.sleep(0.001)
    signal.raise_signal(signal.SIGINT)
    closing.wait(5)
    # Again once the close has written half of that backlog, while it writes the rest.
    half, until = queues[0].qsize() // 2, time.monotonic() + 5
    while queues[0].qsize() > half and closing.is_set() and time.monotonic() < until:
        time.sleep(0.001)
    if closing.is_set():
        second_sent.append(True)
        signal.raise_signal(signal.SIGINT)


def acquire():
    dev = Watched()
    try:
        dev.Logger_openFile(path, verbose=False)
        queues.append(dev.save_data_queue)  # the rows that its saving thread has still to write
        until = time.monotonic() + 30
        while logged[0] < 1000000 and time.monotonic() < until:
            dev.Logger_write2DList([[logged[0] + i, "row"] for i in range(100)])
            logged[0] += 100
    finally:
        dev.close()


threading.Thread(target=ctrl_c_twice, daemon=True).start()
try:
    acquire()
except KeyboardInterrupt:
    print("stopped", file=out)
else:
    sys.exit("no Ctrl-C stopped the loop: it logged %d rows" % logged[0])
with open(path) as f:
    rows = f.read().splitlines()
print("RESULT", logged[0], len(rows), rows == ["%d,row" % i for i in range(len(rows))], bool(second_sent),
      "".join(warned) or "-", file=out, flush=True)
'''


@pytest.mark.parametrize("product", ["CorraK", "SkyvaX"])
def test_a_close_stopped_by_a_second_ctrl_c_is_finished_when_the_object_is_freed(product, tmp_path):
    p = run_script(USER, str(tmp_path / "rows.csv"), product)
    out, err = p.communicate(timeout=60)
    assert p.returncode == 0 and "RESULT" in out, err[-2000:]
    logged, written, in_order, second, warned = out.split("RESULT")[1].split()
    assert second == "True", "the close ended before the second Ctrl-C"
    assert in_order == "True"
    # Ctrl-C may come between a write that took its rows and the count of them.
    assert int(written) in (int(logged), int(logged) + 100), f"{logged} rows logged, {written} in the file"
    assert "unclosed-device" in warned, warned
