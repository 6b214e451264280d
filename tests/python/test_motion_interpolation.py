"""Linear, circular and helical interpolation of the motion API, in both forms, against the emulated motion
chip: the requests of each configuration, the start commands, and each move run to its end."""
import pytest

import vozid
from motion_board import FORMS, call, chip_fault, make_board, quick_async_timeout, sent  # noqa: F401
from test_motion_moves import firmware_code, hand_clock, req

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

LINEAR = [  # operation, axis and destination arguments, speed, mode word, sorted pairs
    ("Motion_cfg2AxisLinearInterpo", (1, 500, 0, -300), (), 0x0043, [(0, -300), (1, 500)]),
    ("Motion_cfg2AxisLinearInterpo", (3, 5, 2, 6), (), 0x004C, [(2, 6), (3, 5)]),
    ("Motion_cfg3AxisLinearInterpo", (3, 1, 1, 2, 2, 3), (), 0x008E, [(1, 2), (2, 3), (3, 1)]),
    ("Motion_cfg3AxisLinearInterpo", (0, 0, 0, -1, 1, 1), (), 0x0083, [(0, -1), (0, 0), (1, 1)]),
    ("Motion_cfg4AxisLinearInterpo", (3, 300, 1, 100, 0, -50, 2, 200), (2000,), 0x000F,
     [(0, -50), (1, 100), (2, 200), (3, 300)]),
    ("Motion_cfg4AxisLinearInterpo", (0, 50, 0, 10, 1, 20, 2, 30), (2000,), 0x0007,
     [(0, 10), (0, 50), (1, 20), (2, 30)]),
]
NAMES = ["main", "second", "third", "fourth"]


@FORMS
@pytest.mark.parametrize("op, pairs, speed, word, ordered", LINEAR)
def test_linear_configuration(make_board, form, op, pairs, speed, word, ordered):
    board, emu = make_board()
    assert call(board, form, op, 0, *pairs, *speed) == 0
    n = len(ordered)
    main = ordered[0][0]
    v = speed[0] if speed else 10000
    expected = []
    for axis, _ in ordered:
        expected += [[0, 0x3F, 1 << axis, 0, 0, 0, 0], [0, 0xE3, 1 << axis, 0, 0, 0, 0x18]]
    expected += [req(0x2A, 0, word), req(0x04, 1 << main, 347), req(0x05, 1 << main, v),
                 req(0x02, 1 << main, 100000), req(0x03, 1 << main, 100000)]
    expected += [req(0x06, 1 << axis, dest) for axis, dest in ordered] + [req(0x6D, 0)]
    assert sent(emu) == expected
    rec = board.linear_interpo
    assert [(getattr(rec, k + "_axis"), getattr(rec, k + "_dest")) for k in NAMES[:n]] == ordered
    assert (rec.speed, rec.acceleration, rec.deceleration, rec.mode) == (v, 100000, 100000, n)


@FORMS
def test_linear_start_follows_the_stored_mode(make_board, form):
    board, emu = make_board()
    assert call(board, form, "Motion_startLinearInterpo", 0) == 0          # a new object: two axes
    call(board, form, "Motion_cfg3AxisLinearInterpo", 0, 0, 1, 1, 2, 2, 3)
    emu.clear_log()
    assert call(board, form, "Motion_startLinearInterpo", 0) == 0
    assert sent(emu) == [req(0x62, 0)]
    assert emu.state.motion.port(0).commands[0] == (0x61, 0)
    board.linear_interpo.mode = 5
    emu.clear_log()
    with pytest.raises(vozid.MotionOperationModeError):
        call(board, form, "Motion_startLinearInterpo", 0)
    assert sent(emu) == []


@FORMS
@pytest.mark.parametrize("op, args, error", [
    ("Motion_cfg2AxisLinearInterpo", (0, 0, 1, 1, 2, 10, -1), "InputDataNotInRangeError"),
    ("Motion_cfg2AxisLinearInterpo", (0, 0, 1, 1, 2, -10), "InputDataNotInRangeError"),
    ("Motion_cfg2AxisLinearInterpo", (0, 0, 10.0, 1, 2), "InputTypeNotCorrectError"),
    ("Motion_cfg3AxisLinearInterpo", (0, 0, 1, 4, 2, 1, 1), "MotionAxisError"),
    ("Motion_cfgCircularInterpo", (0, 0, 1, 0, 0, 0, 0, 2), "MotionDirectionError"),
    ("Motion_cfgCircularInterpo", (0, 0, 1, 0, 0, 0, 0, 0, 1000.0), "InputTypeNotCorrectError"),
    ("Motion_cfgCircularInterpo", (0, 0, 1, 0, 0, 0, 0, 0, 1000, 10, -10), "InputDataNotInRangeError"),
    ("Motion_cfgCircularInterpo", (1, 0, 1, 0, 0, 0, 0, 0), "MotionPortNotAvaliable"),
    ("Motion_cfgHelicalInterpo", (0, 0, 0, 0, 0, 0, "x", 0, 0, 1, 100, 0, 10), "InputTypeNotCorrectError"),
    ("Motion_cfgHelicalInterpo", (0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 100, 0, 10), "MotionEnableError"),
    ("Motion_cfgHelicalInterpo", (0, 0, 0, 0, 0, 1, 0, 0, 0, 1, -100, 0, 10), "InputDataNotInRangeError"),
    ("Motion_cfgHelicalInterpo", (3, 0, 0, 0, 0, 1, 0, 0, 0, 1, 100, 2, 10), "MotionPortNotAvaliable"),
    ("Motion_cfgHelicalInterpo", (0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 100.0, 0, 10), "InputTypeNotCorrectError"),
    ("Motion_cfgHelicalInterpo", (0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 100, 0, float("nan")), "InputDataNotInRangeError"),
])
def test_interpolation_arguments(make_board, form, op, args, error):
    board, emu = make_board()
    records = [vars(r).copy() for r in (board.linear_interpo, board.circular_interpo, board.helical_interpo)]
    with pytest.raises(getattr(vozid, error)):
        call(board, form, op, *args)
    assert sent(emu) == []
    assert records == [vars(r) for r in (board.linear_interpo, board.circular_interpo, board.helical_interpo)]


# With the checks overridden to let anything through, an axis that names no axis bit is refused by the
# operation itself, before anything is sent, as the caller's error in the library's words.
@FORMS
@pytest.mark.parametrize("axis, error", [([1], TypeError), ("1", TypeError), (None, TypeError),
                                         (8, ValueError), (2**70, ValueError), (-1, ValueError)], ids=repr)
@pytest.mark.parametrize("op, args", [
    ("Motion_cfgCircularInterpo", lambda axis: (0, axis, 1, 0, 0, 0, 0, 0)),
    ("Motion_cfgCircularInterpo", lambda axis: (0, 0, axis, 0, 0, 0, 0, 0)),
    ("Motion_cfg2AxisLinearInterpo", lambda axis: (0, 0, 1, axis, 2)),
    ("Motion_getMoveStatus", lambda axis: (0, axis)),
    ("Motion_startMultiAxisMove", lambda axis: (0, [axis])),
], ids=["circular x", "circular y", "linear", "move status", "multi-axis move"])
def test_an_axis_that_a_check_let_through_is_refused_by_the_operation(make_board, form, op, args, axis, error):
    board, emu = make_board("Lenient")
    with pytest.raises(error) as raised:
        call(board, form, op, *args(axis))
    assert "cast" not in str(raised.value) and "C++" not in str(raised.value)
    assert sent(emu) == []


@FORMS
def test_linear_move_runs_to_its_end(make_board, form):
    board, emu = make_board()
    t = hand_clock(emu)
    chip = emu.state.motion
    call(board, form, "Motion_cfg2AxisLinearInterpo", 0, 1, 400, 0, -300, 100)
    call(board, form, "Motion_startLinearInterpo", 0)
    assert call(board, form, "Motion_getMoveStatus", 0, 1) == 0
    t[0] = 10.0
    assert [call(board, form, "Motion_getMoveStatus", 0, a) for a in (0, 1)] == [1, 1]
    assert (chip.axis(0, 0).lp, chip.axis(0, 1).lp) == (-300, 400)


CIRCULAR = [(0, 1, 0x43, 0), (1, 0, 0x53, 0), (3, 0, 0x59, 0), (2, 1, 0x56, 1), (1, 1, 0x42, 1)]


@FORMS
@pytest.mark.parametrize("x, y, word, main", CIRCULAR)
def test_circular_configuration(make_board, form, x, y, word, main):
    board, emu = make_board()
    assert call(board, form, "Motion_cfgCircularInterpo", 0, x, y, -100, 2.5, -200, 0, 1, 3000, 500, 600) == 0
    bx, by, bm = 1 << x, 1 << y, 1 << main
    assert sent(emu) == [[0, 0x3F, bx, 0, 0, 0, 0], [0, 0xE3, bx, 0, 0, 0, 0x18],
                         [0, 0x3F, by, 0, 0, 0, 0], [0, 0xE3, by, 0, 0, 0, 0x18],
                         req(0x2A, 0, word), req(0x04, bm, 3000), req(0x05, bm, 3000), req(0x02, bm, 500),
                         req(0x03, bm, 600), req(0x08, bx, -100), req(0x06, bx, -200), req(0x08, by, 2),
                         req(0x06, by, 0)]
    rec = board.circular_interpo
    assert (rec.main_axis, rec.center_point_x, rec.center_point_y, rec.finish_point_x, rec.finish_point_y,
            rec.direction, rec.speed, rec.acceleration, rec.deceleration) == (main, -100, 2.5, -200, 0, 1, 3000, 500, 600)
    assert rec.second_axis == 1


@FORMS
def test_circular_move_runs_to_its_end_in_the_stored_direction(make_board, form):
    board, emu = make_board()
    t = hand_clock(emu)
    chip = emu.state.motion
    assert call(board, form, "Motion_startCircularInterpo", 0) == 0   # a new object: clockwise
    assert sent(emu) == [req(0x64, 0)]
    call(board, form, "Motion_cfgCircularInterpo", 0, 0, 1, 100, 0, 200, 0, 1, 100)
    emu.clear_log()
    chip_fault(emu, 0x65, status=2)
    assert call(board, form, "Motion_startCircularInterpo", 0) == firmware_code(2)
    assert sent(emu) == [req(0x65, 0)]
    t[0] = 10.0
    assert call(board, form, "Motion_getMoveStatus", 0, 0) == 1
    assert (chip.axis(0, 0).lp, chip.axis(0, 1).lp) == (200, 0)


HELICAL_WRITES = [  # enable axis 3, enable axis 4, mode word, axes set up, pitches sent
    (0, 0, 0x0143, [0, 1], []),
    (1, 0, 0x0147, [0, 1, 2], [(2, 30)]),
    (0, 1, 0x014B, [0, 1, 3], [(3, 40)]),
    (1, 1, 0x014F, [0, 1, 2, 3], [(2, 30), (3, 40)]),
    (2, 0, 0x0143, [0, 1], []),
]


@FORMS
@pytest.mark.parametrize("en3, en4, word, axes, pitches", HELICAL_WRITES)
def test_helical_settings(make_board, form, en3, en4, word, axes, pitches):
    board, emu = make_board()
    board.helical_interpo.calculation_result = 77
    assert call(board, form, "_Motion_writeHelicalInterpolation", 0, 10, 20, -5, 6, en3, 30, en4, 40, 3, 900, 1) == 0
    expected = []
    for a in axes:
        expected += [[0, 0x3F, 1 << a, 0, 0, 0, 0], [0, 0xE3, 1 << a, 0, 0, 0, 0x18]]
    expected += [req(0x2A, 0, word), req(0x04, 1, 900), req(0x05, 1, 900), req(0x1A, 0, 3), req(0x06, 1, 10),
                 req(0x08, 1, -5), req(0x06, 2, 20), req(0x08, 2, 6)]
    expected += [req(0x06, 1 << a, p) for a, p in pitches]
    assert sent(emu) == expected
    rec = board.helical_interpo
    assert (rec.finish_point_axis1, rec.finish_point_axis2, rec.center_point_axis1, rec.center_point_axis2,
            rec.enable_axis3, rec.pitch_axis3, rec.enable_axis4, rec.pitch_axis4, rec.rotation_number,
            rec.circular_speed, rec.circular_direction, rec.calculation_result) == \
        (10, 20, -5, 6, en3, 30, en4, 40, 3, 900, 1, 77)


@FORMS
@pytest.mark.parametrize("direction, calc, move", [(0, 0x6B, 0x69), (1, 0x6C, 0x6A)])
def test_helical_move_is_calculated_started_and_runs_to_its_end(make_board, form, direction, calc, move):
    board, emu = make_board()
    t = hand_clock(emu)
    chip = emu.state.motion
    port = chip.port(0)
    assert call(board, form, "Motion_cfgHelicalInterpo", 0, 0, 100, 0, 200, 1, 50, 0, 0, 2, 100, direction, 50) == 0
    codes = [r[1] for r in sent(emu)]
    assert codes[-3:] == [calc, 0xE8, 0x3B]                 # finished at the first read
    value = port.hlv
    assert board.helical_interpo.calculation_result == value
    port.hlv = 0
    emu.clear_log()
    assert call(board, form, "Motion_startHelicalInterpo", 0) == 0
    codes = [r[1] for r in sent(emu)]
    assert codes[-2:] == [0x1B, move] and sent(emu)[-2] == req(0x1B, 0, value)
    assert port.hlv == value
    t[0] = 100.0
    assert call(board, form, "Motion_getMoveStatus", 0, 2) == 1
    assert [chip.axis(0, a).lp for a in (0, 1, 2)] == [0, 200, 50]


@FORMS
def test_helical_calculation_that_does_not_finish(make_board, form):
    board, emu = make_board()
    hand_clock(emu)                       # the chip's clock stands still: the calculation never ends
    emu.state.motion.port(0).calc_time = 1.0
    board.helical_interpo.calculation_result = 123
    status = call(board, form, "Motion_cfgHelicalInterpo", 0, 0, 100, 0, 200, 0, 0, 0, 0, 1, 100, 0, 20)
    assert status == vozid.ReceivePacketTimeoutError().code
    reads = [r for r in sent(emu) if r[1] == 0xE8]
    assert 2 <= len(reads) <= 12                             # paced reads over 20 ms, not a flood
    assert 0x3B not in [r[1] for r in sent(emu)]
    assert board.helical_interpo.calculation_result is None
    emu.clear_log()
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        call(board, form, "Motion_startHelicalInterpo", 0)
    assert sent(emu) == []


@FORMS
def test_slot_product_sends_interpolation_to_the_device_port(make_board, form):
    board, emu = make_board("Tizo")
    call(board, form, "Motion_cfg2AxisLinearInterpo", 1, 0, 1, 1, 2)
    call(board, form, "Motion_startCircularInterpo", 2)
    assert {r[0] for r in sent(emu)[:-1]} == {0} and sent(emu)[-1][0] == 1
