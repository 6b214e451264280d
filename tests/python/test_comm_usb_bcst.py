"""USB device objects through the real libusb-1.0 code path (on the emulated bus), and discovery by
UDP broadcast."""
import asyncio
import concurrent.futures
import errno
import os
import time
import warnings

import pytest

import vozid
from emulator.blocks.can import record
from emulator.usb import EP_IN, EP_OUT, ERROR_INTERRUPTED, ERROR_IO, ERROR_OTHER, ERROR_OVERFLOW, ERROR_PIPE
from product_kit import FORMS, call, open_product  # noqa: F401

CMD = 0x40


class Usb(vozid.USBDevice, vozid.Packet, vozid.Packet_async):
    pass


class Finder(vozid.BroadcastDevice, vozid.Packet, vozid.Packet_async):
    pass


@pytest.fixture
def usb_pair(make_emulator, usb_lib):
    emu = make_emulator("TalloB", serial="TB0001")
    dev = Usb(verbose=False)
    yield emu, dev
    dev.close(verbose=False)


def test_connect_by_serial_and_exchange(usb_pair, capsys):
    emu, dev = usb_pair
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the library is found beside the module: no warning
        dev.connect("TB0001")
    assert dev.serial_num == "TB0001" and dev.connect_status_cmd
    emu.script(CMD, b"\x00\x07")
    assert dev._echoPacketWithRetry(CMD, [1, 2, 3], timeout=1) == b"\x00\x07"
    emu.script(CMD, b"\x00\x08")
    assert asyncio.run(dev._echoPacketWithRetry_async(CMD, [4])) == b"\x00\x08"
    out = emu.usb_bus.port("TB0001").out_transfers
    assert [len(t) for t in out[-2:]] == [64, 64]
    assert out[-2][:9] == bytes([2, 0, 4, CMD, 1, 2, 3, 13, 10]) and set(out[-2][9:]) == {0}
    dev.disconnect()
    assert dev.client_cmd is None
    assert capsys.readouterr().out.splitlines() == ["Connected to TB0001 (Usb)", "Disconnected from TB0001 (Usb)"]


def test_default_serial_wrong_serial_and_listing(make_emulator, usb_lib):
    make_emulator("TalloC", serial="TC0002")
    dev = Usb(verbose=False)
    try:
        with pytest.raises(vozid.USBConnectionError) as err:
            dev.connect("NO-SUCH", verbose=False)
        assert err.value.code == -8001 and dev.connect_status_cmd is False
        assert isinstance(err.value.__cause__, OSError) and err.value.__cause__.errno == errno.ENODEV
        dev.connect(verbose=False)
        assert dev.serial_num  # the device's own serial, also for "default"
        listed = dev._getAllUSBDevices()
        assert ["TC0002", "Tallo-C"] in [list(x) for x in listed] or any(x[0] == "TC0002" for x in listed)
    finally:
        dev.close(verbose=False)


def test_unplugged_device_fails_later_requests(usb_pair):
    emu, dev = usb_pair
    dev.connect("TB0001", verbose=False)
    emu.unplug()
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            dev._echoPacketWithRetry(CMD, [], timeout=0.1)
        except vozid.USBConnectionError:
            break
        except (vozid.ReceivePacketTimeoutError, OSError):
            pass
    else:
        pytest.fail("the unplugged device was never reported")
    dev.disconnect(verbose=False)


def wait_until(cond, timeout=3.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.002)


# A stall, a packet too big for the read, an interrupted wait, a wire error, OTHER and a code no libusb has.
TRANSIENT = [ERROR_PIPE, ERROR_OVERFLOW, ERROR_INTERRUPTED, ERROR_IO, ERROR_OTHER, -1234]


@FORMS
def test_transient_transfer_faults_keep_the_connection(form, open_product):
    dev, emu = open_product("TalloF")
    port, bus = emu.usb_bus.port(emu.serial), emu.usb_bus
    assert call(dev, form, "UART_open", 1) == 0
    assert call(dev, form, "CAN_open", 1) == 0 and call(dev, form, "CAN_start", 1) == 0
    seen = len(bus.events)
    port.fail_transfers(EP_IN, *TRANSIENT)
    wait_until(lambda: port.faults_left(EP_IN) == 0)  # met by the receiving thread
    port.fail_transfers(EP_OUT, ERROR_PIPE, ERROR_IO)  # met by the next request's write
    assert call(dev, form, "Sys_getSerialNumber") == emu.serial
    assert port.faults_left(EP_OUT) == 0
    assert [e[2] for e in bus.events[seen:] if e[0] == "clear_halt"] == [EP_IN, EP_OUT]
    # The streams still flow.
    assert call(dev, form, "UART_write", 1, "ping") == 0
    wait_until(lambda: dev.uart_p1_signal_queue.qsize() >= 4)
    assert call(dev, form, "UART_read", 1, -1) == list("ping")
    assert emu.state.can.bus([record(0x100 + i, bytes([i])) for i in range(3)]) == 3
    wait_until(lambda: dev.can_frame_queue.qsize() >= 3)
    assert [f.id for f in call(dev, form, "CAN_read", 1, -1)] == [0x100, 0x101, 0x102]

    # A device that is gone is still reported as such.
    emu.unplug()

    def reported_gone():
        try:
            call(dev, form, "Sys_getSerialNumber")
        except vozid.USBConnectionError as e:
            return e.code == -8001
        except OSError:  # a write that met the unplugged device before the receiving thread did
            return False
        pytest.fail("a request to an unplugged device succeeded")
    wait_until(reported_gone)


def calls_at_once(dev, form, name, n=4):
    """n calls of `name` made together (threads, or tasks of one loop); what each raised or returned."""
    if form == "async":
        async def main():
            return await asyncio.gather(*[getattr(dev, name + "_async")() for _ in range(n)],
                                        return_exceptions=True)
        return asyncio.run(main())

    def one(_):
        try:
            return getattr(dev, name)()
        except Exception as exc:  # noqa: BLE001 - the test looks at what it was
            return exc
    with concurrent.futures.ThreadPoolExecutor(n) as pool:
        return list(pool.map(one, range(n)))


@FORMS
def test_write_faults_that_persist_end_the_connection(form, open_product):
    dev, emu = open_product("TalloF")
    port = emu.usb_bus.port(emu.serial)
    port.fail_every_transfer(EP_OUT, ERROR_IO)
    t0 = time.monotonic()
    outcomes = calls_at_once(dev, form, "Sys_getSerialNumber")
    assert all(type(e) is vozid.USBConnectionError and e.code == -8001 for e in outcomes), outcomes
    assert time.monotonic() - t0 < 1.0  # the fault bound, far within the calls' time limit
    # Ended as a lost device is: later calls, of either form, fail at once without writing.
    for f in ("blocking", "async"):
        t0 = time.monotonic()
        with pytest.raises(vozid.USBConnectionError):
            call(dev, f, "UART_open", 1)
        assert time.monotonic() - t0 < 0.05
    # Once the device takes writes again, a reconnect brings it back.
    port.fail_every_transfer(EP_OUT, 0)
    dev.disconnect(verbose=False)
    dev.connect(emu.serial, verbose=False)
    assert call(dev, form, "Sys_getSerialNumber") == emu.serial
    assert call(dev, form, "UART_open", 1) == 0


@pytest.mark.host_port
def test_discovery_collects_answers(make_emulator, monkeypatch, capsys):
    port = 46000 + os.getpid() % 1000
    monkeypatch.setattr(vozid, "UDP_RECV_PORT", port)
    monkeypatch.setattr(vozid, "PACKET_TIMEOUT", 0.3)
    emus = [make_emulator("CorraK", reply_port=port) for _ in range(2)]
    finder = Finder()
    finder.connect()
    try:
        answers = finder._broadcastPacket(vozid.GET_DEVICE_INFO, [0])
        async_answers = asyncio.run(finder._broadcastPacket_async(vozid.GET_DEVICE_INFO, [0]))
    finally:
        finder.close()
    for a in (answers, async_answers):
        assert isinstance(a, set)
        ips = {bytes(x[0:4]) for x in a}
        for e in emus:
            assert bytes(int(p) for p in e.ip.split(".")) in ips
    lines = capsys.readouterr().out.splitlines()
    assert lines[0] == "Opened handle (Finder)" and lines[1] == "Binded Finder"
    assert lines[-2:] == ["Disconnected Finder", "Closed handle (Finder)"]


def test_bind_conflict_raises(monkeypatch):
    import socket
    holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    holder.bind(("", 0))
    monkeypatch.setattr(vozid, "UDP_RECV_PORT", holder.getsockname()[1])
    finder = Finder(verbose=False)
    try:
        with pytest.raises(vozid.NetworkConnectionError):
            finder.connect(verbose=False)
        holder.close()
        finder.connect(verbose=False)
        assert finder.connect_status_udp is True
    finally:
        holder.close()
        finder.close(verbose=False)


def test_getLibUSB1_finds_the_library_beside_the_module(usb_lib):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        backend = vozid.getLibUSB1()
    assert backend is not None and type(backend).__module__ == "usb.backend.libusb1"
