"""Product-like boards for the temperature tests: an Ethernet device class combined with the system and
thermocouple or RTD classes, the thermal port map set the way a product constructor sets it, connected to
an emulator. The class names are those of the products, whose paths the block takes by name."""
import asyncio

import vozid
from boards import board_fixture
from dio_board import FORMS, SYSTEM, SYSTEM_ASYNC, sent  # noqa: F401

TALLO_MAP = {1: [(1, 5), (2, 0), (2, 1), (2, 2), (2, 3)], 2: [(1, 5), (2, 0), (3, 3), (3, 4), (3, 5)]}
# Class name -> (blocking module, async module, thermal_dict).
MAPS = {
    "TalloE": ("ThermocoupleModule", "ThermocoupleModule_async", TALLO_MAP),
    "TalloJ": ("ThermalResistanceModule", "ThermalResistanceModule_async", TALLO_MAP),
    "CorraZ": ("ThermocoupleModule", "ThermocoupleModule_async", {1: [(3, 11)]}),
}


def _product_class(name):
    blocking, asynchronous = getattr(vozid, MAPS[name][0]), getattr(vozid, MAPS[name][1])
    bases = (vozid.ETHDevice, *SYSTEM, blocking, *SYSTEM_ASYNC, asynchronous)

    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        asynchronous.__init__(self, MAPS[name][2])
        blocking.__init__(self, MAPS[name][2])

    return type(name, bases, {"__init__": __init__})


CLASSES = {name: _product_class(name) for name in MAPS}


make_board = board_fixture(CLASSES, lambda name: "CorraZ", "TalloE")


def call(board, form, name, *args, **kwargs):
    """Run operation `name` in the blocking form or await its coroutine twin."""
    if form == "sync":
        return getattr(board, name)(*args, **kwargs)
    return asyncio.run(getattr(board, name + "_async")(*args, **kwargs))
