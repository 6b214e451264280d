# Tests of the device emulator itself, through raw sockets and the fake libusb.
import socket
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
    got = [client.request(C.GET_SERIAL_NUMBER, timeout=0.15) is not None for _ in range(4)]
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


def test_streaming_on_demand_and_stop(emu, client):
    deadline = time.monotonic() + 1
    while not emu.connections() and time.monotonic() < deadline:
        time.sleep(0.005)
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
    deadline = time.monotonic() + 1
    while not emu.connections("data") and time.monotonic() < deadline:
        time.sleep(0.005)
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
    t0 = time.monotonic()
    emu.stop()
    assert time.monotonic() - t0 < 0.5
    c.sock.settimeout(1)
    assert c.sock.recv(10) == b""
    with Emulator("SkyvaY", ip):                        # same address again at once
        pass
    with pytest.raises(ConnectionRefusedError):
        socket.create_connection((ip, 7), timeout=1)
