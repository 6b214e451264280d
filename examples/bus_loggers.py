"""CAN and UART loggers that read on through an unplug and a replug, Tallo-F (CAN port 1 and UART port 1,
over USB): the streaming recipe's `log_for` with a set-up and a read of their own, so that a thread logs
every frame or byte it reads to the product's own logger, in order, and `stop_reader` stops it.

    python3 bus_loggers.py [serial number]   (without one: an emulated Tallo-F on an emulated USB bus,
                                              whose CAN bus carries 200 frames a second and whose UART
                                              takes in 1000 bytes a second, unplugged for 0.8 s during each
                                              logger's 2.5 s; with one, unplug the device by hand and plug it
                                              in again during each logger's 20 s, or Ctrl-C)
"""
import os
import sys
import tempfile
import threading
import time

import vozid
from ai_streaming import log_for
from emulated import emulated

CAN_PORT = UART_PORT = 1


def can_start(dev, where):
    """Connects, then opens the CAN port, sets it up and starts it. The close comes first: a device that
    stays powered keeps its port open through an unplug, and after a script that ended without
    `CAN_close`, and an open of a port the device holds open raises CANPortNotAvaliableError."""
    dev.connect(*where)
    dev.CAN_close(CAN_PORT)
    dev.CAN_open(CAN_PORT)
    dev.CAN_setSpeed(CAN_PORT, 2)       # 2: 500 kbit/s
    dev.CAN_start(CAN_PORT)


def frames(dev):
    """A read of the CAN port, a row a frame: its identifier, then its 8 data bytes."""
    return [[frame.id, *frame.data] for frame in dev.CAN_read(CAN_PORT, 100)]


def uart_start(dev, where):
    """Connects, then opens the UART port, which starts its reading, and sets its rate; the close comes
    first, as for CAN (an open of a port the device holds open raises UARTPortNotAvaliableError)."""
    dev.connect(*where)
    dev.UART_close(UART_PORT)
    dev.UART_open(UART_PORT)
    dev.UART_setBaudRate(UART_PORT, 115200)


def uart_bytes(dev):
    """A read of the UART port, as one row of the values of the bytes it returned (no row when none came)."""
    got = dev.UART_read(UART_PORT, 1000)   # up to 1000 bytes: one-character texts
    return [[ord(ch) for ch in got]] if got else []


LOGGERS = {"CAN": (can_start, frames), "UART": (uart_start, uart_bytes)}


def replugged(emu, at, off):
    """Takes the emulated device off the bus `at` seconds from now, and puts it back `off` seconds later."""
    def run():
        emu.unplug()
        time.sleep(off)
        emu.plug()
    return threading.Timer(at, run)


def run(where, seconds, emu=None):
    """Each logger in turn for `seconds`, the emulated device `emu` unplugged during it; then what it logged."""
    with tempfile.TemporaryDirectory() as tmp:
        for name, (set_up, read) in LOGGERS.items():
            path = os.path.join(tmp, f"{name}.csv")
            unplug = replugged(emu, 0.5, 0.8) if emu else None
            if unplug:
                unplug.start()
            log_for(where, path, seconds, vozid.TalloF, set_up, read)
            if unplug:
                unplug.join()
            with open(path) as f:
                rows = [[int(v) for v in line.split(",")] for line in f.read().splitlines()]
            if name == "CAN":  # the emulated bus's frames carry their number in their data bytes
                numbers = [int.from_bytes(bytes(row[1:]), "big") for row in rows]
                print(f"CAN: {len(rows)} frames logged, numbered in order: {numbers == sorted(set(numbers))}")
            else:
                print(f"UART: {sum(map(len, rows))} bytes logged in {len(rows)} reads")


def main():
    if len(sys.argv) > 1:
        run((sys.argv[1],), 20)
        return
    with emulated("TalloF", serial="TF000003") as emu:
        emu.state.can.generate(200)
        emu.state.uart.generate(UART_PORT, 1000)
        run((emu.serial,), 2.5, emu)


if __name__ == "__main__":
    main()
