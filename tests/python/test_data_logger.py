# The CSV data logger: file bytes, queued rows, closing and the saving thread's resilience.
import inspect
import os
import sys
import threading
import time

import pytest

import vozid as vz


@pytest.fixture
def logger():
    lg = vz.DataLogger()
    yield lg
    lg._Logger_close()


@pytest.fixture
def reported(monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", lambda info: seen.append(info.exc_value))
    return seen


def wait_until(cond, timeout=5.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.005)


def test_file_bytes_for_mixed_writes(tmp_path, capsys):
    path = tmp_path / "log.csv"
    lg = vz.DataLogger()
    assert lg.Logger_writeValue(5) == 0  # queued before the file exists: written first
    assert lg.Logger_openFile(str(path)) == 0
    assert capsys.readouterr().out == f"Opened file name: ({path})\n"
    assert lg.Logger_writeList([1, 2.5, "a,b"]) == 0
    assert lg.Logger_writeHeader(["t", "v"]) == 0
    assert lg.Logger_write2DList([]) == 0
    assert lg.Logger_write2DList([[], [""], ["é", 3]]) == 0
    lg.Logger_writeList([None, True, 1e-05, 1e16, 'q"x', "two\nlines", 0.0001, 1234.5, -0.0])
    assert lg._Logger_close() == 0
    assert path.read_bytes() == (
        b'5\r\n1,2.5,"a,b"\r\nt,v\r\n\r\n""\r\n\xc3\xa9,3\r\n'
        b',True,1e-05,1e+16,"q""x","two\nlines",0.0001,1234.5,-0.0\r\n'
    )


@pytest.mark.parametrize("clear_old,expected", [(True, b"new\r\n"), (False, b"old\r\nnew\r\n")])
def test_clear_old_truncates_or_appends(tmp_path, capsys, clear_old, expected):
    path = tmp_path / "log.csv"
    path.write_bytes(b"old\r\n")
    lg = vz.DataLogger()
    assert lg.Logger_openFile(str(path), clear_old, False) == 0
    lg.Logger_writeValue("new")
    lg._Logger_close()
    assert path.read_bytes() == expected
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("killed_first", [False, True])
def test_close_writes_every_queued_row(tmp_path, killed_first):
    # A product's close sets the shared killed flag before the logger closes; no row may be lost either way.
    path = tmp_path / "log.csv"
    lg = vz.DataLogger()
    lg.Logger_openFile(str(path), verbose=False)
    for i in range(5000):
        lg.Logger_writeList([i, i * 0.5])
    if killed_first:
        lg.killed = True
    lg._Logger_close()
    assert not lg.save_data_thread.is_alive()
    assert lg.f_handle.closed
    lines = path.read_bytes().split(b"\r\n")
    assert len(lines) == 5001 and lines[-1] == b""
    assert lines[4999] == b"4999,2499.5"


class Unprintable:
    def __str__(self):
        raise ZeroDivisionError("no text")


@pytest.mark.parametrize("put", [
    lambda lg: lg.Logger_writeList([Unprintable()]),  # a field the writer cannot turn into text
    lambda lg: lg.save_data_queue.put(5),  # an item a script put on the queue itself
])
def test_bad_item_is_reported_and_logging_goes_on(tmp_path, logger, reported, put):
    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    put(logger)
    logger.Logger_writeList(["after"])
    wait_until(lambda: logger.save_data_queue.qsize() == 0)
    wait_until(lambda: len(reported) == 1)
    assert logger.save_data_thread.is_alive()
    logger.Logger_writeList(["later"])
    logger._Logger_close()
    assert path.read_bytes() == b"after\r\nlater\r\n"
    assert isinstance(reported[0], Exception)


@pytest.mark.parametrize("write, value, error", [
    ("Logger_writeList", 5, TypeError),
    ("Logger_writeHeader", iter(["t", "v"]), TypeError),  # an iterator may never end
    ("Logger_writeList", {"a": 1}, TypeError),
    ("Logger_write2DList", [["ok"], 5], TypeError),  # the good row before it is not queued either
    ("Logger_write2DList", 7, TypeError),
    ("Logger_writeHeader", range(10**12), MemoryError),
    ("Logger_write2DList", [range(10**12)], MemoryError),
    ("Logger_writeList", range(10**20), OverflowError),
])
def test_writes_refuse_at_the_call_what_cannot_be_written(tmp_path, logger, reported, write, value, error):
    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    with pytest.raises(error):
        getattr(logger, write)(value)
    assert logger.save_data_queue.qsize() == 0
    logger.Logger_writeValue("next")
    logger._Logger_close()
    assert path.read_bytes() == b"next\r\n"
    assert reported == []


def test_any_finite_sequence_is_a_row(tmp_path, logger):
    import numpy as np

    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    logger.Logger_writeHeader(("t", "v"))
    logger.Logger_writeList(range(3))
    logger.Logger_write2DList(np.array([[1, 2], [3, 4]]))
    logger.Logger_write2DList(((0.5,), "ab"))
    logger._Logger_close()
    assert path.read_bytes() == b"t,v\r\n0,1,2\r\n1,2\r\n3,4\r\n0.5\r\na,b\r\n"


def test_second_open_switches_files(tmp_path, logger, reported, capsys):
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    logger.Logger_openFile(str(first), verbose=False)
    logger.Logger_writeValue(1)
    wait_until(lambda: logger.save_data_queue.qsize() == 0)
    assert logger.Logger_openFile(str(second)) == 0
    assert capsys.readouterr().out == f"Opened file name: ({second})\n"
    assert logger.filename == str(second)
    logger.Logger_writeValue(2)
    wait_until(lambda: logger.save_data_queue.qsize() == 0)
    assert logger.save_data_thread.is_alive()
    logger._Logger_close()
    assert (first.read_bytes(), second.read_bytes()) == (b"1\r\n", b"2\r\n")
    assert not logger.save_data_lock.locked() and reported == []


@pytest.fixture(params=["thread", "no-thread"])
def saving(request, monkeypatch):
    """Loggers made with a saving thread, or where the interpreter refuses new threads (as in an exit handler
    of Python 3.12.1): such a logger writes each row straight to its file."""
    if request.param == "no-thread":
        def refuse(self):
            raise RuntimeError("can't create new thread at interpreter shutdown")
        monkeypatch.setattr(threading.Thread, "start", refuse)
    return request.param


def test_switching_files_leaves_the_old_one_written_and_closed(tmp_path, saving, reported):
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    lg = vz.DataLogger()
    lg.Logger_openFile(str(first), verbose=False)
    old = lg.f_handle
    for i in range(2000):
        lg.Logger_writeList(["ok", i])
    lg.Logger_openFile(str(second), verbose=False)
    assert old.closed
    assert first.read_bytes() == b"".join(b"ok,%d\r\n" % i for i in range(2000))
    lg.Logger_writeList(["next"])
    lg._Logger_close()
    assert first.read_bytes().count(b"\n") == 2000 and second.read_bytes() == b"next\r\n"
    assert reported == []


@pytest.mark.parametrize("clear_old", [True, False], ids=["clear_old", "append"])
@pytest.mark.parametrize("by", ["call", "field"])
@pytest.mark.parametrize("rows", [3, 3000])
def test_switching_to_the_file_being_written(tmp_path, saving, rows, by, clear_old):
    # Starting the run's log again: the old handle's rows are in the file and the handle closed before the
    # file is taken again, so they are neither torn by its emptying nor written over the new rows.
    path = str(tmp_path / "run.csv")
    lg = vz.DataLogger()
    lg.Logger_openFile(path, verbose=False)
    for i in range(rows):
        lg.Logger_writeList(["before", i])
    old = lg.f_handle
    if by == "call":
        lg.Logger_openFile(path, clear_old, False)
    else:
        class Switches:
            def __str__(self):
                lg.Logger_openFile(path, clear_old, False)
                return "switch"

        lg.Logger_writeList(["before", Switches()])
    wait_until(lambda: old.closed)
    lg.Logger_writeList(["after", 1])
    lg._Logger_close()
    before = b"".join(b"before,%d\r\n" % i for i in range(rows)) + (b"before,switch\r\n" if by == "field" else b"")
    assert open(path, "rb").read() == (b"" if clear_old else before) + b"after,1\r\n"


class Held:
    """A field whose text the saving thread waits for until the test lets it go: the rows behind it stay
    queued meanwhile."""
    def __init__(self):
        self.entered, self.go = threading.Event(), threading.Event()

    def __str__(self):
        self.entered.set()
        self.go.wait(10)
        return "held"


def test_starting_the_file_being_written_again_while_its_rows_wait(tmp_path, logger):
    # The saving thread is held in a row while more wait behind it, and the script starts the same file
    # again: the new handle may empty it only once the old one has written those rows and is closed, or
    # they land over the new rows.
    path = str(tmp_path / "run.csv")
    logger.Logger_openFile(path, verbose=False)
    held = Held()
    logger.Logger_writeList(["before", held])
    assert held.entered.wait(5)
    for i in range(3):
        logger.Logger_writeList(["before", i])
    queued = logger.save_data_queue.qsize()
    again = threading.Thread(target=logger.Logger_openFile, args=(path, True, False))
    again.start()
    wait_until(lambda: logger.save_data_queue.qsize() > queued)  # the new file is open, its switch queued
    held.go.set()
    again.join(5)
    logger.Logger_writeList(["after", 1])
    logger._Logger_close()
    assert open(path, "rb").read() == b"after,1\r\n"


def test_without_a_saving_thread_each_row_is_in_the_file_at_once(tmp_path, monkeypatch):
    def refuse(self):
        raise RuntimeError("can't create new thread at interpreter shutdown")
    monkeypatch.setattr(threading.Thread, "start", refuse)
    path = tmp_path / "log.csv"
    lg = vz.DataLogger()
    monkeypatch.undo()
    lg.Logger_openFile(str(path), verbose=False)
    lg.Logger_writeList(["first", 1])
    assert path.read_bytes() == b"first,1\r\n"
    lg._Logger_close()


def test_direct_writes_from_several_threads_take_turns(tmp_path, monkeypatch):
    # Rows written straight to the file from four threads at once, the interpreter switching threads as
    # often as it can while a field's text is made: each row whole, on a line of its own.
    class Text:
        def __str__(self):
            return "x" * 30

    monkeypatch.setattr(threading.Thread, "start", lambda self: (_ for _ in ()).throw(RuntimeError("no")))
    lg = vz.DataLogger()
    monkeypatch.undo()
    path = tmp_path / "log.csv"
    lg.Logger_openFile(str(path), verbose=False)
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        def log(tag):
            for i in range(1500):
                lg.Logger_writeList([tag, i, Text()])
        threads = [threading.Thread(target=log, args=(t,)) for t in "abcd"]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    finally:
        sys.setswitchinterval(interval)
    lg._Logger_close()
    seen = {t: [] for t in "abcd"}
    for line in path.read_text().splitlines():
        tag, i, x = line.split(",")
        assert x == "x" * 30
        seen[tag].append(int(i))
    assert seen == {t: list(range(1500)) for t in "abcd"}


class Index:
    def __init__(self, n):
        self.n = n

    def __index__(self):
        return self.n


@pytest.fixture
def pipe():
    """A descriptor of our own that a number taken for a file would reach: the read end shows what it got."""
    r, w = os.pipe()
    os.set_blocking(r, False)
    yield r, w
    os.close(r)
    os.close(w)


@pytest.mark.parametrize("make", [
    lambda w: w,
    lambda w: True,  # standard output
    lambda w: False,
    lambda w: Index(w),
    lambda w: None,
    lambda w: float(w),
    lambda w: bytearray(b"x.csv"),
    lambda w: ["x.csv"],
], ids=["int", "True", "False", "index", "None", "float", "bytearray", "list"])
def test_open_refuses_what_is_not_a_path(tmp_path, logger, reported, pipe, make):
    r, w = pipe
    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    f = logger.f_handle
    with pytest.raises(TypeError):
        logger.Logger_openFile(make(w), verbose=False)
    assert logger.f_handle is f and not f.closed and logger.filename == str(path)
    logger.Logger_writeValue("still")
    logger._Logger_close()
    assert path.read_bytes() == b"still\r\n"
    os.fstat(w)  # the descriptor was neither closed nor written
    with pytest.raises(BlockingIOError):
        os.read(r, 1)
    assert reported == []


@pytest.mark.parametrize("as_given", [str, os.fsencode, lambda p: p], ids=["str", "bytes", "PathLike"])
def test_open_takes_every_form_of_path(tmp_path, logger, as_given):
    path = tmp_path / "log.csv"
    name = as_given(path)
    assert logger.Logger_openFile(name, verbose=False) == 0
    assert logger.filename is name
    logger.Logger_writeValue("é")
    logger._Logger_close()
    assert path.read_bytes() == "é\r\n".encode("utf-8")


@pytest.mark.parametrize("write, value", [
    ("Logger_writeList", ["a\ud800b", 1]),
    ("Logger_writeHeader", ("t", "\udcff")),
    ("Logger_writeValue", "\ud83d"),
    ("Logger_write2DList", [["ok"], ["é", "\udfff"]]),  # the good row before it is not queued either
    ("Logger_writeList", "x\ud800"),  # a string is a row of characters
])
def test_row_the_file_cannot_encode_is_refused_at_the_call(tmp_path, logger, reported, write, value):
    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    logger.Logger_writeList(["añ", "€", "\U0001f600"])
    with pytest.raises(UnicodeEncodeError):
        getattr(logger, write)(value)
    assert logger.save_data_queue.qsize() <= 1  # the good row at most, nothing of the refused one
    logger.Logger_writeValue("ü")
    wait_until(lambda: logger.save_data_queue.qsize() == 0)
    assert logger.save_data_thread.is_alive()
    logger._Logger_close()
    assert path.read_bytes() == "añ,€,\U0001f600\r\nü\r\n".encode("utf-8")
    assert reported == []


def test_idle_wait_expiring_does_not_end_the_thread(tmp_path, logger):
    path = tmp_path / "log.csv"
    logger.queue_timeout = 0.01
    logger.Logger_openFile(str(path), verbose=False)
    time.sleep(0.1)
    assert logger.save_data_thread.is_alive()
    logger.Logger_writeValue(1)
    wait_until(lambda: logger.save_data_queue.qsize() == 0)
    logger._Logger_close()
    assert path.read_bytes() == b"1\r\n"


def test_a_row_logged_while_idle_reaches_the_file_at_a_flush_of_its_file_object(tmp_path, logger):
    # The thread hands each row to the file object at once and leaves it in that object's buffer: a script that
    # wants its rows in the file sooner than a full buffer, a switch or a close flushes `f_handle` itself.
    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    time.sleep(0.05)  # the thread waits for rows (queue_timeout 999999)
    logger.Logger_writeValue(1)
    wait_until(lambda: logger.save_data_queue.qsize() == 0)
    time.sleep(0.1)
    assert path.read_bytes() == b""

    def flushed():
        logger.f_handle.flush()
        return path.read_bytes() == b"1\r\n"
    wait_until(flushed)


def test_a_wait_that_runs_out_leaves_no_waiter_behind(tmp_path):
    # A few waits run out; the thread then waits long. A waiter of a run-out wait left in the queue's condition
    # would take the wake-up of the next row for itself, and that row would wait out the long wait.
    path = tmp_path / "log.csv"
    lg = vz.DataLogger()
    lg.Logger_openFile(str(path), verbose=False)
    lg.queue_timeout = 0.01
    lg.Logger_writeValue(0)  # the thread takes the row, and the new time at its next pass
    waiters = lg.save_data_queue.not_empty._waiters
    seen = []  # kept, so that no id is reused

    def new_waiters(n):
        def come():
            for w in list(waiters):
                if not any(w is s for s in seen):
                    seen.append(w)
            return len(seen) >= n
        return come

    wait_until(new_waiters(3))  # two waits ran out
    lg.queue_timeout = 20
    lg.Logger_writeValue(1)  # the pass after it waits long

    def taken():
        present = list(waiters)
        if lg.save_data_queue.qsize() > 0:
            seen.extend(present)  # here before the row was taken: no waiter of the long wait
            return False
        return True

    wait_until(taken)
    wait_until(new_waiters(len(seen) + 1))
    try:
        lg.Logger_writeValue(2)
        wait_until(lambda: lg.save_data_queue.qsize() == 0)
    finally:
        lg.queue_timeout = 0.01
        lg._Logger_close()
    assert path.read_bytes() == b"0\r\n1\r\n2\r\n"


def test_close_without_file_and_twice():
    lg = vz.DataLogger()
    assert lg.save_data_lock.locked()
    assert lg._Logger_close() == 0
    lg.save_data_thread.join(5)
    assert not lg.save_data_thread.is_alive()
    assert not lg.save_data_lock.locked()
    assert lg.killed is True and lg.f_handle is None
    assert lg._Logger_close() == 0


def test_closes_at_once_free_the_gate_once(monkeypatch):
    # The first close frees the gate that construction holds (no file was opened); the saving thread then
    # passes it. A second close must not take the thread's hold for that one and free it under the thread.
    ended_badly = []
    monkeypatch.setattr(threading, "excepthook", lambda args: ended_badly.append(args.exc_value))
    for _ in range(50):
        lg = vz.DataLogger()
        closes = [threading.Thread(target=lg._Logger_close) for _ in range(2)]
        for t in closes:
            t.start()
        for t in [*closes, lg.save_data_thread]:
            t.join(5)
            assert not t.is_alive()
    assert ended_badly == []


def test_open_failure_keeps_the_gate(tmp_path, logger):
    missing = str(tmp_path / "no" / "such.csv")
    with pytest.raises(FileNotFoundError):
        logger.Logger_openFile(missing)
    assert not hasattr(logger, "filename")
    assert logger.save_data_lock.locked()
    good = tmp_path / "ok.csv"
    assert logger.Logger_openFile(str(good), verbose=False) == 0
    assert not logger.save_data_lock.locked()


def test_fresh_object_and_signatures(logger):
    assert logger.f_handle is None and logger.killed is False
    assert logger.queue_timeout == 999999
    assert logger.save_data_queue.qsize() == 0
    assert str(inspect.signature(vz.DataLogger.Logger_openFile)) == "(self, filename, clear_old=True, verbose=True)"
    assert str(inspect.signature(vz.DataLogger._Logger_close)) == "(self, verbose=True)"
    assert vz.DataLogger.Logger_write2DList.__doc__ == "Write list of list into file."
    assert vz.DataLogger.__bases__ == (object,)


def test_forgotten_close_writes_rows_and_lets_the_process_end(tmp_path):
    import os
    import child_kit

    path = tmp_path / "log.csv"
    script = (
        "import vozid\n"
        "lg = vozid.DataLogger()\n"
        f"lg.Logger_openFile({str(path)!r}, verbose=False)\n"
        "for i in range(1000): lg.Logger_writeValue(i)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child_kit.run([sys.executable, "-c", script], env=env, timeout=30, check=True)
    assert path.read_bytes() == b"".join(b"%d\r\n" % i for i in range(1000))


def closed_by_logger(tmp_path):
    lg = vz.DataLogger()
    lg.Logger_openFile(str(tmp_path / "log.csv"), verbose=False)
    lg.Logger_writeValue("in")
    lg._Logger_close()
    return lg


def closed_by_product(tmp_path):
    dev = vz.CorraM()
    dev.Logger_openFile(str(tmp_path / "log.csv"), verbose=False)
    dev.Logger_writeValue("in")
    dev.close()
    return dev


@pytest.mark.parametrize("closed", [closed_by_logger, closed_by_product])
@pytest.mark.parametrize("call", [
    lambda lg, p: lg.Logger_writeValue("out"),
    lambda lg, p: lg.Logger_writeList(["out"]),
    lambda lg, p: lg.Logger_writeHeader(["out"]),
    lambda lg, p: lg.Logger_write2DList([["out"]]),
    lambda lg, p: lg.Logger_openFile(str(p / "late.csv"), verbose=False),
    lambda lg, p: lg.Logger_openFile(str(p / "log.csv"), False, False),
], ids=["value", "list", "header", "2d", "open-new", "open-same"])
def test_closed_logger_refuses_rather_than_drop(tmp_path, capsys, closed, call):
    lg = closed(tmp_path)
    capsys.readouterr()
    with pytest.raises(ValueError, match="data logger is closed"):
        call(lg, tmp_path)
    assert lg.save_data_queue.qsize() == 0
    assert lg._Logger_close() == 0
    assert sorted(os.listdir(tmp_path)) == ["log.csv"]
    assert (tmp_path / "log.csv").read_bytes() == b"in\r\n"
    assert capsys.readouterr().out == ""


def test_rows_racing_close_are_written_or_refused(tmp_path):
    # A write in flight while another thread closes: it is either in the file or its call raised.
    path = tmp_path / "log.csv"
    for _ in range(100):
        lg = vz.DataLogger()
        lg.Logger_openFile(str(path), verbose=False)
        accepted = []

        def write():
            for i in range(100000):
                try:
                    lg.Logger_writeValue(i)
                except ValueError:
                    return
                accepted.append(i)

        writer = threading.Thread(target=write)
        writer.start()
        wait_until(lambda: len(accepted) > 100)
        lg._Logger_close()
        writer.join(10)
        assert not writer.is_alive()
        assert path.read_bytes() == b"".join(b"%d\r\n" % i for i in accepted)


def test_first_opens_from_two_threads_take_turns(tmp_path):
    for attempt in range(40):
        lg = vz.DataLogger()
        names = [str(tmp_path / f"{attempt}-{k}.csv") for k in range(2)]
        start = threading.Barrier(2)
        results, errors = [], []

        def open_(name):
            start.wait()
            try:
                results.append(lg.Logger_openFile(name, verbose=False))
            except Exception as e:  # noqa: BLE001 -- any error is the fault
                errors.append(e)

        threads = [threading.Thread(target=open_, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join(10)
        assert errors == [] and results == [0, 0]
        # The file, its writer and its name are those of one and the same open.
        assert lg.f_handle.name == lg.filename
        lg.Logger_writeValue("row")
        lg._Logger_close()
        assert not lg.save_data_lock.locked()
        assert [open(n, "rb").read() for n in names if n == lg.filename] == [b"row\r\n"]
        assert [open(n, "rb").read() for n in names if n != lg.filename] == [b""]


class Untrue:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("refused, error", [
    (lambda p: (str(p), True), IsADirectoryError),
    (lambda p: (str(p / "no" / "such.csv"), True), FileNotFoundError),
    (lambda p: (str(p / "other.csv"), Untrue()), ZeroDivisionError),
], ids=["directory", "missing-folder", "clear_old-raises"])
def test_refused_open_leaves_the_logger_as_it_was(tmp_path, logger, capsys, refused, error):
    path = tmp_path / "log.csv"
    logger.Logger_openFile(str(path), verbose=False)
    before = (logger.filename, logger.f_handle, logger.writer_csv)
    with pytest.raises(error):
        logger.Logger_openFile(*refused(tmp_path))
    assert (logger.filename, logger.f_handle, logger.writer_csv) == before
    logger.Logger_writeValue("still")
    logger._Logger_close()
    assert path.read_bytes() == b"still\r\n"
    assert not (tmp_path / "other.csv").exists()
    assert capsys.readouterr().out == ""
