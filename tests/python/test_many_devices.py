"""Many devices at once, both forms: every reply reaches its own caller while replies of eight devices (one of
them slow) arrive together, and a silent device's time-out does not hold the others up."""
import asyncio
import threading

import pytest

import vozid
from system_kit import PRODUCTS, form  # noqa: F401

DEVICES = 8
ROUNDS = 20  # per caller; two callers per device: a few hundred exchanges in all


@pytest.fixture
def fleet(make_emulator):
    """Eight connected devices with serial numbers of their own; the fourth answers 20 ms late."""
    cls = PRODUCTS["CorraK"]()
    devs = []
    for i in range(DEVICES):
        emu = make_emulator("CorraK", serial="SCALE%03d" % i)
        if i == 3:
            emu.delay(vozid.GET_SERIAL_NUMBER, 0.02)
            emu.delay(vozid.GET_DRIVER_INFO, 0.02)
        d = cls(verbose=False)
        d.connect(emu.ip, emu.cmd_port, verbose=False)
        emu.clear_log()
        devs.append((d, "SCALE%03d" % i, emu))
    yield devs
    for d, _, _ in devs:
        d.close(verbose=False)


def callers(d, serial):
    """What each device's two callers ask, with what only that device's own reply can give."""
    return [("Sys_getSerialNumber", serial), ("Sys_getDriverInfo", ["Corra-K", "APP", "2.1.7"])]


def run_async(devs):
    async def loop(d, name, want):
        for _ in range(ROUNDS):
            assert await getattr(d, name + "_async")() == want
        return ROUNDS

    async def main():
        # A wake-up lost on the way to the loop would leave its caller waiting for the retry timer (made
        # far longer than the whole run by the test): it shows as a hang, cut short here.
        calls = asyncio.gather(*(loop(d, n, w) for d, s, _ in devs for n, w in callers(d, s)))
        return await asyncio.wait_for(calls, 30)

    return sum(asyncio.run(main()))


def run_blocking(devs):
    done, errors = [], []

    def loop(d, name, want):
        try:
            for _ in range(ROUNDS):
                # Tries of a third of the time-out each: long enough that a loaded machine never resends.
                assert getattr(d, name)(timeout=60) == want
            done.append(ROUNDS)
        except BaseException as exc:  # noqa: BLE001 - re-raised in the test's thread
            errors.append(exc)

    threads = [threading.Thread(target=loop, args=(d, n, w)) for d, s, _ in devs for n, w in callers(d, s)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return sum(done)


def test_every_reply_reaches_its_own_caller(fleet, form, monkeypatch):
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 120)
    run = run_async if form == "async" else run_blocking
    assert run(fleet) == DEVICES * 2 * ROUNDS
    # One request per exchange: a reply handed to the wrong waiter, or a wake-up lost, shows as a resend.
    for _, _, emu in fleet:
        assert [len(emu.requests(c)) for c in (vozid.GET_SERIAL_NUMBER, vozid.GET_DRIVER_INFO)] == [ROUNDS, ROUNDS]


def test_a_silent_device_times_out_while_the_others_go_on(fleet, make_emulator, monkeypatch):
    """The async schedule (tries of RETRY_TIMEOUT, then the rest of the time-out) still holds for one device
    while the others' replies are handed over around it."""
    monkeypatch.setattr(vozid, "RETRY_TIMEOUT", 0.05)
    product = PRODUCTS["CorraK"]()

    class Silent(product):
        # Its exchanges alone end after 0.3 s: the others keep the usual limit, which a loaded machine
        # needs for eighty exchanges of eight devices at once.
        def _echoPacketWithRetry_async(self, cmd, data_out, num_retries=vozid.NUM_RETRIES, timeout=0.3):
            return super()._echoPacketWithRetry_async(cmd, data_out, num_retries, timeout)

    emu = make_emulator("CorraK", serial="SILENT00")
    emu.silence(vozid.GET_SERIAL_NUMBER)
    silent = Silent(verbose=False)
    silent.connect(emu.ip, emu.cmd_port, verbose=False)
    emu.clear_log()

    async def timed_out():
        loop = asyncio.get_running_loop()
        t0 = loop.time()
        with pytest.raises(asyncio.TimeoutError):
            await silent.Sys_getSerialNumber_async()
        return loop.time() - t0

    async def others():
        return await asyncio.gather(*(d.Sys_getSerialNumber_async() for d, _, _ in fleet for _ in range(10)))

    async def main():
        return await asyncio.gather(timed_out(), others())

    try:
        waited, got = asyncio.run(main())
        assert 0.28 <= waited < 2.5
        assert got == [s for _, s, _ in fleet for _ in range(10)]
        assert len(emu.requests(vozid.GET_SERIAL_NUMBER)) == vozid.NUM_RETRIES
    finally:
        silent.close(verbose=False)
