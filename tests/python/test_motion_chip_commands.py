"""Chip commands, synchronous-action switches, mode bits, register writes, the I2C check and the resets:
request bytes and status, in both forms."""
import asyncio

import pytest

import vozid
from chip_board import FORMS, call, make_chip, payloads  # noqa: F401

# (operation, arguments, request payload)
DRIVING_AND_STOP = [
    ("_Motion_relativePositionDriving", (0, 2), "00 50 04 00 00 00 00"),
    ("_Motion_counterRelativePositionDriving", (0, 0), "00 51 01 00 00 00 00"),
    ("_Motion_positiveDirContinuousPlusDriving", (0, 1), "00 52 02 00 00 00 00"),
    ("_Motion_negativeDirContinuousPlusDriving", (0, 1), "00 53 02 00 00 00 00"),
    ("_Motion_absolutePositionDriving", (0, 3), "00 54 08 00 00 00 00"),
    ("_Motion_decelerateStop", (0, 1), "00 56 02 00 00 00 00"),
    ("_Motion_instantStop", (1, 3), "01 57 08 00 00 00 00"),
    ("_Motion_dirSignalPositiveSetting", (0, 0), "00 58 01 00 00 00 00"),
    ("_Motion_dirSignalNegativeSetting", (0, 5), "00 59 20 00 00 00 00"),
    ("_Motion_autoHomeSearch", (0, 2), "00 5A 04 00 00 00 00"),
]
INTERPOLATION = [
    ("_Motion_oneAxisLinearInterpolation", (1,), "01 60 00 00 00 00 00"),
    ("_Motion_twoAxisLinearInterpolation", (0,), "00 61 00 00 00 00 00"),
    ("_Motion_threeAxisLinearInterpolation", (0,), "00 62 00 00 00 00 00"),
    ("_Motion_fourAxisLinearInterpolation", (0,), "00 63 00 00 00 00 00"),
    ("_Motion_cwCircularInterpolation", (0,), "00 64 00 00 00 00 00"),
    ("_Motion_ccwCircularInterpolation", (0,), "00 65 00 00 00 00 00"),
    ("_Motion_twoAxisPatternPolation", (0,), "00 66 00 00 00 00 00"),
    ("_Motion_threeAxisPatternPolation", (0,), "00 67 00 00 00 00 00"),
    ("_Motion_fourAxisPatternPolation", (0,), "00 68 00 00 00 00 00"),
    ("_Motion_cwHelicalInterpolation", (0,), "00 69 00 00 00 00 00"),
    ("_Motion_ccwHelicalInterpolation", (0,), "00 6A 00 00 00 00 00"),
    ("_Motion_cwHelicalCalculation", (0,), "00 6B 00 00 00 00 00"),
    ("_Motion_ccwHelicalCalculation", (3,), "03 6C 00 00 00 00 00"),
    ("_Motion_enableDeceleration", (0,), "00 6D 00 00 00 00 00"),
    ("_Motion_disableDeceleration", (0,), "00 6E 00 00 00 00 00"),
    ("_Motion_interruptSingleStepInterpolation", (0,), "00 6F 00 00 00 00 00"),
]
SPEED_TIMER_PULSE_START = [
    ("_Motion_increaseSpeed", (0, 1), "00 70 02 00 00 00 00"),
    ("_Motion_decreaseSpeed", (0, 1), "00 71 02 00 00 00 00"),
    ("_Motion_clearDeviationCounterSpeed", (0, 0), "00 72 01 00 00 00 00"),
    ("_Motion_startTimer", (0, 2), "00 73 04 00 00 00 00"),
    ("_Motion_stopTimer", (0, 2), "00 74 04 00 00 00 00"),
    ("_Motion_startSplitPulse", (0, 3), "00 75 08 00 00 00 00"),
    ("_Motion_stopSplitPulse", (0, 3), "00 76 08 00 00 00 00"),
    ("_Motion_holdDrivingStart", (0, 2), "00 77 04 00 00 00 00"),
    ("_Motion_releaseDrivingStart", (0, 5), "00 78 05 00 00 00 00"),
    ("_Motion_releaseDrivingStart", (0, 0), "00 78 00 00 00 00 00"),
    ("_Motion_releaseDrivingStart", (0, True), "00 78 01 00 00 00 00"),
    ("_Motion_clearErrorStatus", (0, 0), "00 79 01 00 00 00 00"),
    ("_Motion_displayRR3PageZero", (0, 1), "00 7A 02 00 00 00 00"),
    ("_Motion_displayRR3PageOne", (1, 3), "01 7B 08 00 00 00 00"),
    ("_Motion_clearMaxFinishPoint", (0, 0), "00 7C 01 00 00 00 00"),
]
SYNC_SWITCHES = [
    ("_Motion_enableActionSYNC0", (0, 0), "00 81 01 00 00 00 00"),
    ("_Motion_enableActionSYNC0", (0, 2), "00 81 04 00 00 00 00"),
    ("_Motion_enableActionSYNC1", (0, 1), "00 82 02 00 00 00 00"),
    ("_Motion_enableActionSYNC0SYNC1SYNC3", (0, 3), "00 8B 08 00 00 00 00"),
    ("_Motion_enableActionSYNC0SYNC1SYNC2SYNC3", (1, 3), "01 8F 08 00 00 00 00"),
    ("_Motion_disableActionSYNC0", (0, 7), "00 91 80 00 00 00 00"),
    ("_Motion_disableActionSYNC1SYNC2", (0, -1), "00 96 00 00 00 00 00"),
    ("_Motion_disableActionSYNC3", (0, 2.5), "00 98 05 00 00 00 00"),
    ("_Motion_disableActionSYNC0SYNC1SYNC2SYNC3", (1, 3), "01 9F 08 00 00 00 00"),
]
MODE_BITS = [
    ("_Motion_setLogicalLevelDrivingStop0", (0, 0, 1), "00 C0 01 00 00 00 01"),
    ("_Motion_enableHardwareLimit", (0, 1, 0), "00 CB 02 00 00 00 00"),
    ("_Motion_enableInstantStopSoftwareLimitOn", (0, 2, 1), "00 CF 04 00 00 00 01"),
    ("_Motion_enableScurveDriving", (0, 3, 2), "00 D2 08 00 00 00 02"),
    ("_Motion_enableECA_ECBPinInversion", (1, 0, 255), "01 DB 01 00 00 00 FF"),
    ("_Motion_enableRepeatTimer", (0, 5, 1), "00 DE 20 00 00 00 01"),
    ("_Motion_enableRepeatTimer", (0, -1, 1), "00 DE 00 00 00 00 01"),
]
REGISTER_WRITES_AND_RESETS = [
    ("_Motion_writeWR0", (0, 0xFFFF), "00 E0 00 00 00 FF FF"),
    ("_Motion_writeWR1", (0, 0, 1), "00 E1 01 00 00 00 01"),
    ("_Motion_writeWR2", (0, 1, 0x1234), "00 E2 02 00 00 12 34"),
    ("_Motion_writeWR3", (0, 3, 0x0800), "00 E3 08 00 00 08 00"),
    ("_Motion_writeWR4", (0, 2), "00 E4 00 00 00 00 02"),
    ("_Motion_writeWR5", (0, 3), "00 E5 00 00 00 00 03"),
    ("_Motion_writeWR6", (0, 4), "00 E6 00 00 00 00 04"),
    ("_Motion_writeWR7", (1, 5), "01 E7 00 00 00 00 05"),
    ("_Motion_checkI2C", (0,), "00 FC 00 00 00 00 00"),
    ("_Motion_resetI2C", (0,), "00 FD 00 00 00 00 00"),
    ("_Motion_resetHardware", (0,), "00 FE 00 00 00 00 00"),
    ("_Motion_reset", (0,), "00 FE 00 00 00 00 00"),
]


@FORMS
@pytest.mark.parametrize("table", [DRIVING_AND_STOP, INTERPOLATION, SPEED_TIMER_PULSE_START, SYNC_SWITCHES, MODE_BITS,
                                   REGISTER_WRITES_AND_RESETS],
                         ids=["driving", "interpolation", "speed-timer-start", "sync", "mode-bits", "registers"])
def test_request_bytes_and_status(form, table, make_chip, monkeypatch):
    # One send per operation, each waiting the whole time-out for its reply: on a busy machine a reply may
    # come after one of the usual tries, and the resend would add to the requests compared below.
    monkeypatch.setattr(vozid, "NUM_RETRIES", 1)
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", vozid.PACKET_TIMEOUT)
    board, emu = make_chip()
    for name, args, payload in table:
        assert call(board, form, name, *args) == 0, name
    assert payloads(emu) == [p for _, _, p in table]


@FORMS
@pytest.mark.parametrize("status, code", [(54, -7019), (21, -7005), (55, -7020), (1, -7028), (255, -7028)])
@pytest.mark.parametrize("name, args", [("_Motion_autoHomeSearch", (0, 2)), ("_Motion_ccwHelicalCalculation", (3,)),
                                        ("_Motion_increaseSpeed", (0, 1)), ("_Motion_enableActionSYNC0", (0, 0)),
                                        ("_Motion_enableRepeatTimer", (0, 0, 1)), ("_Motion_checkI2C", (0,))])
def test_firmware_status_is_returned(form, name, args, status, code, make_chip):
    board, emu = make_chip()
    emu.status(vozid.MOTION, status)
    assert call(board, form, name, *args) == code


@FORMS
@pytest.mark.parametrize("mask", [1.0, "5", None])
def test_release_mask_must_be_an_integer(form, mask, make_chip):
    board, emu = make_chip()
    with pytest.raises(vozid.InputTypeNotCorrectError):
        call(board, form, "_Motion_releaseDrivingStart", 0, mask)
    with pytest.raises(ValueError):                   # an integer, but no byte
        call(board, form, "_Motion_releaseDrivingStart", 0, 300)
    assert payloads(emu) == []


def test_release_check_honours_an_override(make_chip):
    board, emu = make_chip()
    checked = []
    type(board)._checkMotionAxis = lambda self, axis, mode=True: checked.append((axis, mode))
    try:
        assert board._Motion_releaseDrivingStart(0, 15) == 0
    finally:
        del type(board)._checkMotionAxis
    assert checked == [(15, False)]


@pytest.mark.parametrize("name, args", [("_Motion_decelerateStop_async", (0, 1)),
                                        ("_Motion_releaseDrivingStart_async", (0, "x")),
                                        ("_Motion_enableRepeatTimer_async", (0, "x", 1))])
def test_coroutine_does_nothing_until_awaited(name, args, make_chip):
    board, emu = make_chip()
    co = getattr(board, name)(*args)      # argument values are looked at only when it runs
    co.close()
    assert payloads(emu) == []


def test_axis_less_commands_take_no_axis(make_chip):
    board, emu = make_chip()
    with pytest.raises(TypeError):
        board._Motion_twoAxisLinearInterpolation(0, axis=1)
    with pytest.raises(TypeError):
        board._Motion_twoAxisLinearInterpolation_async(0, 1)
    with pytest.raises(TypeError):
        board._Motion_enableRepeatTimer(0, 0, 1, 3, timeout=3)
    assert board._Motion_twoAxisLinearInterpolation(0, 1) == 0   # the second positional is the time-out
    assert payloads(emu) == ["00 61 00 00 00 00 00"]


def test_mode_bits_and_register_writes_reach_the_chip(make_chip):
    board, emu = make_chip()
    board._Motion_writeWR3(0, 1, 0x0800)
    board._Motion_enableScurveDriving(0, 1, 1)
    board._Motion_enableHardwareLimit(0, 1, 1)
    board._Motion_writeWR7(0, 5)
    ax = emu.state.motion.axis(0, 1)
    assert (ax.wr[3], ax.wr[2], ax.mode_bits[0xD2], emu.state.motion.port(0).wr[7]) == (0x0804, 0x0800, 1, 5)
    board._Motion_enableScurveDriving(0, 1, 0)
    assert board._Motion_getWR3(0, 1) == 0x0800
    board._Motion_enableActionSYNC0SYNC3(0, 1)
    board._Motion_disableActionSYNC0(0, 1)
    assert ax.sync == 0b1000
    board._Motion_resetHardware(0)
    assert emu.state.motion.port(0).hardware_resets == 1 and emu.state.motion.axis(0, 1).wr[3] == 0


def test_async_form_sends_once_it_runs(make_chip):
    board, emu = make_chip()

    async def main():
        co = board._Motion_decelerateStop_async(0, 1)
        await asyncio.sleep(0.05)
        before = payloads(emu)
        return before, await co

    assert asyncio.run(main()) == ([], 0)
    assert payloads(emu) == ["00 56 02 00 00 00 00"]
