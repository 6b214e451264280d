"""What the examples share: an emulated device of a given product on this machine's loopback, USB
products on an emulated bus that the module reaches through a stand-in libusb-1.0."""
import contextlib
import ctypes
import os
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from emulator import Emulator  # noqa: E402
from emulator.firmware import transport_of  # noqa: E402

_bus = None


def _usb_bus():
    """The emulated bus, started once; the stand-in library is loaded under the name the module asks for
    last (libusb-1.0.so.0), so the module uses it wherever it is installed."""
    global _bus
    if _bus is None:
        from emulator.usb import UsbBus, build_fake_libusb
        d = tempfile.mkdtemp(prefix="vozid-example-")
        lib = build_fake_libusb(d)
        _bus = UsbBus(os.path.join(d, "bus.sock")).start()
        os.environ["VOZID_USB_BUS"] = _bus.path
        ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
    return _bus


@contextlib.contextmanager
def emulated(product, ip="127.0.0.77", **kw):
    """An emulated `product` (a product class name) serving while the block runs."""
    if transport_of(product) == "usb":
        kw["usb_bus"] = _usb_bus()
    emu = Emulator(product, ip, **kw).start()
    try:
        yield emu
    finally:
        emu.stop()
