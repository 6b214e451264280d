"""Temperature ports opened after their pin roles are checked and closed; channel readings and status
bytes; replies too short for any operation; in both forms."""
import asyncio
import math

import pytest

import vozid
from boards import expect_exchange
from thermal_board import FORMS, call, make_board, sent  # noqa: F401

E = vozid
h = bytes.fromhex
IDLE, DI, DO, UART, SPI = 1, 2, 3, 4, 6
ROLES_1, ROLES_2, ROLES_3 = (127, h("01")), (127, h("02")), (127, h("03"))

# (board, operation, arguments, scripted reply or None, requests, result)
EXCHANGES = [
    ("TalloE", "Thermal_open", (1,), None, [ROLES_1, ROLES_2, (64, h("01"))], 0),
    ("TalloJ", "Thermal_open", (2,), None, [ROLES_1, ROLES_2, ROLES_3, (64, h("02"))], 0),
    ("TalloE", "Thermal_close", (1,), None, [(67, h("01"))], 0),
    ("CorraZ", "Thermal_open", (1,), None, [], 0),
    ("CorraZ", "Thermal_close", (1,), None, [], 0),
    ("TalloE", "Thermal_open", (1,), h("01 38"), [ROLES_1, ROLES_2, (64, h("01"))], 56),   # raw, not mapped
    ("TalloJ", "Thermal_close", (2,), h("02 03 00"), [(67, h("02"))], 3),
    ("TalloE", "Thermal_readSensor", (1, 0), h("01 00 41C8FCB9"), [(66, h("01 00"))], 25.123),
    ("TalloE", "Thermal_readSensor", (1, 1), h("01 01 3D800000"), [(66, h("01 01"))], 0.062),   # half to even
    ("TalloJ", "Thermal_readSensor", (2, 0), h("00 00 C0600000"), [(66, h("02 00"))], -3.5),
    ("CorraZ", "Thermal_readSensor", (1, 6), h("00 00 41C8FCB9 77"), [(66, h("01 06"))], 25.123),
    ("CorraZ", "Thermal_readSensor", (1, 0), h("00 00 FF800000"), [(66, h("01 00"))], -math.inf),
    ("TalloE", "Thermal_getStatus", (1, 0), h("00 00 03"), [(71, h("01 00 02"))], 1),
    ("TalloE", "Thermal_getStatus", (2, 1), h("00 00 02"), [(71, h("02 01 02"))], 0),
    ("CorraZ", "Thermal_getStatus", (1, 5), h("00 00 03"), [(71, h("01 05 01"))], 3),
    ("TalloJ", "Thermal_getStatus", (1, 1), h("00 00 FE 01"), [(71, h("01 01 01"))], 0xFE),
]


@FORMS
@pytest.mark.parametrize("board_name, name, args, reply, requests, result", EXCHANGES,
                         ids=[f"{c[0]}-{c[1]}" for c in EXCHANGES])
def test_exchange(form, board_name, name, args, reply, requests, result, make_board):
    board, emu = make_board(board_name)
    expect_exchange(lambda: call(board, form, name, *args), emu, reply, requests, result)


@FORMS
@pytest.mark.parametrize("board_name, name, args, error", [
    ("CorraZ", "Thermal_open", (5,), E.ThermalPortNotAvaliableError),
    ("TalloE", "Thermal_open", (0,), E.ThermalPortNotAvaliableError),
    ("TalloE", "Thermal_close", (1.0,), E.InputTypeNotCorrectError),
    ("TalloE", "Thermal_readSensor", (1, 2), E.ThermalChipSelectNotAvaliableError),
    ("TalloJ", "Thermal_readSensor", (3, 9), E.ThermalPortNotAvaliableError),
    ("TalloE", "Thermal_getStatus", (1, "0"), E.InputTypeNotCorrectError),
    ("CorraZ", "Thermal_getStatus", (1, 7), E.ThermalChipSelectNotAvaliableError),
])
def test_argument_errors_send_nothing(form, board_name, name, args, error, make_board):
    board, emu = make_board(board_name)
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@pytest.mark.parametrize("port, blocking, coroutine", [
    (5, 0, E.ThermalPortNotAvaliableError),
    ("x", 0, E.InputTypeNotCorrectError),
    (1, 0, 0),
])
def test_close_on_corra_z(port, blocking, coroutine, make_board):
    """The blocking close returns before it looks at the port; the coroutine checks the port first."""
    board, emu = make_board("CorraZ")
    assert board.Thermal_close(port) == blocking
    if coroutine == 0:
        assert asyncio.run(board.Thermal_close_async(port)) == 0
    else:
        with pytest.raises(coroutine):
            asyncio.run(board.Thermal_close_async(port))
    assert sent(emu) == []


@FORMS
def test_open_allows_idle_and_digital_pins_of_the_port_only(form, make_board):
    board, emu = make_board("TalloE")
    emu.state.pin_roles[1] = [UART] + [IDLE] * 4 + [DO] + [IDLE] * 2   # pin 0 is no cell of port 1
    emu.state.pin_roles[2] = [DI, DO, IDLE, DI] + [SPI] * 4
    assert call(board, form, "Thermal_open", 1) == 0
    emu.clear_log()
    emu.state.pin_roles[1][5] = SPI
    with pytest.raises(E.ThermalPortNotAvaliableError):
        call(board, form, "Thermal_open", 1)
    assert sent(emu) == [ROLES_1]
    assert board.pin_mode_list[5] == SPI


@FORMS
def test_pin_state_check(form, make_board):
    board, emu = make_board("TalloE")
    assert call(board, form, "_checkThermalPinState", 1, ["Idle"]) is True
    assert sent(emu) == [ROLES_1, ROLES_2]
    emu.clear_log()
    with pytest.raises(E.ThermalPortNotAvaliableError):
        call(board, form, "_checkThermalPinState", 1, ["DO"])
    assert sent(emu) == [ROLES_1]
    emu.clear_log()
    emu.state.pin_roles[2] = [IDLE] * 3   # pin 3 of digital port 2 is not reported
    with pytest.raises(E.ThermalPortNotAvaliableError):
        call(board, form, "_checkThermalPinState", 1, ["Idle"])
    assert sent(emu) == [ROLES_1, ROLES_2]


@FORMS
def test_readings_follow_the_channel(form, make_board):
    board, emu = make_board("CorraZ")
    emu.state.thermal.channel(1, 3).temperature = 101.23456
    emu.state.thermal.channel(1, 3).status = 0x81
    assert call(board, form, "Thermal_readSensor", 1, 3) == 101.235
    assert call(board, form, "Thermal_getStatus", 1, 3) == 0x81
    emu.state.thermal.channel(1, 3).temperature = math.nan
    assert math.isnan(call(board, form, "Thermal_readSensor", 1, 3))


@FORMS
def test_status_compares_the_display_name(form, make_board, monkeypatch):
    board, emu = make_board("TalloJ")
    monkeypatch.setitem(vozid.LABEL_DICT, "TalloJ", "Tallo-E")
    emu.script(71, h("00 00 03"))
    assert call(board, form, "Thermal_getStatus", 1, 0) == 1
    assert sent(emu) == [(71, h("01 00 02"))]


@FORMS
@pytest.mark.parametrize("name, args, cmd, reply", [
    ("_Thermal_readOffset", (1, 0), 73, h("00 00 41C8FC")),
    ("_Thermal_writeOffset", (1, 0, 1), 74, h("00 00")),
    ("Thermal_setType", (1, 0, 1), 70, h("00")),
    ("_Thermal_readJunction", (1, 0), 65, h("00 00")),
    ("_Thermal_setJunctionOn", (1, 0, True), 72, h("00 00")),
    ("Thermal_open", (1,), 64, h("01")),
    ("Thermal_close", (1,), 67, b""),
    ("Thermal_readSensor", (1, 0), 66, h("00 00 41C8FC")),
    ("Thermal_getStatus", (1, 0), 71, h("00 00")),
])
def test_short_reply_is_a_bad_reply(form, name, args, cmd, reply, make_board):
    board, emu = make_board("TalloE")
    emu.script(cmd, reply)
    with pytest.raises(IndexError):
        call(board, form, name, *args)


def test_no_reply(make_board, monkeypatch):
    board, emu = make_board("TalloE")
    with pytest.raises(E.ReceivePacketTimeoutError):
        board.Thermal_open(1, timeout=0)     # no time at all: nothing is sent
    assert sent(emu) == []
    emu.silence(66)
    with pytest.raises(E.ReceivePacketTimeoutError):
        board.Thermal_readSensor(1, 0, timeout=0.3)
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.2)
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(board.Thermal_readSensor_async(1, 0))
    assert len(emu.requests(66)) == 6
