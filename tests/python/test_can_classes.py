"""The CAN classes as scripts see them, the port map and the argument checks."""
import inspect

import pytest

import vozid
from can_board import TalloF

MODULE_MEMBERS = ["__init__", "CAN_close", "CAN_open", "CAN_read", "CAN_setRXFilteringOn", "CAN_setRXFilterOrMask",
                  "CAN_setSpeed", "CAN_start", "CAN_stop", "CAN_write", "_CAN_getErrors", "_CAN_getCounters",
                  "_CAN_setEnableInterrupt", "_CAN_setRXRollover", "_CAN_setTXPriority", "_CAN_getInterrupts"]
CLASSES = {
    "CANBased": ((object,), ["__init__", "CAN_getPort", "_CAN_getPinMapPort", "_CAN_free",
                             "_checkCANDataRangeAndLength", "_checkCANPort", "_checkCANSpeed", "_checkCANTXIndex",
                             "_checkCANTXPriority", "_CANStreamThread"]),
    "CANFrame": ((object,), ["__init__", "__str__", "regularizeData", "setID", "fromU8List"]),
    "CANModule_async": ((vozid.Packet_async, vozid.CANBased),
                        MODULE_MEMBERS[:1] + [m + "_async" for m in MODULE_MEMBERS[1:]] + ["_checkCANPinState_async"]),
    "CANModule": ((vozid.Packet, vozid.CANBased), MODULE_MEMBERS + ["_checkCANPinState_"]),
}


@pytest.mark.parametrize("name", CLASSES)
def test_class_statement(name):
    cls = getattr(vozid, name)
    bases, members = CLASSES[name]
    assert cls.__bases__ == bases and cls.__doc__ is None and cls.__module__ == "vozid"
    assert [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__", "__doc__")] \
        == members
    for m in members:
        fn = inspect.getattr_static(cls, m)
        coro = name == "CANModule_async" and m != "__init__"
        assert inspect.iscoroutinefunction(getattr(fn, "__func__", fn)) == coro, m
    assert not hasattr(vozid.CANModule, "_checkCANPinState")


def test_load_order():
    names = list(vars(vozid))
    assert [names.index(n) for n in CLASSES] == sorted(names.index(n) for n in CLASSES)


SIGNATURES = [
    (vozid.CANModule.CAN_write, "(self, port, id_, data, remote=False, extended_id=False, timeout=3)"),
    (vozid.CANModule_async.CAN_write_async, "(self, port, id_, data, remote=False, extended_id=False)"),
    (vozid.CANModule.CAN_read, "(self, port, num_frames, delay=0.005)"),
    (vozid.CANModule_async.CAN_read_async, "(self, port, num_frames, delay=0.005)"),
    (vozid.CANModule.CAN_setRXFilterOrMask, "(self, port, index, id_, remote=False, extended_id=False, timeout=3)"),
    (vozid.CANModule.CAN_close, "(self, port, timeout=3)"),
    (vozid.CANModule._CAN_setTXPriority, "(self, port, tx_mode, priority_mode, timeout=3)"),
    (vozid.CANModule._checkCANPinState_, "(self, port, allow_state, timeout=3)"),
    (vozid.CANModule_async._checkCANPinState_async, "(self, port, allow_state)"),
    (vozid.CANModule.__init__, "(self, can_dict)"),
    (vozid.CANModule_async.__init__, "(self, can_dict)"),
    (vozid.CANBased._CANStreamThread, "(self, queue_)"),
    (vozid.CANBased._checkCANTXPriority, "(self, mode)"),
    (vozid.CANBased._checkCANSpeed, "(self, speed)"),
    (vozid.CANBased._CAN_getPinMapPort, "(self, CAN_port)"),
    (vozid.CANFrame.__init__, "(self, id_, extended_id=False, remote=False, data=[0, 0, 0, 0, 0, 0, 0, 0])"),
    (vozid.CANFrame.fromU8List, "(u8_list)"),
]


@pytest.mark.parametrize("fn, sig", SIGNATURES, ids=[s[0].__qualname__ for s in SIGNATURES])
def test_signature(fn, sig):
    assert str(inspect.signature(fn)) == sig


def test_read_takes_no_timeout():
    with pytest.raises(TypeError, match="unexpected keyword argument 'timeout'"):
        TalloF().CAN_read(1, 1, timeout=1)


@pytest.fixture
def board():
    b = TalloF()
    yield b
    b.close()


def test_port_map(board):
    assert board.CAN_getPort() == [1] and board.CAN_getPort() is not board.CAN_getPort()
    assert sorted(board._CAN_getPinMapPort(1)) == [1, 2]
    assert board.can_dict == {1: [(1, 4), (1, 5), (2, 0), (2, 1), (2, 2), (2, 3)]}


E = vozid
CHECKS = [
    ("_checkCANPort", 1, None), ("_checkCANPort", True, None), ("_checkCANPort", 0, E.CANPortNotAvaliableError),
    ("_checkCANPort", 2, E.CANPortNotAvaliableError), ("_checkCANPort", 1.0, E.InputTypeNotCorrectError),
    ("_checkCANPort", "1", E.InputTypeNotCorrectError),
    ("_checkCANSpeed", 0, None), ("_checkCANSpeed", 3, None), ("_checkCANSpeed", 4, E.CANSpeedNotVaildError),
    ("_checkCANSpeed", -1, E.CANSpeedNotVaildError), ("_checkCANSpeed", 1.5, E.InputTypeNotCorrectError),
    ("_checkCANTXIndex", 2, None), ("_checkCANTXIndex", 3, E.CANTXNotVaildError),
    ("_checkCANTXIndex", 1.5, E.InputTypeNotCorrectError),
    ("_checkCANTXPriority", 3, None), ("_checkCANTXPriority", 4, E.CANTXPriorityNotVaildError),
    ("_checkCANTXPriority", 1.5, E.InputTypeNotCorrectError),
    ("_checkCANDataRangeAndLength", [], None), ("_checkCANDataRangeAndLength", [255] * 8, None),
    ("_checkCANDataRangeAndLength", [2.5], None), ("_checkCANDataRangeAndLength", (1, 2), None),
    ("_checkCANDataRangeAndLength", [1] * 9, E.CANDataLengthNotVaildError),
    ("_checkCANDataRangeAndLength", [300] * 9, E.CANDataLengthNotVaildError),
    ("_checkCANDataRangeAndLength", [1, 256], E.InputDataNotInRangeError),
    ("_checkCANDataRangeAndLength", [-1], E.InputDataNotInRangeError),
]


@pytest.mark.parametrize("check, value, error", CHECKS)
def test_checks(board, check, value, error):
    if error is None:
        assert getattr(board, check)(value) is True
    else:
        with pytest.raises(error) as info:
            getattr(board, check)(value)
        assert type(info.value) is error
        if error is E.InputDataNotInRangeError:
            assert info.value.msg == "The specified CAN data elements not in range"
