"""Product-like classes and helpers that drive the system services in both forms against the emulator."""
import pytest

import vozid
from block_kit import ASYNC_NAMES, call, connect, product  # noqa: F401

FORMS = ("blocking", "async")

ETH_MODULES = ("SystemModule", "NetworkModule")
WIFI_MODULES = ("SystemModule", "SystemAnalogModule", "NetworkModule", "WifiModule")
PRODUCTS = {
    "CorraK": lambda: product("CorraK", vozid.ETHDevice, *ETH_MODULES),
    "Tizo": lambda: product("Tizo", vozid.ETHDevice, *ETH_MODULES),
    "SkyvaX": lambda: product("SkyvaX", vozid.WifiDevice, *WIFI_MODULES),
}


def exchange(emu, dev, form, name, args, cmd, reply=None):
    """Call `name` with `reply` scripted for `cmd` (None: the firmware model answers); gives the result and
    the payloads of the requests of `cmd` that the call sent."""
    emu.clear_log()
    if reply is not None:
        emu.script(cmd, bytes(reply))
    result = call(dev, form, name, *args)
    return result, [r.payload for r in emu.requests(cmd)]


@pytest.fixture(params=FORMS)
def form(request):
    return request.param


@pytest.fixture
def connected(make_emulator):
    """connected(product) -> (emulator, device object connected to it); all closed at teardown."""
    opened = []

    def make(name="CorraK", cls=None, **kw):
        cls = cls or PRODUCTS[name]()
        emu = make_emulator(name, **kw)
        dev = cls(verbose=False)
        opened.append(dev)
        connect(dev, emu)
        return emu, dev

    yield make
    for dev in reversed(opened):
        dev.close(verbose=False)
