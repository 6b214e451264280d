"""Drive register access: the read, write and digital-output frames, the SPI status flags, the port check and
the register accessors, both forms."""
import asyncio

import pytest

import vozid
from drive_board import FLAGS, FORMS, Board, call, flags, make_board, read_reply, traffic

pytestmark = pytest.mark.filterwarnings("ignore:Warning -8904")
h = bytes.fromhex

# (operation, arguments, scripted reply, frame sent, result)
FRAMES = [
    ("_Drive_read", (0, 0x35), h("00 04 C3 00 00 02 05"), h("02 00 04 1E 04 00 35 0D 0A"), [0, 0, 2, 5]),
    ("_Drive_write", (0, 0x2D, -1000), h("00 00"), h("02 00 09 1E 05 00 2D 04 FF FF FC 18 0D 0A"), 0),
    ("_Drive_write", (0, 0x27, 51200), h("00 00"), h("02 00 09 1E 05 00 27 04 00 00 C8 00 0D 0A"), 0),
    # values outside 32 bits go out as their low 32 bits
    ("_Drive_write", (0, 0x2D, (1 << 32) + 5), h("00 00"), h("02 00 09 1E 05 00 2D 04 00 00 00 05 0D 0A"), 0),
    ("_Drive_write", (0, 0x2D, -(1 << 31) - 1), h("00 00"), h("02 00 09 1E 05 00 2D 04 7F FF FF FF 0D 0A"), 0),
    ("_Drive_write", (0, 0x01, 7), h("00 0B"), h("02 00 09 1E 05 00 01 04 00 00 00 07 0D 0A"), 11),
    ("_Drive_writeDO", (2, 1, 1), h("FF FF FF"), h("02 00 06 EA 02 00 02 00 02 0D 0A"), 0),
    ("_Drive_writeDO", (2, 0, 0), h("00"), h("02 00 06 EA 02 00 01 00 00 0D 0A"), 0),
]


@FORMS
@pytest.mark.parametrize("name, args, reply, frame, result", FRAMES)
def test_register_frames(form, name, args, reply, frame, result, make_board):
    board, emu = make_board()
    cmd = {"_Drive_read": vozid.DRIVE_READ_REG, "_Drive_write": vozid.DRIVE_WRITE_REG}.get(name, vozid.SET_AND_WRITE_DO)
    emu.script(cmd, reply)
    assert call(board, form, name, *args) == result
    assert [r.raw for r in emu.requests()] == [frame]


@FORMS
def test_flags_exist_from_construction_and_follow_reads_only(form, make_board):
    board, emu = make_board()
    assert flags(board) == [0] * 8
    emu.script(vozid.DRIVE_READ_REG, read_reply(0, 0xC3))
    call(board, form, "_Drive_read", 0, 0x35)
    assert flags(board) == [1, 1, 0, 0, 0, 0, 1, 1]
    emu.script(vozid.DRIVE_WRITE_REG, h("00 00"))
    call(board, form, "_Drive_write", 0, 0x01, 0)
    call(board, form, "_Drive_writeDO", 2, 0, 1)
    assert flags(board) == [1, 1, 0, 0, 0, 0, 1, 1]
    emu.script(vozid.DRIVE_READ_REG, read_reply(0, 0x24))
    call(board, form, "_Drive_read", 0, 0x35)
    assert flags(board) == [0, 0, 1, 0, 0, 1, 0, 0]


def test_flags_keep_their_values_when_a_read_fails(make_board):
    board, emu = make_board()
    emu.script(vozid.DRIVE_READ_REG, read_reply(0, 0x40))
    board._Drive_read(0, 0x35)
    emu.silence(vozid.DRIVE_READ_REG)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board._Drive_read(0, 0x35, timeout=0.3)
    assert flags(board) == [0, 0, 0, 0, 0, 0, 1, 0]


@FORMS
@pytest.mark.parametrize("name, args, reply", [
    ("_Drive_read", (0, 0x21), h("00 04 00 00 00 01")),
    ("_Drive_write", (0, 0x21, 1), h("00")),
])
def test_short_reply_is_an_error(form, name, args, reply, make_board):
    board, emu = make_board()
    cmd = vozid.DRIVE_READ_REG if name == "_Drive_read" else vozid.DRIVE_WRITE_REG
    emu.script(cmd, reply)
    with pytest.raises(IndexError):
        call(board, form, name, *args)
    assert flags(board) == [0] * 8


@pytest.mark.parametrize("port, error, code", [
    (1, vozid.SVQKPortNotAvaliable, -8904),
    ("0", vozid.InputTypeNotCorrectError, -8012),
])
def test_port_check(port, error, code, make_board):
    board, emu = make_board()
    with pytest.raises(error) as err:
        board._checkSVQKPort(port)
    assert err.value.code == code
    assert board._checkSVQKPort(0) is True
    assert traffic(emu) == []


def test_spi_status_split(make_board):
    board, _ = make_board()
    assert board._Drive_getSPIStatus(0b10100101) == 0
    assert flags(board) == [1, 0, 1, 0, 0, 1, 0, 1]


# (accessor, arguments after the port, register, kind)
ACCESSORS = [
    ("_Drive_setGlobalConfig", (5,), 0x00, "w"),
    ("_Drive_setGlobalStatus", (5,), 0x01, "w"),
    ("_Drive_setRampMode", (2,), 0x20, "w"),
    ("_Drive_setVelocity", (-7,), 0x27, "w"),
    ("_Drive_setTargetPosition", (-1000,), 0x2D, "w"),
    ("_Drive_setLimitSwitch", (3,), 0x34, "w"),
    ("_Drive_setEncoderPosition", (1200,), 0x39, "w"),
    ("_Drive_setEncoderDirection", (-1,), 0x3A, "w"),
    ("_Drive_getGlobalConfig", (), 0x00, "r"),
    ("_Drive_getGlobalStatus", (), 0x01, "r"),
    ("_Drive_readCurrentPosition", (), 0x21, "r"),
    ("_Drive_readCurrentVelocity", (), 0x22, "r"),
    ("_Drive_getLimitSwitch", (), 0x34, "r"),
    ("_Drive_getRampStatus", (), 0x35, "r"),
    ("_Drive_readEncoderPosition", (), 0x39, "r"),
    ("_Drive_readEncoderDirection", (), 0x3A, "r"),
]


@FORMS
@pytest.mark.parametrize("name, args, reg, kind", ACCESSORS, ids=[a[0] for a in ACCESSORS])
def test_register_accessors(form, name, args, reg, kind, make_board):
    board, emu = make_board()
    emu.script(vozid.DRIVE_WRITE_REG, h("00 06"))
    emu.script(vozid.DRIVE_READ_REG, read_reply(0x12345678, 0x80))
    # the accessors check no port: a port the board lacks goes to the device as it is
    result = call(board, form, name, 3, *args)
    if kind == "w":
        assert (result, traffic(emu)) == (6, [("w", reg, args[0])])
        assert flags(board) == [0] * 8
    else:
        assert (result, traffic(emu)) == ([0x12, 0x34, 0x56, 0x78], [("r", reg)])
        assert flags(board)[7] == 1
    assert emu.requests()[0].payload[0] == 3


class Recording(Board):
    """Records how the register access is reached through the object."""
    def __init__(self):
        super().__init__()
        self.seen = []

    def _Drive_read(self, port, command, timeout=3):
        self.seen.append(("r", port, command, timeout))
        return vozid.DriveModule._Drive_read(self, port, command, timeout=timeout)

    def _Drive_write(self, port, command, data, timeout=3):
        self.seen.append(("w", port, command, data, timeout))
        return vozid.DriveModule._Drive_write(self, port, command, data, timeout=timeout)

    async def _Drive_write_async(self, *args):
        self.seen.append(("w",) + args)
        return await vozid.DriveModule_async._Drive_write_async(self, *args)


def test_blocking_accessors_hand_their_timeout_on(make_board):
    board, _ = make_board(Recording)
    board._Drive_setVelocity(0, 100, timeout=7)
    board._Drive_getLimitSwitch(0)
    board._Drive_setTargetPosition(0, -1000)
    assert board.seen == [("w", 0, 0x27, 100, 7), ("r", 0, 0x34, 3), ("w", 0, 0x2D, -1000, 3)]
    board.seen.clear()
    asyncio.run(board._Drive_setRampMode_async(0, 2))
    assert board.seen == [("w", 0, 0x20, 2)]


@FORMS
def test_limit_accessors_record_only(form, make_board):
    board, emu = make_board()
    md = board.axis.motion_dict
    assert call(board, form, "_Drive_setLimitEnable", 9, 0, 1) == 0
    assert (md["Forward Enable"], md["Reverse Enable"]) == (0, 1)
    assert call(board, form, "_Drive_setLimitPolarity", 9, 0) == 0
    assert (md["Forward Polarity"], md["Reverse Polarity"]) == (0, 0)
    assert traffic(emu) == []
