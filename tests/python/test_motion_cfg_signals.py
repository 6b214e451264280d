"""The axis and signal configuration, sending a whole configuration, motion port open and close, and servo
on and off, in both forms, against the emulated motion chip."""
import asyncio

import pytest

import vozid
from motion_board import FORMS, call, chip_fault, make_board, quick_async_timeout, sent  # noqa: F401

I2C_ERROR = -7005     # the firmware error that status byte 21 maps to
MOTION_ERROR = -7019  # and 54

CFG = [  # operation, values after port and axis, register, before, after, record after
    ("Motion_cfgAlarm", (1, 1), 2, 0x0000, 0x0300, {"Alarm Enable": 1, "Alarm Polarity": 1}),
    ("Motion_cfgHome", (1, 0), 2, 0x0004, 0x0008, {"Home Enable": 1, "Home Polarity": 0}),
    ("Motion_cfgInposi", (1, 1), 2, 0x0000, 0x00C0, {"Inposition Enable": 1, "Inposition Polarity": 1}),
    ("Motion_cfgLimit", (1, 0, 0), 2, 0x1400, 0x0800,
     {"Forward Enable": 1, "Reverse Enable": 0, "Forward Polarity": 0, "Reverse Polarity": 0}),
    ("Motion_cfgAxis", (1, 1, 1, 0), 3, 0x0000, 0x0880,
     {"Stepper Output": 1, "Inverse Motion Direction": 1, "Inverse Encoder Direction": 1, "Servo On Polarity": 0}),
    ("Motion_cfgAxis", (0, 1, 0, 1), 3, 0x0807, 0x0058,
     {"Stepper Output": 0, "Inverse Motion Direction": 1, "Inverse Encoder Direction": 0, "Servo On Polarity": 1}),
]


@FORMS
@pytest.mark.parametrize("op, values, reg, before, after, record", CFG)
def test_configuration_sets_record_and_register(make_board, form, op, values, reg, before, after, record):
    board, emu = make_board()
    ax = emu.state.motion.axis(2, 3)
    ax.wr[reg] = before
    board.axis_4.stop = 1
    assert call(board, form, op, 2, 3, *values) == 0
    assert ax.wr[reg] == after
    read, write = (0x3E, 0xE2) if reg == 2 else (0x3F, 0xE3)
    assert [(p[0], p[1], p[2]) for p in sent(emu)] == [(2, read, 8), (2, write, 8)] * 2
    assert {k: board.axis_4.motion_dict[k] for k in record} == record
    assert board.axis_4.stop == (0 if op == "Motion_cfgLimit" else 1)


# Polarity 1 (active high) sets WR2 bit 4 in both forms, as every other polarity setting sets its bit.
@FORMS
@pytest.mark.parametrize("polarity, after", [(0, 0x0F0F), (1, 0x0F1F)])
def test_encoder_z_polarity(make_board, form, polarity, after):
    board, emu = make_board()
    emu.state.motion.axis(0, 1).wr[2] = after ^ 0x10
    assert call(board, form, "Motion_cfgEncoder", 0, 1, polarity) == 0
    assert sent(emu) == [[0, 0x3E, 2, 0, 0, 0, 0], [0, 0xE2, 2, 0, 0, after >> 8, after & 0xFF]]
    assert board.axis_2.motion_dict["Encoder Z Polarity"] == polarity


@FORMS
@pytest.mark.parametrize("op, args, error", [
    ("Motion_cfgLimit", (0, 0, 1, 2, 1), "MotionEnableError"),
    ("Motion_cfgLimit", (0, 0, 1, 1, 2), "MotionPolarityError"),
    ("Motion_cfgAxis", (0, 0, 2, 0, 0, 1), "MotionStepperOutputError"),
    ("Motion_cfgAxis", (0, 0, 0, 0, 2, 1), "MotionDirectionError"),
    ("Motion_cfgAxis", (0, 0, 0, 1.0, 0, 1), "InputTypeNotCorrectError"),
    ("Motion_cfgEncoder", (0, 0, 2), "MotionPolarityError"),
    ("Motion_cfgHome", (1, 0, 1, 1), "MotionPortNotAvaliable"),
    ("Motion_cfgAlarm", (0, 4, 1, 1), "MotionAxisError"),
])
def test_bad_argument_stores_and_sends_nothing(make_board, form, op, args, error, recwarn):
    board, emu = make_board()
    with pytest.raises(getattr(vozid, error)):
        call(board, form, op, *args)
    assert sent(emu) == []
    assert board.axis_1.motion_dict == vozid.MotionAxis().motion_dict


# The first nonzero status of the steps, whichever step it came from; every step runs.
@FORMS
@pytest.mark.parametrize("faults, result", [
    ({0: 21}, I2C_ERROR), ({1: 54}, MOTION_ERROR), ({0: 21, 1: 54}, I2C_ERROR)])
def test_a_failed_step_is_reported_and_the_next_still_runs(make_board, form, faults, result):
    board, emu = make_board()
    for step, status in faults.items():
        chip_fault(emu, 0xE2, status=status, skip=step)
    assert call(board, form, "Motion_cfgAlarm", 0, 0, 1, 1) == result
    assert emu.state.motion.axis(0, 0).wr[2] == 0x0300
    assert len(sent(emu)) == 4


@FORMS
def test_encoder_write_error_is_returned(make_board, form):
    board, emu = make_board()
    chip_fault(emu, 0xE2, status=54)
    assert call(board, form, "Motion_cfgEncoder", 0, 0, 1) == MOTION_ERROR


@FORMS
def test_axis_read_timeout_keeps_the_stored_keys(make_board, form, quick_async_timeout):
    board, emu = make_board()
    chip_fault(emu, 0x3F, silent=True, times=None)
    kw = {"timeout": 0.3} if form == "sync" else {}
    with pytest.raises(vozid.ReceivePacketTimeoutError if form == "sync" else asyncio.TimeoutError):
        call(board, form, "Motion_cfgAxis", 0, 0, 1, 1, 0, 0, **kw)
    assert [board.axis_1.motion_dict[k] for k in ("Stepper Output", "Servo On Polarity",
                                                   "Inverse Motion Direction")] == [1, 0, 1]
    assert {p[1] for p in sent(emu)} == {0x3F}


@FORMS
def test_slot_product_converts_the_slot_once(make_board, form, recwarn):
    board, emu = make_board("Tizo")
    assert call(board, form, "Motion_cfgHome", 2, 0, 1, 1) == 0
    assert {p[0] for p in sent(emu)} == {1}
    with pytest.raises(vozid.MotionPortNotAvaliable):
        call(board, form, "Motion_cfgHome", 0, 0, 1, 1)


SEND_ORDER = [0x3F, 0xE3] + [0x3E, 0xE2] * 9


@FORMS
def test_send_all_configuration_of_a_default_record(make_board, form):
    board, emu = make_board()
    ax = emu.state.motion.axis(2, 0)
    assert call(board, form, "_Motion_sendAllConfiguration", 2, 0) == 0
    assert (ax.wr[3], ax.wr[2]) == (0x0018, 0x0C00)
    assert [p[1] for p in sent(emu)] == SEND_ORDER
    assert board.axis_1.motion_dict == vozid.MotionAxis().motion_dict


@FORMS
def test_send_all_configuration_sends_the_record(make_board, form):
    board, emu = make_board("Tizo")
    rec = board.axis_3.motion_dict
    rec.update({"Stepper Output": 1, "Inverse Motion Direction": 1, "Encoder Z Polarity": 1, "Home Enable": 1,
                "Forward Enable": 0, "Reverse Enable": 0, "Alarm Enable": 1, "Inposition Enable": 1,
                "Home Polarity": 1, "Forward Polarity": 1, "Reverse Polarity": 0, "Alarm Polarity": 1,
                "Inposition Polarity": 1})
    chip_fault(emu, 0xE2, status=21)
    # A device port: no slot conversion, the encoder step included.
    assert call(board, form, "_Motion_sendAllConfiguration", 0, 2) == I2C_ERROR
    ax = emu.state.motion.axis(0, 2)
    assert (ax.wr[3], ax.wr[2]) == (0x0080, 0x07DC)
    assert {p[0] for p in sent(emu)} == {0} and [p[1] for p in sent(emu)] == SEND_ORDER
    assert rec["Reverse Polarity"] == 1


@FORMS
@pytest.mark.parametrize("port, axis, error", [(1, 4, "MotionPortNotAvaliable"), (0, 4, "MotionAxisError")])
def test_send_all_configuration_checks_first(make_board, form, port, axis, error, recwarn):
    board, emu = make_board()
    with pytest.raises(getattr(vozid, error)):
        call(board, form, "_Motion_sendAllConfiguration", port, axis)
    assert sent(emu) == []


@FORMS
def test_send_all_configuration_stops_at_a_refused_value(make_board, form, recwarn):
    board, emu = make_board()
    board.axis_1.motion_dict["Encoder Z Polarity"] = 2
    with pytest.raises(vozid.MotionPolarityError):
        call(board, form, "_Motion_sendAllConfiguration", 0, 0)
    assert [p[1] for p in sent(emu)] == [0x3F, 0xE3]


@FORMS
@pytest.mark.parametrize("name, port, device_port", [("Board", 2, 2), ("Tizo", 1, 0), ("Tizo", 2, 1)])
def test_open_and_close(make_board, form, name, port, device_port):
    board, emu = make_board(name)
    assert call(board, form, "Motion_close", port) == 0
    assert sent(emu) == []
    assert call(board, form, "Motion_open", port) == 0
    assert sent(emu) == [[device_port, 0x21, 0x0F, 0, 0, 0x55, 0x05]]
    assert [emu.state.motion.axis(device_port, a).modes["P1M"] for a in range(4)] == [0x5505] * 4
    chip_fault(emu, 0x21, status=21)
    assert call(board, form, "Motion_open", port) == I2C_ERROR


@FORMS
@pytest.mark.parametrize("name, op, port, error", [
    ("Board", "Motion_open", 1, "MotionPortNotAvaliable"), ("Board", "Motion_close", 1, "MotionPortNotAvaliable"),
    ("Board", "Motion_open", 0.0, "InputTypeNotCorrectError"), ("Tizo", "Motion_open", 0, "MotionPortNotAvaliable"),
])
def test_open_and_close_check_the_port(make_board, form, name, op, port, error, recwarn):
    board, emu = make_board(name)
    with pytest.raises(getattr(vozid, error)):
        call(board, form, op, port)
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("polarity, op, value", [
    (1, "Motion_enableServoOn", 1), (1, "Motion_enableServoOff", 0), (0, "Motion_enableServoOn", 0),
    (0, "Motion_enableServoOff", 1), (2, "Motion_enableServoOn", 1),
])
def test_servo_output_level(make_board, form, polarity, op, value):
    board, emu = make_board()
    board.axis_3.motion_dict["Servo On Polarity"] = polarity
    ax = emu.state.motion.axis(2, 2)
    ax.lp = -5
    assert call(board, form, op, 2, 2) == 0
    assert sent(emu) == [[2, 0x1C, 4, 0, 0, 1, value], [2, 0x30, 4, 0, 0, 0, 0], [2, 0x09, 4, 0xFF, 0xFF, 0xFF, 0xFB]]
    assert (ax.gpio, ax.lp) == (value, -5)


@FORMS
def test_servo_on_the_slot_product_and_a_failed_output(make_board, form):
    board, emu = make_board("Tizo")
    chip_fault(emu, 0x1C, status=21)
    assert call(board, form, "Motion_enableServoOn", 1, 0) == I2C_ERROR
    assert [(p[0], p[1]) for p in sent(emu)] == [(0, 0x1C), (0, 0x30), (0, 0x09)]


@FORMS
def test_internal_servo_switch_checks_its_enable(make_board, form, recwarn):
    board, emu = make_board()
    with pytest.raises(vozid.MotionEnableError):
        call(board, form, "_Motion_enableServoOn", 0, 0, 2)
    assert sent(emu) == []
