"""The two chip driver classes as scripts see them: member names in definition order, bases, signatures,
forms, docstrings and the constructor's records."""
import asyncio
import inspect

import pytest

import vozid

PARAM_WRITES = [
    "_Motion_setAccelerationJerk", "_Motion_setDecelerationJerk", "_Motion_setAcceleration",
    "_Motion_setDeceleration", "_Motion_setInitialSpeed", "_Motion_setDriveSpeed",
    "_Motion_setDrivePositionFinishPoint", "_Motion_setManualDecelerationPoint",
    "_Motion_setCircularCenterPoint", "Motion_setLogicalPosi", "_Motion_setRealPositionCounter",
    "_Motion_setSoftwareLimitP", "_Motion_setSoftwareLimitM", "_Motion_setAccelerationCounterOffset",
    "_Motion_setLogicalCounterMaxValue", "_Motion_setRealCounterMaxValue", "_Motion_setMultiPurposeRegister0",
    "_Motion_setMultiPurposeRegister1", "_Motion_setMultiPurposeRegister2",
    "_Motion_setMultiPurposeRegister3", "_Motion_setHomeSearchSpeed",
    "_Motion_setIncreasingOrDecreasingSpeed", "_Motion_setTimer", "_Motion_splitPulse1", "_Motion_splitPulse2",
]
MODES_AND_READS = [
    "_Motion_setMaxInterpolationPoint", "_Motion_setHelicalRotationNumber", "_Motion_setHelicalCalculation",
    "_Motion_setGPIOValue", "_Motion_NOP", "_Motion_setMultiPurposeMode", "_Motion_setPIOSignal1",
    "_Motion_setPIOSignal2", "_Motion_setAutoHomeSearchMode1", "_Motion_setAutoHomeSearchMode2",
    "_Motion_setInputSignalFilterMode", "_Motion_setSYNCAction0", "_Motion_setSYNCAction1",
    "_Motion_setSYNCAction2", "_Motion_setSYNCAction3", "_Motion_setInterpolationMode",
    "_Motion_getCurrentDriveSpeed", "_Motion_getCurrentAcceleration", "_Motion_getMultiPurposeRegister0",
    "_Motion_getMultiPurposeRegister1", "_Motion_getMultiPurposeRegister2",
    "_Motion_getMultiPurposeRegister3", "_Motion_getCurrentTimer", "_Motion_getMaxInterpolationPoint",
    "_Motion_getHelicalRotaionNumber", "_Motion_getHelicalCalculation", "_Motion_getWR1", "_Motion_getWR2",
    "_Motion_getWR3", "_Motion_getMultiPurposeRegisterMode", "_Motion_getPIOSignal1", "_Motion_getPIOSignal2",
    "_Motion_getAcceleration", "_Motion_getInitialSpeed", "_Motion_getDriveSpeed",
    "_Motion_getDrivePulseNumberPoint", "_Motion_getGeneralPurposeInput",
]
COMMANDS = [
    "_Motion_relativePositionDriving", "_Motion_counterRelativePositionDriving",
    "_Motion_positiveDirContinuousPlusDriving", "_Motion_negativeDirContinuousPlusDriving",
    "_Motion_absolutePositionDriving", "_Motion_decelerateStop", "_Motion_instantStop",
    "_Motion_dirSignalPositiveSetting", "_Motion_dirSignalNegativeSetting", "_Motion_autoHomeSearch",
    "_Motion_oneAxisLinearInterpolation", "_Motion_twoAxisLinearInterpolation",
    "_Motion_threeAxisLinearInterpolation", "_Motion_fourAxisLinearInterpolation",
    "_Motion_cwCircularInterpolation", "_Motion_ccwCircularInterpolation", "_Motion_twoAxisPatternPolation",
    "_Motion_threeAxisPatternPolation", "_Motion_fourAxisPatternPolation", "_Motion_cwHelicalInterpolation",
    "_Motion_ccwHelicalInterpolation", "_Motion_cwHelicalCalculation", "_Motion_ccwHelicalCalculation",
    "_Motion_enableDeceleration", "_Motion_disableDeceleration", "_Motion_interruptSingleStepInterpolation",
    "_Motion_increaseSpeed", "_Motion_decreaseSpeed", "_Motion_clearDeviationCounterSpeed",
    "_Motion_startTimer", "_Motion_stopTimer", "_Motion_startSplitPulse", "_Motion_stopSplitPulse",
    "_Motion_holdDrivingStart", "_Motion_releaseDrivingStart", "_Motion_clearErrorStatus",
    "_Motion_displayRR3PageZero", "_Motion_displayRR3PageOne", "_Motion_clearMaxFinishPoint",
]
SYNC_ACTIONS = [
    "_Motion_enableActionSYNC0", "_Motion_enableActionSYNC1", "_Motion_enableActionSYNC0SYNC1",
    "_Motion_enableActionSYNC2", "_Motion_enableActionSYNC0SYNC2", "_Motion_enableActionSYNC1SYNC2",
    "_Motion_enableActionSYNC0SYNC1SYNC2", "_Motion_enableActionSYNC3", "_Motion_enableActionSYNC0SYNC3",
    "_Motion_enableActionSYNC1SYNC3", "_Motion_enableActionSYNC0SYNC1SYNC3", "_Motion_enableActionSYNC2SYNC3",
    "_Motion_enableActionSYNC0SYNC2SYNC3", "_Motion_enableActionSYNC1SYNC2SYNC3",
    "_Motion_enableActionSYNC0SYNC1SYNC2SYNC3", "_Motion_disableActionSYNC0", "_Motion_disableActionSYNC1",
    "_Motion_disableActionSYNC0SYNC1", "_Motion_disableActionSYNC2", "_Motion_disableActionSYNC0SYNC2",
    "_Motion_disableActionSYNC1SYNC2", "_Motion_disableActionSYNC0SYNC1SYNC2", "_Motion_disableActionSYNC3",
    "_Motion_disableActionSYNC0SYNC3", "_Motion_disableActionSYNC1SYNC3",
    "_Motion_disableActionSYNC0SYNC1SYNC3", "_Motion_disableActionSYNC2SYNC3",
    "_Motion_disableActionSYNC0SYNC2SYNC3", "_Motion_disableActionSYNC1SYNC2SYNC3",
    "_Motion_disableActionSYNC0SYNC1SYNC2SYNC3",
]
MODE_BITS = [
    "_Motion_setLogicalLevelDrivingStop0", "_Motion_enableDrivingStop0",
    "_Motion_setLogicalLevelDrivingStop1", "_Motion_enableDrivingStop1",
    "_Motion_setLogicalLevelDrivingStop2", "_Motion_enableDrivingStop2", "_Motion_setLogicalLevelInposition",
    "_Motion_enableInposition", "_Motion_setLogicalLevelServoAlarm", "_Motion_enableServoAlarm",
    "_Motion_setLogicalLevelHardwareLimit", "_Motion_enableHardwareLimit",
    "_Motion_enableDeceleratingStopHardwareLimitOn", "_Motion_enableSoftwareLimit",
    "_Motion_enableRealPosiCounterSoftwareLimitOn", "_Motion_enableInstantStopSoftwareLimitOn",
    "_Motion_enableManualDeceleration", "_Motion_enableAsymmetricAccelerationDeceleration",
    "_Motion_enableScurveDriving", "_Motion_setPulseModeBit0", "_Motion_setPulseModeBit1",
    "_Motion_setLogicalLevelOfDrivingPulse", "_Motion_setLogicalLevelOfOnePulse",
    "_Motion_enablePMPPPinInversion", "_Motion_setEncoderPulseInputBit0", "_Motion_setEncoderPulseInputBit1",
    "_Motion_setLogicalLevelOfEncoderInputSignal", "_Motion_enableECA_ECBPinInversion",
    "_Motion_enableLMTP_LMTMPinInversion", "_Motion_disableTriangleFormPrevention",
    "_Motion_enableRepeatTimer",
]
REGISTER_ACCESS = [
    "_Motion_writeWR0", "_Motion_writeWR1", "_Motion_writeWR2", "_Motion_writeWR3", "_Motion_writeWR4",
    "_Motion_writeWR5", "_Motion_writeWR6", "_Motion_writeWR7", "_Motion_writeRR0", "_Motion_writeRR1",
    "_Motion_writeRR2", "_Motion_writeRR3", "_Motion_writeRR4", "_Motion_writeRR5", "_Motion_writeRR6",
    "_Motion_writeRR7", "_Motion_checkI2C", "_Motion_resetI2C", "_Motion_resetHardware", "_Motion_reset",
]
OPS = PARAM_WRITES + MODES_AND_READS + COMMANDS + SYNC_ACTIONS + MODE_BITS + REGISTER_ACCESS
RECORDS = {"axis_1": "MotionAxis", "axis_2": "MotionAxis", "axis_3": "MotionAxis", "axis_4": "MotionAxis",
           "linear_interpo": "MotionLinearInterpolation", "circular_interpo": "MotionCircularInterpolation",
           "helical_interpo": "MotionHelicalInterpolation", "motion_ini": "MotionInifile"}


def members(cls):
    return [k for k in vars(cls) if k not in ("__module__", "__qualname__", "__doc__", "__dict__", "__weakref__")]


@pytest.mark.parametrize("group, first, count", [
    (PARAM_WRITES, 2, 25), (MODES_AND_READS, 27, 37), (COMMANDS, 64, 39), (SYNC_ACTIONS, 103, 30),
    (MODE_BITS, 133, 31), (REGISTER_ACCESS, 164, 20)])
def test_members_in_definition_order(group, first, count):
    assert len(group) == count
    assert members(vozid.MotionDriver)[first - 1:first - 1 + count] == group
    assert members(vozid.MotionDriver_async)[first - 1:first - 1 + count] == [n + "_async" for n in group]


def test_classes_bases_and_resolution_order():
    assert members(vozid.MotionDriver) == ["__init__"] + OPS
    assert members(vozid.MotionDriver_async) == ["__init__"] + [n + "_async" for n in OPS]
    assert [c.__name__ for c in vozid.MotionDriver.__mro__] == ["MotionDriver", "Packet", "Packet_based",
                                                                "MotionBased", "object"]
    assert [c.__name__ for c in vozid.MotionDriver_async.__mro__] == [
        "MotionDriver_async", "Packet_async", "Packet_based", "MotionBased", "object"]
    stretch = ["MotionBased", "MotionLinearInterpolation", "MotionCircularInterpolation",
               "MotionHelicalInterpolation", "MotionInifile", "MotionAxis", "MotionDriver_async", "MotionDriver"]
    names = list(vars(vozid))
    assert sorted(stretch, key=names.index) == stretch
    assert vozid.MotionDriver.__doc__ is None and vozid.MotionDriver_async.__doc__ is None


@pytest.mark.parametrize("name", OPS)
def test_signatures_forms_and_docstrings(name):
    blocking = getattr(vozid.MotionDriver, name)
    coroutine = getattr(vozid.MotionDriver_async, name + "_async")
    params = list(inspect.signature(blocking).parameters.values())
    assert params[0].name == "self" and params[-1].name == "timeout" and params[-1].default == 3
    assert all(p.default is inspect.Parameter.empty for p in params[:-1])
    assert list(inspect.signature(coroutine).parameters) == [p.name for p in params[:-1]]
    assert not inspect.iscoroutinefunction(blocking) and inspect.iscoroutinefunction(coroutine)
    assert coroutine.__qualname__ == "MotionDriver_async." + name + "_async"
    if name != "Motion_setLogicalPosi":
        assert blocking.__doc__ is None and coroutine.__doc__ is None


# Parameter names that differ from the plain (port, axis) of most operations.
@pytest.mark.parametrize("name, params", [
    ("_Motion_setAcceleration", "port axis acceleration"), ("_Motion_setMultiPurposeRegister0", "port axis position"),
    ("_Motion_setMultiPurposeRegister1", "port axis register"), ("_Motion_splitPulse1",
                                                                 "port axis pulse_width pulse_period"),
    ("_Motion_setGPIOValue", "port axis mask value"), ("_Motion_setInterpolationMode", "port state"),
    ("_Motion_setHelicalRotationNumber", "port helical_rotation_number"), ("_Motion_getHelicalCalculation", "port"),
    ("_Motion_oneAxisLinearInterpolation", "port"), ("_Motion_enableRepeatTimer", "port axis on_state"),
    ("_Motion_writeWR0", "port state"), ("_Motion_writeWR3", "port axis state"), ("_Motion_writeRR3", "port axis page"),
    ("_Motion_reset", "port"), ("Motion_setLogicalPosi", "port axis counter")])
def test_parameter_names(name, params):
    assert list(inspect.signature(getattr(vozid.MotionDriver, name)).parameters) == ["self"] + params.split() + [
        "timeout"]


def test_logical_position_docstrings():
    doc = vozid.MotionDriver.Motion_setLogicalPosi.__doc__
    adoc = vozid.MotionDriver_async.Motion_setLogicalPosi_async.__doc__
    assert doc.startswith("\n        Set logical position for an axis.\n") and doc.endswith("\n        ")
    assert adoc == doc.replace("for an axis.", "for an axis with async mode.", 1)
    for line in ("        port : int", "            Port number.", "        axis : {0, 1, 2, 3}",
                 "            Axis selector.", "        counter : int", "            The number of counter.",
                 "        Parameters", "        ----------", "        Returns", "        -------",
                 "        status : int",
                 "            Return 0 if executed successfully; return error code otherwise."):
        assert line in doc.split("\n")
    assert "timeout" not in doc


@pytest.mark.parametrize("cls", [vozid.MotionDriver, vozid.MotionDriver_async])
def test_constructor_sets_fresh_records_in_order(cls):
    a, b = cls(), cls()
    assert list(vars(a)) == list(RECORDS)
    assert [type(getattr(a, k)).__name__ for k in RECORDS] == list(RECORDS.values())
    assert a.axis_1 is not a.axis_2 and a.axis_1 is not b.axis_1


def test_wrong_calls_are_refused_before_a_coroutine_exists():
    d = vozid.MotionDriver_async()
    with pytest.raises(TypeError):
        d._Motion_reset_async(0, timeout=3)
    with pytest.raises(TypeError):
        d._Motion_enableRepeatTimer_async(0, 1)
    with pytest.raises(TypeError):
        vozid.MotionDriver()._Motion_setInterpolationMode(0, 1, 67, timeout=1)
    co = d._Motion_reset_async(0)   # nothing runs until it is awaited
    co.close()
    assert asyncio.iscoroutine(co)
