"""Streaming: control requests, decoding of streamed samples (values, order, torn payloads, overflow),
the streaming read with its delay, closing while streaming, and exit without close."""
import asyncio
import os
import sys
import textwrap
import threading
import time
import warnings

import pytest

import child_kit
import vozid
from ai_board import FORMS, call, make_board, sent  # noqa: F401
from block_kit import overflow_told, wait_overflow
from emulator.blocks.ai import sample_bytes, sample_raw

h = bytes.fromhex
R10 = 10 / 32768


def volts(n, cs, ratio=R10):
    return [round(((sample_raw(n, cs, ch) + 0x8000) % 0x10000 - 0x8000) * ratio, 4) for ch in range(8)]


def wait_queued(board, index, n, timeout=5.0):
    deadline = time.monotonic() + timeout
    q = board.ai_signal_queue_list[index]
    while q.qsize() < n:
        assert time.monotonic() < deadline, f"{q.qsize()} of {n} samples decoded"
        time.sleep(0.002)


def push(emu, port, cs, first, count, cmd=vozid.START_AI_STREAMING):
    emu.push(cmd, bytes((port, cs)) + sample_bytes(cs, first, count))


# ---- control ------------------------------------------------------------------------------------

# (product, operation, argument, requests, result)
CONTROL = [
    ("Board", "AI_start", 0, [(182, h("00")), (183, h("00"))], 0),
    ("TalloH", "AI_start", 0, [(182, h("00")), (190, h("00"))], 0),
    ("SkyvaX", "AI_start", 0, [(190, h("00"))], 0),
    ("Tizo", "AI_start", 2, [(182, h("01")), (183, h("01"))], 0),
    ("Board", "AI_stop", 0, [(184, h("00"))], 0),
    ("Tizo", "AI_stop", 4, [(184, h("03"))], 0),
    ("Board", "_AI_openStreaming", 0, [(182, h("00"))], 0),
    ("Board", "_AI_startStreaming", 0, [(183, h("00"))], 0),
    ("Board", "_AI_clearBufferStatus", 0, [(186, h("00"))], 0),
    ("Tizo", "_AI_clearBufferStatus", 2, [(186, h("01"))], 0),
    ("Board", "_AI_readBufferStatus", 0, [(187, h("00"))], [1, 2, 3, 256]),
    ("Tizo", "_AI_readBufferStatus", 4, [(187, h("03"))], [1, 2, 3, 256]),
]


@FORMS
@pytest.mark.parametrize("product, name, port, requests, result", CONTROL)
def test_streaming_control(form, product, name, port, requests, result, make_board):
    board, emu = make_board(product)
    emu.state.ai.buffer_words = [1, 2, 3, 256]
    assert call(board, form, name, port) == result
    assert emu.wait_requests(requests[-1][0], 1)
    assert sent(emu) == requests


@FORMS
@pytest.mark.parametrize("name", ["AI_stop", "_AI_clearBufferStatus"])
def test_stop_and_clear_return_the_firmware_code(form, name, make_board):
    board, emu = make_board("Board")
    emu.state.ai.status = 52
    assert call(board, form, name, 0) == -7017


@FORMS
def test_start_ignores_the_open_status_and_refuses_a_bad_port(form, make_board):
    board, emu = make_board("Board")
    emu.state.ai.status = 52
    assert call(board, form, "AI_start", 0) == 0
    assert emu.wait_requests(vozid.START_AI_STREAMING, 1)
    emu.clear_log()
    with pytest.raises(vozid.AIPortNotAvaliableError):
        call(board, form, "AI_start", 1)
    assert sent(emu) == []


@FORMS
def test_short_replies(form, make_board):
    board, emu = make_board("Board")
    emu.short_reply(vozid.OPEN_AI_STREAMING, 10)
    if form == "sync":
        with pytest.raises(IndexError):
            board._AI_openStreaming(0)
    else:
        assert asyncio.run(board._AI_openStreaming_async(0)) == 0
    emu.short_reply(vozid.CHECK_BUFFER_STATUS, 16)
    with pytest.raises(IndexError):
        call(board, form, "_AI_readBufferStatus", 0)


def test_start_without_an_open_reply_sends_no_start_frame(make_board):
    board, emu = make_board("Board")
    emu.silence(vozid.OPEN_AI_STREAMING)
    with pytest.raises(vozid.ReceivePacketTimeoutError):
        board.AI_start(0, timeout=0.9)   # tries of 0.3 s, each sent on a busy machine too
    assert [r.cmd for r in emu.requests()] == [182, 182, 182]


# ---- decoding and reading -------------------------------------------------------------------------

@FORMS
@pytest.mark.parametrize("product, ratio", [("Board", R10), ("SkyvaX", 5 / 32768)])
def test_streamed_samples_decode_exactly_and_in_order(form, product, ratio, make_board):
    board, emu = make_board(product)
    assert board.AI_open(0) == 0
    assert board.AI_setSamplingRate(0, 4000) == 0
    assert board.AI_start(0) == 0
    wait_queued(board, 0, 300)
    rows = call(board, form, "AI_readStreaming", 0, 300)
    assert rows == [volts(n, 0, ratio) for n in range(300)]


@FORMS
def test_rows_join_the_chip_selects_in_list_order(form, make_board):
    board, emu = make_board("Tizo")
    assert board.AI_open(1) == 0
    assert board.AI_enableCS(1, [2, 0]) == 0
    assert board.AI_start(1) == 0
    wait_queued(board, 0, 100)
    wait_queued(board, 2, 100)
    rows = call(board, form, "AI_readStreaming", 1, 100)
    assert rows == [volts(n, 2) + volts(n, 0) for n in range(100)]


@FORMS
def test_read_rows_from_what_is_queued(form, make_board):
    board, emu = make_board("Tizo")
    board.AI_open(1)
    push(emu, 0, 0, 0, 1)
    push(emu, 0, 1, 0, 2)
    wait_queued(board, 0, 1)
    wait_queued(board, 1, 2)
    board.chip_select_bit = [0, 1]
    assert call(board, form, "AI_readStreaming", 1, 3, delay=0.001) == [volts(0, 0) + volts(0, 1), volts(1, 1), []]
    push(emu, 0, 0, 1, 5)
    wait_queued(board, 0, 5)
    board.chip_select_bit = [0]
    assert call(board, form, "AI_readStreaming", 1, 3) == [volts(n, 0) for n in (1, 2, 3)]
    assert board.ai_signal_queue_list[0].qsize() == 2
    push(emu, 0, 1, 2, 3)
    wait_queued(board, 1, 3)
    board.chip_select_bit = [1, 1]     # a chip select listed twice is read twice per row
    assert call(board, form, "AI_readStreaming", 1, 2) == [volts(2, 1) + volts(3, 1), volts(4, 1)]
    assert call(board, form, "AI_readStreaming", 1, 0) == []
    assert call(board, form, "AI_readStreaming", 1, -2) == []


@pytest.mark.parametrize("form, least, most", [("sync", 0.014, 2.0), ("async", 0.0, 0.01)])
def test_empty_rows_wait_once_per_row_in_the_blocking_form_only(form, least, most, make_board):
    board, emu = make_board("Board")
    t0 = time.monotonic()
    assert call(board, form, "AI_readStreaming", 0, 3, delay=0.005) == [[], [], []]
    assert least <= time.monotonic() - t0 < most


def test_a_sample_arriving_during_the_wait_is_taken_at_once(make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    threading.Timer(0.05, push, (emu, 0, 0, 0, 1)).start()
    t0 = time.monotonic()
    assert board.AI_readStreaming(0, 1, delay=10) == [volts(0, 0)]
    assert time.monotonic() - t0 < 5


@FORMS
@pytest.mark.parametrize("args, error", [
    ((1, 3), vozid.AIPortNotAvaliableError),
    ((0.0, 3), vozid.InputTypeNotCorrectError),
    ((0, 3.0), TypeError),
    ((0, 2**40), MemoryError),  # more rows than memory could ever hold
    ((0, 2**70), OverflowError),
])
def test_read_refuses_bad_arguments_before_taking(form, args, error, make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    push(emu, 0, 0, 0, 2)
    wait_queued(board, 0, 2)
    with pytest.raises(error):
        call(board, form, "AI_readStreaming", *args)
    board.chip_select_bit = [0, 1]     # a chip select without a queue on this product: nothing is lost
    with pytest.raises(vozid.AICSNotAvaliableError):
        call(board, form, "AI_readStreaming", 0, 1)
    assert board.ai_signal_queue_list[0].qsize() == 2


def test_negative_delay_fails_at_the_first_empty_queue(make_board):
    board, emu = make_board("Board")
    with pytest.raises(ValueError):
        board.AI_readStreaming(0, 1, delay=-1)
    assert asyncio.run(board.AI_readStreaming_async(0, 1, delay=-1)) == [[]]


def test_torn_payload_keeps_whole_samples_and_decoding_goes_on(make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    emu.push(vozid.START_AI_STREAMING, b"\x00\x00" + sample_bytes(0, 0, 2) + b"\x01\x02\x03\x04\x05")
    push(emu, 0, 0, 2, 1)
    wait_queued(board, 0, 3)
    assert board.ai_signal_queue_list[0].torn == 1
    assert board.AI_readStreaming(0, 3) == [volts(n, 0) for n in range(3)]


def test_frames_for_a_chip_select_without_a_queue_are_dropped(make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    push(emu, 0, 1, 0, 3)
    push(emu, 2, 0, 0, 3)
    push(emu, 0, 0, 0, 1)
    wait_queued(board, 0, 1)
    assert (183, 0, 1) not in board.data_pool_strm and (183, 2, 0) not in board.data_pool_strm
    assert board.ai_signal_queue_list[0].qsize() == 1


DROPPED = "Warning 520003: Occurrence AI queue overflow. {} samples dropped."


def told(caught):
    return overflow_told(caught, vozid.AIQueueOverflowWarning)


@FORMS
def test_overflow_is_told_at_the_first_read_then_when_the_episode_ends(form, make_board, monkeypatch):
    monkeypatch.setattr(vozid, "QUEUE_SIZE_MAX", 10)
    board, emu = make_board("Board")
    board.AI_open(0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        push(emu, 0, 0, 0, 25)
        wait_overflow(board.ai_signal_queue_list[0], 15, 10)
        # A reader that takes a little of a full queue hears at once.
        assert call(board, form, "AI_readStreaming", 0, 2) == [volts(n, 0) for n in range(2)]
        assert told(caught) == [DROPPED.format(15)]
        push(emu, 0, 0, 25, 3)
        wait_overflow(board.ai_signal_queue_list[0], 16, 10)
        assert call(board, form, "AI_readStreaming", 0, 1) == [volts(2, 0)]
        assert told(caught) == []     # 9 left: the episode goes on, told once already
        call(board, form, "AI_readStreaming", 0, 4)
        assert told(caught) == [DROPPED.format(1)]     # 5 left, half the bound: the rest, once
        # The oldest were kept; what fitted after the drops follows them.
        assert call(board, form, "AI_readStreaming", 0, 5) == [volts(n, 0) for n in (7, 8, 9, 25, 26)]
        assert told(caught) == []


def test_a_queue_s_drops_are_told_to_its_own_reader(make_board, monkeypatch):
    monkeypatch.setattr(vozid, "QUEUE_SIZE_MAX", 4)
    board, emu = make_board("Tizo")
    board.AI_open(1)
    push(emu, 0, 1, 0, 6)
    push(emu, 0, 0, 0, 1)
    wait_overflow(board.ai_signal_queue_list[1], 2, 4)
    wait_queued(board, 0, 1)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        board.chip_select_bit = [0]
        assert board.AI_readStreaming(1, 1) == [volts(0, 0)]
        assert told(caught) == []
        board.chip_select_bit = [1]
        assert board.AI_readStreaming(1, 1) == [volts(0, 1)]
        assert told(caught) == [DROPPED.format(2)]


def test_close_tells_what_no_read_has_told(make_board, monkeypatch):
    monkeypatch.setattr(vozid, "QUEUE_SIZE_MAX", 4)
    board, emu = make_board("CorraK")
    board.AI_open(0)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        push(emu, 0, 0, 0, 10)
        wait_overflow(board.ai_signal_queue_list[0], 6, 4)
        board.AI_readStreaming(0, 1)
        assert told(caught) == [DROPPED.format(6)]
        push(emu, 0, 0, 10, 3)
        wait_overflow(board.ai_signal_queue_list[0], 8, 4)
        board.close(verbose=False)
        board._AI_free()
        assert [(type(w.message), w.message.code) for w in caught] == [(vozid.AIQueueOverflowWarning, 520003)]
        assert told(caught) == [DROPPED.format(2)]


def test_two_readers_share_the_samples_without_error(make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    for first in range(0, 2000, 200):
        push(emu, 0, 0, first, 200)
    wait_queued(board, 0, 2000)
    got, errors = [[], []], []

    def reader(i):
        try:
            while True:
                rows = board.AI_readStreaming(0, 7, delay=0)
                got[i] += [r for r in rows if r]
                if len(rows[-1]) == 0:
                    return
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    expected = [volts(n, 0) for n in range(2000)]
    assert sorted(got[0] + got[1], key=expected.index) == expected
    for part in got:
        assert part == sorted(part, key=expected.index)


def test_a_task_polling_the_async_read_leaves_its_loop_to_other_tasks(make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    push(emu, 0, 0, 0, 5)
    wait_queued(board, 0, 5)

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.01)
                ticks += 1

        task = asyncio.ensure_future(ticker())
        rows, end = [], time.monotonic() + 0.3
        while time.monotonic() < end:
            rows += await board.AI_readStreaming_async(0, 1)
        task.cancel()
        return ticks, rows

    ticks, rows = asyncio.run(main())
    assert ticks >= 3, "the ticker never had the loop"  # about 30 where the loop is free
    assert [r for r in rows if r] == [volts(n, 0) for n in range(5)]


# ---- closing -----------------------------------------------------------------------------------------

@FORMS
def test_close_while_streaming_stops_decoding_and_reopen_loses_nothing(form, make_board):
    board, emu = make_board("Board")
    board.AI_open(0)
    board.AI_setSamplingRate(0, 4000)
    board.AI_start(0)
    wait_queued(board, 0, 50)
    assert call(board, form, "AI_close", 0) == 0
    decoded = board.ai_signal_queue_list[0].qsize()
    time.sleep(0.05)
    assert board.ai_signal_queue_list[0].qsize() == decoded
    assert board.ai_data_queue_list[0].qsize() > 1      # frames wait behind the gate
    assert call(board, form, "AI_open", 0) == 0
    board.AI_stop(0)
    total = board.ai_signal_queue_list[0].qsize()
    assert board.AI_readStreaming(0, total) == [volts(n, 0) for n in range(total)]


def test_close_frees_the_stream(make_board):
    board, emu = make_board("CorraK")
    board.AI_open(0)
    board.AI_start(0)
    wait_queued(board, 0, 5)
    board.close(verbose=False)
    assert board.ai_killed is True
    assert not board.ai_stream_thread.is_alive()
    assert not board.ai_lock.locked()
    board._AI_free()    # again: harmless
    left = board.ai_signal_queue_list[0].qsize()
    assert len(board.AI_readStreaming(0, left)) == left


def test_exit_without_close_ends_the_process(make_emulator):
    emu = make_emulator("CorraK")
    script = textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from ai_board import CLASSES
        board = CLASSES["CorraK"]()
        board.connect({emu.ip!r}, {emu.cmd_port}, verbose=False)
        board.AI_open(0)
        board.AI_setSamplingRate(0, 20000)
        board.AI_start(0)
        time.sleep(0.2)
        assert board.AI_readStreaming(0, 10)[9]
        print("leaving")
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = child_kit.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=30, env=env)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "leaving"
