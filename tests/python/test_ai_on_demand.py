"""On-demand reads: one request per enabled chip select, volts rounded to 4 places; the 24-bit currents."""
import time

import pytest

import vozid
from ai_board import FORMS, call, make_board, sent  # noqa: F401

# Raw values whose volts the rounding rule decides (ties to even: 0x0200 and 0x0600 are exact halves).
RAW = [0x7FFF, 0x8000, 0x0001, 0xFFFF, 0x0200, 0x0600, 0x0000, 0x4000]
VOLTS_10 = [9.9997, -10.0, 0.0003, -0.0003, 0.1562, 0.4688, 0.0, 5.0]
VOLTS_5 = [4.9998, -5.0, 0.0002, -0.0002, 0.0781, 0.2344, 0.0, 2.5]
OTHER = [0x0100] * 8   # 0.0781 V each at 10/32768

CASES = [
    ("Board", 0, [0], [(181, b"\x00\x00")], VOLTS_10),
    ("Board", 0, [0, 2], [(181, b"\x00\x00"), (181, b"\x00\x02")], VOLTS_10 + [0.0781] * 8),
    ("Board", 0, [], [], []),
    ("SkyvaX", 0, [0, 1], [(189, b"\x00"), (189, b"\x00")], VOLTS_5 + VOLTS_5),
    ("Tizo", 1, [0], [(181, b"\x00\x00")], VOLTS_10),
    ("Tizo", 4, [1], [(181, b"\x03\x01")], [0.0] * 8),
]


@FORMS
@pytest.mark.parametrize("product, port, cs_list, requests, result", CASES)
def test_read_on_demand(form, product, port, cs_list, requests, result, make_board):
    board, emu = make_board(product)
    emu.state.ai.levels[(0, 0)] = RAW
    emu.state.ai.levels[(0, 2)] = OTHER
    board.chip_select_bit = cs_list
    assert call(board, form, "AI_readOnDemand", port) == result
    assert sent(emu) == requests


@FORMS
@pytest.mark.parametrize("product, port, error", [
    ("Board", 1, vozid.AIPortNotAvaliableError),
    ("Board", 0.0, vozid.InputTypeNotCorrectError),
    ("Tizo", 3, vozid.AIPortNotAvaliableError),   # slot 3 is port 2: not an AI port
])
def test_read_on_demand_refuses_a_bad_port_before_sending(form, product, port, error, make_board):
    board, emu = make_board(product)
    with pytest.raises(error):
        call(board, form, "AI_readOnDemand", port)
    assert sent(emu) == []


@FORMS
def test_read_on_demand_reply_length(form, make_board):
    board, emu = make_board("Board")
    emu.state.ai.levels[(0, 0)] = RAW
    emu.long_reply(vozid.READ_AI_ON_DEMAND, 5, times=1)
    assert call(board, form, "AI_readOnDemand", 0) == VOLTS_10
    emu.short_reply(vozid.READ_AI_ON_DEMAND, 17, times=1)
    with pytest.raises(IndexError):
        call(board, form, "AI_readOnDemand", 0)


def test_blocking_read_hands_its_timeout_to_each_request(make_board):
    board, emu = make_board("Board")
    board.chip_select_bit = [0, 1]
    emu.silence(vozid.READ_AI_ON_DEMAND)
    # Tries of 0.3 s: a try whose time went by while a busy machine held the thread up is not sent.
    t0 = time.monotonic()
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.AI_readOnDemand(0, timeout=0.9)
    assert time.monotonic() - t0 < 2.5   # its own limit of 0.9 s, not the default of 3 s
    assert len(sent(emu)) == 3   # three tries for the first chip select; nothing for the second


def raw24(values):
    return bytes((0, 0)) + b"".join(v.to_bytes(3, "big") for v in values)


@FORMS
@pytest.mark.parametrize("raw, currents", [
    ([0, 0x800000, 0xFFFFFF, 0x040000, 0x0C0000, 0x7FFFFF, 0xC00000, 0x400000],
     [-50.0, 0.0, 50.0, -48.438, -45.312, -0.0, 25.0, -25.0]),
    # high, middle and low bytes all differ, far enough apart that each byte's place shows after rounding
    ([0x12FF01, 0xAB01FE, 0x5AF00F, 0xE31FC8, 0x7C00FF, 0x80FF00, 0x3D02F1, 0xC4F503],
     [-42.58, 16.8, -14.477, 38.72, -1.561, 0.389, -26.167, 26.936]),
])
def test_read_24bit_currents(form, raw, currents, make_board):
    board, emu = make_board("CorraN")
    emu.state.ai.currents = raw
    got = call(board, form, "AI_readOnDemand", 0)
    assert [repr(v) for v in got] == [repr(v) for v in currents]   # the sign of -0.0 too
    assert sent(emu) == [(vozid.READAI24BIT, b"\x00\xff")]


@FORMS
@pytest.mark.parametrize("port, error", [(1, vozid.AIPortNotAvaliableError), (0.0, vozid.InputTypeNotCorrectError)])
def test_read_24bit_refuses_a_bad_port(form, port, error, make_board):
    board, emu = make_board("CorraN")
    with pytest.raises(error):
        call(board, form, "AI_readOnDemand", port)
    emu.short_reply(vozid.READAI24BIT, 25)
    with pytest.raises(IndexError):
        call(board, form, "AI_readOnDemand", 0)
    assert len(sent(emu)) == 1
