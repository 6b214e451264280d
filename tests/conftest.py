# Shared test setup: makes the emulator package importable and offers its fixtures.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from emulator.fixtures import emu_address, make_emulator, usb_bus, usb_lib  # noqa: E402,F401
