"""Product-like classes and helpers that drive the system services in both forms against the emulator."""
import asyncio

import pytest

import vozid

FORMS = ("blocking", "async")

# Coroutines whose name is not simply the blocking name plus "_async".
ASYNC_NAMES = {"Wifi_readAcceleration": "Wifi_readAccleration_async"}


def product(name, device, *modules):
    """A class named like a product, over a device class and the coroutine and blocking classes of each module."""
    bases = [device]
    for m in modules:
        bases += [getattr(vozid, m + "_async"), getattr(vozid, m)]
    return type(name, tuple(bases), {})


ETH_MODULES = ("SystemModule", "NetworkModule")
WIFI_MODULES = ("SystemModule", "SystemAnalogModule", "NetworkModule", "WifiModule")
PRODUCTS = {
    "CorraK": lambda: product("CorraK", vozid.ETHDevice, *ETH_MODULES),
    "Tizo": lambda: product("Tizo", vozid.ETHDevice, *ETH_MODULES),
    "SkyvaX": lambda: product("SkyvaX", vozid.WifiDevice, *WIFI_MODULES),
}


def call(dev, form, name, *args, **kwargs):
    """Run operation `name` in the given form and return its result."""
    if form == "blocking":
        return getattr(dev, name)(*args, **kwargs)
    return asyncio.run(getattr(dev, ASYNC_NAMES.get(name, name + "_async"))(*args, **kwargs))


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
        if issubclass(cls, vozid.WifiDevice):
            dev.connect(emu.ip, emu.data_port, emu.cmd_port, verbose=False)
        else:
            dev.connect(emu.ip, emu.cmd_port, verbose=False)
        return emu, dev

    yield make
    for dev in reversed(opened):
        dev.close(verbose=False)
