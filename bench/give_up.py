"""How far past its limit a call that gets no reply ends, the device quiet and the device streaming at its
highest rate (a frame every millisecond) side by side: blocking and asyncio calls with their own limit, over
Ethernet and USB. Before it gives up, a call has the receiving thread file what has come: this shows what that
costs while a device keeps sending, in frames that fill whole 64-byte packets (64 bytes) and in frames that end
in a packet shorter than that (36 bytes), which ends a USB read. The emulated USB bus carries packets at a
full-speed bus's rate.

    python3 bench/give_up.py [--calls 20] [--limit 0.05]

The emulated devices run in a process of their own (the USB bus too), so their Python threads share no
core time with the calls measured.
"""
import argparse
import asyncio
import contextlib
import ctypes
import io
import os
import statistics
import subprocess
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import vozid  # noqa: E402
from emulator.firmware import HANDLERS, load_blocks  # noqa: E402

IP = "127.0.0.%d" % (100 + os.getpid() % 50)
PRODUCTS = {"Ethernet": "CorraK", "USB": "TalloB"}
# Commands the emulated firmware does not answer: each call has one of its own, so none waits for a reply
# still owed to the call before it.
load_blocks()
SILENT = [c for c in range(50, 1024) if c not in HANDLERS]

DEVICE = """
import sys
sys.path.insert(0, {tests!r})
from emulator import codes
from emulator.server import Emulator
from emulator.usb import UsbBus
product, ip, bus = sys.argv[1], sys.argv[2], sys.argv[3]
bus = UsbBus(bus).start() if bus != "-" else None
emu = Emulator(product, ip=ip, discovery=False, usb_bus=bus).start()
print(emu.serial if bus else emu.cmd_port, flush=True)
for line in sys.stdin:        # "stream N": N-byte frames from now on; "end"
    if line.split()[0] != "stream":
        break
    emu.stop_streams()
    emu.stream(codes.START_CAN, bytes(int(line.split()[1]) - 6), 1)
    print("streaming", flush=True)
emu.stop()
if bus:
    bus.stop()
"""


@contextlib.contextmanager
def device(transport, bus):
    """A connected product and a function that has its device start streaming."""
    p = subprocess.Popen([sys.executable, "-c", DEVICE.format(tests=os.path.join(ROOT, "tests")),
                          PRODUCTS[transport], IP, bus if transport == "USB" else "-"],
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def stream(size):
        p.stdin.write("stream %d\n" % size)
        p.stdin.flush()
        p.stdout.readline()
        time.sleep(0.3)  # under way

    try:
        where = p.stdout.readline().strip()
        # What the products say of their connection, and of where they found libusb, is not the bench's.
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            dev = getattr(vozid, PRODUCTS[transport])()
            dev.connect(*([where] if transport == "USB" else [IP, int(where)]), verbose=False)
        try:
            yield dev, stream
        finally:
            with contextlib.redirect_stdout(io.StringIO()):
                dev.close()
    finally:
        p.stdin.write("end\n")
        p.stdin.close()
        p.wait(timeout=30)


def blocking_calls(dev, cmds, limit):
    late = []
    for cmd in cmds:
        t0 = time.perf_counter()
        try:
            dev._echoPacket(cmd, [1], limit)
        except vozid.ReceivePacketTimeoutError:
            pass
        late.append(time.perf_counter() - t0 - limit)
    return late


async def async_calls(dev, cmds, limit):
    late = []
    for cmd in cmds:
        t0 = time.perf_counter()
        assert await dev._echoPacket_async(cmd, [1], limit) is None
        late.append(time.perf_counter() - t0 - limit)
    return late


# What the device does while the calls give up: nothing, or stream frames of this many bytes every millisecond.
SHAPES = {"quiet": None, "streaming 64-byte frames": 64, "streaming 36-byte frames": 36}


def lateness(transport, bus, calls, limit):
    """How late the calls ended, in seconds, the device quiet and streaming each frame shape: {(form, shape):
    (median, max)}. Each series of calls has commands of its own."""
    seen = {}
    with device(transport, bus) as (dev, stream):
        for i, (shape, size) in enumerate(SHAPES.items()):
            if size:
                stream(size)
            cmds = SILENT[2 * calls * i:][:2 * calls]
            runs = {"blocking": blocking_calls(dev, cmds[:calls], limit),
                    "async": asyncio.run(async_calls(dev, cmds[calls:], limit))}
            for form, v in runs.items():
                seen[form, shape] = (statistics.median(v), max(v))
    return seen


def fake_usb(out):
    """The emulated bus's libusb, loaded under the name the module looks for last; returns the bus's path."""
    from emulator.usb import build_fake_libusb
    ctypes.CDLL(build_fake_libusb(out), mode=ctypes.RTLD_GLOBAL)
    path = os.path.join(out, "bus.sock")
    os.environ["VOZID_USB_BUS"] = path
    return path


def report(calls, limit, out):
    bus = fake_usb(out)
    for transport in PRODUCTS:
        seen = lateness(transport, bus, calls, limit)
        for form in ("blocking", "async"):
            past = ", ".join(f"{seen[form, shape][0] * 1000:.1f} ms {shape} (max {seen[form, shape][1] * 1000:.1f})"
                             for shape in SHAPES)
            print(f"{transport} {form} call giving up after {limit * 1000:.0f} ms ends past its limit by: {past}"
                  f" (medians of {calls})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--limit", type=float, default=0.05)
    args = ap.parse_args()
    assert args.calls <= len(SILENT) // (2 * len(SHAPES))
    with tempfile.TemporaryDirectory() as out:
        report(args.calls, args.limit, out)


if __name__ == "__main__":
    main()
