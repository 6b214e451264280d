"""SPI port control and settings, both forms: requests, statuses, argument errors, the SPI mode's two steps."""
import pytest

import vozid
from serial_board import FORMS, call, exchange, h, make_board, refused, role_query, sent  # noqa: F401

# (operation, arguments, requests (command, payload), reply payloads by command, result)
CASES = [
    ("SPI_open", (1,), [(160, "01")], {160: ["01 00"]}, 0),
    ("SPI_open", (2,), [(160, "02")], {160: ["02 16"]}, -7006),
    ("SPI_close", (1,), [(164, "01")], {164: ["05 00"]}, 0),
    ("SPI_reset", (2,), [(165, "02")], {165: ["02 63"]}, -7028),
    ("SPI_setDataSize", (1, 1), [(166, "01 01")], {166: ["01 00"]}, 0),
    ("SPI_setFirstBit", (2, 1), [(167, "02 01")], {167: ["02 16 00"]}, -7006),
    ("SPI_setPrescaler", (1, 2), [(168, "01 00 02")], {168: ["01 00"]}, 0),
    ("SPI_setPrescaler", (1, 256), [(168, "01 01 00")], {168: ["01 00"]}, 0),
    ("_SPI_setCPOL", (1, 5), [(169, "01 05")], {169: ["01 00"]}, 0),
    ("_SPI_setCPHA", (7, 1), [(170, "07 01")], {170: ["07 0A"]}, -7000),
    ("SPI_setMode", (1, 0), [(169, "01 00"), (170, "01 00")], {}, 0),
    ("SPI_setMode", (1, 1), [(169, "01 00"), (170, "01 01")], {169: ["01 16"]}, -7006),
    ("SPI_setMode", (2, 2), [(169, "02 01"), (170, "02 00")], {170: ["02 0A"]}, -7000),
    ("SPI_setMode", (2, 3), [(169, "02 01"), (170, "02 01")], {}, 0),
    # Both steps fail: the first step's code, never a mix of the two.
    ("SPI_setMode", (1, 3), [(169, "01 01"), (170, "01 01")], {169: ["01 16"], 170: ["01 0A"]}, -7006),
]


@FORMS
@pytest.mark.parametrize("name, args, requests, replies, result", CASES, ids=[c[0] for c in CASES])
def test_exchange(form, name, args, requests, replies, result, make_board):
    board, emu = make_board()
    got, _ = exchange(board, emu, form, name, args, replies)
    assert got == result
    roles = [role_query(2 if args[0] == 1 else 3)] if name == "SPI_open" else []
    assert sent(emu) == roles + [(c, h(p)) for c, p in requests]


def test_frames_on_the_wire(make_board):
    board, emu = make_board()
    board.SPI_open(1)
    board.SPI_close(1)
    board.SPI_reset(1)
    board.SPI_setDataSize(1, 1)
    board.SPI_setPrescaler(1, 256)
    board.SPI_setMode(1, 2)
    assert [r.raw for r in emu.requests()][1:] == [
        h("02 00 02 A0 01 0D 0A"), h("02 00 02 A4 01 0D 0A"), h("02 00 02 A5 01 0D 0A"), h("02 00 03 A6 01 01 0D 0A"),
        h("02 00 04 A8 01 01 00 0D 0A"), h("02 00 03 A9 01 01 0D 0A"), h("02 00 03 AA 01 00 0D 0A")]


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("SPI_open", (1,), vozid.SPIPortNotAvaliableError),      # the board has only port 2
    ("SPI_close", ("2",), vozid.InputTypeNotCorrectError),
    ("SPI_reset", (3,), vozid.SPIPortNotAvaliableError),
    ("SPI_setDataSize", (2, 2), vozid.SPIDataSizeNotVaildError),
    ("SPI_setFirstBit", (2, 2), vozid.SPIFirstBitNotVaildError),
    ("SPI_setPrescaler", (2, 3), vozid.SPIPrescalerNotVaildError),
    ("SPI_setPrescaler", (2, 512), vozid.SPIPrescalerNotVaildError),
    ("SPI_setMode", (2, 4), vozid.SPIModeNotVaildError),
    ("SPI_setMode", (1, 4), vozid.SPIPortNotAvaliableError),
    ("_SPI_setCPOL", (2, 256), ValueError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    refused(*make_board("OneSPI"), form, name, args, error)


@FORMS
def test_open_refused_while_a_pin_serves_another_role(form, make_board):
    board, emu = make_board()
    emu.state.dio.roles(3)[4] = 5   # I2C
    with pytest.raises(vozid.SPIPortNotAvaliableError):
        call(board, form, "SPI_open", 2)
    assert sent(emu) == [role_query(3)]
    emu.state.dio.roles(3)[4] = 3   # DO
    assert call(board, form, "SPI_open", 2) == 0
    assert emu.state.spi.ports[2].open


@FORMS
def test_mode_reaches_the_device_and_the_loop_back(form, make_board):
    board, emu = make_board()
    spi = emu.state.spi
    spi.peer_mode = 3
    assert call(board, form, "SPI_open", 1) == 0
    assert call(board, form, "SPI_readAndWrite", 1, [0x81, 0x01]) == [0x03, 0x02]   # slipped by one bit
    assert call(board, form, "SPI_setMode", 1, 3) == 0
    assert (spi.ports[1].settings["cpol"], spi.ports[1].settings["cpha"]) == (1, 1)
    assert call(board, form, "SPI_readAndWrite", 1, [0x81, 0x01]) == [0x81, 0x01]
    assert call(board, form, "SPI_setFirstBit", 1, 1) == 0
    assert call(board, form, "SPI_readAndWrite", 1, [0x01]) == [0x80]
    assert call(board, form, "SPI_reset", 1) == 0
    assert spi.ports[1].settings["first_bit"] == 0 and spi.ports[1].settings["cpol"] == 0


def test_blocking_mode_hands_its_timeout_to_both_steps(make_board):
    board, emu = make_board()
    emu.delay(169, 0.8, times=1)
    emu.delay(170, 0.8, times=1)
    # Tries of 0.9 / 3 s miss a reply 0.8 s late and send again; the default tries of 1 s would wait for it.
    # (A host starved past a try may see the resend's reply late too, and send once more.)
    assert board.SPI_setMode(1, 1, 0.9) == 0
    sends = [c for c, _ in sent(emu)]
    assert sends == sorted(sends) and 2 <= sends.count(169) <= 3 and 2 <= sends.count(170) <= 3, sends


def test_mode_stops_when_the_polarity_step_times_out(make_board):
    board, emu = make_board()
    emu.silence(169)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.SPI_setMode(1, 1, timeout=0.15)
    assert {c for c, _ in sent(emu)} == {169}
