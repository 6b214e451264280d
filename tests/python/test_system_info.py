"""System information, service commands and pin roles, both forms, against the emulator."""
import asyncio

import pytest

import vozid
from system_kit import call, connected, exchange, form  # noqa: F401

C = vozid

INFO_CASES = [
    # name, args, command, request payload, reply payload (None: the firmware model answers), result, stored
    ("Sys_getDriverInfo", (), "GET_DRIVER_INFO", b"\x00", b"ABC_1_2.0\x00U", ["ABC", "1", "2.0"], {}),
    ("Sys_getDriverInfo", (), "GET_DRIVER_INFO", b"\x00", b"plain", ["plain"], {}),
    ("Sys_getDriverInfo", (), "GET_DRIVER_INFO", b"\x00", None, ["Corra-K", "APP", "2.1.7"], {}),
    ("_getDriverInfo_dev", (3,), "GET_DRIVER_INFO", b"\x03", b"A_B\x00x", "A_B", {"driver_info": "A_B"}),
    ("Sys_getSerialNumber", (), "GET_SERIAL_NUMBER", b"", b"ABCDEFGHIJ", "ABCDEFGH", {"serial_number": "ABCDEFGH"}),
    ("Sys_getSerialNumber", (), "GET_SERIAL_NUMBER", b"", b"ABCD\0\0\0\0", "ABCD", {"serial_number": "ABCD"}),
    ("_getThreads", (), "GET_THREADS", b"", b"", "", {"thread_info": ""}),
    ("_getThreads", (), "GET_THREADS", b"", b"t1 t2\x00junk", "t1 t2", {"thread_info": "t1 t2"}),
    ("_setSerialNumber", ("AB123456",), "SET_SERIAL_NUMBER", b"AB123456", b"\x00", 0, {}),
    ("_setSerialNumber", ("",), "SET_SERIAL_NUMBER", b"", b"\x28", -7012, {}),
    ("Sys_reboot", (), "REBOOT", b"\xfa", b"\x00", 0, {}),
    ("Sys_reboot", (), "REBOOT", b"\xfa", b"\x49", -7026, {}),
    ("Sys_reboot", (), "REBOOT", b"\xfa", b"\x63\x00", -7028, {}),
    ("Sys_rebootOnBootloader", (), "REBOOT_ON_BOOTLOADER", b"\xfb", b"\x00", 0, {}),
    ("_resetFactory", (), "RESET_FACTORY", b"", b"\x0a", -7000, {}),
    ("_resetFactory", (), "RESET_FACTORY", b"", None, 0, {}),
]


@pytest.mark.parametrize("name, args, cmd, sent_payload, reply, result, stored", INFO_CASES)
def test_info_and_service_commands(connected, form, name, args, cmd, sent_payload, reply, result, stored):
    emu, dev = connected("CorraK")
    got, sent = exchange(emu, dev, form, name, args, getattr(C, cmd), reply)
    assert got == result and type(got) is type(result)
    assert sent == [sent_payload]
    for attr in ("driver_info", "serial_number", "thread_info"):
        assert getattr(dev, attr, None) == stored.get(attr)


def test_firmware_model_keeps_the_serial_number_written(connected, form):
    emu, dev = connected("CorraK")
    assert call(dev, form, "_setSerialNumber", "ZX000042") == 0
    assert call(dev, form, "Sys_getSerialNumber") == "ZX000042"


def test_bad_serial_text_fails_before_sending(connected, form):
    emu, dev = connected("CorraK")
    emu.clear_log()
    with pytest.raises(TypeError):
        call(dev, form, "_setSerialNumber", 12345678)
    assert emu.requests() == []


def test_bad_text_reply_leaves_the_attribute(connected, form):
    emu, dev = connected("CorraK")
    assert call(dev, form, "Sys_getSerialNumber") == emu.serial
    emu.script(C.GET_SERIAL_NUMBER, b"\xff\xfeABCDEF")
    with pytest.raises(UnicodeDecodeError):
        call(dev, form, "Sys_getSerialNumber")
    assert dev.serial_number == emu.serial


@pytest.fixture
def quick_async_timeout(monkeypatch):
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    engine = vozid.Packet_async._echoPacketWithRetry_async
    monkeypatch.setattr(engine, "__defaults__", (engine.__defaults__[0], 0.2))


@pytest.mark.parametrize("name, cmd", [("Sys_getSerialNumber", "GET_SERIAL_NUMBER"), ("Sys_reboot", "REBOOT")])
def test_no_reply_raises_the_forms_timeout_error(connected, quick_async_timeout, form, name, cmd):
    emu, dev = connected("CorraK")
    serial = dev.Sys_getSerialNumber()
    emu.silence(getattr(C, cmd))
    if form == "blocking":
        with pytest.raises(vozid.ReceivePacketTimeoutError):
            getattr(dev, name)(timeout=0.3)
    else:
        with pytest.raises(asyncio.TimeoutError):
            call(dev, form, name)
    assert dev.serial_number == serial


def test_zero_timeout_sends_nothing(connected):
    emu, dev = connected("CorraK")
    emu.clear_log()
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev.Sys_reboot(timeout=0)
    assert emu.requests() == []


def test_empty_status_reply_is_an_index_error(connected, form):
    emu, dev = connected("CorraK")
    emu.script(C.REBOOT, b"")
    with pytest.raises(IndexError):
        call(dev, form, "Sys_reboot")


PIN_CASES = [
    # port, reply payload, names, num_of_pins, pin_mode_list
    (1, [1, 8, 0x11, 0x11, 0x32, 0x22], ["Idle"] * 4 + ["DI", "DO", "DI", "DI"], 8, [1, 1, 1, 1, 2, 3, 2, 2]),
    (2, [2, 12, 0x98, 0x76, 0x54, 0x32, 0x10, 0x11],
     ["PWM", "ADC", "SPI", "CAN", "UART", "I2C", "DI", "DO", "Disabled", "Idle", "Idle", "Idle"], 12,
     [8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 1, 1]),
    (3, [3, 7, 0x11, 0x11, 0x11, 0x01], ["Idle"] * 7 + ["Disabled"], 7, [1] * 7 + [0]),
    (4, [4, 0], [], 0, []),
    # the echoed port is not compared, bytes behind the packed ones are ignored
    (1, [9, 2, 0x21, 0xFF, 0xFF], ["Idle", "DI"], 2, [1, 2]),
    (5, None, ["Idle"] * 8, 8, [1] * 8),
]


@pytest.mark.parametrize("port, reply, names, num, codes", PIN_CASES)
def test_pin_roles(connected, form, port, reply, names, num, codes):
    emu, dev = connected("Tizo")
    got, sent = exchange(emu, dev, form, "Sys_getPinModeInPort", (port,), C.GET_PIN_MODE_OF_SLOT, reply)
    assert got == names
    assert sent == [bytes([port])]
    assert dev.num_of_pins == num and dev.pin_mode_list == codes


@pytest.mark.parametrize("port", ["1", 1.0, None])
def test_pin_roles_port_must_be_int(connected, form, port):
    emu, dev = connected("CorraK")
    emu.clear_log()
    with pytest.raises(vozid.InputTypeNotCorrectError):
        call(dev, form, "Sys_getPinModeInPort", port)
    assert emu.requests() == []


def test_pin_roles_unnamed_code_after_storing(connected, form):
    emu, dev = connected("CorraK")
    emu.script(C.GET_PIN_MODE_OF_SLOT, bytes([0, 2, 0x0A]))
    with pytest.raises(KeyError) as err:
        call(dev, form, "Sys_getPinModeInPort", 0)
    assert err.value.args == (10,)
    assert dev.num_of_pins == 2 and dev.pin_mode_list == [10, 0]


def test_pin_roles_short_reply_stores_nothing(connected, form):
    emu, dev = connected("CorraK")
    call(dev, form, "Sys_getPinModeInPort", 1)
    emu.script(C.GET_PIN_MODE_OF_SLOT, bytes([1, 8, 0x22]))
    with pytest.raises(IndexError):
        call(dev, form, "Sys_getPinModeInPort", 1)
    assert dev.num_of_pins == 8 and dev.pin_mode_list == [1] * 8
