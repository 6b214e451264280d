"""Product-like boards for the analog input tests: an Ethernet device class combined with the system and
analog input classes, settings passed the way the product constructors pass them, connected to an
emulator; their close frees the analog input as a product's close does."""
import asyncio

import pytest

import vozid
from dio_board import SYSTEM, SYSTEM_ASYNC, call, sent  # noqa: F401

R10, R5 = 10 / 32768, 5 / 32768
# Class name -> (emulated product, ai_dict, ai_max_rate, ai_ratio, ai_num_channels, ai_variable).
# "Board" is no product of the family: it takes every general path (requests on open and close, the
# fixed-rate stream command); the others are the products with paths of their own.
MAPS = {
    "Board": ("CorraK", {0: [(1, 11)]}, 20000, R10, 8, False),
    "CorraK": ("CorraK", {0: [(1, 11)]}, 20000, R10, 8, False),
    "SkyvaX": ("CorraK", {0: [(1, 5)]}, 10000, R5, 8, True),
    "Tizo": ("Tizo", {0: [(1, 5)], 1: [(1, 5)], 3: [(1, 5)]}, 12000, R10, 8, False),
    "TalloH": ("CorraK", {0: [(1, 5)]}, 16000, R10, 8, True),
}


def _close(self, verbose=True):
    if self.killed:
        return
    vozid.ETHDevice.close(self, verbose)
    self._AI_free()


def _product_class(name):
    bases = [vozid.ETHDevice] + SYSTEM + [vozid.AIModule] + SYSTEM_ASYNC + [vozid.AIModule_async]

    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.AIModule_async.__init__(self, *MAPS[name][1:])
        vozid.AIModule.__init__(self, *MAPS[name][1:])

    return type(name, tuple(bases), {"__init__": __init__, "close": _close})


def _current_class():
    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.AI24BitModule_async.__init__(self)
        vozid.AI24BitModule.__init__(self)

    bases = (vozid.ETHDevice, vozid.AI24BitModule, vozid.AI24BitModule_async)
    return type("CorraN", bases, {"__init__": __init__})


CLASSES = {name: _product_class(name) for name in MAPS}
CLASSES["CorraN"] = _current_class()
EMULATED = {name: m[0] for name, m in MAPS.items()} | {"CorraN": "CorraN"}


@pytest.fixture
def make_board(make_emulator):
    """make_board(name="Board") -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(name="Board"):
        emu = make_emulator(EMULATED[name])
        board = CLASSES[name]()
        boards.append(board)
        board.connect(emu.ip, emu.cmd_port, verbose=False)
        assert emu.wait_connected("cmd")   # frames pushed from now on reach the board
        emu.clear_log()
        return board, emu

    yield make
    for b in boards:
        b.close(verbose=False)


def run(coro):
    return asyncio.run(coro)


FORMS = pytest.mark.parametrize("form", ["sync", "async"])
