"""The drive against the emulator's chip model: moves, overrides, reference search, limits, servo and reset."""
import pytest

from drive_board import FORMS, call, make_board, traffic


@pytest.fixture
def drive(make_board):
    """A board opened and ready to move: (run(name, *args), the chip model, the emulator)."""
    def make(form):
        board, emu = make_board()
        model = emu.state.drive

        def run(name, *args):
            return call(board, form, name, *args)

        assert run("Drive_open", 0) == 0
        assert run("Drive_enableServoOn", 0) == 0
        emu.clear_log()
        return run, model, emu
    return make


@FORMS
def test_open_restores_the_ramp_after_a_chip_reset(form, make_board):
    board, emu = make_board()
    assert call(board, form, "Drive_open", 0) == 0
    assert len(traffic(emu)) == 12
    assert emu.state.drive.regs[0x26] == 100000 and emu.state.drive.regs[0x01] == 0
    emu.clear_log()
    assert call(board, form, "Drive_open", 0) == 0
    assert traffic(emu) == [("do", 2, 1, 1), ("r", 0x01)]


@FORMS
def test_relative_move_from_a_negative_position(form, drive):
    run, model, emu = drive(form)
    assert run("Drive_rstEncoderPosi", 0, -1000) == 0
    assert run("Drive_readEncoderPosition", 0) == [-1000, -1000]
    run("Drive_cfgAxisMove", 0, 1, 500)
    assert run("Drive_start", 0) == 0
    model.advance(0.02)
    assert run("Drive_getMoveStatus", 0) == 0
    model.advance(1)
    assert run("Drive_readEncoderPosition", 0) == [-500, -500]
    assert run("_Drive_getInpositionStatus", 0) == 1
    assert run("Drive_getMoveStatus", 0) == 1
    # a second start moves the same distance again, from where the axis is
    run("Drive_start", 0)
    model.advance(1)
    assert run("Drive_readEncoderPosition", 0) == [0, 0]


@FORMS
def test_velocity_move_and_overrides_in_both_directions(form, drive):
    run, model, emu = drive(form)
    run("Drive_cfgAxisMove", 0, 2, 0, -5000)
    run("Drive_start", 0)
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == -5000
    p0 = run("Drive_readEncoderPosition", 0)[1]
    assert p0 < -2000
    run("Drive_overrideVelocity", 0, 3000)
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == 3000
    p1 = run("Drive_readEncoderPosition", 0)[1]
    assert p1 > p0
    run("Drive_overrideVelocity", 0, 4000)
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == 4000
    run("Drive_overrideVelocity", 0, -2000)
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == -2000
    assert run("Drive_stop", 0, 0) == 0
    assert run("Drive_getMoveStatus", 0) == 0
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == 0
    assert run("Drive_getMoveStatus", 0) == 1
    # after the stop, a negative override turns the axis backwards again
    run("Drive_overrideVelocity", 0, -1500)
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == -1500


@FORMS
@pytest.mark.parametrize("search_dir, switch, velocity", [(1, "left", -4000), (0, "right", 4000)])
def test_reference_search_runs_until_a_switch(form, search_dir, switch, velocity, drive):
    run, model, emu = drive(form)
    assert run("Drive_cfgLimit", 0, 1, 1, 1) == 0
    assert run("Drive_cfgFindRef", 0, search_dir, 4000) == 0
    assert run("Drive_findReference", 0) == 0
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == velocity
    assert run("Drive_getLimitStatus", 0) == [0, 0]
    setattr(model, switch, 1)
    model.advance(0.01)
    assert run("Drive_readCurrentVelocity", 0) == 0
    assert run("Drive_getLimitStatus", 0) == ([1, 0] if switch == "left" else [0, 1])
    where = run("Drive_readEncoderPosition", 0)[1]
    model.advance(0.5)
    assert run("Drive_readEncoderPosition", 0)[1] == where
    assert run("Drive_stop", 0, 0) == 0


@FORMS
def test_limits_with_active_low_switches(form, drive):
    run, model, emu = drive(form)
    # forward switch enabled, reverse disabled, both active low: with open inputs both read active
    assert run("Drive_cfgLimit", 0, 1, 0, 0) == 0
    run("Drive_cfgAxisMove", 0, 2, 0, -2000)
    run("Drive_start", 0)
    model.advance(0.5)
    assert run("Drive_readEncoderPosition", 0) == [0, 0]
    assert run("Drive_getLimitStatus", 0) == [1, 1]
    # the disabled switch stops nothing
    run("Drive_overrideVelocity", 0, 2000)
    model.advance(0.5)
    assert run("Drive_readCurrentVelocity", 0) == 2000
    model.left = 1  # the input driven: no longer active
    assert run("Drive_getLimitStatus", 0) == [1, 1]
    run("_Drive_getRampStatus", 0)
    assert run("Drive_getLimitStatus", 0) == [0, 1]


@FORMS
def test_servo_and_controller_reset_lines(form, drive):
    run, model, emu = drive(form)
    run("Drive_enableServoOff", 0)
    run("Drive_cfgAxisMove", 0, 0, 300)
    run("Drive_start", 0)
    model.advance(0.5)
    assert run("Drive_readEncoderPosition", 0)[1] == 0
    run("Drive_enableServoOn", 0)
    model.advance(0.5)
    assert run("Drive_readEncoderPosition", 0)[1] == 300
    assert run("_Drive_resetMotionController", 0) == 0
    assert model.resets == 1
    assert run("Drive_readEncoderPosition", 0) == [0, 0]
    assert run("Drive_getAlarmStatus", 0) == 0
    assert run("_Drive_getGlobalStatus", 0) == [0, 0, 0, 0]
