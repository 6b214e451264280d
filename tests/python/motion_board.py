"""Product-like motion boards for the motion API tests: an Ethernet device class combined with the two
motion module classes and a motion-port map, as the motion products compose them, connected to an
emulator whose motion chip model answers every chip request."""
import asyncio

import pytest

import vozid
from emulator import codes as C

# Class name -> (emulated product, motion-port map). "Board" is no product of the family and takes the
# general path; "Tizo" takes slot numbers counted from 1.
MAPS = {
    "Board": ("Kestrax", {0: [(1, 5)], 2: [(3, 0)]}),
    "Kestrax": ("Kestrax", {0: [(1, 5)]}),
    "Tizo": ("Tizo", {0: [(0, 0)], 1: [(1, 0)]}),
}


def _product_class(name):
    ports = MAPS[name][1]

    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.MotionModule_async.__init__(self, ports)
        vozid.MotionModule.__init__(self, ports)

    return type(name, (vozid.ETHDevice, vozid.MotionModule, vozid.MotionModule_async), {"__init__": __init__})


CLASSES = {name: _product_class(name) for name in MAPS}


@pytest.fixture
def make_board(make_emulator):
    """make_board(name="Board") -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(name="Board"):
        emu = make_emulator(MAPS[name][0])
        board = CLASSES[name]()
        boards.append(board)
        board.connect(emu.ip, emu.cmd_port, verbose=False)
        emu.clear_log()
        return board, emu

    yield make
    for b in boards:
        b.close(verbose=False)


@pytest.fixture
def quick_async_timeout(monkeypatch):
    """The async engine gives up after 0.2 s instead of 5 s."""
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    engine = vozid.Packet_async._echoPacketWithRetry_async
    monkeypatch.setattr(engine, "__defaults__", (engine.__defaults__[0], 0.2))


def call(board, form, name, *args, **kwargs):
    """Run operation `name` in the blocking form or await its coroutine twin."""
    if form == "sync":
        return getattr(board, name)(*args, **kwargs)
    return asyncio.run(getattr(board, name + "_async")(*args, **kwargs))


def sent(emu):
    """The motion requests the device received, as lists of payload bytes."""
    return [list(r.payload) for r in emu.requests(C.MOTION)]


def chip_fault(emu, code, status=None, silent=False, times=1):
    """The next `times` replies to chip code `code` carry `status` in byte 6, or are never sent."""
    def apply(plan, rule):
        if plan.payload is None or len(plan.payload) < 2 or plan.payload[1] != code:
            return False
        if silent:
            plan.silent = True
        else:
            plan.payload = plan.payload[:6] + bytes([status])
        return True
    return emu._add(C.MOTION, times, apply)


def settings(record, *keys):
    return [record.motion_dict[k] for k in keys]


FORMS = pytest.mark.parametrize("form", ["sync", "async"])
