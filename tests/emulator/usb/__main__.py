"""`python -m emulator.usb build <outdir>`: compile the fake libusb-1.0 into outdir."""

import sys

from . import build_fake_libusb


def main(argv):
    if len(argv) != 2 or argv[0] != "build":
        print("usage: python -m emulator.usb build <outdir>", file=sys.stderr)
        return 2
    print(build_fake_libusb(argv[1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
