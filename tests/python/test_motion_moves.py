"""Single- and multi-axis moves of the motion API: configuration, profiles, start and stop, overrides,
status and position reads, in both forms, against the emulated motion chip (moves run on its hand-driven
clock)."""
import asyncio

import pytest

import vozid
from motion_board import FORMS, call, chip_fault, make_board, quick_async_timeout, sent  # noqa: F401

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

TP, DV, SV, AC, DC, JK, DJ = 0x06, 0x05, 0x04, 0x02, 0x03, 0x00, 0x01
WR2_R, WR2_W, WR3_R, WR3_W = 0x3E, 0xE2, 0x3F, 0xE3


def u32(v):
    return list((v & 0xFFFFFFFF).to_bytes(4, "big"))


def req(code, axis_byte, value=0, port=0):
    return [port, code, axis_byte] + u32(value)


def hand_clock(emu):
    t = [0.0]
    emu.state.motion.clock = lambda: t[0]
    return t


def firmware_code(status):
    try:
        vozid.checkFirmwareError(status)
    except vozid.Error as e:
        return e.code


@FORMS
def test_cfg_axis_move_writes_target_speed_ramp_and_limit_stop(make_board, form):
    board, emu = make_board()
    assert call(board, form, "Motion_cfgAxisMove", 0, 1, 1, 1000, -500, 400, 400) == 0
    # the first speed follows the acceleration of this call: int(sqrt(400) * 1.1) = 22
    assert sent(emu) == [req(TP, 2, 1000), req(DV, 2, 500), req(SV, 2, 22), req(AC, 2, 400), req(DC, 2, 400),
                         req(WR3_R, 2), req(WR3_W, 2), req(WR2_R, 2), req(WR2_W, 2, 0x1000)]
    rec = board.axis_2
    assert (rec.operation_mode, rec.target_position, rec.velocity, rec.acceleration, rec.deceleration, rec.stop) == \
        (1, 1000, -500, 400, 400, 1)


PROFILES = [  # accel_mode, jerk, accel, decel, WR3 before, WR3 after, jerk written
    (0, 1, 100000, 100000, 0x0004, 0x0000, None),   # a trapezoid clears an earlier S-curve
    (0, 1, 100000, 50000, 0x0007, 0x0002, None),
    (0, 1, 100000, 50000, 0x00F8, 0x00FA, None),
    (1, 50, 2000, 2000, 0x0003, 0x0004, 50),
    (2, 7, 2000, 1000, 0xFF00, 0xFF04, 7),
]


@FORMS
@pytest.mark.parametrize("mode, jerk, accel, decel, before, after, jerk_sent", PROFILES)
def test_ramp_profile_bits(make_board, form, mode, jerk, accel, decel, before, after, jerk_sent):
    board, emu = make_board()
    ax = emu.state.motion.axis(0, 3)
    ax.wr[3] = before
    assert call(board, form, "Motion_cfgJerkAndAccelMode", 0, 3, jerk, mode) is None
    assert sent(emu) == []
    assert call(board, form, "Motion_overrideAxisAccel", 0, 3, accel, decel) == 0
    assert ax.wr[3] == after and (ax.params["AC"], ax.params["DC"]) == (accel, decel)
    codes = [r[1] for r in sent(emu)]
    assert codes == [AC, DC] + ([JK, DJ] if jerk_sent else []) + [WR3_R, WR3_W]
    if jerk_sent:
        assert ax.params["JK"] == ax.params["DJ"] == jerk


CHECKS = [  # operation, arguments, error
    ("Motion_cfgAxisMove", (0, 0, 3), "MotionOperationModeError"),
    ("Motion_cfgAxisMove", (0, 0, 0, 0, 5000.0), "InputTypeNotCorrectError"),
    ("Motion_cfgAxisMove", (0, 0, 0, 0, 100, -1), "InputDataNotInRangeError"),
    ("Motion_cfgAxisMove", (0, 0, 0, 0, 100, 10, -1), "InputDataNotInRangeError"),
    ("Motion_cfgAxisMove", (1, 0, 0), "MotionPortNotAvaliable"),
    ("Motion_cfgAxisMove", (0, 4, 0), "MotionAxisError"),
    ("Motion_cfgJerkAndAccelMode", (0, 0, 5, 3), "MotionAccelerationModeError"),
    ("Motion_cfgJerkAndAccelMode", (0, 0, -5, 1), "InputDataNotInRangeError"),
    ("Motion_stop", (0, 0, 2), "MotionStopModeError"),
    ("Motion_startSingleAxisMove", ("0", 0), "InputTypeNotCorrectError"),
    ("Motion_startMultiAxisMove", (0, [0, 7]), "MotionAxisError"),
    ("Motion_overrideAxisVelocity", (0, 0, 2500.0), "InputTypeNotCorrectError"),
    ("Motion_overrideAxisAccel", (0, 0, 2000, 1500.5), "InputTypeNotCorrectError"),
    ("Motion_overrideAxisAccel", (0, 0, -2000, 1500), "InputDataNotInRangeError"),
    ("Motion_getMoveStatus", (1, 0), "MotionPortNotAvaliable"),
    ("Motion_getLogicalPosi", (1, 0), "MotionPortNotAvaliable"),
    ("Motion_getLogicalPosi", (0, 5), "MotionAxisError"),
    ("Motion_getEncoderPosi", (3, 0), "MotionPortNotAvaliable"),
    ("Motion_getEncoderPosi", (0, 5), "MotionAxisError"),
    ("Motion_rstEncoderPosi", (0, 1, 2.5), "InputTypeNotCorrectError"),
]


@FORMS
@pytest.mark.parametrize("op, args, error", CHECKS)
def test_bad_arguments_send_nothing_and_store_nothing(make_board, form, op, args, error):
    board, emu = make_board()
    before = vars(board.axis_1).copy()
    with pytest.raises(getattr(vozid, error)):
        call(board, form, op, *args)
    assert sent(emu) == [] and vars(board.axis_1) == before


@FORMS
def test_first_failing_step_is_the_status_and_every_step_still_runs(make_board, form):
    board, emu = make_board()
    chip_fault(emu, SV, status=3)
    chip_fault(emu, AC, status=5)
    assert call(board, form, "Motion_cfgAxisMove", 0, 0, 0, 100) == firmware_code(3)
    assert len(sent(emu)) == 9
    emu.clear_log()
    chip_fault(emu, 0x54, status=2)   # a single request returns its own status
    assert call(board, form, "Motion_startSingleAxisMove", 0, 0) == firmware_code(2)
    chip_fault(emu, 0x57, status=2)
    assert call(board, form, "Motion_stop", 0, 0, 1) == firmware_code(2)


@FORMS
@pytest.mark.parametrize("s_curve", [False, True])
def test_move_runs_to_its_target(make_board, form, s_curve):
    board, emu = make_board()
    t = hand_clock(emu)
    if s_curve:
        call(board, form, "Motion_cfgJerkAndAccelMode", 0, 1, 50, 1)
    assert call(board, form, "Motion_cfgAxisMove", 0, 1, 0, 1000, 500) == 0
    assert emu.state.motion.axis(0, 1).wr[3] & 0x7 == (0x4 if s_curve else 0)
    assert call(board, form, "Motion_startSingleAxisMove", 0, 1) == 0
    assert call(board, form, "Motion_getMoveStatus", 0, 1) == 0
    t[0] = 1.0
    assert call(board, form, "Motion_getLogicalPosi", 0, 1) == 500
    t[0] = 3.0
    assert call(board, form, "Motion_getMoveStatus", 0, 1) == 1
    assert call(board, form, "Motion_getLogicalPosi", 0, 1) == call(board, form, "Motion_getEncoderPosi", 0, 1) == 1000


OVERRIDES = [  # started speed, override, recorded direction after, requests (code, data)
    (1000, 8000, 0, [(DV, 8000)]),
    (1000, -3000, 1, [(JK, 0), (0x27, 0xE6), (0x82, 0), (0x56, 0), (DV, 3000)]),
    (1000, 0, 1, [(JK, 0), (0x27, 0xE6), (0x82, 0), (0x56, 0), (DV, 0)]),
    (-1000, -3000, 1, [(DV, 3000)]),                 # the start recorded the negative direction
    (-1000, 2000, 0, [(JK, 0), (0x27, 0xD6), (0x82, 0), (0x56, 0), (DV, 2000)]),
]


@FORMS
@pytest.mark.parametrize("start, new, direction, requests", OVERRIDES)
def test_velocity_override_of_a_running_velocity_move(make_board, form, start, new, direction, requests):
    board, emu = make_board()
    hand_clock(emu)
    call(board, form, "Motion_cfgAxisMove", 0, 0, 2, 0, start)
    call(board, form, "Motion_startSingleAxisMove", 0, 0)
    assert emu.state.motion.port(0).commands[-1] == (0x52 if start > 0 else 0x53, 1)
    emu.clear_log()
    assert call(board, form, "Motion_overrideAxisVelocity", 0, 0, new) == 0
    assert sent(emu) == [req(code, 1, data) for code, data in requests]
    assert board.axis_1.velocity_move_direction == direction and board.axis_1.velocity == new


@FORMS
def test_speed_override_of_a_position_move_only_changes_the_speed(make_board, form):
    board, emu = make_board()
    call(board, form, "Motion_cfgAxisMove", 0, 0, 1, 100, 500)
    emu.clear_log()
    assert call(board, form, "Motion_overrideAxisVelocity", 0, 0, -3000) == 0
    assert sent(emu) == [req(DV, 1, 3000)] and board.axis_1.velocity_move_direction == 0
    emu.clear_log()
    chip_fault(emu, TP, status=4)
    assert call(board, form, "Motion_overrideAxisPosi", 0, 0, -7) == firmware_code(4)
    assert sent(emu) == [req(TP, 1, -7)] and board.axis_1.target_position == -7


@FORMS
def test_multi_axis_start_holds_every_axis_then_releases_them_together(make_board, form):
    board, emu = make_board()
    hand_clock(emu)
    call(board, form, "Motion_cfgAxisMove", 0, 0, 1, 300, 100)
    call(board, form, "Motion_cfgAxisMove", 0, 2, 0, -200, 100)
    emu.clear_log()
    assert call(board, form, "Motion_startMultiAxisMove", 0, [0, 2]) == 0
    codes = [(r[1], r[2]) for r in sent(emu)]
    per_axis = [WR3_R, WR3_W, TP, DV, SV, AC, DC, WR3_R, WR3_W, WR2_R, WR2_W, 0x77]
    assert codes == [(c, 1) for c in per_axis] + [(0x50, 1)] + [(c, 4) for c in per_axis] + [(0x54, 4), (0x78, 5)]
    chip = emu.state.motion
    assert chip.axis(0, 0).driving and chip.axis(0, 2).driving
    chip.settle()
    assert (chip.axis(0, 0).lp, chip.axis(0, 2).lp) == (300, -200)


@FORMS
def test_multi_axis_start_that_fails_stops_the_held_axes(make_board, form, quick_async_timeout):
    board, emu = make_board()
    hand_clock(emu)
    for axis in (0, 1):
        call(board, form, "Motion_cfgAxisMove", 0, axis, 1, 300, 100)
    emu.clear_log()
    # axis 1's hold is never answered (every try)
    emu._add(vozid.MOTION, 3, lambda plan, rule: plan.payload[1:3] == bytes([0x77, 2]) and setattr(plan, "silent", True)
             is None)
    error = vozid.ReceivePacketTimeoutError if form == "sync" else asyncio.TimeoutError
    kwargs = {"timeout": 0.3} if form == "sync" else {}
    with pytest.raises(error):
        call(board, form, "Motion_startMultiAxisMove", 0, [0, 1], **kwargs)
    chip = emu.state.motion
    for axis in (0, 1):
        ax = chip.axis(0, axis)
        assert not ax.driving and ax.pending is None and not ax.held
    tail = [(r[1], r[2]) for r in sent(emu)][-3:]
    assert tail == [(0x57, 1), (0x57, 2), (0x78, 3)]


@FORMS
@pytest.mark.parametrize("mode, code", [(0, 0x56), (1, 0x57)])
def test_stop(make_board, form, mode, code):
    board, emu = make_board()
    board.axis_3.stop_decl = 9
    assert call(board, form, "Motion_stop", 0, 2, mode) == 0
    assert sent(emu) == [req(code, 4)] and board.axis_3.stop_decl == mode


STATUS_READS = [  # register values, polarities (home, forward), operation, axis, result
    ({"rr0": 0x0004}, (1, 1), "Motion_getMoveStatus", 2, 0),
    ({"rr0": 0x0004}, (1, 1), "Motion_getMoveStatus", 3, 1),
    ({"rr0": 0x0004}, (1, 1), "Motion_checkRef", 1, 1),
    ({"rr3": 0x0002}, (1, 0), "Motion_getHomeStatus", 2, 1),      # the home read follows the home polarity
    ({"rr3": 0x0002}, (0, 1), "Motion_getHomeStatus", 2, 0),
    ({"rr3": 0xFE7D}, (0, 1), "Motion_getHomeStatus", 2, 1),
    ({"rr3": 0x0080}, (1, 1), "Motion_getLimitStatus", 2, [1, 0]),
    ({"rr3": 0x0080}, (1, 0), "Motion_getLimitStatus", 2, [0, 1]),
    ({"rr3": 0x0180}, (0, 0), "Motion_getLimitStatus", 2, [0, 0]),
]


@FORMS
@pytest.mark.parametrize("regs, polarity, op, axis, result", STATUS_READS)
def test_status_reads(make_board, form, regs, polarity, op, axis, result):
    board, emu = make_board()
    chip = emu.state.motion
    if "rr0" in regs:
        chip.port(0).rr0 = lambda: regs["rr0"]
    if "rr3" in regs:
        chip.axis(0, axis).rr3[0] = regs["rr3"]
    rec = board._getAxisHandle(axis)
    rec.motion_dict["Home Polarity"], rec.motion_dict["Forward Polarity"] = polarity
    assert call(board, form, op, 0, axis) == result
    expected = [0, 0xE8, 0, 0, 0, 0, 0] if "rr0" in regs else [0, 0xEB, 1 << axis, 0, 0, 0, 0]
    assert sent(emu) == [expected]


@FORMS
@pytest.mark.parametrize("value", [100000, -2, -2 ** 31])
def test_position_reads_and_reset(make_board, form, value):
    board, emu = make_board()
    ax = emu.state.motion.axis(0, 3)
    ax.lp, ax.rp = value, value + 1
    assert call(board, form, "Motion_getLogicalPosi", 0, 3) == value
    assert call(board, form, "Motion_getEncoderPosi", 0, 3) == value + 1
    assert sent(emu) == [req(0x30, 8), req(0x31, 8)]
    emu.clear_log()
    assert call(board, form, "Motion_rstEncoderPosi", 0, 3, 1000) == 0
    assert sent(emu) == [req(0x09, 8, 1000), req(0x0A, 8, 1000)]
    assert (ax.lp, ax.rp, board.axis_4.encoder_position) == (1000, 1000, 1000)


@FORMS
def test_slot_product_addresses_the_device_port_once(make_board, form):
    board, emu = make_board("Tizo")
    assert call(board, form, "Motion_rstEncoderPosi", 2, 0, -1) == 0
    assert call(board, form, "Motion_getLogicalPosi", 2, 0) == -1
    assert call(board, form, "Motion_stop", 1, 0, 0) == 0
    assert [r[0] for r in sent(emu)] == [1, 1, 1, 0]
