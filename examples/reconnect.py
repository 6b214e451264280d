"""Reconnecting: a loop of reads that goes on through a power-cycle of the device. While the device is off
its calls time out; as it starts again it resets the connection, and the call raises the lost error; while
it boots a connect fails; then the loop connects again and reads on, telling once that the device went
quiet and once that it is back. A USB product goes on likewise through an unplug: its calls raise the lost
error, and the loop connects once the device is back on the bus. Another thread's close() ends the loop
quietly, whatever the device is doing.

    python3 reconnect.py [address]   (without one: an emulated Corra-M on loopback, which the example
                                      switches off for 0.6 s and which then boots for 0.3 s; with one,
                                      power-cycle the device by hand during its 300 reads, or Ctrl-C)
"""
import sys
import threading
import time

import usb.core                         # PyUSB, which vozid installs with itself
import usb.util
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


# Seconds between the connects of a USB device that is on the bus yet refuses them (no access to it, say).
USB_RETRY = 5.0


def on_bus(serial="default"):
    """Whether a device of the family with the serial number `serial` ("default": any) is on the USB bus, as
    PyUSB lists it: a look that prints nothing, where a USB product's `connect`, a failed one too, looks for
    its libusb and may print the caller's stack and warn each time. A device whose serial number cannot be
    read counts as there, and so does any when PyUSB finds no libusb: the `connect` tells."""
    try:
        found = list(usb.core.find(find_all=True, idVendor=vozid.USB_VID, idProduct=vozid.USB_PID))
    except usb.core.NoBackendError:
        return True
    try:
        for device in found:
            try:
                if serial == "default" or device.serial_number == serial:
                    return True
            except (ValueError, usb.core.USBError):
                return True             # cannot be read (no access to it): the connect tells
        return False
    finally:
        for device in found:
            usb.util.dispose_resources(device)


class Bus:
    """When a loop may try to connect `dev` to `where`: a network product at every try; a USB product only
    while its device is on the bus, at once when it comes onto it, and every USB_RETRY seconds while it is
    there yet refuses. So an unplugged USB device costs no `connect`, and no stack printed, however long it
    stays out."""

    def __init__(self, dev, where):
        self.usb, self.where, self.retry_at = isinstance(dev, vozid.USBDevice), where, 0.0

    def ready(self, outage):
        """Whether to connect now; tells `outage` when the device is not on the bus."""
        if not self.usb:
            return True
        if not on_bus(*self.where):
            outage.quiet("not on the bus, unplugged?")
            self.retry_at = 0.0
            return False
        return time.monotonic() >= self.retry_at

    def refused(self):
        self.retry_at = time.monotonic() + USB_RETRY


def is_closed(dev):
    """Whether `dev` was closed, for a loop that waits without connecting: a call on an object that is not
    connected, or whose link is lost, raises at once and sends nothing, saying so once it is closed."""
    try:
        dev.Sys_getSerialNumber()
    except vozid.Error as err:
        return closed(err)
    return False


def connect(dev, where, outage):
    """Connects, trying again while the device takes no connection (off, booting, or a USB device off the
    bus). `where`: the arguments of `connect` (an address, and the port where it is not 7; a USB product's
    serial number). False once `dev` is closed."""
    bus = Bus(dev, where)
    while True:
        if bus.ready(outage):
            try:
                dev.connect(*where)
                return True
            except (vozid.NetworkConnectionError, vozid.USBConnectionError) as err:
                if closed(err):
                    return False
                outage.quiet(f"connect failed, booting? {err.__cause__}")
                bus.refused()
        elif is_closed(dev):
            return False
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
        except vozid.USBConnectionError as err:  # a USB product's: its lost link, or its close
            if closed(err):
                return
            outage.quiet("connection lost, unplugged?")
            if not connect(dev, where, outage):
                return
        except vozid.NetworkConnectionError as err:
            if closed(err):
                return
            raise
        time.sleep(0.05)


def run(where, reads, product=vozid.CorraM):
    dev = product()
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
