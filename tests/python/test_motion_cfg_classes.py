"""The motion API classes as the module registers them: bases, member order, parameters, defaults, kinds
and documentation texts of every member."""
import asyncio
import inspect

import pytest

import vozid

# Every member in definition order, with its parameters after `self` (without `timeout`).
MEMBERS = [
    ("Motion_openCfgFile", "filename='test.ini'"), ("Motion_saveCfgFile", ""), ("Motion_loadCfgFile", ""),
    ("Motion_close", "port"), ("Motion_open", "port"), ("Motion_stop", "port, axis, mode"),
    ("Motion_cfgAlarm", "port, axis, en_alarm, alarm_polarity"),
    ("Motion_cfgAxis", "port, axis, stepper_output, axis_dir, encoder_dir, servo_on_polarity"),
    ("Motion_cfgAxisMove", "port, axis, mode, target_posi=0, velo=10000, accel=100000, decel=100000"), ("Motion_cfgBreakPoint", "port, axis, mode, breakpoint_polarity, start_posi, pulse_width, pulse_period, pulse_number"), ("Motion_cfgCapture", "port, axis, capture_type, mode"),
    ("Motion_cfgCircularInterpo", "port, x_axis, y_axis, center_point_x, center_point_y, finish_point_x, finish_point_y, dir, speed=10000, accel=100000, decel=100000"), ("Motion_cfgEncoder", "port, axis, encoder_z_polarity"),
    ("Motion_cfgFindRef", "port, axis, search_type, search_dir, search_velo=10000, search_accle=100000, approach_velo_percent=20, en_reset_posi=0, offset_posi=0"), ("Motion_cfgHelicalInterpo", "port, center_point_x, center_point_y, finish_point_x, finish_point_y, en_axis3, pitch_axis3, en_axis4, pitch_axis4, rotation_number, speed, dir, calculation_timeout"),
    ("Motion_cfgHome", "port, axis, en_home, home_polarity"),
    ("Motion_cfgInposi", "port, axis, en_inposi, inposi_polarity"), ("Motion_cfgJerkAndAccelMode", "port, axis, jerk, accel_mode"),
    ("Motion_cfgLimit", "port, axis, en_forward, en_reverse, limit_polarity"),
    ("Motion_cfg2AxisLinearInterpo", "port, axis1, dest_posi1, axis2, dest_posi2, speed=10000, accel=100000, decel=100000"), ("Motion_cfg3AxisLinearInterpo", "port, axis1, dest_posi1, axis2, dest_posi2, axis3, dest_posi3, speed=10000, accel=100000, decel=100000"),
    ("Motion_cfg4AxisLinearInterpo", "port, axis1, dest_posi1, axis2, dest_posi2, axis3, dest_posi3, axis4, dest_posi4, speed, accel=100000, decel=100000"), ("Motion_enableBreakPoint", "port, axis, en_break"), ("Motion_enableCapture", "port, axis, en_capture"),
    ("Motion_findRef", "port, axis"), ("Motion_startCircularInterpo", "port"), ("Motion_startHelicalInterpo", "port"),
    ("Motion_startLinearInterpo", "port"), ("Motion_startMultiAxisMove", "port, axis_list"), ("Motion_startSingleAxisMove", "port, axis"),
    ("Motion_overrideAxisPosi", "port, axis, new_position"), ("Motion_overrideAxisAccel", "port, axis, new_accel, new_decel"), ("Motion_overrideAxisVelocity", "port, axis, new_velo"),
    ("Motion_getHomeStatus", "port, axis"), ("Motion_getLimitStatus", "port, axis"), ("Motion_getMoveStatus", "port, axis"),
    ("Motion_readCapturePoint", "port, axis"), ("Motion_getLogicalPosi", "port, axis"), ("Motion_getEncoderPosi", "port, axis"),
    ("Motion_checkRef", "port, axis"), ("Motion_rstEncoderPosi", "port, axis, encoder_posi=0"),
    ("Motion_enableServoOn", "port, axis"), ("Motion_enableServoOff", "port, axis"),
    ("_Motion_enableServoOn", "port, axis, en_servo_on"), ("_Motion_setAlarmLimitEnable", "port, axis, alarm_enable"),
    ("_Motion_setAlarmPolarity", "port, axis, alarm_polarity"), ("_Motion_sendAllConfiguration", "port, axis"),
    ("_Motion_setAutoHome1", "port, axis, search_type, initial_search_direction, final_approach_direction, approach_velocity_percent, offset_position"), ("_Motion_setAutoHome2", "port, axis, reset_position_enable"),
    ("_Motion_setAxisModeAndDirection", "port, axis, stepper_output, axis_direction"),
    ("_Motion_setEncoderDirection", "port, axis, encoder_direction"),
    ("_Motion_setHomeLimitEnable", "port, axis, home_enable"), ("_Motion_setHomePolarity", "port, axis, home_polarity"),
    ("_Motion_setInpositionLimitEnable", "port, axis, inposition_enable"),
    ("_Motion_setInpositionPolarity", "port, axis, inposition_polarity"),
    ("_Motion_setInstantLimitStop", "port, axis, stop"),
    ("_Motion_setLimitEnable", "port, axis, forward_enable, reverse_enable"),
    ("_Motion_setLimitPolarity", "port, axis, limit_polarity"),
    ("_Motion_writeAcceleration", "port, axis, acceleration=100000, deceleration=100000"), ("_Motion_writeDriveMode", "port, axis, operation_mode, velocity"),
    ("_Motion_writeHelicalInterpolation", "port, finish_point_axis1, finish_point_axis2, center_point_axis1, center_point_axis2, enable_axis3, pitch_axis3, enable_axis4, pitch_axis4, rotation_number, circular_speed, circular_direction"), ("_Motion_writeHomeSpeed", "port, axis, approach_velocity_percent, search_velocity"),
    ("_Motion_writeOffsetPosition", "port, axis, offset_position, initial_search_direction"), ("_Motion_writeTargetPosition", "port, axis, target_position=0"), ("_Motion_writeVelocity", "port, axis, velocity=10000"),
]
BUILT = MEMBERS
NO_TIMEOUT = {"Motion_openCfgFile", "Motion_saveCfgFile"}


def own(cls):
    return [k for k, v in vars(cls).items() if callable(v)]


def test_bases_and_order_in_the_module():
    assert vozid.MotionModule_async.__bases__ == (vozid.MotionDriver_async,)
    assert vozid.MotionModule.__bases__ == (vozid.MotionDriver,)
    names = [n for n in vars(vozid) if n in ("MotionDriver", "MotionModule_async", "MotionModule")]
    assert names == ["MotionDriver", "MotionModule_async", "MotionModule"]
    for cls in (vozid.MotionModule, vozid.MotionModule_async):
        assert cls.__doc__ is None and cls.__module__ == "vozid"


@pytest.mark.parametrize("cls, suffix", [(vozid.MotionModule, ""), (vozid.MotionModule_async, "_async")])
def test_members_in_definition_order(cls, suffix):
    names = own(cls)
    order = ["__init__"] + [n + suffix for n, _ in MEMBERS]
    assert names == [n for n in order if n in names]
    assert set(names) == {"__init__"} | {n + suffix for n, _ in BUILT}
    assert str(inspect.signature(vars(cls)["__init__"])) == "(self, motion_dict)"
    assert vars(cls)["__init__"].__doc__ is None


@pytest.mark.parametrize("name, params", BUILT)
def test_signatures_kinds_and_docs(name, params):
    blocking = vars(vozid.MotionModule)[name]
    coroutine = vars(vozid.MotionModule_async)[name + "_async"]
    own_params = ["self"] + ([params] if params else [])
    assert str(inspect.signature(coroutine)) == f"({', '.join(own_params)})"
    assert str(inspect.signature(blocking)) == f"({', '.join(own_params + ([] if name in NO_TIMEOUT else ['timeout=3']))})"
    assert asyncio.iscoroutinefunction(coroutine) and not asyncio.iscoroutinefunction(blocking)
    assert blocking.__qualname__ == f"MotionModule.{name}"
    if name.startswith("_"):
        assert blocking.__doc__ is coroutine.__doc__ is None
    else:
        doc, adoc = blocking.__doc__, coroutine.__doc__
        assert doc.startswith("\n        ") and doc.endswith("\n        ") and "Returns\n        -------" in doc
        first, afirst = doc.split("\n")[1].strip(), adoc.split("\n")[1].strip()
        assert afirst == first[:-1] + " with async mode."
        assert doc.split("\n")[2:] == adoc.split("\n")[2:]


def test_constructors_make_fresh_records(make_emulator):
    dev = vozid.MotionModule({0: [(1, 5)]})
    assert dev.motion_dict == {0: [(1, 5)]}
    records = [dev.axis_1, dev.axis_2, dev.axis_3, dev.axis_4]
    assert len({id(r) for r in records}) == 4 and all(type(r) is vozid.MotionAxis for r in records)
    assert (type(dev.linear_interpo), type(dev.circular_interpo), type(dev.helical_interpo),
            type(dev.motion_ini)) == (vozid.MotionLinearInterpolation, vozid.MotionCircularInterpolation,
                                      vozid.MotionHelicalInterpolation, vozid.MotionInifile)
    dev.axis_1.motion_dict["Home Enable"] = 1
    old = dev.axis_1
    vozid.MotionModule_async.__init__(dev, {3: []})
    assert dev.motion_dict == {3: []} and dev.axis_1 is not old
    assert dev.axis_1.motion_dict["Home Enable"] == 0
