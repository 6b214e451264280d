"""CAN reception benchmark, as ratios measured in one run:

- frames streamed by an emulated device (in a process of its own) at 100,000 frames/s while a script reads:
  frames lost, and the library's CPU time as a share of one core;
- reading frames back (payloads filed, decoded and read as CANFrame objects) against the same rules written
  in Python with a queue of objects;
- the memory a full frame queue at its bound of 1,000,000 frames takes, against the Python queue of objects.

    unshare -n sh -c 'ip link set lo up; python3 bench/can_reception.py [--quick]'
"""
import argparse
import gc
import os
import queue
import resource
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tests"))

IP = "127.0.0.%d" % (150 + os.getpid() % 50)
CAN_MAP = {1: [(1, 4), (1, 5), (2, 0), (2, 1), (2, 2), (2, 3)]}
RECORDS_PER_PAYLOAD = 500


def serve(ip, rate):
    """The emulated device: streams `rate` frames a second while its CAN port is started."""
    from emulator.server import Emulator
    emu = Emulator("CorraK", ip=ip, discovery=False).start()
    emu.state.can.generate(rate)
    print(emu.cmd_port, flush=True)
    sys.stdin.read()
    emu.stop()


def board_class():
    import vozid

    class Board(vozid.ETHDevice, vozid.SystemModule_async, vozid.CANModule_async, vozid.SystemModule,
                vozid.CANModule):
        def __init__(self):
            vozid.ETHDevice.__init__(self, verbose=False)
            vozid.CANModule_async.__init__(self, CAN_MAP)
            vozid.CANModule.__init__(self, CAN_MAP)

        def close(self, verbose=False):
            vozid.ETHDevice.close(self, verbose)
            self._CAN_free()
    return Board


def seq(frame):
    return int.from_bytes(bytes(frame.data), "big")


def cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def bench_stream(seconds, rate):
    child = subprocess.Popen([sys.executable, __file__, "--serve", IP, str(rate)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        port = int(child.stdout.readline())
        b = board_class()()
        b.connect(IP, port, verbose=False)
        assert b.CAN_open(1) == 0 and b.CAN_start(1) == 0
        count = 0
        time.sleep(0.5)
        b.CAN_read(1, -1)
        t0, c0 = time.perf_counter(), cpu()
        first = last = None
        while time.perf_counter() - t0 < seconds:
            frames = b.CAN_read(1, -1)
            if frames:
                # Frame n carries n in its data: the first and last of each read tell whether any was lost.
                first = seq(frames[0]) if first is None else first
                last = seq(frames[-1])
                count += len(frames)
            time.sleep(0.01)
        lost = last - first + 1 - count
        # Reception alone: the frames pile up in the queue while the script does nothing, then are read.
        t1, c1 = time.perf_counter(), cpu()
        time.sleep(min(seconds, 2))
        alone = (cpu() - c1) / (time.perf_counter() - t1)
        frames = b.CAN_read(1, -1)
        assert seq(frames[0]) == last + 1
        lost += seq(frames[-1]) - last - len(frames)
        wall, used = time.perf_counter() - t0, cpu() - c0
        b.CAN_close(1)
        b.close()
    finally:
        child.stdin.close()
        child.wait(10)
    return count / wall, lost, used / wall, alone, b.can_frame_queue.maxsize


# ---- the same rules in Python: a record class, a reception loop putting objects in a bounded queue ----

class PyCANFrame:
    def __init__(self, id_, extended_id=False, remote=False, data=[0] * 8):
        self.id = id_
        self.extended_id = extended_id
        self.remote = remote
        self.data = self.regularizeData(data)
        self.id_in_list = None
        self.frame_in_list = None
        self.setID()

    def regularizeData(self, data):
        data = list(data)[:8]
        return data + [0] * (8 - len(data))

    def setID(self):
        if self.extended_id:
            w = ((self.id & 0x1FFC0000) << 3) | (self.id & 0x3FFFF) | 0x80000
        else:
            w = (self.id << 21) & 0xFFFFFFFF
        if self.remote:
            w |= 0x100000
        self.id_in_list = [(w >> 24) & 0xFF, (w >> 16) & 0xFF, (w >> 8) & 0xFF, w & 0xFF]
        self.frame_in_list = self.id_in_list + self.data

    @classmethod
    def fromU8List(cls, u8_list):
        b = list(u8_list)
        ext, rtr = bool((b[1] >> 3) & 1), bool((b[1] >> 4) & 1)
        if ext:
            v = (b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]
            ident = ((v & 0xFFE00000) >> 3) | (v & 0x3FFFF)
        else:
            ident = ((b[0] << 8) | b[1]) >> 5
        return cls(ident, ext, rtr, b[4:12])


def py_receive(payloads, q):
    import numpy as np
    for p in payloads:
        for row in np.frombuffer(p, dtype=np.uint8).reshape(-1, 12).tolist():
            try:
                q.put_nowait(PyCANFrame.fromU8List(row))
            except queue.Full:
                pass


def py_read(q):
    n = q.qsize()
    return [q.get_nowait() for _ in range(n)]


def payloads(total):
    from emulator.blocks.can import record
    recs = [record(0x100 + (n % 0x600), n.to_bytes(8, "big")) for n in range(RECORDS_PER_PAYLOAD)]
    body = b"".join(recs)
    return [body] * (total // RECORDS_PER_PAYLOAD)


def bench_read(total):
    import vozid
    data = payloads(total)
    t0 = time.perf_counter()
    q = queue.Queue(maxsize=1000000)
    py_receive(data, q)
    frames = py_read(q)
    base = time.perf_counter() - t0
    assert len(frames) == total
    del frames, q
    b = board_class()()
    try:
        b.can_lock.release()
        head = b"\x01\x00"
        t0 = time.perf_counter()
        for p in data:
            b._putToDataPool(vozid.START_CAN, head + p)
        frames = b.CAN_read(1, -1)
        ours = time.perf_counter() - t0
        assert len(frames) == total and frames[1].data == list((1).to_bytes(8, "big"))
    finally:
        b.close()
    return base, ours


def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def memory_of(which):
    """Bytes a full queue adds to a fresh process: ours at the bound, the Python one at a tenth of it, scaled."""
    import vozid
    data = payloads(1000000)
    gc.collect()
    if which == "vozid":
        b = board_class()()
        b.can_lock.release()
        before = rss()
        for p in data:
            b._putToDataPool(vozid.START_CAN, b"\x01\x00" + p)
        assert b.can_frame_queue.qsize() == 1000000
        used = rss() - before
        b.close()
        return used
    before = rss()
    q = queue.Queue(maxsize=1000000)
    py_receive(data[: len(data) // 10], q)
    return (rss() - before) * 10


def bench_memory():
    def run(which):
        out = subprocess.run([sys.executable, __file__, "--memory", which], check=True, capture_output=True,
                             text=True).stdout
        return int(out.split()[-1])
    return run("python"), run("vozid")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--serve", nargs=2)
    ap.add_argument("--memory")
    a = ap.parse_args()
    if a.serve:
        return serve(a.serve[0], int(a.serve[1]))
    if a.memory:
        return print(memory_of(a.memory))
    seconds = 2 if a.quick else 10
    rate, lost, share, alone, bound = bench_stream(seconds, 100000)
    print(f"stream 100000 frames/s for {seconds} s: received {rate:,.0f} frames/s, lost {lost}; CPU as a share "
          f"of one core: {share:.1%} while the script reads every frame, {alone:.1%} for reception alone "
          f"(queue bound {bound})")
    base, ours = bench_read(200000 if a.quick else 1000000)
    print(f"read back: python queue of objects {base:.3f} s, vozid {ours:.3f} s, ratio {base / ours:.1f}x")
    base, ours = bench_memory()
    print(f"full queue of 1,000,000 frames: python objects {base / 2**20:.0f} MB, vozid {ours / 2**20:.1f} MB, "
          f"ratio {base / max(ours, 1):.0f}x")


if __name__ == "__main__":
    main()
