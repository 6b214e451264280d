"""The kit every block test uses: a product-like class composed of a device class and block classes, a
fixture that connects one to an emulator, and one way to run an operation in either form."""
import asyncio
import time

import pytest

import vozid

# The two forms of an operation, under the names the suites use ("sync" and "blocking" are one form).
FORMS = pytest.mark.parametrize("form", ["sync", "async"])
BLOCKING = ("sync", "blocking")

# Coroutines whose name is not simply the blocking name plus "_async".
ASYNC_NAMES = {"Wifi_readAcceleration": "Wifi_readAccleration_async"}


def product(name, device, *modules, blocking_first=False, namespace=None):
    """A class named like a product over `device` and, for each block name in `modules` ("DIOModule"), its
    coroutine class and its blocking class (the blocking classes all come first with `blocking_first`)."""
    sync = [getattr(vozid, m) for m in modules]
    coro = [getattr(vozid, m + "_async") for m in modules]
    bases = sync + coro if blocking_first else [c for pair in zip(coro, sync) for c in pair]
    return type(name, (device, *bases), dict(namespace or {}))


def call(obj, form, name, *args, **kwargs):
    """Run operation `name` of `obj` in the blocking form, or await its coroutine twin in a fresh loop."""
    if form in BLOCKING:
        return getattr(obj, name)(*args, **kwargs)
    return asyncio.run(getattr(obj, ASYNC_NAMES.get(name, name + "_async"))(*args, **kwargs))


def sent(emu):
    """The requests the emulated device received, as (command, payload bytes)."""
    return [(r.cmd, r.payload) for r in emu.requests()]


def late_replies_in(board, emu, cmd=122):
    """Return once the host has read every reply the device still held back by a delay, however busy the
    machine. `cmd` (the serial number read by default) is answered with the request's own payload from now
    on: its first answer comes after the device took every request before it, its second after the held
    replies left, on the one connection, so the host has read those once it has read that answer."""
    emu.mirror(cmd)
    assert board._echoPacket(cmd, [1], 10) == b"\x01"
    assert emu.wait_held_replies()
    assert board._echoPacket(cmd, [2], 10) == b"\x02"


def wait_overflow(queue, dropped, queued, timeout=5.0):
    """Wait until a bounded record queue has dropped `dropped` items in all and holds `queued`."""
    end = time.monotonic() + timeout
    while queue.dropped < dropped or queue.qsize() < queued:
        assert time.monotonic() < end, f"{queue.dropped} dropped, {queue.qsize()} queued"
        time.sleep(0.002)


def overflow_told(caught, category):
    """The texts of the `category` warnings among those caught since the last call (which clears them)."""
    texts = [str(w.message) for w in caught if issubclass(w.category, category)]
    caught.clear()
    return texts


def connect(obj, emu):
    """Connect `obj` to the emulator the way its device class connects (Wi-Fi: data and command ports)."""
    if isinstance(obj, vozid.WifiDevice):
        obj.connect(emu.ip, emu.data_port, emu.cmd_port, verbose=False)
    else:
        obj.connect(emu.ip, emu.cmd_port, verbose=False)


def connected_fixture(make_object, emulated, default):
    """A fixture make(name=default, cls=None, **emulator options) -> (connected object, its emulator): the
    object is `cls()` or make_object(name), the emulator that of product emulated(name); all are closed
    at teardown."""
    @pytest.fixture
    def make(make_emulator):
        opened = []

        def open_one(name=default, cls=None, **options):
            emu = make_emulator(emulated(name), **options)
            obj = cls() if cls else make_object(name)
            opened.append(obj)
            connect(obj, emu)
            emu.clear_log()
            return obj, emu

        yield open_one
        for obj in reversed(opened):
            obj.close(verbose=False)

    return make


class Counted:
    """A sequence of `n` copies of `item` that counts the items taken from it, to show that a length is
    weighed before anything is made of the sequence."""

    def __init__(self, n, item=0):
        self.n, self.item, self.taken = n, item, 0

    def __len__(self):
        return self.n

    def __getitem__(self, i):
        if i >= self.n:
            raise IndexError(i)
        self.taken += 1
        return self.item
