"""Acquisition settings: mode, sample count, sampling rate and enabled chip selects."""
import asyncio

import pytest

import vozid
from ai_board import FORMS, call, make_board, sent  # noqa: F401

h = bytes.fromhex

# (product, operation, arguments, request)
CASES = [
    ("Board", "AI_setMode", (0, 2), (178, h("00 02"))),
    ("Tizo", "AI_setMode", (1, 0), (178, h("00 00"))),
    ("Board", "AI_setNumSamples", (0, 100000), (179, h("00 00 01 86 A0"))),
    ("Tizo", "AI_setNumSamples", (4, 7), (179, h("03 00 00 00 07"))),
    ("Board", "AI_setSamplingRate", (0, 1000.0), (177, h("00 44 7A 00 00"))),
    ("Board", "AI_setSamplingRate", (0, 0), (177, h("00 00 00 00 00"))),
    ("Board", "AI_setSamplingRate", (0, -5), (177, h("00 C0 A0 00 00"))),
    ("Tizo", "AI_enableCS", (1, [2, 0]), (180, h("00 05"))),
    ("Tizo", "AI_enableCS", (1, [1, 1]), (180, h("00 02"))),
    ("Board", "AI_enableCS", (0,), (180, h("00 01"))),
    ("Board", "AI_enableCS", (0, []), (180, h("00 00"))),
    ("Tizo", "AI_enableCS", (4, [0, 1, 2]), (180, h("03 07"))),
]


@FORMS
@pytest.mark.parametrize("product, name, args, request_", CASES)
def test_setting_requests_and_status(form, product, name, args, request_, make_board):
    board, emu = make_board(product)
    assert call(board, form, name, *args) == 0
    assert sent(emu) == [request_]
    emu.clear_log()
    emu.state.ai.status = 52
    assert call(board, form, name, *args) == -7017


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("AI_setMode", (0, 3), vozid.AIModeNotAvaliableError),
    ("AI_setMode", (1, 3), vozid.AIPortNotAvaliableError),           # the port is tested first
    ("AI_setNumSamples", (1, 2.0), vozid.InputTypeNotCorrectError),  # the count is tested first
    ("AI_setNumSamples", (1, 5), vozid.AIPortNotAvaliableError),
    ("AI_setNumSamples", (0, -1), vozid.InputDataNotInRangeError),
    ("AI_setNumSamples", (0, 2 ** 32), vozid.InputDataNotInRangeError),
    ("AI_setSamplingRate", (0, 20000.5), vozid.AIRateNotVaildError),
    ("AI_setSamplingRate", (0, "1"), vozid.InputTypeNotCorrectError),
    ("AI_enableCS", (0, [0, 3]), vozid.AICSNotAvaliableError),
    ("AI_enableCS", (1, [0]), vozid.AIPortNotAvaliableError),
])
def test_setting_checks_refuse_before_sending(form, name, args, error, make_board):
    board, emu = make_board("Board")
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []
    assert board.chip_select_bit == [0]


@FORMS
def test_chip_selects_bound_the_rate_and_are_kept_as_a_copy(form, make_board):
    board, emu = make_board("Tizo")
    chosen = [0, 1, 2]
    assert call(board, form, "AI_setSamplingRate", 1, 12000) == 0  # accepted under [0], not tested again
    assert call(board, form, "AI_enableCS", 1, chosen) == 0
    chosen.append(7)
    assert board.chip_select_bit == [0, 1, 2]
    assert call(board, form, "AI_setSamplingRate", 1, 4000) == 0
    with pytest.raises(vozid.AIRateNotVaildError):
        call(board, form, "AI_setSamplingRate", 1, 4000.5)
    assert call(board, form, "AI_enableCS", 1, []) == 0
    with pytest.raises(vozid.InputDataNotInRangeError):
        call(board, form, "AI_setSamplingRate", 1, 1)
    assert [r.cmd for r in emu.requests()] == [177, 180, 177, 180]


@FORMS
def test_chip_selects_without_a_queue_are_read_on_demand_but_not_streamed(form, make_board):
    board, emu = make_board("CorraK")   # one sample queue: port 0, chip select 0
    emu.state.ai.levels[(0, 0)] = [0x4000] * 8
    emu.state.ai.levels[(0, 2)] = [0x0100] * 8
    assert call(board, form, "AI_enableCS", 0, [2, 0]) == 0
    assert call(board, form, "AI_readOnDemand", 0) == [0.0781] * 8 + [5.0] * 8
    assert sent(emu) == [(180, h("00 05")), (181, h("00 02")), (181, h("00 00"))]
    with pytest.raises(vozid.AICSNotAvaliableError):
        call(board, form, "AI_readStreaming", 0, 1)
    assert board.chip_select_bit == [2, 0]


@FORMS
def test_enable_cs_keeps_the_list_when_the_device_refuses(form, make_board):
    board, emu = make_board("Tizo")
    emu.state.ai.status = 52
    assert call(board, form, "AI_enableCS", 1, [2, 0]) == -7017
    assert board.chip_select_bit == [2, 0]
    emu.silence(vozid.SET_AI_ENABLED_CS)
    vozid.PACKET_TIMEOUT = 5
    with pytest.raises((vozid.ReceivePacketTimeoutError, asyncio.TimeoutError)):
        if form == "sync":
            board.AI_enableCS(1, [1], timeout=0.03)
        else:
            asyncio.run(asyncio.wait_for(board.AI_enableCS_async(1, [1]), 0.1))
    assert board.chip_select_bit == [1]
