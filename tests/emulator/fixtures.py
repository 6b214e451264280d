"""pytest fixtures that hand out emulated devices on fresh loopback addresses and the USB bus."""

import errno
import itertools
import os
import shutil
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
    """The emulated bus's libusb-1.0, placed where the module looks first: beside itself.

    Test processes running side by side share that place: each holds a shared lock on it while it uses
    the library, and the last one to let go takes away what the tests put there."""
    import fcntl
    import vozid
    target = os.path.join(os.path.dirname(vozid.__file__), "libusb-1.0.so")
    marker = target + ".tests"  # there while the library beside the module is the tests' own
    with open(target + ".lock", "a") as lock:
        # Shared from the start: a process placing the library never waits for the others' modules to end
        # (each places a whole copy under a name of its own and renames it into place).
        fcntl.flock(lock, fcntl.LOCK_SH)
        if not os.path.exists(target):
            part = "%s.%d" % (target, os.getpid())
            shutil.copy(usb_bus.lib_path, part)
            open(marker, "w").close()
            os.rename(part, target)
        yield usb_bus
        fcntl.flock(lock, fcntl.LOCK_UN)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return  # another process still uses it
        if os.path.exists(marker):
            os.remove(target)
            os.remove(marker)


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
