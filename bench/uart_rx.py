"""UART reception at 1 MB/s from the emulator while a script reads: bytes lost, share of one core, and speed
against the same filing and reading rules written in Python with a queue of bytes, measured in the same run.

    python3 bench/uart_rx.py [--seconds 10] [--rate 1000000]

The emulated device runs in a process of its own, so the share of a core counts the library and the
reading script only.
"""
import argparse
import os
import queue
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import vozid  # noqa: E402

IP = "127.0.0.%d" % (150 + os.getpid() % 50)

# The device: counting bytes on UART port 1 at the rate asked for while the port is reading.
DEVICE = """
import sys
sys.path.insert(0, {tests!r})
from emulator.server import Emulator
emu = Emulator("CorraK", ip={ip!r}, discovery=False).start()
gen = emu.state.uart.generate(1, {rate})
print(emu.cmd_port, flush=True)
sys.stdin.readline()          # stop
gen.stop()
print(gen.sent, flush=True)
sys.stdin.readline()          # end
emu.stop()
"""


class Board(vozid.ETHDevice, vozid.SystemModule_async, vozid.SystemModule, vozid.UARTModule_async,
            vozid.UARTModule):
    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        uart = {1: [(0, 3), (0, 4)], 2: [(1, 2), (1, 3)]}
        vozid.UARTModule_async.__init__(self, uart)
        vozid.UARTModule.__init__(self, uart)


def library_run(seconds, rate):
    """Reads every 10 ms for `seconds`; returns (bytes sent, bytes read, CPU seconds, wall seconds, in order)."""
    dev = subprocess.Popen([sys.executable, "-c", DEVICE.format(tests=os.path.join(ROOT, "tests"), ip=IP,
                                                                 rate=rate)],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    port = int(dev.stdout.readline())
    board = Board()
    board.connect(IP, port, verbose=False)
    read = 0
    in_order = True
    try:
        assert board.UART_open(1) == 0
        c0, w0 = time.process_time(), time.perf_counter()
        end = w0 + seconds
        while time.perf_counter() < end:
            got = board.UART_read(1, -1)
            if got:
                # The device counts 0, 1, 2 ... modulo 256: each read goes on where the last one ended.
                in_order &= ord(got[0]) == read & 0xFF and ord(got[-1]) == (read + len(got) - 1) & 0xFF
                read += len(got)
            time.sleep(0.01)
        cpu, wall = time.process_time() - c0, time.perf_counter() - w0
        dev.stdin.write("stop\n")
        dev.stdin.flush()
        sent = int(dev.stdout.readline())
        time.sleep(0.3)
        read += len(board.UART_read(1, -1))
        board.UART_close(1)
    finally:
        board.close(verbose=False)
        board._UART_free()
        dev.stdin.write("end\n")
        dev.stdin.flush()
        dev.wait(10)
    return sent, read, cpu, wall, in_order


def stream_frames(total, per_frame=1000):
    """The frames the device sends for `total` received bytes of port 1."""
    out = bytearray()
    pattern = bytes(range(256)) * (per_frame // 256 + 2)
    for off in range(0, total, per_frame):
        n = min(per_frame, total - off)
        body = bytes((129, 1, 0)) + pattern[off % 256:off % 256 + n]
        out += bytes((2,)) + len(body).to_bytes(2, "big") + body + b"\r\n"
    return bytes(out)


def python_reception(data, chunk=1536, bound=1_000_000):
    """Filing and reading written in Python: frames are cut from the received chunks, each stream frame's
    bytes are put one by one into its port's bounded queue (dropped when full), and a reader takes what is
    counted there as one-character texts."""
    queues = {1: queue.Queue(bound), 2: queue.Queue(bound)}
    buf = b""
    taken = 0
    for off in range(0, len(data), chunk):
        buf += data[off:off + chunk]
        while len(buf) >= 3:
            if buf[0] != 2:
                buf = buf[1:]
                continue
            n = int.from_bytes(buf[1:3], "big")
            if len(buf) < n + 5:
                break
            body, buf = buf[3:3 + n], buf[n + 5:]
            if body[0] == 129 and len(body) > 1 and body[1] in queues:
                q = queues[body[1]]
                for b in body[3:]:
                    try:
                        q.put_nowait(b)
                    except queue.Full:
                        pass
        q = queues[1]
        count = q.qsize()
        taken += len([chr(q.get_nowait()) for _ in range(count)])
    return taken


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--rate", type=int, default=1_000_000)
    args = ap.parse_args()

    sent, read, cpu, wall, in_order = library_run(args.seconds, args.rate)
    lib_rate = read / cpu if cpu > 0 else float("inf")

    sample = 1_000_000
    data = stream_frames(sample)
    c0 = time.process_time()
    assert python_reception(data) == sample
    py_rate = sample / (time.process_time() - c0)

    print(f"UART reception for {wall:.1f} s at {sent / wall / 1e6:.2f} MB/s: {sent} bytes sent, {read} read, "
          f"{sent - read} lost, {'in order' if in_order else 'OUT OF ORDER'}")
    print(f"share of one core while receiving and reading: {100 * cpu / wall:.1f}%")
    print(f"bytes per CPU second: library {lib_rate / 1e6:.1f} M vs Python with a queue of bytes "
          f"{py_rate / 1e6:.2f} M -> {lib_rate / py_rate:.0f}x faster")


if __name__ == "__main__":
    main()
