"""UART port control, line settings and writes, both forms: requests, statuses, argument errors."""
import pytest

import vozid
from serial_board import FORMS, call, exchange, h, make_board, refused, role_query, sent  # noqa: F401

OPEN1 = [role_query(0), (128, h("01")), (129, h("01"))]

# (operation, arguments, requests (command, payload), reply payloads by command, result)
CASES = [
    ("UART_open", (1,), OPEN1, {}, 0),
    ("UART_open", (2,), [role_query(1), (128, h("02"))], {128: ["02 17"]}, -7007),
    ("UART_close", (1,), [(131, h("01")), (132, h("01"))], {}, 0),
    ("UART_close", (1,), [(131, h("01")), (132, h("01"))], {131: ["01 17"]}, 0),
    ("UART_close", (2,), [(131, h("02")), (132, h("02"))], {132: ["02 63"]}, -7028),
    ("UART_reset", (1,), [(133, h("01"))], {133: ["00 00"]}, 0),
    ("UART_stopReading", (2,), [(131, h("02"))], {131: ["02 17"]}, -7007),
    ("_UART_startReading", (2,), [(129, h("02"))], {}, 0),
    ("UART_setBaudRate", (1, 400000), [(134, h("01 00 06 1A 80"))], {}, 0),
    ("UART_setBaudRate", (2, 0), [(134, h("02 00 00 00 00"))], {134: ["02 17"]}, -7007),
    ("UART_setDataBit", (1, 1), [(135, h("01 01"))], {}, 0),
    ("UART_setNumStopBit", (2, 3), [(139, h("02 03"))], {}, 0),
    ("UART_setParity", (1, 1), [(136, h("01 01"))], {136: ["01 0A"]}, -7000),
    ("UART_write", (1, "AB"), [(130, h("01 02 41 42"))], {130: ["01 02 00"]}, 0),
    ("UART_write", (1, ["A", b"B", bytearray(b"C")]), [(130, h("01 03 41 42 43"))], {130: ["01 03 00"]}, 0),
    ("UART_write", (2, ""), [(130, h("02 00"))], {130: ["02 00 17"]}, -7007),
    ("UART_write", (2, "\xe9" * 50), [(130, h("02 32") + b"\xe9" * 50)], {130: ["00 00 00"]}, 0),
    ("UART_write", (2, "x"), [(130, h("02 01 78"))], {130: ["02 01 63"]}, -7028),
]


@FORMS
@pytest.mark.parametrize("name, args, requests, replies, result", CASES, ids=[c[0] for c in CASES])
def test_exchange(form, name, args, requests, replies, result, make_board):
    board, emu = make_board()
    got, _ = exchange(board, emu, form, name, args, replies)
    assert got == result
    emu.wait_requests(count=len(requests))
    assert sent(emu) == requests


def test_frames_on_the_wire(make_board):
    board, emu = make_board()
    board.UART_open(1)
    board.UART_write(1, "AB")
    board.UART_setBaudRate(1, 400000)
    board.UART_setNumStopBit(2, 3)
    board.UART_close(1)
    board.UART_reset(1)
    assert [r.raw for r in emu.requests()][1:] == [
        h("02 00 02 80 01 0D 0A"), h("02 00 02 81 01 0D 0A"), h("02 00 05 82 01 02 41 42 0D 0A"),
        h("02 00 06 86 01 00 06 1A 80 0D 0A"), h("02 00 03 8B 02 03 0D 0A"), h("02 00 02 83 01 0D 0A"),
        h("02 00 02 84 01 0D 0A"), h("02 00 02 85 01 0D 0A")]


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("UART_open", (3,), vozid.UARTPortNotAvaliableError),
    ("UART_close", ("1",), vozid.InputTypeNotCorrectError),
    ("UART_reset", (0,), vozid.UARTPortNotAvaliableError),
    ("UART_stopReading", (3,), vozid.UARTPortNotAvaliableError),
    ("_UART_startReading", (1.0,), vozid.InputTypeNotCorrectError),
    ("UART_setBaudRate", (1, 400001), vozid.UARTBaudRateNotSupportError),
    ("UART_setBaudRate", (3, 400001), vozid.UARTPortNotAvaliableError),
    ("UART_setBaudRate", (1, -9600), vozid.InputDataNotInRangeError),
    ("UART_setDataBit", (1, 2), vozid.UARTDataBitNotSupportError),
    ("UART_setNumStopBit", (1, 4), vozid.UARTStopBitNotSupportError),
    ("UART_setParity", (1, 4), vozid.UARTParityNotSupportError),
    ("UART_setParity", (1, 1.0), vozid.InputTypeNotCorrectError),
    ("UART_write", (1, "x" * 51), vozid.UARTExceedMaxLengthError),
    ("UART_write", (1, ("A", "B")), vozid.InputTypeNotCorrectError),
    ("UART_write", (3, "x" * 51), vozid.UARTPortNotAvaliableError),
    ("UART_write", (1, [65, 66]), TypeError),
    ("UART_write", (1, ["AB"]), TypeError),
    ("UART_write", (1, "\u0100"), ValueError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    refused(*make_board(), form, name, args, error)


@FORMS
def test_open_and_close_follow_the_device(form, make_board):
    board, emu = make_board()
    uart = emu.state.uart
    assert call(board, form, "UART_open", 1) == 0
    emu.wait_requests(129)
    assert uart.ports[1].open and uart.reading[1]
    assert not board.uart_p1_lock.locked() and board.uart_p2_lock.locked()
    # The device reports the port's pins as UART now: a second open is refused before its request.
    emu.clear_log()
    with pytest.raises(vozid.UARTPortNotAvaliableError):
        call(board, form, "UART_open", 1)
    assert sent(emu) == [role_query(0)]
    assert not board.uart_p1_lock.locked()
    assert call(board, form, "UART_reset", 1) == 0
    assert not board.uart_p1_lock.locked()
    assert call(board, form, "UART_close", 1) == 0
    assert not uart.ports[1].open and not uart.reading[1]
    assert board.uart_p1_lock.locked()


@FORMS
def test_failed_open_and_close_leave_the_gate(form, make_board):
    board, emu = make_board()
    uart = emu.state.uart
    uart.status = 23
    assert call(board, form, "UART_open", 2) == -7007
    assert [c for c, _ in sent(emu)] == [127, 128]
    assert board.uart_p2_lock.locked()
    uart.status = None
    assert call(board, form, "UART_open", 2) == 0
    uart.status = 23
    assert call(board, form, "UART_close", 2) == -7007
    assert not board.uart_p2_lock.locked()


@FORMS
def test_settings_reach_the_device(form, make_board):
    board, emu = make_board()
    for name, value in [("UART_setBaudRate", 9600), ("UART_setDataBit", 1), ("UART_setNumStopBit", 2),
                        ("UART_setParity", 3)]:
        assert call(board, form, name, 2, value) == 0
    assert emu.state.uart.ports[2].settings == {"baud_rate": 9600, "data_bits": 1, "stop_bits": 2, "parity": 3}


def test_blocking_timeouts_go_to_the_main_exchange_only(make_board):
    board, emu = make_board()
    emu.delay(128, 0.5, times=1)
    emu.delay(131, 0.5, times=1)
    emu.delay(132, 0.5, times=1)
    assert board.UART_open(1, timeout=0.9) == 0
    assert board.UART_close(1, timeout=0.9) == 0
    # Tries of 0.3 s miss a reply 0.5 s late; the start and stop of reading keep their own 3 s.
    assert [c for c, _ in sent(emu)] == [127, 128, 128, 129, 131, 132, 132]
