"""A product-like class for the CAN tests: the USB device class with the CAN classes and the pin-role query,
its CAN port map and close as the CAN product sets them, connected to an emulated device on the USB bus."""
import pytest

import vozid
from dio_board import FORMS, SYSTEM, SYSTEM_ASYNC, call, sent  # noqa: F401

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

