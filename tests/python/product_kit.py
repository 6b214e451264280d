"""The product classes as a script uses them: what each is made of, and a fixture that connects one to the
emulator playing that product."""
import asyncio
import contextlib
import io

import pytest

import vozid

# Class -> its bases in order. A product whose blocks are not all in the module yet is not bound; its
# tests are skipped until they are.
_ETH = "ETHDevice DataLogger SystemModule NetworkModule {0} SystemModule_async NetworkModule_async {1}"
_USB = "USBDevice DataLogger SystemModule {0} SystemModule_async {1}"


def _twins(*blocks):
    return " ".join(blocks), " ".join(b + "_async" for b in blocks)


_SKYVA = ("WifiDevice DataLogger SystemModule SystemAnalogModule NetworkModule WifiModule AIModule SystemModule_async "
          "SystemAnalogModule_async NetworkModule_async WifiModule_async AIModule_async")
BASES = {
    "DeviceFinder": "BroadcastDevice BroadcastModule_async BroadcastModule",
    "SkyvaX": _SKYVA,
    "SkyvaY": _SKYVA,
    "Tizo": "DataLogger ETHDevice SystemModule NetworkModule AIModule AOModule DIOModule MotionModule "
            "SystemModule_async NetworkModule_async AIModule_async AOModule_async DIOModule_async MotionModule_async",
    "TizoMini": "",
    "Servan_QK": "ETHDevice SystemModule NetworkModule DriveModule SystemModule_async NetworkModule_async "
                 "DriveModule_async",
    "Kestrax": "ETHDevice DataLogger MotionModule SystemModule NetworkModule MotionModule_async SystemModule_async "
               "NetworkModule_async",
    "CorraK": _ETH.format(*_twins("AIModule")),
    "CorraM": _ETH.format(*_twins("DIOModule")),
    "CorraN": _ETH.format(*_twins("AI24BitModule")),
    "CorraP": _ETH.format(*_twins("DIOModule", "RelayModule")),
    "CorraR": _ETH.format(*_twins("AOModule")),
    "CorraZ": _ETH.format(*_twins("ThermocoupleModule")),
    "TalloB": _USB.format(*_twins("UARTModule", "I2CModule", "SPIModule", "DIOModule")),
    "TalloC": _USB.format(*_twins("UARTModule", "I2CModule", "SPIModule", "AIModule", "DIOModule")),
    "TalloE": _USB.format(*_twins("UARTModule", "I2CModule", "SPIModule", "ThermocoupleModule", "DIOModule")),
    "TalloF": _USB.format(*_twins("UARTModule", "I2CModule", "SPIModule", "CANModule", "DIOModule")),
    "TalloG": _USB.format(*_twins("DIOModule")),
    "TalloH": _USB.format(*_twins("UARTModule", "I2CModule", "AIModule", "AOModule", "DIOModule")),
    "TalloJ": _USB.format(*_twins("UARTModule", "I2CModule", "SPIModule", "ThermalResistanceModule", "DIOModule")),
}
PRODUCTS = [n for n in BASES if n not in ("DeviceFinder", "TizoMini")]

# The threads a new object of each product owns, all ended by close.
_NET, _LOG, _AI, _UART = ["recv_cmd_thread"], ["save_data_thread"], ["ai_stream_thread"], \
    ["uart_p1_stream_thread", "uart_p2_stream_thread"]
THREADS = {
    "SkyvaX": _NET + ["recv_data_thread"] + _LOG + _AI, "SkyvaY": _NET + ["recv_data_thread"] + _LOG + _AI,
    "Tizo": _NET + _LOG + _AI, "Servan_QK": _NET, "Kestrax": _NET + _LOG, "CorraK": _NET + _LOG + _AI,
    "CorraM": _NET + _LOG, "CorraN": _NET + _LOG, "CorraP": _NET + _LOG, "CorraR": _NET + _LOG,
    "CorraZ": _NET + _LOG, "TalloB": _NET + _LOG + _UART, "TalloC": _NET + _LOG + _AI + _UART,
    "TalloE": _NET + _LOG + _UART, "TalloF": _NET + _LOG + _UART + ["can_stream_thread"], "TalloG": _NET + _LOG,
    "TalloH": _NET + _LOG + _AI + _UART, "TalloJ": _NET + _LOG + _UART,
}


def transport(name):
    return {"WifiDevice": "wifi", "USBDevice": "usb"}.get(BASES[name].split()[0], "eth")


def product_class(name):
    """The class, or a skip while one of its blocks is not in the module yet."""
    cls = getattr(vozid, name, None)
    if cls is None:
        pytest.skip(f"{name}: not all of its blocks are in the module yet")
    return cls


def quiet(fn, *args):
    """fn(*args) with its printed lines caught; gives (result, lines)."""
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        result = fn(*args)
    return result, out.getvalue().splitlines()


def connect(dev, emu):
    """Connect as a script does: by serial number (USB) or by address (Ethernet, Wi-Fi)."""
    if emu.transport == "usb":
        dev.connect(emu.serial, verbose=False)
    elif emu.transport == "wifi":
        quiet(dev.connect, emu.ip)
    else:
        dev.connect(emu.ip, emu.cmd_port, verbose=False)


@pytest.fixture
def open_product(make_emulator, request):
    """open_product(name, cls=None, **emu_kw) -> (connected object of `cls`, by default the product's class,
    and the emulator playing that product); closed at teardown."""
    made = []

    def make(name, cls=None, **kw):
        cls = cls or product_class(name)
        if transport(name) == "usb":
            request.getfixturevalue("usb_lib")
        emu = make_emulator(name, **kw)
        dev, _ = quiet(cls)
        made.append(dev)
        connect(dev, emu)
        emu.clear_log()
        return dev, emu

    yield make
    for dev in made:
        quiet(dev.close)


def call(dev, form, name, *args):
    if form == "blocking":
        return getattr(dev, name)(*args)
    return asyncio.run(getattr(dev, name + "_async")(*args))


FORMS = pytest.mark.parametrize("form", ["blocking", "async"])
