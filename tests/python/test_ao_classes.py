"""The analog output classes as the module registers them (bases, members, defaults, kinds), the port model
the products hand them, and the argument checks every operation runs before it sends."""
import asyncio
import inspect

import pytest

import vozid
from boards import expect
from ao_board import CLASSES, MAPS

E = vozid
# Members of AOModule after __init__, with their parameters (the blocking form's, time-out included).
AO_MEMBERS = [
    ("AO_open", "port, timeout=3"), ("AO_close", "port, timeout=3"), ("AO_openStreaming", "port, timeout=3"),
    ("AO_startStreaming", "port"), ("AO_closeStreaming", "port, timeout=3"),
    ("AO_pushToBuffer", "port, num_of_val, value_list, timeout=3"), ("AO_getEnableChannels", "port, timeout"),
    ("AO_getMode", "port, timeout"), ("AO_getState", "port, timeout"), ("AO_getValues", "port, timeout=3"),
    ("AO_setEnableChannels", "port, channel_list, timeout=3"), ("AO_setForm", "port, channel, form, timeout=3"),
    ("AO_setFormParam", "port, channel, amplitude, offset, frequency, phase=0, duty_cycle=0.5, timeout=3"),
    ("AO_setMode", "port, mode, timeout=3"), ("AO_setNumSamples", "port, num_samples, timeout=3"),
    ("AO_setSamplingRate", "port, sampling_rate, timeout=3"),
    ("AO_writeOneChannel", "port, channel, value, timeout=3"), ("AO_writeAllChannels", "port, value_list, timeout=3"),
    ("_AO_getCounters", "port, timeout=3"), ("_AO_initialBuffer", "port, timeout=3"),
    ("_AO_pushToBuffer", "port, timeout=3"), ("_AO_setSpan", "port, span, timeout=3"),
    ("_AO_stopStreaming", "port, timeout=3"), ("_checkAOPinState", "port, allow_state, timeout=3"),
]
ASYNC_ORDER = [
    "AO_open_async", "AO_close_async", "AO_openStreaming_async", "AO_startStreaming_async",
    "AO_closeStreaming_async", "AO_pushToBuffer", "AO_getMode_async", "AO_getState", "AO_getEnableChannels",
    "AO_getValues_async", "AO_setEnableChannels_async", "AO_setForm_async", "AO_setFormParam_async",
    "AO_setMode_async", "AO_setNumSamples_async", "AO_setSamplingRate_async", "AO_writeOneChannel_async",
    "AO_writeAllChannels_async", "_AO_getCounters_async", "_AO_initialBuffer_async", "_AO_pushToBuffer_async",
    "_AO_setSpan_async", "_AO_stopStreaming_async", "_checkAOPinState_async",
]
CHECKS = ["__init__", "AO_getPort", "_AO_getPinMapPort", "_checkAOChannel", "_checkAOForm", "_checkAOMode",
          "_checkAOPort", "_ckeckAOSamplingRate", "_checkAOSpan", "_checkAONumOfValues"]


def members(cls):
    return [k for k, v in vars(cls).items() if callable(v)]


def sig(cls, name):
    return str(inspect.signature(vars(cls)[name]))


def blocking_name(async_name):
    return async_name[:-6] if async_name.endswith("_async") else async_name


def test_bases_members_and_signatures():
    assert [b.__name__ for b in vozid.AOModule.__bases__] == ["Packet", "AOBased"]
    assert [b.__name__ for b in vozid.AOModule_async.__bases__] == ["Packet_async", "AOBased"]
    assert vozid.AOBased.__bases__ == (object,)
    for c in (vozid.AOBased, vozid.AOModule, vozid.AOModule_async):
        assert c.__doc__ is None and c.__module__ == "vozid"
    assert members(vozid.AOBased) == CHECKS
    assert members(vozid.AOModule) == ["__init__"] + [n for n, _ in AO_MEMBERS]
    assert members(vozid.AOModule_async) == ["__init__"] + ASYNC_ORDER
    params = dict(AO_MEMBERS)
    for cls in (vozid.AOModule, vozid.AOModule_async):
        assert sig(cls, "__init__") == "(self, ao_dict, ao_volt_min, ao_volt_max, ao_channel, ao_rate)"
    for name in params:
        assert sig(vozid.AOModule, name) == f"(self, {params[name]})"
        assert not inspect.iscoroutinefunction(vars(vozid.AOModule)[name])
    for name in ASYNC_ORDER:
        expected = params[blocking_name(name)].replace(", timeout=3", "").replace(", timeout", "")
        assert sig(vozid.AOModule_async, name) == f"(self, {expected})"
        assert inspect.iscoroutinefunction(vars(vozid.AOModule_async)[name])
    assert vars(vozid.AOModule)["AO_getState"] is not vars(vozid.AOModule_async)["AO_getState"]


def test_product_finds_blocking_methods_under_shared_names():
    board = CLASSES["Board"]()
    try:
        for name in ("AO_pushToBuffer", "AO_getState", "AO_getEnableChannels"):
            assert getattr(type(board), name) is vars(vozid.AOModule)[name]
        with pytest.raises(TypeError):
            board.AO_getState(0)  # the blocking method wants its time-out
        with pytest.raises(TypeError):
            board.AO_startStreaming(0, 3)
        with pytest.raises(TypeError):
            board.AO_open_async(0, timeout=3)
    finally:
        board.close(verbose=False)


def test_constructor_stores_the_five_values_unchanged():
    ao_dict = {0: [(1, 4)]}
    for cls in (vozid.AOModule, vozid.AOModule_async):
        m = cls(ao_dict, 0, 5, 8, 16000)
        assert vars(m) == {"ao_dict": ao_dict, "ao_volt_min": 0, "ao_volt_max": 5, "ao_channel": 8,
                           "ao_rate": 16000}
        assert m.ao_dict is ao_dict
        with pytest.raises(TypeError):
            cls(ao_dict, 0, 5, 8)
    assert vars(vozid.AOBased()) == {}


def module(name):
    """A product-like AO module without a device: the checks only read the map and the limits."""
    _, ao_dict, vmin, vmax, channels, rate = MAPS[name]
    cls = type(name, (vozid.AOModule,), {})
    return cls(ao_dict, vmin, vmax, channels, rate)


@pytest.mark.parametrize("product, ports", [("TalloH", [0]), ("CorraR", [0]), ("Tizo", [0, 1, 3])])
def test_ports_of_the_products(product, ports):
    assert module(product).AO_getPort() == ports


@pytest.mark.parametrize("cells, ports", [
    ([(1, 4), (1, 5), (0, 2)], [0, 1]),
    ([(3, 11)], [3]),
])
def test_digital_ports_of_an_ao_port(cells, ports):
    assert vozid.AOModule({0: cells}, 0, 5, 8, 16000)._AO_getPinMapPort(0) == ports


@pytest.mark.parametrize("product, check, value, outcome", [
    ("Tizo", "_checkAOPort", 3, True),
    ("Tizo", "_checkAOPort", 2, E.AOPortNotAvaliableError),
    ("TalloH", "_checkAOPort", True, E.AOPortNotAvaliableError),   # a bool is the int 1
    ("TalloH", "_checkAOPort", "0", E.InputTypeNotCorrectError),
    ("TalloH", "_checkAOChannel", 7, True),
    ("TalloH", "_checkAOChannel", 8, E.AOChannelNotAvaliableError),
    ("TalloH", "_checkAOChannel", -1, E.AOChannelNotAvaliableError),
    ("TalloH", "_checkAOChannel", 1.0, E.InputTypeNotCorrectError),
    ("TalloH", "_checkAOMode", 0, True),
    ("TalloH", "_checkAOMode", 3, E.AOModeNotVaildError),
    ("TalloH", "_checkAOForm", 3, True),
    ("TalloH", "_checkAOForm", 0, E.AOFormNotAvaliableError),
    ("TalloH", "_checkAOForm", 2.0, E.InputTypeNotCorrectError),
    ("TalloH", "_checkAOSpan", 4, True),
    ("TalloH", "_checkAOSpan", 5, E.AOSpanNotVaildError),
    ("TalloH", "_ckeckAOSamplingRate", 16000, True),
    ("TalloH", "_ckeckAOSamplingRate", 0, True),
    ("TalloH", "_ckeckAOSamplingRate", -5.5, True),
    ("TalloH", "_ckeckAOSamplingRate", 16000.5, E.AORateNotVaildError),
    ("CorraR", "_ckeckAOSamplingRate", 16000, E.AORateNotVaildError),
    ("TalloH", "_ckeckAOSamplingRate", "1", E.InputTypeNotCorrectError),
    ("TalloH", "_checkAONumOfValues", 12, True),
    ("TalloH", "_checkAONumOfValues", 13, True),
    ("TalloH", "_checkAONumOfValues", -1, True),
    ("TalloH", "_checkAONumOfValues", 14, E.AONumOfValuesNotVaildError),
    ("TalloH", "_checkAONumOfValues", 3.0, E.InputTypeNotCorrectError),
])
def test_checks(product, check, value, outcome):
    expect(lambda: getattr(module(product), check)(value), outcome)


def test_coroutine_checks_run_when_awaited():
    board = type("TalloH", (vozid.AOModule_async,), {})(*MAPS["TalloH"][1:])
    coro = board.AO_setMode_async(9, 0)  # creating it checks nothing
    with pytest.raises(E.AOPortNotAvaliableError):
        asyncio.run(coro)
