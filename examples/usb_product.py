"""A USB product, Tallo-E (two thermocouple ports, UART, I2C, SPI and 21 digital pins), found by its
serial number; then the reconnect recipe (reconnect.py) reading it through an unplug and a replug.

    python3 usb_product.py [serial number]   (without one: an emulated Tallo-E on an emulated USB bus, which
                                              the example unplugs for 0.6 s; with one, unplug the device
                                              and plug it in again during its 300 reads, or Ctrl-C)
"""
import asyncio
import sys
import threading
import time

import vozid
from emulated import emulated
from reconnect import run


def show(where):
    dev = vozid.TalloE()
    try:
        dev.connect(*where)  # prints "Connected to TE000042 (Tallo-E)"
        print(dev.__doc__)
        print("serial number:", dev.Sys_getSerialNumber())
        print("thermocouple 1, channel 0 status:", dev.Thermal_getStatus(1, 0))
        print("UART ports:", sorted(dev.uart_dict), "I2C ports:", sorted(dev.I2C_dict))
        print("DI port 0 (async):", asyncio.run(dev.DI_readPort_async(0)))
    finally:
        dev.close()  # ends the receiving, logger and UART threads


def replug(emu, off):
    emu.unplug()
    time.sleep(off)
    emu.plug()


def main():
    if len(sys.argv) > 1:
        show((sys.argv[1],))
        run((sys.argv[1],), 300, vozid.TalloE)
        return
    with emulated("TalloE", serial="TE000042") as emu:
        show((emu.serial,))
        unplugged = threading.Timer(0.3, replug, (emu, 0.6))
        unplugged.start()
        run((emu.serial,), 10, vozid.TalloE)  # `where` of a USB product: its serial number
        unplugged.join()


if __name__ == "__main__":
    main()
