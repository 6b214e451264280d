"""`python -m emulator <ProductClass> [--ip 127.0.0.N]`: serve one emulated device until interrupted; a
network device is switched off and on by the lines typed at its terminal (or piped to it)."""

import argparse
import os
import select
import shlex
import shutil
import signal
import sys
import tempfile
import time

from .firmware import PRODUCTS, transport_of
from .server import CMD_PORT, DATA_PORT, Emulator
from .tcp import FixedPortUnavailable
from .udp import HOST_PORT

OFF, BOOT = 0.6, 0.3  # seconds a power-cycle is off, and boots
POWER = f"type off, on, or cycle (off {OFF:g} s, then booting {BOOT:g} s), then Enter"


def commands_from_stdin():
    """Whether stdin carries this emulator's commands: piped to it, or typed at the terminal in whose
    foreground it runs (a background job's read would stop it, and another session's terminal is not
    its own)."""
    try:
        return not os.isatty(0) or os.tcgetpgrp(0) == os.getpgrp()
    except OSError:
        return False


def power(emu, command):
    """Carries out one typed line."""
    if command not in ("off", "on", "cycle"):
        if command:
            print(f"power: {POWER}", flush=True)
        return
    if command != "on":
        if not emu.device.off:
            emu.power_off()
        print("off: sends nothing, answers no connection", flush=True)
    if command == "cycle":
        time.sleep(OFF)
    if command != "off":
        if emu.device.off:
            print(f"booting: refuses connections for {BOOT:g} s", flush=True)
            emu.power_on(BOOT)
        print("on: serving", flush=True)


def serve(emu, stop):
    """Serves until `stop` fills, carrying out the lines of stdin as they come (network devices)."""
    ready = select.poll()
    if emu.transport != "usb" and commands_from_stdin():
        # A read of the terminal after the job went to the background then fails rather than stop it.
        signal.signal(signal.SIGTTIN, signal.SIG_IGN)
        ready.register(0, select.POLLIN)
    pending = b""
    while not stop:
        # A signal cuts the wait short only to run its handler; it then waits on, 0.1 s at most.
        if not ready.poll(100):
            continue
        try:
            data = os.read(0, 4096)
        except OSError:
            data = b""
        if not data:
            ready.unregister(0)  # nothing more comes: it serves on until stopped
            continue
        *lines, pending = (pending + data).split(b"\n")
        for line in lines:
            if not stop:
                power(emu, line.decode(errors="replace").strip())


def main(argv=None):
    # Ctrl-C and SIGTERM only ask it to stop, from the start: one that comes while it is still starting
    # (however soon after its first line) stops it cleanly once it has started, never with a traceback.
    # SIGINT is set even when the shell that started it had interrupts ignored (a background job). The
    # handler takes no lock: it runs between any two steps of this thread, a lock's holder among them.
    stop = []
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda signum, frame: stop.append(signum))
    ap = argparse.ArgumentParser(prog="python -m emulator", description=__doc__)
    ap.add_argument("product", choices=sorted(PRODUCTS), metavar="ProductClass",
                    help="product class name, e.g. TalloB (USB), CorraK (Ethernet), SkyvaX (Wi-Fi)")
    ap.add_argument("--ip", default="127.0.0.2", help="loopback address of a network device")
    ap.add_argument("--serial", help="serial number the device reports")
    ap.add_argument("--cmd-port", type=int, default=CMD_PORT)
    ap.add_argument("--data-port", type=int, default=DATA_PORT)
    ap.add_argument("--reply-port", type=int, default=HOST_PORT, help="port discovery answers go to")
    ap.add_argument("--no-discovery", action="store_true")
    ap.add_argument("--bus", help="unix socket path of the USB bus (default: a fresh temporary one)")
    args = ap.parse_args(argv)

    bus = None
    kw = {}
    if transport_of(args.product) == "usb":
        from .usb import UsbBus, build_fake_libusb
        d = tempfile.mkdtemp(prefix="vozid-usb-")
        lib = build_fake_libusb(d)
        bus = UsbBus(args.bus or os.path.join(d, "bus.sock")).start()
        kw["usb_bus"] = bus
    try:
        emu = Emulator(args.product, args.ip, args.serial, cmd_port=args.cmd_port, data_port=args.data_port,
                       discovery=not args.no_discovery, reply_port=args.reply_port, **kw).start()
    except FixedPortUnavailable as exc:
        ap.exit(1, f"{ap.prog}: {exc.strerror}\n")

    if bus is not None:
        print(f"serial: {emu.serial}")
        # The module finds the stand-in libusb-1.0 by its soname once it is preloaded, and the stand-in
        # finds the bus through the environment.
        print("a script reaches this USB bus when started as:")
        print(f"  VOZID_USB_BUS={shlex.quote(bus.path)} LD_PRELOAD={shlex.quote(lib)} python3 SCRIPT")
    else:
        print(f"address: {emu.ip} (command port {emu.cmd_port}"
              + (f", data port {emu.data_port}" if emu.transport == "wifi" else "") + ")")
    print(f"product: {args.product} ({emu.state.model}); Ctrl-C stops", flush=True)
    if bus is None:
        print(f"power: {POWER}", flush=True)

    serve(emu, stop)
    emu.stop()
    if bus is not None:
        bus.stop()
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
