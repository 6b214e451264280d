"""Reconnecting: a loop of reads that goes on through a power-cycle of the device. While the device is off
its calls time out; as it starts again it resets the connection, and the call raises the lost error; while
it boots a connect fails; then the loop connects again and reads on, telling once that the device went
quiet and once that it is back. Another thread's close() ends the loop quietly, whatever the device is
doing.

    python3 reconnect.py [address]   (without one: an emulated Corra-M on loopback, which the example
                                      switches off for 0.6 s and which then boots for 0.3 s; with one,
                                      power-cycle the device by hand during its 300 reads, or Ctrl-C)
"""
import sys
import threading
import time

import vozid
from emulated import emulated

# Seconds a call waits for the device: shortened from the default 3 so that the emulated power-cycle
# shows its time-outs within a second.
TIMEOUT = 0.25


def closed(err):
    """Whether `err` says that the object was closed (by a "stop" button in another thread, say): such an
    object is not connected again, so there is nothing to try again. It is the class a failed connect
    raises; its text tells the two apart."""
    return "The device is closed" in str(err)


class Outage:
    """Tells once that the device went quiet and once that it is back, however many tries fail between:
    a device left off for long gives two lines, not one a try."""

    def __init__(self):
        self.since = None               # when it went quiet; None while it serves

    def quiet(self, why):
        if self.since is None:
            self.since = time.monotonic()
            print(why)

    def back(self):
        if self.since is not None:
            print(f"back after {time.monotonic() - self.since:.1f} s")
            self.since = None


def connect(dev, where, outage):
    """Connects, trying again while the device takes no connection (off, or booting). `where`: the
    arguments of `connect` (an address, and the port where it is not 7). False once `dev` is closed."""
    while True:
        try:
            dev.connect(*where)
            return True
        except vozid.NetworkConnectionError as err:
            if closed(err):
                return False
            outage.quiet(f"connect failed, booting? {err.__cause__}")
            time.sleep(0.1)


def read_on(dev, where, reads):
    """Reads the serial number `reads` times, whatever the device goes through; ends early, quietly, once
    another thread closes `dev`."""
    outage = Outage()
    if not connect(dev, where, outage):
        return
    while reads > 0:
        try:
            serial = dev.Sys_getSerialNumber(timeout=TIMEOUT)
            outage.back()
            print("serial number:", serial)
            reads -= 1
        except vozid.ReceivePacketTimeoutError:
            outage.quiet("no answer, off?")
        except vozid.NetworkConnectionLostError:
            outage.quiet("connection lost, restarted?")
            if not connect(dev, where, outage):
                return
        except vozid.NetworkConnectionError as err:
            if closed(err):
                return
            raise
        time.sleep(0.05)


def run(where, reads):
    dev = vozid.CorraM()
    try:
        read_on(dev, where, reads)
    finally:
        dev.close()


def main():
    if len(sys.argv) > 1:
        run((sys.argv[1],), 300)
        return
    with emulated("CorraM") as emu:
        cycle = threading.Timer(0.3, emu.power_cycle, (0.6, 0.3))
        cycle.start()
        run((emu.ip, emu.cmd_port), 10)
        cycle.join()


if __name__ == "__main__":
    main()
