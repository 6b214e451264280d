"""A USB product, Tallo-E (two thermocouple ports, UART, I2C, SPI and 21 digital pins), found by its
serial number.

    python3 usb_product.py [serial number]   (without one: an emulated Tallo-E on an emulated USB bus)
"""
import asyncio

import vozid
from emulated import device


def main():
    with device("TalloE", serial="TE000042") as where:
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


if __name__ == "__main__":
    main()
