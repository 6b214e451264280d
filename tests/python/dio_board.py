"""Product-like boards for the digital I/O and relay tests: the DIO (and relay) classes combined with a
device link to an emulated device, with pin maps set the way a product constructor sets them."""
import asyncio

import pytest

import vozid
from emulator import EmulatedDevice, build_frame  # noqa: F401  (build_frame: frames as the device sends them)
from emulator.frames import parse_body

FULL8 = list(range(8))
# Pin maps as product constructors hand them: bidirectional 8-pin ports, CorraM's split terminals,
# the 12-wide slot product.
MAPS = {
    "TalloH": ({0: FULL8, 1: [0, 1, 2, 3, 4, 5]}, {0: FULL8, 1: [0, 1, 2, 3, 4, 5]}, 8),
    "CorraM": ({1: FULL8}, {0: [0, 1, 2, 3, 4, 5]}, 8),
    "TalloG": ({0: FULL8}, {0: FULL8}, 8),
    "CorraP": ({0: FULL8}, {0: FULL8}, 8),
    "Tizo": ({0: list(range(12)), 1: list(range(12))}, {0: list(range(12)), 1: list(range(12))}, 12),
}


class _Link:
    """Request/reply with the emulated device in the test's own process: the device's reply frame is
    cut back into its payload; no reply is the engines' time-out."""

    def _exchange(self, cmd, data_out):
        out = []
        sink = type("Sink", (), {"write": lambda s, b: out.append(bytes(b)), "drop": lambda s: None})()
        payload = bytes(data_out)  # a value outside 0..255 fails here, before the device sees it
        self.emu.on_request(cmd, payload, build_frame(cmd, payload), sink)
        if not out:
            return None
        frame = b"".join(out)
        return parse_body(frame[3:-2])[1]

    def _echoPacketWithRetry(self, cmd, data_out, timeout=5):
        self.timeouts.append(timeout)
        reply = self._exchange(cmd, data_out)
        if reply is None:
            raise vozid.ReceivePacketTimeoutError()
        return reply

    async def _echoPacketWithRetry_async(self, cmd, data_out, num_retries=3, timeout=5):
        await asyncio.sleep(0)
        reply = self._exchange(cmd, data_out)
        if reply is None:
            raise asyncio.TimeoutError()
        return reply


class _PinRoles:
    """The system block's pin-role query, as a product carries it beside the DIO module."""
    NAMES = ["Disabled", "Idle", "DI", "DO", "UART", "I2C", "SPI", "CAN", "PWM", "ADC"]

    def _roles(self, reply):
        n = reply[1]
        codes = [c for b in reply[2:2 + (n + 1) // 2] for c in (b & 0x0F, b >> 4)]
        return [self.NAMES[c] for c in codes]

    def Sys_getPinModeInPort(self, port, timeout=3):
        return self._roles(self._echoPacketWithRetry(vozid.GET_PIN_MODE_OF_SLOT, [port], timeout=timeout))

    async def Sys_getPinModeInPort_async(self, port):
        return self._roles(await self._echoPacketWithRetry_async(vozid.GET_PIN_MODE_OF_SLOT, [port]))


def _product_class(name, relay=False):
    bases = [_Link, _PinRoles, vozid.DIOModule]
    if relay:
        bases.append(vozid.RelayModule)
    bases.append(vozid.DIOModule_async)
    if relay:
        bases.append(vozid.RelayModule_async)

    def __init__(self, emu):
        self.emu = emu
        self.timeouts = []  # the `timeout` each blocking request was given
        di, do, width = MAPS[name]
        vozid.DIOModule_async.__init__(self, di, do, width)
        vozid.DIOModule.__init__(self, di, do, width)
        if relay:
            vozid.RelayModule_async.__init__(self)
            vozid.RelayModule.__init__(self)

    return type(name, tuple(bases), {"__init__": __init__})


CLASSES = {name: _product_class(name, relay=(name == "CorraP")) for name in MAPS}


def make_board(product="TalloH"):
    emu = EmulatedDevice(product)
    return CLASSES[product](emu), emu


def call(board, form, name, *args, **kwargs):
    """Run operation `name` in the blocking form or await its coroutine twin."""
    if form == "sync":
        return getattr(board, name)(*args, **kwargs)
    return asyncio.run(getattr(board, name + "_async")(*args, **kwargs))


def sent(emu):
    """The requests the device received, as (command, payload bytes)."""
    return [(r.cmd, r.payload) for r in emu.requests()]


FORMS = pytest.mark.parametrize("form", ["sync", "async"])
