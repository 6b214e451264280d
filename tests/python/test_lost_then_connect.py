"""The script's handler of a lost connection reconnects: `connect()` on an object whose connection was lost
makes a new one (the dead socket closed first), and `disconnect()` after a loss raises the loss but leaves the
object disconnected, so the `connect()` after it reconnects too. Either way both forms of the next call are
answered on the new connection."""
import asyncio
import os
import socket
import threading
import time

import pytest

import vozid
from product_kit import connect, open_product, quiet, transport  # noqa: F401
from test_comm_network import Wifi
from test_products_lifecycle import open_sockets

WAITING = 0x40  # silent: the call that waits when the connection is lost
NEXT = 0x42     # answered with its own payload, on the new connection
LIMIT = 10      # the waiting call's own limit: ending at it is the fault

LOST = {"eth": vozid.NetworkConnectionLostError, "wifi": vozid.NetworkConnectionLostError,
        "usb": vozid.USBConnectionError}
CHANNELS = {"eth": ["client_cmd"], "wifi": ["client_cmd", "client_data"], "usb": []}


def sockets_of(dev, link):
    """What /proc/self/fd links to for each socket the object's channels hold."""
    return {os.readlink(f"/proc/self/fd/{getattr(dev, c).socket}") for c in CHANNELS[link]}


def lose_while_waiting(dev, emu):
    """The device drops the connection (a reset; a USB device leaves the bus) once the waiting call's request
    reached it. Gives what the call ended with."""
    def drop():
        emu.wait_requests(WAITING, 1, timeout=5)
        emu.unplug() if emu.transport == "usb" else emu.drop_connections(reset=True)

    dropper = threading.Thread(target=drop)
    dropper.start()
    t0 = time.monotonic()
    try:
        dev._echoPacket(WAITING, [1], LIMIT)
        ended = "returned"
    except Exception as exc:  # noqa: BLE001 - the test looks at what it was
        ended = exc
    dropper.join()
    assert time.monotonic() - t0 < LIMIT / 2, "the call waited out its limit"
    return ended


def just_connect(dev, emu):
    connect(dev, emu)


def disconnect_then_connect(dev, emu):
    try:
        quiet(dev.disconnect)
        raised = None
    except Exception as exc:  # noqa: BLE001 - the test looks at what it was
        raised = exc
    link = emu.transport
    # A reset socket can no longer be shut down: the loss is raised (USB has nothing to shut down).
    if link != "usb":
        assert isinstance(raised, vozid.NetworkConnectionLostError), repr(raised)
    else:
        assert raised is None, repr(raised)
    assert dev.connect_status_cmd is False
    assert all(getattr(dev, c).socket == 0 for c in CHANNELS[link])
    if link == "wifi":
        assert dev.connect_status_data is False
    connect(dev, emu)


@pytest.mark.parametrize("handler", [just_connect, disconnect_then_connect], ids=["connect", "disconnect-connect"])
@pytest.mark.parametrize("product", ["CorraK", "SkyvaX", "TalloB"], ids=["ethernet", "wifi", "usb"])
def test_the_handler_of_a_lost_connection_reconnects(open_product, product, handler):
    dev, emu = open_product(product)
    link = transport(product)
    for ch in ("cmd", "data") if link == "wifi" else ("cmd",) if link == "eth" else ():
        assert emu.wait_connected(ch)
    emu.silence(WAITING)
    emu.mirror(NEXT)
    dead = sockets_of(dev, link)
    ended = lose_while_waiting(dev, emu)
    assert isinstance(ended, LOST[link]), repr(ended)
    if link == "usb":
        emu.plug()  # the device comes back, as a new device does
    handler(dev, emu)
    assert dev.connect_status_cmd is True
    # The dead sockets were closed before the new ones were made.
    assert dead.isdisjoint(open_sockets())
    assert dev._echoPacket(NEXT, [9], 3) == bytes([9])
    assert asyncio.run(dev._echoPacket_async(NEXT, [8], 3)) == bytes([8])
    if link == "wifi":
        # The data channel's receiving thread reads the new connection. The emulator takes that connection on
        # a thread of its own, some time after the connect: the frame is sent until it comes.
        assert dev.connect_status_data is True
        q = dev.data_pool_strm[vozid.START_CAN]
        deadline = time.monotonic() + 5
        while q.qsize() == 0 and time.monotonic() < deadline:
            emu.push(vozid.START_CAN, b"\x00\x00\xaa\xbb", channel="data")
            time.sleep(0.02)
        assert q.get_nowait() == b"\xaa\xbb"


def silent_port(ip):
    """A port of `ip` where nothing listens: a connect to it is refused."""
    with socket.socket() as s:
        s.bind((ip, 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("product", ["CorraK", "SkyvaX"], ids=["ethernet", "wifi"])
def test_a_connect_after_a_loss_that_fails_leaves_nothing_of_the_lost_connection(open_product, product):
    """The connect lets go of the lost connection before it tries the new one: when nothing listens there,
    the object is left disconnected, its dead sockets closed and its receiving threads parked at their gates.
    (A Wi-Fi product connects to its fixed ports only: the device class takes others.)"""
    link = transport(product)
    dev, emu = open_product(product, cls=Wifi if link == "wifi" else None)
    emu.silence(WAITING)
    emu.mirror(NEXT)
    dead = sockets_of(dev, link)
    assert isinstance(lose_while_waiting(dev, emu), LOST[link])
    nowhere = silent_port(emu.ip)
    with pytest.raises(vozid.NetworkConnectionError):
        if link == "wifi":
            dev.connect(emu.ip, nowhere, nowhere, False)
        else:
            dev.connect(emu.ip, nowhere, verbose=False)
    assert dev.connect_status_cmd is False and dev.recv_cmd_lock.locked()
    if link == "wifi":
        assert dev.connect_status_data is False and dev.recv_data_lock.locked()
    assert dead.isdisjoint(open_sockets())
    connect(dev, emu)
    assert dev._echoPacket(NEXT, [9], 3) == bytes([9])


@pytest.mark.parametrize("product", ["CorraK", "SkyvaX", "TalloB"], ids=["ethernet", "wifi", "usb"])
def test_after_a_loss_and_a_disconnect_calls_raise_the_not_connected_error(open_product, product):
    """Whatever ended the connection before it, a disconnect leaves the object not connected: its calls, in
    both forms, say so, as after any other disconnect, rather than report the loss again."""
    dev, emu = open_product(product)
    link = transport(product)
    for ch in ("cmd", "data") if link == "wifi" else ("cmd",) if link == "eth" else ():
        assert emu.wait_connected(ch)
    emu.silence(WAITING)
    assert isinstance(lose_while_waiting(dev, emu), LOST[link])
    try:
        quiet(dev.disconnect)
    except LOST[link]:
        pass
    error = vozid.USBConnectionError if link == "usb" else vozid.NetworkConnectionError
    for call in (lambda: dev._echoPacket(NEXT, [9], 3), lambda: asyncio.run(dev._echoPacket_async(NEXT, [8], 3))):
        with pytest.raises(error, match="not connected") as caught:
            call()
        assert type(caught.value) is error
    if link == "usb":
        emu.plug()
