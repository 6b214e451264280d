"""Streaming analog input, Corra-K (8 channels on port 0): open the port, set it up, start, read rows in a
loop until told to stop, stop, close; the blocking form, then the asyncio form. `read_through` reads on
through a power-cycle of the device (or an unplug of a USB one), `log_through` logs what it reads to the
product's own logger, and `stop_reader` stops a thread that runs it.

    python3 ai_streaming.py [address]   (without one: an emulated Corra-K on loopback)
"""
import asyncio
import os
import tempfile
import threading
import time

import vozid
from emulated import device
from reconnect import Bus, Outage, closed, is_closed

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
    """Reads rows until `stop` is set; a read of 100 rows with nothing queued sleeps `delay` 100 times."""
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
ROWS = 50     # rows a read takes: with nothing queued it sleeps `delay` once a row, and a stop waits for it


def samples(dev):
    """A read of the stream: its rows that hold samples."""
    return [row for row in dev.AI_readStreaming(PORT, ROWS) if row]


def read_through(dev, where, stop, set_up=start, read=samples):
    """Yields each read's samples as they come, until `stop` is set, through power-cycles (and a USB device's
    unplugs), and keeps none: a read never learns that the connection is gone (it returns empty rows), so
    after QUIET seconds without a sample a command call asks; when the device answers nothing (off) the loop
    reads and asks on, when it answers the loop asks again QUIET later, and when the connection was lost, or
    ended by another thread's disconnect, it connects again (a USB product once its device is on the bus),
    sets the stream up again and reads on. Tells once that the device went quiet and once that it is back.
    Ends at once too when another thread closed `dev` while the loop was connecting, asking or waiting for
    the bus. Another source reads on alike: `set_up(dev, where)` connects and sets it up, `read(dev)`
    returns a list of what came (empty when nothing did)."""
    outage, heard, bus = Outage(), None, Bus(dev, where)
    while not stop.is_set():
        if heard is None:
            if not bus.ready(outage):   # a USB device off the bus: no connect until it is back
                if is_closed(dev):
                    return
                stop.wait(0.1)
                continue
            try:
                set_up(dev, where)
            except (vozid.NetworkConnectionError, vozid.NetworkConnectionLostError, vozid.USBConnectionError,
                    vozid.ReceivePacketTimeoutError) as err:
                if closed(err) or stop.is_set():
                    return
                outage.quiet(f"connect failed, booting? {err.__cause__}")
                bus.refused()
                stop.wait(0.1)          # not reached (off, or booting): try again
                continue
            heard = time.monotonic()
        got = read(dev)
        if got:
            heard = time.monotonic()
            outage.back()
            yield got
        elif time.monotonic() - heard > QUIET:
            try:
                dev.Sys_getSerialNumber(timeout=CHECK)
                heard = time.monotonic()  # it answers: a quiet source (a quiet bus), asked again QUIET from now
            except vozid.ReceivePacketTimeoutError:
                outage.quiet("no answer, off?")  # ask again after the next read
            except vozid.NetworkConnectionLostError:
                outage.quiet("connection lost, restarted?")
                heard = None            # connect and set up again
            except (vozid.NetworkConnectionError, vozid.USBConnectionError) as err:
                if closed(err) or stop.is_set():
                    return              # closed, or disconnected by a stop: the device went nowhere
                if isinstance(err, vozid.USBConnectionError):
                    outage.quiet("connection lost, unplugged?")
                heard = None            # lost (USB), or another thread's disconnect: connect again


def log_through(dev, where, stop, ended, set_up=start, read=samples):
    """Logs what `read_through` yields (the samples, or what `read` returns) to `dev`'s own logger as they
    come, a row an item: a run of hours in flat memory, its rows in the file whenever it ends. Sets `ended`
    as it ends, however it ends: it logs nothing after that."""
    try:
        for rows in read_through(dev, where, stop, set_up, read):
            dev.Logger_write2DList(rows)
    finally:
        ended.set()


def stop_reader(dev, stop, reader, ended):
    """Stops the thread `reader` that runs `log_through` on `dev` with the flags `stop` and `ended`, then
    closes `dev`: within a second, whatever the device is doing, with every row that the thread's reads
    returned in the file. The product's logger stays open until the thread has ended, so the read in
    progress still logs its rows. A disconnect ends at once the connect or the question that the loop waits
    in (a connect to a device that is off would wait 5 s) and leaves the logger open; the loop then sees the
    flag. It comes again until the thread has ended, for a connect begun just after it. The thread's end is
    `ended`, not `is_alive()`: on Python 3.9 to 3.12 a Ctrl-C in a wait for a thread marks it as ended while
    it runs on, and a script calls this again after a Ctrl-C that stopped it part-way."""
    stop.set()
    while reader.ident is not None and not ended.is_set():  # started, and not yet ended
        try:
            dev.disconnect(verbose=False)
        except (vozid.NetworkConnectionError, vozid.NetworkConnectionLostError, vozid.USBConnectionError):
            pass                        # lost already, or closed by another thread: disconnected all the same
        ended.wait(0.05)
    dev.close()


def log_for(where, path, seconds, product=vozid.CorraK, set_up=start, read=samples):
    """A bench script's shape: a thread logs the stream to the product's own logger, through power-cycles,
    while the script does its work; then the stop, in `finally`: the thread is no daemon, and a script that
    never stops it never ends. Another source is logged alike with its `product`, `set_up` and `read`."""
    dev = product()
    stop, ended = threading.Event(), threading.Event()
    reader = threading.Thread(target=log_through, args=(dev, where, stop, ended, set_up, read))
    try:
        dev.Logger_openFile(path, verbose=False)
        reader.start()
        time.sleep(seconds)             # the bench's own work: hours, or until Ctrl-C
    finally:
        stop_reader(dev, stop, reader, ended)  # every sample read is in the file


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
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "stream.csv")
            log_for(where, path, 0.5)
            with open(path) as f:
                print(f"logged: {len(f.readlines())} samples")


if __name__ == "__main__":
    main()
