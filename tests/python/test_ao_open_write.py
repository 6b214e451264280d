"""Analog output: opening and closing a port after its pin roles are read, on-demand writes of one channel
and of all eight, the read-back, and replies too short for any operation, in both forms."""
import asyncio
import math
import struct

import pytest

import vozid
from ao_board import FORMS, call, make_board, sent  # noqa: F401

E = vozid
h = bytes.fromhex
IDLE, DO = 1, 3


def f32(*values):
    return b"".join(struct.pack(">f", v) for v in values)


# (board, operation, arguments, requests, result)
EXCHANGES = [
    ("TalloH", "AO_open", (0,), [(127, h("01")), (192, h("00"))], 0),
    ("Board", "AO_open", (1,), [(127, h("01")), (127, h("02")), (192, h("01"))], 0),
    ("TalloH", "AO_close", (0,), [(207, h("00"))], 0),
    ("CorraR", "AO_open", (5,), [], 0),
    ("CorraR", "AO_close", ("x",), [], 0),
    ("Tizo", "AO_open", (2,), [], 0),
    ("Tizo", "AO_close", (2,), [], 0),
    ("Board", "AO_writeOneChannel", (1, 2, 1.5), [(197, h("01 02 3FC00000"))], 0),
    ("Board", "AO_writeOneChannel", (1, 2, 2), [(197, h("01 02 40000000"))], 0),
    ("Board", "AO_writeOneChannel", (0, 7, 0.1), [(197, h("00 07 3DCCCCCD"))], 0),
    ("TalloH", "AO_writeOneChannel", (0, 0, 5), [(197, h("00 00 40A00000"))], 0),
    ("TalloH", "AO_writeOneChannel", (0, 0, 0.0), [(197, h("00 00 00000000"))], 0),
    ("Tizo", "AO_writeOneChannel", (1, 0, -10), [(197, h("00 00 C1200000"))], 0),
    ("Tizo", "AO_writeOneChannel", (4, 0, 10), [(197, h("03 00 41200000"))], 0),
    ("Board", "AO_writeAllChannels", (1, [1.0, 2.0, 3.0]), [(205, h("01") + f32(1, 2, 3) + bytes(20))], 0),
    ("Board", "AO_writeAllChannels", (0, []), [(205, bytes(33))], 0),
    ("Board", "AO_writeAllChannels", (0, list(range(9))), [(205, h("00") + f32(*range(8)))], 0),
    ("Tizo", "AO_writeAllChannels", (2, [1]), [(205, h("01") + f32(1) + bytes(28))], 0),
    ("Tizo", "AO_getValues", (99,), [], None),
]


@FORMS
@pytest.mark.parametrize("board_name, name, args, requests, result", EXCHANGES,
                         ids=[f"{c[0]}-{c[1]}" for c in EXCHANGES])
def test_exchange(form, board_name, name, args, requests, result, make_board):
    board, emu = make_board(board_name)
    assert call(board, form, name, *args) == result
    assert sent(emu) == requests


@FORMS
@pytest.mark.parametrize("board_name, name, args, error", [
    ("TalloH", "AO_open", (1,), E.AOPortNotAvaliableError),
    ("TalloH", "AO_close", ("0",), E.InputTypeNotCorrectError),
    ("TalloH", "AO_writeOneChannel", (0, 0, 5.000001), E.InputDataNotInRangeError),
    ("TalloH", "AO_writeOneChannel", (0, 0, -0.001), E.InputDataNotInRangeError),
    ("TalloH", "AO_writeOneChannel", (0, 0, math.nan), E.InputDataNotInRangeError),
    ("TalloH", "AO_writeOneChannel", (0, 0, "1"), E.InputTypeNotCorrectError),
    ("TalloH", "AO_writeOneChannel", (0, 8, 1), E.AOChannelNotAvaliableError),
    ("TalloH", "AO_writeOneChannel", (3, 9, "x"), E.AOPortNotAvaliableError),   # the port first
    ("Tizo", "AO_writeOneChannel", (3, 0, 1), E.AOPortNotAvaliableError),      # slot 3 is port 2
    ("TalloH", "AO_writeAllChannels", (0, (1, 2)), E.InputTypeNotCorrectError),
    ("TalloH", "AO_writeAllChannels", (0, 1.0), E.InputTypeNotCorrectError),
    ("TalloH", "AO_writeAllChannels", (0, [1] * 8 + [6]), E.InputDataNotInRangeError),  # ninth item too
    ("TalloH", "AO_writeAllChannels", (0, [1, "2"]), TypeError),
    ("TalloH", "AO_getValues", (1,), E.AOPortNotAvaliableError),
])
def test_argument_errors_send_nothing(form, board_name, name, args, error, make_board):
    board, emu = make_board(board_name)
    with pytest.raises(error) as err:
        call(board, form, name, *args)
    if issubclass(error, vozid.Error):
        assert (err.value.code, err.value.msg) == (error().code, error().msg)
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("name, args, cmd", [
    ("AO_open", (0,), 192), ("AO_close", (0,), 207),
    ("AO_writeOneChannel", (0, 1, 2.5), 197), ("AO_writeAllChannels", (0, [1]), 205),
])
@pytest.mark.parametrize("status, result", [(0, 0), (53, -7018), (99, -7028)])
def test_status_is_mapped_and_returned(form, name, args, cmd, status, result, make_board):
    board, emu = make_board("TalloH")
    emu.status(cmd, status)
    assert call(board, form, name, *args) == result


@FORMS
def test_open_refused_when_a_pin_is_not_idle(form, make_board):
    board, emu = make_board("TalloH")
    emu.state.pin_roles[1] = [IDLE] * 4 + [DO] + [IDLE] * 3
    with pytest.raises(E.AOPortNotAvaliableError):
        call(board, form, "AO_open", 0)
    assert sent(emu) == [(127, h("01"))]
    assert board.num_of_pins == 8 and board.pin_mode_list[4] == DO
    assert call(board, form, "AO_close", 0) == 0   # closing looks at no role
    assert sent(emu)[1:] == [(207, h("00"))]


@FORMS
def test_each_pin_is_tested_against_its_own_port(form, make_board):
    board, emu = make_board("Board")   # port 1: pin 4 of digital port 1, pin 0 of digital port 2
    emu.state.pin_roles[1] = [DO] * 4 + [IDLE] + [DO] * 3
    emu.state.pin_roles[2] = [DO] + [IDLE] * 7
    with pytest.raises(E.AOPortNotAvaliableError):
        call(board, form, "AO_open", 1)
    assert sent(emu) == [(127, h("01")), (127, h("02"))]
    emu.state.pin_roles[2] = [IDLE] + [DO] * 7
    assert call(board, form, "AO_open", 1) == 0


@FORMS
def test_a_pin_the_device_does_not_report_is_refused(form, make_board):
    board, emu = make_board("TalloH")
    emu.state.pin_roles[1] = [IDLE] * 4    # pin 4 lies past the reported pins
    with pytest.raises(E.AOPortNotAvaliableError):
        call(board, form, "AO_open", 0)
    assert sent(emu) == [(127, h("01"))]


@FORMS
def test_written_voltages_read_back(form, make_board):
    board, emu = make_board("Board")
    assert call(board, form, "AO_writeAllChannels", 1, [-10, 10, 3.3]) == 0
    assert call(board, form, "AO_writeOneChannel", 1, 7, -2.5) == 0
    values = call(board, form, "AO_getValues", 1)
    assert values == [-10.0, 10.0, struct.unpack(">f", f32(3.3))[0], 0.0, 0.0, 0.0, 0.0, -2.5]
    assert values[2] != 3.3   # the single-precision value, not rounded back
    assert sent(emu)[-1] == (206, h("01"))


@FORMS
@pytest.mark.parametrize("reply, result", [
    (h("00 00") + f32(1, 2, 3, 4, 5, 6, 7, 8), [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]),
    (h("00 35") + h("7FC00000") + f32(0) * 7 + h("FFFF"), [math.nan] + [0.0] * 7),  # status ignored; tail too
    (h("00 00") + h("7F800000 FF800000") + f32(0) * 6, [math.inf, -math.inf] + [0.0] * 6),
])
def test_read_back_decoding(form, reply, result, make_board):
    board, emu = make_board("TalloH")
    emu.script(206, reply)
    got = call(board, form, "AO_getValues", 0)
    assert len(got) == 8
    assert [(math.isnan(a) and math.isnan(b)) or a == b for a, b in zip(got, result)] == [True] * 8


@FORMS
@pytest.mark.parametrize("name, args, cmd, reply", [
    ("_AO_initialBuffer", (0,), 202, h("00 000003E8")),
    ("_AO_getCounters", (0,), 204, h("00 00000005 000001")),
    ("AO_pushToBuffer", (0, 1, [1]), 0x2058, h("00")),
    ("AO_setMode", (0, 1), 0x2051, h("00")),
    ("AO_getState", (0,), 0x2063, h("00")),
    ("AO_getEnableChannels", (0,), 0x2064, h("00 00")),
    ("AO_setForm", (0, 1, 1), 0x2055, h("00 00 00")),
    ("AO_setFormParam", (0, 1, 1, 1, 1), 0x2056, h("00 00 00")),
    ("AO_openStreaming", (0,), 0x2048, h("00 02 447A00")),
    ("AO_closeStreaming", (0,), 0x204B, h("00")),
    ("AO_getValues", (0,), 206, bytes(33)),
    ("AO_open", (0,), 192, h("00")),
    ("AO_close", (0,), 207, b""),
    ("AO_writeOneChannel", (0, 0, 1), 197, h("00")),
    ("AO_writeAllChannels", (0, []), 205, h("00")),
])
def test_short_reply_is_a_bad_reply(form, name, args, cmd, reply, make_board):
    board, emu = make_board("TalloH")
    emu.script(cmd, reply)
    with pytest.raises(IndexError):
        call(board, form, name, *args)


def test_no_reply(make_board, monkeypatch):
    board, emu = make_board("TalloH")
    emu.silence(197)
    with pytest.raises(E.ReceivePacketTimeoutError):
        board.AO_writeOneChannel(0, 0, 1, timeout=0.9)
    assert len(emu.requests(197)) == 3
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.2)
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(board.AO_writeOneChannel_async(0, 0, 1))
