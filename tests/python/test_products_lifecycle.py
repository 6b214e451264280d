"""Products created, connected, disconnected and closed: the printed lines, the threads each one owns and
their end, a constructor or a close that fails part-way, the Wi-Fi products' two channels, discovery."""
import os
import time

import pytest

import vozid
from product_kit import FORMS, PRODUCTS, THREADS, call, connect, open_product, product_class, quiet  # noqa: F401


def alive(dev, name):
    return [t for t in THREADS[name] if getattr(dev, t).is_alive()]


def ended(dev, name, timeout=2.0):
    """Whether every thread of the object has ended (the block threads leave their loops on their own)."""
    deadline = time.monotonic() + timeout
    while alive(dev, name) and time.monotonic() < deadline:
        time.sleep(0.01)
    return alive(dev, name) == []


@pytest.mark.parametrize("name", PRODUCTS)
def test_close_of_a_new_object_ends_its_threads(name):
    cls = product_class(name)
    dev, _ = quiet(cls)
    assert alive(dev, name) == THREADS[name]
    other, _ = quiet(cls)
    assert quiet(dev.close) == (None, ["Closed handle (%s)" % vozid.LABEL_DICT[name]])
    assert ended(dev, name) and dev.killed is True
    assert quiet(dev.close) == (None, [])
    # Closing one object leaves another of the same class as it was.
    assert alive(other, name) == THREADS[name]
    quiet(other.close)


@pytest.mark.parametrize("name", PRODUCTS)
def test_connect_then_close_prints_and_ends_everything(name, open_product):
    dev, emu = open_product(name)
    label = vozid.LABEL_DICT[name]
    assert dev.connect_status_cmd is True
    where = emu.serial if emu.transport == "usb" else emu.ip
    assert quiet(dev.close) == (None, ["Disconnected from %s (%s)" % (where, label), "Closed handle (%s)" % label])
    assert dev.connect_status_cmd is False and ended(dev, name)


@pytest.mark.parametrize("name", ["SkyvaX", "SkyvaY"])
def test_wifi_connect_and_disconnect_both_channels(name, open_product):
    dev, emu = open_product(name)
    assert dev.connect_status_data is True
    assert quiet(dev.connect, "127.0.0.1") == (None, [])  # already connected: nothing tried, nothing printed
    assert quiet(dev.disconnect) == (None, ["Disconnected from %s (%s)" % (emu.ip, vozid.LABEL_DICT[name])])
    assert (dev.connect_status_cmd, dev.connect_status_data) == (False, False)
    assert quiet(dev.disconnect) == (None, [])
    assert quiet(dev.connect, emu.ip) == (None, ["Connected to %s (%s)" % (emu.ip, vozid.LABEL_DICT[name])])
    assert dev.Sys_getSerialNumber() == emu.serial
    with pytest.raises(TypeError):
        dev.connect()


def test_wifi_data_channel_refused_leaves_nothing_connected(make_emulator):
    cls = product_class("SkyvaX")
    emu = make_emulator("SkyvaX", data_port=1337)  # nothing listens on the data port the product uses
    dev, _ = quiet(cls)
    try:
        for _ in range(2):  # a second connect tries both channels again
            with pytest.raises(vozid.NetworkConnectionError):
                quiet(dev.connect, emu.ip)
            assert (dev.connect_status_cmd, dev.connect_status_data) == (False, False)
        deadline = time.monotonic() + 2
        while emu.connections("cmd") and time.monotonic() < deadline:
            time.sleep(0.01)
        assert emu.connections("cmd") == []
    finally:
        quiet(dev.close)
    assert ended(dev, "SkyvaX")


def open_sockets():
    """What /proc/self/fd links to for every socket the process holds (socket:[inode])."""
    out = set()
    for fd in os.listdir("/proc/self/fd"):
        try:
            link = os.readlink("/proc/self/fd/" + fd)
        except OSError:  # the descriptor of the listing itself, closed by now
            continue
        if link.startswith("socket:"):
            out.add(link)
    return out


def lost(dev):
    try:
        dev.Sys_getSerialNumber(timeout=0.3)
    except vozid.NetworkConnectionLostError:
        return True
    return False


@pytest.mark.parametrize("step", ["close", "disconnect"])
def test_wifi_channels_are_both_released_after_the_device_reset_them(step, open_product):
    dev, emu = open_product("SkyvaX")
    ours = {os.readlink("/proc/self/fd/%d" % fd) for fd in (dev.client_cmd.socket, dev.client_data.socket)}
    assert len(ours) == 2 and ours <= open_sockets()
    # The emulator takes both connections on threads of its own: only those it holds are reset.
    assert emu.wait_connected("cmd") and emu.wait_connected("data")
    emu.drop_connections(reset=True)
    deadline = time.monotonic() + 2
    while not lost(dev):
        assert time.monotonic() < deadline, "the reset was never seen"
    # The command channel's socket can no longer be shut down: a disconnect raises that failure, after both
    # closed; a close lets go of them quietly, as on every product.
    if step == "disconnect":
        with pytest.raises(vozid.NetworkConnectionLostError):
            quiet(dev.disconnect)
    else:
        quiet(dev.close)
    assert ours.isdisjoint(open_sockets())
    assert (dev.connect_status_cmd, dev.connect_status_data) == (False, False)
    if step == "close":
        assert quiet(dev.close) == (None, [])
        with pytest.raises(vozid.NetworkConnectionError, match="closed"):
            dev.Sys_getSerialNumber()
    else:
        quiet(dev.connect, emu.ip)
        assert dev.Sys_getSerialNumber() == emu.serial


@pytest.mark.parametrize("name", ["TalloF", "CorraK", "CorraM", "Servan_QK"])
@pytest.mark.parametrize("failing", ["transport", "logger"])
def test_close_runs_every_step_then_raises_the_first_error(name, failing, open_product, monkeypatch):
    dev, emu = open_product(name)
    if failing == "logger" and not hasattr(dev, "_Logger_close"):
        pytest.skip("no data logger")
    # The transport's own close (the next one along the resolution order), or the data logger's.
    transport = next(c for c in type(dev).__mro__[1:] if "close" in vars(c))
    cls, attr = (transport, "close") if failing == "transport" else (vozid.DataLogger, "_Logger_close")
    original = getattr(cls, attr)

    def broken(self, *args):
        original(self, *args)
        raise OSError("lost at %s" % failing)

    monkeypatch.setattr(cls, attr, broken)
    with pytest.raises(OSError, match=failing):
        quiet(dev.close)
    assert dev.killed is True and ended(dev, name)
    # The close that raised did not finish: the next one runs its steps again, and then it is done.
    monkeypatch.undo()
    quiet(dev.close)
    assert quiet(dev.close) == (None, [])


@pytest.mark.parametrize("name, failing", [("CorraM", "DataLogger"), ("CorraM", "DIOModule"),
                                           ("TalloF", "CANModule_async"), ("TalloF", "DataLogger"),
                                           ("CorraK", "AIModule"), ("SkyvaX", "AIModule_async")])
def test_constructor_failing_part_way_releases_what_it_started(name, failing, monkeypatch):
    cls = product_class(name)
    seen = []
    original = getattr(vozid, failing).__init__

    def broken(self, *args):
        seen.append(self)
        original(self, *args)
        raise MemoryError("no room for %s" % failing)

    monkeypatch.setattr(getattr(vozid, failing), "__init__", broken)
    with pytest.raises(MemoryError, match=failing):
        quiet(cls)
    dev = seen[0]
    assert dev.killed is True
    started = [t for t in THREADS[name] if hasattr(dev, t)]
    assert started and all(not getattr(dev, t).is_alive() for t in started)


def test_corra_n_close_twice_prints_once():
    dev, _ = quiet(product_class("CorraN"))
    assert quiet(dev.close)[1] == ["Closed handle (Corra-N)"]
    assert quiet(dev.close) == (None, [])


@pytest.mark.host_port
@FORMS
def test_device_finder_lists_several_emulated_products(form, make_emulator, usb_lib, monkeypatch):
    cls = product_class("DeviceFinder")
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.4)  # the collection wait
    net = [make_emulator(n) for n in ("CorraM", "Servan_QK", "SkyvaX")]
    usb = [make_emulator(n) for n in ("TalloG", "TalloE")]
    finder, lines = quiet(cls)
    assert lines == ["Opened handle (Device finder)"]
    try:
        assert quiet(finder.connect)[1] == ["Binded Device finder"]
        found = {e[0]: e for e in call(finder, form, "Bcst_enumerateNetworkDevices")}
        for emu in net:
            assert emu.state.model in found[emu.ip]
        listed = [list(x) for x in finder.Bcst_enumerateUSBDevices()]
        for emu in usb:
            assert [emu.serial, emu.state.model] in listed
    finally:
        assert quiet(finder.close)[1] == ["Disconnected Device finder", "Closed handle (Device finder)"]
