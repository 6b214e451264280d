"""The slot product, Tizo: analog and motion operations take slot numbers counted from 1 (slots 1, 2 and
4 carry them), digital ports are eight 12-pin ports counted from 0.

    python3 slot_product.py [address]   (without one: an emulated Tizo on loopback)
"""
import asyncio

import vozid
from emulated import device


def main():
    with device("Tizo") as where:
        dev = vozid.Tizo()
        try:
            dev.connect(*where)
            print("AI port indexes:", dev.AI_getPort())  # [0, 1, 3]: slots 1, 2 and 4
            print("AI slot 1:", dev.AI_readOnDemand(1))
            print("AO slot 2, channel 0 to 2.5 V:", dev.AO_writeOneChannel(2, 0, 2.5))
            print("DI port 7 (async):", asyncio.run(dev.DI_readPort_async(7)))  # 12 pin states
            try:
                dev.AI_readOnDemand(3)
            except vozid.AIPortNotAvaliableError as err:
                print("AI slot 3:", err.code)
        finally:
            dev.close()


if __name__ == "__main__":
    main()
