# Tests of the device emulator itself, through raw sockets and the fake libusb.
import select
import socket
import threading
import time

import pytest

from emulator import Splitter, build_frame, codes as C
from emulator.frames import parse_body


class RawClient:
    """A bare TCP client that speaks frames, standing in for the library."""

    def __init__(self, ip, port=7):
        self.sock = socket.create_connection((ip, port), timeout=2)
        self.splitter = Splitter()
        self.pending = []
        self.bytes_seen = b""

    def send(self, cmd, payload=b""):
        self.sock.sendall(build_frame(cmd, payload))

    def frames(self, timeout=0.5, count=1):
        """Collect frames until `count` arrived or `timeout` passed."""
        end = time.monotonic() + timeout
        while len(self.pending) < count:
            left = end - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                break
            if not data:
                break
            self.bytes_seen += data
            self.pending += [(c, p) for c, p, _ in self.splitter.feed(data)]
        got, self.pending = self.pending[:count], self.pending[count:]
        return got

    def request(self, cmd, payload=b"", timeout=0.5):
        self.send(cmd, payload)
        got = self.frames(timeout)
        return got[0] if got else None

    def close(self):
        self.sock.close()


@pytest.fixture
def emu(make_emulator):
    return make_emulator("CorraK")


@pytest.fixture
def client(emu):
    c = RawClient(emu.ip, emu.cmd_port)
    yield c
    c.close()


# ---- frame codec ---------------------------------------------------------------------------------

@pytest.mark.parametrize("cmd, payload, frame", [
    (48, b"", bytes([0x02, 0x00, 0x01, 0x30, 0x0D, 0x0A])),
    (0x2049, b"\x01\x02", bytes([0x02, 0x00, 0x04, 0x20, 0x49, 0x01, 0x02, 0x0D, 0x0A])),
    (252, b"\x01\x02\x03", bytes([0x02, 0x00, 0x04, 0xFC, 0x01, 0x02, 0x03, 0x0D, 0x0A])),
    (0x0806, b"", bytes([0x02, 0x00, 0x02, 0x08, 0x06, 0x0D, 0x0A])),
])
def test_frame_build_and_split(cmd, payload, frame):
    assert build_frame(cmd, payload) == frame
    assert Splitter().feed(frame) == [(cmd, payload, frame)]


def test_splitter_noise_partial_frames_and_crlf_in_payload():
    sp = Splitter()
    tricky = build_frame(0x50, b"\x0d\x0a\x02\x00")
    noise = b"\x00\x13\x0d\x0a\xff"          # ends in CR LF but holds no frame
    stream = noise + tricky + build_frame(0x51, b"x")
    got = []
    for i in range(0, len(stream), 3):      # arrives in small pieces
        got += [(c, p) for c, p, _ in sp.feed(stream[i:i + 3])]
    assert got == [(0x50, b"\x0d\x0a\x02\x00"), (0x51, b"x")]
    assert sp.buf == b""
    assert parse_body(b"\x20") is None       # a lone high byte is no command


def test_splitter_buffer_stays_bounded_under_endless_noise():
    sp = Splitter()
    for _ in range(20):
        sp.feed(b"\xaa\x0d\x0a\x02" * 1000)
    assert len(sp.buf) <= sp.max_len
    assert sp.feed(build_frame(0x60, b"ok")) == [(0x60, b"ok", build_frame(0x60, b"ok"))]


# ---- round trip and the system block --------------------------------------------------------------

@pytest.mark.parametrize("cmd, payload, reply", [
    (C.GET_SERIAL_NUMBER, b"", None),                        # filled in from the emulator's serial
    (C.GET_DRIVER_INFO, b"\x00", b"Corra-K_APP_2.1.7\x00"),
    (C.GET_THREADS, b"", b"main 1\nrecv 2\n\x00"),
    (C.SET_SERIAL_NUMBER, b"AB123456", b"\x00"),
    (C.REBOOT, b"\xfa", b"\x00"),
    (C.REBOOT_ON_BOOTLOADER, b"\xfb", b"\x00"),
    (C.RESET_FACTORY, b"", b"\x00"),
])
def test_system_commands_round_trip(emu, client, cmd, payload, reply):
    if reply is None:
        reply = emu.serial.encode()
    assert client.request(cmd, payload) == (cmd, reply)


def test_serial_number_is_written_and_read_back_in_eight_bytes(emu, client):
    client.request(C.SET_SERIAL_NUMBER, b"XY12")
    assert client.request(C.GET_SERIAL_NUMBER) == (C.GET_SERIAL_NUMBER, b"XY12\0\0\0\0")


def test_request_log_holds_exact_frames_in_order(emu, client):
    client.send(C.REBOOT, b"\xfa")
    client.send(0x2049, b"\x01\x02")            # unknown to the firmware: logged, not answered
    client.send(C.GET_SERIAL_NUMBER)
    emu.wait_requests(count=3)
    log = emu.requests()
    assert [(r.cmd, r.payload, r.channel) for r in log] == [
        (C.REBOOT, b"\xfa", "cmd"), (0x2049, b"\x01\x02", "cmd"), (C.GET_SERIAL_NUMBER, b"", "cmd")]
    assert log[1].raw == bytes([0x02, 0x00, 0x04, 0x20, 0x49, 0x01, 0x02, 0x0D, 0x0A])
    assert [c for c, _ in client.frames(count=3)] == [C.REBOOT, C.GET_SERIAL_NUMBER]
    assert emu.requests(C.REBOOT)[0].payload == b"\xfa"


def test_scripted_replies_are_used_once_each_in_order(emu, client):
    emu.script(C.GET_THREADS, b"one", b"two")
    got = [client.request(C.GET_THREADS)[1] for _ in range(3)]
    assert got == [b"one", b"two", b"main 1\nrecv 2\n\x00"]


def test_a_failing_handler_leaves_the_device_serving(emu, client, monkeypatch):
    from emulator import firmware

    def broken(state, payload):
        raise ValueError("bad firmware")
    monkeypatch.setitem(firmware.HANDLERS, 0x99, broken)
    assert client.request(0x99, timeout=0.1) is None
    assert [type(e) for e in emu.errors] == [ValueError]
    assert client.request(C.RESET_FACTORY) == (C.RESET_FACTORY, b"\x00")


# ---- faults ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("arrange, expect", [
    (lambda e: e.status(C.REBOOT, 73), b"\x49"),
    (lambda e: e.short_reply(C.REBOOT, 0), b""),
    (lambda e: e.long_reply(C.REBOOT, b"\x01\x02"), b"\x00\x01\x02"),
    (lambda e: e.status(C.REBOOT, 9, index=3), b"\x00\x00\x00\x09"),   # padded out to the index
])
def test_reply_shape_faults(emu, client, arrange, expect):
    arrange(emu)
    assert client.request(C.REBOOT, b"\xfa") == (C.REBOOT, expect)


def test_status_fault_uses_the_commands_status_position(emu):
    emu.status(C.CHECK_MAC_AND_SET_IP, 7)
    reply = bytes([1, 0xFD, 0, 1, 2])
    emu.script(C.CHECK_MAC_AND_SET_IP, reply)
    sink = []

    class Sink:
        write = sink.append

        def drop(self):
            pass
    emu.device.on_request(C.CHECK_MAC_AND_SET_IP, b"", b"", Sink(), "udp")
    assert sink == [build_frame(C.CHECK_MAC_AND_SET_IP, bytes([1, 0xFD, 7, 1, 2]))]


def test_silence_for_a_number_of_requests(emu, client):
    emu.silence(C.REBOOT, times=2)
    got = [client.request(C.REBOOT, b"\xfa", timeout=0.15) for _ in range(3)]
    assert got == [None, None, (C.REBOOT, b"\x00")]
    assert len(emu.requests(C.REBOOT)) == 3
    assert client.request(C.RESET_FACTORY) == (C.RESET_FACTORY, b"\x00")   # other commands unaffected


def test_answer_only_on_the_nth_try(emu, client):
    emu.answer_on_try(C.GET_SERIAL_NUMBER, 3)
    # A reply may take a while on a busy machine; a time-out of 0.15 s would miss the answered tries.
    got = [client.request(C.GET_SERIAL_NUMBER, timeout=1.0) is not None for _ in range(4)]
    assert got == [False, False, True, True]


def test_late_reply_does_not_hold_up_later_requests(emu, client):
    emu.delay(C.REBOOT, 0.3, times=1)
    t0 = time.monotonic()
    client.send(C.REBOOT, b"\xfa")
    client.send(C.RESET_FACTORY)
    first = client.frames(timeout=1)
    assert first == [(C.RESET_FACTORY, b"\x00")]
    late = client.frames(timeout=1)
    assert late == [(C.REBOOT, b"\x00")] and time.monotonic() - t0 >= 0.28


def test_noise_and_raw_replies_reach_the_wire(emu, client):
    emu.noise(C.REBOOT, b"\x0d\x0a\x02\x99", times=1)
    assert client.request(C.REBOOT, b"\xfa") == (C.REBOOT, b"\x00")
    assert client.bytes_seen.startswith(b"\x0d\x0a\x02\x99\x02")
    emu.raw_reply(C.REBOOT, build_frame(C.REBOOT, b"\x01") + build_frame(C.REBOOT, b"\x02"))
    assert client.request(C.REBOOT, b"\xfa") == (C.REBOOT, b"\x01")
    assert client.frames() == [(C.REBOOT, b"\x02")]
    emu.inject(b"\xaa\xbb" + build_frame(0x77, b"u"))          # unsolicited, between frames
    assert client.frames() == [(0x77, b"u")]


def test_dropped_connection_and_reconnect(emu, client):
    emu.drop_on(C.REBOOT)
    client.send(C.REBOOT, b"\xfa")
    client.sock.settimeout(1)
    assert client.sock.recv(100) == b""                   # closed by the device, no reply
    again = RawClient(emu.ip, emu.cmd_port)
    assert again.request(C.REBOOT, b"\xfa") == (C.REBOOT, b"\x00")
    emu.drop_connections()
    again.sock.settimeout(1)
    assert again.sock.recv(100) == b""
    again.close()


def test_a_device_that_is_off_sends_nothing_and_answers_no_connection(emu, client):
    """Off, the device keeps the host's connection open without a word on it (no reply, no stream, neither
    end nor reset) and lets a connect wait unanswered; as it starts it resets that connection, and refuses
    connects until it has booted."""
    assert emu.wait_connected()
    emu.stream(C.START_CAN, b"\x00\x00\x01", period_ms=5)
    assert client.frames(count=2)
    emu.power_off()
    client.frames(timeout=0.05)  # what was on its way
    client.send(C.GET_SERIAL_NUMBER)
    client.sock.settimeout(0.3)
    with pytest.raises(socket.timeout):
        client.sock.recv(100)
    with pytest.raises(socket.timeout):
        socket.create_connection((emu.ip, emu.cmd_port), timeout=0.3).close()
    booting = threading.Thread(target=emu.power_on, args=(0.5,))
    booting.start()
    with pytest.raises(ConnectionResetError):
        client.sock.recv(100)
    time.sleep(0.1)
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((emu.ip, emu.cmd_port), timeout=0.3)
    booting.join(5)
    again = RawClient(emu.ip, emu.cmd_port)
    assert again.request(C.GET_SERIAL_NUMBER)[0] == C.GET_SERIAL_NUMBER
    again.close()


def test_connections_made_just_before_the_power_is_cut_stay_silent_until_it_starts(emu):
    """A connect returns once the kernel completed the handshake, maybe before the emulator accepted it:
    every such connection sees neither reply nor reset while the device is off, and a reset as it starts."""
    for _ in range(5):
        clients = [socket.create_connection((emu.ip, emu.cmd_port), timeout=2) for _ in range(4)]
        emu.power_off()
        for c in clients:
            c.send(build_frame(C.GET_SERIAL_NUMBER))
        heard, _, _ = select.select(clients, [], [], 0.05)
        assert not heard, f"{len(heard)} of {len(clients)} connections heard from a device that is off"
        emu.power_on(0)
        for c in clients:
            with pytest.raises(ConnectionResetError):
                c.recv(100)
            c.close()


def test_streaming_on_demand_and_stop(emu, client):
    assert emu.wait_connected()
    n = iter(range(1000))
    s = emu.stream(C.START_CAN, lambda st: bytes([0, 0, next(n)]), period_ms=5)
    frames = client.frames(timeout=1, count=5)
    assert [p[2] for _, p in frames] == [0, 1, 2, 3, 4]
    emu.stop_streams()
    sent = s.sent
    time.sleep(0.05)
    assert s.sent == sent


def test_wifi_device_streams_on_its_data_port(make_emulator):
    emu = make_emulator("SkyvaX")
    cmd, data = RawClient(emu.ip, emu.cmd_port), RawClient(emu.ip, emu.data_port)
    assert emu.wait_connected("data")
    emu.stream(C.START_AI_STREAMING, b"\x00\x00\x01\x02", period_ms=2, count=3)
    assert data.frames(count=3) == [(C.START_AI_STREAMING, b"\x00\x00\x01\x02")] * 3
    assert cmd.request(C.GET_SERIAL_NUMBER)[0] == C.GET_SERIAL_NUMBER
    assert cmd.frames(timeout=0.05) == []
    cmd.close()
    data.close()


def test_servers_stop_quickly_and_free_their_address(make_emulator, emu_address):
    from emulator import Emulator
    ip = emu_address()
    emu = Emulator("SkyvaY", ip).start()
    c = RawClient(ip, 7)
    assert emu.wait_connected("cmd")        # accepted, so closing it ends the stream (not a reset)
    t0 = time.monotonic()
    emu.stop()
    assert time.monotonic() - t0 < 0.5
    c.sock.settimeout(1)
    assert c.sock.recv(10) == b""
    with Emulator("SkyvaY", ip):                        # same address again at once
        pass
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((ip, 7), timeout=1)


# ---- discovery ------------------------------------------------------------------------------------

@pytest.fixture
def host_udp():
    """The host's answer socket, on a free port so parallel runs do not fight over 6667."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.5)
    yield s
    s.close()


def broadcast(frame):
    # The loopback broadcast address reaches every responder on this machine and nothing beyond it.
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(frame, ("127.255.255.255", 61557))
    s.close()


def answers(sock, wanted_cmd):
    got = set()
    try:
        while True:
            data, _ = sock.recvfrom(1024)
            got |= {p for c, p, _ in Splitter().feed(data) if c == wanted_cmd}
    except socket.timeout:
        return got


@pytest.mark.host_port
def test_discovery_answers_from_every_device(make_emulator, host_udp):
    port = host_udp.getsockname()[1]
    a = make_emulator("CorraK", reply_port=port)
    b = make_emulator("SkyvaX", reply_port=port)
    broadcast(bytes([0x02, 0x00, 0x02, 0xFC, 0x00, 0x0D, 0x0A]))
    got = answers(host_udp, C.GET_DEVICE_INFO)
    for emu, model in ((a, b"Corra-K"), (b, b"Skyva-X")):
        ip = bytes(int(x) for x in emu.ip.split("."))
        mac = bytes(int(x, 16) for x in emu.state.mac.split(":"))
        assert b"\x01" + ip + b"\xff\xff\xff\x00" + mac + model + b"\x00" in got
        assert emu.requests(C.GET_DEVICE_INFO)[0].channel == "udp"


@pytest.mark.host_port
@pytest.mark.parametrize("to, answered", [
    ("127.255.255.255", True),   # the loopback network's broadcast
    ("127.0.0.1", False),        # another address of this machine: not the device's
])
def test_discovery_listens_only_on_its_network_and_answers_from_its_address(make_emulator, host_udp, to,
                                                                              answered):
    emu = make_emulator("CorraK", reply_port=host_udp.getsockname()[1])
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
    s.sendto(build_frame(C.GET_DEVICE_INFO, b"\x00"), (to, 61557))
    s.close()
    try:
        data, (src, _) = host_udp.recvfrom(1024)
    except socket.timeout:
        data = src = None
    assert (data is not None) == answered
    if answered:
        assert src == emu.ip


@pytest.mark.host_port
def test_check_mac_commands_answer_only_the_addressed_device(make_emulator, host_udp):
    port = host_udp.getsockname()[1]
    a = make_emulator("CorraK", reply_port=port)
    b = make_emulator("CorraM", reply_port=port)
    mac = bytes(int(x, 16) for x in a.state.mac.split(":"))
    broadcast(build_frame(C.CHECK_MAC_AND_SET_IP, bytes([0, 10, 1, 2, 3, 255, 255, 0, 0]) + mac))
    assert answers(host_udp, C.CHECK_MAC_AND_SET_IP) == {bytes([1, 0xFD, 0]) + mac}
    assert (a.state.ip, a.state.mask) == ("10.1.2.3", "255.255.0.0")
    assert b.state.ip == b.ip
    # The reboot request carries its command code between the leading 0 and the MAC address.
    broadcast(build_frame(C.CHECK_MAC_AND_REBOOT, b"\x00" + mac))
    assert answers(host_udp, C.CHECK_MAC_AND_REBOOT) == set()
    broadcast(build_frame(C.CHECK_MAC_AND_REBOOT, b"\x00\xfe" + mac))
    assert answers(host_udp, C.CHECK_MAC_AND_REBOOT) == {bytes([1, 0xFE, 0]) + mac}
    assert (a.state.reboots, b.state.reboots) == (1, 0)


# ---- USB stand-in ---------------------------------------------------------------------------------

import ctypes  # noqa: E402

LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_TIMEOUT = -4, -7


class DeviceDescriptor(ctypes.Structure):
    _fields_ = [(n, t) for n, t in (
        ("bLength", ctypes.c_uint8), ("bDescriptorType", ctypes.c_uint8), ("bcdUSB", ctypes.c_uint16),
        ("bDeviceClass", ctypes.c_uint8), ("bDeviceSubClass", ctypes.c_uint8),
        ("bDeviceProtocol", ctypes.c_uint8), ("bMaxPacketSize0", ctypes.c_uint8),
        ("idVendor", ctypes.c_uint16), ("idProduct", ctypes.c_uint16), ("bcdDevice", ctypes.c_uint16),
        ("iManufacturer", ctypes.c_uint8), ("iProduct", ctypes.c_uint8),
        ("iSerialNumber", ctypes.c_uint8), ("bNumConfigurations", ctypes.c_uint8))]


class LibUSB:
    """The calls the library makes, through ctypes, on a context of its own."""

    def __init__(self, path):
        lib = self.lib = ctypes.CDLL(path)
        P, VP = ctypes.POINTER, ctypes.c_void_p
        lib.libusb_init.argtypes = [P(VP)]
        lib.libusb_exit.argtypes = [VP]
        lib.libusb_get_device_list.argtypes = [VP, P(P(VP))]
        lib.libusb_get_device_list.restype = ctypes.c_ssize_t
        lib.libusb_free_device_list.argtypes = [P(VP), ctypes.c_int]
        lib.libusb_get_device_descriptor.argtypes = [VP, P(DeviceDescriptor)]
        lib.libusb_open.argtypes = [VP, P(VP)]
        lib.libusb_close.argtypes = [VP]
        lib.libusb_get_string_descriptor_ascii.argtypes = [VP, ctypes.c_uint8, ctypes.c_char_p, ctypes.c_int]
        for name in ("kernel_driver_active", "detach_kernel_driver", "claim_interface", "release_interface"):
            getattr(lib, "libusb_" + name).argtypes = [VP, ctypes.c_int]
        lib.libusb_bulk_transfer.argtypes = [VP, ctypes.c_ubyte, ctypes.c_char_p, ctypes.c_int,
                                             P(ctypes.c_int), ctypes.c_uint]
        lib.libusb_error_name.restype = ctypes.c_char_p
        self.ctx = VP()
        assert lib.libusb_init(ctypes.byref(self.ctx)) == 0

    def devices(self):
        """[(vid, pid, serial, product)] of everything on the bus."""
        lst = ctypes.POINTER(ctypes.c_void_p)()
        n = self.lib.libusb_get_device_list(self.ctx, ctypes.byref(lst))
        out = []
        for i in range(n):
            d = DeviceDescriptor()
            self.lib.libusb_get_device_descriptor(lst[i], ctypes.byref(d))
            h = ctypes.c_void_p()
            assert self.lib.libusb_open(lst[i], ctypes.byref(h)) == 0
            out.append((d.idVendor, d.idProduct, self.string(h, d.iSerialNumber), self.string(h, d.iProduct)))
            self.lib.libusb_close(h)
        self.lib.libusb_free_device_list(lst, 1)
        return out

    def open(self, serial):
        lst = ctypes.POINTER(ctypes.c_void_p)()
        n = self.lib.libusb_get_device_list(self.ctx, ctypes.byref(lst))
        found = None
        for i in range(n):
            h = ctypes.c_void_p()
            self.lib.libusb_open(lst[i], ctypes.byref(h))
            if self.string(h, 3) == serial:
                found = h
                break
            self.lib.libusb_close(h)
        self.lib.libusb_free_device_list(lst, 1)
        return found

    def string(self, h, index):
        buf = ctypes.create_string_buffer(256)
        n = self.lib.libusb_get_string_descriptor_ascii(h, index, buf, 256)
        return buf.raw[:n].decode() if n >= 0 else n

    def bulk(self, h, ep, data_or_len, timeout_ms):
        got = ctypes.c_int()
        if ep & 0x80:
            buf = ctypes.create_string_buffer(data_or_len)
            r = self.lib.libusb_bulk_transfer(h, ep, buf, data_or_len, ctypes.byref(got), timeout_ms)
            return r, buf.raw[:got.value]
        r = self.lib.libusb_bulk_transfer(h, ep, data_or_len, len(data_or_len), ctypes.byref(got), timeout_ms)
        return r, got.value

    def close(self):
        self.lib.libusb_exit(self.ctx)


@pytest.fixture
def libusb(usb_bus):
    lib = LibUSB(usb_bus.lib_path)
    yield lib
    lib.close()


def padded(cmd, payload=b""):
    f = build_frame(cmd, payload)
    return f + bytes(max(0, 64 - len(f)))


def test_usb_enumeration_by_vid_pid_and_serial(make_emulator, usb_bus, libusb):
    make_emulator("TalloB", serial="TB000001")
    make_emulator("TalloH", serial="TH000002")
    foreign = usb_bus.plug(None, vid=0x1234, pid=0x0001, serial="XX")
    try:
        devs = libusb.devices()
        assert (0x0483, 0x5750, "TB000001", "Tallo-B") in devs
        assert (0x0483, 0x5750, "TH000002", "Tallo-H") in devs
        assert (0x1234, 0x0001, "XX", "Other device") in devs
        assert libusb.open("TH000002") is not None and libusb.open("NOPE") is None
    finally:
        usb_bus.unplug(foreign)


def test_usb_64_byte_transfers_and_timeouts(make_emulator, usb_bus, libusb):
    emu = make_emulator("TalloC", serial="TC000003")
    h = libusb.open("TC000003")
    assert libusb.bulk(h, 0x01, padded(C.GET_SERIAL_NUMBER), 100) == (0, 64)
    assert libusb.bulk(h, 0x81, 64, 500) == (0, build_frame(C.GET_SERIAL_NUMBER, b"TC000003"))
    assert usb_bus.port("TC000003").out_transfers == [padded(C.GET_SERIAL_NUMBER)]
    assert emu.requests()[0].raw == build_frame(C.GET_SERIAL_NUMBER)   # padding is not part of it

    long_payload = bytes(range(100))
    emu.script(C.GET_THREADS, long_payload)
    libusb.bulk(h, 0x01, padded(C.GET_THREADS), 100)
    frame = build_frame(C.GET_THREADS, long_payload)
    assert [libusb.bulk(h, 0x81, 64, 500) for _ in range(2)] == [(0, frame[:64]), (0, frame[64:])]

    for timeout_ms in (1, 60):
        t0 = time.monotonic()
        assert libusb.bulk(h, 0x81, 64, timeout_ms) == (LIBUSB_ERROR_TIMEOUT, b"")
        assert timeout_ms / 1000 <= time.monotonic() - t0 < timeout_ms / 1000 + 0.3
    libusb.lib.libusb_close(h)


def test_usb_unplug_gives_no_device_and_kernel_driver_detach(make_emulator, usb_bus, libusb):
    emu = make_emulator("TalloG", serial="TG000004")
    usb_bus.port("TG000004").kernel_driver = True
    h = libusb.open("TG000004")
    lib = libusb.lib
    assert lib.libusb_kernel_driver_active(h, 0) == 1
    assert lib.libusb_detach_kernel_driver(h, 0) == 0
    assert lib.libusb_kernel_driver_active(h, 0) == 0
    assert ("detach", "TG000004", 0) in usb_bus.events

    got = []
    reader = threading.Thread(target=lambda: got.append(libusb.bulk(h, 0x81, 64, 0)))  # waits for ever
    reader.start()
    time.sleep(0.05)
    emu.unplug()
    reader.join(2)
    assert got == [(LIBUSB_ERROR_NO_DEVICE, b"")]
    assert libusb.bulk(h, 0x01, padded(C.REBOOT, b"\xfa"), 100)[0] == LIBUSB_ERROR_NO_DEVICE
    assert "TG000004" not in [d[2] for d in libusb.devices()]
    assert lib.libusb_error_name(LIBUSB_ERROR_NO_DEVICE) == b"LIBUSB_ERROR_NO_DEVICE"
    lib.libusb_close(h)
    emu.plug()                                        # back on the bus as a new device
    assert "TG000004" in [d[2] for d in libusb.devices()]


def test_usb_fault_drop_unplugs_the_device(make_emulator, usb_bus, libusb):
    emu = make_emulator("TalloE", serial="TE000005")
    emu.drop_on(C.REBOOT)
    h = libusb.open("TE000005")
    libusb.bulk(h, 0x01, padded(C.REBOOT, b"\xfa"), 100)
    assert libusb.bulk(h, 0x81, 64, 200)[0] == LIBUSB_ERROR_NO_DEVICE
    libusb.lib.libusb_close(h)


def test_pyusb_backend_lists_and_talks_to_the_fake_devices(make_emulator, usb_bus):
    usb_core = pytest.importorskip("usb.core")
    import usb.backend.libusb1 as libusb1
    make_emulator("TalloJ", serial="TJ000006")
    backend = libusb1.get_backend(find_library=lambda name: usb_bus.lib_path)
    if backend is None or backend.lib._name != usb_bus.lib_path:
        # CI runs this test alone in a process of its own (VOZID_PYUSB_ALONE), where it must not skip.
        (pytest.fail if os.environ.get("VOZID_PYUSB_ALONE") else pytest.skip)(
            "PyUSB already holds another libusb in this process")
    found = usb_core.find(backend=backend, find_all=True,
                          custom_match=lambda d: d.idVendor == 0x0483 and d.idProduct == 0x5750)
    assert "TJ000006" in [d.serial_number for d in found]
    dev = usb_core.find(backend=backend, custom_match=lambda d: d.idVendor == 0x0483
                        and d.idProduct == 0x5750 and d.serial_number == "TJ000006")
    assert dev.product == "Tallo-J" and dev[0][(0, 0)].bInterfaceNumber == 0
    dev.write(0x01, padded(C.GET_SERIAL_NUMBER))
    assert bytes(dev.read(0x81, 64, timeout=500)) == build_frame(C.GET_SERIAL_NUMBER, b"TJ000006")
    with pytest.raises(usb_core.USBTimeoutError):
        dev.read(0x81, 64, timeout=1)


# ---- command line and the benchmark responder ----------------------------------------------------

import os  # noqa: E402
import signal  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402

import child_kit  # noqa: E402

TESTS_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def test_command_line_emulator_serves_until_interrupted(emu_address):
    ip = emu_address()
    proc = child_kit.start([sys.executable, "-m", "emulator", "CorraZ", "--ip", ip, "--no-discovery"],
                           cwd=TESTS_DIR, stdout=subprocess.PIPE, text=True)
    try:
        # Port 7 when the emulator may bind it, else the free port it reports.
        line = proc.stdout.readline()
        assert line.startswith(f"address: {ip} (command port ")
        c = RawClient(ip, int(line.split("command port ")[1].rstrip(")\n").split(",")[0]))
        assert c.request(C.GET_DRIVER_INFO, b"\x00") == (C.GET_DRIVER_INFO, b"Corra-Z_APP_2.1.7\x00")
        c.close()
    finally:
        proc.send_signal(2)
        assert proc.wait(5) == 0


def test_command_line_emulator_is_switched_off_and_on_by_the_lines_typed_at_it(emu_address):
    ip = emu_address()
    proc = child_kit.start([sys.executable, "-m", "emulator", "CorraZ", "--ip", ip, "--no-discovery",
                            "--cmd-port", "0"], cwd=TESTS_DIR, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                           text=True)
    try:
        port = int(proc.stdout.readline().split("command port ")[1].rstrip(")\n"))
        assert proc.stdout.readline().startswith("product: ")
        assert proc.stdout.readline().startswith("power: type off, on, or cycle")

        def typed(line, answers):
            proc.stdin.write(line + "\n")
            proc.stdin.flush()
            return [proc.stdout.readline().split(":")[0] for _ in range(answers)]

        c = RawClient(ip, port)
        assert typed("off", 1) == ["off"]
        assert c.request(C.GET_SERIAL_NUMBER, timeout=0.2) is None
        assert typed("on", 2) == ["booting", "on"]
        with pytest.raises(ConnectionResetError):
            c.sock.recv(100)
        c = RawClient(ip, port)
        assert typed("on", 1) == ["on"]  # already on: no reboot, its connections stay open
        assert c.request(C.GET_SERIAL_NUMBER)[0] == C.GET_SERIAL_NUMBER
        assert typed("cycle", 3) == ["off", "booting", "on"]
        proc.stdin.close()  # nothing more to read: it serves on
        c = RawClient(ip, port)
        assert c.request(C.GET_SERIAL_NUMBER)[0] == C.GET_SERIAL_NUMBER and proc.poll() is None
        c.close()
    finally:
        proc.send_signal(2)
        assert proc.wait(5) == 0


def proc_counts(pid):
    """The reads (syscalls) the process made so far, and the times its main thread left a core."""
    with open(f"/proc/{pid}/io") as f:
        reads = next(int(line.split()[1]) for line in f if line.startswith("syscr:"))
    with open(f"/proc/{pid}/status") as f:
        switches = sum(int(line.split()[1]) for line in f if "ctxt_switches:" in line)
    return reads, switches


SPIN_READS = 20  # a loop that reads its ended input makes one a turn: thousands within 0.05 s, on a busy machine too


def test_command_line_emulator_whose_input_is_at_its_end_waits_without_spinning(emu_address):
    """Counted in reads, not CPU seconds: a spin on a starved machine gets little CPU, yet reads at each turn.
    The stretch lasts until its main thread has been on a core a few times, however busy the machine."""
    # Its input at its end from the start (/dev/null), as the README starts it in the background.
    proc = child_kit.start([sys.executable, "-m", "emulator", "CorraZ", "--ip", emu_address(), "--no-discovery",
                            "--cmd-port", "0"], cwd=TESTS_DIR, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                           text=True)
    try:
        while not proc.stdout.readline().startswith("power: "):  # it serves, and reads its input
            assert proc.poll() is None
        reads, switches = proc_counts(proc.pid)
        began = time.monotonic()
        while True:
            time.sleep(0.05)
            read, ran = (now - then for now, then in zip(proc_counts(proc.pid), (reads, switches)))
            took = time.monotonic() - began
            if read > SPIN_READS or (took >= 0.5 and ran >= 3) or took > 10:
                break
        # Waiting, it reads nothing more after it found its input at its end.
        assert read <= SPIN_READS, f"{read} reads in {took:.2f} s"
        assert ran >= 3, f"its main thread was on a core {ran} times in {took:.2f} s"
    finally:
        proc.send_signal(2)
        assert proc.wait(5) == 0


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["ctrl-c", "term"])
def test_command_line_emulator_stops_cleanly_however_soon_it_is_stopped(sig, emu_address):
    """Stopped as soon as it printed its first line, on one busy core: every start ends with exit 0 and
    no traceback."""
    cpu = min(os.sched_getaffinity(0))
    busy = child_kit.start([sys.executable, "-c", "while True: pass"])
    own = os.sched_getaffinity(0)
    try:
        os.sched_setaffinity(busy.pid, {cpu})
        # The test shares the core too: reading the first line then hands the core over to it at once.
        os.sched_setaffinity(0, {cpu})
        for _ in range(10):
            procs = [child_kit.start([sys.executable, "-m", "emulator", "CorraZ", "--ip", emu_address(),
                                      "--no-discovery", "--cmd-port", "0"], cwd=TESTS_DIR, text=True,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE) for _ in range(2)]
            for p in procs:
                assert p.stdout.readline().startswith("address: ")
                p.send_signal(sig)
            for p in procs:
                out, err = p.communicate(timeout=30)
                assert (p.returncode, err) == (0, "")
    finally:
        os.sched_setaffinity(0, own)
        busy.kill()
        busy.wait()


def test_command_line_usb_emulator_prints_how_a_script_reaches_it():
    proc = child_kit.start([sys.executable, "-m", "emulator", "TalloE", "--serial", "TE000777"],
                           cwd=TESTS_DIR, stdout=subprocess.PIPE, text=True)
    try:
        lines = [proc.stdout.readline() for _ in range(3)]
        assert lines[0] == "serial: TE000777\n"
        words = lines[2].split()
        assert words[-2:] == ["python3", "SCRIPT"]
        env = dict(os.environ, **dict(w.split("=", 1) for w in words[:-2]))
        # A sanitized run preloads its runtime already: the stand-in library comes after it.
        env["LD_PRELOAD"] = (os.environ.get("LD_PRELOAD", "") + " " + env["LD_PRELOAD"]).strip()
        script = "import vozid; d = vozid.TalloE(); d.connect('TE000777'); print(d.Sys_getSerialNumber()); d.close()"
        out = child_kit.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=30)
        assert "Connected to TE000777 (Tallo-E)\nTE000777\n" in out.stdout, out.stderr
    finally:
        proc.send_signal(2)
        assert proc.wait(5) == 0


def test_fast_responder_answers_every_frame(tmp_path, emu_address):
    from emulator.fast import FastResponder, build_fast_responder
    exe = build_fast_responder(str(tmp_path), run=child_kit.run)
    with FastResponder(exe, emu_address(), 0, payload=b"\x00\x01", start=child_kit.start) as fr:
        c = RawClient(fr.ip, fr.port)
        c.sock.sendall(b"\xff" + build_frame(C.REBOOT, b"\xfa") + build_frame(0x2049, b"\x01\x02"))
        assert c.frames(count=2) == [(C.REBOOT, b"\x00\x01"), (0x2049, b"\x00\x01")]
        c.close()
