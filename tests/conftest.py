# Shared test setup: makes the emulator package importable and offers its fixtures.
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import vozid  # noqa: F401
except ImportError:
    import pytest
    pytest.exit("vozid is not importable: run `bash .ci/run` (installs it and runs every suite), or build it "
                "and run with PYTHONPATH=build/dev:build/dev/testkit", returncode=4)

from emulator.fixtures import emu_address, make_emulator, usb_bus, usb_lib  # noqa: E402,F401
