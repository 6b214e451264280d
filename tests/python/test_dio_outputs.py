"""Digital output operations: open after the pin-role check, close, write and toggle, both forms."""
import pytest

import vozid
from dio_board import FORMS, call, make_board, sent

IDLE, DI, DO, UART = 1, 2, 3, 4
ROLE_Q0 = (127, b"\x00")
h = bytes.fromhex
TOGGLED = [1, 0, 1, 0, 0, 0, 0, 0]

# (operation, arguments, requests, result); toggles get the scripted reply "00 00 05".
CASES = [
    ("DO_openPins", (0, [2]), [ROLE_Q0, (227, h("00 00 04 FF FF FF FF 00 00"))], 0),
    ("DO_openPins", (0, 5), [ROLE_Q0, (227, h("00 00 05 FF FF FF FF 00 00"))], 0),
    ("DO_openPort", (0,), [ROLE_Q0, (227, h("00 FF FF FF FF FF FF 00 00"))], 0),
    ("DO_closePins", (0, [0, 2]), [(227, h("00 00 05 00 00 00 00 00 00"))], 0),
    ("DO_closePort", (1,), [(227, h("01 FF FF 00 00 00 00 00 00"))], 0),
    ("DO_writePins", (0, [0, 1, 5], [1, 1, 0]), [(234, h("00 00 23 00 03"))], 0),
    ("DO_writePins", (0, [0, 1], [1, 0, 1]), [(234, h("00 00 03 00 01"))], 0),
    ("DO_writePins", (0, [0, 3], [7, -2]), [(234, h("00 00 09 00 01"))], 0),
    ("DO_writePins", (0, [2, 2], [0, 1]), [(234, h("00 00 04 00 04"))], 0),
    ("DO_writePins", (0, 0x0009, 0x0001), [(234, h("00 00 09 00 01"))], 0),
    ("DO_writePort", (0, [1, 0, 1]), [(234, h("00 FF FF 00 05"))], 0),
    ("DO_writePort", (0, 0x00FF), [(234, h("00 FF FF 00 FF"))], 0),
    ("DO_writePort", (1, []), [(234, h("01 FF FF 00 00"))], 0),
    ("DO_togglePins", (1, [7]), [(238, h("01 00 80"))], TOGGLED),  # pin 7 is not in port 1's map
    ("DO_togglePins", (0, 0x8001), [(238, h("00 80 01"))], TOGGLED),
    ("DO_togglePort", (0,), [(238, h("00 FF FF"))], TOGGLED),
]


@FORMS
@pytest.mark.parametrize("name, args, requests, result", CASES, ids=[c[0] for c in CASES])
def test_output_operation_exchange(form, name, args, requests, result, make_board):
    board, emu = make_board()
    emu.script(238, h("00 00 05"))
    emu.script(234, h("00 00 FF"))  # a write returns 0 whatever levels come back
    assert call(board, form, name, *args) == result
    assert sent(emu) == requests


@FORMS
def test_outputs_drive_the_device_and_toggle_reads_back(form, make_board):
    board, emu = make_board()
    assert call(board, form, "DO_openPort", 0) == 0
    assert call(board, form, "DO_writePins", 0, [1, 2], [1, 1]) == 0
    assert call(board, form, "DO_togglePins", 0, [2, 3]) == [0, 1, 0, 1, 0, 0, 0, 0]
    assert call(board, form, "DO_togglePort", 0) == [1, 0, 1, 0, 1, 1, 1, 1]


@FORMS
def test_role_rule_on_open(form, make_board):
    board, emu = make_board()
    roles = emu.state.dio.roles(0)
    roles[2] = DI
    with pytest.raises(vozid.DOPortNotAvaliableError):
        call(board, form, "DO_openPins", 0, [2])
    assert sent(emu) == [ROLE_Q0]
    roles[2] = DO
    assert call(board, form, "DO_openPins", 0, [2]) == 0
    roles[3] = UART
    with pytest.raises(vozid.DOPortNotAvaliableError):
        call(board, form, "DO_openPort", 0)
    assert [c for c, _ in sent(emu)] == [127, 127, 227, 127]


@FORMS
def test_pins_opened_as_inputs_cannot_be_opened_as_outputs(form, make_board):
    board, emu = make_board()
    assert call(board, form, "DI_openPins", 0, [4]) == 0
    with pytest.raises(vozid.DOPortNotAvaliableError):
        call(board, form, "DO_openPins", 0, [4])
    assert call(board, form, "DI_closePins", 0, [4]) == 0
    assert call(board, form, "DO_openPins", 0, [4]) == 0


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("DO_openPins", (0, [8]), vozid.PinsNotExistError),
    ("DO_openPort", (1.0,), vozid.InputTypeNotCorrectError),
    ("DO_closePins", (3, [0]), vozid.DOPortNotAvaliableError),
    ("DO_writePins", (0, [0, 1, 5], [1, 1]), vozid.PinsValueNotDefineError),
    ("DO_writePins", (0, 3, [1, 1]), vozid.InputTypeNotConsistentError),
    ("DO_writePins", (0, [0], 1), vozid.InputTypeNotConsistentError),
    ("DO_writePins", (0, [0], "1"), vozid.InputTypeNotCorrectError),
    ("DO_writePins", (0, [0], [1.0]), vozid.InputTypeNotCorrectError),
    ("DO_writePins", (0, 1, 0x10000), vozid.InputDataNotInRangeError),
    ("DO_writePins", (0, 1, -1), vozid.InputDataNotInRangeError),
    ("DO_writePort", (0, [1] * 17), vozid.InputDataNotInRangeError),
    ("DO_writePort", (0, 0x10000), vozid.InputDataNotInRangeError),
    ("DO_writePort", (0, 1.0), vozid.InputTypeNotCorrectError),
    ("DO_togglePins", (0, [16]), vozid.InputDataNotInRangeError),
    ("DO_togglePins", (0, [1 << 80]), vozid.InputDataNotInRangeError),
    ("DO_togglePins", (0, [-1]), vozid.InputDataNotInRangeError),
    ("DO_togglePins", (0, 1 << 16), vozid.InputDataNotInRangeError),
    ("DO_togglePins", (0, -1), vozid.InputDataNotInRangeError),
    ("DO_togglePins", (0, (1,)), vozid.InputTypeNotCorrectError),
    ("DO_togglePins", (5, 1), vozid.DOPortNotAvaliableError),
    ("DO_togglePort", ("0",), vozid.InputTypeNotCorrectError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    board, emu = make_board()
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@FORMS
def test_products_without_opening_still_write_and_toggle(form, make_board):
    board, emu = make_board("CorraM")
    for name, args in [("DO_openPins", (9, [42])), ("DO_openPort", (9,)), ("DO_closePins", (0, [0])),
                       ("DO_closePort", (0,))]:
        assert call(board, form, name, *args) == 0
    assert sent(emu) == []
    call(board, form, "DO_togglePort", 0)
    call(board, form, "DO_writePort", 0, 1)
    assert [c for c, _ in sent(emu)] == [238, 234]
    with pytest.raises(vozid.DOPortNotAvaliableError):
        call(board, form, "DO_writePort", 1, 1)
