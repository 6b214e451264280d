"""A Wi-Fi device that ends or resets only its data connection, the command connection staying up: the data
receiving thread sees the loss, `connect_status_data` stays true until a disconnect (as `connect_status_cmd` does
after a loss), and the script's handler gets the stream back with `connect()`, or with `disconnect(); connect()`.
A handler's connect that finds nothing listening on the data port leaves the data channel disconnected and its
receiving thread parked."""
import os
import time

import pytest

import vozid
from product_kit import connect, open_product, quiet  # noqa: F401
from test_comm_network import Wifi
from test_lost_then_connect import silent_port
from test_products_lifecycle import open_sockets

ECHO = 0x42  # answered with its own payload


def lose_the_data_connection(dev, emu, reset):
    kit = pytest.importorskip("_vozid_testkit")
    assert emu.wait_connected("data")
    dead = {os.readlink(f"/proc/self/fd/{dev.client_data.socket}")}
    emu.drop_connections(reset=reset, channels=("data",))
    deadline = time.monotonic() + 5
    while not kit.channel_lost(dev, "data") and time.monotonic() < deadline:
        time.sleep(0.005)
    assert kit.channel_lost(dev, "data"), "the data connection's loss was never seen"
    # Set by connect and cleared by disconnect alone: the loss leaves it true.
    assert dev.connect_status_data is True
    return dead


def disconnect_then_connect(dev, emu):
    try:
        quiet(dev.disconnect)
    except vozid.NetworkConnectionLostError:
        pass  # a reset socket can no longer be shut down; the object is disconnected all the same
    assert (dev.connect_status_cmd, dev.connect_status_data) == (False, False)
    assert dev.client_data.socket == 0 and dev.recv_data_lock.locked()
    connect(dev, emu)


def streams(dev, emu):
    """Whether a frame the device sends on its data connection reaches the data pool."""
    q = dev.data_pool_strm[vozid.START_CAN]
    deadline = time.monotonic() + 3
    while q.qsize() == 0 and time.monotonic() < deadline:
        emu.push(vozid.START_CAN, b"\x00\x00\xaa\xbb", channel="data")
        time.sleep(0.02)
    return q.qsize() > 0 and q.get_nowait() == b"\xaa\xbb"


@pytest.mark.parametrize("handler", [connect, disconnect_then_connect], ids=["connect", "disconnect-connect"])
@pytest.mark.parametrize("reset", [True, False], ids=["reset", "ended"])
def test_a_data_connection_lost_alone_is_made_again(open_product, reset, handler):
    dev, emu = open_product("SkyvaX")
    emu.mirror(ECHO)
    dead = lose_the_data_connection(dev, emu, reset)
    assert dev.connect_status_cmd is True
    assert dev._echoPacket(ECHO, [5], 3) == bytes([5])  # the command connection still serves
    handler(dev, emu)
    assert (dev.connect_status_cmd, dev.connect_status_data) == (True, True)
    assert dead.isdisjoint(open_sockets())
    assert streams(dev, emu)
    assert dev._echoPacket(ECHO, [6], 3) == bytes([6])


def test_a_reconnect_of_the_lost_data_connection_that_fails_leaves_it_disconnected(open_product):
    """(The device class, whose connect takes the ports: a product's takes only the address.)"""
    dev, emu = open_product("SkyvaX", cls=Wifi)
    dead = lose_the_data_connection(dev, emu, reset=True)
    with pytest.raises(vozid.NetworkConnectionError):
        dev.connect(emu.ip, silent_port(emu.ip), emu.cmd_port, False)
    assert dev.connect_status_data is False and dev.recv_data_lock.locked()
    assert dead.isdisjoint(open_sockets())
    connect(dev, emu)
    assert (dev.connect_status_cmd, dev.connect_status_data) == (True, True)
    assert streams(dev, emu)
