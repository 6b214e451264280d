"""What the examples share: the device an example talks to (a real one named on the command line, or an
emulated one on this machine's loopback), and where the emulated ones run: in a network namespace with only
loopback where one can be made, else on the host's network, at loopback addresses only."""
import atexit
import contextlib
import ctypes
import os
import shutil
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from emulator import Emulator  # noqa: E402
from emulator.firmware import transport_of  # noqa: E402
from emulator.tcp import FixedPortUnavailable  # noqa: E402

SKIPPED = 77  # the exit status of an example that cannot run here (examples/run_all.py counts it)
_bus = None
_ISOLATED = "VOZID_EXAMPLE_ISOLATED"


def skip(why):
    print(f"{os.path.basename(sys.argv[0])}: skipped: {why}", flush=True)
    sys.exit(SKIPPED)


def isolate(broadcasts=False):
    """Runs this script again in a network namespace with only loopback (`.ci/isolated`), unless it is in
    one already. Where none can be made it goes on on the host's network, where its emulated devices and
    its connections use loopback addresses only; a script that `broadcasts` would reach the host's networks
    there, so it is skipped instead."""
    if [name for _, name in socket.if_nameindex()] == ["lo"]:
        return
    tool = os.path.join(ROOT, ".ci", "isolated")
    if not os.environ.get(_ISOLATED) and subprocess.run([tool, "--can"]).returncode == 0:
        os.environ[_ISOLATED] = "1"
        sys.stdout.flush()
        os.execv(tool, [tool, sys.executable, *sys.argv])
    if broadcasts:
        skip("it broadcasts, and this host's networks are reachable here: no network namespace with only"
             " loopback can be made; run it where one can (as root, or where user namespaces are allowed,"
             " outside a container that refuses them)")


def _usb_bus():
    """The emulated bus, started once; the stand-in library is loaded under the name the module asks for
    last (libusb-1.0.so.0), so the module uses it wherever it is installed."""
    global _bus
    if _bus is None:
        from emulator.usb import UsbBus, build_fake_libusb
        d = tempfile.mkdtemp(prefix="vozid-example-")
        atexit.register(shutil.rmtree, d, ignore_errors=True)
        lib = build_fake_libusb(d)
        _bus = UsbBus(os.path.join(d, "bus.sock")).start()
        atexit.register(_bus.stop)
        os.environ["VOZID_USB_BUS"] = _bus.path
        ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
    return _bus


@contextlib.contextmanager
def emulated(product, ip="127.0.0.77", **kw):
    """An emulated `product` (a product class name) serving while the block runs, in the loopback
    namespace where there is one. A Wi-Fi product that cannot have its fixed ports skips the example."""
    isolate()
    if transport_of(product) == "usb":
        kw["usb_bus"] = _usb_bus()
    try:
        emu = Emulator(product, ip, **kw).start()
    except FixedPortUnavailable as exc:
        skip(exc.strerror)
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
            yield (emu.ip,)
        else:
            yield (emu.ip, emu.cmd_port)
