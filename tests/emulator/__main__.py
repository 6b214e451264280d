"""`python -m emulator <ProductClass> [--ip 127.0.0.N]`: serve one emulated device until interrupted."""

import argparse
import os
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

    while not stop:
        time.sleep(0.1)  # a signal cuts the sleep short only to run its handler; it then sleeps on
    emu.stop()
    if bus is not None:
        bus.stop()
        shutil.rmtree(d, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
