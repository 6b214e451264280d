"""The digital I/O and relay classes as the module registers them: bases, members, defaults, kinds."""
import asyncio
import inspect

import pytest

import vozid

DIO_MEMBERS = [
    ("DI_closePins", "port, pin"), ("DI_closePort", "port"), ("DI_openPins", "port, pin"), ("DI_openPort", "port"),
    ("DI_readPins", "port, pin"), ("DI_readPort", "port"), ("DO_closePins", "port, pin"), ("DO_closePort", "port"),
    ("DO_openPins", "port, pin"), ("DO_openPort", "port"), ("DO_togglePins", "port, pin"),
    ("DO_togglePort", "port"), ("DO_writePins", "port, pin, value"), ("DO_writePort", "port, value"),
    ("DIO_loadStartup", "port"), ("DIO_saveStartup", "port, enabled, direction, state"),
    ("DIO_setPortIdle", "port"), ("DIO_setPortDI", "port"), ("DIO_setPortDO", "port"),
    ("_closeDIOInPins", "port, pin"), ("_closeDIOInPort", "port"), ("_getDIOCurrent", "port, mask"),
    ("_getDIOState", "port, mask"), ("_readAndGetDI", "port, mask"), ("_readDI", "port"),
    ("_setAndWriteDO", "port, mask, state"), ("_setDIOCurrent", "port, mask, enabled, direction, state"),
    ("_setDIOState", "port, mask, state"), ("_toggleAndWriteDO", "port, mask"),
    ("_toggleDIODirection", "port, mask, state"), ("_writeDO", "port"),
]
CHECKS = ["__init__", "DO_getPinMap", "DI_getPinMap", "_checkDIPort", "_checkDOPort", "_checkDIPortAndPin",
          "_checkDOPortAndPin", "_getPinIndexInInt", "_getPinIndexInList"]


def members(cls):
    return [k for k, v in vars(cls).items() if callable(v)]


def sig(cls, name):
    return str(inspect.signature(vars(cls)[name]))


def test_bases_in_order():
    names = lambda c: [b.__name__ for b in c.__bases__]  # noqa: E731
    assert names(vozid.DIOModule) == ["Packet", "DIOBased"]
    assert names(vozid.DIOModule_async) == ["Packet_async", "DIOBased"]
    assert names(vozid.RelayModule) == ["Packet", "RelayBased"]
    assert names(vozid.RelayModule_async) == ["Packet_async", "RelayBased"]
    assert vozid.DIOBased.__bases__ == vozid.RelayBased.__bases__ == (object,)
    for c in (vozid.DIOBased, vozid.DIOModule, vozid.DIOModule_async, vozid.RelayBased, vozid.RelayModule,
              vozid.RelayModule_async):
        assert c.__doc__ is None and c.__module__ == "vozid"


def test_dio_members_order_and_signatures():
    assert members(vozid.DIOBased) == CHECKS
    assert members(vozid.DIOModule) == ["__init__"] + [n for n, _ in DIO_MEMBERS]
    assert members(vozid.DIOModule_async) == ["__init__"] + [n + "_async" for n, _ in DIO_MEMBERS]
    for cls in (vozid.DIOModule, vozid.DIOModule_async):
        assert sig(cls, "__init__") == "(self, di_dict, do_dict, dio_num_pins_per_port)"
    for name, params in DIO_MEMBERS:
        assert sig(vozid.DIOModule, name) == f"(self, {params}, timeout=3)"
        assert sig(vozid.DIOModule_async, name + "_async") == f"(self, {params})"
        assert asyncio.iscoroutinefunction(vars(vozid.DIOModule_async)[name + "_async"])
        assert not asyncio.iscoroutinefunction(vars(vozid.DIOModule)[name])
    assert vars(vozid.DIOModule)["__init__"] is not vars(vozid.DIOModule_async)["__init__"]


def test_relay_members_and_defaults():
    assert members(vozid.RelayBased) == ["__init__", "_checkRelayindex"]
    assert members(vozid.RelayModule) == ["__init__", "Relay_open", "Relay_read", "Relay_close"]
    assert [sig(vozid.RelayModule, n) for n in ("Relay_open", "Relay_read", "Relay_close")] == [
        "(self, timeout=3)", "(self, index=-1, timeout=3)", "(self, timeout=3)"]
    assert [sig(vozid.RelayModule_async, n) for n in ("Relay_open_async", "Relay_read_async",
                                                      "Relay_close_async")] == [
        "(self)", "(self, index=-1)", "(self)"]
    for c in (vozid.DIOBased, vozid.RelayBased, vozid.RelayModule, vozid.RelayModule_async):
        assert vars(c()) == {}


def test_coroutines_take_no_timeout():
    board = type("B", (vozid.DIOModule_async, vozid.RelayModule_async), {})({}, {}, 8)
    with pytest.raises(TypeError):
        board.DI_readPort_async(0, timeout=1)
    with pytest.raises(TypeError):
        board.Relay_open_async(3)
