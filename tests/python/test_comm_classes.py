"""The transport, engine and device classes as scripts see them, and how received frames are sorted into the
data pools."""
import asyncio
import inspect

import pytest

import vozid

CLASSES = [
    # class, bases, own members in order, signature of a representative member
    ("Client", (), ["__init__", "_splitPacket"], None),
    ("USBClient", ("Client",), ["__init__", "takeSerialNumber", "takeProductName", "recvAndSplitPacket",
                                "recvPacket", "sendPacket"], ("__init__", "(self, serial_num='default')")),
    ("NetworkClient", ("Client",), ["__init__", "disconnect", "recvPacket", "recvAndSplitPacket", "sendPacket",
                                    "setTimeout"], ("setTimeout", "(self, timeout)")),
    ("TCPClient", ("NetworkClient",), ["__init__", "connect"], ("connect", "(self, ip_addr, port)")),
    ("UDPClient", ("NetworkClient",), ["__init__", "bind", "sendBcstPacket"], ("bind", "(self, ip_addr, port)")),
    ("Packet_based", (), ["_getAllUSBDevices", "_preparePacket"], ("_preparePacket", "(self, cmd, data_out=[])")),
    ("Packet_async", ("Packet_based",), ["_broadcastPacket_async", "_echoPacket_async",
                                         "_echoPacketWithRetry_async", "_getReplyFromPool_async",
                                         "_getStreamingFromPool_async", "_sendPacketWithoutReply_async"],
     ("_echoPacketWithRetry_async", "(self, cmd, data_out, num_retries=3, timeout=5)")),
    ("Packet", ("Packet_based",), ["_broadcastPacket", "_echoPacket", "_echoPacketWithRetry", "_getReplyFromPool",
                                   "_getStreamingFromPool", "_sendPacketWithoutReply"],
     ("_echoPacket", "(self, cmd, data_out, timeout)")),
    ("Device", (), ["__init__", "close", "_checkCommandType", "_getDeviceName", "_putToDataPool"],
     ("close", "(self, verbose=True)")),
    ("USBDevice", ("Device",), ["__init__", "close", "connect", "disconnect", "_recvCMDThread"],
     ("connect", "(self, serial_num='default', verbose=True)")),
    ("NetworkDevice", ("Device",), ["__init__", "close", "connect", "disconnect", "_recvCMDThread"],
     ("connect", "(self, ip_addr='192.168.1.110', port=7, verbose=True)")),
    ("BroadcastDevice", ("Device",), ["__init__", "close", "connect", "disconnect", "_recvUDPThread"], None),
    ("ETHDevice", ("NetworkDevice",), [], None),
    ("WifiDevice", ("NetworkDevice",), ["__init__", "close", "connect", "disconnect", "_recvDataThread"],
     ("connect", "(self, ip='192.168.4.1', port1=1336, port2=7, verbose=True)")),
]


@pytest.mark.parametrize("name, bases, members, sig", CLASSES, ids=[c[0] for c in CLASSES])
def test_class_statements(name, bases, members, sig):
    cls = getattr(vozid, name)
    assert tuple(b.__name__ for b in cls.__bases__) == (bases or ("object",))
    assert cls.__module__ == "vozid" and cls.__qualname__ == name
    own = [n for n, v in vars(cls).items() if callable(v) and (not n.startswith("__") or n == "__init__")]
    assert own == members
    if sig:
        assert str(inspect.signature(getattr(cls, sig[0]))) == sig[1]
    coroutines = {n for n in members if asyncio.iscoroutinefunction(getattr(cls, n))}
    assert coroutines == ({n for n in members if n.endswith("_async")})


def test_docstrings_and_shared_members():
    assert vozid.USBDevice.__doc__ == "\n    Class for USB devices.\n    "
    assert vozid.Packet_async.__doc__.splitlines()[1] == "    ## Data pools are defined in ``Device``."
    assert vozid.Packet.__doc__ is None and vozid.Device.__doc__ is None
    assert vozid.ETHDevice.connect is vozid.NetworkDevice.connect
    assert vozid.Packet_async._echoPacketWithRetry_async.__defaults__ == (3, 5)


class Dev(vozid.ETHDevice, vozid.Packet):
    pass


@pytest.fixture
def dev():
    d = Dev(verbose=False)
    yield d
    d.close(verbose=False)


@pytest.mark.parametrize("cmd, payload, kind", [
    (vozid.START_CAN, b"\x00\x00\x01", "streaming"),
    (vozid.START_AO_STREAMING, b"", "streaming"),
    (vozid.GET_DEVICE_INFO, b"\x01abc", "broadcast"),
    (vozid.GET_DEVICE_INFO, b"\x00abc", "ignore"),
    (vozid.MOTION, b"\x01\x27\x02", "echo"),
    (0x99, b"", "echo"),
])
def test_check_command_type(dev, cmd, payload, kind):
    assert dev._checkCommandType(cmd, payload) == kind


def test_frames_are_filed_by_their_keys(dev):
    put = dev._putToDataPool
    put(0x40, b"\x00\x01")
    put(0x40, b"\x00\x02")  # only the latest reply survives
    put(vozid.MOTION, b"\x01\x27\x02\x00")
    put(vozid.MOTION, b"\x01\x27\x81\x00")
    put(vozid.MOTION, b"\x01")  # too short for a motion key: dropped
    put(vozid.START_UART_READING, b"\x02\x00AB")
    put(vozid.START_AI_STREAMING_VARIABLE, b"\x07\x09xyz")
    put(vozid.START_AI_STREAMING, b"\x01\x02pq")
    put(vozid.START_CAN, b"\x00\x00can")
    put(vozid.START_AO_STREAMING, b"\x05ao")  # nothing reads these: dropped on arrival
    put(vozid.START_MOTION_MONITORING, b"\x05mm")
    put(vozid.GET_DEVICE_INFO, b"\x01ans")
    put(vozid.GET_DEVICE_INFO, b"\x01ans")
    put(vozid.GET_DEVICE_INFO, b"\x00req")

    echo = dev.data_pool_echo
    assert echo[0x40] == b"\x00\x02"
    assert echo[vozid.convert4U8ToI32([0x02, 0x01, 0x27, 0xD0])] == b"\x01\x27\x02\x00"
    negative = vozid.convert4U8ToI32([0x81, 0x01, 0x27, 0xD0])
    assert negative < 0 and echo[negative] == b"\x01\x27\x81\x00"
    assert len(echo) == 3
    strm = dev.data_pool_strm
    for key, item in [((vozid.START_UART_READING, 2), b"AB"), ((vozid.START_AI_STREAMING_VARIABLE, 0, 0), b"xyz"),
                      ((vozid.START_AI_STREAMING, 1, 2), b"pq"), (vozid.START_CAN, b"can"),
                      (vozid.START_MOTION_MONITORING, b"\x05mm")]:
        assert strm[key].get_nowait() == item
    assert vozid.START_AO_STREAMING not in strm
    assert dev.data_pool_bcst[vozid.GET_DEVICE_INFO] == {b"ans"}


def test_device_name_and_close(dev, capsys):
    assert dev._getDeviceName() == "Dev"

    class TalloB(Dev):
        pass

    t = TalloB(verbose=False)
    assert t._getDeviceName() == "Tallo-B"
    t.close()
    t.close()
    assert t.killed is True
    assert capsys.readouterr().out == "Closed handle (Tallo-B)\n"
