"""What each product class is made of: its bases and their order, the form a shadowed name takes, its
class text, and the constructor's maps and settings."""
import inspect

import pytest

import vozid
from product_kit import BASES, PRODUCTS, product_class, quiet


@pytest.mark.parametrize("name", list(BASES))
def test_bases_in_order(name):
    cls = product_class(name)
    assert [b.__name__ for b in cls.__bases__] == (BASES[name].split() or ["object"])
    assert cls.__module__ == "vozid" and cls.__qualname__ == name


def test_classes_are_created_in_their_order():
    bound = [n for n in vars(vozid) if n in BASES]
    assert bound == [n for n in BASES if hasattr(vozid, n)]
    # Every handle of the catalogue names one of these classes; the empty mini controller is in no list.
    assert sorted(vozid.HANDLE_LIST) == sorted(n for n in BASES if n != "TizoMini")


@pytest.mark.parametrize("name, second, third", [("Tizo", "DataLogger", "ETHDevice"),
                                                 ("CorraM", "ETHDevice", "NetworkDevice"),
                                                 ("TalloG", "USBDevice", "Device"),
                                                 ("SkyvaX", "WifiDevice", "NetworkDevice")])
def test_resolution_order_begins_with_the_transport(name, second, third):
    assert [c.__name__ for c in product_class(name).__mro__[1:3]] == [second, third]


@pytest.mark.parametrize("name", PRODUCTS)
def test_blocking_block_classes_come_before_their_async_twins(name):
    mro = [c.__name__ for c in product_class(name).__mro__]
    for base in BASES[name].split():
        if base.endswith("_async"):
            assert mro.index(base[:-6]) < mro.index("Packet") < mro.index(base) < mro.index("Packet_async")


@pytest.mark.parametrize("name", ["Tizo", "CorraR", "TalloH"])
def test_shadowed_analog_output_names_are_the_blocking_ones(name):
    cls = product_class(name)
    for op in ("AO_pushToBuffer", "AO_getState", "AO_getEnableChannels"):
        assert getattr(cls, op) is getattr(vozid.AOModule, op)
        assert not inspect.iscoroutinefunction(getattr(cls, op))
        assert not hasattr(cls, op + "_async")


def test_device_finder_is_its_bases_alone():
    cls = product_class("DeviceFinder")
    assert cls.__doc__ is None and set(vars(cls)) <= {"__module__", "__qualname__", "__doc__", "__dict__",
                                                       "__weakref__"}
    assert cls.Bcst_enumerateUSBDevices is vozid.BroadcastModule_async.Bcst_enumerateUSBDevices
    assert cls.connect is vozid.BroadcastDevice.connect and cls.close is vozid.BroadcastDevice.close


def test_tizo_mini_is_an_empty_class():
    obj = vozid.TizoMini()
    assert vozid.TizoMini.__bases__ == (object,) and vozid.TizoMini.__doc__ is None
    assert not hasattr(obj, "connect") and not hasattr(obj, "close")


@pytest.mark.parametrize("name", PRODUCTS)
def test_own_members(name):
    cls = product_class(name)
    own = [k for k, v in vars(cls).items() if callable(v)]
    wifi = name.startswith("Skyva")
    assert own == (["__init__", "connect", "disconnect", "close"] if wifi else ["__init__", "close"])
    assert str(inspect.signature(cls.__init__)) == "(self)" and str(inspect.signature(cls.close)) == "(self)"
    if wifi:
        assert str(inspect.signature(cls.connect)) == "(self, ip)"
    else:
        assert cls.connect is (vozid.USBDevice if name.startswith("Tallo") else vozid.NetworkDevice).connect


@pytest.mark.parametrize("name, text", [
    ("SkyvaX", "\n    `Skyva-X` has 8ch 16-bit +/-10V analog input. Max sampling rate is 10KHz.\n\n    Available ports:\n"
               "        - AI : 0\n    "),
    ("CorraZ", "\n    `Corra-Z` has 7ch thermocouple input.\n\n    Available ports:\n        - Thermocouple : 0\n    "),
    ("TalloG", "\n    `Tallo-G` has 24V 12ch digital output & 14ch digital input.\n\n    Available ports:\n"
               "        - DI : 0, 1\n        - DO : 2, 3\n    "),
    ("TalloH", "\n    `Tallo-H` has 8ch simultaneous voltage input, 8ch voltage output,\n    & 16ch 3.3V DIO/I2C/SPI.\n"
               "    The max sampling rate is 16KHz.\n\n    Available ports:\n        - AI : 0\n        - AO : 0\n"
               "        - UART : 1, 2\n        - I2C : 1, 2\n        - DIO : 0, 1, 2, 3\n    "),
    ("TalloF", "\n    `Tallo-F` has 20ch 3.3V DIO/I2C/SPI.\n\n    Available ports:\n        - UART : 1, 2\n"
               "        - I2C : 1, 2\n        - SPI : 2\n        - CAN : 1\n        - DIO : 0, 1, 2, 3\n    "),
    ("Tizo", None), ("Servan_QK", None), ("Kestrax", None),
])
def test_class_text(name, text):
    assert product_class(name).__doc__ == text


@pytest.mark.parametrize("name", PRODUCTS)
def test_every_class_text_names_its_product(name):
    cls = product_class(name)
    if cls.__doc__ is not None:
        assert cls.__doc__.startswith("\n    `%s` has " % vozid.LABEL_DICT[name])
        assert "\n\n    Available ports:\n        - " in cls.__doc__ and cls.__doc__.endswith("\n    ")


# Settings handed to the blocks: (attribute, value) as the object holds them after construction.
SETTINGS = {
    "SkyvaX": {"ai_dict": {0: [(1, 5)]}, "ai_max_rate": 10000, "ai_ratio": 5 / 32768, "ai_num_channels": 8},
    "SkyvaY": {"ai_max_rate": 20000, "ai_ratio": 5 / 32768},
    "Tizo": {"ai_dict": {0: [(1, 5)], 1: [(1, 5)], 3: [(1, 5)]}, "ao_dict": {0: [(1, 5)], 1: [(1, 5)], 3: [(1, 5)]},
             "motion_dict": {0: [(1, 5)], 1: [(1, 5)], 3: [(1, 5)]}, "dio_num_pins_per_port": 12,
             "di_dict": {p: list(range(12)) for p in range(8)}, "ai_max_rate": 12000, "ao_rate": 15000},
    "Servan_QK": {"svqk_dict": {0: [(1, 5)]}},
    "Kestrax": {"motion_dict": {0: [(1, 5)]}},
    "CorraK": {"ai_dict": {0: [(1, 11)]}, "ai_max_rate": 20000, "ai_ratio": 10 / 32768},
    "CorraM": {"di_dict": {1: list(range(8))}, "do_dict": {0: list(range(6))}, "dio_num_pins_per_port": 8},
    "CorraP": {"di_dict": {1: list(range(6))}, "do_dict": {0: list(range(6))}},
    "CorraR": {"ao_dict": {0: [(3, 11)]}, "ao_volt_min": -10, "ao_volt_max": 10, "ao_channel": 8, "ao_rate": 15000},
    "CorraZ": {"thermal_dict": {1: [(3, 11)]}},
    "TalloB": {"SPI_dict": {1: [(2, 1), (2, 2), (2, 3)], 2: [(3, 3), (3, 4), (3, 5)]},
               "di_dict": {0: list(range(8)), 1: list(range(6)), 2: [0, 1, 2, 3, 6, 7], 3: list(range(6))}},
    "TalloC": {"SPI_dict": {2: [(3, 3), (3, 4), (3, 5)]}, "ai_max_rate": 16000,
               "do_dict": {0: list(range(8)), 1: [0, 1, 2, 3], 2: [6, 7], 3: list(range(6))}},
    "TalloE": {"thermal_dict": {1: [(1, 5), (2, 0), (2, 1), (2, 2), (2, 3)], 2: [(1, 5), (2, 0), (3, 3), (3, 4), (3, 5)]},
               "di_dict": {0: list(range(8)), 1: list(range(5)), 2: [6, 7], 3: list(range(6))}},
    "TalloF": {"can_dict": {1: [(1, 4), (1, 5), (2, 0), (2, 1), (2, 2), (2, 3)]},
               "uart_dict": {1: [(0, 3), (0, 4)], 2: [(1, 2), (1, 3)]},
               "I2C_dict": {1: [(2, 6), (2, 7)], 2: [(3, 0), (3, 1)]}},
    "TalloG": {"di_dict": {0: list(range(8)), 1: list(range(6))}, "do_dict": {2: list(range(8)), 3: [0, 1, 2, 3]}},
    "TalloH": {"ao_dict": {0: [(1, 4)]}, "ao_volt_min": 0, "ao_volt_max": 5, "ao_rate": 16000,
               "do_dict": {0: list(range(8)), 1: [0, 1, 2, 3], 2: [6, 7], 3: [0, 1]}},
    "TalloJ": {"thermal_dict": {1: [(1, 5), (2, 0), (2, 1), (2, 2), (2, 3)], 2: [(1, 5), (2, 0), (3, 3), (3, 4), (3, 5)]}},
}


@pytest.mark.parametrize("name", list(SETTINGS))
def test_constructor_hands_the_maps_and_settings(name, request):
    cls = product_class(name)
    if name.startswith("Tallo"):
        request.getfixturevalue("usb_lib")
    a, lines = quiet(cls)
    b, _ = quiet(cls)
    try:
        assert lines[0] == "Opened handle (%s)" % vozid.LABEL_DICT[name]
        for attr, value in SETTINGS[name].items():
            assert getattr(a, attr) == value and type(getattr(a, attr)) is type(value), attr
        # Every map is built anew for each object; di_dict and do_dict are two maps.
        for attr in ("di_dict", "do_dict", "ai_dict", "ao_dict", "thermal_dict", "uart_dict", "can_dict"):
            if hasattr(a, attr):
                assert getattr(a, attr) is not getattr(b, attr)
        if hasattr(a, "di_dict"):
            assert a.di_dict is not a.do_dict
    finally:
        quiet(a.close)
        quiet(b.close)


def test_a_constructor_takes_no_argument():
    cls = product_class("CorraM")
    with pytest.raises(TypeError):
        cls(True)


def test_corra_n_prints_the_24_bit_block_line():
    dev, lines = quiet(product_class("CorraN"))
    quiet(dev.close)
    assert lines == ["Opened handle (Corra-N)", "AI24BitModule initialization"]


# The base constructors a product runs, in order: its transport; the async block constructors, then the
# blocking ones, each in the order of the bases; the data logger last. The system, network and Wi-Fi
# settings blocks have no constructor and are not called.
_NO_CONSTRUCTOR = {"SystemModule", "SystemAnalogModule", "NetworkModule", "WifiModule"}


def _construction(name):
    bases = BASES[name].split()
    blocks = [b for b in bases if not b.endswith("Device") and b != "DataLogger"
              and b.removesuffix("_async") not in _NO_CONSTRUCTOR]
    return ([b for b in bases if b.endswith("Device")] + [b for b in blocks if b.endswith("_async")]
            + [b for b in blocks if not b.endswith("_async")] + ["DataLogger"] * ("DataLogger" in bases))


CONSTRUCTION = {name: _construction(name) for name in PRODUCTS}
# Where a product departs: the Wi-Fi products build the data logger right after the transport; Tizo builds
# its transport first although DataLogger leads its bases, and motion before digital I/O; Servan_QK builds
# the blocking drive before its twin.
CONSTRUCTION["SkyvaX"] = CONSTRUCTION["SkyvaY"] = ["WifiDevice", "DataLogger", "AIModule_async", "AIModule"]
CONSTRUCTION["Tizo"] = ["ETHDevice", "AIModule_async", "AOModule_async", "MotionModule_async", "DIOModule_async",
                        "AIModule", "AOModule", "MotionModule", "DIOModule", "DataLogger"]
CONSTRUCTION["Servan_QK"] = ["ETHDevice", "DriveModule", "DriveModule_async"]


@pytest.mark.parametrize("name", PRODUCTS)
def test_base_constructors_run_once_each_in_their_order(name, monkeypatch, request):
    cls = product_class(name)
    if name.startswith("Tallo"):
        request.getfixturevalue("usb_lib")
    ran = []

    def recorded(base):
        original = base.__init__

        def __init__(self, *args):
            ran.append(base.__name__)
            original(self, *args)
        return __init__

    for base in {getattr(vozid, b) for b in CONSTRUCTION[name]}:
        monkeypatch.setattr(base, "__init__", recorded(base))
    dev, _ = quiet(cls)
    quiet(dev.close)
    assert ran == CONSTRUCTION[name]
