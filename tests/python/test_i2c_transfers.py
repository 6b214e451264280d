"""I2C reads and writes, both forms: requests, reply decoding, statuses, argument errors, the emulated targets."""

import pytest

import vozid
from block_kit import late_replies_in
from serial_board import FORMS, call, exchange, h, make_board, refused, sent  # noqa: F401

# (operation, arguments, request (command, payload), reply payload, result)
CASES = [
    ("I2C_write", (1, 0x50, [0x10, 0x20]), (146, "01 50 02 10 20"), "01 50 02 00", 0),
    ("I2C_write", (1, 0x50, []), (146, "01 50 00"), "01 50 00 00", 0),
    ("I2C_write", (2, 0x48, [1]), (146, "02 48 01 01"), "09 09 09 15 00", -7005),
    ("I2C_write", (2, 0x48, [1]), (146, "02 48 01 01"), "02 48 01 63", -7028),
    ("I2C_read", (1, 0x50, 2), (145, "01 50 02"), "01 50 02 AA BB", [0xAA, 0xBB]),
    ("I2C_read", (1, 0x50, 0), (145, "01 50 00"), "01 50 00", []),
    ("I2C_read", (1, 0x50, 4), (145, "01 50 04"), "01 50", []),
    ("I2C_read", (2, 0x10, 4), (145, "02 10 04"), "02 10 04 01 02", [1, 2]),
    ("I2C_read", (2, 0x10, 1), (145, "02 10 01"), "02 10 01 15", [0x15]),   # no status is looked for
]


@FORMS
@pytest.mark.parametrize("name, args, request_, reply, result", CASES, ids=[c[0] for c in CASES])
def test_exchange(form, name, args, request_, reply, result, make_board):
    board, emu = make_board()
    got, _ = exchange(board, emu, form, name, args, {request_[0]: [reply]})
    assert got == result
    assert sent(emu) == [(request_[0], h(request_[1]))]


def test_frames_on_the_wire(make_board):
    board, emu = make_board()
    board.I2C_read(1, 0x50, 2)
    board.I2C_write(1, 0x50, [0x10, 0x20])
    board.I2C_write(1, 0x50, [])
    assert [r.raw for r in emu.requests()] == [h("02 00 04 91 01 50 02 0D 0A"), h("02 00 06 92 01 50 02 10 20 0D 0A"),
                                               h("02 00 04 92 01 50 00 0D 0A")]


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("I2C_write", (1, 0x50, (1, 2)), vozid.InputTypeNotCorrectError),
    ("I2C_write", (1, 0x50, "ab"), vozid.InputTypeNotCorrectError),
    ("I2C_write", (1, "80", [1]), vozid.InputTypeNotCorrectError),
    ("I2C_write", (3, 0x50, (1,)), vozid.I2CPortNotAvaliableError),
    ("I2C_write", (1, 0x50, [300]), ValueError),
    ("I2C_write", (1, 0x50, [0] * 256), ValueError),
    ("I2C_write", (1, 0x150, [0]), ValueError),
    ("I2C_write", (1, 0x50, [1.5]), TypeError),
    ("I2C_read", (1, "80", 2), vozid.InputTypeNotCorrectError),
    ("I2C_read", (1, 0x50, 2.0), vozid.InputTypeNotCorrectError),
    ("I2C_read", (0, "80", 2.0), vozid.I2CPortNotAvaliableError),
    ("I2C_read", (1, 0x50, 256), ValueError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    refused(*make_board(), form, name, args, error)


@FORMS
def test_targets_on_the_bus(form, make_board):
    board, emu = make_board()
    # A port that is not open answers the I2C error on writes and no data on reads.
    assert call(board, form, "I2C_write", 1, 0x50, [0x10, 1, 2, 3]) == -7005
    assert call(board, form, "I2C_read", 1, 0x50, 3) == []
    assert call(board, form, "I2C_open", 1) == 0
    assert call(board, form, "I2C_write", 1, 0x50, [0x10, 1, 2, 3]) == 0
    assert call(board, form, "I2C_write", 1, 0x50, [0x11]) == 0
    assert call(board, form, "I2C_read", 1, 0x50, 3) == [2, 3, 0]
    assert call(board, form, "I2C_read", 1, 0x48, 3) == [0x19, 0x80, 0x19]
    # Nobody answers at 0x33.
    assert call(board, form, "I2C_write", 1, 0x33, [1]) == -7005
    assert call(board, form, "I2C_read", 1, 0x33, 2) == []


def test_a_late_reply_never_answers_a_later_read(make_board):
    board, emu = make_board()
    board.I2C_open(1)
    emu.script(145, *[h("01 50 01 EE")] * 3)
    emu.delay(145, 0.45)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.I2C_read(1, 0x50, 1, timeout=0.3)
    emu.clear_faults()
    late_replies_in(board, emu)
    emu.state.i2c.targets[0x50].data[0] = 0x42
    board.I2C_write(1, 0x50, [0])
    assert board.I2C_read(1, 0x50, 1) == [0x42]
