"""SPI writes, reads and full-duplex transfers, both forms: requests, reply decoding, statuses, argument errors."""
import pytest

import vozid
from serial_board import FORMS, call, exchange, h, make_board, refused, sent  # noqa: F401

# (operation, arguments, request (command, payload), reply payload, result)
CASES = [
    ("SPI_write", (1, [0x9F, 0x00]), (162, "01 02 9F 00"), "01 02 00", 0),
    ("SPI_write", (1, []), (162, "01 00"), "07 07 00 09", 0),
    ("SPI_write", (2, [1]), (162, "02 01 01"), "02 01 16", -7006),
    ("SPI_write", (2, [1]), (162, "02 01 01"), "02 01 63", -7028),
    ("SPI_read", (2, 4), (161, "02 04"), "02 04 B2 B3 B4 B5", [0xB2, 0xB3, 0xB4, 0xB5]),
    ("SPI_read", (2, 4), (161, "02 04"), "02 04", []),
    ("SPI_read", (2, 4), (161, "02 04"), "02", []),
    ("SPI_readAndWrite", (1, [1, 2, 3]), (163, "01 03 01 02 03"), "01 03 09 08", [9, 8]),
    ("SPI_readAndWrite", (1, [1, 2, 3]), (163, "01 03 01 02 03"), "01 03 16 01 02 03", [0x16, 1, 2, 3]),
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
    board.SPI_write(1, [0x9F, 0x00])
    board.SPI_read(2, 4)
    assert [r.raw for r in emu.requests()] == [h("02 00 05 A2 01 02 9F 00 0D 0A"), h("02 00 03 A1 02 04 0D 0A")]


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("SPI_write", (1, (1, 2)), vozid.InputTypeNotCorrectError),
    ("SPI_write", (1, b"\x01"), vozid.InputTypeNotCorrectError),
    ("SPI_write", (3, (1,)), vozid.SPIPortNotAvaliableError),
    ("SPI_write", (1, [300]), ValueError),
    ("SPI_write", (1, [0] * 256), ValueError),
    ("SPI_read", (2, 4.0), vozid.InputTypeNotCorrectError),
    ("SPI_read", (2, -1), ValueError),
    ("SPI_readAndWrite", (1, "ab"), vozid.InputTypeNotCorrectError),
    ("SPI_readAndWrite", (1, [-1]), ValueError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    refused(*make_board(), form, name, args, error)


@FORMS
def test_loop_back(form, make_board):
    board, emu = make_board()
    assert call(board, form, "SPI_write", 2, [5, 6]) == -7006   # not open
    assert call(board, form, "SPI_open", 2) == 0
    assert call(board, form, "SPI_write", 2, [5, 6]) == 0
    assert call(board, form, "SPI_read", 2, 3) == [5, 6, 0]
    assert call(board, form, "SPI_readAndWrite", 2, [0x10, 0x20, 0x30]) == [0x10, 0x20, 0x30]
    assert call(board, form, "SPI_close", 2) == 0
    assert call(board, form, "SPI_read", 2, 3) == []
