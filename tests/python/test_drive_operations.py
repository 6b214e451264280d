"""Drive operations that configure, start, stop and override moves, search the reference, set limits, encoder
and directions: the register traffic, the records they keep and their results, both forms."""
import pytest

import vozid
from drive_board import FORMS, RAMP_REGS, call, make_board, traffic

pytestmark = pytest.mark.filterwarnings("ignore:Warning -8904")

GSTAT, GCONF, SWMODE, XACTUAL = 0x01, 0x00, 0x34, 0x21
HALT = 262143


def w(reg, value):
    return ("w", reg, value)


def r(reg):
    return ("r", reg)


def do(pin, value):
    return ("do", 2, pin, value)


def ramp(*values):
    return [w(reg, v) for reg, v in zip(RAMP_REGS, values)]


FRESH_RAMP = ramp(0, 500, *[100000] * 6)
MOVE = "Drive_cfgAxisMove"

# (operation, arguments, earlier calls, registers the chip holds, requests, result)
CASES = [
    # open: the ramp is restored only when bit 0 or bit 3 of the global status is set
    ("Drive_open", (0,), [], {GSTAT: 0x06}, [do(1, 1), r(GSTAT)], 0),
    ("Drive_open", (0,), [], {GSTAT: 0x01}, [do(1, 1), r(GSTAT)] + FRESH_RAMP + [r(GSTAT), w(GSTAT, 0x09)], 0),
    ("Drive_open", (0,), [], {GSTAT: 0x12345608},
     [do(1, 1), r(GSTAT)] + FRESH_RAMP + [r(GSTAT), w(GSTAT, 0x12345609)], 0),
    ("Drive_close", (0,), [], {}, [], 0),
    ("Drive_enableServoOn", (0,), [], {}, [do(0, 0)], 0),
    ("Drive_enableServoOff", (0,), [], {}, [do(0, 1)], 0),
    ("_Drive_getServeoOnStatus", (0,), [("Drive_enableServoOff", (0,))], {}, [], 0),
    ("_Drive_getNumberOfAxis", (0,), [], {}, [], 1),
    ("_Drive_getInpositionStatus", (0,), [], {}, [], 0),
    ("_Drive_resetMotionController", (0,), [], {}, [do(1, 1), do(1, 0), w(GSTAT, 31)], 0),
    ("_Drive_clearFault", (4,), [], {}, [w(GSTAT, 31)], 0),
    ("_Drive_resetPosition", (0, 0), [], {}, [w(XACTUAL, 0)], 0),
    # move configuration and start
    (MOVE, (0, 2, 0, -5000), [], {}, [], 0),
    ("Drive_start", (0,), [], {}, [w(0x20, 0), w(0x27, 10000), w(0x2D, 0)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 0, 2000))], {}, [w(0x20, 0), w(0x27, 10000), w(0x2D, 2000)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 1, -2000))], {XACTUAL: 1000},
     [r(XACTUAL), w(0x20, 0), w(0x27, 10000), w(0x2D, -1000)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 1, 500))], {XACTUAL: -1000},
     [r(XACTUAL), w(0x20, 0), w(0x27, 10000), w(0x2D, -500)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 0, 100, -3000))], {}, [w(0x20, 0), w(0x27, 3000), w(0x2D, 100)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 2, 0, 7000))], {}, [w(0x20, 1), w(0x27, 7000)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 2, 0, -5000))], {}, [w(0x20, 2), w(0x27, 5000)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 2, 0, 0))], {}, [w(0x20, 2), w(0x27, 0)], 0),
    ("Drive_start", (0,), [(MOVE, (0, 2.0, 0, 300))], {}, [w(0x20, 1), w(0x27, 300)], 0),
    ("_Drive_setDriveMode", (0, 3), [], {}, [], 0),
    ("_Drive_setDriveMode", (0, 2.5), [], {}, [], 0),
    ("_Drive_setRamp", (0,), [], {}, FRESH_RAMP, 0),
    ("_Drive_setRamp", (0,), [("Drive_stop", (0, 1))], {}, ramp(*[HALT] * 8), 0),
    # stop and overrides
    ("Drive_stop", (0, 0), [], {}, [w(0x27, 0), w(0x20, 1)], 0),
    ("Drive_stop", (0, 1), [], {}, ramp(*[HALT] * 8) + [w(0x27, 0), w(0x20, 1)], 0),
    ("Drive_stop", (0, 2), [], {}, [w(0x27, 0), w(0x20, 1)], 0),
    ("Drive_stop", (0, "1"), [], {}, [w(0x27, 0), w(0x20, 1)], 0),
    ("Drive_overrideVelocity", (0, -3000), [], {}, [w(0x27, 3000)], 0),
    ("Drive_overrideVelocity", (0, -3000), [(MOVE, (0, 1, 100))], {}, [], 0),
    ("Drive_overrideVelocity", (0, -3000), [(MOVE, (0, 2))], {}, [w(0x20, 2), w(0x27, 3000)], 0),
    ("Drive_overridePosition", (0, -1000), [], {}, [w(0x2D, -1000)], 0),
    ("Drive_overrideAccel", (0, 20000, 30000), [("Drive_stop", (0, 1))], {},
     ramp(0, 500, 20000, 20000, 20000, 30000, 30000, 30000), 0),
    # reference search and limits
    ("Drive_cfgFindRef", (0, 0, -5000), [], {}, [], 0),
    ("Drive_findReference", (0,), [], {}, [w(0x20, 2), w(0x27, 10000)], 0),
    ("Drive_findReference", (0,), [("Drive_cfgFindRef", (0, 0, -5000))], {}, [w(0x20, 1), w(0x27, 5000)], 0),
    ("Drive_findReference", (0,), [("Drive_cfgFindRef", (0, 7, 800))], {}, [w(0x20, 2), w(0x27, 800)], 0),
    ("Drive_cfgLimit", (0, 1, 0, 0), [], {SWMODE: 0x12345678}, [r(SWMODE), w(SWMODE, 0x567D)], 0),
    ("Drive_cfgLimit", (0, 2, 1, 1), [], {SWMODE: 0xFFFFFFFF}, [r(SWMODE), w(SWMODE, 0xFFF2)], 0),
    # encoder and axis direction
    ("Drive_rstEncoderPosi", (0,), [], {}, [w(0x20, 3), w(XACTUAL, 0), w(0x39, 0)], 0),
    ("Drive_rstEncoderPosi", (0, -1000), [], {}, [w(0x20, 3), w(XACTUAL, -1000), w(0x39, -1000)], 0),
    ("Drive_cfgEncoder", (0, 0, 1200), [], {}, [w(XACTUAL, 1200), w(0x39, 1200), w(0x3A, 1)], 0),
    ("Drive_cfgEncoder", (0, 1, -8), [], {}, [w(XACTUAL, -8), w(0x39, -8), w(0x3A, -1)], 0),
    ("Drive_cfgEncoderDirection", (0, 0), [], {}, [w(0x3A, 1)], 0),
    ("Drive_cfgEncoderDirection", (0, 1), [], {}, [w(0x3A, -1)], 0),
    ("Drive_cfgEncoderDirection", (0, 2), [], {}, [w(0x3A, -1)], 0),
    ("Drive_cfgAxisDirection", (0, 1), [], {GCONF: 0x04, SWMODE: 0x03},
     [r(GCONF), w(GCONF, 0x14), r(SWMODE), w(SWMODE, 0x13)], 0),
    ("Drive_cfgAxisDirection", (0, 2), [], {GCONF: 0xFFFFFFFF, SWMODE: 0xFFFFFFFF},
     [r(GCONF), w(GCONF, -17), r(SWMODE), w(SWMODE, -17)], 0),
    ("Drive_cfgAxisDirection", (0, 0), [], {GCONF: 0x10, SWMODE: 0x30}, [r(GCONF), w(GCONF, 0), r(SWMODE), w(SWMODE, 0x20)], 0),
]


@FORMS
@pytest.mark.parametrize("name, args, earlier, regs, requests, result", CASES, ids=[c[0] for c in CASES])
def test_operation_requests(form, name, args, earlier, regs, requests, result, make_board):
    board, emu = make_board()
    for reg, value in regs.items():
        emu.state.drive.poke(reg, value)
    for n, a in earlier:
        call(board, form, n, *a)
    emu.clear_log()
    assert call(board, form, name, *args) == result
    assert traffic(emu) == requests


# (operation, arguments, status bytes of the write replies in turn, result): every step runs, the largest wins
STATUSES = [
    ("Drive_start", (0,), [0, 3, 1], 3),
    ("_Drive_setRamp", (0,), [0, 0, 0, 9, 0, 0, 0, 2], 9),
    ("Drive_stop", (0, 1), [0] * 8 + [4, 0], 4),
    ("Drive_findReference", (0,), [5, 0], 5),
    ("Drive_cfgLimit", (0, 1, 1, 1), [3], 3),
    ("Drive_cfgAxisDirection", (0, 1), [4, 0], 4),
    ("Drive_rstEncoderPosi", (0,), [0, 0, 200], 200),
    ("Drive_cfgEncoder", (0, 1, 5), [7, 2, 0], 7),
    ("_Drive_resetMotionController", (0,), [6], 6),
    ("Drive_overrideAccel", (0, 1, 2), [0] * 7 + [1], 1),
    ("Drive_open", (0,), [0] * 8 + [8], 8),
]


@FORMS
@pytest.mark.parametrize("name, args, statuses, result", STATUSES, ids=[s[0] for s in STATUSES])
def test_largest_write_status_is_returned(form, name, args, statuses, result, make_board):
    board, emu = make_board()
    emu.state.drive.statuses.extend(statuses)
    assert call(board, form, name, *args) == result
    assert sum(t[0] == "w" for t in traffic(emu)) == len(statuses)


@FORMS
def test_move_configuration_is_recorded(form, make_board):
    board, emu = make_board()
    ax = board.axis
    assert call(board, form, MOVE, 0, 2, 0, -5000) == 0
    assert (ax.operation_mode, ax.target_position, ax.velocity, ax.acceleration, ax.deceleration) == \
        (2, 0, -5000, 100000, 100000)
    assert call(board, form, MOVE, 0, 1, 40, 7, 5000, 6000) == 0
    assert (ax.operation_mode, ax.target_position, ax.velocity, ax.acceleration, ax.deceleration) == \
        (1, 40, 7, 5000, 6000)
    # the recorded acceleration reaches no register on start, and the relative distance stays recorded
    call(board, form, "Drive_start", 0)
    assert all(t[1] not in RAMP_REGS for t in traffic(emu))
    assert ax.target_position == 40
    assert board.svqk_main_value_dict["A1_x24"] == [100000, 0x24]


@FORMS
@pytest.mark.parametrize("mode", [3, -1, 2.5, "2", None])
def test_move_configuration_refuses_a_mode_start_cannot_run(form, mode, make_board):
    board, emu = make_board()
    with pytest.raises(vozid.InputDataNotInRangeError):
        call(board, form, MOVE, 0, mode, 100, 200)
    ax = board.axis
    assert (ax.operation_mode, ax.target_position, ax.velocity) == (0, 0, 10000)
    assert traffic(emu) == []


@FORMS
def test_halt_and_accel_override_rewrite_the_ramp_table(form, make_board):
    board, emu = make_board()
    ax, table = board.axis, board.svqk_main_value_dict
    call(board, form, "Drive_stop", 0, 0)
    assert (ax.acceleration, table["AMAX_x26"]) == (100000, [100000, 0x26])
    call(board, form, "Drive_stop", 0, 1)
    assert (ax.acceleration, ax.deceleration) == (HALT, HALT)
    assert list(table) == ["vstart_23", "vstop_2B", "A1_x24", "A2_x2F", "AMAX_x26", "D1_x2A", "D2_x30", "DMAX_x28"]
    assert all(v == [HALT, reg] for v, reg in zip(table.values(), RAMP_REGS))
    call(board, form, "Drive_overrideAccel", 0, 20000, 30000)
    assert (ax.acceleration, ax.deceleration) == (20000, 30000)
    assert [v[0] for v in table.values()] == [0, 500, 20000, 20000, 20000, 30000, 30000, 30000]


def test_halt_that_fails_midway_keeps_what_it_stored(make_board):
    board, emu = make_board()
    emu.script(vozid.DRIVE_WRITE_REG, bytes(2), bytes(2), None, None, None)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.Drive_stop(0, 1, timeout=0.9)
    assert [t[1] for t in traffic(emu)] == [0x23, 0x2B, 0x24, 0x24, 0x24]
    assert all(v[0] == HALT for v in board.svqk_main_value_dict.values())
    assert board.axis.acceleration == HALT


# Velocity overrides in turn on a velocity move: (new velocity, requests, direction flag afterwards)
OVERRIDES = [
    (-3000, [w(0x20, 2), w(0x27, 3000)], 1),
    (-4000, [w(0x27, 4000)], 1),
    (0, [w(0x27, 0)], 1),
    (2000, [w(0x20, 1), w(0x27, 2000)], 0),
    (2500, [w(0x27, 2500)], 0),
]


@FORMS
def test_velocity_overrides_follow_the_running_direction(form, make_board):
    board, emu = make_board()
    call(board, form, MOVE, 0, 2, 0, 1000)
    for velocity, requests, flag in OVERRIDES:
        emu.clear_log()
        assert call(board, form, "Drive_overrideVelocity", 0, velocity) == 0
        assert (traffic(emu), board.axis.velocity_move_direction, board.axis.velocity) == (requests, flag, velocity)
    # a move started with a negative velocity runs backwards: a positive override turns it round
    call(board, form, MOVE, 0, 2, 0, -5000)
    call(board, form, "Drive_start", 0)
    emu.clear_log()
    call(board, form, "Drive_overrideVelocity", 0, 5000)
    assert traffic(emu) == [w(0x20, 1), w(0x27, 5000)]
    # after a stop the chip runs forward at speed 0: a negative override turns it round
    call(board, form, "Drive_overrideVelocity", 0, -100)
    call(board, form, "Drive_stop", 0, 0)
    emu.clear_log()
    call(board, form, "Drive_overrideVelocity", 0, -6000)
    assert traffic(emu) == [w(0x20, 2), w(0x27, 6000)]


@FORMS
def test_velocity_override_keeps_the_direction_flag_in_position_moves(form, make_board):
    board, emu = make_board()
    call(board, form, "Drive_overrideVelocity", 0, -3000)
    assert (board.axis.velocity_move_direction, board.axis.velocity) == (0, -3000)
    call(board, form, MOVE, 0, 1, 5)
    assert call(board, form, "Drive_overrideVelocity", 0, 77) == 0
    assert board.axis.velocity == 77
    assert traffic(emu) == [w(0x27, 3000)]


@FORMS
def test_reference_search_and_limit_settings_are_recorded(form, make_board):
    board, emu = make_board()
    ax = board.axis
    assert call(board, form, "Drive_cfgFindRef", 0, 0, 4000, 9000, 35.5, 1, -20) == 0
    assert (ax.search_velocity, ax.search_accerleration) == (4000, 9000)
    md = ax.motion_dict
    assert [md[k] for k in ("Initial Search Direction", "Final Approach Direction", "Enable Reset Position",
                            "Offset Position", "Approach Velocity Percent")] == [0, 0, 1, -20, 35.5]
    emu.state.drive.poke(SWMODE, 0)
    assert call(board, form, "Drive_cfgLimit", 0, 0, 1, 0) == 0
    assert [md[k] for k in ("Forward Enable", "Reverse Enable", "Forward Polarity", "Reverse Polarity")] == \
        [0, 1, 0, 0]
    assert emu.state.drive.regs[SWMODE] == 0x0E
    assert traffic(emu) == [r(SWMODE), w(SWMODE, 0x0E)]


@FORMS
def test_reference_settings_stay_on_a_refused_port(form, make_board):
    board, emu = make_board()
    with pytest.raises(vozid.SVQKPortNotAvaliable):
        call(board, form, "Drive_cfgFindRef", 1, 0, 5)
    assert board.axis.search_velocity == 10000
    assert board.axis.motion_dict["Initial Search Direction"] == 1


# Every public operation and the controller reset, with arguments after the port.
PORT_CHECKED = [
    ("Drive_open", ()), ("Drive_close", ()), ("Drive_start", ()), (MOVE, (0,)), ("Drive_cfgFindRef", (0,)),
    ("Drive_stop", (0,)), ("Drive_readCurrentVelocity", ()), ("Drive_readEncoderPosition", ()),
    ("Drive_overrideVelocity", (5,)), ("Drive_overridePosition", (5,)), ("Drive_overrideAccel", (5, 5)),
    ("Drive_findReference", ()), ("Drive_rstEncoderPosi", ()), ("Drive_cfgLimit", (1, 1, 1)),
    ("Drive_cfgEncoder", (0, 0)), ("Drive_cfgEncoderDirection", (0,)), ("Drive_cfgAxisDirection", (0,)),
    ("Drive_getAlarmStatus", ()), ("Drive_getLimitStatus", ()), ("Drive_getMoveStatus", ()),
    ("Drive_enableServoOn", ()), ("Drive_enableServoOff", ()), ("_Drive_getServeoOnStatus", ()),
    ("_Drive_getInpositionStatus", ()), ("_Drive_getNumberOfAxis", ()), ("_Drive_resetMotionController", ()),
]


@FORMS
@pytest.mark.parametrize("name, args", PORT_CHECKED, ids=[p[0] for p in PORT_CHECKED])
@pytest.mark.parametrize("port, error", [(1, vozid.SVQKPortNotAvaliable), ("0", vozid.InputTypeNotCorrectError),
                                         (None, vozid.InputTypeNotCorrectError)])
def test_port_is_checked_before_anything_is_sent(form, name, args, port, error, make_board):
    board, emu = make_board()
    with pytest.raises(error):
        call(board, form, name, port, *args)
    assert traffic(emu) == []
