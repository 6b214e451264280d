"""Streaming analog input, Corra-K (8 channels on port 0): open the port, set it up, start, read rows in a
loop until told to stop, stop, close; the blocking form, then the asyncio form. `read_through` reads on
through a power-cycle of the device.

    python3 ai_streaming.py [address]   (without one: an emulated Corra-K on loopback)
"""
import asyncio
import threading
import time

import vozid
from emulated import device
from reconnect import closed

PORT = 0


def start(dev, where):
    """Connects, opens the port, sets it up (the enabled chip selects first) and starts it streaming."""
    dev.connect(*where)
    dev.AI_open(PORT)
    dev.AI_enableCS(PORT, [0])          # chip select 0: one sample is 8 channels
    dev.AI_setMode(PORT, 2)             # 2: continuous
    dev.AI_setSamplingRate(PORT, 1000)  # samples a second
    dev.AI_start(PORT)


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


QUIET = 0.5   # seconds without a sample after which a streaming loop asks whether the device is still there
CHECK = 0.25  # how long that question waits for its answer


def read_through(dev, where, stop):
    """Reads samples until `stop` is set, through power-cycles: a read never learns that the connection is
    gone (it returns empty rows), so after QUIET seconds without a sample a command call asks; when the
    device answers nothing (off) the loop reads and asks on, and when the connection was lost it connects
    again, sets the stream up again and reads on. Returns the samples, at once too when another thread
    closed `dev` while the loop was connecting or asking."""
    samples, heard = [], None
    while not stop.is_set():
        if heard is None:
            try:
                start(dev, where)
            except (vozid.NetworkConnectionError, vozid.NetworkConnectionLostError,
                    vozid.ReceivePacketTimeoutError) as err:
                if closed(err):
                    break
                time.sleep(0.1)         # not reached (off, or booting): try again
                continue
            heard = time.monotonic()
        got = [row for row in dev.AI_readStreaming(PORT, 100) if row]
        samples += got
        if got:
            heard = time.monotonic()
        elif time.monotonic() - heard > QUIET:
            try:
                dev.Sys_getSerialNumber(timeout=CHECK)
            except vozid.ReceivePacketTimeoutError:
                pass                    # no answer: off, maybe; ask again after the next read
            except vozid.NetworkConnectionLostError:
                heard = None            # it restarted: connect and set up again
            except vozid.NetworkConnectionError as err:
                if closed(err):
                    break
                raise
    return samples


def main():
    with device("CorraK") as where:
        dev = vozid.CorraK()
        try:
            start(dev, where)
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


if __name__ == "__main__":
    main()
