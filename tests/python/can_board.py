"""A product-like class for the CAN tests: the USB device class with the CAN classes and the pin-role query,
its CAN port map and close as the CAN product sets them, connected to an emulated device on the USB bus."""
import asyncio
import os
import shutil

import pytest

import vozid
from dio_board import SYSTEM, SYSTEM_ASYNC

CAN_MAP = {1: [(1, 4), (1, 5), (2, 0), (2, 1), (2, 2), (2, 3)]}


class TalloF(vozid.USBDevice, *SYSTEM_ASYNC, vozid.CANModule_async, *SYSTEM, vozid.CANModule):
    def __init__(self, verbose=False):
        vozid.USBDevice.__init__(self, verbose)
        vozid.CANModule_async.__init__(self, CAN_MAP)
        vozid.CANModule.__init__(self, CAN_MAP)

    def close(self, verbose=False):
        if self.killed:
            return
        vozid.USBDevice.close(self, verbose)
        self._CAN_free()


@pytest.fixture(scope="module")
def usb_lib(usb_bus):
    """The emulated bus's libusb-1.0, placed where the module looks first: beside itself."""
    target = os.path.join(os.path.dirname(vozid.__file__), "libusb-1.0.so")
    existed = os.path.exists(target)
    if not existed:
        shutil.copy(usb_bus.lib_path, target)
    yield usb_bus
    if not existed:
        os.remove(target)


@pytest.fixture
def make_board(make_emulator, usb_lib):
    """make_board(cls=TalloF) -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(cls=TalloF):
        emu = make_emulator("TalloF")
        board = cls()
        boards.append(board)
        board.connect(emu.serial, verbose=False)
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
