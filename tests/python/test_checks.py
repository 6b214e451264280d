# The shared argument checks: checkInputType, checkInputTypeConsistent, checkEachItemInRange, checkFuncPinMap, checkPinMap.
import inspect
import math

import numpy as np
import pytest

import vozid

TYPE_MSG = "The data type is incompatible or not supported."
CONSISTENT_MSG = "There is a discrepancy in the data types between the pins and the corresponding values"
RANGE_MSG = "The input value is not the acceptable range."


def test_load_time_defaults():
    correct_type = inspect.signature(vozid.checkInputType).parameters["correct_type"].default
    assert correct_type == (int, list)
    assert vozid.checkInputType.__defaults__[0] is vozid.checkInputType.__defaults__[0]
    assert vozid.checkEachItemInRange.__defaults__ == (0, 255, None)
    for f in (vozid.checkFuncPinMap, vozid.checkPinMap, vozid.checkInputTypeConsistent):
        assert f.__defaults__ is None


@pytest.mark.parametrize("data, correct_type", [
    (5, None), (True, None), (["a", "b"], None), ([], None), (2**80, None), ("text", str),
])
def test_check_input_type_accepts(data, correct_type):
    args = (data,) if correct_type is None else (data, correct_type)
    assert vozid.checkInputType(*args) is True


@pytest.mark.parametrize("data, correct_type", [
    (5.0, None), ((1, 2), None), (None, None), ("5", None), (np.int64(5), None), (["x"], str),
])
def test_check_input_type_refuses(data, correct_type, capsys):
    args = (data,) if correct_type is None else (data, correct_type)
    with pytest.raises(vozid.InputTypeNotCorrectError) as info:
        vozid.checkInputType(*args)
    assert (info.value.code, info.value.msg, info.value.args) == (-8012, TYPE_MSG, ())
    assert capsys.readouterr().out == ""


def test_check_input_type_with_bad_type_argument():
    with pytest.raises(TypeError):
        vozid.checkInputType(5, "int")


@pytest.mark.parametrize("data, data2, same", [
    ([1, 2], [3], True), (1, 2, True), ([1], ["a"], True),
    ([1], 1, False), ([1], (1,), False), (True, 1, False), (1.0, 1, False),
])
def test_check_input_type_consistent(data, data2, same):
    if same:
        assert vozid.checkInputTypeConsistent(data, data2) is True
    else:
        with pytest.raises(vozid.InputTypeNotConsistentError) as info:
            vozid.checkInputTypeConsistent(data, data2)
        assert (info.value.code, info.value.msg) == (-8011, CONSISTENT_MSG)


@pytest.mark.parametrize("args, kwargs", [
    (([0, 128, 255],), {}), (([],), {}), (([2.5], -10, 10), {}), (((x for x in [1, 2]),), {}),
    (([-10, 10],), {"low": -10, "high": 10}),
])
def test_check_each_item_in_range_passes(args, kwargs):
    assert vozid.checkEachItemInRange(*args, **kwargs) is True


@pytest.mark.parametrize("args, kwargs, msg", [
    (([0, 256, 5],), {}, RANGE_MSG),
    (([-1],), {}, RANGE_MSG),
    (([10.5], -10, 10), {}, RANGE_MSG),
    (([math.nan],), {}, RANGE_MSG),
    (([300],), {"msg": "The specified CAN data elements not in range"}, "The specified CAN data elements not in range"),
    (([300],), {"msg": ""}, ""),
])
def test_check_each_item_in_range_refuses(args, kwargs, msg):
    with pytest.raises(vozid.InputDataNotInRangeError) as info:
        vozid.checkEachItemInRange(*args, **kwargs)
    assert (info.value.code, info.value.msg) == (-8014, msg)


def test_check_each_item_in_range_stops_at_first_failure():
    seen = []

    def items():
        for x in (1, 999, 2):
            seen.append(x)
            yield x

    with pytest.raises(vozid.InputDataNotInRangeError):
        vozid.checkEachItemInRange(items())
    assert seen == [1, 999]


@pytest.mark.parametrize("int_list", [5, [None], ["a"]])
def test_check_each_item_in_range_host_errors(int_list):
    with pytest.raises(TypeError):
        vozid.checkEachItemInRange(int_list)


ROLES_I2C = ["Idle"] * 6 + ["I2C", "DO"]
ALLOWED = ["Idle", "I2C"]


@pytest.mark.parametrize("cell, roles, expected", [
    ((2, 6), ROLES_I2C, True),
    ((99, 6), ROLES_I2C, True),         # the port number plays no part
    ((2, 7), ROLES_I2C, False),
    ([0, 0], ROLES_I2C, True),
])
def test_check_func_pin_map(cell, roles, expected):
    assert vozid.checkFuncPinMap(cell, roles, ALLOWED) is expected


@pytest.mark.parametrize("cell, error", [((2,), IndexError), ((2, 8), IndexError)])
def test_check_func_pin_map_host_errors(cell, error):
    with pytest.raises(error):
        vozid.checkFuncPinMap(cell, ROLES_I2C, ALLOWED)


def test_check_pin_map():
    assert vozid.checkPinMap([], ROLES_I2C, ALLOWED) is True
    assert vozid.checkPinMap([(0, 1), (0, 6)], ROLES_I2C, ALLOWED) is True
    # the third cell would fail with an index error if it were tested
    assert vozid.checkPinMap([(0, 1), (0, 7), (0, 50)], ROLES_I2C, ALLOWED) is False
    with pytest.raises(TypeError):
        vozid.checkPinMap([(0, 1)], ROLES_I2C)
