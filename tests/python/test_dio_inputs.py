"""Digital input operations: open after the pin-role check, close, read; products that need no opening."""
import pytest

import vozid
from dio_board import CLASSES, FORMS, call, make_board, sent

IDLE, DI, DO, UART, DISABLED = 1, 2, 3, 4, 0
ROLE_Q = lambda port: (127, bytes((port,)))  # noqa: E731
h = bytes.fromhex

# (operation, arguments, requests after the role query, result); every open begins with the role query.
CASES = [
    ("DI_openPins", (0, [1, 3]), [ROLE_Q(0), (227, h("00 00 0A FF FF 00 00 00 00"))], 0),
    ("DI_openPins", (0, 0x000A), [ROLE_Q(0), (227, h("00 00 0A FF FF 00 00 00 00"))], 0),
    ("DI_openPins", (0, [2, 0]), [ROLE_Q(0), (227, h("00 00 05 FF FF 00 00 00 00"))], 0),
    ("DI_openPins", (0, []), [ROLE_Q(0), (227, h("00 00 00 FF FF 00 00 00 00"))], 0),
    ("DI_openPort", (1,), [ROLE_Q(1), (227, h("01 FF FF FF FF 00 00 00 00"))], 0),
    ("DI_closePins", (0, [7, 0]), [(227, h("00 00 81 00 00 00 00 00 00"))], 0),
    ("DI_closePins", (1, 5), [(227, h("01 00 05 00 00 00 00 00 00"))], 0),
    ("DI_closePort", (0,), [(227, h("00 FF FF 00 00 00 00 00 00"))], 0),
    ("DI_readPins", (0, [3, 0, 3]), [(233, h("00 00 09"))], [1, 0, 1]),
    ("DI_readPins", (0, 10), [(233, h("00 00 0A"))], [0, 1]),
    ("DI_readPins", (0, []), [(233, h("00 00 00"))], []),
    ("DI_readPort", (0,), [(233, h("00 FF FF"))], [0, 0, 0, 1, 0, 0, 0, 1]),
]


@FORMS
@pytest.mark.parametrize("name, args, requests, result", CASES, ids=[c[0] for c in CASES])
def test_input_operation_exchange(form, name, args, requests, result, make_board):
    board, emu = make_board()
    emu.state.dio.inputs[0] = 0b10001000  # pins 3 and 7 high
    assert call(board, form, name, *args) == result
    assert sent(emu) == requests


@FORMS
@pytest.mark.parametrize("roles, args", [
    ({3: DO}, (0, [1, 3])),
    ({1: DISABLED}, (0, 2)),
    ({0: UART}, (0, [0])),
])
def test_pin_in_another_role_refuses_the_open(form, roles, args, make_board):
    board, emu = make_board()
    codes = emu.state.dio.roles(0)
    for pin, code in roles.items():
        codes[pin] = code
    with pytest.raises(vozid.DIPortNotAvaliableError):
        call(board, form, "DI_openPins", *args)
    assert sent(emu) == [ROLE_Q(0)]


@FORMS
def test_open_port_looks_only_at_the_mapped_pins_and_reopens_inputs(form, make_board):
    board, emu = make_board()
    roles = emu.state.dio.roles(1)
    roles[6], roles[7], roles[2] = UART, UART, DI  # port 1 maps pins 0..5 only
    assert call(board, form, "DI_openPort", 1) == 0
    roles[0] = UART
    with pytest.raises(vozid.DIPortNotAvaliableError):
        call(board, form, "DI_openPort", 1)


@FORMS
def test_pin_the_device_does_not_report_is_refused(form, make_board):
    board, emu = make_board()
    emu.state.pin_roles[0] = [IDLE] * 4
    with pytest.raises(vozid.DIPortNotAvaliableError):
        call(board, form, "DI_openPins", 0, [5])
    assert sent(emu) == [ROLE_Q(0)]


@FORMS
def test_open_returns_the_firmware_status(form, make_board):
    board, emu = make_board()
    emu.state.dio.status = 50
    assert call(board, form, "DI_openPins", 0, [1]) == -7015
    assert call(board, form, "DI_closePort", 0) == -7015


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("DI_openPins", (9, [0]), vozid.DIPortNotAvaliableError),
    ("DI_openPort", ("0",), vozid.InputTypeNotCorrectError),
    ("DI_closePins", (1, [6]), vozid.PinsNotExistError),
    ("DI_readPins", (0, [8]), vozid.PinsNotExistError),
    ("DI_readPins", (0, 0x100), vozid.PinsNotExistError),
    ("DI_readPins", (0, (0, 1)), vozid.InputTypeNotCorrectError),
    ("DI_readPins", (0, True), vozid.InputTypeNotCorrectError),
    ("DI_readPins", (0, [1.0]), vozid.InputTypeNotCorrectError),
    ("DI_readPins", (0, -1), vozid.InputDataNotInRangeError),
    ("DI_readPort", (99,), vozid.DIPortNotAvaliableError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    board, emu = make_board()
    with pytest.raises(error):
        call(board, form, name, *args)
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("product", ["CorraM", "TalloG", "Tizo", "CorraP"])
def test_products_without_opening_return_at_once(form, product, make_board):
    board, emu = make_board(product)
    for name, args in [("DI_openPort", (99,)), ("DI_openPins", (99, "x")), ("DI_closePins", (99, [42])),
                       ("DI_closePort", (None,))]:
        assert call(board, form, name, *args) == 0
    assert sent(emu) == []
    with pytest.raises(vozid.DIPortNotAvaliableError):
        call(board, form, "DI_readPort", 99)


def test_a_script_subclass_keeps_its_products_path(make_board):
    class MyTizo(CLASSES["Tizo"]):
        pass

    board, emu = make_board("Tizo", cls=MyTizo)
    assert board.DI_openPort(99) == 0
    assert sent(emu) == []


def test_blocking_timeout_reaches_every_request(make_board):
    class Recording(CLASSES["Board"]):
        def _echoPacketWithRetry(self, cmd, data_out, timeout=5):
            self.timeouts.append(timeout)
            return super()._echoPacketWithRetry(cmd, data_out, timeout=timeout)

    Recording.timeouts = []
    board, emu = make_board(cls=Recording)
    board.DI_openPins(0, [1], timeout=7)
    board.DI_readPort(0, 0.5)
    assert board.timeouts == [7, 7, 0.5]
