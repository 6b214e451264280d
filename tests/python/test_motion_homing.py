"""Reference search, breakpoint output and position capture of the motion API, in both forms, against the
emulated motion chip."""
import pytest

import vozid
from motion_board import FORMS, call, chip_fault, make_board, sent  # noqa: F401
from test_motion_moves import firmware_code, hand_clock, req

pytestmark = pytest.mark.filterwarnings("ignore::UserWarning")

HOME1 = [  # search type, initial direction, final direction, percentage, offset, mode 1 word
    (0, 1, 1, 20, 2000, 0x8037),
    (0, 0, 0, 20, 0, 0x0015),
    (0, 1, 2, 20, 0, 0x0017),
    (1, 1, 0, 50, 2000, 0x800C),
    (2, 1, 1, 20, 2000, 0x807B),
    (5, 1, 1, 20, 2000, 0x807B),
    (2, 0, 1, 0, 0, 0x0049),
    (0, -1, 1, 0.0, -5, 0x8027),
]


@FORMS
@pytest.mark.parametrize("stype, initial, final, pct, offset, word", HOME1)
def test_home_search_mode_1(make_board, form, stype, initial, final, pct, offset, word):
    board, emu = make_board()
    assert call(board, form, "_Motion_setAutoHome1", 0, 2, stype, initial, final, pct, offset) == 0
    assert sent(emu)[0] == req(0x23, 4, word)
    assert [r[1] for r in sent(emu)[1:]] == [0x3E, 0xE2]     # then the instant limit stop
    d = board.axis_3.motion_dict
    assert (d["Offset Position"], d["Approach Velocity Percent"], d["Initial Search Direction"],
            d["Final Approach Direction"]) == (offset, pct, initial, final)


HOME_SPEEDS = [(20, 10000, 2000), (20.0, 10000, 2000), (0, 10000, 1), (29, 100, 29), (50, 1, 1), (0.4, 100, 1),
               (12.5, 1000, 125)]


@FORMS
@pytest.mark.parametrize("pct, velocity, speed", HOME_SPEEDS)
def test_home_speed_is_rounded_and_at_least_one(make_board, form, pct, velocity, speed):
    board, emu = make_board()
    assert call(board, form, "_Motion_writeHomeSpeed", 0, 0, pct, velocity) == 0
    assert sent(emu) == [req(0x14, 1, speed)]


@FORMS
@pytest.mark.parametrize("reset, word", [(1, 6), (0, 0), (2, 0)])
def test_home_search_mode_2(make_board, form, reset, word):
    board, emu = make_board()
    assert call(board, form, "_Motion_setAutoHome2", 0, 1, reset) == 0
    assert sent(emu) == [req(0x24, 2, word)] and board.axis_2.motion_dict["Enable Reset Position"] == reset


@FORMS
@pytest.mark.parametrize("offset, direction, point", [(2000, 0, -2000), (2000, 1, 2000), (2000, 2, 2000), (0, 0, 0)])
def test_offset_move_is_against_the_search_direction(make_board, form, offset, direction, point):
    board, emu = make_board()
    assert call(board, form, "_Motion_writeOffsetPosition", 0, 1, offset, direction) == 0
    assert sent(emu) == [req(0x06, 2, point)]


@FORMS
def test_reference_search_is_configured_started_and_ends(make_board, form):
    board, emu = make_board()
    t = hand_clock(emu)
    chip = emu.state.motion
    ax = chip.axis(0, 1)
    ax.lp = 5000
    assert call(board, form, "Motion_cfgFindRef", 0, 1, 0, 1, 1000, 400, 20, 1, 0) == 0
    codes = [r[1] for r in sent(emu)]
    assert codes == [0x3F, 0xE3, 0x06, 0x05, 0x04, 0x02, 0x03, 0x3F, 0xE3, 0x23, 0x3E, 0xE2, 0x24, 0x14, 0x06]
    assert (ax.params["DV"], ax.params["SV"], ax.params["AC"], ax.params["HV"]) == (1000, 22, 400, 200)
    assert (ax.modes["H1M"], ax.modes["H2M"]) == (0x0037, 6)
    rec = board.axis_2
    assert (rec.search_type, rec.search_velocity, rec.search_accerleration, rec.velocity, rec.acceleration) == \
        (0, 1000, 400, 1000, 400)
    assert call(board, form, "Motion_findRef", 0, 1) == 0
    assert call(board, form, "Motion_checkRef", 0, 1) == 0
    t[0] = 100.0
    assert call(board, form, "Motion_checkRef", 0, 1) == 1
    assert call(board, form, "Motion_getLogicalPosi", 0, 1) == 0


FIND_REF_CHECKS = [
    ((0, 0, 3, 1), "MotionSearchTypeError"),
    ((0, 0, 0, 2), "MotionSearchDirectionError"),
    ((0, 0, 0, 1, 1000.0), "InputTypeNotCorrectError"),
    ((0, 0, 0, 1, -1000), "InputDataNotInRangeError"),
    ((0, 0, 0, 1, 1000, -1), "InputDataNotInRangeError"),
    ((0, 0, 0, 1, 1000, 100, -20), "InputDataNotInRangeError"),
    ((0, 0, 0, 1, 1000, 100, "20"), "InputTypeNotCorrectError"),
    ((0, 0, 0, 1, 1000, 100, 20, 2), "MotionEnableError"),
    ((0, 0, 0, 1, 1000, 100, 20, 0, 1.5), "InputTypeNotCorrectError"),
]


@FORMS
@pytest.mark.parametrize("args, error", FIND_REF_CHECKS)
def test_reference_search_arguments(make_board, form, args, error):
    board, emu = make_board()
    with pytest.raises(getattr(vozid, error)):
        call(board, form, "Motion_cfgFindRef", *args)
    assert sent(emu) == [] and board.axis_1.search_velocity == 10000


@FORMS
@pytest.mark.parametrize("mode, polarity, start, pio2, mr0", [(0, 0, -500, 0x0C00, -500), (1, 1, 250, 0x0800, 1250),
                                                             (1, 0, 0, 0x0C00, 1000)])
def test_breakpoint_configuration(make_board, form, mode, polarity, start, pio2, mr0):
    board, emu = make_board()
    ax = emu.state.motion.axis(0, 2)
    ax.lp = 1000
    ax.modes["MRM"] = 0x0007
    assert call(board, form, "Motion_cfgBreakPoint", 0, 2, mode, polarity, start, 10, 20, 5) == 0
    assert (ax.params["SP1"], ax.params["SP2"], ax.modes["P2M"], ax.modes["MRM"]) == ((10, 20), 5, pio2, 0x0008)
    assert (ax.mr[0], ax.modes["S0M"]) == (mr0, 369)
    codes = [r[1] for r in sent(emu)]
    assert codes == [0x17, 0x18, 0x42, 0x22, 0x40, 0x20] + ([0x30] if mode else []) + [0x10, 0x26]
    rec = board.axis_3
    assert (rec.breakpoint_mode, rec.breakpoint_polarity, rec.breakpoint_start_position, rec.breakpoint_pulse_width,
            rec.breakpoint_pulse_period, rec.breakpoint_pulse_number) == (mode, polarity, start, 10, 20, 5)


@FORMS
def test_breakpoint_output_fires_when_the_axis_reaches_its_position(make_board, form):
    board, emu = make_board()
    t = hand_clock(emu)
    ax = emu.state.motion.axis(0, 0)
    call(board, form, "Motion_cfgBreakPoint", 0, 0, 0, 1, 250, 10, 20, 7)
    assert call(board, form, "Motion_enableBreakPoint", 0, 0, 1) == 0
    assert ax.sync & 1
    call(board, form, "Motion_cfgAxisMove", 0, 0, 0, 1000, 100)
    call(board, form, "Motion_startSingleAxisMove", 0, 0)
    t[0] = 2.0
    assert ax.lp == 200 and ax.breakpoint_pulses == 0
    t[0] = 3.0
    assert ax.lp == 300 and (ax.breakpoint_at, ax.breakpoint_pulses) == (250, 7)
    emu.clear_log()
    assert call(board, form, "Motion_enableBreakPoint", 0, 0, 0) == 0
    assert sent(emu) == [req(0x91, 1)] and not ax.sync & 1


@FORMS
@pytest.mark.parametrize("args, error", [((0, 0, 2, 0, 0, 0, 0, 0), "MotionBreakPointModeError"),
                                         ((0, 0, 0, 2, 0, 0, 0, 0), "MotionPolarityError"),
                                         ((0, 0, 0, 0, 10.0, 0, 0, 0), "InputTypeNotCorrectError"),
                                         ((0, 0, 0, 0, 10, 70000, 0, 0), "InputDataNotInRangeError"),
                                         ((0, 0, 0, 0, 10, 1, 1, -1), "InputDataNotInRangeError")])
def test_breakpoint_arguments(make_board, form, args, error):
    board, emu = make_board()
    with pytest.raises(getattr(vozid, error)):
        call(board, form, "Motion_cfgBreakPoint", *args)
    assert sent(emu) == [] and board.axis_1.breakpoint_polarity == 1


@FORMS
@pytest.mark.parametrize("ctype, mode, word", [(0, 0, 0x5A), (1, 0, 0x5B), (0, 1, 0x6A), (True, True, 0x6B)])
def test_capture_word(make_board, form, ctype, mode, word):
    board, emu = make_board()
    assert call(board, form, "Motion_cfgCapture", 0, 2, ctype, mode) == 0
    assert sent(emu) == [req(0x29, 4, word)]
    assert (board.axis_3.capture_type, board.axis_3.capture_mode) == (ctype, mode)


@FORMS
@pytest.mark.parametrize("ctype, mode, edges, captured", [(0, 0, (1,), 300), (1, 1, (1, 0), 777), (0, 0, (0,), -9)])
def test_capture_latches_on_its_edge(make_board, form, ctype, mode, edges, captured):
    board, emu = make_board()
    ax = emu.state.motion.axis(0, 3)
    ax.mr[3] = -9
    ax.lp, ax.rp = 300, 777
    call(board, form, "Motion_cfgCapture", 0, 3, ctype, mode)
    assert call(board, form, "Motion_enableCapture", 0, 3, 1) == 0
    for level in edges:
        ax.capture_input(level)
    assert call(board, form, "Motion_readCapturePoint", 0, 3) == captured
    emu.clear_log()
    assert call(board, form, "Motion_enableCapture", 0, 3, 0) == 0
    assert sent(emu) == [req(0x98, 8)]


@FORMS
def test_capture_reports_a_firmware_error_and_checks_first(make_board, form):
    board, emu = make_board()
    chip_fault(emu, 0x29, status=6)
    assert call(board, form, "Motion_cfgCapture", 0, 0, 1, 0) == firmware_code(6)
    emu.clear_log()
    with pytest.raises(vozid.MotionCaptureTypeError):
        call(board, form, "Motion_cfgCapture", 0, 0, 2, 5)
    with pytest.raises(vozid.MotionEnableError):
        call(board, form, "Motion_enableCapture", 0, 0, 3)
    assert sent(emu) == []


@FORMS
def test_slot_product_converts_once_in_breakpoint_and_capture(make_board, form):
    board, emu = make_board("Tizo")
    emu.state.motion.axis(1, 0).lp = 40
    assert call(board, form, "Motion_cfgBreakPoint", 2, 0, 1, 1, 2, 1, 1, 1) == 0
    assert {r[0] for r in sent(emu)} == {1} and emu.state.motion.axis(1, 0).mr[0] == 42
    emu.clear_log()
    assert call(board, form, "Motion_readCapturePoint", 1, 0) == 0
    assert sent(emu) == [req(0x37, 1, port=0)]
    with pytest.raises(vozid.MotionPortNotAvaliable):
        call(board, form, "Motion_readCapturePoint", 0, 0)
