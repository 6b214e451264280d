"""An Ethernet product, Corra-M (8 digital inputs on port 1, 6 digital outputs on port 0), against its
emulator: identity, outputs written and inputs read, blocking and asyncio forms.

    python3 ethernet_product.py [address]   (without one: an emulated Corra-M on loopback)
"""
import asyncio

import vozid
from emulated import device


def main():
    with device("CorraM") as where:
        dev = vozid.CorraM()  # prints "Opened handle (Corra-M)"
        try:
            dev.connect(*where)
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


if __name__ == "__main__":
    main()
