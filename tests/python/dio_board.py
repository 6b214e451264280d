"""Product-like boards for the digital I/O and relay tests: an Ethernet device class combined with the DIO
(and relay) classes, pin maps set the way a product constructor sets them, connected to an emulator."""
import asyncio

import pytest

import vozid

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


class _PinRoles:
    """The system block's pin-role query as a product carries it beside the DIO module; the emulator
    answers the command."""
    NAMES = ["Disabled", "Idle", "DI", "DO", "UART", "I2C", "SPI", "CAN", "PWM", "ADC"]

    def _roles(self, reply):
        n = reply[1]
        return [self.NAMES[c] for b in reply[2:2 + (n + 1) // 2] for c in (b & 0x0F, b >> 4)]

    def Sys_getPinModeInPort(self, port, timeout=3):
        return self._roles(self._echoPacketWithRetry(vozid.GET_PIN_MODE_OF_SLOT, [port], timeout=timeout))

    async def Sys_getPinModeInPort_async(self, port):
        return self._roles(await self._echoPacketWithRetry_async(vozid.GET_PIN_MODE_OF_SLOT, [port]))


# The system block's own classes once the module has them; the stand-in above until then.
SYSTEM = [vozid.SystemModule] if hasattr(vozid, "SystemModule") else [_PinRoles]
SYSTEM_ASYNC = [vozid.SystemModule_async] if hasattr(vozid, "SystemModule_async") else []


def _product_class(name):
    relay = name == "CorraP"
    bases = [vozid.ETHDevice] + SYSTEM + [vozid.DIOModule] + [vozid.RelayModule] * relay
    bases += SYSTEM_ASYNC + [vozid.DIOModule_async] + [vozid.RelayModule_async] * relay

    def __init__(self):
        _, di, do, width = MAPS[name]
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.DIOModule_async.__init__(self, di, do, width)
        vozid.DIOModule.__init__(self, di, do, width)
        if relay:
            vozid.RelayModule_async.__init__(self)
            vozid.RelayModule.__init__(self)

    return type(name, tuple(bases), {"__init__": __init__})


CLASSES = {name: _product_class(name) for name in MAPS}


@pytest.fixture
def make_board(make_emulator):
    """make_board(name="Board", cls=None) -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(name="Board", cls=None):
        emu = make_emulator(MAPS[name][0])
        board = (cls or CLASSES[name])()
        boards.append(board)
        board.connect(emu.ip, emu.cmd_port, verbose=False)
        emu.clear_log()
        return board, emu

    yield make
    for b in boards:
        b.close(verbose=False)


def call(board, form, name, *args, **kwargs):
    """Run operation `name` in the blocking form or await its coroutine twin."""
    if form == "sync":
        return getattr(board, name)(*args, **kwargs)
    return asyncio.run(getattr(board, name + "_async")(*args, **kwargs))


def sent(emu):
    """The requests the device received, as (command, payload bytes)."""
    return [(r.cmd, r.payload) for r in emu.requests()]


FORMS = pytest.mark.parametrize("form", ["sync", "async"])
