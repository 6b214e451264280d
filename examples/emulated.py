"""What the examples share: the device an example talks to (a real one named on the command line, or an
emulated one on this machine's loopback), and the network namespace the emulated ones run in."""
import contextlib
import ctypes
import os
import socket
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from emulator import Emulator  # noqa: E402
from emulator.firmware import transport_of  # noqa: E402

_bus = None
_ISOLATED = "VOZID_EXAMPLE_ISOLATED"


def isolate():
    """Runs this script again in a network namespace with only loopback (`.ci/isolated`), unless it is in
    one already: the emulated devices listen there, and the device finder's broadcasts stay there. Where
    no such namespace can be made, it stops rather than send anything beyond this machine."""
    if [name for _, name in socket.if_nameindex()] == ["lo"]:
        return
    if os.environ.get(_ISOLATED):
        sys.exit(f"{os.path.basename(sys.argv[0])}: not run: it needs a network namespace with only"
                 " loopback, which cannot be made here (needs root or user namespaces)")
    os.environ[_ISOLATED] = "1"
    sys.stdout.flush()
    tool = os.path.join(ROOT, ".ci", "isolated")
    os.execv(tool, [tool, sys.executable, *sys.argv])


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
    """An emulated `product` (a product class name) serving while the block runs, in the loopback
    namespace."""
    isolate()
    if transport_of(product) == "usb":
        kw["usb_bus"] = _usb_bus()
    emu = Emulator(product, ip, **kw).start()
    try:
        yield emu
    finally:
        emu.stop()


@contextlib.contextmanager
def device(product, ip="127.0.0.77", **kw):
    """Where the example's device is, as the arguments of its `connect`: the address (a USB product's
    serial number) given on the command line, or else an emulated `product` at `ip` while the block runs."""
    if len(sys.argv) > 1:
        yield (sys.argv[1],)
        return
    with emulated(product, ip, **kw) as emu:
        if emu.transport == "usb":
            yield (emu.serial,)
        elif emu.transport == "wifi":
            if (emu.cmd_port, emu.data_port) != (7, 1336):
                sys.exit("the emulator could not take the Wi-Fi product's fixed ports 7 and 1336")
            yield (emu.ip,)
        else:
            yield (emu.ip, emu.cmd_port)
