"""Talk to an emulated Ethernet device: read its identity, drive digital outputs and read them back,
in the blocking form and the asyncio form.

Run it with `bash examples/run.sh` (which installs the module first), or directly with an installed module.
"""
import asyncio
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from emulator import Emulator  # noqa: E402

import vozid  # noqa: E402


class Board(vozid.ETHDevice, vozid.SystemModule, vozid.DIOModule, vozid.SystemModule_async,
            vozid.DIOModule_async):
    """A device with one 8-pin digital port, composed the way the product classes compose theirs."""

    def __init__(self):
        pins = {0: list(range(8))}
        vozid.ETHDevice.__init__(self)
        vozid.DIOModule_async.__init__(self, pins, pins, 8)
        vozid.DIOModule.__init__(self, pins, pins, 8)


def main():
    emu = Emulator("CorraK", ip="127.0.0.77").start()
    board = Board()
    try:
        board.connect(emu.ip, emu.cmd_port)
        print("serial number:", board.Sys_getSerialNumber())
        print("pin roles of port 0:", board.Sys_getPinModeInPort(0))
        print("open DO pins 0-3:", board.DO_openPins(0, [0, 1, 2, 3]))
        print("write 1, 0, 1, 1:", board.DO_writePins(0, [0, 1, 2, 3], [1, 0, 1, 1]))

        async def with_asyncio():
            print("toggle pins 0 and 1 (async):", await board.DO_togglePins_async(0, [0, 1]))
            print("pin roles of port 0 (async):", await board.Sys_getPinModeInPort_async(0))

        asyncio.run(with_asyncio())
        print("close DO pins:", board.DO_closePins(0, [0, 1, 2, 3]))
    finally:
        board.close()
        emu.stop()


if __name__ == "__main__":
    main()
