"""CAN start and stop, transmission, speed and filters, controller settings and diagnostics: the bytes each
operation sends, the reply it reads and what it returns, in both forms."""
import asyncio

import pytest

import vozid
from can_board import FORMS, call, make_board, sent  # noqa: F401

h = bytes.fromhex
Z8 = "00" * 8

# (operation, arguments, scripted reply or None for the device's own, (command, payload) sent, result)
CASES = [
    ("CAN_start", (1,), None, (49, "01"), 0),
    ("CAN_stop", (1,), None, (51, "01"), 0),
    ("CAN_write", (1, 0x123, [1, 2, 3]), None, (50, "0100 24600000 0102030000000000"), 0),
    ("CAN_write", (1, 0x12345678, [0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88], False, True), None,
     (50, "0100 91A85678 1122334455667788"), 0),
    ("CAN_write", (1, 0x7FF, None, True), None, (50, "0100 FFF00000" + Z8), 0),
    ("CAN_write", (1, 0x7FF, [1] * 9, True), None, (50, "0100 FFF00000" + Z8), 0),  # a remote frame's data go unread
    ("CAN_write", (1, 5, []), None, (50, "0100 00A00000" + Z8), 0),
    ("CAN_write", (1, True, [255]), None, (50, "0100 00200000 FF00000000000000"), 0),
    ("CAN_write", (1, 0x1FFFFFFF, [], False, True), None, (50, "0100 FFEBFFFF" + Z8), 0),
    ("CAN_setSpeed", (1, 2), None, (53, "0102"), 0),
    ("CAN_setSpeed", (1, True), None, (53, "0101"), 0),
    ("CAN_setRXFilteringOn", (1, True), None, (57, "0101"), 0),
    ("CAN_setRXFilteringOn", (1, False), None, (57, "0100"), 0),
    ("CAN_setRXFilterOrMask", (1, 0, 0x100), None, (58, "0100 20000000" + Z8), 0),
    ("CAN_setRXFilterOrMask", (1, 6, 0x7FF), None, (58, "0106 FFE00000" + Z8), 0),
    ("CAN_setRXFilterOrMask", (1, 7, 0x123, False, True), None, (58, "0107 00080123" + Z8), 0),
    ("CAN_setRXFilterOrMask", (1, 1, 0x7FF, True), None, (58, "0101 FFF00000" + Z8), 0),
    ("CAN_setRXFilterOrMask", (1, 9, 1), None, (58, "0109 00200000" + Z8), -7022),  # index unchecked; device refuses
    ("_CAN_setEnableInterrupt", (1, True), None, (54, "0101"), 0),
    ("_CAN_setEnableInterrupt", (1, False), None, (54, "0100"), 0),
    ("_CAN_setRXRollover", (1, True), None, (56, "0101"), 0),
    ("_CAN_setTXPriority", (1, 2, 3), None, (55, "010203"), 0),
    ("_CAN_setTXPriority", (1, 0, 0), None, (55, "010000"), 0),
    ("_CAN_getCounters", (1,), "01 00000005 00000007 00010000 00000000 00000002 FFFFFFFF", (61, "01"),
     [5, 7, 65536, 0, 2, 4294967295]),
    ("_CAN_getCounters", (1,), "01" + "00000001" * 6 + "AABBCCDDEE", (61, "01"), [1] * 6),
    ("_CAN_getInterrupts", (1,), "01 A3 05 40", (59, "01"), [163, 5, 64]),
    ("_CAN_getInterrupts", (1,), "39 A3 05 40 77", (59, "01"), [163, 5, 64]),
    ("_CAN_getErrors", (1,), "00 80 FF", (60, "01"), [128, 255]),
    ("_CAN_getErrors", (1,), "01 39 00", (60, "01"), [57, 0]),  # no status is read: 57 is data here
]


@pytest.fixture
def board(make_board):
    b, emu = make_board()
    emu.state.can.ports[1].open = True
    return b, emu


@FORMS
@pytest.mark.parametrize("name, args, reply, sends, result", CASES, ids=[c[0] for c in CASES])
def test_exchange(form, name, args, reply, sends, result, board):
    b, emu = board
    cmd = sends[0]
    if reply is not None:
        emu.script(cmd, h(reply))
    given = [list(a) if isinstance(a, list) else a for a in args]
    assert call(b, form, name, *given) == result
    assert given == list(args)  # the caller's lists are left as they were
    if name == "CAN_start":
        emu.wait_requests(49)
    assert sent(emu) == [(cmd, h(sends[1]))]


STATUS_OPS = [
    ("CAN_stop", (1,), 51), ("CAN_write", (1, 1, [1]), 50), ("CAN_setSpeed", (1, 0), 53),
    ("CAN_setRXFilteringOn", (1, True), 57), ("CAN_setRXFilterOrMask", (1, 0, 1), 58),
    ("_CAN_setEnableInterrupt", (1, True), 54), ("_CAN_setRXRollover", (1, False), 56),
    ("_CAN_setTXPriority", (1, 1, 1), 55),
]


@FORMS
@pytest.mark.parametrize("name, args, cmd", STATUS_OPS, ids=[c[0] for c in STATUS_OPS])
def test_status_is_returned_as_its_code(form, name, args, cmd, board):
    b, emu = board
    emu.script(cmd, h("01 39"), h("01 63 44"), h("00 00 FF FF"))
    assert [call(b, form, name, *args) for _ in range(3)] == [-7022, -7028, 0]
    emu.script(cmd, h("01"))
    with pytest.raises(IndexError):  # a reply without its status byte is an error, not a status
        call(b, form, name, *args)


NOT_SENT = [
    ("CAN_start", (0,), vozid.CANPortNotAvaliableError),
    ("CAN_stop", (1.0,), vozid.InputTypeNotCorrectError),
    ("CAN_write", (0, 1, [1]), vozid.CANPortNotAvaliableError),
    ("CAN_write", (1, 1.0, [1]), vozid.InputTypeNotCorrectError),
    ("CAN_write", (1, 1, [1], 1), vozid.InputTypeNotCorrectError),
    ("CAN_write", (1, 1, [1], False, 0), vozid.InputTypeNotCorrectError),
    ("CAN_write", (1, 1, (1, 2)), vozid.InputTypeNotCorrectError),
    ("CAN_write", (1, 1, [300] * 9), vozid.CANDataLengthNotVaildError),
    ("CAN_write", (1, 1, [1, 256]), vozid.InputDataNotInRangeError),
    ("CAN_write", (1, 1, [-1]), vozid.InputDataNotInRangeError),
    ("CAN_write", (1, 0x800, [1]), vozid.InputDataNotInRangeError),        # does not fit 11 bits
    ("CAN_write", (1, -1, [1]), vozid.InputDataNotInRangeError),
    ("CAN_write", (1, 0x20000000, [], False, True), vozid.InputDataNotInRangeError),  # nor 29 bits
    ("CAN_setSpeed", (1, 4), vozid.CANSpeedNotVaildError),
    ("CAN_setSpeed", (1, -1), vozid.CANSpeedNotVaildError),
    ("CAN_setSpeed", (1, 2.0), vozid.InputTypeNotCorrectError),
    ("CAN_setSpeed", (2, 9), vozid.CANPortNotAvaliableError),
    ("CAN_setRXFilteringOn", (1, 1), vozid.InputTypeNotCorrectError),
    ("CAN_setRXFilterOrMask", (0, 0, 1), vozid.CANPortNotAvaliableError),
    ("CAN_setRXFilterOrMask", (1, 0, 1.0), vozid.InputTypeNotCorrectError),
    ("CAN_setRXFilterOrMask", (1, 0, 1, 1), vozid.InputTypeNotCorrectError),
    ("CAN_setRXFilterOrMask", (1, 0, 1, False, 1), vozid.InputTypeNotCorrectError),
    ("CAN_setRXFilterOrMask", (1, 0, 0x800), vozid.InputDataNotInRangeError),
    ("CAN_setRXFilterOrMask", (1, 0, 0x20000000, False, True), vozid.InputDataNotInRangeError),
    ("_CAN_setEnableInterrupt", (1, 1), vozid.InputTypeNotCorrectError),
    ("_CAN_setRXRollover", ("1", True), vozid.InputTypeNotCorrectError),
    ("_CAN_setTXPriority", (1, 3, 0), vozid.CANTXNotVaildError),
    ("_CAN_setTXPriority", (1, 0, 4), vozid.CANTXPriorityNotVaildError),
    ("_CAN_setTXPriority", (1, 7, 9), vozid.CANTXNotVaildError),
    ("_CAN_setTXPriority", (1, 1.0, 2), vozid.InputTypeNotCorrectError),
    ("_CAN_setTXPriority", (0, 7, 9), vozid.CANPortNotAvaliableError),
    ("_CAN_getCounters", (0,), vozid.CANPortNotAvaliableError),
    ("_CAN_getInterrupts", (1.0,), vozid.InputTypeNotCorrectError),
    ("_CAN_getErrors", (2,), vozid.CANPortNotAvaliableError),
]


@FORMS
@pytest.mark.parametrize("name, args, error", NOT_SENT, ids=[c[0] for c in NOT_SENT])
def test_bad_arguments_raise_before_sending(form, name, args, error, board):
    b, emu = board
    with pytest.raises(error) as info:
        call(b, form, name, *args)
    assert type(info.value) is error
    assert sent(emu) == []


def test_data_range_message(board):
    b, _ = board
    with pytest.raises(vozid.InputDataNotInRangeError) as info:
        b.CAN_write(1, 1, [0, 256])
    assert str(info.value) == "Error -8014: The specified CAN data elements not in range"


@FORMS
@pytest.mark.parametrize("name, args", [
    ("_CAN_getCounters", (1,)), ("_CAN_getInterrupts", (1,)), ("_CAN_getErrors", (1,))])
def test_short_diagnostic_reply_is_an_error(form, name, args, board):
    b, emu = board
    emu.script({"_CAN_getCounters": 61, "_CAN_getInterrupts": 59, "_CAN_getErrors": 60}[name], h("01 02"))
    with pytest.raises(IndexError):
        call(b, form, name, *args)


@pytest.mark.parametrize("name, args", [(n, a) for n, a, _ in STATUS_OPS] + [("_CAN_getErrors", (1,))])
def test_timeout_zero_sends_nothing(name, args, board):
    b, emu = board
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        getattr(b, name)(*args, timeout=0)
    assert sent(emu) == []


def test_lost_replies(board, monkeypatch):
    b, emu = board
    emu.silence(51)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        b.CAN_stop(1, timeout=0.9)
    assert len(emu.requests(51)) == 3
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.2)
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(b.CAN_stop_async(1))
    # A write whose reply is lost goes out again whole: the device may see the frame twice.
    emu.clear_faults()
    emu.answer_on_try(50, 2)
    assert b.CAN_write(1, 0x10, [1, 2], timeout=0.6) == 0
    assert [r.payload for r in emu.requests(50)] == [h("0100 02000000 0102000000000000")] * 2


def test_start_does_not_wait_and_takes_timeout(board):
    b, emu = board
    emu.silence()
    assert b.CAN_start(1, 0) == 0
    assert b.CAN_start(1, timeout=100) == 0
    assert len(emu.wait_requests(49, 2)) == 2


def test_device_keeps_what_is_set(board):
    b, emu = board
    port = emu.state.can.ports[1]
    b.CAN_setSpeed(1, 3)
    asyncio.run(b.CAN_setRXFilterOrMask_async(1, 6, 0x7F0))
    b._CAN_setTXPriority(1, 2, 1)
    asyncio.run(b._CAN_setEnableInterrupt_async(1, True))
    assert (port.speed, port.masks[0], port.tx_priority, port.interrupt) == (3, 0x7F0 << 21, [0, 0, 1], True)
    b.CAN_write(1, 0x55, [9])
    assert asyncio.run(b._CAN_getCounters_async(1))[3] == 1 and b._CAN_getInterrupts(1)[0] == 1
    r1, r2 = b._CAN_getErrors(1), b._CAN_getErrors(1)
    assert r1 == r2 and r1 is not r2
