"""Relay counters of the relay product, and its open and close that only name the product."""
import pytest

import vozid
from dio_board import CLASSES, FORMS, call, make_board, sent

h = bytes.fromhex


@FORMS
@pytest.mark.parametrize("args, payload, reply, result", [
    ((), "00 FF", "00 00 00 00 00 05 00 00 01 00", [5, 256]),
    ((3,), "00 03", "00 00 00 00 00 07", [7]),
    ((0,), "00 00", "00 00 FF FF FF FF", [2 ** 32 - 1]),
    ((-1,), "00 FF", "00 00 00 00 00 01 02 03 04", [1]),  # bytes short of a counter are ignored
    ((5,), "00 05", "00 00", []),
])
def test_relay_read_exchange(form, args, payload, reply, result, make_board):
    board, emu = make_board("CorraP")
    emu.script(vozid.RELAY_READ, h(reply))
    assert call(board, form, "Relay_read", *args) == result
    assert sent(emu) == [(6912, h(payload))]


@FORMS
def test_relay_read_decodes_the_device_counters(form, make_board):
    board, emu = make_board("CorraP")
    emu.state.relay.counters = [1, 2, 3, 70000, 5, 0xFFFFFFFF]
    assert call(board, form, "Relay_read") == [1, 2, 3, 70000, 5, 0xFFFFFFFF]
    assert call(board, form, "Relay_read", 3) == [70000]


@FORMS
@pytest.mark.parametrize("index, error", [
    (6, vozid.RelayCounterIndexError), (-2, vozid.RelayCounterIndexError),
    (1.0, vozid.InputTypeNotCorrectError), ("1", vozid.InputTypeNotCorrectError),
])
def test_bad_index_sends_nothing(form, index, error, make_board):
    board, emu = make_board("CorraP")
    with pytest.raises(error) as err:
        call(board, form, "Relay_read", index)
    assert sent(emu) == []
    if error is vozid.RelayCounterIndexError:
        assert str(err.value) == ("Error -7901: Please ensure that the relay counter index is restricted "
                                  "to the range of 0 to 5 or -1.")


def test_open_and_close_name_the_product(make_board):
    board, emu = make_board("CorraP")
    other = type("Other", (vozid.RelayModule, vozid.RelayModule_async), {})()
    assert (board.Relay_open(), board.Relay_close(timeout=9)) == (0, 0)
    assert (call(board, "async", "Relay_open"), call(board, "async", "Relay_close")) == (0, 0)
    assert (other.Relay_open(), call(other, "async", "Relay_close")) == (-1, -1)
    assert sent(emu) == []
    sub, _ = make_board("CorraP", cls=type("MyCorraP", (CLASSES["CorraP"],), {}))
    assert sub.Relay_open() == 0  # a script's subclass is still the product
