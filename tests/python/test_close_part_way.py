"""A close that stopped part-way (Ctrl-C while a script's disconnect joins a worker, RecursionError near the
interpreter's limit, a script's override or a printed text that raised) is finished by the next close: the
socket, the receiving thread, the device's end of the connection, the logger's and the blocks' threads all
let go of, whatever the first close had done. And a close never waits for the script's code that another
thread's close runs: a polling thread whose `finally` closes the object, joined by the close's own disconnect,
returns at once and the first close does the job; two closes with no script code between them keep their
order."""
import sys
import threading
import time

import pytest

import vozid
from ctrl_c_kit import CtrlC, ctrl_c  # noqa: F401
from exit_kit import CTRL_C_AT, run_script
from product_kit import THREADS, quiet

PLAIN = type("PlainETH", (vozid.ETHDevice, vozid.Packet), {})
HANG = 20.0
SILENT = 0x50  # a command the device does not answer


def scripted(base):
    """`base` with a disconnect of the script's own, which runs `self.first` once (if set) before the
    library's disconnect."""
    class Scripted(base):
        first = None

        def disconnect(self, *args, **kwargs):
            first, self.first = self.first, None
            if first:
                first()
            return super().disconnect(*args, **kwargs)
    return Scripted


def ctrl_c_while_joining(dev, ctrl_c):
    """The override joins a worker that never ends; Ctrl-C comes while it waits."""
    never = threading.Event()
    worker = threading.Thread(target=never.wait, daemon=True)
    worker.start()
    joining = threading.Event()

    def join():
        joining.set()
        try:
            while worker.is_alive():  # as Thread.join() without a limit, in slices that the signal can end
                worker.join(0.01)
        finally:
            never.set()
    dev.first = join
    ctrl_c.after(0, when=joining.is_set)
    return CtrlC, dev.close


def override_raises(dev, ctrl_c):
    def fail():
        raise OSError("the script's own disconnect failed")
    dev.first = fail
    return OSError, dev.close


def near_the_recursion_limit(dev, ctrl_c):
    """close() called within a few dozen frames of the interpreter's limit."""
    def deep():
        depth, f = 0, sys._getframe()
        while f:
            depth, f = depth + 1, f.f_back

        def down(n):
            return down(n - 1) if n else dev.close()
        return down(sys.getrecursionlimit() - depth - 40)
    return RecursionError, deep


class FailingOut:
    """A standard output whose first write fails."""

    def __init__(self):
        self.failed = False

    def write(self, text):
        if not self.failed:
            self.failed = True
            raise OSError("standard output is gone")
        return len(text)

    def flush(self):
        pass


def printed_text_raises(dev, ctrl_c):
    out = FailingOut()

    def close():
        saved, sys.stdout = sys.stdout, out
        try:
            dev.close()
        finally:
            sys.stdout = saved
    return OSError, close


WAYS = {
    "Ctrl-C in an override that joins a worker": ctrl_c_while_joining,
    "an override that raised": override_raises,
    "RecursionError near the limit": near_the_recursion_limit,
    "a printed text that raised": printed_text_raises,
}


def gone(look, timeout=2.0):
    deadline = time.monotonic() + timeout
    while not look() and time.monotonic() < deadline:
        time.sleep(0.01)
    return look()


@pytest.mark.parametrize("base", [vozid.CorraK, PLAIN], ids=["product", "device"])
@pytest.mark.parametrize("way", WAYS)
def test_the_close_after_one_that_failed_part_way_releases_everything(way, base, make_emulator, ctrl_c):
    emu = make_emulator("CorraK")
    cls = scripted(base)
    dev = quiet(cls)[0] if base is vozid.CorraK else cls(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    assert emu.wait_connected()
    expected, first_close = WAYS[way](dev, ctrl_c)
    with pytest.raises(expected):
        quiet(first_close)
    quiet(dev.close)
    threads = THREADS["CorraK"] if base is vozid.CorraK else ["recv_cmd_thread"]
    assert gone(lambda: not any(getattr(dev, t).is_alive() for t in threads)), \
        [t for t in threads if getattr(dev, t).is_alive()]
    assert dev.connect_status_cmd is False and dev.killed is True
    assert gone(lambda: emu.sinks("cmd") == []), "the device's end of the connection is still open"
    with pytest.raises(vozid.NetworkConnectionError, match="closed"):
        dev._echoPacketWithRetry(0x40, [])


class Polling:
    """A script's pattern: a thread polls the device and closes it on its way out (`finally: dev.close()`);
    the object's disconnect stops and joins that thread before the library's own."""

    def start_polling(self):
        self.stop, self.polling, self.closed_by_poller = threading.Event(), threading.Event(), []

        def poll():
            try:
                while not self.stop.is_set():
                    self.polling.set()
                    try:
                        self._echoPacketWithRetry(SILENT, [], 0.3)
                    except vozid.NetworkConnectionError:
                        return
            finally:
                began = time.monotonic()
                quiet(self.close)
                self.closed_by_poller.append(time.monotonic() - began)
        self.poller = threading.Thread(target=poll, daemon=True)
        self.poller.start()
        self.polling.wait(5)

    def stop_then_disconnect(self, *args, **kwargs):
        self.stop.set()
        self.poller.join()
        return super(Polling, self).disconnect(*args, **kwargs)


class Poller(Polling):
    def disconnect(self, *args, **kwargs):
        return self.stop_then_disconnect(*args, **kwargs)


def on_the_instance(dev):
    """The same disconnect, set on the instance rather than in a subclass."""
    dev.disconnect = dev.stop_then_disconnect
    return dev


POLLED = {
    "product": (type("PolledCorraK", (Poller, vozid.CorraK), {}), None),
    "device": (type("PolledETH", (Poller, PLAIN), {}), None),
    "product, set on the instance": (type("PollingCorraK", (Polling, vozid.CorraK), {}), on_the_instance),
    "device, set on the instance": (type("PollingETH", (Polling, PLAIN), {}), on_the_instance),
}


@pytest.mark.parametrize("closer", ["main thread", "another thread"])
@pytest.mark.parametrize("kind", POLLED)
def test_a_close_from_the_thread_that_the_close_joins_returns_at_once(kind, closer, make_emulator, ctrl_c):
    emu = make_emulator("CorraK")
    emu.silence(SILENT)
    cls, setup = POLLED[kind]
    dev = quiet(cls)[0]
    if setup:
        setup(dev)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    dev.start_polling()
    raised = []

    def close():
        try:
            quiet(dev.close)
        except BaseException as exc:  # noqa: BLE001 - looked at below
            raised.append(exc)
    if closer == "main thread":
        # A close that hangs there is ended by Ctrl-C, which fails the test rather than hang the run.
        ctrl_c.after(5)
        close()
        ctrl_c.stop()
    else:
        t = threading.Thread(target=close, daemon=True)
        t.start()
        t.join(HANG)
        assert not t.is_alive(), "the close never returned"
    assert raised == []
    assert len(dev.closed_by_poller) == 1 and dev.closed_by_poller[0] < 1.0, dev.closed_by_poller
    assert dev.killed is True and dev.connect_status_cmd is False and not dev.recv_cmd_thread.is_alive()
    assert gone(lambda: emu.sinks("cmd") == [])


@pytest.mark.parametrize("base", [vozid.CorraK, PLAIN], ids=["product", "device"])
def test_two_closes_with_no_script_code_between_keep_their_order(base):
    """While a close holds the turn in its own steps, where no script code runs, another thread's close
    waits for it (and then finds the object closed) rather than return at once."""
    kit = pytest.importorskip("_vozid_testkit")
    dev = quiet(base)[0] if base is vozid.CorraK else base(verbose=False)
    held = 0.5
    kit.hold_close_turn(dev, held)
    began = time.monotonic()
    quiet(dev.close)
    assert time.monotonic() - began > held / 2, "the close did not wait for the one under way"
    assert dev.killed is True and not dev.recv_cmd_thread.is_alive()


# A logger's close interrupted at every point: Ctrl-C `us` microseconds into `_Logger_close()`, swept across
# the close, each time with rows still queued. Then a second close (mode "close"), which must return and
# leave every row in the file, or the script's end (mode "exit"), whose exit step must write them: the
# saving threads of the last loggers are still at their rows then.
LOGGER_SWEEP = r'''
import os, signal, sys, threading, time
import vozid
''' + CTRL_C_AT + r'''
ROWS = 200 if sys.argv[2] == "close" else 5000  # at exit, rows that the saving thread has not written yet
where, mode, first, last, step = sys.argv[1], sys.argv[2], *map(int, sys.argv[3:6])
hung, interrupted, kept = [], 0, []
for us in range(first, last, step):
    lg = vozid.DataLogger()
    path = os.path.join(where, "%s-%d.csv" % (mode, us))
    lg.Logger_openFile(path, verbose=False)
    for i in range(ROWS):
        lg.Logger_writeList([i, "row"])
    interrupted += interrupted_at(us, lg._Logger_close)
    if mode == "exit":
        kept.append(lg)
        continue
    second = threading.Thread(target=lg._Logger_close, daemon=True)
    second.start()
    second.join(5)
    if second.is_alive():
        hung.append(us)
        os.remove(path)
print("RESULT", interrupted, hung, flush=True)
if hung:
    os._exit(0)
'''


@pytest.mark.parametrize("mode", ["close", "exit"])
def test_ctrl_c_anywhere_in_a_logger_s_close_leaves_every_row_to_the_next_close_or_the_exit(mode, tmp_path):
    # Every microsecond of the first 400 for the closes, every fourth for the exit (its rows take longer).
    step, firsts = (4, range(4)) if mode == "close" else (8, (0, 4))
    runs = [run_script(LOGGER_SWEEP, str(tmp_path), mode, str(first), "400", str(step)) for first in firsts]
    for p in runs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0 and "RESULT" in out, err[-2000:]
        interrupted, hung = out.split("RESULT")[1].split(maxsplit=1)
        assert int(interrupted) > 0, "no close was interrupted: the sweep missed the close"
        assert hung.strip() == "[]", f"second closes that never returned, at microseconds {hung.strip()}"
    short = {}
    rows_each = 200 if mode == "close" else 5000
    for f in tmp_path.iterdir():
        rows = f.read_text().splitlines()
        if rows != ["%d,row" % i for i in range(rows_each)]:
            short[f.name] = len(rows)
    assert short == {}, f"files without every row: {short}"


def ctrl_c_in_the_wake_up(q):
    """Ctrl-C as the first close wakes the saving thread: the wake-up is queued, the thread not told."""
    cond = q.not_empty

    def notify(n=1):
        del cond.notify
        raise KeyboardInterrupt
    cond.notify = notify


def ctrl_c_half_way_through_the_wake_up(q):
    """Ctrl-C in the condition's own notify once it released the waiting thread's lock, before it took that
    lock off its list: the stale entry stays first, and the next wake-up goes to it."""
    cond = q.not_empty

    def notify(n=1):
        del cond.notify
        cond._waiters[0].release()
        raise KeyboardInterrupt
    cond.notify = notify


def ctrl_c_in_get_nowait(q):
    """Ctrl-C in the queue's own get_nowait between taking the queue's lock and the block that gives it back."""
    def get_nowait():
        del q.get_nowait
        q.mutex.acquire()
        raise KeyboardInterrupt
    q.get_nowait = get_nowait


# Ctrl-C at a given point of a logger's close, with the saving thread waiting on its empty queue: the close
# runs none of the queue's own Python code, so the first close never gets there, and a second close returns
# with every row in the file.
@pytest.mark.parametrize("ctrl_c_in, stops", [
    (ctrl_c_in_the_wake_up, False),
    (ctrl_c_in_get_nowait, False),
], ids=["wake-up", "queue-get_nowait"])
def test_ctrl_c_at_a_point_of_a_logger_s_close_leaves_every_row_to_the_next_close(ctrl_c_in, stops, tmp_path):
    path = tmp_path / "log.csv"
    lg = vozid.DataLogger()
    lg.Logger_openFile(str(path), verbose=False)
    for i in range(100):
        lg.Logger_writeValue(i)
    q = lg.save_data_queue
    # Every row taken and the thread waiting: only a wake-up that it is told of lets it out.
    assert gone(lambda: q.not_empty._waiters), "the saving thread never waited on its queue"
    ctrl_c_in(q)
    try:
        lg._Logger_close()
        stopped = False
    except KeyboardInterrupt:
        stopped = True
    second = threading.Thread(target=lg._Logger_close, daemon=True)
    second.start()
    second.join(5)
    assert not second.is_alive(), "the second close never returned"
    assert not lg.save_data_thread.is_alive()
    assert path.read_bytes() == b"".join(b"%d\r\n" % i for i in range(100))
    assert stopped == stops


def write_rows(lg, path):
    """100 rows, each a write of its own."""
    for i in range(100):
        yield lambda i=i: lg.Logger_writeValue(i)


def switch_files(lg, path):
    """50 rows, a switch to another file while they are queued, and 50 rows more."""
    for i in range(100):
        if i == 50:
            yield lambda: lg.Logger_openFile(str(path.with_name("next.csv")), verbose=False)
        yield lambda i=i: lg.Logger_writeValue(i)


@pytest.mark.timeout(30)  # a write that waits on the queue's lock for good
@pytest.mark.parametrize("calls, files", [
    (write_rows, {"log.csv": range(100)}),
    (switch_files, {"log.csv": range(50), "next.csv": range(50, 100)}),
], ids=["rows", "switch"])
def test_ctrl_c_in_the_queue_s_own_put_never_holds_up_the_close(calls, files, tmp_path):
    """A write or a switch whose Ctrl-C came in the queue's own put, between taking the queue's lock and the
    block that gives it back, would leave the queue locked, and the saving thread and the close waiting on it
    for good: the item is queued without that code."""
    path = tmp_path / "log.csv"
    lg = vozid.DataLogger()
    lg.Logger_openFile(str(path), verbose=False)
    q = lg.save_data_queue

    def put(item, block=True, timeout=None):
        del q.put
        q.mutex.acquire()
        raise KeyboardInterrupt
    q.put = put
    stopped = []
    for n, call in enumerate(calls(lg, path)):
        try:
            call()
        except KeyboardInterrupt:
            stopped.append(n)
    close = threading.Thread(target=lg._Logger_close, daemon=True)
    close.start()
    close.join(5)
    assert not close.is_alive(), f"the close never returned (calls stopped by Ctrl-C: {stopped})"
    assert stopped == []
    assert {f: (tmp_path / f).read_bytes() for f in files} == {
        f: b"".join(b"%d\r\n" % i for i in rows) for f, rows in files.items()}


@pytest.mark.timeout(30)
def test_ctrl_c_half_way_through_a_write_s_wake_up_never_leaves_the_close_waiting(tmp_path):
    """A Ctrl-C in the condition's own notify, once it let the saving thread go and before it took the thread's
    entry off its list, would leave that entry first: the thread takes its rows and waits again behind it,
    the close's wake-up goes to the stale entry, and the thread sleeps on while the close waits for it."""
    path = tmp_path / "log.csv"
    lg = vozid.DataLogger()
    lg.Logger_openFile(str(path), verbose=False)
    q = lg.save_data_queue
    waiters = q.not_empty._waiters
    for i in range(99):
        lg.Logger_writeValue(i)
    # The last write wakes the thread, which waits on its empty queue.
    assert gone(lambda: not q.queue and waiters), "the saving thread never waited on its queue"
    ctrl_c_half_way_through_the_wake_up(q)
    stopped = []
    try:
        lg.Logger_writeValue(99)
    except KeyboardInterrupt:
        stopped.append(99)
    # The thread has the row and waits again, behind the entry that a notify left half-way.
    assert gone(lambda: not q.queue and len(waiters) > len(stopped)), "the saving thread never waited again"
    close = threading.Thread(target=lg._Logger_close, daemon=True)
    close.start()
    close.join(5)
    assert not close.is_alive(), f"the close never returned (writes stopped by Ctrl-C: {stopped})"
    assert stopped == [] and path.read_bytes() == b"".join(b"%d\r\n" % i for i in range(100))
