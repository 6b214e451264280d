"""I2C port control and settings, and the pin-role check that opening a bus port runs, both forms."""
import pytest

import vozid
from serial_board import FORMS, call, exchange, h, make_board, refused, role_query, sent  # noqa: F401

DISABLED, IDLE, DI, DO, UART, I2C, SPI, CAN, PWM, ADC = range(10)
ALLOWED = ["Idle", "DI", "DO"]

# (operation, arguments, request (command, payload), reply payload, result)
CASES = [
    ("I2C_open", (1,), (144, "01"), "01 00", 0),
    ("I2C_open", (2,), (144, "02"), "07 15", -7005),
    ("I2C_close", (1,), (148, "01"), "01 00 09", 0),
    ("I2C_close", (True,), (148, "01"), "01 63", -7028),
    ("I2C_reset", (2,), (149, "02"), "02 0A", -7000),
    ("I2C_setAddressSize", (1, 1), (151, "01 01"), "01 00", 0),
    ("I2C_setAddressSize", (2, 0), (151, "02 00"), "02 15", -7005),
    ("I2C_setClockRate", (1, 0), (150, "01 00 01 86 A0"), "01 00", 0),
    ("I2C_setClockRate", (1, 1), (150, "01 00 06 1A 80"), "01 00", 0),
    ("I2C_setClockRate", (1, 2), (150, "01 00 0F 42 40"), "01 00", 0),
    ("I2C_setClockRate", (2, 3), (150, "02 00 33 E1 40"), "00 00", 0),
]


@FORMS
@pytest.mark.parametrize("name, args, request_, reply, result", CASES, ids=[c[0] for c in CASES])
def test_exchange(form, name, args, request_, reply, result, make_board):
    board, emu = make_board()
    got, _ = exchange(board, emu, form, name, args, {request_[0]: [reply]})
    assert got == result
    roles = [role_query(2 if args[0] == 1 else 3)] if name == "I2C_open" else []
    assert sent(emu) == roles + [(request_[0], h(request_[1]))]


def test_frames_on_the_wire(make_board):
    board, emu = make_board()
    board.I2C_open(1)
    board.I2C_setClockRate(1, 3)
    board.I2C_setAddressSize(1, 1)
    assert [r.raw for r in emu.requests()][1:] == [h("02 00 02 90 01 0D 0A"), h("02 00 06 96 01 00 33 E1 40 0D 0A"),
                                                    h("02 00 03 97 01 01 0D 0A")]


@FORMS
@pytest.mark.parametrize("name, args, error", [
    ("I2C_open", (3,), vozid.I2CPortNotAvaliableError),
    ("I2C_open", (1.0,), vozid.InputTypeNotCorrectError),
    ("I2C_close", (0,), vozid.I2CPortNotAvaliableError),
    ("I2C_reset", ("1",), vozid.InputTypeNotCorrectError),
    ("I2C_setClockRate", (1, 4), vozid.I2CClockNotSupportError),
    ("I2C_setClockRate", (1, -1), vozid.I2CClockNotSupportError),
    ("I2C_setClockRate", (3, 9), vozid.I2CPortNotAvaliableError),
    ("I2C_setAddressSize", (1, 2), vozid.I2CAddressSizeNotVaildError),
    ("I2C_setAddressSize", (1, 1.0), vozid.InputTypeNotCorrectError),
])
def test_argument_errors_send_nothing(form, name, args, error, make_board):
    refused(*make_board(), form, name, args, error)


@FORMS
def test_open_follows_the_devices_pin_roles(form, make_board):
    board, emu = make_board()
    assert call(board, form, "I2C_open", 1) == 0
    assert emu.state.i2c.ports[1].open
    # The device now reports the pins in the I2C role: a second open is refused before its request.
    emu.clear_log()
    with pytest.raises(vozid.I2CPortNotAvaliableError):
        call(board, form, "I2C_open", 1)
    assert sent(emu) == [role_query(2)]
    assert call(board, form, "I2C_close", 1) == 0
    assert call(board, form, "I2C_open", 1) == 0


# (roles of digital port 2 by pin, result of the check of I2C port 1: True or the error)
ROLE_CASES = [
    ({6: IDLE, 7: IDLE}, True),
    ({6: DI, 7: DO}, True),
    ({6: I2C}, vozid.I2CPortNotAvaliableError),
    ({7: UART}, vozid.I2CPortNotAvaliableError),
    ({6: DISABLED}, vozid.I2CPortNotAvaliableError),
    ({7: PWM}, vozid.I2CPortNotAvaliableError),
    ({6: ADC, 7: CAN}, vozid.I2CPortNotAvaliableError),
]


@FORMS
@pytest.mark.parametrize("roles, outcome", ROLE_CASES)
def test_pin_role_check(form, roles, outcome, make_board):
    board, emu = make_board()
    for pin, role in roles.items():
        emu.state.dio.roles(2)[pin] = role
    if outcome is True:
        assert call(board, form, "_checkI2CPinState", 1, ALLOWED) is True
    else:
        with pytest.raises(outcome):
            call(board, form, "_checkI2CPinState", 1, ALLOWED)
    assert sent(emu) == [role_query(2)]


@FORMS
@pytest.mark.parametrize("bus, cls", [("I2C", vozid.I2CPortNotAvaliableError), ("SPI", vozid.SPIPortNotAvaliableError),
                                      ("UART", vozid.UARTPortNotAvaliableError)])
def test_pin_role_check_over_two_digital_ports(form, bus, cls, make_board):
    two = {1: [(3, 1), (2, 0), (3, 2)]}
    board, emu = make_board(maps=(two, two, two))
    check = f"_check{bus}PinState"
    assert call(board, form, check, 1, ALLOWED) is True
    assert sent(emu) == [role_query(2), role_query(3)]
    # Each cell is judged by the roles of its own digital port: pin 0 of port 3 is not part of the bus port.
    emu.state.dio.roles(3)[0] = SPI
    emu.state.dio.roles(2)[1] = SPI
    emu.clear_log()
    assert call(board, form, check, 1, ALLOWED) is True
    # A failing cell on the first digital port ends the check before the second request.
    emu.state.dio.roles(2)[0] = PWM
    emu.clear_log()
    with pytest.raises(cls):
        call(board, form, check, 1, ALLOWED)
    assert sent(emu) == [role_query(2)]
    emu.clear_log()
    with pytest.raises(cls):
        call(board, form, check, 1, [])
    assert sent(emu) == [role_query(2)]


@FORMS
def test_pin_beyond_the_role_list(form, make_board):
    board, emu = make_board(maps=({}, {1: [(2, 9)]}, {}))
    with pytest.raises(IndexError):
        call(board, form, "_checkI2CPinState", 1, ALLOWED)


@FORMS
def test_firmware_model_takes_the_settings(form, make_board):
    board, emu = make_board()
    assert call(board, form, "I2C_setClockRate", 2, 2) == 0
    assert call(board, form, "I2C_setAddressSize", 2, 1) == 0
    assert emu.state.i2c.ports[2].settings == {"frequency": 1000000, "address_size": 1}
    assert call(board, form, "I2C_reset", 2) == 0
    assert emu.state.i2c.ports[2].settings == {"frequency": 100000, "address_size": 0}


def test_short_reply_and_no_reply(make_board):
    board, emu = make_board()
    emu.script(148, b"\x01")
    with pytest.raises(IndexError):
        board.I2C_close(1)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.I2C_reset(1, timeout=0)
    assert sent(emu) == [(148, b"\x01")]
