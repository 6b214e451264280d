"""Driving scenarios against the emulated chip: a drive moves the counters toward its target at the set speed
while RR0 shows it running; stops, held starts, speed steps and home search; and chip requests that share a
reply key never take each other's reply."""
import asyncio
import threading

import pytest

import vozid
from block_kit import late_replies_in
from chip_board import FORMS, call, make_chip, payloads  # noqa: F401


@pytest.fixture
def chip(make_chip):
    """A board on an emulated chip whose clock the test moves."""
    board, emu = make_chip()
    now = [0.0]
    emu.state.motion.clock = lambda: now[0]
    return board, emu, now


@FORMS
def test_relative_drive_runs_then_arrives(form, chip):
    board, emu, now = chip
    for name, value in [("_Motion_setDriveSpeed", 10000), ("_Motion_setDrivePositionFinishPoint", 1000)]:
        assert call(board, form, name, 0, 2, value) == 0
    assert call(board, form, "_Motion_relativePositionDriving", 0, 2) == 0
    now[0] = 0.05
    assert call(board, form, "_Motion_writeRR0", 0) == 0b0100
    assert call(board, form, "_Motion_getCurrentDriveSpeed", 0, 2) == 10000
    assert emu.state.motion.axis(0, 2).lp == 500 == emu.state.motion.axis(0, 2).rp
    now[0] = 0.2
    assert call(board, form, "_Motion_writeRR0", 0) == 0
    assert call(board, form, "_Motion_getCurrentDriveSpeed", 0, 2) == 0
    ax = emu.state.motion.axis(0, 2)
    assert (ax.lp, ax.rp) == (1000, 1000)


@FORMS
@pytest.mark.parametrize("stop", ["_Motion_decelerateStop", "_Motion_instantStop"])
def test_continuous_drive_until_stopped(form, stop, chip):
    board, emu, now = chip
    call(board, form, "_Motion_setDriveSpeed", 0, 1, 2000)
    call(board, form, "Motion_setLogicalPosi", 0, 1, 100)
    call(board, form, "_Motion_negativeDirContinuousPlusDriving", 0, 1)
    now[0] = 1.0
    assert call(board, form, "_Motion_writeRR0", 0) == 0b0010
    assert call(board, form, stop, 0, 1) == 0
    now[0] = 5.0
    assert call(board, form, "_Motion_writeRR0", 0) == 0
    ax = emu.state.motion.axis(0, 1)
    assert (ax.lp, ax.rp) == (-1900, -2000)    # the encoder counter moved by as much from its own start


def test_absolute_drive_speed_steps_and_hold_release(chip):
    board, emu, now = chip
    for axis in (0, 3):
        board._Motion_setDriveSpeed(0, axis, 1000)
        board._Motion_setIncreasingOrDecreasingSpeed(0, axis, 1000)
        board._Motion_setDrivePositionFinishPoint(0, axis, -3000)
        board._Motion_holdDrivingStart(0, axis)
        board._Motion_absolutePositionDriving(0, axis)
    now[0] = 1.0
    assert emu.state.motion.axis(0, 0).lp == 0      # held: nothing moves yet
    assert board._Motion_releaseDrivingStart(0, 0b1001) == 0
    now[0] = 2.0
    assert board._Motion_increaseSpeed(0, 3) == 0
    now[0] = 3.0
    assert [emu.state.motion.axis(0, n).lp for n in (0, 3)] == [-2000, -3000]
    assert board._Motion_writeRR0(0) == 0b0001


def test_home_search_ends_at_zero_and_settle_finishes_drives(chip):
    board, emu, now = chip
    board.Motion_setLogicalPosi(0, 0, 500)
    board._Motion_setHomeSearchSpeed(0, 0, 100)
    board._Motion_autoHomeSearch(0, 0)
    now[0] = 1.0
    assert board._Motion_writeRR0(0) == 1
    emu.state.motion.settle()
    assert board._Motion_writeRR0(0) == 0
    assert (emu.state.motion.axis(0, 0).lp, emu.state.motion.axis(0, 0).rp) == (0, 0)


def test_linear_interpolation_moves_the_axes_of_the_mode(chip):
    board, emu, now = chip
    board._Motion_setInterpolationMode(0, 0b0101 | 64)
    board._Motion_setDriveSpeed(0, 0, 1000)
    board._Motion_setDrivePositionFinishPoint(0, 0, 1000)
    board._Motion_setDrivePositionFinishPoint(0, 2, -500)
    board._Motion_twoAxisLinearInterpolation(0)
    now[0] = 0.5
    assert board._Motion_writeRR0(0) == 0b0101
    now[0] = 1.0
    assert board._Motion_writeRR0(0) == 0
    assert [emu.state.motion.axis(0, n).lp for n in range(4)] == [1000, 0, -500, 0]


# Replies are matched by port, chip code and axis byte; a reply that arrives after its request gave up is
# dropped when the next request with the same three bytes goes out, so a stop is never "done" on it.
@FORMS
def test_a_late_reply_never_answers_the_next_request(form, make_chip):
    board, emu = make_chip()
    emu.script(vozid.MOTION, *[bytes.fromhex("00 56 02 00 00 00 36")] * 3)   # late answers: a failed stop
    emu.delay(vozid.MOTION, 0.6)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board._Motion_decelerateStop(0, 1, timeout=0.06)
    emu.clear_faults()
    late_replies_in(board, emu)
    # Three tries of 0.02 s each: on a busy machine a try whose time went by before it could begin is passed
    # over, so fewer may have gone out. The next request goes out once, and is answered by its own reply.
    tries = len(payloads(emu))
    assert 1 <= tries <= 3
    assert call(board, form, "_Motion_decelerateStop", 0, 1) == 0
    assert payloads(emu) == ["00 56 02 00 00 00 00"] * (tries + 1)


def test_requests_with_one_key_take_turns(make_chip):
    board, emu = make_chip()
    emu.delay(vozid.MOTION, 0.1)
    results = []

    def stop():
        results.append(board._Motion_instantStop(0, 3))

    async def stop_async():
        return await board._Motion_instantStop_async(0, 3)

    threads = [threading.Thread(target=stop) for _ in range(3)]
    for t in threads:
        t.start()
    results.append(asyncio.run(stop_async()))
    for t in threads:
        t.join()
    assert results == [0] * 4
    assert payloads(emu) == ["00 57 08 00 00 00 00"] * 4   # one frame each, none resent
