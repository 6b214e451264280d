"""Emulated devices of the family for tests, examples and benchmarks."""

from . import codes
from .control import Request
from .device import EmulatedDevice
from .firmware import PRODUCTS, DeviceState, block_state, command
from .frames import Splitter, build_frame
from .server import CMD_PORT, DATA_PORT, Emulator
from .udp import DISCOVERY_PORT, HOST_PORT

__all__ = ["codes", "Request", "EmulatedDevice", "PRODUCTS", "DeviceState", "block_state", "command",
           "Splitter", "build_frame", "Emulator", "CMD_PORT", "DATA_PORT", "DISCOVERY_PORT", "HOST_PORT"]
