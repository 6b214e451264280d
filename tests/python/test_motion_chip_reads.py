"""Chip register reads: request bytes and the decoding of 32-bit, signed and 16-bit replies, in both forms.
Reads test no status: byte 6 is part of the value."""
import struct

import pytest

import vozid
from chip_board import FORMS, call, make_chip, payloads  # noqa: F401

U32, I32 = "FF FF FF FE", "FF FE 79 60"
# (operation, arguments, request payload, reply data bytes d0..d3, result)
CURRENT_AND_MULTI_PURPOSE = [
    ("_Motion_getCurrentDriveSpeed", (0, 0), "00 32 01 00 00 00 00", U32, 2 ** 32 - 2),
    ("_Motion_getCurrentAcceleration", (0, 1), "00 33 02 00 00 00 00", "00 01 86 A0", 100000),
    ("_Motion_getMultiPurposeRegister0", (0, 2), "00 34 04 00 00 00 00", U32, -2),
    ("_Motion_getMultiPurposeRegister1", (0, 0), "00 35 01 00 00 00 00", "80 00 00 00", -2 ** 31),
    ("_Motion_getMultiPurposeRegister2", (0, 1), "00 36 02 00 00 00 00", "7F FF FF FF", 2 ** 31 - 1),
    ("_Motion_getMultiPurposeRegister3", (0, 3), "00 37 08 00 00 00 00", I32, -100000),
    ("_Motion_getCurrentTimer", (1, 3), "01 38 08 00 00 00 00", "80 00 00 00", 2 ** 31),
]
SET_AND_INTERPOLATION_VALUES = [
    ("_Motion_getMaxInterpolationPoint", (0, 1), "00 39 02 00 00 00 00", "00 00 03 E8", 1000),
    ("_Motion_getHelicalRotaionNumber", (0, 2), "00 3A 04 00 00 00 00", "AA BB 01 02", 258),
    ("_Motion_getHelicalCalculation", (1,), "01 3B 00 00 00 00 00", "00 00 01 00", 256),
    ("_Motion_getAcceleration", (0, 2), "00 43 04 00 00 00 00", "00 00 00 05", 5),
    ("_Motion_getInitialSpeed", (0, 0), "00 44 01 00 00 00 00", U32, 2 ** 32 - 2),
    ("_Motion_getDriveSpeed", (0, 3), "00 45 08 00 00 00 00", "00 00 27 10", 10000),
    ("_Motion_getDrivePulseNumberPoint", (0, 0), "00 46 01 00 00 00 00", "FF FF FC 18", 2 ** 32 - 1000),
    ("_Motion_getGeneralPurposeInput", (0, 1), "00 48 02 00 00 00 00", "00 00 00 36", 0x36),
]
MODE_REGISTERS = [
    ("_Motion_getWR1", (0, 0), "00 3D 01 00 00 00 00", "00 00 12 34", 0x1234),
    ("_Motion_getWR2", (0, 2), "00 3E 04 00 00 00 00", "00 00 01 02", 258),
    ("_Motion_getWR3", (0, 3), "00 3F 08 00 00 00 00", "99 99 FF FF", 65535),
    ("_Motion_getMultiPurposeRegisterMode", (0, 1), "00 40 02 00 00 00 00", "00 00 00 08", 8),
    ("_Motion_getPIOSignal1", (0, 3), "00 41 08 00 00 00 00", "00 00 55 05", 0x5505),
    ("_Motion_getPIOSignal2", (1, 0), "01 42 01 00 00 00 00", "00 00 0C 36", 0x0C36),
]
READ_REGISTERS = [
    ("_Motion_writeRR0", (0,), "00 E8 00 00 00 00 00", "09 09 12 34", 0x1234),
    ("_Motion_writeRR1", (1, 0), "01 E9 01 00 00 00 00", "00 00 00 01", 1),
    ("_Motion_writeRR2", (1, 3), "01 EA 08 00 00 00 00", "00 00 FF FF", 65535),
    ("_Motion_writeRR3", (0, 2, 1), "00 EB 04 00 00 00 01", "00 00 01 80", 0x180),
    ("_Motion_writeRR4", (0,), "00 EC 00 00 00 00 00", "00 00 00 36", 0x36),
    ("_Motion_writeRR5", (0,), "00 ED 00 00 00 00 00", "00 00 00 00", 0),
    ("_Motion_writeRR6", (2,), "02 EE 00 00 00 00 00", "00 00 80 00", 0x8000),
    ("_Motion_writeRR7", (0,), "00 EF 00 00 00 00 00", "00 00 00 07", 7),
]


@FORMS
@pytest.mark.parametrize("table", [CURRENT_AND_MULTI_PURPOSE, SET_AND_INTERPOLATION_VALUES, MODE_REGISTERS,
                                   READ_REGISTERS], ids=["current-mr", "set-values", "mode-registers", "rr"])
def test_request_bytes_and_decoding(form, table, make_chip):
    board, emu = make_chip()
    for name, args, payload, data, result in table:
        emu.script(vozid.MOTION, bytes.fromhex(payload[:8]) + bytes.fromhex(data))
        assert call(board, form, name, *args) == result, name
    assert payloads(emu) == [row[2] for row in table]


@FORMS
@pytest.mark.parametrize("name, args", [("_Motion_getMultiPurposeRegister3", (0, 3)), ("_Motion_getWR2", (0, 2)),
                                        ("_Motion_getHelicalRotaionNumber", (0, 0)), ("_Motion_writeRR0", (0,))])
@pytest.mark.parametrize("length, error", [(6, IndexError), (8, struct.error)])
def test_reply_of_another_length_fails_the_decoding(form, name, args, length, error, make_chip):
    board, emu = make_chip()
    if length < 7:
        emu.short_reply(vozid.MOTION, length)
    else:
        emu.long_reply(vozid.MOTION, b"\x00")
    with pytest.raises(error):
        call(board, form, name, *args)


@pytest.mark.parametrize("args, kwargs", [((0, 3, 10), {}), ((0, 3), {"timeout": 10})])
def test_blocking_read_hands_its_time_out_on(args, kwargs, make_chip, monkeypatch):
    board, emu = make_chip()
    seen = []
    original = vozid.Packet._echoPacketWithRetry

    def spy(self, cmd, data_out, timeout=5):
        seen.append(timeout)
        return original(self, cmd, data_out, timeout)

    monkeypatch.setattr(type(board), "_echoPacketWithRetry", spy)
    board._Motion_getMultiPurposeRegister3(*args, **kwargs)
    board._Motion_getMultiPurposeRegister3(0, 3)
    assert seen == [10, 3]


def test_reads_see_the_chip_registers(make_chip):
    board, emu = make_chip()
    board._Motion_writeWR2(0, 1, 0x1234)
    board._Motion_setMultiPurposeRegister3(0, 1, -7)
    board._Motion_setDrivePositionFinishPoint(0, 1, -1000)
    emu.state.motion.axis(0, 1).rr3 = [0x80, 0x100]
    assert board._Motion_getWR2(0, 1) == 0x1234
    assert board._Motion_getMultiPurposeRegister3(0, 1) == -7
    assert board._Motion_getDrivePulseNumberPoint(0, 1) == 2 ** 32 - 1000
    assert (board._Motion_writeRR3(0, 1, 0), board._Motion_writeRR3(0, 1, 1)) == (0x80, 0x100)
