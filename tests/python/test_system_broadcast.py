"""Discovery and set-up by broadcast, both forms, against the emulators' UDP responder."""
import time

import pytest

import vozid
from system_kit import call, form  # noqa: F401

C = vozid

DeviceFinder = type("DeviceFinder", (vozid.BroadcastDevice, vozid.BroadcastModule_async, vozid.BroadcastModule), {})
pytestmark = pytest.mark.host_port  # the finder binds its receiver at the host's fixed port


def mac_of(emu):
    return bytes(int(x, 16) for x in emu.state.mac.split(":"))


def octets(ip):
    return [int(x) for x in ip.split(".")]


def answer(ip, mask, mac, model):
    """A discovery answer payload, marker byte first."""
    return bytes([1]) + bytes(ip) + bytes(mask) + bytes(mac) + model


@pytest.fixture
def finder(monkeypatch):
    # The collection wait is the exchange's time-out; a short one keeps the suite quick.
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.4)
    f = DeviceFinder(verbose=False)
    f.connect(verbose=False)
    yield f
    f.close(verbose=False)


def ours(entries, emus):
    """Only the answers of this test's devices: other emulators on the machine may answer too."""
    ips = {e.ip for e in emus}
    return sorted(e for e in entries if e[0] in ips)


def test_discovery_lists_each_device_once(make_emulator, finder, form):
    emus = [make_emulator("CorraK"), make_emulator("SkyvaX"), make_emulator("Tizo")]
    got = ours(call(finder, form, "Bcst_enumerateNetworkDevices"), emus)
    assert got == sorted([e.ip, "255.255.255.0", e.state.mac, e.state.model] for e in emus)
    requests = emus[0].requests(C.GET_DEVICE_INFO)
    assert [r.raw for r in requests] == [bytes([0x02, 0x00, 0x02, 0xFC, 0x00, 0x0D, 0x0A])] * 3


@pytest.mark.parametrize("mask, mac, model, entry", [
    ([255, 255, 0, 0], [0x0A, 0xAB, 0, 1, 2, 0xFF], b"", ["255.255.0.0", "0a:ab:00:01:02:ff", ""]),
    ([255, 0, 0, 0], [2, 0, 0, 0, 0, 1], b"AB\x00\x00", ["255.0.0.0", "02:00:00:00:00:01", "AB"]),
    ([255, 0, 0, 0], [2, 0, 0, 0, 0, 1], "Corra-K \u00b5".encode(), ["255.0.0.0", "02:00:00:00:00:01", "Corra-K \u00b5"]),
])
def test_discovery_decodes_an_answer(make_emulator, finder, form, mask, mac, model, entry):
    emu = make_emulator("CorraK")
    payload = answer(octets(emu.ip), mask, mac, model)
    emu.script(C.GET_DEVICE_INFO, payload, payload, payload)
    assert ours(call(finder, form, "Bcst_enumerateNetworkDevices"), [emu]) == [[emu.ip] + entry]


@pytest.mark.parametrize("bad", [
    lambda emu: emu.short_reply(C.GET_DEVICE_INFO, 14),
    lambda emu: emu.script(C.GET_DEVICE_INFO, *[answer(octets(emu.ip), [255] * 4, [2] * 6, b"\xff\xfe")] * 3),
    lambda emu: emu.status(C.GET_DEVICE_INFO, 0, index=0),
    lambda emu: emu.status(C.GET_DEVICE_INFO, 2, index=0),
    lambda emu: emu.silence(C.GET_DEVICE_INFO),
])
def test_discovery_skips_what_is_not_a_sound_answer(make_emulator, finder, form, bad):
    good, broken = make_emulator("CorraK"), make_emulator("CorraN")
    bad(broken)
    got = call(finder, form, "Bcst_enumerateNetworkDevices")
    assert ours(got, [good]) == [[good.ip, "255.255.255.0", good.state.mac, good.state.model]]
    assert all(e[0] != broken.ip for e in got)


def test_discovery_with_no_answer_is_empty(make_emulator, finder, form):
    emu = make_emulator("CorraK", discovery=False)
    assert ours(call(finder, form, "Bcst_enumerateNetworkDevices"), [emu]) == []


def test_set_ip_by_mac(make_emulator, finder, form):
    target, other = make_emulator("CorraK"), make_emulator("CorraK")
    mac = target.state.mac.upper()
    assert call(finder, form, "Bcst_checkMACAndSetIP", "10.1.2.3", mac) == 0
    sent = target.requests(C.CHECK_MAC_AND_SET_IP)
    assert [r.payload for r in sent] == [bytes([0, 10, 1, 2, 3, 255, 255, 255, 0]) + mac_of(target)] * 3
    assert sent[0].raw[1:3] == b"\x00\x10"
    assert (target.state.ip, target.state.mask) == ("10.1.2.3", "255.255.255.0")
    assert other.state.ip != "10.1.2.3"
    assert call(finder, form, "Bcst_checkMACAndSetIP", "10.1.2.4", target.state.mac, "255.255.0.0") == 0
    assert (target.state.ip, target.state.mask) == ("10.1.2.4", "255.255.0.0")


def test_reboot_by_mac(make_emulator, finder, form):
    target, other = make_emulator("CorraK"), make_emulator("CorraK")
    assert call(finder, form, "Bcst_checkMACAndReboot", target.state.mac) == 0
    sent = target.requests(C.CHECK_MAC_AND_REBOOT)
    assert [r.payload for r in sent] == [bytes([0, 254]) + mac_of(target)] * 3
    assert target.state.reboots == 3 and other.state.reboots == 0


@pytest.mark.parametrize("name, args", [
    ("Bcst_checkMACAndSetIP", ("10.1.2.3",)),
    ("Bcst_checkMACAndReboot", ()),
])
def test_check_status_is_the_asked_devices_raw_status(make_emulator, finder, form, name, args):
    target, other = make_emulator("CorraK"), make_emulator("CorraK")
    cmd = C.CHECK_MAC_AND_SET_IP if name == "Bcst_checkMACAndSetIP" else C.CHECK_MAC_AND_REBOOT
    target.status(cmd, 5)
    other.status(cmd, 0)
    assert call(finder, form, name, *args, target.state.mac) == 5


@pytest.mark.parametrize("name, args", [
    ("Bcst_checkMACAndSetIP", ("10.1.2.3", "02:00:00:00:00:01")),
    ("Bcst_checkMACAndReboot", ("02:00:00:00:00:01",)),
])
def test_check_without_an_answer_of_that_device(make_emulator, finder, form, name, args):
    make_emulator("CorraK")
    assert call(finder, form, name, *args) == vozid.ReceivePacketTimeoutError().code


@pytest.mark.parametrize("name, args, error", [
    ("Bcst_checkMACAndSetIP", (0x0A010203, "02:00:00:00:00:01"), vozid.InputTypeNotCorrectError),
    ("Bcst_checkMACAndSetIP", ("10.1.2.3", 0x020000000001), vozid.InputTypeNotCorrectError),
    ("Bcst_checkMACAndSetIP", ("10.1.2.3", "02:00:00:00:00:01", None), vozid.InputTypeNotCorrectError),
    ("Bcst_checkMACAndSetIP", ("10.1.2", "02:00:00:00:00:01", "1.2.3.4.5"), OSError),
    ("Bcst_checkMACAndSetIP", ("10.1.2.3", "02:00:00:00:01"), vozid.InputDataNotInRangeError),
    ("Bcst_checkMACAndReboot", ("02:00:00:00:00:01:07",), vozid.InputDataNotInRangeError),
    ("Bcst_checkMACAndReboot", ("02:00:00:00:00:0g",), ValueError),
    ("Bcst_checkMACAndReboot", (None,), vozid.InputTypeNotCorrectError),
])
def test_checks_refuse_bad_arguments_before_sending(make_emulator, finder, form, name, args, error):
    emu = make_emulator("CorraK")
    start = time.monotonic()
    with pytest.raises(error):
        call(finder, form, name, *args)
    assert time.monotonic() - start < 0.3
    time.sleep(0.1)
    assert emu.requests() == []


def test_usb_listing_comes_from_the_device_search():
    class Finder(DeviceFinder):
        def _getAllUSBDevices(self):
            return [["EMU00001", "Tallo-H"]]

    f = Finder(verbose=False)
    try:
        # Both classes list USB devices with a plain method of the same name.
        assert f.Bcst_enumerateUSBDevices() == [["EMU00001", "Tallo-H"]]
    finally:
        f.close(verbose=False)
