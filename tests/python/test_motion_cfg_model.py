"""The motion API's records and checks class: axis and interpolation records with their defaults, the axis
record lookup, the argument checks with their errors, and the configuration labels with their conversions."""
import warnings

import pytest

import vozid

KEYS = ["Stepper Output", "Inverse Motion Direction", "Inverse Encoder Direction", "Encoder A Polarity",
        "Encoder B Polarity", "Encoder Z Polarity", "Home Enable", "Forward Enable", "Reverse Enable",
        "Home Polarity", "Forward Polarity", "Reverse Polarity", "Initial Search Direction",
        "Final Approach Direction", "Enable Reset Position", "Approach Velocity Percent", "Offset Position",
        "Servo On Polarity", "Alarm Enable", "Alarm Polarity", "Inposition Enable", "Inposition Polarity"]
DEFAULTS = [0, 0, 0, 1, 1, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 20.0, 2000, 1, 0, 0, 0, 0]
LABELS = {"Stepper Output": ("Step/Dir(One Pulse)", "CW/CCW(Two Pulse)")}
LABELS.update({k: ("FALSE", "TRUE") for k in KEYS if "Enable" in k or k.startswith("Inverse")})
LABELS.update({k: ("Active Low", "Active High") for k in KEYS if "Polarity" in k})
LABELS.update({k: ("Forward", "Reverse") for k in KEYS if "Direction" in k and not k.startswith("Inverse")})


class Checks(vozid.MotionBased):
    """The checks class with the state a motion module gives it: a port map and the records."""

    def __init__(self, ports):
        self.motion_dict = ports
        for i in range(1, 5):
            setattr(self, f"axis_{i}", vozid.MotionAxis())
        self.motion_ini = vozid.MotionInifile()


@pytest.fixture
def quiet():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        yield


def test_axis_record_defaults_in_order():
    a = vozid.MotionAxis()
    assert list(vars(a)) == [
        "acceleration", "deceleration", "target_position", "encoder_position", "velocity",
        "velocity_move_direction", "jerk", "search_velocity", "search_accerleration", "acceleration_mode",
        "operation_mode", "stop_decl", "stop", "search_type", "destinate_position", "capture_type",
        "capture_mode", "breakpoint_mode", "breakpoint_polarity", "breakpoint_start_position",
        "breakpoint_pulse_width", "breakpoint_pulse_period", "breakpoint_pulse_number", "motion_dict"]
    assert (a.acceleration, a.velocity, a.jerk, a.search_accerleration, a.breakpoint_polarity) == (
        100000, 10000, 1, 100000, 1)
    assert list(a.motion_dict.items()) == list(zip(KEYS, DEFAULTS))
    assert type(a.motion_dict["Approach Velocity Percent"]) is float
    assert type(a.motion_dict["Offset Position"]) is int
    assert vozid.MotionAxis().motion_dict is not a.motion_dict


@pytest.mark.parametrize("cls, fields", [
    ("MotionLinearInterpolation", dict(main_axis=0, main_dest=0, second_axis=1, second_dest=1, third_axis=2,
                                       third_dest=2, fourth_axis=3, fourth_dest=3, speed=1000,
                                       acceleration=10000, deceleration=10000, mode=2)),
    ("MotionCircularInterpolation", dict(main_axis=0, second_axis=1, finish_point_x=2, finish_point_y=3,
                                         center_point_x=0, center_point_y=0, speed=1000, acceleration=10000,
                                         deceleration=10000, direction=0)),
    ("MotionHelicalInterpolation", dict(finish_point_axis1=0, finish_point_axis2=0, center_point_axis1=0,
                                        center_point_axis2=0, circular_direction=0, circular_speed=0,
                                        enable_axis3=1, pitch_axis3=0, enable_axis4=0, pitch_axis4=0,
                                        rotation_number=0, calculation_result=0)),
])
def test_interpolation_records(cls, fields):
    assert list(vars(getattr(vozid, cls)()).items()) == list(fields.items())


def test_record_classes_as_registered():
    names = ["MotionBased", "MotionLinearInterpolation", "MotionCircularInterpolation",
             "MotionHelicalInterpolation", "MotionInifile", "MotionAxis"]
    order = [n for n in vars(vozid) if n in names]
    assert order == names
    for n in names:
        cls = getattr(vozid, n)
        assert cls.__bases__ == (object,) and cls.__doc__ is None
        if n != "MotionBased":
            assert [k for k, v in vars(cls).items() if callable(v)] == ["__init__"]
    assert [k for k, v in vars(vozid.MotionBased).items() if callable(v)] == [
        "__init__", "_checkMotionAxis", "_checkMotionStopMode", "_checkMotionSearchType",
        "_checkMotionSearchDirection", "_checkMotionEnable", "_checkMotionStepperOutput", "_checkMotionDirection",
        "_checkMotionPolarity", "_checkMotionCaptureType", "_checkMotionCaptureMode", "_checkMotionBreakPointMode",
        "_checkMotionOperationMode", "_checkMotionAccelerationMode", "_checkMotionPort", "_getAxisHandle",
        "_Motion_convertIniIntToString", "_Motion_convertIniStringToInt"]
    assert vozid.MotionBased._checkMotionAxis.__defaults__ == (True,)


def test_axis_handle_by_numeric_equality():
    m = Checks({0: [(1, 5)]})
    records = [m.axis_1, m.axis_2, m.axis_3, m.axis_4]
    assert len({id(r) for r in records}) == 4
    for axis, rec in [(0, 0), (1, 1), (2, 2), (2.0, 2), (True, 1), (3, 3), (7, 3), (-1, 3)]:
        assert m._getAxisHandle(axis) is records[rec]
    m._getAxisHandle(0).motion_dict["Home Enable"] = 1
    assert m.axis_2.motion_dict["Home Enable"] == 0


ENUMS = [  # check, accepted values, error
    ("_checkMotionStopMode", (0, 1), "MotionStopModeError"),
    ("_checkMotionSearchType", (0, 1, 2), "MotionSearchTypeError"),
    ("_checkMotionSearchDirection", (0, 1), "MotionSearchDirectionError"),
    ("_checkMotionEnable", (0, 1), "MotionEnableError"),
    ("_checkMotionStepperOutput", (0, 1), "MotionStepperOutputError"),
    ("_checkMotionDirection", (0, 1), "MotionDirectionError"),
    ("_checkMotionPolarity", (0, 1), "MotionPolarityError"),
    ("_checkMotionCaptureType", (0, 1), "MotionCaptureTypeError"),
    ("_checkMotionCaptureMode", (0, 1), "MotionCaptureModeError"),
    ("_checkMotionBreakPointMode", (0, 1), "MotionBreakPointModeError"),
    ("_checkMotionOperationMode", (0, 1, 2), "MotionOperationModeError"),
    ("_checkMotionAccelerationMode", (0, 1, 2), "MotionAccelerationModeError"),
]


@pytest.mark.parametrize("check, accepted, error", ENUMS)
def test_enumerated_checks(check, accepted, error, quiet):
    m = Checks({0: []})
    for v in accepted + (True,):
        assert getattr(m, check)(v) is True
    for v in (-1, max(accepted) + 1):
        with pytest.raises(getattr(vozid, error)) as err:
            getattr(m, check)(v)
        assert err.value.code == getattr(vozid, error)().code
    # The type test comes first: a float or a text never reaches the value test.
    for v in (1.0, "1", None, [0]):
        with pytest.raises(vozid.InputTypeNotCorrectError):
            getattr(m, check)(v)


@pytest.mark.parametrize("call, outcome", [
    (("_checkMotionAxis", 3), True),
    (("_checkMotionAxis", 4), "MotionAxisError"),
    (("_checkMotionAxis", -1), "MotionAxisError"),
    (("_checkMotionAxis", 4, False), True),
    (("_checkMotionAxis", 15, False), True),
    (("_checkMotionAxis", "1", False), "InputTypeNotCorrectError"),
    (("_checkMotionAxis", 1.0), "InputTypeNotCorrectError"),
    (("_checkMotionPort", 0), True),
    (("_checkMotionPort", 3), True),
    (("_checkMotionPort", 1), "MotionPortNotAvaliable"),
    (("_checkMotionPort", -1), "MotionPortNotAvaliable"),
    (("_checkMotionPort", 0.0), "InputTypeNotCorrectError"),
])
def test_port_and_axis_checks(call, outcome, quiet):
    m = Checks({0: [(1, 5)], 3: []})
    if outcome is True:
        assert getattr(m, call[0])(*call[1:]) is True
    else:
        with pytest.raises(getattr(vozid, outcome)):
            getattr(m, call[0])(*call[1:])


def test_check_error_texts_and_warning():
    m = Checks({0: []})
    with pytest.warns(UserWarning, match="Warning -8804: Motion port not avaliable"):
        with pytest.raises(vozid.MotionPortNotAvaliable) as err:
            m._checkMotionPort(1)
    assert (err.value.code, err.value.msg) == (
        -8804, "Motion port not avaliable or already occupied by other process.")
    with pytest.warns(UserWarning, match="Warning -8803"):
        with pytest.raises(vozid.MotionAxisError) as err:
            m._checkMotionAxis(4)
    assert (err.value.code, err.value.msg) == (-8803, "The specified motion axis is invalid")


def test_label_tables():
    ini = vozid.MotionInifile()
    assert list(ini.ini_out_dict) == list(ini.ini_in_dict) == [k for k in KEYS if k in LABELS]
    for key, (low, high) in LABELS.items():
        assert ini.ini_out_dict[key] == {0: low, 1: high}
        assert ini.ini_in_dict[key] == {low: 0, high: 1}


@pytest.mark.parametrize("key", list(LABELS))
def test_labels_round_trip(key):
    m = Checks({0: []})
    for n in (0, 1):
        label = m._Motion_convertIniIntToString(key, n)
        assert label == LABELS[key][n]
        assert m._Motion_convertIniStringToInt(key, label) == n


@pytest.mark.parametrize("direction, key, value, outcome", [
    ("out", "Home Enable", 1, "TRUE"),
    ("out", "Offset Position", 2000, 2000),
    ("out", "Approach Velocity Percent", 20.0, 20.0),
    ("out", "Home Enable", 2, KeyError),
    ("out", "No Such Key", 0, KeyError),
    ("in", "Approach Velocity Percent", "20", 20.0),
    ("in", "Approach Velocity Percent", 12.5, 12.5),
    ("in", "Offset Position", "2000", 2000),
    ("in", "Offset Position", "-3", -3),
    ("in", "Offset Position", "2000.0", ValueError),
    ("in", "Approach Velocity Percent", "fast", ValueError),
    ("in", "Home Enable", "True", KeyError),
    ("in", "Home Polarity", "Active  High", KeyError),
    ("in", "Home Polarity", "ACTIVE HIGH", KeyError),
])
def test_label_conversions(direction, key, value, outcome):
    m = Checks({0: []})
    conv = m._Motion_convertIniIntToString if direction == "out" else m._Motion_convertIniStringToInt
    if isinstance(outcome, type):
        with pytest.raises(outcome):
            conv(key, value)
    else:
        result = conv(key, value)
        assert result == outcome and type(result) is type(outcome)
