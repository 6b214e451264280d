"""The temperature classes as the module registers them (bases, resolution order, members, constructors),
the thermal port map and the argument checks every operation runs before it sends."""
import inspect

import pytest

import vozid
from boards import expect
from thermal_board import MAPS, TALLO_MAP

E = vozid
THERMAL = [
    ("Thermal_close", "port"), ("Thermal_getStatus", "port, channel"), ("Thermal_open", "port"),
    ("Thermal_readSensor", "port, channel"), ("_Thermal_loadOffset", "port, channel"),
    ("_Thermal_readOffset", "port, channel"), ("_Thermal_saveOffset", "port, channel, temperature"),
    ("_Thermal_setNoiseFilter", "port, channel, mode"), ("_Thermal_writeOffset", "port, channel, temperature"),
    ("_checkThermalPinState", "port, allow_state"),
]
THERMOCOUPLE = [
    ("Thermal_setOverSampling", "port, channel, mode"), ("Thermal_setType", "port, channel, type_"),
    ("_Thermal_readJunction", "port, channel"), ("_Thermal_setJunctionOn", "port, channel, status"),
    ("_Thermal_writeJunction", "port, channel, temperature"),
]
RESISTANCE = [("Thermal_setType", "port, channel, type_")]
CHECKS = ["__init__", "Thermal_getPinMap", "_Thermal_getPinMapPort", "_checkThermalChipSelect",
          "_checkThermalFilterMode", "_checkThermalPort", "_checkThermalRTDType", "_checkThermalTCType",
          "_checkThermalSamplingMode"]
# class -> (bases, resolution order after the class, members after __init__)
TREE = {
    "ThermalModule": (["Packet", "ThermalBased"], ["Packet", "Packet_based", "ThermalBased"], THERMAL),
    "ThermocoupleModule": (["ThermalModule", "ThermalBased"],
                           ["ThermalModule", "Packet", "Packet_based", "ThermalBased"], THERMOCOUPLE),
    "ThermalResistanceModule": (["ThermalModule", "ThermalBased"],
                                ["ThermalModule", "Packet", "Packet_based", "ThermalBased"], RESISTANCE),
}


def members(cls):
    return [k for k, v in vars(cls).items() if callable(v)]


def sig(cls, name):
    return str(inspect.signature(vars(cls)[name]))


@pytest.mark.parametrize("name", list(TREE))
def test_class_tree_and_members(name):
    bases, mro, ops = TREE[name]
    blocking, asynchronous = getattr(vozid, name), getattr(vozid, name + "_async")
    assert [b.__name__ for b in blocking.__bases__] == bases
    assert [c.__name__ for c in blocking.__mro__[1:-1]] == mro
    async_bases = [b + "_async" if b in ("Packet", "ThermalModule") else b for b in bases]
    assert [b.__name__ for b in asynchronous.__bases__] == async_bases
    assert [c.__name__ for c in asynchronous.__mro__[1:-1]] == [
        b if b in ("ThermalBased", "Packet_based") else b + "_async" for b in mro]
    assert members(blocking) == ["__init__"] + [n for n, _ in ops]
    assert members(asynchronous) == ["__init__"] + [n + "_async" for n, _ in ops]
    for cls in (blocking, asynchronous):
        assert cls.__doc__ is None and sig(cls, "__init__") == "(self, thermal_dict)"
    for n, params in ops:
        assert sig(blocking, n) == f"(self, {params}, timeout=3)"
        assert sig(asynchronous, n + "_async") == f"(self, {params})"
        assert inspect.iscoroutinefunction(vars(asynchronous)[n + "_async"])
        assert not inspect.iscoroutinefunction(vars(blocking)[n])


def test_checks_class_and_shared_names():
    assert vozid.ThermalBased.__bases__ == (object,) and members(vozid.ThermalBased) == CHECKS
    assert vars(vozid.ThermalBased()) == {}
    for n in ("Thermal_setType", "Thermal_setType_async"):
        suffix = "_async" if n.endswith("_async") else ""
        assert (vars(getattr(vozid, "ThermocoupleModule" + suffix))[n]
                is not vars(getattr(vozid, "ThermalResistanceModule" + suffix))[n])


@pytest.mark.parametrize("name", ["ThermalModule", "ThermocoupleModule", "ThermalResistanceModule"])
@pytest.mark.parametrize("suffix", ["", "_async"])
def test_constructor_stores_the_map_through_the_resolution_order(name, suffix):
    cls = getattr(vozid, name + suffix)
    the_map = {1: [(3, 11)]}
    assert vars(cls(the_map)) == {"thermal_dict": the_map}
    assert cls(thermal_dict=the_map).Thermal_getPinMap() is the_map
    with pytest.raises(TypeError):
        cls()

    base = getattr(vozid, "ThermalModule" + suffix)
    if cls is base:
        return

    class Spy(base):
        def __init__(self, thermal_dict):
            self.seen = thermal_dict
            super().__init__(thermal_dict)

    # The thermocouple and RTD constructors hand the map to whatever follows them in the object's order.
    obj = type("X", (cls, Spy), {})(the_map)
    assert obj.seen is the_map and obj.thermal_dict is the_map


@pytest.mark.parametrize("the_map, port, digital", [(TALLO_MAP, 1, [1, 2]), (TALLO_MAP, 2, [1, 2, 3]),
                                                     ({1: [(3, 11)]}, 1, [3])])
def test_digital_ports_of_a_thermal_port(the_map, port, digital):
    assert vozid.ThermalModule(the_map)._Thermal_getPinMapPort(port) == digital


def module(product):
    blocking = getattr(vozid, MAPS[product][0])
    return type(product, (blocking,), {})(MAPS[product][2])


@pytest.mark.parametrize("product, check, value, outcome", [
    ("CorraZ", "_checkThermalPort", 1, True),
    ("CorraZ", "_checkThermalPort", 0, E.ThermalPortNotAvaliableError),
    ("CorraZ", "_checkThermalPort", True, True),
    ("CorraZ", "_checkThermalPort", "1", E.InputTypeNotCorrectError),
    ("CorraZ", "_checkThermalPort", 1.0, E.InputTypeNotCorrectError),
    ("TalloE", "_checkThermalPort", 2, True),
    ("TalloJ", "_checkThermalPort", 3, E.ThermalPortNotAvaliableError),
    ("CorraZ", "_checkThermalChipSelect", 6, True),
    ("TalloE", "_checkThermalChipSelect", 6, E.ThermalChipSelectNotAvaliableError),
    ("TalloJ", "_checkThermalChipSelect", 2, E.ThermalChipSelectNotAvaliableError),
    ("TalloJ", "_checkThermalChipSelect", 1, True),
    ("CorraZ", "_checkThermalChipSelect", 7, E.ThermalChipSelectNotAvaliableError),
    ("CorraZ", "_checkThermalChipSelect", 1.0, E.InputTypeNotCorrectError),
    ("TalloE", "_checkThermalFilterMode", 1, True),
    ("TalloE", "_checkThermalFilterMode", 2, E.ThermalModeNotVaildError),
    ("TalloE", "_checkThermalFilterMode", 0.0, E.InputTypeNotCorrectError),
    ("TalloE", "_checkThermalSamplingMode", 4, True),
    ("TalloE", "_checkThermalSamplingMode", 5, E.ThermalModeNotVaildError),
    ("TalloE", "_checkThermalSamplingMode", 3.0, E.InputTypeNotCorrectError),
    ("TalloE", "_checkThermalTCType", 7, True),
    ("TalloE", "_checkThermalTCType", False, True),
    ("TalloE", "_checkThermalTCType", 8, E.ThermalTypeNotVaildError),
    ("TalloE", "_checkThermalTCType", 3.0, E.InputTypeNotCorrectError),
    ("TalloE", "_checkThermalTCType", "3", E.InputTypeNotCorrectError),
    ("TalloJ", "_checkThermalRTDType", 1, True),
    ("TalloJ", "_checkThermalRTDType", 2, E.ThermalTypeNotVaildError),
    ("TalloJ", "_checkThermalRTDType", 1.0, E.InputTypeNotCorrectError),
])
def test_checks(product, check, value, outcome):
    expect(lambda: getattr(module(product), check)(value), outcome)


def test_the_map_decides_at_call_time():
    m = module("CorraZ")
    m.thermal_dict[4] = [(0, 0)]
    assert m._checkThermalPort(4) is True
