"""Streaming analog input, Corra-K (8 channels on port 0): open the port, set it up, start, read rows in a
loop until told to stop, stop, close; the blocking form, then the asyncio form.

    python3 ai_streaming.py [address]   (without one: an emulated Corra-K on loopback)
"""
import asyncio
import threading

import vozid
from emulated import device

PORT = 0


def read_until(dev, stop):
    """Reads rows until `stop` is set; a read of 100 rows waits at most 100 x `delay` (0.5 s)."""
    rows = []
    while not stop.is_set():
        rows += dev.AI_readStreaming(PORT, 100)  # 100 rows: 8 volts each, or empty
    return rows


async def read_for(dev, seconds):
    """The asyncio form returns at once with what is queued: the loop waits between reads itself."""
    loop = asyncio.get_running_loop()
    end, rows = loop.time() + seconds, []
    while loop.time() < end:
        rows += [row for row in await dev.AI_readStreaming_async(PORT, 100) if row]
        await asyncio.sleep(0.05)
    return rows


with device("CorraK") as where:
    dev = vozid.CorraK()
    try:
        dev.connect(*where)
        dev.AI_open(PORT)
        dev.AI_enableCS(PORT, [0])          # chip select 0: one sample is 8 channels
        dev.AI_setMode(PORT, 2)             # 2: continuous
        dev.AI_setSamplingRate(PORT, 1000)  # samples a second
        dev.AI_start(PORT)
        stop = threading.Event()
        threading.Timer(0.5, stop.set).start()  # a "stop" button, pressed after 0.5 s
        rows = read_until(dev, stop)
        samples = [row for row in rows if row]
        print(f"blocking: {len(samples)} samples in {len(rows)} rows")
        print(f"asyncio: {len(asyncio.run(read_for(dev, 0.2)))} samples")
        dev.AI_stop(PORT)
        dev.AI_close(PORT)
    finally:
        dev.close()
