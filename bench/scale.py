"""Many devices at once: request/reply over 1, 8, 32 and 64 devices, each answered by its own native fast
responder, as ratios against raw clients doing the same exchanges over the same number of connections in the
same run:
- async: `asyncio.gather` of one loop of `Sys_getSerialNumber_async` per device against one loop per
  connection of a plain asyncio protocol client;
- blocking: one thread per device calling `Sys_getSerialNumber` against plain sockets from the same threads;
- a slow (late) and a silent device among 32: the others' aggregate rate beside it against without it.

    python3 bench/scale.py [--quick] [--repeat N] [--counts 1,8,32,64]
"""
import argparse
import asyncio
import os
import socket
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))

import vozid  # noqa: E402
from emulator.fast import FastResponder, build_fast_responder  # noqa: E402

IP = "127.0.0.%d" % (150 + os.getpid() % 50)
SERIAL = b"ZX000042"
CMD = vozid.GET_SERIAL_NUMBER
FRAME = bytes([2, 0, 1, CMD, 13, 10])
REPLY_LEN = 5 + 1 + len(SERIAL)


class Dev(vozid.ETHDevice, vozid.SystemModule_async, vozid.SystemModule):
    pass


def responders(exe, n, delay_ms=0):
    return [FastResponder(exe, IP, 0, SERIAL, delay_ms=delay_ms).start() for _ in range(n)]


def connect(frs):
    devs = []
    for fr in frs:
        d = Dev(verbose=False)
        d.connect(IP, fr.port, verbose=False)
        devs.append(d)
    return devs


# ---- async ------------------------------------------------------------------------------------------

class Client(asyncio.Protocol):
    def __init__(self):
        self.buf = b""
        self.waiter = None

    def data_received(self, data):
        self.buf += data
        if len(self.buf) >= REPLY_LEN and self.waiter and not self.waiter.done():
            self.buf = self.buf[REPLY_LEN:]
            self.waiter.set_result(None)


async def raw_loop(transport, proto, rounds):
    loop = asyncio.get_running_loop()
    for _ in range(rounds):
        proto.waiter = loop.create_future()
        transport.write(FRAME)
        await proto.waiter


async def raw_async(frs, rounds):
    loop = asyncio.get_running_loop()
    conns = [await loop.create_connection(Client, IP, fr.port) for fr in frs]
    await asyncio.gather(*(raw_loop(t, p, 20) for t, p in conns))
    t0 = time.perf_counter()
    await asyncio.gather(*(raw_loop(t, p, rounds) for t, p in conns))
    dt = time.perf_counter() - t0
    for t, _ in conns:
        t.close()
    return len(frs) * rounds / dt


async def our_loop(d, rounds):
    for _ in range(rounds):
        if await d.Sys_getSerialNumber_async() != "ZX000042":
            raise AssertionError("a reply reached the wrong caller")


async def ours_async(devs, rounds):
    await asyncio.gather(*(our_loop(d, 20) for d in devs))
    t0 = time.perf_counter()
    await asyncio.gather(*(our_loop(d, rounds) for d in devs))
    return len(devs) * rounds / (time.perf_counter() - t0)


# ---- blocking ---------------------------------------------------------------------------------------

def in_threads(work, items):
    """Runs work(item) in one thread per item, all released at once; the wall time from release to the end."""
    gate = threading.Barrier(len(items) + 1)
    errors = []

    def body(item):
        gate.wait()
        try:
            work(item)
        except BaseException as exc:  # noqa: BLE001 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=body, args=(it,)) for it in items]
    for t in threads:
        t.start()
    gate.wait()
    t0 = time.perf_counter()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return time.perf_counter() - t0


def raw_blocking(frs, rounds):
    socks = [socket.create_connection((IP, fr.port)) for fr in frs]
    for s in socks:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def work(s):
        for _ in range(rounds):
            s.sendall(FRAME)
            got = 0
            while got < REPLY_LEN:
                got += len(s.recv(256))

    dt = in_threads(work, socks)
    for s in socks:
        s.close()
    return len(frs) * rounds / dt


def ours_blocking(devs, rounds):
    def work(d):
        for _ in range(rounds):
            if d.Sys_getSerialNumber() != "ZX000042":
                raise AssertionError("a reply reached the wrong caller")

    in_threads(lambda d: [d.Sys_getSerialNumber() for _ in range(20)], devs)
    return len(devs) * rounds / in_threads(work, devs)


# ---- one slow device among many ---------------------------------------------------------------------

async def others_async(devs, odd, rounds):
    """The aggregate rate of `devs` while `odd` (if any) is asked in a loop beside them."""
    stop = asyncio.Event()

    async def odd_loop():
        while not stop.is_set():
            try:
                await odd.Sys_getSerialNumber_async()
            except asyncio.TimeoutError:
                pass

    side = asyncio.ensure_future(odd_loop()) if odd else None
    await asyncio.sleep(0.05)
    rate = await ours_async(devs, rounds)
    stop.set()
    if side:
        side.cancel()
        await asyncio.gather(side, return_exceptions=True)
    return rate


def others_blocking(devs, odd, rounds):
    stop = threading.Event()

    def odd_loop():
        while not stop.is_set():
            try:
                odd.Sys_getSerialNumber(timeout=0.3)
            except vozid.ReceivePacketTimeoutError:
                pass

    side = threading.Thread(target=odd_loop) if odd else None
    if side:
        side.start()
        time.sleep(0.05)
    try:
        return ours_blocking(devs, rounds)
    finally:
        stop.set()
        if side:
            side.join()


# ---- driver -----------------------------------------------------------------------------------------

def close_all(devs, frs):
    for d in devs:
        d.disconnect(verbose=False)
        d.close(verbose=False)
    for fr in frs:
        fr.stop()


def ratio_of(pairs):
    """raw/ours from alternating short runs: the median of their ratios, and the range."""
    r = sorted(raw / ours for raw, ours in pairs)
    return r[len(r) // 2], r[0], r[-1]


def fmt(name, pairs):
    med, lo, hi = ratio_of(pairs)
    ours = sorted(o for _, o in pairs)[len(pairs) // 2]
    raw = sorted(r for r, _ in pairs)[len(pairs) // 2]
    return f"{name} {ours:7.0f}/s vs raw {raw:7.0f}/s -> ratio {med:.2f} ({lo:.2f}..{hi:.2f})"


def run_counts(exe, counts, total, repeat):
    rates = {}
    for n in counts:
        rounds = max(50, total // n)
        frs = responders(exe, n)
        devs = connect(frs)
        try:
            a, b = [], []
            for _ in range(repeat):
                a.append((asyncio.run(raw_async(frs, rounds)), asyncio.run(ours_async(devs, rounds))))
                b.append((raw_blocking(frs, rounds), ours_blocking(devs, rounds)))
            rates[n] = a
            print(f"{n:3d} devices: " + fmt("async", a) + "; " + fmt("blocking", b), flush=True)
        finally:
            close_all(devs, frs)
    if 1 in rates and 8 in rates:
        med = lambda xs: sorted(xs)[len(xs) // 2]  # noqa: E731
        g_raw = med([r for r, _ in rates[8]]) / med([r for r, _ in rates[1]])
        g_ours = med([o for _, o in rates[8]]) / med([o for _, o in rates[1]])
        print(f"async aggregate rate from 1 to 8 devices: ours x{g_ours:.2f}, raw asyncio x{g_raw:.2f}")


def run_odd(exe, total, repeat, n=32):
    rounds = max(50, total // n)
    frs = responders(exe, n - 1)
    odd_frs = {"slow (20 ms)": responders(exe, 1, 20), "silent": responders(exe, 1, 10**9)}
    devs = connect(frs)
    odd = {k: connect(v)[0] for k, v in odd_frs.items()}
    try:
        for kind, od in odd.items():
            a, b = [], []
            for _ in range(repeat):
                a.append((asyncio.run(others_async(devs, None, rounds)), asyncio.run(others_async(devs, od, rounds))))
                b.append((others_blocking(devs, None, rounds), others_blocking(devs, od, rounds)))
            (ma, la, ha), (mb, lb, hb) = ratio_of(a), ratio_of(b)
            print(f"{kind} device among {n}: the others' rate without it / beside it: async {ma:.2f}"
                  f" ({la:.2f}..{ha:.2f}), blocking {mb:.2f} ({lb:.2f}..{hb:.2f})", flush=True)
    finally:
        close_all(devs + list(odd.values()), frs + [f for v in odd_frs.values() for f in v])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true", help="fewer exchanges")
    ap.add_argument("--repeat", type=int, default=5, help="alternating runs per case (a loaded machine wants more)")
    ap.add_argument("--counts", default="1,8,32,64", help="device counts")
    ap.add_argument("--no-odd", action="store_true", help="leave out the slow and silent device cases")
    args = ap.parse_args()
    total = 2000 if args.quick else 8000
    with tempfile.TemporaryDirectory() as out:
        exe = build_fast_responder(out)
        run_counts(exe, [int(c) for c in args.counts.split(",")], total, args.repeat)
        if not args.no_odd:
            run_odd(exe, total, args.repeat)


if __name__ == "__main__":
    main()
