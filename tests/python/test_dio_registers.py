"""The register commands of a digital port: request bytes, reply decoding and status mapping, both forms."""
import pytest

import vozid
from dio_board import FORMS, call, make_board, sent

B8 = [1, 0, 1, 0, 0, 0, 0, 0]

# (operation, arguments, scripted reply or None for the model's, command, request payload, result)
CASES = [
    ("_setDIOCurrent", (1, 0x0005, 0xFFFF, 0, 0), None, 227, "01 00 05 FF FF 00 00 00 00", 0),
    ("_setDIOCurrent", (0, 0x23, 0xFFFF, 0xFFFF, 0), None, 227, "00 00 23 FF FF FF FF 00 00", 0),
    ("_closeDIOInPort", (2,), None, 227, "02 FF FF 00 00 00 00 00 00", 0),
    ("_closeDIOInPins", (0, 0x81), None, 227, "00 00 81 00 00 00 00 00 00", 0),
    ("_closeDIOInPins", (1, 0), None, 227, "01 00 00 00 00 00 00 00 00", 0),
    ("_getDIOCurrent", (3, 0xFFFF), "00 00 0F 00 03 00 01", 226, "03 FF FF 01 01 01 01 01 01",
     ([1, 1, 1, 1, 0, 0, 0, 0], [1, 1, 0, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0, 0])),
    ("_getDIOCurrent", (1, 0xFFFF), "00 01 FF 00 00 00 00", 226, "01 FF FF 01 01 01 01 01 01",
     ([1] * 8, [0] * 8, [0] * 8)),
    ("_getDIOState", (0, 0xFFFF), "07 00 05", 229, "00 FF FF", B8),
    ("_setDIOState", (3, 0x0100, 0x0100), None, 230, "03 01 00 01 00", 0),
    ("_toggleDIODirection", (0, 0x0003, 0x0001), None, 228, "00 00 03 00 01", 0),
    ("_readAndGetDI", (2, 0x0005), "00 01 05", 233, "02 00 05", B8),
    ("_setAndWriteDO", (1, 0x00FF, 0x0003), "00 00 80", 234, "01 00 FF 00 03", [0] * 7 + [1]),
    ("_toggleAndWriteDO", (0, 0xFFFF), "00 00 00 99", 238, "00 FF FF", [0] * 8),
    ("_readDI", (3,), None, 231, "03 00", 0),
    ("_writeDO", (2,), None, 232, "02 00", 0),
]


@FORMS
@pytest.mark.parametrize("name, args, reply, cmd, payload, result", CASES, ids=[c[0] for c in CASES])
def test_register_command_exchange(form, name, args, reply, cmd, payload, result, make_board):
    board, emu = make_board()
    if reply is not None:
        emu.script(cmd, bytes.fromhex(reply))
    assert call(board, form, name, *args) == result
    assert sent(emu) == [(cmd, bytes.fromhex(payload))]


@FORMS
@pytest.mark.parametrize("status, code", [(0, 0), (50, -7015), (11, -7001), (99, -7028)])
@pytest.mark.parametrize("name, args, cmd", [
    ("_setDIOCurrent", (0, 1, 1, 1, 1), 227), ("_setDIOState", (0, 1, 1), 230),
    ("_toggleDIODirection", (0, 1, 1), 228), ("_readDI", (0,), 231), ("_writeDO", (0,), 232),
    ("_closeDIOInPort", (0,), 227),
])
def test_status_byte_becomes_returned_code(form, name, args, cmd, status, code, make_board):
    board, emu = make_board()
    emu.script(cmd, bytes((0, status)))
    assert call(board, form, name, *args) == code


@FORMS
def test_value_replies_take_the_port_width(form, make_board):
    board, emu = make_board("Tizo")
    emu.script(233, bytes.fromhex("00 01 05"))
    assert call(board, form, "_readAndGetDI", 0, 0xFFFF) == [1, 0, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0]
    emu.script(226, bytes.fromhex("00 FF FF 00 00 00 00"))
    assert call(board, form, "_getDIOCurrent", 0, 0xFFFF) == ([1] * 12, [0] * 12, [0] * 12)


@FORMS
@pytest.mark.parametrize("name, args, cmd, reply", [
    ("_setDIOCurrent", (0, 1, 1, 1, 1), 227, "00"),
    ("_readAndGetDI", (0, 1), 233, "00 01"),
    ("_getDIOCurrent", (0, 1), 226, "00 00 01 00 01 00"),
])
def test_short_reply_raises(form, name, args, cmd, reply, make_board):
    board, emu = make_board()
    emu.script(cmd, bytes.fromhex(reply))
    with pytest.raises(IndexError):
        call(board, form, name, *args)


@FORMS
@pytest.mark.parametrize("args, error", [
    ((0, 0x10000, 0, 0, 0), vozid.InputDataNotInRangeError),
    ((0, 1, -1, 0, 0), vozid.InputDataNotInRangeError),
    ((0, 1, 0, 0, 1 << 70), vozid.InputDataNotInRangeError),
    ((0, 1.0, 0, 0, 0), vozid.InputTypeNotCorrectError),
])
def test_field_outside_16_bits_is_refused_before_sending(form, args, error, make_board):
    board, emu = make_board()
    with pytest.raises(error):
        call(board, form, "_setDIOCurrent", *args)
    assert sent(emu) == []


def test_no_reply_raises(make_board):
    board, emu = make_board()
    emu.silence(227)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board._setDIOCurrent(0, 1, 1, 1, 1, timeout=0.9)
    assert len(emu.requests(227)) == 3
