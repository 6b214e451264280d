"""Analog output waveform generation: mode, rate, sample count and span, enabled channels, forms and their
parameters, and the open, start, stop and close of a port's generation, in both forms."""
import math
import struct
import time

import pytest

import vozid
from ao_board import FORMS, call, make_board, sent  # noqa: F401

E = vozid
h = bytes.fromhex

# (operation, arguments, requests, result) on the general board; setters answer with status 0.
EXCHANGES = [
    ("AO_setMode", (0, 2), [(0x2051, h("00 02"))], 0),
    ("AO_setSamplingRate", (1, 1000), [(0x2052, h("01 447A0000"))], 0),
    ("AO_setSamplingRate", (0, 15000), [(0x2052, h("00 466A6000"))], 0),
    ("AO_setSamplingRate", (0, 0.1), [(0x2052, h("00 3DCCCCCD"))], 0),
    ("AO_setSamplingRate", (0, 0), [(0x2052, h("00 00000000"))], 0),
    ("AO_setSamplingRate", (0, math.nan), [(0x2052, h("00 7FC00000"))], 0),   # only a rate above the limit is refused
    ("AO_setSamplingRate", (0, -1e39), [(0x2052, h("00 FF800000"))], 0),
    ("AO_setNumSamples", (0, 500), [(0x2053, h("00 000001F4"))], 0),
    ("AO_setNumSamples", (0, 0), [(0x2053, h("00 00000000"))], 0),
    ("_AO_setSpan", (0, 4), [(0x2050, h("00 04"))], 0),
    ("AO_getMode", (0,), [(0x2062, h("00"))], 0),
    ("AO_getState", (1,), [(0x2063, h("01"))], 0),
    ("AO_setEnableChannels", (0, [0, 2, 7]), [(0x2054, h("00 00 85"))], 0),
    ("AO_setEnableChannels", (0, []), [(0x2054, h("00 00 00"))], 0),
    ("AO_setEnableChannels", (0, [3, 3]), [(0x2054, h("00 00 08"))], 0),
    ("AO_getEnableChannels", (1,), [(0x2064, h("01 00"))], 0),
    ("AO_setForm", (0, 7, 3), [(0x2055, h("00 00 07 03"))], 0),
    ("AO_setFormParam", (1, 3, 1.0, 0.5, 100),
     [(0x2056, h("01 00 03 3F800000 3F000000 42C80000 00000000 3F000000"))], 0),
    ("AO_setFormParam", (0, 0, 1e39, -1e39, math.nan, 2, 0),
     [(0x2056, h("00 00 00 7F800000 FF800000 7FC00000 40000000 00000000"))], 0),
    ("AO_openStreaming", (0,), [(0x2048, h("00"))], [0, 1000.0]),
    ("AO_startStreaming", (1,), [(0x2049, h("01"))], 0),
    ("_AO_stopStreaming", (0,), [(0x204A, h("00"))], 0),
    ("AO_closeStreaming", (0,), [(0x204B, h("00"))], 0),
]


@FORMS
@pytest.mark.parametrize("name, args, requests, result", EXCHANGES, ids=[c[0] for c in EXCHANGES])
def test_exchange(form, name, args, requests, result, make_board):
    board, emu = make_board()
    assert call(board, form, name, *args) == result
    if name == "AO_startStreaming":
        emu.wait_requests(0x2049)
    assert sent(emu) == requests


# Every operation of this group with arguments its checks would refuse.
TIZO_NONE = [
    ("AO_setMode", (-1, 7)), ("AO_setSamplingRate", (9, 1e9)), ("AO_setNumSamples", (9, 1.5)),
    ("_AO_setSpan", (9, 5)), ("AO_getMode", (9,)), ("AO_getState", (9,)), ("AO_getEnableChannels", (9,)),
    ("AO_setForm", (9, 99, 7)), ("AO_setFormParam", (9, 99, "a", "b", "c")),
    ("AO_openStreaming", (9,)), ("AO_startStreaming", (9,)), ("_AO_stopStreaming", (9,)),
    ("AO_closeStreaming", (9,)),
]


@FORMS
@pytest.mark.parametrize("name, args", TIZO_NONE, ids=[c[0] for c in TIZO_NONE])
def test_tizo_returns_none_and_sends_nothing(form, name, args, make_board):
    board, emu = make_board("Tizo")
    assert call(board, form, name, *args) is None
    assert sent(emu) == []


@FORMS
def test_enable_channels_on_tizo_uses_the_slot(form, make_board):
    board, emu = make_board("Tizo")
    assert call(board, form, "AO_setEnableChannels", 4, [1]) == 0
    assert sent(emu) == [(0x2054, h("03 00 02"))]
    with pytest.raises(E.AOPortNotAvaliableError):
        call(board, form, "AO_setEnableChannels", 3, [1])   # slot 3 is port 2


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("AO_setMode", (99, 7), E.AOPortNotAvaliableError),
    ("AO_setMode", (0, 3), E.AOModeNotVaildError),
    ("AO_setMode", (0, 1.0), E.InputTypeNotCorrectError),
    ("AO_setSamplingRate", (0, 15000.5), E.AORateNotVaildError),
    ("AO_setSamplingRate", (0, "1"), E.InputTypeNotCorrectError),
    ("AO_setNumSamples", (0, 100.0), E.InputTypeNotCorrectError),
    ("_AO_setSpan", (0, 5), E.AOSpanNotVaildError),
    ("AO_getMode", ("0",), E.InputTypeNotCorrectError),
    ("AO_setEnableChannels", (0, (0, 1)), E.InputTypeNotCorrectError),
    ("AO_setEnableChannels", (0, [1, 9, "x"]), E.AOChannelNotAvaliableError),
    ("AO_setForm", (0, 0, 0), E.AOFormNotAvaliableError),
    ("AO_setForm", (0, 0, 4), E.AOFormNotAvaliableError),
    ("AO_setForm", (0, 0, 2.0), E.InputTypeNotCorrectError),
    ("AO_setForm", (0, 8, 1), E.AOChannelNotAvaliableError),
    ("AO_setFormParam", (0, 0, 1, "0.5", 100), E.InputTypeNotCorrectError),
    ("AO_setFormParam", (0, 0, 1, 0, 100, 0, None), E.InputTypeNotCorrectError),
    ("AO_openStreaming", (5,), E.AOPortNotAvaliableError),
    ("AO_startStreaming", (5,), E.AOPortNotAvaliableError),
    ("_AO_stopStreaming", (1.0,), E.InputTypeNotCorrectError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    board, emu = make_board()
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("name, args, cmd", [
    ("AO_setMode", (0, 1), 0x2051), ("AO_setSamplingRate", (0, 10), 0x2052), ("AO_setNumSamples", (0, 1), 0x2053),
    ("_AO_setSpan", (0, 1), 0x2050), ("AO_setEnableChannels", (0, [1]), 0x2054), ("AO_setForm", (0, 1, 1), 0x2055),
    ("AO_setFormParam", (0, 1, 1, 1, 1), 0x2056), ("_AO_stopStreaming", (0,), 0x204A),
    ("AO_closeStreaming", (0,), 0x204B),
])
@pytest.mark.parametrize("status, result", [(53, -7018), (99, -7028)])
def test_setter_status_is_mapped(form, name, args, cmd, status, result, make_board):
    board, emu = make_board()
    emu.status(cmd, status)
    assert call(board, form, name, *args) == result


@FORMS
@pytest.mark.parametrize("name, cmd, reply, result", [
    ("AO_getMode", 0x2062, h("00 02"), 2),
    ("AO_getState", 0x2063, h("00 09"), 9),          # no mapping: returned as received
    ("AO_getEnableChannels", 0x2064, h("35 35 85"), 0x85),
    ("AO_openStreaming", 0x2048, h("00 07 3DCCCCCD"), [7, struct.unpack(">f", h("3DCCCCCD"))[0]]),
])
def test_getters_return_reply_bytes(form, name, cmd, reply, result, make_board):
    board, emu = make_board()
    emu.script(cmd, reply)
    assert call(board, form, name, 0) == result


@FORMS
def test_open_streaming_rate_takes_every_byte_after_the_mode(form, make_board):
    board, emu = make_board()
    emu.script(0x2048, h("00 02 447A0000 00"))
    with pytest.raises(struct.error):
        call(board, form, "AO_openStreaming", 0)


@FORMS
def test_settings_reach_the_device(form, make_board):
    board, emu = make_board()
    assert call(board, form, "AO_setMode", 1, 1) == 0
    assert call(board, form, "AO_getMode", 1) == 1
    assert call(board, form, "AO_setSamplingRate", 1, 2000.5) == 0
    assert call(board, form, "AO_setNumSamples", 1, 70000) == 0
    assert call(board, form, "_AO_setSpan", 1, 2) == 0
    assert call(board, form, "AO_setEnableChannels", 1, [6, 1]) == 0
    assert call(board, form, "AO_getEnableChannels", 1) == 0x42
    assert call(board, form, "AO_setForm", 1, 6, 2) == 0
    assert call(board, form, "AO_setFormParam", 1, 6, 2.5, -1, 50, duty_cycle=0.25) == 0
    port = emu.state.ao.ports[1]
    assert (port.rate, port.num_samples, port.span, port.forms[6]) == (2000.5, 70000, 2, 2)
    assert port.params[6] == [2.5, -1.0, 50.0, 0.0, 0.25]


@FORMS
def test_generation_runs_through_its_states(form, make_board):
    board, emu = make_board()
    assert call(board, form, "AO_getState", 0) == 0
    assert call(board, form, "AO_setMode", 0, 2) == 0
    assert call(board, form, "AO_openStreaming", 0) == [2, 1000.0]
    assert call(board, form, "AO_getState", 0) == 1
    assert call(board, form, "AO_startStreaming", 0) == 0
    assert call(board, form, "AO_getState", 0) == 2   # the start went ahead on the same connection
    assert call(board, form, "_AO_stopStreaming", 0) == 0
    assert call(board, form, "AO_getState", 0) == 1
    assert call(board, form, "AO_closeStreaming", 0) == 0
    assert call(board, form, "AO_getState", 0) == 0


def test_an_n_samples_run_ends_by_itself(make_board):
    board, emu = make_board()
    board.AO_setMode(0, 1)
    board.AO_setSamplingRate(0, 1000)
    board.AO_setNumSamples(0, 50)
    board.AO_openStreaming(0)
    board.AO_startStreaming(0)
    emu.wait_requests(0x2049)
    assert board.AO_getState(0, 3) == 2
    time.sleep(0.1)
    assert board.AO_getState(0, 3) == 1


def test_frames_under_the_streaming_command_are_dropped(make_board):
    board, emu = make_board()
    board.AO_setMode(0, 2)
    board.AO_openStreaming(0)
    board.AO_startStreaming(0)
    emu.wait_requests(0x2049)
    for _ in range(200):                     # the device reports its progress while it runs
        emu.push(vozid.START_AO_STREAMING, h("00 02"))
    assert board.AO_getState(0, 3) == 2      # the exchanges go on beside them
    assert board._AO_stopStreaming(0) == 0
    strm = board.data_pool_strm
    assert vozid.START_AO_STREAMING not in strm or strm[vozid.START_AO_STREAMING].qsize() == 0
