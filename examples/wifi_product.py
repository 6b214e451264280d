"""A Wi-Fi product, Skyva-X: a command channel and a data channel opened and closed together; on-board
sensors and one analog sample. The product connects to the fixed ports 7 and 1336: the emulator takes them
in the loopback namespace the example runs in, or as root on the host's loopback; where it cannot, the
example is skipped, saying why.

    python3 wifi_product.py [address]   (without one: an emulated Skyva-X on loopback)
"""
import asyncio

import vozid
from emulated import device


def main():
    with device("SkyvaX", ip="127.0.0.79") as where:
        dev = vozid.SkyvaX()
        try:
            dev.connect(*where)  # both channels, or neither
            print("battery:", dev.Wifi_readBattery())
            print("RSSI (async):", asyncio.run(dev.Wifi_readRSSI_async()))
            print("AI port 0, one sample:", dev.AI_readOnDemand(0))
            dev.disconnect()
            dev.connect(*where)
        finally:
            dev.close()  # "Disconnected from ..." then "Closed handle (Skyva-X)"


if __name__ == "__main__":
    main()
