"""Hostile arguments and schedules that once crashed the process, escaped as errors a script cannot expect,
or were not caught by any test: payload types, frame limits, retry counts, time-out constants read at call
time, quiet life cycles and the data logger's truth tests."""
import asyncio
import time

import numpy as np
import pytest

import vozid

CMD = 0x40


# The Ethernet device class and its fixtures are those of the communication core's tests.
from test_comm_network import Eth, constants, eth  # noqa: E402,F401
from block_kit import Counted, call, connect, product  # noqa: E402


@pytest.mark.parametrize("payload", [
    np.array([1, 2]), np.array([1, 2], dtype=np.uint8), np.array([[1, 2], [3, 4]]), np.array([], dtype=float),
    "é😀", "\udc80", (1, 2), range(3), b"\x01\x02", bytearray(b"\x03"),
])
def test_any_payload_is_built_or_refused_never_crashes(payload):
    try:
        frame = Eth(verbose=False)._preparePacket(0x40, payload)
    except (TypeError, ValueError, vozid.Error):
        return
    assert frame[0] == vozid.CMD_STX and frame[-2:] == [vozid.CMD_CR, vozid.CMD_LF]
    assert len(frame) == 6 + len(payload)


@pytest.mark.parametrize("payload", [np.array([1, 2]), "é😀", "\udc80", {1: 2}, 5])
def test_hostile_payloads_in_every_send(eth, payload):
    emu, dev = eth
    for call in (lambda: dev._sendPacketWithoutReply(CMD, payload),
                 lambda: dev._echoPacketWithRetry(CMD, payload, timeout=0.05),
                 lambda: asyncio.run(dev._sendPacketWithoutReply_async(CMD, payload))):
        try:
            call()
        except (TypeError, ValueError, vozid.Error):
            pass
    emu.script(CMD + 1, b"\x00\x01")
    assert dev._echoPacketWithRetry(CMD + 1, [1], timeout=1) == b"\x00\x01"  # the link still works


@pytest.mark.parametrize("cmd, size", [(0x40, 65534), (0x40, 10**6), (47, 0), (-1, 0), (0x10000, 0)])
def test_frames_the_wire_cannot_carry_are_refused_before_sending(eth, cmd, size):
    emu, dev = eth
    with pytest.raises(vozid.InputDataNotInRangeError):
        dev._sendPacketWithoutReply(cmd, [0] * size)
    dev._sendPacketWithoutReply(0x40, [0] * 65533)  # the largest payload still goes out
    assert [len(r.payload) for r in emu.wait_requests(0x40, 1)] == [65533]


def test_a_payload_no_frame_carries_is_refused_before_it_is_made(eth):
    emu, dev = eth
    payload = Counted(10**6)
    with pytest.raises(vozid.InputDataNotInRangeError):
        dev._sendPacketWithoutReply(CMD, payload)
    assert payload.taken == 0
    with pytest.raises(vozid.InputDataNotInRangeError):
        dev._echoPacketWithRetry(CMD, range(10**12), timeout=0.1)
    assert emu.requests(CMD) == []


# A motion request's reply is told apart by the payload's first three bytes (port, chip code, axis).
MOTION_SHORT = [
    lambda d: d._echoPacket(vozid.MOTION, [1], 1),
    lambda d: d._echoPacket(vozid.MOTION, [], 1),
    lambda d: d._echoPacketWithRetry(vozid.MOTION, [1, 2], 1),
    lambda d: asyncio.run(d._echoPacket_async(vozid.MOTION, [1], 1)),
    lambda d: asyncio.run(d._echoPacketWithRetry_async(vozid.MOTION, b"\x01\x02")),
]


@pytest.mark.parametrize("call", MOTION_SHORT, ids=["one-byte", "empty", "retry", "async", "retry-async"])
def test_a_motion_payload_shorter_than_its_key_is_refused_unsent(eth, call):
    emu, dev = eth
    emu.clear_log()
    with pytest.raises(vozid.InputDataNotInRangeError):
        call(dev)
    assert not emu.log
    emu.script(vozid.MOTION, b"\x00\x01\x02\x03")
    assert dev._echoPacket(vozid.MOTION, [0, 1, 2], 1) == b"\x00\x01\x02\x03"


@pytest.mark.parametrize("cmd", [0x3000, 0x3001, 0x30FF, 0xFF05, 0xFFFF])
def test_codes_the_device_would_read_as_one_byte_codes_are_refused(eth, cmd):
    emu, dev = eth
    with pytest.raises(vozid.InputDataNotInRangeError):
        dev._echoPacketWithRetry(cmd, [1, 2], timeout=0.1)
    with pytest.raises(vozid.InputDataNotInRangeError):
        asyncio.run(dev._sendPacketWithoutReply_async(cmd, [1, 2]))
    dev._sendPacketWithoutReply(0x2FFF, [1, 2])
    assert [(r.cmd, r.payload) for r in emu.wait_requests(None, 1)] == [(0x2FFF, b"\x01\x02")]


@pytest.mark.parametrize("cmd", [48, 0xFF, 0x100, 0x2050, 0x2FFF])
def test_every_code_the_device_reads_as_sent_goes_out(eth, cmd):
    emu, dev = eth
    asyncio.run(dev._sendPacketWithoutReply_async(cmd, [7]))
    assert [(r.cmd, r.payload) for r in emu.wait_requests(None, 1)] == [(cmd, b"\x07")]


@pytest.mark.parametrize("name", ["START_UART_READING", "START_CAN", "QUEUE_SIZE_MAX"])
def test_a_module_constant_replaced_by_a_text_is_the_scripts_type_error(monkeypatch, name):
    # The constant is read where a product is made; a value that native code cannot take is no error of the
    # library's own (RuntimeError) but the script's.
    monkeypatch.setattr(vozid, name, "many")
    with pytest.raises(TypeError) as raised:
        vozid.TalloF()
    assert "cast" not in str(raised.value)


def test_the_largest_serial_number_text_is_refused_not_sent(eth):
    emu, dev = eth
    with pytest.raises(vozid.InputDataNotInRangeError):
        dev._echoPacketWithRetry(vozid.SET_SERIAL_NUMBER, list(b"x" * 10**6), timeout=0.1)
    assert emu.requests(vozid.SET_SERIAL_NUMBER) == []


def test_a_negative_retry_count_never_lengthens_the_async_wait(eth, constants):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.5)
    emu.silence(CMD)
    t0 = time.monotonic()
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(dev._echoPacketWithRetry_async(CMD, [], -255, 0.2))
    assert time.monotonic() - t0 < 10  # a negative count once added 255 tries of 0.5 s to the wait


def test_the_async_final_wait_is_the_rest_of_the_time_out(eth, constants):
    # Ten tries of 0.1 s within 2.0 s: a reply 2.5 s after its request comes too late (a final wait of
    # `timeout - retry` would end at 2.9 s; slow tries on a loaded or sanitized run stretch the rest).
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.1)
    emu.delay(CMD, 2.5)
    emu.script(CMD, *[b"\x00\x09"] * 10)
    with pytest.raises(asyncio.TimeoutError):
        asyncio.run(dev._echoPacketWithRetry_async(CMD, [], 10, 2.0))


@pytest.mark.parametrize("retries", [1, 5])
def test_the_retry_count_is_read_at_call_time(eth, constants, retries):
    emu, dev = eth
    constants(NUM_RETRIES=retries)
    emu.silence(CMD)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacketWithRetry(CMD, [], timeout=0.3 * retries)
    assert len(emu.requests(CMD)) == retries


def test_a_quiet_life_cycle_prints_nothing(make_emulator, capsys):
    emu = make_emulator("CorraK")
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.script(CMD, b"\x00")
    dev._echoPacketWithRetry(CMD, [], timeout=1)
    dev.disconnect(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    dev.disconnect(verbose=False)
    dev.close(verbose=False)
    assert capsys.readouterr().out == ""


class Untrue:
    def __bool__(self):
        raise ZeroDivisionError("no truth")


@pytest.mark.parametrize("kw", [{"clear_old": Untrue()}, {"verbose": Untrue()}])
def test_logger_truth_tests_that_raise_reach_the_script(tmp_path, kw):
    lg = vozid.DataLogger()
    try:
        with pytest.raises(ZeroDivisionError):
            lg.Logger_openFile(str(tmp_path / "a.csv"), **kw)
        assert lg.Logger_openFile(str(tmp_path / "b.csv"), verbose=False) == 0  # the logger still works
    finally:
        lg._Logger_close(False)


def test_a_reply_and_a_try_time_out_together_complete_the_future_once(eth, constants):
    """The loop is held up while both the reply and the end of the try come due: both wake-ups then run
    back to back, and the loop's handler must see no second completion of one future."""
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.2)
    emu.delay(CMD, 0.1)
    emu.script(CMD, b"\x00\x07")
    errors = []

    async def main():
        loop = asyncio.get_running_loop()
        loop.set_exception_handler(lambda loop, ctx: errors.append(ctx))
        loop.call_later(0.05, time.sleep, 0.3)
        return await dev._echoPacketWithRetry_async(CMD, [], 2, 1.0)

    assert asyncio.run(main()) == b"\x00\x07"
    assert errors == []


def test_a_frame_torn_at_every_byte_boundary_is_filed_whole(eth):
    from emulator import build_frame
    emu, dev = eth
    for cmd, payload in [(CMD, b"\x00\x02\x0d\x0a\x02"), (0x1234, bytes(range(40)))]:
        frame = build_frame(cmd, payload)
        for cut in range(1, len(frame)):
            emu.inject(frame[:cut])
            time.sleep(0.002)
            emu.inject(frame[cut:])
            assert dev._getReplyFromPool(cmd, 1) == payload, cut


@pytest.mark.parametrize("cls, name, param", [
    (vozid.NetworkModule, "_setGateway", "gateway : str"), (vozid.NetworkModule, "_setMACAddr", "mac_addr : str"),
    (vozid.NetworkModule_async, "_setGateway_async", "gateway : str"),
    (vozid.NetworkModule_async, "_setMACAddr_async", "mac_addr : str"),
])
def test_the_address_setters_document_their_parameters_and_result(cls, name, param):
    doc = getattr(cls, name).__doc__
    assert param in doc and "status : int" in doc


@pytest.mark.parametrize("attr", ["data_pool_echo", "data_pool_strm", "data_pool_bcst", "recv_cmd_lock",
                                  "recv_cmd_thread"])
def test_native_views_cannot_be_made_empty(attr):
    dev = Eth(verbose=False)
    try:
        T = type(getattr(dev, attr))
        for make in (lambda: T.__new__(T), lambda: T()):
            with pytest.raises(TypeError):
                make()
    finally:
        dev.close(verbose=False)


def test_a_handle_put_on_the_wrong_object_is_refused(make_emulator):
    emu = make_emulator("CorraK")
    a, b = Eth(verbose=False), Eth(verbose=False)
    try:
        device, transport = a._device_core, b.client_cmd._client_core
        b.client_cmd._client_core = device
        with pytest.raises(TypeError, match="not a vozid.transport handle"):
            b.connect(emu.ip, emu.cmd_port, verbose=False)
        a._device_core = transport
        with pytest.raises(TypeError, match="not a vozid.device handle"):
            a._echoPacketWithRetry(CMD, [], timeout=0.1)
    finally:
        for d in (a, b):
            try:
                d.close(verbose=False)
            except TypeError:
                pass


FLOOD_SCRIPT = r"""
import ctypes, gc, socket, threading
import vozid

# The memory held for objects, in MB. Under the address sanitizer, what its allocator handed out and did not
# get back: the resident set there also holds its quarantine of freed blocks and its caches, which fill and
# are given back to the system as the machine runs the threads, megabytes either way. Elsewhere the
# resident set.
try:
    allocated = ctypes.CDLL(None).__sanitizer_get_current_allocated_bytes
    allocated.restype = ctypes.c_size_t
    def level():
        return allocated() / 2**20
except AttributeError:
    def level():
        return int(open("/proc/self/statm").read().split()[1]) * 4096 / 2**20

srv = socket.socket()
srv.bind(("127.0.0.1", 0)); srv.listen(); port = srv.getsockname()[1]
def frame(cmd, payload):
    n = len(payload) + 1
    return bytes([2, n >> 8, n & 255, cmd]) + payload + b"\r\n"
# Streaming frames under many keys and one, as fast as the socket takes them: the same 10 MB to every
# connection, however busy the machine, so that every cycle does the same work.
blob = b"".join(frame(211, bytes(1000)) + frame(129, bytes([i & 255, i >> 8]) + bytes(200)) for i in range(2048))
pumped = threading.Semaphore(0)
def serve():
    while True:
        c, _ = srv.accept()
        def pump(c=c):
            try:
                for _ in range(4):
                    c.sendall(blob)
            except OSError:
                pass
            pumped.release()
        threading.Thread(target=pump, daemon=True).start()
threading.Thread(target=serve, daemon=True).start()

class Dev(vozid.ETHDevice):
    pass

def cycle():
    d = Dev(verbose=False)
    d.connect("127.0.0.1", port, verbose=False)
    assert pumped.acquire(timeout=60)  # the device took in all but what the sockets hold
    d.disconnect(verbose=False)
    d.close(verbose=False)
    del d
    gc.collect()

# The allocator's own levels fill over the first cycles: the level is taken after them, and a leak goes on
# growing from there.
for _ in range(10):
    cycle()
base = level()
for _ in range(20):
    cycle()
print(level() - base)
"""


def test_memory_after_close_returns_to_its_level_under_a_flood():
    import child_kit
    import sys
    out = child_kit.run([sys.executable, "-c", FLOOD_SCRIPT], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert float(out.stdout.strip().splitlines()[-1]) < 8  # MB over 20 cycles


# Replies cut short by the device: every decoder raises the one short-reply error, never reads past the
# reply and never fails inside a conversion. (product, operation, arguments, command, bytes kept)
SHORT_REPLIES = [
    ("Kestrax", "Sys_getPinModeInPort", (1,), vozid.GET_PIN_MODE_OF_SLOT, 1),
    ("Kestrax", "Sys_getPinModeInPort", (1,), vozid.GET_PIN_MODE_OF_SLOT, 3),
    ("Kestrax", "Sys_getRTC", (), vozid.GET_DATE_TIME, 5),
    ("Kestrax", "Net_getIPAddrAndSubmask", (), vozid.GET_IP, 7),
    ("Kestrax", "_Motion_writeRR0", (0,), vozid.MOTION, 6),
    ("Kestrax", "_Motion_getMultiPurposeRegister3", (0, 3), vozid.MOTION, 5),
    ("Kestrax", "_Motion_getWR2", (0, 2), vozid.MOTION, 4),
    ("SkyvaX", "Wifi_readThermo", (), vozid.GET_THERMOMETER, 1),
    ("SkyvaX", "Wifi_readBattery", (), vozid.GET_BATTERY, 0),
    ("SkyvaX", "Wifi_readAcceleration", (), vozid.READ_ACCELERATION, 5),
    ("SkyvaX", "Wifi_getWifiConfiguration", (), vozid.GET_WIFI_CONFIGURATION, 3),
]
SHORT_REPLY_BOARDS = {
    "Kestrax": lambda: product("Kestrax", vozid.ETHDevice, "SystemModule", "NetworkModule", "MotionDriver"),
    "SkyvaX": lambda: product("SkyvaX", vozid.WifiDevice, "SystemAnalogModule", "WifiModule"),
}


@pytest.mark.parametrize("form", ["blocking", "async"])
@pytest.mark.parametrize("name_of, name, args, cmd, kept", SHORT_REPLIES)
def test_a_short_reply_raises_the_one_short_reply_error(make_emulator, form, name_of, name, args, cmd, kept):
    emu = make_emulator(name_of)
    dev = SHORT_REPLY_BOARDS[name_of]()()
    connect(dev, emu)
    try:
        emu.short_reply(cmd, kept)
        with pytest.raises(IndexError, match="reply too short"):
            call(dev, form, name, *args)
    finally:
        dev.close(verbose=False)
