"""pytest fixtures that hand out emulated devices on fresh loopback addresses and the USB bus."""

import errno
import importlib.util
import itertools
import os
import sys
import threading

import pytest

from .server import Emulator
from .udp import HOST_PORT

_counter = itertools.count()
_counter_lock = threading.Lock()


def fresh_address():
    """A loopback address no other emulator of this run uses.

    Parallel workers get their own second octet, and separate runs start at a third octet of their
    own; make_emulator still steps on to the next address if one turns out to be taken."""
    worker = os.environ.get("PYTEST_XDIST_WORKER", "gw-1")
    w = int(worker[2:]) + 1 if worker[2:].lstrip("-").isdigit() else 0
    with _counter_lock:
        n = next(_counter)
    return "127.%d.%d.%d" % (10 + w, (os.getpid() + n // 250) % 256, 2 + n % 250)


_run_folder = None


def import_from_a_folder_of_the_run(tmp_path_factory):
    """Imports vozid from a folder under this process's temporary root that holds a symlink to the module
    under test, and gives this process's children that folder first on their path too.

    The module loads the libusb-1.0 it finds beside itself (in the folder it was imported from, symlinks
    kept) before the system's, so the tests' emulated one goes there (`usb_lib`): into a folder of the run's
    own, never the environment the module is installed in, which any other script of that environment reads
    from, during the run or after one that was killed."""
    global _run_folder
    origin = importlib.util.find_spec("vozid").origin
    folder = tmp_path_factory.mktemp("module")
    os.symlink(origin, folder / os.path.basename(origin))
    sys.path.insert(0, str(folder))
    os.environ["PYTHONPATH"] = os.pathsep.join(filter(None, [str(folder), os.environ.get("PYTHONPATH")]))
    import vozid
    if os.path.dirname(vozid.__file__) != str(folder):
        pytest.exit("vozid was imported from %s before the tests could import it from a folder of their own"
                    % vozid.__file__, returncode=4)
    _run_folder = str(folder)


@pytest.fixture
def emu_address():
    """A function returning a fresh 127.x.y.z address on each call."""
    return fresh_address


@pytest.fixture(scope="session")
def usb_bus(tmp_path_factory):
    """The emulated USB bus of the run, with the fake libusb built and VOZID_USB_BUS set.

    The bus lives for the whole session: libusb reads VOZID_USB_BUS once, at libusb_init."""
    import child_kit
    from .usb import UsbBus, build_fake_libusb
    d = tmp_path_factory.mktemp("usb")
    lib = build_fake_libusb(str(d), run=child_kit.run)
    bus = UsbBus(str(d / "bus.sock")).start()
    bus.lib_path = lib
    old = os.environ.get("VOZID_USB_BUS")
    os.environ["VOZID_USB_BUS"] = bus.path
    yield bus
    bus.stop()
    if old is None:
        os.environ.pop("VOZID_USB_BUS", None)
    else:
        os.environ["VOZID_USB_BUS"] = old


@pytest.fixture(scope="module")
def usb_lib(usb_bus):
    """The emulated bus's libusb-1.0, placed where the module looks first: beside itself, in the folder of this
    process's own that it was imported from (`import_from_a_folder_of_the_run`). Taken away again once the
    module's tests end, so that the other tests meet the module as a user does, with none beside it."""
    target = os.path.join(_run_folder, "libusb-1.0.so")
    os.symlink(usb_bus.lib_path, target)
    yield usb_bus
    os.remove(target)


@pytest.fixture
def make_emulator(request):
    """make_emulator(product, **kw) starts an emulated device on a fresh address; all stop at teardown.

    USB products are plugged into the session's bus (the `usb_bus` fixture is pulled in on demand)."""
    started = []

    def make(product="CorraK", **kw):
        chosen = "ip" in kw
        kw.setdefault("reply_port", HOST_PORT)
        from .firmware import transport_of
        if transport_of(product) == "usb" and "usb_bus" not in kw:
            kw["usb_bus"] = request.getfixturevalue("usb_bus")
        for attempt in range(20):
            if not chosen:
                kw["ip"] = fresh_address()
            try:
                emu = Emulator(product, **kw).start()
                break
            except OSError as exc:
                if chosen or exc.errno != errno.EADDRINUSE or attempt == 19:
                    raise
        started.append(emu)
        return emu

    yield make
    for emu in reversed(started):
        emu.stop()
