"""Analog input open and close with the gate of the decoding, per product path, and the pin-role check."""
import time

import pytest

import vozid
from ai_board import FORMS, call, make_board, sent  # noqa: F401
from emulator.blocks.ai import sample_bytes

IDLE, DI, ADC = 1, 2, 9


def markers(board):
    return [q.qsize() for q in board.ai_data_queue_list]


# (product, port, requests of an open, requests of a close)
PATHS = [
    ("CorraN", 7, [], []),
    ("CorraK", 7, [], []),
    ("SkyvaX", 7, [], []),
    ("Tizo", 7, [], []),
    ("Board", 0, [(176, b"\x00")], [(191, b"\x00")]),
    ("TalloH", 0, [(176, b"\x00")], [(191, b"\x00")]),
]


@FORMS
@pytest.mark.parametrize("product, port, opens, closes", PATHS, ids=[p[0] for p in PATHS])
def test_open_and_close_per_product(form, product, port, opens, closes, make_board):
    board, emu = make_board(product)
    assert call(board, form, "AI_open", port) == 0
    assert sent(emu) == opens
    if product == "CorraN":
        assert not hasattr(board, "ai_lock")
    else:
        assert not board.ai_lock.locked()
    emu.clear_log()
    assert call(board, form, "AI_close", port) == 0
    assert sent(emu) == closes
    if product != "CorraN":
        assert board.ai_lock.locked()
        assert markers(board) == [1] * len(board.ai_data_queue_list)


@FORMS
def test_request_path_checks_the_port_before_sending(form, make_board):
    board, emu = make_board("Board")
    for op in ("AI_open", "AI_close"):
        with pytest.raises(vozid.AIPortNotAvaliableError):
            call(board, form, op, 1)
        with pytest.raises(vozid.InputTypeNotCorrectError):
            call(board, form, op, 0.0)
    assert sent(emu) == []
    assert board.ai_lock.locked()


@FORMS
def test_refused_requests_return_the_code_and_leave_the_gate(form, make_board):
    board, emu = make_board("Board")
    emu.status(vozid.OPEN_AI, 52, times=1)
    assert call(board, form, "AI_open", 0) == -7017
    assert board.ai_lock.locked()
    assert call(board, form, "AI_open", 0) == 0
    emu.status(vozid.CLOSE_AI, 52, times=1)
    assert call(board, form, "AI_close", 0) == -7017
    assert not board.ai_lock.locked()
    assert markers(board) == [0]


@FORMS
@pytest.mark.parametrize("product", ["CorraK", "Board"])
def test_second_open_and_close_when_closed_are_harmless(form, product, make_board):
    board, emu = make_board(product)
    t0 = time.monotonic()
    assert call(board, form, "AI_close", 0) == 0   # never opened: returns without waiting
    assert call(board, form, "AI_close", 0) == 0
    assert call(board, form, "AI_open", 0) == 0
    assert call(board, form, "AI_open", 0) == 0    # a second open does not fail at the gate
    assert not board.ai_lock.locked()
    assert time.monotonic() - t0 < 2


def test_open_close_open_skips_the_markers_and_decodes_what_waited(make_board):
    board, emu = make_board("CorraK")
    board.AI_open(0)
    board.AI_close(0)
    emu.push(vozid.START_AI_STREAMING, b"\x00\x00" + sample_bytes(0, 0, 2))
    deadline = time.monotonic() + 5
    while board.ai_data_queue_list[0].qsize() < 2 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert board.ai_signal_queue_list[0].qsize() == 0   # the gate is closed: nothing decoded
    board.AI_open(0)
    assert board.ai_data_queue_list[0].qsize() == 0
    assert board.ai_signal_queue_list[0].qsize() == 2


@FORMS
@pytest.mark.parametrize("cells, roles, allow, requests, ok", [
    ({0: [(1, 5)]}, {1: {5: ADC}}, ["ADC"], [1], True),
    ({0: [(1, 5)]}, {1: {5: DI}}, ["ADC", "Idle"], [1], False),
    ({0: [(1, 5), (2, 3)]}, {1: {5: ADC}, 2: {3: IDLE}}, ["ADC", "Idle"], [1, 2], True),
    ({0: [(1, 5), (2, 3)]}, {1: {5: DI}, 2: {3: IDLE}}, ["ADC", "Idle"], [1], False),
    ({0: [(1, 5), (2, 3)]}, {1: {5: ADC}, 2: {3: DI}}, ["ADC"], [1, 2], False),
    ({0: [(1, 12)]}, {1: {}}, ["Idle"], [1], False),   # a pin past the roles the device reports
])
def test_pin_role_check(form, cells, roles, allow, requests, ok, make_board, capsys):
    board, emu = make_board("Board")
    board.ai_dict = cells
    for dport, pins in roles.items():
        codes = emu.state.dio.roles(dport)
        for pin, code in pins.items():
            codes[pin] = code
    capsys.readouterr()
    if ok:
        assert call(board, form, "_checkAIPinState", 0, allow) is True
        assert capsys.readouterr().out == ""
    else:
        with pytest.raises(vozid.AIPortNotAvaliableError):
            call(board, form, "_checkAIPinState", 0, allow)
        line = capsys.readouterr().out
        assert line.endswith(f" {allow}\n") and line.startswith("(")
    assert sent(emu) == [(vozid.GET_PIN_MODE_OF_SLOT, bytes((p,))) for p in requests]
