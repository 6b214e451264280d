"""A data logger whose file fails (/dev/full stands in for a full disk): the error reaches the script as the
host's OSError at its next write, switch or close, and the logger goes on; what the logger waits for ends on
Ctrl-C; a wait time that the queue refuses does not end the saving thread."""
import errno
import threading
import time

import pytest

import vozid as vz
from ctrl_c_kit import CtrlC, ctrl_c  # noqa: F401
from exit_kit import ran_script, run_script
from test_data_logger import reported, saving, wait_until  # noqa: F401

FULL = "/dev/full"


@pytest.fixture
def thread_errors(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
    return seen


def tried(call, *args):
    """What the call returned, or the errno of the OSError it raised."""
    try:
        return call(*args)
    except OSError as e:
        return ("OSError", e.errno)


def test_a_full_disk_is_told_and_a_good_file_logs_again(tmp_path, saving, reported, thread_errors):
    good, other = tmp_path / "good.csv", tmp_path / "other.csv"
    lg = vz.DataLogger()
    lg.Logger_openFile(FULL, verbose=False)
    told = [tried(lg.Logger_writeList, ["lost", i]) for i in range(3000)]
    wait_until(lambda: lg.save_data_queue.qsize() == 0)
    told += [tried(lg.Logger_writeList, ["lost"]), tried(lg.Logger_openFile, str(good), True, False)]
    # Each call returned 0 or raised the file's own error, and the error reached the script.
    assert ("OSError", errno.ENOSPC) in told and set(told) <= {0, ("OSError", errno.ENOSPC)}
    # The switch was made all the same, and the good file logs.
    assert (lg.filename, lg.f_handle.name, lg.f_handle.closed) == (str(good), str(good), False)
    lg.Logger_writeList(["kept"])
    assert lg.Logger_openFile(str(other), True, False) == 0
    lg.Logger_writeList(["later"])
    assert lg._Logger_close() == 0
    assert (good.read_bytes(), other.read_bytes()) == (b"kept\r\n", b"later\r\n")
    assert reported == [] and thread_errors == []


@pytest.mark.parametrize("ends", ["switch", "close"])
def test_the_last_rows_that_cannot_be_written(tmp_path, saving, reported, thread_errors, ends):
    # One row, which the file takes only as it is closed: the switch or the close that closes it raises.
    good = tmp_path / "good.csv"
    lg = vz.DataLogger()
    lg.Logger_openFile(FULL, verbose=False)
    old = lg.f_handle
    told = [tried(lg.Logger_writeList, ["lost"])]
    if ends == "switch":
        told.append(tried(lg.Logger_openFile, str(good), True, False))
        lg.Logger_writeList(["kept"])
        told.append(tried(lg._Logger_close))
        assert good.read_bytes() == b"kept\r\n"
    else:
        told.append(tried(lg._Logger_close))
        assert not lg.save_data_thread.is_alive()
        assert lg._Logger_close() == 0  # told once
    assert ("OSError", errno.ENOSPC) in told and set(told) <= {0, ("OSError", errno.ENOSPC)}
    assert told[-1] == (0 if ends == "switch" else ("OSError", errno.ENOSPC))
    assert old.closed and reported == [] and thread_errors == []


def test_an_error_left_at_exit_is_reported():
    # The script never calls its logger again: the exit, which writes what the logger holds, tells it.
    source = ("import sys, vozid\nlg = vozid.DataLogger()\nlg.Logger_openFile('/dev/full', verbose=False)\n"
              "lg.Logger_writeValue(1)\nsys.exit(3)\n")
    p = run_script(source)
    _, err = p.communicate(timeout=60)
    assert p.returncode == 3
    assert "Exception ignored in: <vozid.DataLogger object" in err and "OSError: [Errno 28]" in err, err


# A wait that the queue refuses (a negative one, or no number) is told once, not once a pass; one longer than
# a lock can wait is waited out without a limit.
@pytest.mark.parametrize("timeout, told", [
    (-1, [ValueError]), (float("nan"), [ValueError]), (float("inf"), []), (1e300, []), (10 ** 400, []),
], ids=["negative", "nan", "inf", "huge", "past-float"])
def test_a_wait_time_the_queue_refuses_does_not_end_the_thread(tmp_path, reported, thread_errors, timeout, told):
    path = tmp_path / "log.csv"
    lg = vz.DataLogger()
    lg.queue_timeout = timeout
    lg.Logger_openFile(str(path), verbose=False)
    for i in range(3):
        lg.Logger_writeValue(i)
        wait_until(lambda: lg.save_data_queue.qsize() == 0)
    assert lg.save_data_thread.is_alive()
    closing = threading.Thread(target=lg._Logger_close, daemon=True)
    closing.start()
    closing.join(10)
    assert not closing.is_alive()
    assert path.read_bytes() == b"0\r\n1\r\n2\r\n"
    assert thread_errors == []
    assert [type(e) for e in reported] == told
    # What the refused wait left in the queue's condition: nothing.
    assert len(lg.save_data_queue.not_empty._waiters) == 0


# A wait shorter than a lock's smallest (0, "don't wait"; a few microseconds) comes back at once, with the
# interpreter never let go: a saving thread that went round again at once would hold every other thread of the
# script for good. In a script of its own, so that such a hold fails this test rather than the run. The
# saving thread's processor time over an idle spell tells a thread that polls from one that waits.
SHORT_WAIT_SCRIPT = """
import os, sys, threading, time, vozid
lg = vozid.DataLogger()
lg.queue_timeout = float(sys.argv[2])
lg.Logger_openFile(sys.argv[1], verbose=False)
tid = lg.save_data_thread.native_id

def busy():
    with open("/proc/self/task/%d/stat" % tid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

for i in range(200):
    lg.Logger_writeList([i, "row"])
time.sleep(0.1)
threading.Event().wait(0.05)
before, t0 = busy(), time.monotonic()
time.sleep(1.0)
print("%.3f %.3f" % (busy() - before, time.monotonic() - t0))
lg.Logger_writeValue("last")
lg._Logger_close()
"""


@pytest.mark.parametrize("timeout", ["0", "0.0", "1e-9", "1e-6", "0.001"])
def test_a_short_wait_time_leaves_the_script_running_and_the_thread_idle(tmp_path, timeout):
    path = tmp_path / "log.csv"
    status, out, err = ran_script(SHORT_WAIT_SCRIPT, str(path), timeout, timeout=30)
    assert status is not None, "the script was held (queue_timeout %s)" % timeout
    assert status == 0 and err == "", err
    busy, idle = map(float, out.split())
    # A thread that goes round at once takes about all the processor it is given over that second; one that
    # waits, a few milliseconds.
    assert busy < 0.1, "the saving thread was busy %.2f s of an idle %.2f s" % (busy, idle)
    rows = ["%d,row" % i for i in range(200)] + ["last"]
    assert path.read_text().splitlines() == rows


HELD = 3.0  # how long a field's text holds the saving thread: what a wait that Ctrl-C cannot end takes


@pytest.mark.parametrize("waits", [
    lambda lg, p: lg.Logger_openFile(str(p / "next.csv"), verbose=False),  # for the switch behind the row
    lambda lg, p: lg._Logger_close(),  # for the thread to write the row
], ids=["switch", "close"])
def test_the_loggers_waits_end_on_ctrl_c(tmp_path, ctrl_c, waits):
    making, release = threading.Event(), threading.Event()

    class Slow:
        def __str__(self):
            making.set()
            release.wait(HELD)
            return "slow"

    lg = vz.DataLogger()
    lg.Logger_openFile(str(tmp_path / "log.csv"), verbose=False)
    lg.Logger_writeList([Slow()])
    making.wait(5)
    sent = []
    ctrl_c.after(0.2, when=lambda: sent.append(time.monotonic()) or True)
    try:
        with pytest.raises(CtrlC):
            waits(lg, tmp_path)
        took = time.monotonic() - sent[0]
    finally:
        release.set()
    assert took < 1.0, took
    lg._Logger_close()
    assert (tmp_path / "log.csv").read_bytes() == b"slow\r\n"


class UnreadableWait(vz.DataLogger):
    """A script's logger whose `queue_timeout` cannot be read: its saving thread ends at its first pass."""

    @property
    def queue_timeout(self):
        raise RuntimeError("no wait time")

    @queue_timeout.setter
    def queue_timeout(self, value):
        pass


def test_a_saving_thread_that_ended_leaves_no_call_waiting(tmp_path, thread_errors):
    first, second = tmp_path / "a.csv", tmp_path / "b.csv"
    lg = UnreadableWait()
    lg.Logger_openFile(str(first), verbose=False)
    lg.Logger_writeValue(1)
    lg.save_data_thread.join(5)
    assert [type(e) for e in thread_errors] == [RuntimeError]
    # The rows it left are in the file, and the logger writes in the callers' threads from now on.
    assert lg.Logger_openFile(str(second), verbose=False) == 0
    assert first.read_bytes() == b"1\r\n"
    lg.Logger_writeValue(2)
    assert second.read_bytes() == b"2\r\n"
    lg._Logger_close()
