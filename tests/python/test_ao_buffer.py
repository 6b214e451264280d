"""Analog output: values pushed into the device's output buffer, the buffer initialised and its counters
read, in both forms."""
import math
import struct

import pytest

import vozid
from ao_board import FORMS, call, make_board, sent  # noqa: F401
from block_kit import Counted

E = vozid
h = bytes.fromhex


def f32(*values):
    return b"".join(struct.pack(">f", v) for v in values)


EXCHANGES = [
    # the count byte says 3 although two values follow: both reach the device as given
    ("AO_pushToBuffer", (0, 3, [1.0, -2.5]), [(0x2058, h("00 00 03 3F800000 C0200000"))], 0),
    ("AO_pushToBuffer", (1, 0, []), [(0x2058, h("01 00 00"))], 0),
    ("AO_pushToBuffer", (0, 13, [0.5] * 13), [(0x2058, h("00 00 0D") + f32(0.5) * 13)], 0),
    # values are not held to the port's voltage limits; beyond single precision they become infinities
    ("AO_pushToBuffer", (0, 3, [99, 1e39, math.nan]), [(0x2058, h("00 00 03 42C60000 7F800000 7FC00000"))], 0),
    ("AO_pushToBuffer", (0, 2, (1, 2)), [(0x2058, h("00 00 02 3F800000 40000000"))], 0),
    ("_AO_initialBuffer", (1,), [(202, h("01"))], [512, 0]),
    ("_AO_getCounters", (0,), [(204, h("00"))], [0, 0]),
    ("_AO_pushToBuffer", (0,), [], 0),
]


@FORMS
@pytest.mark.parametrize("name, args, requests, result", EXCHANGES, ids=[c[0] for c in EXCHANGES])
def test_exchange(form, name, args, requests, result, make_board):
    board, emu = make_board()
    assert call(board, form, name, *args) == result
    assert sent(emu) == requests


@FORMS
@pytest.mark.parametrize("name, args", [
    ("AO_pushToBuffer", (9, 99, "x")), ("_AO_initialBuffer", (9,)), ("_AO_getCounters", ("9",)),
    ("_AO_pushToBuffer", (9,)),
])
def test_tizo_returns_none_and_sends_nothing(form, name, args, make_board):
    board, emu = make_board("Tizo")
    assert call(board, form, name, *args) is None
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("AO_pushToBuffer", (1, 99, [1]), E.AOPortNotAvaliableError),   # the port first
    ("AO_pushToBuffer", (0, 14, [1]), E.AONumOfValuesNotVaildError),
    ("AO_pushToBuffer", (0, 2.0, [1]), E.InputTypeNotCorrectError),
    ("AO_pushToBuffer", (0, -1, [1]), E.InputDataNotInRangeError),
    ("AO_pushToBuffer", (0, 1, ["1"]), TypeError),
    ("AO_pushToBuffer", (0, 1, 5), TypeError),
    ("_AO_initialBuffer", (2,), E.AOPortNotAvaliableError),
    ("_AO_getCounters", (0.0,), E.InputTypeNotCorrectError),
    ("_AO_pushToBuffer", (2,), E.AOPortNotAvaliableError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    board, emu = make_board("TalloH")
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("values", [lambda: range(10**12), lambda: Counted(10**6, 0.5),
                                    lambda: (0.5 for _ in range(10**6))], ids=["range", "sequence", "generator"])
def test_more_values_than_a_frame_carries_are_refused_before_they_are_made(form, values, make_board):
    board, emu = make_board()
    values = values()
    with pytest.raises(E.InputDataNotInRangeError):
        call(board, form, "AO_pushToBuffer", 0, 3, values)
    if isinstance(values, Counted):
        assert values.taken == 0
    elif not isinstance(values, range):
        assert len(list(values)) > 10**6 - 2**15  # the generator was left nearly whole
    call(board, form, "AO_pushToBuffer", 0, 3, [0.5] * 16382)  # the most one frame carries goes out
    assert [len(p) for _, p in sent(emu)] == [3 + 4 * 16382]


@FORMS
@pytest.mark.parametrize("status, result", [(0, 0), (53, -7018), (99, -7028)])
def test_push_status_is_mapped(form, status, result, make_board):
    board, emu = make_board()
    emu.status(0x2058, status)
    assert call(board, form, "AO_pushToBuffer", 0, 1, [1]) == result


@FORMS
@pytest.mark.parametrize("name, cmd, reply, result", [
    ("_AO_initialBuffer", 202, h("00 000003E8 FF"), [1000, 255]),
    ("_AO_initialBuffer", 202, h("00 FFFFFFFF 01 99"), [4294967295, 1]),
    ("_AO_getCounters", 204, h("00 00000005 00000100"), [5, 256]),
    ("_AO_getCounters", 204, h("35 00000005 00000100 77"), [5, 256]),
])
def test_buffer_replies_decode(form, name, cmd, reply, result, make_board):
    board, emu = make_board()
    emu.script(cmd, reply)
    assert call(board, form, name, 0) == result


@FORMS
def test_the_buffer_fills_and_counts(form, make_board):
    board, emu = make_board()
    assert call(board, form, "AO_setEnableChannels", 0, [0, 1]) == 0
    assert call(board, form, "_AO_initialBuffer", 0) == [512, 3]
    assert call(board, form, "AO_pushToBuffer", 0, 2, [1, 2]) == 0
    assert call(board, form, "AO_pushToBuffer", 0, 3, [3, 4, 5]) == 0
    assert call(board, form, "_AO_getCounters", 0) == [2, 5]
    assert emu.state.ao.ports[0].buffer == [1.0, 2.0, 3.0, 4.0, 5.0]
    emu.state.ao.ports[0].buffer = [0.0] * 4095
    assert call(board, form, "AO_pushToBuffer", 0, 2, [1, 2]) == -7018   # the device refuses a full buffer
