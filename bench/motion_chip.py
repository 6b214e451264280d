"""The motion-controller chip operations, each as a ratio against a baseline measured in the same run:
a chip register read through the table-driven path against a system-services read of the same size (both
forms, against the native fast responder), and the time that registering the two chip driver classes adds
to the module import against the whole import.

    PYTHONPATH=build/dev:build/dev/testkit python3 bench/motion_chip.py [--quick]
"""
import argparse
import asyncio
import contextlib
import io
import os
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import vozid  # noqa: E402
from emulator.fast import FastResponder, build_fast_responder  # noqa: E402

IP = "127.0.0.%d" % (150 + os.getpid() % 50)
# Both replies are seven bytes; the chip's repeats the request's port, chip code and axis byte.
CHIP_REPLY = bytes.fromhex("00 3E 02 00 00 12 34")
SYSTEM_REPLY = bytes((124, 12, 14, 13, 15, 0, 0))


class Board(vozid.ETHDevice, vozid.SystemModule, vozid.MotionDriver, vozid.SystemModule_async,
            vozid.MotionDriver_async):
    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.MotionDriver_async.__init__(self)
        vozid.MotionDriver.__init__(self)


def chip_read(b):
    return b._Motion_getWR2(0, 1)


def system_read(b):
    return b.Sys_getRTC()


async def chip_read_async(b):
    return await b._Motion_getWR2_async(0, 1)


async def system_read_async(b):
    return await b.Sys_getRTC_async()


def per_call(exe, payload, fn, rounds, is_async):
    with FastResponder(exe, IP, 0, payload) as fr:
        b = Board()
        b.connect(IP, fr.port, verbose=False)
        try:
            if is_async:
                async def loop(n):
                    for _ in range(n):
                        await fn(b)

                asyncio.run(loop(200))
                t0 = time.perf_counter()
                asyncio.run(loop(rounds))
            else:
                for _ in range(200):
                    fn(b)
                t0 = time.perf_counter()
                for _ in range(rounds):
                    fn(b)
            return (time.perf_counter() - t0) / rounds
        finally:
            with contextlib.redirect_stdout(io.StringIO()):
                b.close(verbose=False)


def read_ratio(exe, rounds, is_async):
    # Interleaved runs, the best of each, so that a busy moment on a shared machine hits both sides alike.
    chip, system = [], []
    for _ in range(3):
        chip.append(per_call(exe, CHIP_REPLY, chip_read_async if is_async else chip_read, rounds, is_async))
        system.append(per_call(exe, SYSTEM_REPLY, system_read_async if is_async else system_read, rounds, is_async))
    return min(chip), min(system)


def import_cost(runs):
    """(registration of the chip driver classes, whole import), the best of `runs` fresh interpreters."""
    code = ("import time; t0 = time.perf_counter(); import vozid; t1 = time.perf_counter();"
            "import _vozid_testkit as kit; ns = dict(vars(vozid)); t2 = time.perf_counter();"
            "kit.bind_motion_driver_classes(ns); t3 = time.perf_counter(); print(t3 - t2, t1 - t0)")
    best = None
    for _ in range(runs):
        out = subprocess.run([sys.executable, "-c", code], check=True, capture_output=True, text=True).stdout
        reg, whole = map(float, out.split())
        best = (reg, whole) if best is None else (min(best[0], reg), min(best[1], whole))
    return best


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    args = ap.parse_args()
    rounds = 2000 if args.quick else 10000
    with tempfile.TemporaryDirectory() as out:
        exe = build_fast_responder(out)
        for is_async in (False, True):
            chip, system = read_ratio(exe, rounds, is_async)
            print(f"{'async' if is_async else 'blocking'} chip register read: {chip * 1e6:.1f} us vs system read"
                  f" of the same size {system * 1e6:.1f} us -> ratio {chip / system:.2f}")
    reg, whole = import_cost(5)
    print(f"chip driver classes add {reg * 1e3:.1f} ms to an import of {whole * 1e3:.1f} ms"
          f" -> {reg / whole * 100:.0f}%")


if __name__ == "__main__":
    main()
