"""An Ethernet product, Corra-M (8 digital inputs on port 1, 6 digital outputs on port 0), against its
emulator: identity, outputs written and inputs read, blocking and asyncio forms."""
import asyncio

import vozid
from emulated import emulated

with emulated("CorraM") as emu:
    dev = vozid.CorraM()  # prints "Opened handle (Corra-M)"
    try:
        dev.connect(emu.ip, emu.cmd_port)
        print("serial number:", dev.Sys_getSerialNumber())
        print("MAC address:", dev.Net_getMACAddr())
        print("open DO port 0:", dev.DO_openPort(0))  # no request needed on this product: 0
        print("write DO port 0:", dev.DO_writePort(0, [1, 0, 1, 0, 1, 0]))
        print("DI port 1 (async):", asyncio.run(dev.DI_readPort_async(1)))
        try:
            dev.DI_readPort(0)
        except vozid.DIPortNotAvaliableError as err:
            print("DI port 0:", err.code)  # the product's map has input port 1 only
    finally:
        dev.close()
