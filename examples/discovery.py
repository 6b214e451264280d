"""Discovery: the device finder lists the Ethernet and Wi-Fi devices that answer its broadcast and the
family's USB devices on the host, here three emulated ones. It runs itself in a network namespace that has
only loopback, so the broadcast stays on this machine; where no such namespace can be made it is skipped.
It takes no argument: the finder asks whichever devices its broadcast reaches. An enumeration waits for
answers for PACKET_TIMEOUT seconds (5), whatever answers: shortened here.

    python3 discovery.py
"""
import asyncio

import vozid
from emulated import emulated, isolate


def main():
    isolate(broadcasts=True)
    vozid.PACKET_TIMEOUT = 0.5  # how long the finder collects answers

    with emulated("CorraM", ip="127.0.0.78"), emulated("SkyvaX", ip="127.0.0.79"), \
            emulated("TalloG", serial="TG000007"):
        finder = vozid.DeviceFinder()
        try:
            finder.connect()  # "Binded Device finder"
            for entry in finder.Bcst_enumerateNetworkDevices():
                print("network:", entry)
            for entry in finder.Bcst_enumerateUSBDevices():
                print("USB:", entry)
            found = asyncio.run(finder.Bcst_enumerateNetworkDevices_async())
            print("network (asyncio):", len(found), "devices")
        finally:
            finder.close()


if __name__ == "__main__":
    main()
