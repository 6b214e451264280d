"""One close for every product and transport class: after a connection the device ended it releases
everything and returns quietly, whichever channel was lost; the object's own disconnect runs at most once in
it, even when it waits, raises or is interrupted; and a disconnect set on the instance counts as the script's
code, as one in a subclass does."""
import select
import time

import pytest

import vozid
from ctrl_c_kit import CtrlC, ctrl_c  # noqa: F401
from product_kit import THREADS, open_product, quiet  # noqa: F401
from test_comm_network import Eth, Wifi
from test_comm_usb_bcst import Usb

ECHO = 0x42  # answered with its own payload
PRODUCT = {"eth": "CorraM", "wifi": "SkyvaX", "usb": "TalloG"}
PLAIN = {"eth": Eth, "wifi": Wifi, "usb": Usb}
LOST = {"eth": vozid.NetworkConnectionLostError, "wifi": vozid.NetworkConnectionLostError,
        "usb": vozid.USBConnectionError}


def released(dev, emu, product):
    deadline = time.monotonic() + 3
    threads = THREADS[product] if not isinstance(dev, tuple(PLAIN.values())) else \
        ["recv_cmd_thread"] + (["recv_data_thread"] if hasattr(dev, "client_data") else [])
    while time.monotonic() < deadline and (
            any(getattr(dev, t).is_alive() for t in threads) or
            (emu.transport != "usb" and any(emu.sinks(ch) for ch in ("cmd", "data")))):
        time.sleep(0.01)
    assert not [t for t in threads if getattr(dev, t).is_alive()]
    if emu.transport != "usb":
        assert emu.sinks("cmd") == [] and emu.sinks("data") == [], "the device's end is still open"
    assert dev.killed is True and dev.connect_status_cmd is False
    with pytest.raises((vozid.NetworkConnectionError, vozid.USBConnectionError), match="closed"):
        dev._echoPacketWithRetry(ECHO, [1])


def lose(dev, emu, ended):
    """The device ends `ended`; gives once the object has seen it, as a `finally:` that runs a moment later."""
    if ended == "unplugged":
        emu.unplug()
    else:
        channels, how = ended.split()
        assert all(emu.wait_connected(ch) for ch in (("cmd", "data") if emu.transport == "wifi" else ("cmd",)))
        emu.drop_connections(reset=how == "reset",
                             channels={"cmd": ("cmd",), "data": ("data",), "both": ("cmd", "data")}[channels])
    if ended.startswith("data"):
        # Its loss ends no call: it shows on the object's data socket.
        p = select.poll()
        p.register(dev.client_data.socket, select.POLLRDHUP | select.POLLHUP | select.POLLERR)
        assert p.poll(3000), "the data connection's end never reached the object"
        return
    deadline, seen = time.monotonic() + 3, []
    while time.monotonic() < deadline:
        try:
            seen.append(dev._echoPacket(ECHO, [1], 0.2))
        except LOST[emu.transport]:
            return
        except Exception as exc:  # noqa: BLE001 - not seen yet: a time-out
            seen.append(exc)
    raise AssertionError(f"the loss was never seen: {seen[:3]}")


ENDED = {
    "eth": ["cmd reset", "cmd ended"],
    "wifi": ["cmd reset", "cmd ended", "data reset", "data ended", "both reset", "both ended"],
    "usb": ["unplugged"],
}
CASES = [(t, e) for t, ended in ENDED.items() for e in ended]


@pytest.mark.parametrize("closer", ["product", "transport class"])
@pytest.mark.parametrize("transport, ended", CASES, ids=[f"{t}-{e.replace(' ', '-')}" for t, e in CASES])
def test_a_close_after_a_lost_connection_releases_everything_and_returns(transport, ended, closer, open_product):
    product = PRODUCT[transport]
    dev, emu = open_product(product, cls=None if closer == "product" else PLAIN[transport])
    emu.mirror(ECHO)
    lose(dev, emu, ended)
    quiet(dev.close)
    released(dev, emu, product)


def test_a_disconnect_after_a_lost_connection_still_raises_the_lost_error(open_product):
    dev, emu = open_product("SkyvaX")
    emu.mirror(ECHO)
    lose(dev, emu, "both reset")
    with pytest.raises(vozid.NetworkConnectionLostError):
        quiet(dev.disconnect)


def counted(base, behaviour):
    """`base` with a disconnect of the script's own that counts its runs and then does `behaviour`."""
    class Counted(base):
        runs = 0

        def disconnect(self, *args, **kwargs):
            type(self).runs += 1
            behaviour(self)
            return super().disconnect(*args, **kwargs)
    return Counted


def waits(dev):
    time.sleep(0.3)


def raises(dev):
    raise OSError("the script's own disconnect failed")


BEHAVIOURS = {"waits": (waits, None), "raises": (raises, OSError)}


@pytest.mark.parametrize("behaviour", list(BEHAVIOURS) + ["interrupted"])
@pytest.mark.parametrize("transport", PRODUCT)
def test_the_object_s_disconnect_runs_once_in_a_close(transport, behaviour, open_product, ctrl_c):
    product = PRODUCT[transport]
    if behaviour == "interrupted":
        def long_wait(dev):
            # Ctrl-C comes from another thread once the override has begun, however long the test took
            # to get here; the override waits for it (half a minute at most).
            ctrl_c.after(0)
            end = time.monotonic() + 30
            while time.monotonic() < end:  # a settle or a join, in slices that Ctrl-C ends
                time.sleep(0.01)
        cls, expected = counted(vozid.__dict__[product], long_wait), CtrlC
    else:
        fn, expected = BEHAVIOURS[behaviour]
        cls = counted(vozid.__dict__[product], fn)
    dev, emu = open_product(product, cls=cls)
    if expected:
        with pytest.raises(expected):
            quiet(dev.close)
    else:
        quiet(dev.close)
    ended = time.monotonic()
    assert cls.runs == 1
    if behaviour == "interrupted":
        took = ended - ctrl_c.sent  # from the signal itself, which a busy machine may raise late
        assert took < 1.0, f"the close went on for {took:.2f} s after Ctrl-C"
    released(dev, emu, product)
    quiet(dev.close)
    assert cls.runs == 1
