"""Talk to an emulated Ethernet device: read its identity, drive digital outputs and read them back,
in the blocking form and the asyncio form.

Run it with `bash examples/run.sh` (which installs the module first), or with an installed module as
`python3 digital_io.py [address]`: without an address it talks to an emulated Corra-K.
"""
import asyncio

import vozid
from emulated import device


class Board(vozid.ETHDevice, vozid.SystemModule, vozid.DIOModule, vozid.SystemModule_async,
            vozid.DIOModule_async):
    """A device with one 8-pin digital port, composed the way the product classes compose theirs."""

    def __init__(self):
        pins = {0: list(range(8))}
        vozid.ETHDevice.__init__(self)
        vozid.DIOModule_async.__init__(self, pins, pins, 8)
        vozid.DIOModule.__init__(self, pins, pins, 8)


def main():
    with device("CorraK") as where:
        board = Board()
        try:
            board.connect(*where)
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


if __name__ == "__main__":
    main()
