"""Event loops of both kinds side by side on one device: asyncio's own, which the library wakes without the
GIL, and one that cannot watch descriptors, which it wakes through call_soon_threadsafe and so with the GIL.
A burst of replies wakes waiters of both in one go; whichever thread then holds the GIL never waits for the
part of that burst that needs it. A run that hangs can only be ended from outside, so each is a child
process."""
import pytest

from exit_kit import failed_runs, run_script

from test_comm_network import Eth  # noqa: F401

CMD = 0x41  # an echo command: the device's frames of it are replies that nobody asked for
SECONDS = 3  # each run's length; the hang came within 8 s on every run, mostly well under one
RUNS = 3

# Two threads each run a loop whose task waits under CMD while the device sends a frame of it every
# millisecond: asyncio's own loop gives up each wait after a millisecond (its wait ends while the receiving
# thread may still be waking the other loop), the other loop waits for each frame. Each counts its waits.
SCRIPT = """\
import asyncio, sys, threading, time
import vozid


class Eth(vozid.ETHDevice, vozid.Packet, vozid.Packet_async):
    pass


class NoReaders(asyncio.SelectorEventLoop):
    def add_reader(self, *args):
        raise NotImplementedError


dev = Eth(verbose=False)
dev.connect({ip!r}, {port}, verbose=False)
until = time.monotonic() + {seconds}
counts = {{"own": 0, "no_readers": 0}}


async def give_up_often():
    while time.monotonic() < until:
        try:
            await asyncio.wait_for(dev._getReplyFromPool_async({cmd}), 0.001)
        except asyncio.TimeoutError:
            pass
        counts["own"] += 1


async def wait_for_each():
    while time.monotonic() < until:
        await asyncio.wait_for(dev._getReplyFromPool_async({cmd}), 5)
        counts["no_readers"] += 1


def run(loop, main):
    loop.run_until_complete(main())
    loop.close()


threads = [threading.Thread(target=run, args=(asyncio.new_event_loop(), give_up_often)),
           threading.Thread(target=run, args=(NoReaders(), wait_for_each))]
for t in threads:
    t.start()
for t in threads:
    t.join()
dev.close(verbose=False)
assert min(counts.values()) > 0, counts
"""


def test_a_burst_of_wake_ups_for_both_kinds_of_loop_never_hangs(make_emulator):
    emu = make_emulator("CorraK")
    emu.stream(CMD, b"\x01", 1)
    runs = [run_script(SCRIPT.format(ip=emu.ip, port=emu.cmd_port, seconds=SECONDS, cmd=CMD)) for _ in range(RUNS)]
    assert failed_runs(runs, 0, within=SECONDS + 30) == []
