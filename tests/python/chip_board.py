"""Product-like boards for the motion-controller chip tests: the Ethernet device class combined with both chip
driver classes, constructed the way a motion product constructs them, connected to the emulated chip."""
import pytest

import vozid
from dio_board import FORMS, call  # noqa: F401  (the same two forms as the digital I/O tests)

# Class name -> emulated product. "Tizo" takes slot numbers, and so does "Board", a class derived from it under
# another name.
PRODUCTS = {"Kestrax": "Kestrax", "Tizo": "Tizo", "Board": "Tizo"}


def _product_class(name):
    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.MotionDriver_async.__init__(self)
        vozid.MotionDriver.__init__(self)

    return type(name, (vozid.ETHDevice, vozid.MotionDriver, vozid.MotionDriver_async), {"__init__": __init__})


CLASSES = {name: _product_class(name) for name in PRODUCTS}
CLASSES["Board"] = type("TizoSlot", (CLASSES["Tizo"],), {})


@pytest.fixture
def make_chip(make_emulator):
    """make_chip(name="Kestrax") -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(name="Kestrax"):
        emu = make_emulator(PRODUCTS[name])
        board = CLASSES[name]()
        boards.append(board)
        board.connect(emu.ip, emu.cmd_port, verbose=False)
        emu.clear_log()
        return board, emu

    yield make
    for b in boards:
        b.close(verbose=False)


def payloads(emu):
    """The MOTION payloads the device received, as hex texts."""
    return [r.payload.hex(" ").upper() for r in emu.requests(vozid.MOTION)]

