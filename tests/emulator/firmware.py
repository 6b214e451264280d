"""Firmware model: the command-handler registry and the per-device state that the block files extend."""

import importlib
import pkgutil
import threading
import time

# cmd -> handler(state, payload) -> reply payload (bytes-like) or None for no reply
HANDLERS = {}
# cmd -> index of the status byte in the reply, for the commands whose reply carries one
STATUS_INDEX = {}
# block name -> factory(state) -> per-block state object, reachable as state.<name>
BLOCK_STATES = {}


def command(*cmds, status_index=None):
    """Register a handler for one or more command codes."""
    def deco(fn):
        for c in cmds:
            HANDLERS[c] = fn
            if status_index is not None:
                STATUS_INDEX[c] = status_index
        return fn
    return deco


def block_state(name):
    """Register the state class (or factory) of a block; it is built lazily per device."""
    def deco(factory):
        BLOCK_STATES[name] = factory
        return factory
    return deco


_loaded = False


def load_blocks():
    """Import every module of emulator.blocks once, so that adding a block is adding one file."""
    global _loaded
    if _loaded:
        return
    from . import blocks
    for info in pkgutil.iter_modules(blocks.__path__):
        importlib.import_module(f"{blocks.__name__}.{info.name}")
    _loaded = True


# Transport of each product class; the display labels double as the model names the devices report.
PRODUCTS = {
    "TalloB": ("usb", "Tallo-B"), "TalloC": ("usb", "Tallo-C"), "TalloE": ("usb", "Tallo-E"),
    "TalloF": ("usb", "Tallo-F"), "TalloG": ("usb", "Tallo-G"), "TalloH": ("usb", "Tallo-H"),
    "TalloJ": ("usb", "Tallo-J"),
    "Tizo": ("eth", "Tizo"), "Servan_QK": ("eth", "Servan-QK"), "Kestrax": ("eth", "Kestrax"),
    "CorraK": ("eth", "Corra-K"), "CorraM": ("eth", "Corra-M"), "CorraN": ("eth", "Corra-N"),
    "CorraP": ("eth", "Corra-P"), "CorraR": ("eth", "Corra-R"), "CorraZ": ("eth", "Corra-Z"),
    "SkyvaX": ("wifi", "Skyva-X"), "SkyvaY": ("wifi", "Skyva-Y"),
}


def transport_of(product):
    try:
        return PRODUCTS[product][0]
    except KeyError:
        raise ValueError(f"unknown product class {product!r}; known: {', '.join(PRODUCTS)}") from None


class DeviceState:
    """Everything the emulated firmware remembers. Block files hang their own state off it by name."""

    def __init__(self, product, serial, ip="127.0.0.2", mac=None):
        self.product = product
        self.model = PRODUCTS.get(product, ("", product))[1]
        self.mode = "APP"
        self.firmware_version = "2.1.7"
        self.serial = serial
        self.usb_product = self.model          # iProduct string on USB
        self.usb_manufacturer = "vozid devices"
        self.threads_text = "main 1\nrecv 2\n"
        self.ip = ip
        self.mask = "255.255.255.0"
        self.gateway = ".".join(ip.split(".")[:3] + ["1"])
        self.mac = mac or _mac_for(ip)
        self.pin_roles = {}    # digital port -> list of role codes per pin
        self.registers = {}    # block-defined register files
        self.buffers = {}      # block-defined buffers
        self.clock_offset = 0.0  # device clock = host clock + offset
        self.settings = {}     # block-defined settings
        self.reboots = 0
        self.bootloader_reboots = 0
        self.factory_resets = 0
        self.device = None     # the EmulatedDevice, for handlers that start streams
        self.lock = threading.RLock()
        self._blocks = {}

    def clock(self):
        return time.time() + self.clock_offset

    def __getattr__(self, name):
        # Only reached for names not set above: per-block state, built on first use.
        blocks = self.__dict__.get("_blocks")
        if blocks is None:
            raise AttributeError(name)
        if name in blocks:
            return blocks[name]
        factory = BLOCK_STATES.get(name)
        if factory is None:
            raise AttributeError(name)
        blocks[name] = factory(self)
        return blocks[name]


def _mac_for(ip):
    # Distinct per loopback address so several emulated devices are told apart by discovery.
    octets = [int(x) for x in ip.split(".")]
    return "02:56:5a:%02x:%02x:%02x" % (octets[1], octets[2], octets[3])
