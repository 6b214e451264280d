"""Start-up states of a port and the role of a whole port, both forms."""
import pytest

import vozid
from dio_board import FORMS, call, make_board, sent

h = bytes.fromhex
ONES8 = [1] * 8

# (product, operation, arguments, scripted reply or None, command, request payload, result)
CASES = [
    ("Board", "DIO_loadStartup", (2,), "00 00 05 00 01 00 04", 224, "02 01 01 01 01 01 01",
     ([1, 0, 1, 0, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0, 0, 0], [0, 0, 1, 0, 0, 0, 0, 0])),
    ("Board", "DIO_loadStartup", (0,), "09 FF FF 00 0F 00 05 77", 224, "00 01 01 01 01 01 01",
     (ONES8, [1, 1, 1, 1, 0, 0, 0, 0], [1, 0, 1, 0, 0, 0, 0, 0])),
    ("Tizo", "DIO_loadStartup", (0,), "00 00 FF 00 0F 00 05", 224, "00 01 01 01 01 01 01",
     (ONES8 + [0] * 4, [1, 1, 1, 1] + [0] * 8, [1, 0, 1] + [0] * 9)),
    ("Board", "DIO_saveStartup", (0, 0x00FF, 0x000F, 0x0005), None, 225, "00 00 FF 00 0F 00 05", 0),
    ("Board", "DIO_saveStartup", (7, 0, 0, 0), None, 225, "07 00 00 00 00 00 00", 0),  # no port check
    ("Board", "DIO_setPortIdle", (0,), None, 237, "00 00", 0),
    ("Board", "DIO_setPortDI", (1,), None, 235, "01 00", 0),
    ("Board", "DIO_setPortDO", (0,), None, 236, "00 00", 0),
    ("CorraM", "DIO_setPortDI", (1,), None, 235, "01 00", 0),
    ("Tizo", "DIO_setPortDI", (1,), None, 235, "01 00", 0),  # the port number travels unchanged
]


@FORMS
@pytest.mark.parametrize("product, name, args, reply, cmd, payload, result", CASES, ids=[c[1] for c in CASES])
def test_startup_and_port_role_exchange(form, product, name, args, reply, cmd, payload, result, make_board):
    board, emu = make_board(product)
    if reply is not None:
        emu.script(cmd, h(reply))
    assert call(board, form, name, *args) == result
    assert sent(emu) == [(cmd, h(payload))]


@FORMS
def test_a_saved_state_loads_back(form, make_board):
    board, emu = make_board()
    assert call(board, form, "DIO_saveStartup", 1, 0x0003, 0x0001, 0x0001) == 0
    assert call(board, form, "DIO_loadStartup", 1) == ([1, 1] + [0] * 6, [1] + [0] * 7, [1] + [0] * 7)


@FORMS
@pytest.mark.parametrize("status, code", [(0, 0), (50, -7015), (99, -7028)])
@pytest.mark.parametrize("name, args", [("DIO_saveStartup", (0, 1, 1, 1)), ("DIO_setPortIdle", (0,)),
                                        ("DIO_setPortDI", (0,)), ("DIO_setPortDO", (0,))])
def test_status_byte_becomes_returned_code(form, name, args, status, code, make_board):
    board, emu = make_board()
    emu.state.dio.status = status
    assert call(board, form, name, *args) == code


@FORMS
def test_port_roles_change_the_pin_roles(form, make_board):
    board, emu = make_board()
    call(board, form, "DIO_setPortDO", 0)
    assert emu.state.pin_roles[0] == [3] * 8
    with pytest.raises(vozid.DIPortNotAvaliableError):
        call(board, form, "DI_openPins", 0, [1])
    call(board, form, "DIO_setPortIdle", 0)
    assert call(board, form, "DI_openPins", 0, [1]) == 0


@FORMS
@pytest.mark.parametrize("product, name, args, error", [
    ("CorraM", "DIO_setPortIdle", (1,), vozid.DOPortNotAvaliableError),  # only in the input map
    ("CorraM", "DIO_setPortDO", (1,), vozid.DOPortNotAvaliableError),
    ("CorraM", "DIO_setPortDI", (0,), vozid.DIPortNotAvaliableError),
    ("Board", "DIO_setPortDI", ("0",), vozid.InputTypeNotCorrectError),
    ("Board", "DIO_saveStartup", (0, 0x10000, 0, 0), vozid.InputDataNotInRangeError),
    ("Board", "DIO_saveStartup", (0, 0, -1, 0), vozid.InputDataNotInRangeError),
])
def test_argument_errors_send_nothing(form, product, name, args, error, make_board):
    board, emu = make_board(product)
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@FORMS
def test_short_load_reply_raises(form, make_board):
    board, emu = make_board()
    emu.script(224, h("00 00 01 00 01 00"))
    with pytest.raises(IndexError):
        call(board, form, "DIO_loadStartup", 0)
