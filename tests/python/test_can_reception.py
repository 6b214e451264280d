"""Reception of the frames the device streams: record decoding, order, reads, the queue bound and its
overflow warning, torn payloads, close while receiving, and ending at exit without a close."""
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
from block_kit import overflow_told, wait_overflow
from can_board import FORMS, TalloF, call, make_board  # noqa: F401
from emulator.blocks.can import record

START_CAN = 49


@pytest.fixture
def started(make_board):
    """A board whose CAN port is open and started; gives (board, emulator, send) where send(records) puts
    frames on the bus and waits until the host has filed them (with `queued`, until its queue holds that
    many: frames pushed just before may still be on their way)."""
    b, emu = make_board()
    assert b.CAN_open(1) == 0 and b.CAN_start(1) == 0
    emu.wait_requests(START_CAN)
    deadline = time.monotonic() + 2
    while not emu.state.can.ports[1].started and time.monotonic() < deadline:
        time.sleep(0.002)

    def send(records, queued=None):
        if queued is None:
            queued = b.can_frame_queue.qsize() + len(records)
        assert emu.state.can.bus(records) == len(records)
        wait_for(lambda: b.can_frame_queue.qsize() >= min(queued, b.can_frame_queue.maxsize))

    return b, emu, send


def wait_for(cond, timeout=3.0):
    end = time.monotonic() + timeout
    while not cond():
        assert time.monotonic() < end, "timed out"
        time.sleep(0.002)


# (record arguments, id, extended, remote, data)
RECORDS = [
    ((0x123, b"\x01\x02\x03"), 0x123, False, False, [1, 2, 3, 0, 0, 0, 0, 0]),
    ((0x7FF, bytes(range(1, 9))), 0x7FF, False, False, list(range(1, 9))),
    ((0, b""), 0, False, False, [0] * 8),
    ((0x1FFFFFFF, b"\xff" * 5, True), 0x1FFFFFFF, True, False, [255] * 5 + [0] * 3),
    ((0x12345678, b"\x11", True, True), 0x12345678, True, True, [0x11] + [0] * 7),
    ((0x2A, b"", False, True), 0x2A, False, True, [0] * 8),
] + [((0x100 + n, bytes(range(n))), 0x100 + n, False, False, list(range(n)) + [0] * (8 - n)) for n in range(9)]


@FORMS
def test_records_decode_in_order(form, started):
    b, emu, send = started
    send([record(*r[0]) for r in RECORDS])
    frames = call(b, form, "CAN_read", 1, -1)
    assert [(type(f), f.id, f.extended_id, f.remote, f.data) for f in frames] == \
        [(vozid.CANFrame,) + r[1:] for r in RECORDS]
    assert str(frames[0]) == "CANFrame(id=291, extended_id=False, remote=False, data=[1, 2, 3, 0, 0, 0, 0, 0])"
    assert frames[0].frame_in_list == list(record(0x123, b"\x01\x02\x03"))
    assert call(b, form, "CAN_read", 1, -1) == []


def test_decoding_honours_a_scripts_record_class(started, monkeypatch):
    b, emu, send = started

    class Tagged(vozid.CANFrame):
        def __init__(self, id_, extended_id=False, remote=False, data=[0] * 8):
            super().__init__(id_, extended_id, remote, data)
            self.tag = "mine"
    monkeypatch.setattr(vozid, "CANFrame", Tagged)
    send([record(5, b"\x07")])
    (f,) = b.CAN_read(1, 1)
    assert type(f) is Tagged and (f.id, f.data[0], f.tag) == (5, 7, "mine")


def test_reads_take_what_is_there(started):
    b, emu, send = started
    send([record(n) for n in range(5)])
    t = time.monotonic()
    assert [f.id for f in b.CAN_read(1, 3, 0.5)] == [0, 1, 2]   # enough queued: no wait
    assert time.monotonic() - t < 0.4
    assert [f.id for f in b.CAN_read(1, 3, 0.05)] == [3, 4]     # fewer: one wait of `delay`, then what is there
    t = time.monotonic()
    assert b.CAN_read(1, 3, 0.2) == []
    assert 0.18 < time.monotonic() - t
    t = time.monotonic()
    assert b.CAN_read(1, 0, 5) == [] and b.CAN_read(1, -1, 5) == []
    assert time.monotonic() - t < 1
    send([record(9)])
    t = time.monotonic()
    assert [f.id for f in asyncio.run(b.CAN_read_async(1, 3, 5))] == [9]  # the async read never waits
    assert time.monotonic() - t < 1


def test_frames_arriving_during_the_wait_are_read(started):
    b, emu, send = started
    threading.Timer(0.05, lambda: emu.state.can.bus([record(1), record(2)])).start()
    assert [f.id for f in b.CAN_read(1, 2, 0.5)] == [1, 2]


@FORMS
@pytest.mark.parametrize("port, num, error", [(2, 1, vozid.CANPortNotAvaliableError),
                                              (1, 2.0, vozid.InputTypeNotCorrectError)])
def test_read_checks(form, port, num, error, started):
    b, emu, send = started
    send([record(1)])
    with pytest.raises(error):
        call(b, form, "CAN_read", port, num)
    assert b.can_frame_queue.qsize() == 1


def test_torn_payload_keeps_whole_records(started):
    b, emu, send = started
    emu.push(START_CAN, bytes((1, 0)) + record(1) + record(2) + b"\x01\x02\x03")
    emu.push(START_CAN, bytes((1, 0)))
    emu.push(START_CAN, bytes((1,)))
    send([record(3)], queued=3)
    assert [f.id for f in b.CAN_read(1, -1)] == [1, 2, 3]


def test_payloads_wait_for_the_gate(make_board):
    b, emu = make_board()
    emu.push(START_CAN, bytes((1, 0)) + record(7) + record(8))
    time.sleep(0.1)
    assert b.CAN_read(1, -1) == []
    assert b.CAN_open(1) == 0
    wait_for(lambda: b.can_frame_queue.qsize() == 2)
    assert [f.id for f in b.CAN_read(1, -1)] == [7, 8]


def test_closed_gate_decodes_nothing_until_the_next_open(started):
    b, emu, send = started
    assert b.CAN_close(1) == 0
    emu.push(START_CAN, bytes((1, 0)) + record(4))
    time.sleep(0.1)
    assert b.CAN_read(1, -1) == []
    emu.state.pin_roles.clear()
    assert b.CAN_open(1) == 0
    wait_for(lambda: b.can_frame_queue.qsize() == 1)
    assert b.CAN_read(1, -1)[0].id == 4


DROPPED = "Warning 570002: Occurrence CAN queue overflow. {} frames dropped."


def told(caught):
    return overflow_told(caught, vozid.CANQueueOverflowWarning)


@pytest.fixture
def bounded(make_board, monkeypatch):
    """A started board whose frame queue holds 10; gives (board, bus) where bus(ids, dropped) puts frames
    of these identifiers on the bus and waits until the queue is full and has dropped that many in all."""
    monkeypatch.setattr(vozid, "QUEUE_SIZE_MAX", 10)
    b, emu = make_board()
    assert b.can_frame_queue.maxsize == 10
    assert b.CAN_open(1) == 0 and b.CAN_start(1) == 0
    wait_for(lambda: emu.state.can.ports[1].started)

    def bus(ids, dropped):
        emu.state.can.bus([record(n) for n in ids])
        wait_overflow(b.can_frame_queue, dropped, 10)

    return b, bus


@FORMS
def test_overflow_is_told_at_the_first_read_then_when_the_episode_ends(form, bounded):
    b, bus = bounded
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bus(range(15), 5)
        # A reader that takes a little of a full queue hears at once.
        assert [f.id for f in call(b, form, "CAN_read", 1, 2)] == [0, 1]
        assert told(caught) == [DROPPED.format(5)]
        bus(range(200, 203), 6)
        call(b, form, "CAN_read", 1, 1)
        assert told(caught) == []     # 9 left: the episode goes on, told once already
        call(b, form, "CAN_read", 1, 4)
        assert told(caught) == [DROPPED.format(1)]     # 5 left, half the bound: the rest, once
        # The oldest were kept; what fitted after the drops follows them.
        assert [f.id for f in call(b, form, "CAN_read", 1, -1)] == [7, 8, 9, 200, 201]
        assert told(caught) == []


def test_close_tells_what_no_read_has_told(bounded):
    b, bus = bounded
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        bus(range(12), 2)
        b.CAN_read(1, 1)
        assert told(caught) == [DROPPED.format(2)]
        bus(range(3), 4)
        b.close()
        assert told(caught) == [DROPPED.format(2)]


def test_two_readers_never_lose_or_repeat_a_frame(started):
    b, emu, send = started
    got, errors = [], []
    done = threading.Event()

    def reader(read):
        try:
            while not done.is_set() or b.can_frame_queue.qsize():
                frames = read()
                got.extend(f.data for f in frames)
                if not frames:
                    time.sleep(0.0005)  # an empty take in a tight loop would starve the other readers
        except Exception as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    reads = [lambda: b.CAN_read(1, 5, 0.001), lambda: b.CAN_read(1, -1, 0),
             lambda: asyncio.run(b.CAN_read_async(1, 3))]
    threads = [threading.Thread(target=reader, args=(r,)) for r in reads]
    for t in threads:
        t.start()
    emu.state.can.generate(20000, seconds=0.5)
    emu.state.can.wait_generator(5)
    emu.state.can.stop_generator()
    # A loaded machine may generate fewer than asked; every frame generated must be read once.
    generated = emu.state.can.generated
    try:
        wait_for(lambda: len(got) >= generated, timeout=10)
    finally:
        done.set()
    for t in threads:
        t.join(5)
    assert not errors
    seq = sorted(int.from_bytes(bytes(d), "big") for d in got)
    assert seq == list(range(generated)) and generated > 1000


def test_close_while_receiving_and_free(started):
    b, emu, send = started
    emu.state.can.generate(50000, seconds=5)
    wait_for(lambda: b.can_frame_queue.qsize() > 100)
    t = time.monotonic()
    assert b.CAN_close(1) == 0
    b.close()
    assert time.monotonic() - t < 2
    emu.state.can.stop_generator()
    assert not b.can_stream_thread.is_alive()
    assert len(b.CAN_read(1, 10)) == 10           # frames already queued can still be read
    b._CAN_free()                                  # a second free is harmless


def test_exit_without_close(usb_lib, make_emulator, tmp_path):
    emu = make_emulator("TalloF")
    script = tmp_path / "forgot.py"
    script.write_text(textwrap.dedent(f"""
        import sys, time
        sys.path.insert(0, {os.path.dirname(__file__)!r})
        from can_board import TalloF
        b = TalloF()
        b.connect({emu.serial!r}, verbose=False)
        assert b.CAN_open(1) == 0 and b.CAN_start(1) == 0
        end = time.monotonic() + 5
        while not b.can_frame_queue.qsize() and time.monotonic() < end:
            time.sleep(0.01)
        print("received", b.can_frame_queue.qsize() > 0)
    """))
    emu.state.can.generate(20000, seconds=None)
    try:
        env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
        out = child_kit.run([sys.executable, str(script)], capture_output=True, text=True, timeout=20, env=env)
    finally:
        emu.state.can.stop_generator()
    assert out.returncode == 0, out.stderr
    assert "received True" in out.stdout


def test_named_views(started):
    b, emu, send = started
    assert b.can_stream_thread.is_alive() and b.can_killed is False
    send([record(1, b"\x05"), record(2)])
    q = b.can_frame_queue
    f = q.get_nowait()
    assert type(f) is vozid.CANFrame and (f.id, f.data[0]) == (1, 5)
    q.put_nowait(vozid.CANFrame(0x7FF, False, True, [9]))
    assert [(g.id, g.remote, g.data[0]) for g in b.CAN_read(1, -1)] == [(2, False, 0), (0x7FF, True, 9)]
    assert q.empty() and not q.full()
    b._CAN_free()
    assert b.can_killed is True and not b.can_stream_thread.is_alive()
    assert b._CANStreamThread(b.can_data_queue) is None  # the loop has ended: returns at once
