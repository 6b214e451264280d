"""Drive status reads: velocity, encoder and logical positions, alarm, limit and move status, both forms."""
import pytest

import vozid
from drive_board import FORMS, Board, call, flags, make_board, read_reply, traffic

pytestmark = pytest.mark.filterwarnings("ignore:Warning -8904")
h = bytes.fromhex
READ = vozid.DRIVE_READ_REG

# (operation, value bytes of the replies in turn, registers read, result)
CASES = [
    ("Drive_readCurrentVelocity", ["FF FF FC 18"], [0x22], -1000),
    ("Drive_readCurrentVelocity", ["00 00 C8 00"], [0x22], 51200),
    ("Drive_readEncoderPosition", ["00 00 03 E8", "00 00 07 D0"], [0x39, 0x21], [1000, 2000]),
    ("Drive_readEncoderPosition", ["FF FF FF FF", "80 00 00 00"], [0x39, 0x21], [-1, -(1 << 31)]),
    ("Drive_getAlarmStatus", ["00 00 10 00"], [0x01], 1),
    ("Drive_getAlarmStatus", ["00 00 00 04"], [0x01], 1),
    ("Drive_getAlarmStatus", ["00 00 00 02"], [0x01], 1),
    ("Drive_getAlarmStatus", ["00 00 00 01"], [0x01], 0),
    ("Drive_getAlarmStatus", ["FF FF EF F9"], [0x01], 0),
    ("Drive_getMoveStatus", ["00 00 04 00"], [0x35], 1),
    ("Drive_getMoveStatus", ["00 00 00 04"], [0x35], 0),
    ("Drive_getMoveStatus", ["FF FF FB FF"], [0x35], 0),
]


@FORMS
@pytest.mark.parametrize("name, values, regs, result", CASES, ids=[c[0] for c in CASES])
def test_status_reads(form, name, values, regs, result, make_board, capsys):
    board, emu = make_board()
    emu.script(READ, *[bytes((0, 4, 0x40 >> k)) + h(v) for k, v in enumerate(values)])
    assert call(board, form, name, 0) == result
    assert traffic(emu) == [("r", reg) for reg in regs]
    # the flags are those of the last reply
    assert flags(board)[6 - len(values) + 1] == 1 and sum(flags(board)) == 1
    printed = capsys.readouterr().out
    if name == "Drive_getMoveStatus" and form == "sync":
        assert printed == "[" + ", ".join(str(b) for b in h(values[0])) + "]\n"
    else:
        assert printed == ""


@FORMS
def test_limit_status_answers_from_the_last_read(form, make_board):
    board, emu = make_board()
    assert call(board, form, "Drive_getLimitStatus", 0) == [0, 0]
    emu.script(READ, read_reply(0, 0x40), read_reply(0, 0x80))
    board._Drive_read(0, 0x35)
    assert call(board, form, "Drive_getLimitStatus", 0) == [1, 0]
    call(board, form, "_Drive_getRampStatus", 0)
    assert call(board, form, "Drive_getLimitStatus", 0) == [0, 1]
    assert traffic(emu) == [("r", 0x35), ("r", 0x35)]


@FORMS
def test_in_position_status_answers_from_the_last_read(form, make_board):
    board, emu = make_board()
    emu.script(READ, read_reply(0, 0x20))
    call(board, form, "_Drive_getGlobalStatus", 0)
    assert call(board, form, "_Drive_getInpositionStatus", 0) == 1
    assert len(emu.requests()) == 1


def test_refused_port_prints_no_move_status(make_board, capsys):
    board, emu = make_board()
    with pytest.raises(vozid.SVQKPortNotAvaliable):
        board.Drive_getMoveStatus(1)
    assert "[" not in capsys.readouterr().out
    assert traffic(emu) == []


class Recording(Board):
    def __init__(self):
        super().__init__()
        self.timeouts = []

    def _Drive_read(self, port, command, timeout=3):
        self.timeouts.append(timeout)
        return vozid.DriveModule._Drive_read(self, port, command, timeout=timeout)


def test_blocking_reads_hand_their_timeout_on(make_board, capsys):
    board, _ = make_board(Recording)
    board.Drive_readEncoderPosition(0, timeout=7)
    board.Drive_getMoveStatus(0)
    board.Drive_getAlarmStatus(0, 5)
    assert board.timeouts == [7, 7, 3, 5]


def test_second_read_failing_loses_the_first(make_board):
    board, emu = make_board()
    emu.script(READ, read_reply(5, 0x80), None, None, None)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.Drive_readEncoderPosition(0, timeout=0.3)
    assert flags(board)[7] == 1
