"""Ctrl-C that a test sends to its own process. While the test runs, SIGINT raises CtrlC, an exception of
the test's own, not KeyboardInterrupt: a signal that the library fails to take then fails that test, with
its name, where it surfaces (in the test, or when the test ends), instead of reaching the test runner as
an interrupt that stops the whole run; and a call must let exactly that exception through. The signals are
sent from threads that the test's end joins, so none comes after it; one still pending then fails the
test. The tests that must see KeyboardInterrupt itself, or a signal that cuts a system call short, run in
a child process (test_interrupts.py)."""
import contextlib
import signal
import threading
import time

import pytest

import vozid


class CtrlC(Exception):
    """What SIGINT raises during a test that sends it to itself."""


def _raise_ctrl_c(signum, frame):
    raise CtrlC


CLASSES = [v for v in vars(vozid).values() if isinstance(v, type)]


def touch_classes():
    """Sets and removes an attribute of every class of the module, so that the interpreter's attribute
    caches for them miss: an interrupted path that ran Python code with the handler's exception pending
    would lose it there."""
    for cls in CLASSES:
        try:
            cls._touched = True
            del cls._touched
        except TypeError:
            pass


class Sender:
    def __init__(self):
        self._timers = []
        self.sent = None  # when the last signal was raised: what a test times the signal's effect from

    def after(self, seconds, when=None):
        """Sends this process SIGINT `seconds` from now, from another thread; with `when`, not before
        `when()` holds (for ten seconds at most). The signal's handler runs in the main thread; never while
        that thread is still starting the sender's (inside Thread.start, the exception would leave the
        start's condition half-released)."""
        started = []

        def send():
            end = time.monotonic() + 10
            while not (started and (when is None or when())) and time.monotonic() < end:
                time.sleep(0.005)
            touch_classes()
            self.sent = time.monotonic()
            # Raised in this thread, the signal is recorded before the thread ends: a test that joined
            # it finds the signal taken or pending, never still on its way.
            signal.raise_signal(signal.SIGINT)
        timer = threading.Timer(seconds, send)
        self._timers.append(timer)
        timer.start()
        started.append(True)

    def stop(self):
        """Cancels the signals not sent yet and waits for those on their way."""
        for timer in self._timers:
            timer.cancel()
            timer.join()


@contextlib.contextmanager
def ctrl_c_raises():
    """Within the block, SIGINT raises CtrlC; gives the Sender that sends it. On the way out, every signal
    has been sent or cancelled and the handler is the one from before; a signal that nothing took fails
    the test."""
    sender = Sender()
    saved = signal.signal(signal.SIGINT, _raise_ctrl_c)
    try:
        yield sender
    finally:
        untaken = False
        while True:
            try:
                sender.stop()
                # Setting a handler runs the handler of a signal still pending first.
                signal.signal(signal.SIGINT, saved)
                break
            except CtrlC:
                untaken = True
        if untaken:
            pytest.fail("a SIGINT that the test sent was taken by no call: it came after the call had ended")


@pytest.fixture
def ctrl_c():
    """ctrl_c_raises() for the length of a test."""
    with ctrl_c_raises() as sender:
        yield sender
