"""Speed and resource benchmarks of the communication core, each as a ratio against a baseline measured in
the same run: request/reply (blocking and async) against raw ping-pongs of the same frames, frame splitting
against a plain Python splitter, idle cost and close latency of a connected device; and how far past its
limit a call that gets no reply ends, the device quiet and streaming (give_up.py).

    python3 bench/run.py [--quick]
"""
import argparse
import asyncio
import os
import random
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

import vozid  # noqa: E402
from emulator.fast import FastResponder, build_fast_responder  # noqa: E402

import give_up  # noqa: E402

IP = "127.0.0.%d" % (200 + os.getpid() % 50)
FRAME = bytes([2, 0, 4, 0x40, 1, 2, 3, 13, 10])


def build(out):
    exe = {"responder": build_fast_responder(out)}
    exe["pingpong"] = os.path.join(out, "pingpong")
    subprocess.run(["g++", "-O2", "-std=c++20", "-o", exe["pingpong"], os.path.join(HERE, "pingpong.cpp")],
                   check=True)
    exe["split"] = os.path.join(out, "split_bench")
    subprocess.run(["g++", "-O2", "-std=c++20", "-I", os.path.join(ROOT, "src"), "-o", exe["split"],
                    os.path.join(HERE, "split_bench.cpp"), os.path.join(ROOT, "src/vozid/comm/native/frame.cpp")],
                   check=True)
    return exe


class Dev(vozid.ETHDevice, vozid.Packet, vozid.Packet_async):
    pass


def bench_blocking(exe, rounds):
    with FastResponder(exe["responder"], IP, 0, b"\x00\x01") as fr:
        raw = float(subprocess.run([exe["pingpong"], IP, str(fr.port), str(rounds)], check=True,
                                   capture_output=True, text=True).stdout)
        d = Dev(verbose=False)
        d.connect(IP, fr.port, verbose=False)
        try:
            for _ in range(200):
                d._echoPacketWithRetry(0x40, [1, 2, 3], timeout=1)
            t0 = time.perf_counter()
            for _ in range(rounds):
                d._echoPacketWithRetry(0x40, [1, 2, 3], timeout=1)
            ours = (time.perf_counter() - t0) / rounds
        finally:
            d.close(verbose=False)
    return raw, ours


class PingPong(asyncio.Protocol):
    def __init__(self):
        self.buf = b""
        self.waiter = None

    def data_received(self, data):
        self.buf += data
        if self.buf.endswith(b"\r\n") and self.waiter and not self.waiter.done():
            self.buf = b""
            self.waiter.set_result(None)


async def raw_async(port, rounds):
    loop = asyncio.get_running_loop()
    transport, proto = await loop.create_connection(PingPong, IP, port)
    t0 = time.perf_counter()
    for _ in range(rounds):
        proto.waiter = loop.create_future()
        transport.write(FRAME)
        await proto.waiter
    per = (time.perf_counter() - t0) / rounds
    transport.close()
    return per


async def ours_async(d, rounds):
    for _ in range(200):
        await d._echoPacketWithRetry_async(0x40, [1, 2, 3])
    t0 = time.perf_counter()
    for _ in range(rounds):
        await d._echoPacketWithRetry_async(0x40, [1, 2, 3])
    return (time.perf_counter() - t0) / rounds


def bench_async(exe, rounds):
    with FastResponder(exe["responder"], IP, 0, b"\x00\x01") as fr:
        raw = asyncio.run(raw_async(fr.port, rounds))
        d = Dev(verbose=False)
        d.connect(IP, fr.port, verbose=False)
        try:
            ours = asyncio.run(ours_async(d, rounds))
        finally:
            d.close(verbose=False)
    return raw, ours


def mixed_traffic(size, seed=1):
    """Frames of one- and two-byte commands with payloads of 0 to 300 bytes, with some noise between."""
    rnd = random.Random(seed)
    parts, total = [], 0
    while total < size:
        n = rnd.randrange(0, 300)
        cmd = rnd.choice([0x40, 0xB7, 0xD0, 0x2050])
        body = (bytes([cmd]) if cmd < 256 else cmd.to_bytes(2, "big")) + rnd.randbytes(n)
        frame = bytes([2]) + len(body).to_bytes(2, "big") + body + b"\r\n"
        if rnd.random() < 0.02:
            frame = rnd.randbytes(rnd.randrange(1, 20)) + frame
        parts.append(frame)
        total += len(frame)
    return b"".join(parts)


def python_split(data, chunk=1536):
    """The splitting rules written plainly in Python, fed in the same chunks."""
    stream = b""
    last_index = 0
    frames = 0
    for off in range(0, len(data), chunk):
        stream += data[off:off + chunk]
        while True:
            e = stream.find(b"\r\n", last_index)
            if e < 0:
                break
            s = stream.find(b"\x02", 0, e)
            while s >= 0 and int.from_bytes(stream[s + 1:s + 3], "big") != e - s - 3:
                s = stream.find(b"\x02", s + 1, e)
            if s < 0:
                last_index = e + 1
                continue
            frames += 1
            stream = stream[e + 2:]
            last_index = 0
    return frames


def bench_split(exe, size):
    with tempfile.TemporaryDirectory() as tmp:
        small, big = os.path.join(tmp, "small"), os.path.join(tmp, "big")
        data = mixed_traffic(size)
        with open(big, "wb") as f:
            f.write(data)
        with open(small, "wb") as f:
            f.write(data[:size // 10])

        def native(path):
            out = subprocess.run([exe["split"], path], check=True, capture_output=True, text=True).stdout.split()
            return float(out[0]), int(out[1])

        t_big, n_native = native(big)
        t_small, _ = native(small)
        t0 = time.perf_counter()
        n_python = python_split(data)
        t_py = time.perf_counter() - t0
    assert n_native == n_python, (n_native, n_python)
    return t_py, t_big, t_small


def bench_idle_and_close(exe):
    with FastResponder(exe["responder"], IP, 0, b"\x00") as fr:
        d = Dev(verbose=False)
        d.connect(IP, fr.port, verbose=False)
        c0, w0 = time.process_time(), time.perf_counter()
        time.sleep(2.0)
        cpu = (time.process_time() - c0) / (time.perf_counter() - w0)
        t0 = time.perf_counter()
        d.close(verbose=False)
        closed = time.perf_counter() - t0
        alive = d.recv_cmd_thread.is_alive()
    return cpu, closed, alive


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer rounds and 10 MB of traffic")
    args = ap.parse_args()
    rounds = 2000 if args.quick else 20000
    size = 10_000_000 if args.quick else 100_000_000
    with tempfile.TemporaryDirectory() as out:
        exe = build(out)
        raw, ours = bench_blocking(exe, rounds)
        print(f"blocking request/reply: {ours * 1e6:.1f} us vs raw C++ ping-pong {raw * 1e6:.1f} us"
              f" -> ratio {ours / raw:.2f}")
        raw, ours = bench_async(exe, rounds)
        print(f"async request/reply: {ours * 1e6:.1f} us vs raw asyncio ping-pong {raw * 1e6:.1f} us"
              f" -> ratio {ours / raw:.2f}")
        t_py, t_big, t_small = bench_split(exe, size)
        print(f"frame splitting of {size / 1e6:.0f} MB: native {t_big:.3f} s vs Python {t_py:.2f} s"
              f" -> {t_py / t_big:.0f}x faster; 10x bytes took {t_big / t_small:.1f}x the time")
        cpu, closed, alive = bench_idle_and_close(exe)
        print(f"idle connected device: {cpu * 100:.2f}% of one core;"
              f" close() took {closed * 1000:.1f} ms, thread alive after: {alive}")
        give_up.report(5 if args.quick else 20, 0.05, out)


if __name__ == "__main__":
    main()
