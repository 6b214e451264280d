"""Motion control, Kestrax (motion port 0): a relative move polled until it is done, then one stopped on
Ctrl-C (here a timer stands for the user's Ctrl-C) by a decelerating stop.

    python3 motion.py [address]   (without one: an emulated Kestrax on loopback)
"""
import signal
import threading
import time

import vozid
from emulated import device


def move(dev, pulses):
    """Moves axis 0 of port 0 by `pulses` at 10,000 pulses a second; Ctrl-C stops it."""
    # Ctrl-C only takes note while the axis may move: an interrupt raised inside a call could leave the
    # start without its stop, or cut the stop itself short.
    ctrl_c = []
    previous = signal.signal(signal.SIGINT, lambda signum, frame: ctrl_c.append(signum))
    try:
        dev.Motion_cfgAxisMove(0, 0, 1, pulses, 10000)  # port 0, axis 0, 1: relative
        dev.Motion_startSingleAxisMove(0, 0)
        while not ctrl_c and dev.Motion_getMoveStatus(0, 0) == 0:  # 0: moving, 1: done
            time.sleep(0.05)
        if ctrl_c:
            dev.Motion_stop(0, 0, 0)  # 0: decelerate and stop
            print("stopped on Ctrl-C")
    finally:
        signal.signal(signal.SIGINT, previous)
    print("at", dev.Motion_getLogicalPosi(0, 0))


if __name__ == "__main__":
    with device("Kestrax") as where:
        dev = vozid.Kestrax()
        try:
            dev.connect(*where)
            dev.Motion_open(0)
            move(dev, 2000)
            main = threading.main_thread().ident
            threading.Timer(0.3, signal.pthread_kill, (main, signal.SIGINT)).start()
            move(dev, 20000)
        finally:
            dev.close()
