"""Motion control, Kestrax (motion port 0): a scan of relative moves, each polled until it is done, noting
the position of each point a move reached; Ctrl-C stops the axis and ends the scan (here a timer stands for
the user's Ctrl-C).

    python3 motion.py [address]   (without one: an emulated Kestrax on loopback)
"""
import signal
import time
from threading import Timer, main_thread

import vozid
from emulated import device


def move(dev, pulses):
    """Moves axis 0 of port 0 by `pulses` at 10,000 pulses a second; gives True when the axis reached its
    target, False when a Ctrl-C stopped it first. A Ctrl-C during the move reaches the script's own SIGINT
    handler once the axis is safe, as if it came then: Python's default raises KeyboardInterrupt here.
    Where the script ignores SIGINT, Ctrl-C stops nothing."""
    # While the axis may move, Ctrl-C only takes note: an interrupt raised inside a call could leave the
    # start without its stop, or cut the stop itself short.
    ctrl_c, reached = [], False
    previous = signal.getsignal(signal.SIGINT)
    # Ignored (nohup, a background job): it stays so, and stops nothing.
    note = signal.SIG_IGN if previous is signal.SIG_IGN else lambda signum, frame: ctrl_c.append(signum)
    signal.signal(signal.SIGINT, note)
    try:
        dev.Motion_cfgAxisMove(0, 0, 1, pulses, 10000)  # port 0, axis 0, 1: relative
        if not ctrl_c:  # a Ctrl-C noted by now: the axis does not start
            dev.Motion_startSingleAxisMove(0, 0)
            reached = dev.Motion_getMoveStatus(0, 0) == 1  # 0: moving, 1: done
            while not reached and not ctrl_c:  # a Ctrl-C in the sleep: one more look, it may be there
                time.sleep(0.05)
                reached = dev.Motion_getMoveStatus(0, 0) == 1
        if ctrl_c and not reached:
            dev.Motion_stop(0, 0, 0)  # 0: decelerate and stop
            print("stopped on Ctrl-C")
    finally:
        signal.signal(signal.SIGINT, previous)
    if ctrl_c:
        signal.raise_signal(signal.SIGINT)  # the axis is safe: the script's handler decides what follows
    return reached


if __name__ == "__main__":
    # Python's own handler, even where the script was started with Ctrl-C ignored (a background job).
    signal.signal(signal.SIGINT, signal.default_int_handler)
    with device("Kestrax") as where:
        dev = vozid.Kestrax()
        ctrl_c = Timer(0.5, signal.pthread_kill, (main_thread().ident, signal.SIGINT))
        try:
            dev.connect(*where)
            dev.Motion_open(0)
            ctrl_c.start()
            points = []  # where the axis stood at each point of the scan
            try:
                for step in range(5):  # 0.2 s a move, and the Ctrl-C comes in the third
                    if not move(dev, 2000):
                        break  # stopped short: this point, and each later one, would be off by as much
                    points.append(dev.Motion_getLogicalPosi(0, 0))
            except KeyboardInterrupt:
                while dev.Motion_getMoveStatus(0, 0) == 0:  # the stop decelerates
                    time.sleep(0.05)
                print("scan ended by Ctrl-C, the axis stands at", dev.Motion_getLogicalPosi(0, 0))
            print("points:", points)
        finally:
            ctrl_c.cancel()
            dev.close()
