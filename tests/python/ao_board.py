"""Product-like boards for the analog output tests: an Ethernet device class combined with the system and
analog output classes, the port map and limits set the way a product constructor sets them, connected
to an emulator."""
import asyncio

import vozid
from boards import board_fixture
from dio_board import FORMS, SYSTEM, SYSTEM_ASYNC, sent  # noqa: F401

# Class name -> (emulated product, ao_dict, ao_volt_min, ao_volt_max, ao_channel, ao_rate). "Board" is no
# product of the family: it takes every general path, on a port spread over two digital ports.
MAPS = {
    "TalloH": ("CorraR", {0: [(1, 4)]}, 0, 5, 8, 16000),
    "CorraR": ("CorraR", {0: [(3, 11)]}, -10, 10, 8, 15000),
    "Tizo": ("Tizo", {0: [(1, 5)], 1: [(1, 5)], 3: [(1, 5)]}, -10, 10, 8, 15000),
    "Board": ("CorraR", {0: [(1, 4)], 1: [(1, 4), (2, 0)]}, -10, 10, 8, 15000),
}
# The coroutines that carry the blocking method's own name, and the blocking methods without a default
# time-out.
UNSUFFIXED = {"AO_pushToBuffer", "AO_getState", "AO_getEnableChannels"}
NO_DEFAULT_TIMEOUT = {"AO_getMode", "AO_getState", "AO_getEnableChannels"}


def _product_class(name):
    bases = (vozid.ETHDevice, *SYSTEM, vozid.AOModule, *SYSTEM_ASYNC, vozid.AOModule_async)

    def __init__(self):
        _, ao_dict, vmin, vmax, channels, rate = MAPS[name]
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.AOModule_async.__init__(self, ao_dict, vmin, vmax, channels, rate)
        vozid.AOModule.__init__(self, ao_dict, vmin, vmax, channels, rate)

    return type(name, bases, {"__init__": __init__})


CLASSES = {name: _product_class(name) for name in MAPS}


make_board = board_fixture(CLASSES, lambda name: MAPS[name][0], "Board")


def call(board, form, name, *args, **kwargs):
    """Run operation `name` in the blocking form (with a time-out where it has no default) or await its
    coroutine twin (the one under the same name through the async class where the twin has no suffix)."""
    if form == "sync":
        if name in NO_DEFAULT_TIMEOUT and "timeout" not in kwargs:
            kwargs["timeout"] = 3
        return getattr(board, name)(*args, **kwargs)
    if name in UNSUFFIXED:
        return asyncio.run(getattr(vozid.AOModule_async, name)(board, *args, **kwargs))
    return asyncio.run(getattr(board, name + "_async")(*args, **kwargs))
