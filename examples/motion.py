"""Motion control, Kestrax (motion port 0): a scan of relative moves, each polled until it is done; Ctrl-C
stops the axis and ends the scan (here a timer stands for the user's Ctrl-C).

    python3 motion.py [address]   (without one: an emulated Kestrax on loopback)
"""
import signal
import threading
import time

import vozid
from emulated import device


def move(dev, pulses):
    """Moves axis 0 of port 0 by `pulses` at 10,000 pulses a second. Ctrl-C stops the axis and then reaches
    the script's own SIGINT handler, as if it came then: Python's default raises KeyboardInterrupt here."""
    # While the axis may move, Ctrl-C only takes note: an interrupt raised inside a call could leave the
    # start without its stop, or cut the stop itself short.
    ctrl_c = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: ctrl_c.append(signum))
    try:
        dev.Motion_cfgAxisMove(0, 0, 1, pulses, 10000)  # port 0, axis 0, 1: relative
        if not ctrl_c:  # a Ctrl-C noted by now: the axis does not start
            dev.Motion_startSingleAxisMove(0, 0)
            while not ctrl_c and dev.Motion_getMoveStatus(0, 0) == 0:  # 0: moving, 1: done
                time.sleep(0.05)
        if ctrl_c:
            dev.Motion_stop(0, 0, 0)  # 0: decelerate and stop
            print("stopped on Ctrl-C")
    finally:
        signal.signal(signal.SIGINT, previous)
    if ctrl_c:
        signal.raise_signal(signal.SIGINT)  # the axis is safe: the script's handler decides what follows
    print("at", dev.Motion_getLogicalPosi(0, 0))


if __name__ == "__main__":
    # Python's own handler, even where the script was started with Ctrl-C ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with device("Kestrax") as where:
        dev = vozid.Kestrax()
        ctrl_c = threading.Timer(0.5, signal.pthread_kill, (threading.main_thread().ident, signal.SIGINT))
        try:
            dev.connect(*where)
            dev.Motion_open(0)
            ctrl_c.start()
            try:
                for step in range(5):  # a scan: 0.2 s a move, and the Ctrl-C comes in the third
                    move(dev, 2000)
            except KeyboardInterrupt:
                while dev.Motion_getMoveStatus(0, 0) == 0:  # the stop decelerates
                    time.sleep(0.05)
                print("scan ended by Ctrl-C, the axis stands at", dev.Motion_getLogicalPosi(0, 0))
        finally:
            ctrl_c.cancel()
            dev.close()
