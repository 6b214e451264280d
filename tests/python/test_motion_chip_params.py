"""Chip parameter writes: request bytes, status mapping, the axis byte, the slot port, time-outs and replies
of other chip commands, in both forms."""
import asyncio
import math
import time

import pytest

import vozid
from chip_board import FORMS, call, make_chip, payloads  # noqa: F401

# (operation, arguments, request payload)
RAMPS = [
    ("_Motion_setAccelerationJerk", (0, 0, 1), "00 00 01 00 00 00 01"),
    ("_Motion_setDecelerationJerk", (0, 3, 1000), "00 01 08 00 00 03 E8"),
    ("_Motion_setAcceleration", (0, 1, 100000), "00 02 02 00 01 86 A0"),
    ("_Motion_setDeceleration", (1, 2, 65536), "01 03 04 00 01 00 00"),
    ("_Motion_setAcceleration", (0, 0, 0), "00 02 01 00 00 00 00"),
]
SPEEDS_AND_POINTS = [
    ("_Motion_setDriveSpeed", (0, 2, 10000), "00 05 04 00 00 27 10"),
    ("_Motion_setInitialSpeed", (0, 3, 0), "00 04 08 00 00 00 00"),
    ("_Motion_setDrivePositionFinishPoint", (0, 0, -1000), "00 06 01 FF FF FC 18"),
    ("_Motion_setManualDecelerationPoint", (0, 1, 100000), "00 07 02 00 01 86 A0"),
    ("_Motion_setCircularCenterPoint", (0, 1, -1), "00 08 02 FF FF FF FF"),
]
COUNTERS_AND_LIMITS = [
    ("Motion_setLogicalPosi", (1, 2, -1), "01 09 04 FF FF FF FF"),
    ("_Motion_setRealPositionCounter", (0, 0, 100000), "00 0A 01 00 01 86 A0"),
    ("_Motion_setSoftwareLimitP", (0, 1, 200), "00 0B 02 00 00 00 C8"),
    ("_Motion_setSoftwareLimitM", (0, 1, -200), "00 0C 02 FF FF FF 38"),
    ("_Motion_setAccelerationCounterOffset", (0, 0, -2), "00 0D 01 00 00 FF FE"),
    ("_Motion_setAccelerationCounterOffset", (0, 0, 2 ** 15 - 1), "00 0D 01 00 00 7F FF"),
    ("_Motion_setAccelerationCounterOffset", (0, 1, -300), "00 0D 02 00 00 FE D4"),
    ("_Motion_setLogicalCounterMaxValue", (0, 3, 2 ** 32 - 1), "00 0E 08 FF FF FF FF"),
    ("_Motion_setRealCounterMaxValue", (0, 3, 2 ** 31 - 1), "00 0F 08 7F FF FF FF"),
    ("_Motion_setRealCounterMaxValue", (0, 0, 1000.9), "00 0F 01 00 00 03 E8"),
]
MULTI_PURPOSE = [
    ("_Motion_setMultiPurposeRegister0", (0, 0, 100000), "00 10 01 00 01 86 A0"),
    ("_Motion_setMultiPurposeRegister1", (0, 1, -1), "00 11 02 FF FF FF FF"),
    ("_Motion_setMultiPurposeRegister2", (0, 2, -300), "00 12 04 FF FF FE D4"),
    ("_Motion_setMultiPurposeRegister3", (0, 3, -2 ** 31), "00 13 08 80 00 00 00"),
]
SEARCH_TIMER_PULSE = [
    ("_Motion_setHomeSearchSpeed", (0, 0, 2000), "00 14 01 00 00 07 D0"),
    ("_Motion_setHomeSearchSpeed", (0, 0, 246.8), "00 14 01 00 00 00 F6"),
    ("_Motion_setHomeSearchSpeed", (0, 2, 2000.9), "00 14 04 00 00 07 D0"),
    ("_Motion_setIncreasingOrDecreasingSpeed", (0, 3, 50000), "00 15 08 00 00 C3 50"),
    ("_Motion_setTimer", (0, 1, 5000), "00 16 02 00 00 13 88"),
    ("_Motion_splitPulse1", (0, 2, 1000, 20000), "00 17 04 03 E8 4E 20"),
    ("_Motion_splitPulse2", (0, 3, 10), "00 18 08 00 00 00 0A"),
]


@FORMS
@pytest.mark.parametrize("table", [RAMPS, SPEEDS_AND_POINTS, COUNTERS_AND_LIMITS, MULTI_PURPOSE, SEARCH_TIMER_PULSE],
                         ids=["ramps", "speeds", "counters", "multi-purpose", "search-timer-pulse"])
def test_request_bytes_and_status(form, table, make_chip):
    board, emu = make_chip()
    for name, args, payload in table:
        assert call(board, form, name, *args) == 0
    assert payloads(emu) == [p for _, _, p in table]


def test_frame_on_the_wire_and_the_chip_keeps_the_values(make_chip):
    board, emu = make_chip()
    assert board._Motion_setAcceleration(0, 1, 100000) == 0
    assert emu.requests(vozid.MOTION)[0].raw == bytes.fromhex("02 00 08 D0 00 02 02 00 01 86 A0 0D 0A")
    board._Motion_splitPulse1(0, 2, 1000, 20000)
    board._Motion_splitPulse2(0, 2, 10)
    board._Motion_setTimer(0, 2, 5000)
    ax = emu.state.motion.axis(0, 2)
    assert (ax.params["SP1"], ax.params["SP2"], ax.params["TM"]) == ((1000, 20000), 10, 5000)
    assert emu.state.motion.axis(0, 1).params["AC"] == 100000


@FORMS
@pytest.mark.parametrize("status, code", [(0, 0), (54, -7019), (10, -7000), (99, -7028), (1, -7028)])
def test_firmware_status_is_returned_not_raised(form, status, code, make_chip):
    board, emu = make_chip()
    emu.status(vozid.MOTION, status)
    assert call(board, form, "_Motion_setMultiPurposeRegister2", 0, 1, 5) == code
    assert call(board, form, "_Motion_splitPulse2", 0, 1, 5) == code


@FORMS
@pytest.mark.parametrize("axis, byte", [(0, 1), (1, 2), (2, 4), (3, 8), (7, 0x80), (-1, 0), (1.5, 2), (2.5, 5),
                                        (True, 2), (-math.inf, 0)])
def test_axis_byte(form, axis, byte, make_chip):
    board, emu = make_chip()
    assert call(board, form, "_Motion_setDriveSpeed", 0, axis, 1) == 0
    assert payloads(emu) == [f"00 05 {byte:02X} 00 00 00 01"]


@FORMS
@pytest.mark.parametrize("axis, error", [(8, ValueError), (1023, ValueError), (1024, OverflowError),
                                         (math.inf, OverflowError), (math.nan, ValueError), ("1", TypeError),
                                         (None, TypeError)])
def test_axis_that_gives_no_byte_sends_nothing(form, axis, error, make_chip):
    board, emu = make_chip()
    with pytest.raises(error):
        call(board, form, "_Motion_setDriveSpeed", 0, axis, 1)
    assert payloads(emu) == []


@FORMS
@pytest.mark.parametrize("args, error", [((256, 0, 1), ValueError), ((-1, 0, 1), ValueError),
                                         ((0, 0, None), TypeError), (("0", "x", "1"), TypeError)])
def test_bad_port_or_value_sends_nothing(form, args, error, make_chip):
    board, emu = make_chip()
    with pytest.raises(error):
        call(board, form, "_Motion_setSoftwareLimitP", *args)
    assert payloads(emu) == []


# A class derived from Tizo under another name ("Board") is the slot product too.
@pytest.mark.parametrize("name, port", [("Tizo", "01"), ("Kestrax", "02"), ("Board", "01")])
def test_logical_position_takes_a_slot_number_on_the_slot_product(name, port, make_chip):
    board, emu = make_chip(name)
    assert board.Motion_setLogicalPosi(2, 0, 5) == 0
    assert asyncio.run(board.Motion_setLogicalPosi_async(2, 0, 5)) == 0
    assert board._Motion_setRealPositionCounter(2, 0, 5) == 0   # other operations take device ports
    assert payloads(emu) == [f"{port} 09 01 00 00 00 05"] * 2 + ["02 0A 01 00 00 00 05"]
    if port == "01":
        with pytest.raises(ValueError):     # slot 0 is no device port: nothing is sent
            board.Motion_setLogicalPosi(0, 0, 5)
        assert emu.state.motion.axis(1, 0).lp == 5


def test_blocking_time_out_after_three_sends(make_chip):
    board, emu = make_chip()
    emu.silence(vozid.MOTION)
    t0 = time.monotonic()
    with pytest.raises(vozid.ReceivePacketTimeoutError) as err:
        board._Motion_setTimer(0, 1, 5, timeout=0.9)
    assert err.value.code == -8008 and 0.85 < time.monotonic() - t0 < 2.1
    assert len(payloads(emu)) == 3
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board._Motion_setTimer(0, 1, 5, timeout=0)
    assert len(payloads(emu)) == 3


def test_async_time_out_after_three_sends(make_chip, monkeypatch):
    board, emu = make_chip()
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    monkeypatch.setattr(vozid.Packet_async._echoPacketWithRetry_async, "__defaults__", (3, 0.3))
    emu.silence(vozid.MOTION)
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(board._Motion_setTimer_async(0, 1, 5))
    assert len(payloads(emu)) == 3


@FORMS
def test_reply_of_another_chip_command_is_not_taken(form, make_chip):
    board, emu = make_chip()
    # The device answers with another axis byte, then with the right one on the next try.
    emu.script(vozid.MOTION, bytes.fromhex("00 02 04 00 00 00 00"), bytes.fromhex("00 02 02 00 00 00 36"))
    if form == "sync":
        assert board._Motion_setAcceleration(0, 1, 7, timeout=0.6) == -7019
    else:
        with pytest.MonkeyPatch.context() as mp:
            mp.setattr(vozid, "RETRY_TIMEOUT", 0.2)
            assert asyncio.run(board._Motion_setAcceleration_async(0, 1, 7)) == -7019
    assert len(payloads(emu)) == 2


@FORMS
def test_short_reply_raises_long_reply_is_accepted(form, make_chip):
    board, emu = make_chip()
    emu.short_reply(vozid.MOTION, 6, times=1)
    with pytest.raises(IndexError):
        call(board, form, "_Motion_setAcceleration", 0, 1, 7)
    emu.long_reply(vozid.MOTION, b"\x01", times=1)
    assert call(board, form, "_Motion_setAcceleration", 0, 1, 7) == 0
