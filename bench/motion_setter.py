"""The held read-change-write of the motion register setters, as a ratio against a baseline measured in the
same run: one setter call (hold, record store, register read, write-back) against the same register read
and write-back made with the two chip operations directly, both forms, against the emulated motion chip.

    PYTHONPATH=build/dev python3 bench/motion_setter.py [--quick]
"""
import argparse
import asyncio
import contextlib
import io
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import vozid  # noqa: E402
from emulator.server import Emulator  # noqa: E402

IP = "127.0.0.%d" % (100 + os.getpid() % 50)


class Board(vozid.ETHDevice, vozid.MotionModule, vozid.MotionModule_async):
    def __init__(self):
        vozid.ETHDevice.__init__(self, verbose=False)
        vozid.MotionModule_async.__init__(self, {0: [(1, 5)]})
        vozid.MotionModule.__init__(self, {0: [(1, 5)]})


def setter(b):
    b._Motion_setHomePolarity(0, 1, 1)


def direct(b):
    b._Motion_writeWR2(0, 1, b._Motion_getWR2(0, 1) | 4)


async def setter_async(b):
    await b._Motion_setHomePolarity_async(0, 1, 1)


async def direct_async(b):
    await b._Motion_writeWR2_async(0, 1, (await b._Motion_getWR2_async(0, 1)) | 4)


def per_call(b, fn, rounds, is_async):
    if is_async:
        async def loop(n):
            for _ in range(n):
                await fn(b)

        asyncio.run(loop(20))
        t0 = time.perf_counter()
        asyncio.run(loop(rounds))
    else:
        for _ in range(20):
            fn(b)
        t0 = time.perf_counter()
        for _ in range(rounds):
            fn(b)
    return (time.perf_counter() - t0) / rounds


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer rounds")
    rounds = 200 if ap.parse_args().quick else 1000
    emu = Emulator("Kestrax", ip=IP, discovery=False).start()
    b = Board()
    b.connect(IP, emu.cmd_port, verbose=False)
    try:
        for is_async in (False, True):
            # Interleaved runs, the best of each, so that a busy moment hits both sides alike.
            held, plain = [], []
            for _ in range(3):
                held.append(per_call(b, setter_async if is_async else setter, rounds, is_async))
                plain.append(per_call(b, direct_async if is_async else direct, rounds, is_async))
            print(f"{'async' if is_async else 'blocking'} register setter: {min(held) * 1e6:.0f} us vs the read"
                  f" and write-back alone {min(plain) * 1e6:.0f} us -> ratio {min(held) / min(plain):.2f}")
    finally:
        with contextlib.redirect_stdout(io.StringIO()):
            b.close(verbose=False)
        emu.stop()


if __name__ == "__main__":
    main()
