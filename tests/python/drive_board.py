"""A product-like stepper-drive board for the drive tests: an Ethernet device class combined with both drive
classes, the drive port map set the way the stepper-drive product sets it, connected to an emulator whose
drive model runs on its own clock only when a test advances it."""
import pytest

import vozid
from dio_board import FORMS, call  # noqa: F401  (the same two forms as the digital I/O tests)

PORTS = {0: [(1, 5)]}
RAMP_REGS = [0x23, 0x2B, 0x24, 0x2F, 0x26, 0x2A, 0x30, 0x28]  # the ramp table, in the order it is written
FLAGS = ["status_bit0_resetflag", "status_bit1_driver_err", "status_bit2_sg2", "status_bit3_standstill",
         "status_bit4_velocityreach", "status_bit5_positionreach", "status_bit6_stopl", "status_bit7_stopr"]


class Board(vozid.ETHDevice, vozid.DriveModule, vozid.DriveModule_async):
    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.DriveModule.__init__(self, {0: [(1, 5)]})
        vozid.DriveModule_async.__init__(self, {0: [(1, 5)]})


@pytest.fixture
def make_board(make_emulator):
    """make_board(cls=Board) -> (connected board, its emulator); closed at teardown."""
    boards = []

    def make(cls=Board):
        emu = make_emulator("Servan_QK")
        board = cls()
        boards.append(board)
        board.connect(emu.ip, emu.cmd_port, verbose=False)
        emu.state.drive.time_scale = 0
        emu.clear_log()
        return board, emu

    yield make
    for b in boards:
        b.close(verbose=False)


def traffic(emu):
    """The drive's requests: ("r", register), ("w", register, value read signed) and ("do", port, pin, value)."""
    out = []
    for r in emu.requests():
        p = r.payload
        if r.cmd == vozid.DRIVE_READ_REG:
            out.append(("r", p[1]))
        elif r.cmd == vozid.DRIVE_WRITE_REG:
            assert p[2] == 4 and len(p) == 7
            out.append(("w", p[1], int.from_bytes(p[3:7], "big", signed=True)))
        elif r.cmd == vozid.SET_AND_WRITE_DO:
            mask, state = int.from_bytes(p[1:3], "big"), int.from_bytes(p[3:5], "big")
            out.append(("do", p[0], mask.bit_length() - 1, int(state == mask)))
        else:
            out.append((r.cmd, p))
    return out


def flags(board):
    return [getattr(board, f) for f in FLAGS]


def read_reply(value, status=0):
    """A DRIVE_READ_REG reply payload carrying `value` and the SPI status byte `status`."""
    return bytes((0, 4, status)) + (value & 0xFFFFFFFF).to_bytes(4, "big")

