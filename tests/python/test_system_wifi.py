"""Wi-Fi settings and the on-board sensors of the Wi-Fi products, both forms, against the emulator."""
import struct

import pytest

import vozid
from system_kit import call, connected, exchange, form  # noqa: F401

C = vozid

WIFI_CASES = [
    # operation, arguments, command, request payload, reply (None: the firmware model), result, stored
    ("Wifi_getWifiBandwidth", (), "GET_WIFI_BANDWIDTH", [], [7], 7, {"bandwidth": 7}),
    ("Wifi_getWifiBandwidth", (), "GET_WIFI_BANDWIDTH", [], None, 1, {"bandwidth": 1}),
    ("Wifi_getWifiConfiguration", (), "GET_WIFI_CONFIGURATION", [], [0, 3, 0, 0x3C], [3, 60], {}),
    ("Wifi_getWifiConfiguration", (), "GET_WIFI_CONFIGURATION", [], [0xFF, 0xFF, 1, 0, 0x7F], [65535, 256], {}),
    ("Wifi_readRSSI", (), "GET_RSSI", [], [0xC4], -60, {"rssi": -60}),
    ("Wifi_readRSSI", (), "GET_RSSI", [], [0xFF], -1, {"rssi": -1}),
    ("Wifi_readRSSI", (), "GET_RSSI", [], [0x00], -256, {"rssi": -256}),
    ("Wifi_setAP", (), "SET_AP", [], None, 0, {}),
    ("Wifi_setAP", (), "SET_AP", [], [0x50], -7027, {}),
    ("_setWifiBandwidth", (1,), "SET_WIFI_BANDWIDTH", [1], None, 0, {}),
    ("_setWifiBandwidth", (True,), "SET_WIFI_BANDWIDTH", [1], None, 0, {}),
    ("_setWifiBandwidth", (2,), "SET_WIFI_BANDWIDTH", [2], [22], -7006, {}),
    ("_setWifiConfiguration", (3, 60), "SET_WIFI_CONFIGURATION", [0, 3, 0, 0x3C], None, 0, {}),
    ("_setWifiConfiguration", (3, 60), "SET_WIFI_CONFIGURATION", [0, 3, 0, 0x3C], [99], -7028, {}),
    ("Wifi_readAcceleration", (), "READ_ACCELERATION", [], [0, 0x10, 0xFF, 0xF0, 1, 0], [16, 65520, 256], {}),
    ("Wifi_readAcceleration", (), "READ_ACCELERATION", [], [0, 1, 0, 2, 0, 3, 9], [1, 2, 3], {}),
    ("Wifi_readBattery", (), "GET_BATTERY", [], [0x05, 0x14], 3900, {"battery": 1300}),
    ("Wifi_readThermo", (), "GET_THERMOMETER", [], [0x0C, 0x80], 25.0, {"thermo": 25.0}),
    ("Wifi_readThermo", (), "GET_THERMOMETER", [], [0xFF, 0x80], -1.0, {"thermo": -1.0}),
    ("Wifi_readThermo", (), "GET_THERMOMETER", [], [0x80, 0x00], -256.0, {"thermo": -256.0}),
    ("Wifi_readThermo", (), "GET_THERMOMETER", [], [0x7F, 0xFF], 255.9921875, {"thermo": 255.9921875}),
    ("Wifi_readThermo", (), "GET_THERMOMETER", [], [0x00, 0x01], 0.0078125, {"thermo": 0.0078125}),
]


@pytest.mark.parametrize("name, args, cmd, sent_payload, reply, result, stored", WIFI_CASES)
def test_wifi_operations(connected, form, name, args, cmd, sent_payload, reply, result, stored):
    emu, dev = connected("SkyvaX")
    got, sent = exchange(emu, dev, form, name, args, getattr(C, cmd), reply)
    assert got == result and type(got) is type(result)
    assert sent == [bytes(sent_payload)]
    for attr in ("bandwidth", "rssi", "battery", "thermo"):
        assert getattr(dev, attr, None) == stored.get(attr)


def test_settings_read_back(connected, form):
    emu, dev = connected("SkyvaX")
    assert call(dev, form, "_setWifiConfiguration", 7, 300) == 0
    assert call(dev, form, "Wifi_getWifiConfiguration") == [7, 300]
    assert call(dev, form, "_setWifiBandwidth", 2) == 0
    assert call(dev, form, "Wifi_getWifiBandwidth") == 2


@pytest.mark.parametrize("name, args", [
    ("_setWifiConfiguration", (3, 60.0)),
    ("_setWifiConfiguration", ("3", None)),
    ("_setWifiBandwidth", ("1",)),
])
def test_setters_check_before_sending(connected, form, name, args):
    emu, dev = connected("SkyvaX")
    emu.clear_log()
    with pytest.raises(vozid.InputTypeNotCorrectError):
        call(dev, form, name, *args)
    assert emu.requests() == []


@pytest.mark.parametrize("name, cmd, reply, error", [
    ("Wifi_readBattery", "GET_BATTERY", [5, 0x14, 0], struct.error),  # longer: the decoder refuses it
    ("Wifi_readThermo", "GET_THERMOMETER", [0x0C], IndexError),  # shorter: the one short-reply error
    ("Wifi_readAcceleration", "READ_ACCELERATION", [0, 1, 0, 2, 0], IndexError),
])
def test_wrong_length_readings_fail_and_store_nothing(connected, form, name, cmd, reply, error):
    emu, dev = connected("SkyvaX")
    call(dev, form, "Wifi_readBattery")
    call(dev, form, "Wifi_readThermo")
    kept = (dev.battery, dev.thermo)
    emu.script(getattr(C, cmd), bytes(reply))
    with pytest.raises(error):
        call(dev, form, name)
    assert (dev.battery, dev.thermo) == kept
