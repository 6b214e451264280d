"""The ten system-service classes as the module binds them: bases, members, kinds, signatures, texts."""
import asyncio
import inspect

import pytest

import vozid

SYSTEM = ["Sys_getDriverInfo", "Sys_getPinModeInPort", "Sys_getRTC", "Sys_getSerialNumber", "Sys_reboot",
          "Sys_rebootOnBootloader", "Sys_setRTC", "Sys_getMode", "Sys_setIdleMode", "Sys_setDIMode",
          "Sys_setDOMode", "Sys_setDIOMode", "Sys_setMotionMode", "Sys_setAIOMode", "Sys_setSwitchMode",
          "Sys_setSlotMode", "_getEEPROMPage", "_setEEPROMPage", "_getEEPROMDevice", "_setEEPROMByte",
          "_getDriverInfo_dev", "_setSerialNumber", "_resetFactory", "_getThreads"]
NETWORK = ["Net_getGateway", "Net_getIPAddrAndSubmask", "Net_getMACAddr", "Net_setIPAddrAndSubmask",
           "Sys_getGateway", "Sys_getIPAddrAndSubmask", "Sys_getMACAddr", "Sys_setIPAddrAndSubmask",
           "_setGateway", "_setMACAddr"]
WIFI = ["Wifi_getWifiBandwidth", "Wifi_getWifiConfiguration", "Wifi_readRSSI", "Wifi_setAP",
        "_setWifiBandwidth", "_setWifiConfiguration"]
BCST = ["Bcst_checkMACAndReboot", "Bcst_checkMACAndSetIP", "Bcst_enumerateNetworkDevices"]

CLASSES = {
    "SystemModule_async": [n + "_async" for n in SYSTEM],
    "SystemAnalogModule_async": ["Wifi_readAccleration_async", "Wifi_readBattery_async", "Wifi_readThermo_async"],
    "NetworkModule_async": [n + "_async" for n in NETWORK],
    "WifiModule_async": [n + "_async" for n in WIFI],
    "BroadcastModule_async": [n + "_async" for n in BCST] + ["Bcst_enumerateUSBDevices"],
    "SystemModule": SYSTEM,
    "SystemAnalogModule": ["Wifi_readAcceleration", "Wifi_readBattery", "Wifi_readThermo"],
    "NetworkModule": NETWORK,
    "WifiModule": WIFI,
    "BroadcastModule": BCST + ["Bcst_enumerateUSBDevices"],
}


@pytest.mark.parametrize("name, members", CLASSES.items())
def test_class_shape(name, members):
    cls = getattr(vozid, name)
    assert cls.__bases__ == ((vozid.Packet_async,) if name.endswith("_async") else (vozid.Packet,))
    assert cls.__doc__ is None
    assert [k for k in cls.__dict__ if not k.startswith("__")] == members
    for m in members:
        f = cls.__dict__[m]
        assert asyncio.iscoroutinefunction(f) == (m.endswith("_async")), m
        assert f.__qualname__ == name + "." + m


def test_classes_are_bound_in_order():
    names = [n for n in vars(vozid) if n in CLASSES]
    assert names == list(CLASSES)


@pytest.mark.parametrize("cls, member, signature", [
    ("SystemModule", "Sys_getRTC", "(self, timeout=3)"),
    ("SystemModule_async", "Sys_getRTC_async", "(self)"),
    ("SystemModule", "Sys_setRTC", "(self, year, month, day, hour, minute, second, timeout=3)"),
    ("SystemModule", "Sys_setSlotMode", "(self, slot, mode, timeout=3)"),
    ("SystemModule", "_setEEPROMByte", "(self, page_number, byte_index, value, timeout=3)"),
    ("SystemModule_async", "_setEEPROMPage_async", "(self, page_number, int_list)"),
    ("NetworkModule", "Net_setIPAddrAndSubmask", "(self, ip_addr, subnet_mask='255.255.255.0', timeout=3)"),
    ("NetworkModule_async", "Sys_setIPAddrAndSubmask_async", "(self, ip_addr, subnet_mask='255.255.255.0')"),
    ("WifiModule", "_setWifiConfiguration", "(self, retry_wifi_times, ap_time, timeout=3)"),
    ("SystemAnalogModule", "Wifi_readAcceleration", "(self, timeout=3)"),
    ("BroadcastModule", "Bcst_checkMACAndSetIP", "(self, ip_addr, mac_addr, subnet_mask='255.255.255.0')"),
    ("BroadcastModule_async", "Bcst_checkMACAndReboot_async", "(self, mac_addr)"),
    ("BroadcastModule_async", "Bcst_enumerateUSBDevices", "(self)"),
])
def test_signatures(cls, member, signature):
    assert str(inspect.signature(getattr(getattr(vozid, cls), member))) == signature


def first_lines(f):
    return [line.strip() for line in (f.__doc__ or "").strip().splitlines()[:2]]


@pytest.mark.parametrize("cls, member, first", [
    ("SystemModule", "Sys_getRTC", "Get date and time to connected ZEL device."),
    ("SystemModule_async", "Sys_setRTC_async", "Set date and time to connected ZEL device with async mode."),
    ("SystemModule", "Sys_getMode", "Get the mode of the slot from the connected ZEL device."),
    ("SystemModule", "Sys_setIdleMode", "Set the IDLE state for the slot in the connected ZEL device."),
    ("SystemModule_async", "Sys_setMotionMode_async",
     "Set the motion state for the slot in the connected ZEL device with async mode."),
    ("SystemModule", "Sys_setSwitchMode", "Set the switch state for the slot in the connected ZEL device."),
    ("BroadcastModule", "Bcst_enumerateNetworkDevices", "Get all network device information from broadcasting."),
    ("BroadcastModule_async", "Bcst_checkMACAndSetIP_async", "Set IP with broadcast mode with async mode."),
    ("BroadcastModule", "Bcst_checkMACAndReboot", "Reboot device with broadcast mode."),
])
def test_documentation_first_lines(cls, member, first):
    assert first_lines(getattr(getattr(vozid, cls), member))[0] == first


def test_documentation_of_old_names_and_internal_operations():
    for cls in ("NetworkModule", "NetworkModule_async"):
        suffix = "_async" if cls.endswith("_async") else ""
        for old in ("Sys_getGateway", "Sys_getIPAddrAndSubmask", "Sys_getMACAddr", "Sys_setIPAddrAndSubmask"):
            lines = first_lines(getattr(getattr(vozid, cls), old + suffix))
            assert lines[0] == "Deprecated in v1.0.5. Will be removed in v1.2.0."
            assert "Net_" + old[4:] + suffix in lines[1]
    for m in ("Sys_setSlotMode", "_getEEPROMPage", "_setEEPROMByte"):
        assert vozid.SystemModule.__dict__[m].__doc__ is None
    assert vozid.SystemModule_async.Sys_setSlotMode_async.__doc__ is None
    rtc = vozid.SystemModule.Sys_setRTC.__doc__
    assert rtc.startswith("\n        ") and rtc.endswith("\n        ") and "timeout" in rtc
    assert "timeout" not in vozid.SystemModule_async.Sys_setRTC_async.__doc__


def test_names_that_differ_between_the_twins():
    assert hasattr(vozid.SystemAnalogModule_async, "Wifi_readAccleration_async")
    assert not hasattr(vozid.SystemAnalogModule_async, "Wifi_readAcceleration_async")
    assert vozid.NetworkModule.Sys_getGateway is not vozid.NetworkModule.Net_getGateway
    assert not hasattr(vozid.SystemModule, "Sys_getGateway")
    both = type("Both", (vozid.BroadcastModule_async, vozid.BroadcastModule), {})
    assert both.Bcst_enumerateUSBDevices is vozid.BroadcastModule_async.__dict__["Bcst_enumerateUSBDevices"]
    assert both.Bcst_enumerateUSBDevices is not vozid.BroadcastModule.__dict__["Bcst_enumerateUSBDevices"]


@pytest.mark.parametrize("call", [
    lambda o: o.Bcst_enumerateNetworkDevices(timeout=1),
    lambda o: o.Sys_getRTC_async(timeout=1),
    lambda o: o.Bcst_checkMACAndReboot_async("02:00:00:00:00:01", timeout=1),
])
def test_timeout_is_not_a_parameter_of_broadcasts_and_coroutines(call):
    cls = type("Obj", (vozid.SystemModule_async, vozid.BroadcastModule_async, vozid.BroadcastModule), {})
    with pytest.raises(TypeError, match="unexpected keyword argument 'timeout'"):
        call(cls())
