"""Analog input streaming benchmark, as ratios measured in one run:

- decoding 8-channel sample frames into bounded sample queues, against the same rules written in Python
  with NumPy per frame (and the same with the samples read back as lists of volts);
- an emulated device (in a process of its own) streaming at the highest rate of its product while a
  script reads: samples lost, and the CPU time of the library's receiving thread (which decodes) and of
  the whole process, as shares of one core;
- the process's memory over a long stream whose reader keeps up;
- the process's memory while the streaming recipe (examples/ai_streaming.py) logs a long run as it reads,
  against the same run keeping every sample it reads.

    unshare -n sh -c 'ip link set lo up; python3 bench/ai_stream.py [--quick]'
"""
import argparse
import contextlib
import io
import os
import queue
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

IP = "127.0.0.%d" % (100 + os.getpid() % 50)
AI_MAP = {0: [(1, 11)]}
MAX_RATE = 20000
RATIO = 10 / 32768
CHANNELS = 8
SAMPLES_PER_FRAME = 64


def serve(ip):
    """The emulated device: streams its samples at the rate the script sets."""
    from emulator.server import Emulator
    emu = Emulator("CorraK", ip=ip, discovery=False).start()
    emu.state.ai.period_ms = 2
    print(emu.cmd_port, flush=True)
    sys.stdin.read()
    emu.stop()


def board_class():
    import vozid

    class CorraK(vozid.ETHDevice, vozid.AIModule, vozid.AIModule_async):
        def __init__(self):
            vozid.ETHDevice.__init__(self, verbose=False)
            args = (AI_MAP, MAX_RATE, RATIO, CHANNELS, False)
            vozid.AIModule_async.__init__(self, *args)
            vozid.AIModule.__init__(self, *args)

        def close(self, verbose=False):
            vozid.ETHDevice.close(self, verbose)
            self._AI_free()
    return CorraK


def thread_cpu():
    """(CPU seconds of the main thread, of every other thread) of this process."""
    tick = os.sysconf("SC_CLK_TCK")
    main = other = 0.0
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except FileNotFoundError:
            continue
        t = (int(fields[11]) + int(fields[12])) / tick
        if int(tid) == os.getpid():
            main += t
        else:
            other += t
    return main, other


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


# ---- decoding against NumPy per frame ------------------------------------------------------------

def frames(total):
    from emulator.blocks.ai import sample_bytes
    return [sample_bytes(0, first, SAMPLES_PER_FRAME) for first in range(0, total, SAMPLES_PER_FRAME)]


def py_decode(payloads, q):
    """The stream thread's rules with NumPy per frame: signed 16-bit big-endian, times the ratio,
    rounded to 4 places, one list per sample into a bounded queue (dropped when full)."""
    import numpy as np
    for p in payloads:
        for sample in np.round(np.frombuffer(p, dtype=">i2").reshape(-1, CHANNELS) * RATIO, 4).tolist():
            try:
                q.put_nowait(sample)
            except queue.Full:
                pass


def py_read(q, n):
    return [q.get_nowait() for _ in range(min(n, q.qsize()))]


def bench_decode(total):
    import vozid
    data = frames(total)
    head = b"\x00\x00"
    q = queue.Queue(maxsize=1000000)
    t0 = time.perf_counter()
    py_decode(data, q)
    base_decode = time.perf_counter() - t0
    rows = py_read(q, total)
    base_all = time.perf_counter() - t0
    assert len(rows) == total
    del rows, q
    b = board_class()()
    try:
        b.ai_lock.release()
        t0 = time.perf_counter()
        for p in data:
            b._putToDataPool(vozid.START_AI_STREAMING, head + p)
        ours_decode = time.perf_counter() - t0
        got = b.AI_readStreaming(0, total)
        ours_all = time.perf_counter() - t0
        assert len(got) == total and got[-1]
    finally:
        b.close()
    return base_decode, ours_decode, base_all, ours_all


# ---- the emulator streaming at the highest rate ----------------------------------------------------

def expected_first_channel():
    from emulator.blocks.ai import PERIOD, sample_raw
    return [round(((sample_raw(n, 0, 0) + 0x8000) % 0x10000 - 0x8000) * RATIO, 4) for n in range(PERIOD)]


def bench_stream(seconds, memory_seconds):
    from emulator.blocks.ai import PERIOD
    child = subprocess.Popen([sys.executable, __file__, "--serve", IP], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    expected = expected_first_channel()
    try:
        port = int(child.stdout.readline())
        b = board_class()()
        b.connect(IP, port, verbose=False)
        assert b.AI_open(0) == 0 and b.AI_setSamplingRate(0, MAX_RATE) == 0 and b.AI_start(0) == 0
        signal = b.ai_signal_queue_list[0]
        n = 0
        lost = 0

        def read_for(duration, samples=None):
            nonlocal n, lost
            t_end = time.perf_counter() + duration
            while time.perf_counter() < t_end:
                rows = b.AI_readStreaming(0, signal.qsize(), delay=0)
                for row in rows:
                    # Sample n of the stream carries a known first channel: a gap shows a lost sample.
                    while row[0] != expected[n % PERIOD]:
                        lost += 1
                        n += 1
                        if lost > 1000000:
                            raise AssertionError("stream out of step")
                    n += 1
                if samples is not None:
                    samples.append(rss())
                time.sleep(0.01)

        read_for(0.5)
        n0, t0, (m0, o0) = n, time.perf_counter(), thread_cpu()
        read_for(seconds)
        wall = time.perf_counter() - t0
        m1, o1 = thread_cpu()
        rate = (n - n0) / wall
        memory = []
        if memory_seconds:
            read_for(memory_seconds, memory)
        dropped = signal.dropped
        b.AI_stop(0)
        b.AI_close(0)
        b.close()
    finally:
        child.stdin.close()
        child.wait(10)
    return rate, lost, dropped, (o1 - o0) / wall, (m1 - m0 + o1 - o0) / wall, memory


# ---- the streaming recipe over a long run ------------------------------------------------------------

WARM = 10  # seconds: by then the library has made the volts of every raw value the emulator sends, and keeps them


def bench_recipe(seconds):
    """Memory growth a minute, from WARM seconds on, while the streaming recipe reads an emulated Corra-K at
    its own rate (1000 samples a second): `log_through` logging each read to the product's logger as it
    comes, against the baseline of the same reads keeping every sample."""
    sys.path.insert(0, os.path.join(ROOT, "examples"))
    import ai_streaming
    import vozid
    child = subprocess.Popen([sys.executable, __file__, "--serve", IP], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    growth = {}
    try:
        where = (IP, int(child.stdout.readline()))
        with tempfile.TemporaryDirectory() as tmp, contextlib.redirect_stdout(io.StringIO()):
            for how in ("logged", "kept"):  # the baseline last: what it kept is freed, not always given back
                dev, stop, ended, kept = vozid.CorraK(), threading.Event(), threading.Event(), []
                if how == "logged":
                    dev.Logger_openFile(os.path.join(tmp, "run.csv"), verbose=False)
                    reader = threading.Thread(target=ai_streaming.log_through, args=(dev, where, stop, ended))
                else:
                    def keep():
                        try:
                            for got in ai_streaming.read_through(dev, where, stop):
                                kept.extend(got)
                        finally:
                            ended.set()
                    reader = threading.Thread(target=keep)
                reader.start()
                time.sleep(WARM)
                first = rss()
                time.sleep(seconds - WARM)
                growth[how] = (rss() - first) / (seconds - WARM) * 60
                ai_streaming.stop_reader(dev, stop, reader, ended)
                del kept
    finally:
        child.stdin.close()
        child.wait(10)
    return growth


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--serve")
    a = ap.parse_args()
    if a.serve:
        return serve(a.serve)
    total = 64000 if a.quick else 640000
    base, ours, base_all, ours_all = bench_decode(total)
    print(f"decode {total} samples of 8 channels ({SAMPLES_PER_FRAME} per frame): NumPy per frame {base:.3f} s, "
          f"vozid {ours:.3f} s, ratio {base / ours:.1f}x")
    print(f"decode and read back as lists of volts: Python {base_all:.3f} s, vozid {ours_all:.3f} s, "
          f"ratio {base_all / ours_all:.1f}x")
    seconds, memory_seconds = (3, 10) if a.quick else (10, 60)
    rate, lost, dropped, rx, total_cpu, memory = bench_stream(seconds, memory_seconds)
    print(f"stream {MAX_RATE} samples/s for {seconds} s while reading: read {rate:,.0f} samples/s, lost {lost}, "
          f"dropped {dropped}; receiving thread (decoding) {rx:.1%} of one core, whole process {total_cpu:.1%}")
    if memory:
        first, last = memory[len(memory) // 10], memory[-1]
        print(f"memory over {memory_seconds} s of streaming: {first / 2**20:.1f} MB after the first tenth, "
              f"{last / 2**20:.1f} MB at the end, {max(memory) / 2**20:.1f} MB at most "
              f"(growth {(last - first) / 2**20:+.1f} MB)")
    seconds = 20 if a.quick else 70
    growth = bench_recipe(seconds)
    print(f"streaming recipe at 1000 samples/s, {seconds} s a run, memory growth a minute from {WARM} s on: "
          f"samples kept {growth['kept'] / 2**20:+.1f} MB (baseline), logged by log_through "
          f"{growth['logged'] / 2**20:+.1f} MB, ratio {growth['logged'] / growth['kept']:.3f}")


if __name__ == "__main__":
    main()
