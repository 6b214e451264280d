"""Real-time clock and slot modes, both forms, against the emulator."""
import pytest

import vozid
from system_kit import PRODUCTS, WIFI_MODULES, call, connected, exchange, form, product  # noqa: F401

C = vozid

RTC_GET_CASES = [
    # product, reply payload, clock text
    ("CorraK", [124, 3, 5, 7, 8, 9], "2024-03-05, 07:08:09"),
    ("CorraK", [0, 1, 1, 0, 0, 0], "1900-01-01, 00:00:00"),
    ("CorraK", [124, 3, 5, 7, 8, 9, 77], "2024-03-05, 07:08:09"),
    ("SkyvaX", [124, 2, 5, 7, 8, 9], "2024-02-05, 07:08:09"),
]


@pytest.mark.parametrize("product, reply, text", RTC_GET_CASES)
def test_get_rtc(connected, form, product, reply, text):
    emu, dev = connected(product)
    got, sent = exchange(emu, dev, form, "Sys_getRTC", (), C.GET_DATE_TIME, reply)
    assert got == text and dev.rtc_time == text
    assert sent == [bytes(6)]


RTC_SET_CASES = [
    # product, arguments, request payload, reply (None: the firmware model), result
    ("CorraK", (2024, 3, 5, 7, 8, 9), [124, 3, 5, 7, 8, 9], None, 0),
    ("SkyvaX", (2024, 3, 5, 7, 8, 9), [124, 2, 5, 7, 8, 9], None, 0),
    ("CorraK", (24, 3, 5, 7, 8, 9), [24, 3, 5, 7, 8, 9], None, 0),
    ("CorraK", (2155, 12, 31, 23, 59, 59), [255, 12, 31, 23, 59, 59], None, 0),
    ("CorraK", (2024, 3, 5, 7, 8, 9), [124, 3, 5, 7, 8, 9], [20], -7004),
]


@pytest.mark.parametrize("product, args, sent_payload, reply, result", RTC_SET_CASES)
def test_set_rtc(connected, form, product, args, sent_payload, reply, result):
    emu, dev = connected(product)
    got, sent = exchange(emu, dev, form, "Sys_setRTC", args, C.SET_DATE_TIME, reply)
    assert got == result
    assert sent == [bytes(sent_payload)]
    assert not hasattr(dev, "rtc_time")


@pytest.mark.parametrize("product", ["CorraK", "SkyvaX"])
def test_clock_set_reads_back(connected, form, product):
    emu, dev = connected(product)
    assert call(dev, form, "Sys_setRTC", 2031, 1, 31, 22, 4, 5) == 0
    assert call(dev, form, "Sys_getRTC")[:17] == "2031-01-31, 22:04"


@pytest.mark.parametrize("make_class, month", [
    (lambda: type("BenchSkyva", (PRODUCTS["SkyvaX"](),), {}), 2),   # the product of a subclass
    (lambda: product("Bench", vozid.WifiDevice, *WIFI_MODULES), 3),  # no class with a label
], ids=["subclass", "unlabelled"])
def test_month_rule_follows_the_display_name(connected, form, make_class, month):
    emu, dev = connected("SkyvaX", cls=make_class())
    _, sent = exchange(emu, dev, form, "Sys_setRTC", (2024, 3, 5, 7, 8, 9), C.SET_DATE_TIME)
    assert sent == [bytes([124, month, 5, 7, 8, 9])]


@pytest.mark.parametrize("args, error", [
    ((2024, 3, 5, 7, 8.0, 9), vozid.InputTypeNotCorrectError),
    ((99.5, 3, 5, 7, 8, 9), vozid.InputTypeNotCorrectError),
    ((2024, "3", 5, 7, 8, 9), vozid.InputTypeNotCorrectError),
    (("2024", 3, 5, 7, 8, 9), TypeError),
])
def test_set_rtc_checks_before_sending(connected, form, args, error):
    emu, dev = connected("CorraK")
    emu.clear_log()
    with pytest.raises(error):
        call(dev, form, "Sys_setRTC", *args)
    assert emu.requests() == []


MODES_8 = [8, 0x21, 0x03, 0x14, 0x05]

GET_MODE_CASES = [
    # reply payload, slot, mode name or error
    (MODES_8, 3, "Motion"),
    (MODES_8, 1, "DI"),
    (MODES_8, 4, "AIO"),
    ([7, 0x06, 0x02, 0x00, 0x05], 1, "Switch"),
    ([7, 0x06, 0x02, 0x00, 0x05], 4, IndexError),
    ([1, 0x01], 1, IndexError),
    ([4, 0x01, 0x07], 2, KeyError),
    ([8, 0x01], 1, IndexError),
]


@pytest.mark.parametrize("reply, slot, expected", GET_MODE_CASES)
def test_get_mode(connected, form, reply, slot, expected):
    emu, dev = connected("Tizo")
    if isinstance(expected, type):
        emu.script(C.GET_SLOT_MODE, bytes(reply))
        with pytest.raises(expected):
            call(dev, form, "Sys_getMode", slot)
        return
    got, sent = exchange(emu, dev, form, "Sys_getMode", (slot,), C.GET_SLOT_MODE, reply)
    assert got == expected and sent == [b""]


def test_get_mode_slot_below_one_names_no_slot(connected, form):
    emu, dev = connected("Tizo")
    emu.clear_log()
    with pytest.raises(IndexError):
        call(dev, form, "Sys_getMode", 0)
    assert emu.requests() == []


SET_MODE_CASES = [
    # product, operation, arguments, request payload, reply (None: the firmware model), result
    ("Tizo", "Sys_setSlotMode", (1, 9), [0, 9], [0, 0], 0),
    ("Tizo", "Sys_setSlotMode", (2, 3), [1, 3], None, 0),
    ("Tizo", "Sys_setSlotMode", (4, 9), [3, 9], None, 10),
    ("Tizo", "Sys_setIdleMode", (2,), [1, 0], None, 0),
    ("Tizo", "Sys_setDIMode", (3,), [2, 1], None, 0),
    ("Tizo", "Sys_setDOMode", (1,), [0, 2], None, 0),
    ("Tizo", "Sys_setDIOMode", (4,), [3, 3], None, 0),
    ("Tizo", "Sys_setMotionMode", (4,), [3, 4], None, 0),
    ("Tizo", "Sys_setMotionMode", (1,), [0, 4], None, 0),
    ("Tizo", "Sys_setAIOMode", (2,), [1, 5], None, 0),
    ("Tizo", "Sys_setAIOMode", (1,), [0, 5], None, 0),
    ("Tizo", "Sys_setSwitchMode", (1,), [0, 6], None, 0),
    ("Tizo", "Sys_setDIMode", (1,), [0, 1], [0, 10], 10),
    ("CorraK", "Sys_setMotionMode", (3,), [2, 4], [0, 0], 0),
    ("CorraK", "Sys_setAIOMode", (5,), [4, 5], [0, 11], 11),
]


@pytest.mark.parametrize("product, name, args, sent_payload, reply, result", SET_MODE_CASES)
def test_set_mode(connected, form, product, name, args, sent_payload, reply, result):
    emu, dev = connected(product)
    got, sent = exchange(emu, dev, form, name, args, C.SET_SLOT_MODE, reply)
    assert got == result
    assert sent == [bytes(sent_payload)]


@pytest.mark.parametrize("name", ["Sys_setMotionMode", "Sys_setAIOMode"])
@pytest.mark.parametrize("cls", [lambda: PRODUCTS["Tizo"](), lambda: type("BenchTizo", (PRODUCTS["Tizo"](),), {})])
def test_motion_and_aio_slots_on_the_slot_product(connected, form, name, cls):
    emu, dev = connected("Tizo", cls=cls())
    emu.clear_log()
    with pytest.raises(vozid.TizoPortNotAvaliableError):
        call(dev, form, name, 3)
    assert emu.requests() == []


def test_slot_mode_reads_back(connected, form):
    emu, dev = connected("Tizo")
    assert call(dev, form, "Sys_setDIOMode", 2) == 0
    assert call(dev, form, "Sys_getMode", 2) == "DIO"
    assert call(dev, form, "Sys_getMode", 1) == "Idle"


def test_named_setters_go_through_self(connected, form):
    seen = []

    class Tracing(PRODUCTS["Tizo"]()):
        def Sys_setSlotMode(self, slot, mode, timeout=3):
            seen.append((slot, mode, timeout))
            return 77

        async def Sys_setSlotMode_async(self, slot, mode):
            seen.append((slot, mode))
            return 77

    emu, dev = connected("Tizo", cls=Tracing)
    if form == "blocking":
        assert dev.Sys_setSwitchMode(2, timeout=1.5) == 77
        assert seen == [(2, 6, 1.5)]
    else:
        assert call(dev, form, "Sys_setSwitchMode", 2) == 77
        assert seen == [(2, 6)]
