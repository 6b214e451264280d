"""Product-like motion boards for the motion API tests: an Ethernet device class combined with the two
motion module classes and a motion-port map, as the motion products compose them, connected to an
emulator whose motion chip model answers every chip request."""
import asyncio
import time

import pytest

import vozid
from boards import board_fixture
from dio_board import FORMS, call  # noqa: F401  (the same two forms as the digital I/O tests)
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


class SlowReads(CLASSES["Board"]):
    """A board whose WR2 reads take a while after their reply: setters of one register that ran at once
    without holding it would all read the same content."""

    def _Motion_getWR2(self, port, axis, timeout=3):
        value = super()._Motion_getWR2(port, axis, timeout)
        time.sleep(0.03)
        return value

    async def _Motion_getWR2_async(self, port, axis):
        value = await super()._Motion_getWR2_async(port, axis)
        await asyncio.sleep(0.03)
        return value


CLASSES["SlowReads"] = SlowReads


class Lenient(CLASSES["Board"]):
    """A board whose port and axis checks let anything through: what an operation cannot use is then its
    own to refuse."""

    def _checkMotionPort(self, port, *args):
        return True

    def _checkMotionAxis(self, axis, *args):
        return True


CLASSES["Lenient"] = Lenient
make_board = board_fixture(CLASSES, lambda name: MAPS.get(name, MAPS["Board"])[0], "Board")


@pytest.fixture
def quick_async_timeout(monkeypatch):
    """The async engine gives up after 0.2 s instead of 5 s."""
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    engine = vozid.Packet_async._echoPacketWithRetry_async
    monkeypatch.setattr(engine, "__defaults__", (engine.__defaults__[0], 0.2))


def sent(emu):
    """The motion requests the device received, as lists of payload bytes."""
    return [list(r.payload) for r in emu.requests(C.MOTION)]


def chip_fault(emu, code, status=None, silent=False, times=1, skip=0):
    """After `skip` replies to chip code `code`, the next `times` carry `status` in byte 6 or are not sent."""
    seen = [0]

    def apply(plan, rule):
        if plan.payload is None or len(plan.payload) < 2 or plan.payload[1] != code:
            return False
        seen[0] += 1
        if seen[0] <= skip:
            return False
        if silent:
            plan.silent = True
        else:
            plan.payload = plan.payload[:6] + bytes([status])
        return True
    return emu._add(C.MOTION, times, apply)


def settings(record, *keys):
    return [record.motion_dict[k] for k in keys]

