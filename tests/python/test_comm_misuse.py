"""What a script gets when it uses an object wrongly: closed and never-connected objects raise the
library's connection error saying so, arguments of the wrong type are TypeErrors that name the
parameter, with nothing sent, and objects that hold a connection or a file (a device, its clients, a logger)
are not copied."""
import asyncio
import copy
import pickle
import socket
import time

import pytest

import vozid
from emulator import codes as C
from emulator.frames import build_frame
from product_kit import connect, product_class, quiet, transport

CMD = 0x40


class Usb(vozid.USBDevice, vozid.Packet, vozid.Packet_async):
    pass


class Eth(vozid.ETHDevice, vozid.SystemModule, vozid.Packet, vozid.Packet_async):
    pass


class Wifi(vozid.WifiDevice, vozid.Packet, vozid.Packet_async):
    pass


class Finder(vozid.BroadcastDevice, vozid.Packet, vozid.Packet_async):
    pass


# class, its connection error, arguments of a connect that is refused before it tries anything
DEVICES = [
    (Usb, "USBConnectionError", ("TB0001",)),
    (Eth, "NetworkConnectionError", ("127.0.0.1", 1)),
    (Wifi, "NetworkConnectionError", ("127.0.0.1", 1, 1)),
]
EXCHANGES = [
    lambda d: d._echoPacketWithRetry(CMD, [], 1),
    lambda d: asyncio.run(d._echoPacketWithRetry_async(CMD, [])),
    lambda d: d._sendPacketWithoutReply(CMD, []),
]


@pytest.mark.parametrize("cls, error, connect_args", DEVICES, ids=lambda v: getattr(v, "__name__", None))
@pytest.mark.parametrize("exchange", EXCHANGES, ids=["blocking", "async", "no reply"])
def test_never_connected_and_closed_objects_say_so(cls, error, connect_args, exchange):
    dev = cls(verbose=False)
    with pytest.raises(getattr(vozid, error), match="not connected"):
        exchange(dev)
    dev.close(verbose=False)
    with pytest.raises(getattr(vozid, error), match="closed"):
        exchange(dev)
    # Connecting a closed object again is refused the same way.
    with pytest.raises(getattr(vozid, error), match="closed"):
        dev.connect(*connect_args, verbose=False)


def test_disconnected_and_closed_finders(make_emulator):
    finder = Finder(verbose=False)
    finder.close(verbose=False)
    for call in (lambda: finder._broadcastPacket(vozid.GET_DEVICE_INFO, [0]),
                 lambda: asyncio.run(finder._broadcastPacket_async(vozid.GET_DEVICE_INFO, [0])),
                 lambda: finder.connect(verbose=False)):
        with pytest.raises(vozid.NetworkConnectionError, match="closed"):
            call()


# The finder's operations while its receiver is not bound: never connected, disconnected, closed.
FINDER_OPS = [
    ("Bcst_enumerateNetworkDevices", ()),
    ("Bcst_checkMACAndSetIP", ("127.0.0.9", "00:11:22:33:44:55")),
    ("Bcst_checkMACAndReboot", ("00:11:22:33:44:55",)),
]


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("op, args", FINDER_OPS)
def test_a_finder_that_is_not_bound_says_so(op, args, form, monkeypatch):
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.05)
    monkeypatch.setattr(vozid, "UDP_RECV_PORT", 0)

    def run():
        if form == "blocking":
            return getattr(finder, op)(*args)
        return asyncio.run(getattr(finder, op + "_async")(*args))

    finder = vozid.DeviceFinder(verbose=False)
    with pytest.raises(vozid.NetworkConnectionError, match="not connected"):
        run()
    finder.connect(verbose=False)
    finder.disconnect(verbose=False)
    with pytest.raises(vozid.NetworkConnectionError, match="not connected"):
        run()
    finder.close(verbose=False)
    with pytest.raises(vozid.NetworkConnectionError, match="closed"):
        run()


def test_a_disconnected_object_is_not_connected(make_emulator):
    emu = make_emulator("CorraK")
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    dev.disconnect(verbose=False)
    with pytest.raises(vozid.NetworkConnectionError, match="not connected"):
        dev.Sys_getSerialNumber()
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    assert dev.Sys_getSerialNumber() == emu.serial
    dev.close(verbose=False)


@pytest.fixture
def eth(make_emulator):
    emu = make_emulator("CorraK")
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.wait_connected()
    yield emu, dev
    dev.close(verbose=False)


# what the script calls, the parameter the TypeError must name
WRONG_TYPES = [
    (lambda d, e: Eth(verbose=False).connect(e.ip, str(e.cmd_port), verbose=False), "port"),
    (lambda d, e: Eth(verbose=False).connect(127, e.cmd_port, verbose=False), "ip_addr"),
    (lambda d, e: d.Sys_getSerialNumber(timeout=None), "timeout"),
    (lambda d, e: d.Sys_getSerialNumber(timeout="3"), "timeout"),
    (lambda d, e: d.Sys_getSerialNumber(None), "timeout"),
    (lambda d, e: d._echoPacketWithRetry(CMD, [], "3"), "timeout"),
    (lambda d, e: asyncio.run(d._echoPacketWithRetry_async(CMD, [], "3")), "num_retries"),
    (lambda d, e: asyncio.run(d._echoPacketWithRetry_async(CMD, [], 3, None)), "timeout"),
    (lambda d, e: d._echoPacketWithRetry("64", []), "cmd"),
    (lambda d, e: d.client_cmd.recvPacket("64"), "length"),
    (lambda d, e: d.client_cmd.setTimeout("1"), "timeout"),
    (lambda d, e: d.data_pool_strm[vozid.START_CAN].get(timeout="1"), "timeout"),
    (lambda d, e: d.recv_cmd_lock.acquire(True, "1"), "timeout"),
    (lambda d, e: d.recv_cmd_thread.join("1"), "timeout"),
]


@pytest.mark.parametrize("call, param", WRONG_TYPES)
def test_wrong_types_are_type_errors_naming_the_parameter(eth, call, param):
    emu, dev = eth
    emu.clear_log()
    with pytest.raises(TypeError) as info:
        call(dev, emu)
    assert f"'{param}'" in str(info.value)
    assert "cast" not in str(info.value) and "incompatible" not in str(info.value)
    assert not emu.log


# Numbers their place cannot hold: Python's sockets and floats raise OverflowError for them, and so does the
# library, before anything is sent. The script's catch-all tuple must hold it.
CATCH_ALL = (vozid.Error, TypeError, ValueError, OverflowError, OSError)
# what the script calls, whether it calls it on a connected object
OVERFLOWS = [
    (lambda d, e: d.connect(e.ip, 70000, verbose=False), False),
    (lambda d, e: d.connect(e.ip, -1, verbose=False), False),
    (lambda d, e: d.Sys_getSerialNumber(timeout=10**400), True),
    (lambda d, e: d._echoPacketWithRetry(CMD, [], 10**400), True),
    (lambda d, e: asyncio.run(d._echoPacketWithRetry_async(CMD, [], 3, 10**400)), True),
]


@pytest.mark.parametrize("call, connected", OVERFLOWS,
                         ids=["port-70000", "port-minus-1", "timeout", "echo", "echo-async"])
def test_numbers_out_of_range_are_overflow_errors_with_nothing_sent(make_emulator, call, connected):
    emu = make_emulator("CorraK")
    dev = Eth(verbose=False)
    try:
        if connected:
            dev.connect(emu.ip, emu.cmd_port, verbose=False)
            emu.wait_connected()
        emu.clear_log()
        with pytest.raises(CATCH_ALL) as info:
            call(dev, emu)
        assert type(info.value) is OverflowError
        assert not emu.log
        # The object is as it was: it connects, or stays connected, and the next call goes through.
        if not connected:
            dev.connect(emu.ip, emu.cmd_port, verbose=False)
        assert dev.Sys_getSerialNumber() == emu.serial
    finally:
        dev.close(verbose=False)


COPIES = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": pickle.dumps}
# The clients a product holds (a USB product's only once connected), by the class each is.
PRODUCT_CLIENTS = {"CorraK": {"client_cmd": "TCPClient"}, "SkyvaX": {"client_cmd": "TCPClient", "client_data": "TCPClient"},
                   "TalloH": {"client_cmd": "USBClient"}}


# A copy would share the original's native state; dropping it waited for ever in its finalizer. A short limit,
# so that such a hang fails the test in seconds.
@pytest.mark.timeout(60)
@pytest.mark.parametrize("connected", [False, True], ids=["never-connected", "connected"])
@pytest.mark.parametrize("name", ["CorraK", "SkyvaX", "TalloH"], ids=["ethernet", "wifi", "usb"])
@pytest.mark.parametrize("how", list(COPIES))
def test_a_device_and_its_clients_are_not_copied_and_go_on(make_emulator, request, how, name, connected):
    if transport(name) == "usb":
        request.getfixturevalue("usb_lib")
    emu = make_emulator(name)
    dev, _ = quiet(product_class(name))
    try:
        if connected:
            connect(dev, emu)
        with pytest.raises(TypeError, match=rf"^cannot pickle '{name}' object$"):
            COPIES[how](dev)
        # A copy of a client shared its connection: the copy's disconnect ended the device's.
        for attr, cls in PRODUCT_CLIENTS[name].items():
            if getattr(dev, attr) is not None:
                with pytest.raises(TypeError, match=rf"^cannot pickle '{cls}' object$"):
                    COPIES[how](getattr(dev, attr))
        if not connected:
            connect(dev, emu)
        assert dev.Sys_getSerialNumber() == emu.serial
        assert asyncio.run(dev.Sys_getSerialNumber_async()) == emu.serial
    finally:
        quiet(dev.close)


@pytest.mark.timeout(60)
@pytest.mark.parametrize("how", list(COPIES))
def test_a_logger_and_a_finder_are_not_copied(how, tmp_path):
    logger, finder = vozid.DataLogger(), Finder(verbose=False)
    for obj in (logger, finder, finder.client_udp):
        with pytest.raises(TypeError, match=rf"^cannot pickle '{type(obj).__name__}' object$"):
            COPIES[how](obj)
    path = tmp_path / "rows.csv"
    quiet(logger.Logger_openFile, str(path))
    logger.Logger_writeList([1, 2])
    logger._Logger_close(False)
    assert path.read_bytes() == b"1,2\r\n"
    finder.close(verbose=False)


class ScriptTcp(vozid.TCPClient):
    """A script's own client class: a refusal names it, as one of a socket's subclass does."""


def _asks_for_the_serial_number(client, emu):
    client.sendPacket(build_frame(C.GET_SERIAL_NUMBER))
    frames, end = [], time.monotonic() + 2
    while not frames and time.monotonic() < end:
        frames = client.recvAndSplitPacket(64)
    assert [cmd for cmd, _ in frames] == [C.GET_SERIAL_NUMBER]


def _tcp_connect(client, emu):
    client.connect(emu.ip, emu.cmd_port)
    client.setTimeout(2)


def _udp_bind(client, emu):
    client.bind(emu.ip, 47000)
    client.setTimeout(2)


def _receives_a_datagram(client, emu):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"datagram", (emu.ip, 47000))
    assert client.recvPacket(64) == b"datagram"


def _splits_nothing(client, emu):
    assert client._splitPacket() == []


# class, how it connects (None: it has no connection of its own), what it then does. A USB client is made
# connected, and only a device's close lets go of it: it is tried as a product's client_cmd.
CLIENTS = {
    "Client": (vozid.Client, None, _splits_nothing),
    "NetworkClient": (vozid.NetworkClient, None, _splits_nothing),
    "TCPClient": (vozid.TCPClient, _tcp_connect, _asks_for_the_serial_number),
    "ScriptTcp": (ScriptTcp, _tcp_connect, _asks_for_the_serial_number),
    "UDPClient": (vozid.UDPClient, _udp_bind, _receives_a_datagram),
}
STATES = [(name, connected) for name, (_, connect_it, _) in CLIENTS.items()
          for connected in ([False, True] if connect_it else [False])]


@pytest.mark.timeout(60)
@pytest.mark.parametrize("name, connected", STATES,
                         ids=[f"{n}-{'connected' if c else 'never-connected'}" for n, c in STATES])
@pytest.mark.parametrize("how", list(COPIES))
def test_a_client_is_not_copied_and_goes_on(make_emulator, how, name, connected):
    make, connect_it, goes_on = CLIENTS[name]
    emu = make_emulator("CorraK")
    client = make()
    if connected:
        connect_it(client, emu)
    with pytest.raises(TypeError, match=rf"^cannot pickle '{name}' object$"):
        COPIES[how](client)
    if not connected and connect_it:
        connect_it(client, emu)
    goes_on(client, emu)
    if connect_it:
        client.disconnect()
