"""The register setters of one axis: signal enables and polarities, the instant limit stop, the encoder
direction and the output mode and direction, in both forms, against the emulated motion chip."""
import asyncio
import threading

import pytest

import vozid
from motion_board import CLASSES, FORMS, call, chip_fault, make_board, quick_async_timeout, sent  # noqa: F401

PORT, AXIS, AXIS_BYTE = 2, 1, 0x02
RD = {2: 0x3E, 3: 0x3F}
WR = {2: 0xE2, 3: 0xE3}

SETTERS = [  # setter, values, register, content before, content after, record after (None: `stop`)
    ("_Motion_setHomePolarity", (1,), 2, 0x0000, 0x0004, {"Home Polarity": 1}),
    ("_Motion_setHomeLimitEnable", (1,), 2, 0x0000, 0x0008, {"Home Enable": 1}),
    ("_Motion_setInpositionPolarity", (2,), 2, 0x0040, 0x0000, {"Inposition Polarity": 2}),
    ("_Motion_setInpositionLimitEnable", (True,), 2, 0x0000, 0x0080, {"Inposition Enable": True}),
    ("_Motion_setAlarmPolarity", (1,), 2, 0x0000, 0x0100, {"Alarm Polarity": 1}),
    ("_Motion_setAlarmLimitEnable", (0,), 2, 0xFFFF, 0xFDFF, {"Alarm Enable": 0}),
    ("_Motion_setLimitPolarity", (0,), 2, 0xFFFF, 0xFBFF, {"Forward Polarity": 0, "Reverse Polarity": 0}),
    ("_Motion_setLimitEnable", (1, 0), 2, 0x1000, 0x0800, {"Forward Enable": 1, "Reverse Enable": 0, None: 0}),
    ("_Motion_setLimitEnable", (0, 0), 2, 0x1800, 0x0000, {"Forward Enable": 0, "Reverse Enable": 0, None: 0}),
    ("_Motion_setLimitEnable", (1, 1), 2, 0x0000, 0x0800, {"Forward Enable": 1, "Reverse Enable": 1, None: 0}),
    ("_Motion_setLimitEnable", (2, 0), 2, 0x0800, 0x0000, {"Forward Enable": 2, None: 0}),   # 2 | 0 is not 1
    ("_Motion_setInstantLimitStop", (1,), 2, 0x0000, 0x1000, {None: 1}),
    ("_Motion_setEncoderDirection", (1,), 3, 0x0000, 0x0800, {"Inverse Encoder Direction": 1}),
    ("_Motion_setAxisModeAndDirection", (0, 0), 3, 0xFFFF, 0xFF18, {"Stepper Output": 0}),
    ("_Motion_setAxisModeAndDirection", (0, 1), 3, 0xFFFF, 0xFF58, {"Inverse Motion Direction": 1}),
    ("_Motion_setAxisModeAndDirection", (1, 0), 3, 0xFFFF, 0xFF00, {"Stepper Output": 1}),
    ("_Motion_setAxisModeAndDirection", (1, 1), 3, 0xFFFF, 0xFF80, {"Stepper Output": 1}),
    ("_Motion_setAxisModeAndDirection", (0, 0), 3, 0x0807, 0x0818, {}),
    ("_Motion_setAxisModeAndDirection", (2, 1), 3, 0x0000, 0x0080, {"Stepper Output": 2}),
    ("_Motion_setAxisModeAndDirection", (0, 2), 3, 0x0000, 0x0018, {"Inverse Motion Direction": 2}),
]


@FORMS
@pytest.mark.parametrize("setter, values, reg, before, after, record", SETTERS)
def test_setter_rewrites_its_bits(make_board, form, setter, values, reg, before, after, record):
    board, emu = make_board()
    ax = emu.state.motion.axis(PORT, AXIS)
    ax.wr[reg] = before
    other = 5 - reg
    ax.wr[other] = 0x5A5A
    board.axis_2.stop = 7
    assert call(board, form, setter, PORT, AXIS, *values) == 0
    assert ax.wr[reg] == after and ax.wr[other] == 0x5A5A
    assert sent(emu) == [[PORT, RD[reg], AXIS_BYTE, 0, 0, 0, 0],
                         [PORT, WR[reg], AXIS_BYTE, 0, 0, after >> 8, after & 0xFF]]
    rec = board.axis_2
    for key, value in record.items():
        got = rec.stop if key is None else rec.motion_dict[key]
        assert got == value and type(got) is type(value)
    if None not in record:
        assert rec.stop == 7
    assert board.axis_1.motion_dict == vozid.MotionAxis().motion_dict


@FORMS
@pytest.mark.parametrize("port, axis, error", [(1, 0, "MotionPortNotAvaliable"), (0, 4, "MotionAxisError"),
                                               (0.0, 0, "InputTypeNotCorrectError")])
def test_setter_checks_port_and_axis_first(make_board, form, port, axis, error, recwarn):
    board, emu = make_board()
    with pytest.raises(getattr(vozid, error)):
        call(board, form, "_Motion_setHomePolarity", port, axis, 1)
    assert sent(emu) == [] and board.axis_1.motion_dict["Home Polarity"] == 0


@FORMS
def test_write_error_is_returned_and_the_record_kept(make_board, form):
    board, emu = make_board()
    chip_fault(emu, 0xE2, status=21)
    assert call(board, form, "_Motion_setAlarmPolarity", 0, 3, 1) == vozid.FirmwareI2CError().code
    assert board.axis_4.motion_dict["Alarm Polarity"] == 1


@FORMS
def test_read_without_reply_raises_before_any_write(make_board, form, quick_async_timeout):
    board, emu = make_board()
    chip_fault(emu, 0x3F, silent=True, times=None)
    error = vozid.ReceivePacketTimeoutError if form == "sync" else asyncio.TimeoutError
    kw = {"timeout": 0.3} if form == "sync" else {}
    with pytest.raises(error):
        call(board, form, "_Motion_setAxisModeAndDirection", 0, 0, 1, 1, **kw)
    assert [p[1] for p in sent(emu)] == [0x3F] * len(sent(emu))
    assert board.axis_1.motion_dict["Inverse Motion Direction"] == 1


@FORMS
@pytest.mark.parametrize("setter, values", [("_Motion_setLimitEnable", ("1", 0)),
                                            ("_Motion_setAxisModeAndDirection", (0, 1.0))])
def test_non_integer_value_fails_between_read_and_write(make_board, form, setter, values):
    board, emu = make_board()
    with pytest.raises(TypeError):
        call(board, form, setter, 0, 0, *values)
    assert [p[1] for p in sent(emu)] in ([0x3E], [0x3F])


def test_direct_blocking_call_takes_the_output_mode(make_board):
    board, emu = make_board()
    board._Motion_setAxisModeAndDirection(0, 0, 1, 0)
    assert board.axis_1.motion_dict["Stepper Output"] == 1


# Two setters of one register at once: a board whose register reads take a while after the reply, so
# that without the hold every setter would read the same content and each write-back would drop the bits
# of the others.
CONCURRENT = [("_Motion_setHomePolarity", 0x0004), ("_Motion_setAlarmLimitEnable", 0x0200),
              ("_Motion_setInpositionPolarity", 0x0040)]


@pytest.mark.parametrize("mix", ["threads", "tasks", "thread and task"])
def test_concurrent_setters_lose_no_bit(make_board, mix):
    board, emu = make_board("SlowReads")
    ax = emu.state.motion.axis(0, 1)
    errors = []

    def in_thread(name):
        try:
            assert getattr(board, name)(0, 1, 1) == 0
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    async def tasks(names):
        return await asyncio.gather(*(getattr(board, n + "_async")(0, 1, 1) for n in names))

    names = [n for n, _ in CONCURRENT]
    if mix == "threads":
        threads = [threading.Thread(target=in_thread, args=(n,)) for n in names]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    elif mix == "tasks":
        assert asyncio.run(tasks(names)) == [0, 0, 0]
    else:
        t = threading.Thread(target=in_thread, args=(names[0],))
        t.start()
        assert asyncio.run(tasks(names[1:])) == [0, 0]
        t.join()
    assert errors == []
    assert ax.wr[2] == sum(bit for _, bit in CONCURRENT)
    # Each write-back directly follows its own read.
    assert [p[1] for p in sent(emu)] == [0x3E, 0xE2] * 3


def test_different_axes_are_not_held_up(make_board):
    board, emu = make_board()
    emu.delay(vozid.MOTION, 0.1)

    async def both():
        return await asyncio.gather(board._Motion_setHomePolarity_async(0, 0, 1),
                                    board._Motion_setHomePolarity_async(0, 1, 1))

    assert asyncio.run(both()) == [0, 0]
    # Side by side: both reads go out before either reply comes back.
    assert [p[1] for p in sent(emu)] == [0x3E, 0x3E, 0xE2, 0xE2]


class GatedReads(CLASSES["Board"]):
    """A board whose coroutine WR2 reads wait for the test to open the gate."""

    async def _Motion_getWR2_async(self, port, axis):
        value = await super()._Motion_getWR2_async(port, axis)
        await self.gate.wait()
        return value


def gated_board(make_board):
    board, emu = make_board()
    board.__class__ = GatedReads
    return board, emu


def test_cancelled_waiter_passes_the_register_on(make_board):
    board, emu = gated_board(make_board)

    async def scenario():
        board.gate = asyncio.Event()
        first = asyncio.ensure_future(board._Motion_setHomePolarity_async(0, 0, 1))
        while not sent(emu):
            await asyncio.sleep(0.005)
        second = asyncio.ensure_future(board._Motion_setAlarmPolarity_async(0, 0, 1))
        third = asyncio.ensure_future(board._Motion_setInpositionPolarity_async(0, 0, 1))
        await asyncio.sleep(0.02)
        second.cancel()
        board.gate.set()
        assert await first == 0 and await third == 0
        with pytest.raises(asyncio.CancelledError):
            await second

    asyncio.run(scenario())
    assert emu.state.motion.axis(0, 0).wr[2] == 0x0044
    # The register is free again for a blocking caller.
    assert board._Motion_setAlarmPolarity(0, 0, 1) == 0


def test_blocking_call_inside_the_holding_loop_raises_instead_of_hanging(make_board):
    board, emu = gated_board(make_board)

    async def scenario():
        board.gate = asyncio.Event()
        task = asyncio.ensure_future(board._Motion_setHomePolarity_async(0, 0, 1))
        while not sent(emu):
            await asyncio.sleep(0.005)
        with pytest.raises(RuntimeError):
            board._Motion_setAlarmPolarity(0, 0, 1)
        board.gate.set()
        return await task

    assert asyncio.run(scenario()) == 0
