"""Network settings and their older names, both forms, against the emulator."""
import pytest

import vozid
from system_kit import PRODUCTS, call, connected, exchange, form  # noqa: F401

C = vozid

NET_CASES = [
    # operation, arguments, command, request payload, reply (None: the firmware model), result, stored
    ("Net_getIPAddrAndSubmask", (), "GET_IP", b"", [10, 1, 0, 7, 255, 255, 0, 0], ["10.1.0.7", "255.255.0.0"],
     {"ip_addr": "10.1.0.7", "subnet_mask": "255.255.0.0"}),
    ("Net_getIPAddrAndSubmask", (), "GET_IP", b"", [10, 1, 0, 7, 255, 255, 0, 0, 1], ["10.1.0.7", "255.255.0.0"],
     {"ip_addr": "10.1.0.7", "subnet_mask": "255.255.0.0"}),
    ("Net_getGateway", (), "GET_GATEWAY", b"", [192, 168, 1, 1, 9], "192.168.1.1", {"gateway": "192.168.1.1"}),
    ("Net_getMACAddr", (), "GET_MAC", b"", [2, 0, 0x0A, 0x0B, 0xC0, 0xFF], "2:0:a:b:c0:ff",
     {"mac_addr": "2:0:a:b:c0:ff"}),
    ("Net_setIPAddrAndSubmask", ("10.0.0.5",), "SET_IP", [10, 0, 0, 5, 255, 255, 255, 0], [0], 0, {}),
    ("Net_setIPAddrAndSubmask", ("10.0.0.5", "255.0.0.0"), "SET_IP", [10, 0, 0, 5, 255, 0, 0, 0], [10], -7000, {}),
    ("_setGateway", ("10.0.0.1",), "SET_GATEWAY", [10, 0, 0, 1], [71], -7024, {}),
    ("_setGateway", ("10.0.0.1",), "SET_GATEWAY", [10, 0, 0, 1], [99], -7028, {}),
    ("_setMACAddr", ("2:0:a:b:c0:ff",), "SET_MAC", [2, 0, 10, 11, 0xC0, 0xFF], None, 0, {}),
    ("_setMACAddr", ("02:00:0A:0B:C0:FF",), "SET_MAC", [2, 0, 10, 11, 0xC0, 0xFF], None, 0, {}),
    ("Sys_getIPAddrAndSubmask", (), "GET_IP", b"", [1, 2, 3, 4, 255, 255, 255, 0], ["1.2.3.4", "255.255.255.0"],
     {"ip_addr": "1.2.3.4", "subnet_mask": "255.255.255.0"}),
    ("Sys_getGateway", (), "GET_GATEWAY", b"", [10, 0, 0, 254], "10.0.0.254", {"gateway": "10.0.0.254"}),
    ("Sys_getMACAddr", (), "GET_MAC", b"", [0xAA, 1, 2, 3, 4, 5], "aa:1:2:3:4:5", {"mac_addr": "aa:1:2:3:4:5"}),
    ("Sys_setIPAddrAndSubmask", ("10.0.0.5", "255.255.0.0"), "SET_IP", [10, 0, 0, 5, 255, 255, 0, 0], [0], 0, {}),
]


@pytest.mark.parametrize("name, args, cmd, sent_payload, reply, result, stored", NET_CASES)
def test_network_settings(connected, form, name, args, cmd, sent_payload, reply, result, stored):
    emu, dev = connected("CorraK")
    before = dev.ip_addr
    got, sent = exchange(emu, dev, form, name, args, getattr(C, cmd), reply)
    assert got == result
    assert sent == [bytes(sent_payload)]
    for attr in ("subnet_mask", "gateway", "mac_addr"):
        assert getattr(dev, attr, None) == stored.get(attr)
    assert dev.ip_addr == stored.get("ip_addr", before)


def test_settings_read_back_from_the_device(connected, form):
    emu, dev = connected("SkyvaX")
    assert call(dev, form, "Net_getIPAddrAndSubmask") == [emu.ip, "255.255.255.0"]
    mac = call(dev, form, "Net_getMACAddr")
    emu.clear_log()
    assert call(dev, form, "_setMACAddr", mac) == 0
    assert emu.requests(C.SET_MAC)[0].payload == bytes(int(x, 16) for x in emu.state.mac.split(":"))
    assert call(dev, form, "_setGateway", "10.9.8.7") == 0
    assert call(dev, form, "Net_getGateway") == "10.9.8.7"


@pytest.mark.parametrize("name, args, error", [
    ("Net_setIPAddrAndSubmask", ([10, 0, 0, 5],), vozid.InputTypeNotCorrectError),
    ("Net_setIPAddrAndSubmask", ("10.0.0.5", 0xFFFFFF00), vozid.InputTypeNotCorrectError),
    ("Net_setIPAddrAndSubmask", ("10.0.0.999",), OSError),
    ("_setGateway", (None,), vozid.InputTypeNotCorrectError),
    ("_setMACAddr", (b"2:0:a:b:c:d",), vozid.InputTypeNotCorrectError),
    ("_setMACAddr", ("2:0:a:b:c:zz",), ValueError),
    ("_setMACAddr", ("2:0:a:b:c",), vozid.InputDataNotInRangeError),
    ("_setMACAddr", ("2:0:a:b:c:d:e",), vozid.InputDataNotInRangeError),
    ("_setMACAddr", ("",), vozid.InputDataNotInRangeError),
])
def test_setters_check_before_sending(connected, form, name, args, error):
    emu, dev = connected("CorraK")
    emu.clear_log()
    with pytest.raises(error):
        call(dev, form, name, *args)
    assert emu.requests() == []


def test_short_reply_stores_nothing(connected, form):
    emu, dev = connected("CorraK")
    emu.script(C.GET_IP, bytes([10, 1, 0, 7, 255, 255]))
    with pytest.raises(IndexError):
        call(dev, form, "Net_getIPAddrAndSubmask")
    assert dev.ip_addr == emu.ip and not hasattr(dev, "subnet_mask")


def test_old_names_forward_through_self(connected, form):
    seen = []

    class Tracing(PRODUCTS["CorraK"]()):
        def Net_setIPAddrAndSubmask(self, ip_addr, subnet_mask="255.255.255.0", timeout=3):
            seen.append((ip_addr, subnet_mask, timeout))
            return 5

        async def Net_setIPAddrAndSubmask_async(self, ip_addr, subnet_mask="255.255.255.0"):
            seen.append((ip_addr, subnet_mask))
            return 5

    emu, dev = connected("CorraK", cls=Tracing)
    if form == "blocking":
        assert dev.Sys_setIPAddrAndSubmask("1.2.3.4", timeout=2) == 5
        assert seen == [("1.2.3.4", "255.255.255.0", 2)]
    else:
        assert call(dev, form, "Sys_setIPAddrAndSubmask", "1.2.3.4", "255.0.0.0") == 5
        assert seen == [("1.2.3.4", "255.0.0.0")]
