"""Product-like boards for the digital I/O and relay tests: an Ethernet device class combined with the DIO
(and relay) classes, pin maps set the way a product constructor sets them, connected to an emulator."""
import vozid
from block_kit import FORMS, call, connected_fixture, product, sent  # noqa: F401

FULL8 = list(range(8))
FULL12 = list(range(12))
# Class name -> (emulated product, di_dict, do_dict, port width). "Board" is no product of the family, so
# it takes every general path; the others are the products with a path of their own.
MAPS = {
    "Board": ("CorraK", {0: FULL8, 1: [0, 1, 2, 3, 4, 5]}, {0: FULL8, 1: [0, 1, 2, 3, 4, 5]}, 8),
    "CorraM": ("CorraM", {1: FULL8}, {0: [0, 1, 2, 3, 4, 5]}, 8),
    "TalloG": ("CorraK", {0: FULL8}, {0: FULL8}, 8),
    "CorraP": ("CorraP", {0: FULL8}, {0: FULL8}, 8),
    "Tizo": ("Tizo", {0: FULL12, 1: FULL12}, {0: FULL12, 1: FULL12}, 12),
}


# The system block's classes, which a product carries beside the digital I/O classes.
SYSTEM = [vozid.SystemModule]
SYSTEM_ASYNC = [vozid.SystemModule_async]


def _product_class(name):
    relay = name == "CorraP"
    modules = ["SystemModule", "DIOModule"] + ["RelayModule"] * relay

    def __init__(self):
        _, di, do, width = MAPS[name]
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.DIOModule_async.__init__(self, di, do, width)
        vozid.DIOModule.__init__(self, di, do, width)
        if relay:
            vozid.RelayModule_async.__init__(self)
            vozid.RelayModule.__init__(self)

    return product(name, vozid.ETHDevice, *modules, blocking_first=True, namespace={"__init__": __init__})


CLASSES = {name: _product_class(name) for name in MAPS}

# make_board(name="Board", cls=None) -> (connected board, its emulator); closed at teardown.
make_board = connected_fixture(lambda name: CLASSES[name](), lambda name: MAPS[name][0], "Board")
