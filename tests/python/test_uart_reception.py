"""UART reception: bytes the device streams per port, kept in a bounded buffer per port until a script reads
them; gates opened and closed by the port operations; overflow; teardown. Both forms."""
import asyncio
import os
import sys
import threading
import time
import warnings

import pytest

import child_kit
import vozid
from block_kit import overflow_told, wait_overflow
from serial_board import CLASSES, FORMS, call, h, make_board, sent  # noqa: F401

RX = vozid.START_UART_READING


def frame_payload(port, data):
    return bytes((port, 0)) + bytes(data)


def wait_queued(board, port, n, timeout=3.0):
    q = board.uart_p1_signal_queue if port == 1 else board.uart_p2_signal_queue
    end = time.monotonic() + timeout
    while q.qsize() < n and time.monotonic() < end:
        time.sleep(0.002)
    return q.qsize()


def test_construction_starts_reception_at_closed_gates():
    b = CLASSES["Board"]()
    assert b.uart_killed is False
    assert b.uart_p1_lock.locked() and b.uart_p2_lock.locked()
    assert b.uart_p1_stream_thread.is_alive() and b.uart_p2_stream_thread.is_alive()
    assert b.uart_p1_signal_queue.qsize() == b.uart_p2_signal_queue.qsize() == 0
    b._UART_free()
    assert b.uart_killed is True
    for t in (b.uart_p1_stream_thread, b.uart_p2_stream_thread):
        t.join(2)
        assert not t.is_alive()
    b._UART_free()   # a second free changes nothing
    assert not b.uart_p1_lock.locked() and not b.uart_p2_lock.locked()
    vozid.ETHDevice.close(b, verbose=False)


@FORMS
def test_bytes_keep_their_order_across_frames(form, make_board):
    board, emu = make_board()
    assert board.UART_open(1) == 0
    for chunk in (b"Hel", b"", b"lo", b"\x80\xff"):
        emu.push(RX, frame_payload(1, chunk))
    emu.push(RX, frame_payload(2, b"other port"))
    assert wait_queued(board, 1, 7) == 7
    assert call(board, form, "UART_read", 1, 2) == ["H", "e"]
    assert call(board, form, "UART_read", 1, -1) == ["l", "l", "o", "\x80", "\xff"]
    assert call(board, form, "UART_read", 1, -1) == []
    assert call(board, form, "UART_read", 2, -1) == []   # port 2 was never opened


@FORMS
def test_what_is_written_comes_back(form, make_board):
    board, emu = make_board()
    assert call(board, form, "UART_open", 2) == 0
    assert call(board, form, "UART_write", 2, "ping") == 0
    assert wait_queued(board, 2, 4) == 4
    assert call(board, form, "UART_read", 2, 10) == list("ping")


# (bytes queued, bytes_to_read, result)
READ_CASES = [
    (b"abc", 0, []),
    (b"abc", 2, ["a", "b"]),
    (b"abc", 3, ["a", "b", "c"]),
    (b"abc", 5, ["a", "b", "c"]),
    (b"abc", -1, ["a", "b", "c"]),
    (b"abc", -7, ["a", "b", "c"]),
    (b"", 4, []),
]


@FORMS
@pytest.mark.parametrize("queued, n, result", READ_CASES)
def test_read_takes_at_most_what_is_asked(form, queued, n, result, make_board):
    board, emu = make_board()
    board.UART_open(1)
    if queued:
        emu.push(RX, frame_payload(1, queued))
        wait_queued(board, 1, len(queued))
    assert call(board, form, "UART_read", 1, n) == result


@FORMS
def test_short_read_waits_its_delay_once(form, make_board):
    board, emu = make_board()
    board.UART_open(1)
    emu.push(RX, frame_payload(1, b"a"))
    wait_queued(board, 1, 1)
    t = time.monotonic()  # before the timer starts: a busy machine may run it before this thread goes on
    threading.Timer(0.05, emu.push, (RX, frame_payload(1, b"bc"))).start()
    assert call(board, form, "UART_read", 1, 3, 1.0) == ["a", "b", "c"]
    assert 0.04 < time.monotonic() - t < 3


@FORMS
@pytest.mark.parametrize("args, error", [
    ((3, 1), vozid.UARTPortNotAvaliableError),
    ((1.0, 1), vozid.InputTypeNotCorrectError),
    ((1, 2.0), vozid.InputTypeNotCorrectError),
    ((3, 2.0), vozid.UARTPortNotAvaliableError),
])
def test_read_argument_errors(form, args, error, make_board):
    board, emu = make_board()
    with pytest.raises(error):
        call(board, form, "UART_read", *args)


def test_read_takes_no_timeout(make_board):
    board, emu = make_board()
    with pytest.raises(TypeError):
        board.UART_read(1, 1, timeout=1)
    with pytest.raises(TypeError):
        board.UART_read_async(1, 1, timeout=1)


def test_frames_without_a_port_of_this_board_are_dropped(make_board):
    board, emu = make_board()
    board.UART_open(1)
    for payload in (b"", b"\x01", frame_payload(3, b"xyz"), frame_payload(0, b"xyz"), frame_payload(1, b"")):
        emu.push(RX, payload)
    emu.push(RX, frame_payload(1, b"ok"))
    assert wait_queued(board, 1, 2) == 2
    assert board.UART_read(1, -1) == ["o", "k"]
    assert board.uart_p2_signal_queue.qsize() == 0


def test_bytes_received_while_closed_wait_for_the_next_open(make_board):
    board, emu = make_board()
    board.UART_open(1)
    emu.push(RX, frame_payload(1, b"ab"))
    wait_queued(board, 1, 2)
    assert board.UART_close(1) == 0
    emu.push(RX, frame_payload(1, b"cd"))
    time.sleep(0.1)
    assert board.uart_p1_data_queue.qsize() == 1   # the frame waits in the port's data queue
    assert board.UART_read(1, -1) == ["a", "b"]
    board.UART_open(1)
    assert wait_queued(board, 1, 2) == 2
    assert board.UART_read(1, -1) == ["c", "d"]


DROPPED = "Warning 560001: Occurrence UART queue overflow. {} bytes dropped."


def told(caught):
    return overflow_told(caught, vozid.UARTQueueOverflowWarning)


@FORMS
def test_overflow_is_told_at_the_first_read_then_when_the_episode_ends(form, make_board, monkeypatch):
    monkeypatch.setattr(vozid, "QUEUE_SIZE_MAX", 100)
    board, emu = make_board()
    board.UART_open(2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for chunk in (range(90), range(90, 130), range(130, 140)):
            emu.push(RX, frame_payload(2, chunk))
        wait_overflow(board.uart_p2_signal_queue, 40, 100)
        # A reader that takes a little of a full buffer hears at once.
        assert [ord(c) for c in call(board, form, "UART_read", 2, 10)] == list(range(10))
        assert told(caught) == [DROPPED.format(40)]
        emu.push(RX, frame_payload(2, range(200, 215)))
        wait_overflow(board.uart_p2_signal_queue, 45, 100)
        call(board, form, "UART_read", 2, 20)
        assert told(caught) == []     # 80 left: the episode goes on, told once already
        call(board, form, "UART_read", 2, 30)
        assert told(caught) == [DROPPED.format(5)]     # 50 left, half the bound: the rest, once
        # The oldest were kept; what fitted after the drops follows them.
        assert [ord(c) for c in call(board, form, "UART_read", 2, -1)] == list(range(60, 100)) + list(range(200, 210))
        assert told(caught) == []
    assert board.uart_p1_signal_queue.qsize() == 0


def test_close_tells_what_no_read_has_told(make_board, monkeypatch):
    monkeypatch.setattr(vozid, "QUEUE_SIZE_MAX", 100)
    board, emu = make_board()
    board.UART_open(1)
    board.UART_open(2)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        emu.push(RX, frame_payload(1, range(110)))
        emu.push(RX, frame_payload(2, range(103)))
        wait_overflow(board.uart_p1_signal_queue, 10, 100)
        wait_overflow(board.uart_p2_signal_queue, 3, 100)
        board.UART_read(1, 1)
        assert told(caught) == [DROPPED.format(10)]
        emu.push(RX, frame_payload(1, range(5)))
        wait_overflow(board.uart_p1_signal_queue, 14, 100)
        board.close(verbose=False)
        # Port 1 what came after its read's warning, port 2 what no read has taken.
        assert told(caught) == [DROPPED.format(4), DROPPED.format(3)]


@FORMS
def test_gates_are_idempotent(form, make_board):
    board, emu = make_board()
    # Closing a port that was never opened, or twice, returns at once.
    t = time.monotonic()
    assert call(board, form, "UART_close", 1) == 0
    assert call(board, form, "UART_close", 1) == 0
    assert time.monotonic() - t < 1
    assert call(board, form, "UART_open", 1) == 0
    # The device lets the port open again (its pins idle again): the release of an open gate is harmless.
    for d, pin in board.uart_dict[1]:
        emu.state.dio.roles(d)[pin] = 1
    assert call(board, form, "UART_open", 1) == 0
    emu.push(RX, frame_payload(1, b"z"))
    assert wait_queued(board, 1, 1) == 1
    assert call(board, form, "UART_read", 1, -1) == ["z"]


def test_close_while_receiving(make_board):
    board, emu = make_board()
    board.UART_open(1)
    board.UART_open(2)
    g1 = emu.state.uart.generate(1, 200_000)
    g2 = emu.state.uart.generate(2, 200_000)
    time.sleep(0.2)
    assert board.UART_close(1) == 0
    time.sleep(0.1)
    got = board.UART_read(1, -1)
    assert [ord(c) for c in got] == [k & 0xFF for k in range(len(got))] and got
    before = board.uart_p2_signal_queue.qsize()
    time.sleep(0.1)
    assert board.uart_p2_signal_queue.qsize() > before   # port 2 goes on receiving
    g1.stop()
    g2.stop()


def test_two_readers_share_the_bytes(make_board):
    board, emu = make_board()
    board.UART_open(1)
    total = 300_000
    gen = emu.state.uart.generate(1, 1_000_000, total=total)
    got = [[], []]
    errors = []

    def reader(k):
        try:
            end = time.monotonic() + 10
            while sum(map(len, got)) < total and time.monotonic() < end:
                got[k].append([ord(c) for c in board.UART_read(1, 997, 0.001)])
        except Exception as exc:   # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=reader, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    gen.stop()
    assert errors == []
    chunks = [c for c in got[0] + got[1] if c]
    # Each read is a run of consecutive bytes; together they are every byte once.
    assert sorted(b for c in chunks for b in c) == sorted(k & 0xFF for k in range(total))
    assert all(c == [(c[0] + k) & 0xFF for k in range(len(c))] for c in chunks)


def test_exit_without_close_ends_the_process(emu_address, tmp_path):
    from emulator.server import Emulator
    emu = Emulator("CorraK", ip=emu_address(), discovery=False).start()
    script = tmp_path / "forgot.py"
    script.write_text(f"""
import sys, time
sys.path.insert(0, {os.path.dirname(__file__)!r})
from serial_board import CLASSES
b = CLASSES["Board"]()
b.connect({emu.ip!r}, {emu.cmd_port}, verbose=False)
b.UART_open(1)
b.UART_open(2)
print("open", time.monotonic(), flush=True)
""")
    try:
        emu.state.uart.generate(1, 100_000)
        # The interpreter may take seconds to start on a busy machine: the exit is timed from the script's end.
        out = child_kit.run([sys.executable, str(script)], capture_output=True, text=True, timeout=60,
                            env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))
        ended = time.monotonic()
        assert out.returncode == 0, out.stderr
        said, at = out.stdout.split()
        assert said == "open"
        assert ended - float(at) < 10
    finally:
        emu.stop()


@FORMS
def test_stop_and_start_reading(form, make_board):
    board, emu = make_board()
    board.UART_open(1)
    emu.wait_requests(RX)
    emu.clear_log()
    assert call(board, form, "UART_stopReading", 1) == 0
    assert not emu.state.uart.reading[1]
    assert call(board, form, "_UART_startReading", 1) == 0
    emu.wait_requests(RX)
    assert emu.state.uart.reading[1]
    assert sent(emu) == [(131, h("01")), (RX, h("01"))]
    emu.silence(131)
    with pytest.raises((vozid.ReceivePacketTimeoutError, asyncio.TimeoutError)):
        if form == "sync":
            board.UART_stopReading(1, timeout=0.1)
        else:
            asyncio.run(asyncio.wait_for(board.UART_stopReading_async(1), 0.2))
