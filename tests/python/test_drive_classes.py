"""The drive classes as scripts see them: bases, members, signatures, kinds, texts and the state that the
constructors set."""
import asyncio
import inspect

import pytest

import vozid
from drive_board import FLAGS, Board, make_board, traffic

# Members after the constructor, in class order: (blocking name, parameters after self without timeout)
MEMBERS = [
    ("Drive_open", "port"), ("Drive_close", "port"), ("Drive_start", "port"),
    ("Drive_cfgAxisMove", "port, mode, target_posi=0, velo=10000, accel=100000, decel=100000"),
    ("Drive_cfgFindRef", "port, search_dir, search_velo=10000, search_accle=100000, approach_velo_percent=20, "
                         "en_reset_posi=0, offset_posi=0"),
    ("Drive_stop", "port, mode"), ("Drive_readCurrentVelocity", "port"), ("Drive_readEncoderPosition", "port"),
    ("Drive_overrideVelocity", "port, new_velocity"), ("Drive_overridePosition", "port, new_position"),
    ("Drive_overrideAccel", "port, new_accel, new_decel"), ("Drive_findReference", "port"),
    ("Drive_rstEncoderPosi", "port, encoder_posi=0"),
    ("Drive_cfgLimit", "port, en_forward, en_reverse, limit_polarity"),
    ("Drive_cfgEncoder", "port, encoder_dir, encoder_posi"), ("Drive_cfgEncoderDirection", "port, encoder_dir"),
    ("Drive_cfgAxisDirection", "port, axis_dir"), ("Drive_getAlarmStatus", "port"),
    ("Drive_getLimitStatus", "port"), ("Drive_getMoveStatus", "port"), ("Drive_enableServoOn", "port"),
    ("Drive_enableServoOff", "port"),
    ("_Drive_getServeoOnStatus", "port"), ("_Drive_getInpositionStatus", "port"), ("_Drive_getNumberOfAxis", "port"),
    ("_Drive_resetMotionController", "port"), ("_Drive_clearFault", "port"), ("_Drive_resetPosition", "port, position"),
    ("_Drive_setDriveMode", "port, mode"), ("_Drive_setLimitEnable", "port, forward_enable, reverse_enable"),
    ("_Drive_setLimitPolarity", "port, limit_polarity"), ("_Drive_setLimitSwitch", "port, value"),
    ("_Drive_setRamp", "port"), ("_Drive_setRampMode", "port, ramp_mode"), ("_Drive_setVelocity", "port, velocity"),
    ("_Drive_setTargetPosition", "port, position"), ("_Drive_setEncoderPosition", "port, position"),
    ("_Drive_setEncoderDirection", "port, direction"), ("_Drive_setGlobalStatus", "port, value"),
    ("_Drive_setGlobalConfig", "port, value"), ("_Drive_readCurrentVelocity", "port"),
    ("_Drive_readEncoderDirection", "port"), ("_Drive_readEncoderPosition", "port"),
    ("_Drive_readCurrentPosition", "port"), ("_Drive_getGlobalStatus", "port"), ("_Drive_getGlobalConfig", "port"),
    ("_Drive_getRampStatus", "port"), ("_Drive_getLimitSwitch", "port"), ("_Drive_read", "port, command"),
    ("_Drive_write", "port, command, data"), ("_Drive_writeDO", "port, pin, value"),
]
FIRST_LINES = {
    "Drive_open": "Open module on a given port.", "Drive_close": "Close module on a given port.",
    "Drive_start": "Start Drive.", "Drive_enableServoOn": "Servo on the singal.",
    "Drive_enableServoOff": "Servo off the singal.", "Drive_stop": "Stop Drive.",
    "Drive_overrideVelocity": "Override instantaneous velocity.", "Drive_overridePosition": "Override new position.",
    "Drive_overrideAccel": "Override instantaneous accerleration / deceleration.",
    "Drive_cfgAxisMove": "Configure operation mode, target position, velocity, acceleration and deceleration of move.",
}


def own_functions(cls):
    return [n for n, v in vars(cls).items() if callable(v)]


def test_bases_and_resolution_order():
    assert vozid.DriveBased.__bases__ == (object,)
    assert [c.__name__ for c in vozid.DriveModule.__mro__] == \
        ["DriveModule", "Packet", "Packet_based", "MotionAxis", "DriveBased", "object"]
    assert [c.__name__ for c in vozid.DriveModule_async.__mro__] == \
        ["DriveModule_async", "Packet_async", "Packet_based", "MotionAxis", "DriveBased", "object"]
    assert own_functions(vozid.DriveBased) == ["__init__", "_Drive_getSPIStatus", "_checkSVQKPort"]
    names = list(vars(vozid))
    assert names.index("DriveBased") < names.index("DriveModule") < names.index("DriveModule_async")
    assert names.index("SVQK_76_SG4_IND") < names.index("DriveBased")


@pytest.mark.parametrize("cls, suffix", [(vozid.DriveModule, ""), (vozid.DriveModule_async, "_async")])
def test_members_signatures_and_kinds(cls, suffix):
    assert own_functions(cls) == ["__init__"] + [n + suffix for n, _ in MEMBERS]
    assert str(inspect.signature(cls.__init__)) == "(self, svqk_dict)"
    for name, params in MEMBERS:
        fn = getattr(cls, name + suffix)
        expected = f"(self, {params}, timeout=3)" if not suffix else f"(self, {params})"
        assert str(inspect.signature(fn)) == expected, name
        assert inspect.iscoroutinefunction(fn) == bool(suffix), name
        assert fn.__qualname__ == f"{cls.__name__}.{name}{suffix}"
        assert (fn.__doc__ is not None) == (not name.startswith("_")), name
        first = "Stop SVQJ." if (name, suffix) == ("Drive_stop", "_async") else FIRST_LINES.get(name)
        if first:
            assert fn.__doc__.strip().splitlines()[0] == first, name
    move = getattr(cls, "Drive_cfgAxisMove" + suffix)
    assert "0: Absolute mode, 1: Relative mode, 2: Velocity mode." in move.__doc__
    assert "0: deceleration, 1: halt." in getattr(cls, "Drive_stop" + suffix).__doc__


def test_public_texts_name_port_timeout_and_status():
    for fn in (vozid.DriveModule.Drive_open, vozid.DriveModule_async.Drive_open_async):
        doc = fn.__doc__
        for text in ("Port number.", "Specify an additional waiting time (sec) to set or get data.",
                     "Return 0 if executed successfully; return error code otherwise."):
            assert text in doc


def test_async_members_take_no_timeout_and_defer_work(make_board):
    board, emu = make_board()
    with pytest.raises(TypeError):
        asyncio.run(board.Drive_open_async(0, timeout=3))
    co = board.Drive_enableServoOn_async(0)
    assert traffic(emu) == []
    assert asyncio.run(co) == 0
    assert traffic(emu) == [("do", 2, 0, 0)]


def test_construction_state():
    board = Board()
    try:
        assert board.svqk_dict == {0: [(1, 5)]} and board.svqk_axis == 0
        ax = board.axis
        assert type(ax) is vozid.MotionAxis
        assert (ax.acceleration, ax.deceleration, ax.velocity, ax.operation_mode, ax.target_position,
                ax.velocity_move_direction, ax.search_velocity, ax.search_accerleration) == \
            (100000, 100000, 10000, 0, 0, 0, 10000, 100000)
        assert list(board.svqk_main_value_dict.items()) == [
            ("vstart_23", [0, 0x23]), ("vstop_2B", [500, 0x2B]), ("A1_x24", [100000, 0x24]),
            ("A2_x2F", [100000, 0x2F]), ("AMAX_x26", [100000, 0x26]), ("D1_x2A", [100000, 0x2A]),
            ("D2_x30", [100000, 0x30]), ("DMAX_x28", [100000, 0x28])]
        defaults = board.svqk_default_dict
        assert len(defaults) == 22
        assert list(defaults)[0] == "x00_GCONF" and list(defaults)[-1] == "x74_SG4_THRS"
        assert defaults["x10_IHOLD_IRUN"] == [0x00070A03, 0x10]
        assert defaults["x68_MSLUTSEL"] == [0xFFFF8056, 0x68]
        assert defaults["x70_PWMCONF"] == [0xC44C001E, 0x70]
        assert all(v[1] == int(k[1:3], 16) for k, v in defaults.items())
        assert [getattr(board, f) for f in FLAGS] == [0] * 8
    finally:
        board.close(verbose=False)


def test_both_constructors_leave_one_shared_record(make_board):
    board, emu = make_board()
    board.Drive_cfgAxisMove(0, 2, 0, -700)
    asyncio.run(board.Drive_start_async(0))
    assert traffic(emu) == [("w", 0x20, 2), ("w", 0x27, 700)]
    first = board.axis
    vozid.DriveModule_async.__init__(board, {0: [], 3: []})
    assert board.axis is not first and board.axis.velocity == 10000
    assert board._checkSVQKPort(3) is True


def test_drive_based_constructor_takes_both_values():
    obj = object.__new__(type("Plain", (vozid.DriveBased,), {}))
    with pytest.raises(TypeError):
        vozid.DriveBased.__init__(obj, 5)
    vozid.DriveBased.__init__(obj, 7, 9)
    assert [v[0] for v in obj.svqk_main_value_dict.values()] == [0, 500, 7, 7, 7, 9, 9, 9]
