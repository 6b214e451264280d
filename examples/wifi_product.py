"""A Wi-Fi product, Skyva-X: a command channel and a data channel opened and closed together; on-board
sensors and one analog sample. The product connects to the fixed ports 7 and 1336, which the emulator can
only take with the right to bind ports below 1024."""
import asyncio
import sys

import vozid
from emulated import emulated

with emulated("SkyvaX") as emu:
    if (emu.cmd_port, emu.data_port) != (vozid.TCP_CMD_PORT, vozid.TCP_DATA_PORT):
        sys.exit("the emulator could not take ports 7 and 1336 (run as root, in a network namespace)")
    dev = vozid.SkyvaX()
    try:
        dev.connect(emu.ip)  # both channels, or neither
        print("battery:", dev.Wifi_readBattery())
        print("RSSI (async):", asyncio.run(dev.Wifi_readRSSI_async()))
        print("AI port 0, one sample:", dev.AI_readOnDemand(0))
        dev.disconnect()
        dev.connect(emu.ip)
    finally:
        dev.close()  # "Disconnected from ..." then "Closed handle (Skyva-X)"
