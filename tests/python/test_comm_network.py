"""Ethernet and Wi-Fi device objects against the emulator: connection life cycle, both exchange forms
with their retry schedules, stale replies, lost connections, motion keys and streaming."""
import asyncio
import errno
import socket
import sys
import time

import pytest

import child_kit
import vozid
from emulator import build_frame

CMD = 0x40  # a command the tests script replies for


class Eth(vozid.ETHDevice, vozid.Packet, vozid.Packet_async):
    pass


class Wifi(vozid.WifiDevice, vozid.Packet, vozid.Packet_async):
    pass


@pytest.fixture
def constants():
    """Shortened time-outs for one test, restored afterwards."""
    saved = {}

    def set_(**kw):
        for k, v in kw.items():
            saved.setdefault(k, getattr(vozid, k))
            setattr(vozid, k, v)

    yield set_
    for k, v in saved.items():
        setattr(vozid, k, v)


@pytest.fixture
def eth(make_emulator):
    emu = make_emulator("CorraK")
    dev = Eth(verbose=False)
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.wait_connected()
    yield emu, dev
    dev.close(verbose=False)


def run(coro):
    return asyncio.run(coro)


def test_life_cycle_lines_and_states(make_emulator, capsys):
    emu = make_emulator("CorraK")
    dev = Eth()
    assert dev.recv_cmd_lock.locked() and dev.recv_cmd_thread.is_alive()
    dev.connect(emu.ip, emu.cmd_port)
    dev.connect("127.0.0.1", emu.cmd_port)  # already connected: nothing happens
    assert dev.ip_addr == emu.ip and dev.connect_status_cmd is True
    dev.disconnect()
    dev.disconnect()
    dev.connect(emu.ip, emu.cmd_port)
    dev.close(verbose=False)
    dev.close()
    assert dev.killed is True and dev.client_cmd is None
    time.sleep(0.05)
    assert not dev.recv_cmd_thread.is_alive()
    assert capsys.readouterr().out.splitlines() == [
        "Opened handle (Eth)",
        f"Connected to {emu.ip} (Eth)",
        f"Disconnected from {emu.ip} (Eth)",
        f"Connected to {emu.ip} (Eth)",
        f"Disconnected from {emu.ip} (Eth)",
    ]


def test_product_identity_follows_the_first_labelled_class(capsys):
    class MyCorra(vozid.ETHDevice, vozid.Packet):
        pass

    vozid.LABEL_DICT["MyCorra"] = "My-Corra"
    try:
        class Scripted(MyCorra):
            pass

        d = Scripted()
        d.close()
    finally:
        del vozid.LABEL_DICT["MyCorra"]
    assert capsys.readouterr().out.splitlines() == ["Opened handle (My-Corra)", "Closed handle (My-Corra)"]


# A failed connect keeps the library's error and carries the system's reason as its cause: (class, connect
# arguments, with "ip" and "cmd" standing for an emulator's address and command port, the reason's errno).
CONNECT_FAILURES = [
    (Eth, ("127.0.0.1", 1), errno.ECONNREFUSED),            # nothing listens on the port
    (Eth, ("224.0.0.1", 7), errno.ENETUNREACH),             # a group address: refused locally, nothing sent
    (Wifi, ("127.0.0.1", 1, 1), errno.ECONNREFUSED),        # the command channel
    (Wifi, ("ip", 1, "cmd"), errno.ECONNREFUSED),           # the data channel, once the command one stands
]


@pytest.mark.parametrize("cls, args, reason", CONNECT_FAILURES)
def test_connect_failures_carry_the_reason(cls, args, reason, constants, make_emulator):
    constants(CONNECTION_TIMEOUT=0.3)
    if "ip" in args:
        emu = make_emulator("SkyvaX")
        args = tuple({"ip": emu.ip, "cmd": emu.cmd_port}.get(a, a) for a in args)
    dev = cls(verbose=False)
    try:
        with pytest.raises(vozid.NetworkConnectionError) as err:
            dev.connect(*args, verbose=False)
        assert (err.value.code, str(err.value)) == (-8002, str(vozid.NetworkConnectionError()))
        assert isinstance(err.value.__cause__, OSError) and err.value.__cause__.errno == reason
        if cls is Eth:
            assert dev.connect_status_cmd is False and dev.recv_cmd_lock.locked()
    finally:
        dev.close(verbose=False)


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_exchange_returns_the_reply_payload(eth, form):
    emu, dev = eth
    emu.script(CMD, b"\x00\x11\x22")
    if form == "blocking":
        reply = dev._echoPacketWithRetry(CMD, [1, 2, 3], timeout=1)
    else:
        reply = run(dev._echoPacketWithRetry_async(CMD, [1, 2, 3]))
    assert reply == b"\x00\x11\x22"
    assert [r.raw for r in emu.requests(CMD)] == [bytes([2, 0, 4, CMD, 1, 2, 3, 13, 10])]


def test_two_byte_commands_and_large_frames(eth):
    emu, dev = eth
    big = bytes(range(256)) * 160  # 40 KiB: LEN above 32767 must still split
    emu.script(0x2050, big)
    assert dev._echoPacketWithRetry(0x2050, [1, 2], timeout=2) == big
    assert emu.requests(0x2050)[0].raw == bytes([2, 0, 4, 0x20, 0x50, 1, 2, 13, 10])


def test_blocking_schedule_on_a_silent_device(eth):
    emu, dev = eth
    emu.silence(CMD)
    t0 = time.monotonic()
    with pytest.raises(vozid.ReceivePacketTimeoutError) as err:
        dev._echoPacketWithRetry(CMD, [], timeout=0.9)
    assert 0.85 < time.monotonic() - t0 < 2.1
    assert err.value.code == -8008
    assert len(emu.requests(CMD)) == vozid.NUM_RETRIES
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        dev._echoPacketWithRetry(CMD, [], timeout=0)
    assert len(emu.requests(CMD)) == vozid.NUM_RETRIES  # no frame for a time-out of 0


def test_async_schedule_on_a_silent_device(eth, constants):
    # Each try may end late on a busy machine, as long as the last one is still sent before the call's end:
    # the final wait after three tries of 0.1 s is the margin, over a second. The requests were all sent
    # when the call raised; the emulator may log the last one a little later.
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.1)
    emu.silence(CMD)
    with pytest.raises(asyncio.TimeoutError):
        run(dev._echoPacketWithRetry_async(CMD, [], 3, 1.5))
    assert len(emu.wait_requests(CMD, 3)) == 3
    # Another key: those three requests may still be answered for a second, and CMD waits for that.
    constants(RETRY_TIMEOUT=0.4)
    emu.silence(CMD + 1)
    with pytest.raises(asyncio.TimeoutError):  # nothing left for a final wait: fails after the tries
        run(dev._echoPacketWithRetry_async(CMD + 1, [], 2, 0.8))
    assert len(emu.requests(CMD + 1)) == 2


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_answer_on_a_later_try(eth, constants, form):
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.5)  # a busy machine's round trip fits in a try: no third one goes out
    emu.answer_on_try(CMD, 2)
    emu.script(CMD, b"\x00\x05", b"\x00\x05")
    if form == "blocking":
        reply = dev._echoPacketWithRetry(CMD, [9], timeout=2.0)
    else:
        reply = run(dev._echoPacketWithRetry_async(CMD, [9], 3, 2.0))
    assert reply == b"\x00\x05"
    assert len(emu.requests(CMD)) == 2


def test_late_reply_in_the_final_async_wait(eth, constants):
    # The three tries are over well before the first reply comes, and it comes well before the call's end.
    emu, dev = eth
    constants(RETRY_TIMEOUT=0.05)
    emu.delay(CMD, 0.6)
    emu.script(CMD, b"\x00\x42", b"\x00\x43", b"\x00\x44", b"\x00\x45")
    assert run(dev._echoPacketWithRetry_async(CMD, [], 3, 1.2)) in (b"\x00\x42", b"\x00\x43", b"\x00\x44")
    assert len(emu.requests(CMD)) == 3


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_stale_reply_is_never_returned_to_the_next_exchange(eth, form):
    emu, dev = eth
    emu.inject(build_frame(CMD, b"\xee\xee"))  # an old answer nobody asked for
    deadline = time.monotonic() + 2
    while CMD not in dev.data_pool_echo and time.monotonic() < deadline:
        time.sleep(0.01)
    emu.script(CMD, b"\x00\x01")
    if form == "blocking":
        assert dev._echoPacketWithRetry(CMD, [], timeout=1) == b"\x00\x01"
    else:
        assert run(dev._echoPacketWithRetry_async(CMD, [])) == b"\x00\x01"


def test_motion_requests_wait_under_their_own_keys(eth):
    emu, dev = eth
    motion = vozid.MOTION

    def answer_after(request_payload, delay):
        return build_frame(motion, bytes(request_payload) + b"\x00")

    # Two requests that differ only in the axis byte; the replies come in the opposite order.
    emu.silence(motion)

    async def main():
        a = asyncio.ensure_future(dev._echoPacketWithRetry_async(motion, [1, 0x27, 1, 0, 0, 0, 0]))
        b = asyncio.ensure_future(dev._echoPacketWithRetry_async(motion, [1, 0x27, 2, 0, 0, 0, 0]))
        await asyncio.sleep(0.05)
        emu.inject(answer_after([1, 0x27, 2], 0))
        emu.inject(answer_after([1, 0x27, 1], 0))
        return await asyncio.gather(a, b)

    ra, rb = run(main())
    assert ra[:3] == bytes([1, 0x27, 1]) and rb[:3] == bytes([1, 0x27, 2])


def test_exchanges_on_one_key_take_turns(eth):
    # Each reply carries its own request's payload, so a resend (a try that ran out under load) cannot
    # hand one call the next one's answer: what is checked is only whose reply each call got and the
    # order and spacing of the turns.
    emu, dev = eth
    delay = 0.05
    emu.delay(CMD, delay)
    emu.mirror(CMD)

    async def main():
        return await asyncio.gather(*[dev._echoPacketWithRetry_async(CMD, [i]) for i in range(6)])

    assert run(main()) == [bytes([i]) for i in range(6)]
    first = {}
    for r in emu.requests(CMD):
        first.setdefault(r.payload, r.time)
    assert list(first) == [bytes([i]) for i in range(6)]
    # A call sends only once the one before it has had its reply, which leaves `delay` after its request.
    times = list(first.values())
    assert all(b - a > delay * 0.8 for a, b in zip(times, times[1:])), times


@pytest.mark.parametrize("reset", [False, True], ids=["closed", "reset"])
def test_lost_connection_is_reported_to_later_requests(eth, reset):
    emu, dev = eth
    emu.drop_connections(reset=reset)
    deadline = time.monotonic() + 2
    while time.monotonic() < deadline:
        try:
            dev._sendPacketWithoutReply(CMD, [])
        except vozid.NetworkConnectionLostError:
            break
        except OSError:
            pass
        time.sleep(0.02)
    else:
        pytest.fail("the lost connection was never reported")
    with pytest.raises(vozid.NetworkConnectionLostError):
        dev._echoPacketWithRetry(CMD, [], timeout=0.3)
    if reset:
        # An aborted socket cannot be shut down any more; it is released all the same.
        with pytest.raises(vozid.NetworkConnectionLostError):
            dev.disconnect(verbose=False)
    else:
        # After an orderly close the shutdown may still succeed (it fails only once our own send has
        # drawn a reset from the peer); either way the socket is released.
        try:
            dev.disconnect(verbose=False)
        except vozid.NetworkConnectionLostError:
            pass
    assert dev.connect_status_cmd is False
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.script(CMD, b"\x00")
    assert dev._echoPacketWithRetry(CMD, [], timeout=1) == b"\x00"


def test_cancelled_exchange_leaves_the_key_usable(eth, constants):
    # The cancelled request is owed a reply: a device that never sends it makes the next exchange wait
    # until that reply can no longer come (a second), and then send once.
    emu, dev = eth
    # Tries of a second: a busy machine's emulator answers the next exchange within its first.
    constants(RETRY_TIMEOUT=1.0)
    emu.silence(CMD, times=1)

    async def main():
        task = asyncio.ensure_future(dev._echoPacketWithRetry_async(CMD, []))
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        emu.script(CMD, b"\x00\x08", b"\x00\x09")
        return await dev._echoPacketWithRetry_async(CMD, [])

    assert run(main()) == b"\x00\x08"
    assert len(emu.requests(CMD)) == 2


def test_prepare_packet_and_its_shared_default(eth):
    _, dev = eth
    assert dev._preparePacket(48) == [2, 0, 1, 48, 13, 10]
    assert dev._preparePacket(252, [1, 2, 3]) == [2, 0, 4, 252, 1, 2, 3, 13, 10]
    assert dev._preparePacket(0x2049, [1, 2]) == [2, 0, 4, 0x20, 0x49, 1, 2, 13, 10]
    assert vozid.Packet_based._preparePacket.__defaults__[0] == []


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_streaming_from_pool(eth, form):
    import queue
    _, dev = eth
    q = queue.Queue()
    for item in ([1, 2], [3], [4, 5]):
        q.put(item)
    if form == "blocking":
        assert dev._getStreamingFromPool(q, 2, 0) == [1, 2, 3]
        assert dev._getStreamingFromPool(q, 5, 0.01) == [4, 5]
        assert dev._getStreamingFromPool(q, -1, 0) == []
    else:
        assert run(dev._getStreamingFromPool_async(q, 2, 99)) == [1, 2, 3]
        assert run(dev._getStreamingFromPool_async(q, -1, 99)) == [4, 5]


def test_wifi_streams_on_the_data_channel(make_emulator, capsys):
    emu = make_emulator("SkyvaX")
    dev = Wifi()
    assert dev.connect(emu.ip, emu.data_port, emu.cmd_port) is True
    emu.wait_connected("data")
    emu.push(vozid.START_CAN, b"\x00\x00\xaa\xbb", channel="data")
    q = dev.data_pool_strm[vozid.START_CAN]
    deadline = time.monotonic() + 2
    while q.qsize() == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert q.get_nowait() == b"\xaa\xbb"
    dev.close(verbose=False)
    assert capsys.readouterr().out.splitlines() == [
        "Opened handle (Wifi)", f"Connected to {emu.ip} (Wifi)", f"Disconnected from {emu.ip} (Wifi)"]


def test_an_unclosed_device_does_not_keep_the_process_alive(make_emulator):
    emu = make_emulator("CorraK")
    code = (f"import vozid\nclass D(vozid.ETHDevice, vozid.Packet): pass\n"
            f"d = D(); d.connect({emu.ip!r}, {emu.cmd_port})\n")
    t0 = time.monotonic()
    out = child_kit.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    assert time.monotonic() - t0 < 10



def test_the_gate_pauses_and_resumes_reception(eth):
    emu, dev = eth
    assert not dev.recv_cmd_lock.locked()
    dev.recv_cmd_lock.acquire()
    assert dev.recv_cmd_lock.locked()
    emu.inject(build_frame(CMD, b"\x01"))
    time.sleep(0.1)
    assert CMD not in dev.data_pool_echo
    dev.recv_cmd_lock.release()
    deadline = time.monotonic() + 2
    while CMD not in dev.data_pool_echo and time.monotonic() < deadline:
        time.sleep(0.01)
    assert dev.data_pool_echo.pop(CMD) == b"\x01"


@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_send_that_finds_the_connection_reset_raises_the_lost_connection(eth, form):
    """The device resets the connection while the receiving thread is not reading: the request's own send
    is the first to find it, and the call raises the lost connection, as the receiving thread would have."""
    emu, dev = eth
    emu.mirror(CMD)
    dev.recv_cmd_lock.acquire()  # the receiving thread reads nothing until released
    try:
        emu.drop_connections(reset=True)
        time.sleep(0.1)  # the reset has reached the host's socket
        with pytest.raises(vozid.NetworkConnectionLostError):
            if form == "blocking":
                dev._echoPacketWithRetry(CMD, [1], 1)
            else:
                run(dev._echoPacketWithRetry_async(CMD, [1], 3, 1))
        # Lost from now on, without another send.
        with pytest.raises(vozid.NetworkConnectionLostError):
            dev._echoPacketWithRetry(CMD, [2], 1)
    finally:
        dev.recv_cmd_lock.release()
