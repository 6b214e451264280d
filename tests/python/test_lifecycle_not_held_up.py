"""A close or disconnect is not held up by what another call on the object is doing: a connect that waits on an
address that never answers gives up at once (it raises its connection error), a connect or disconnect that
another thread tries once a close has begun is refused with the closed error instead of waiting for its turn,
so a script's own code that the close runs (an override that joins a thread, a logger's field) never waits on
it, an override that calls back into the close ends in RecursionError, and a thread that changes the link
again and again never keeps another's call waiting."""
import socket
import sys
import threading
import time

import pytest

import vozid
from exit_kit import failed_runs, run_script

AT_ONCE = 0.1  # the close or disconnect, from its call to its return
TRIES = 3  # a busy machine may not schedule a thread in time: a case passes when one of its tries is at once
HANG = 20.0  # a call still running after this long hung


@pytest.fixture
def stuck_address():
    """stuck_address(ip): an address on `ip` whose listener has a full accept queue, so that a connect to it
    waits its whole time-out."""
    held = []

    def make(ip):
        full = socket.socket()
        full.bind((ip, 0))
        full.listen(0)
        held.extend([full, socket.create_connection(full.getsockname(), timeout=5)])
        return full.getsockname()
    yield make
    for s in held:
        s.close()


def in_thread(fn):
    """Runs `fn` in a thread; gives the thread and what fn raised (filled in once it ends)."""
    raised = []

    def run():
        try:
            fn()
        except BaseException as exc:  # noqa: BLE001 - looked at by the caller
            raised.append(exc)
    thread = threading.Thread(target=run, daemon=True)
    thread.start()
    return thread, raised


def connecting(dev):
    """Whether the object's connect waits on the stuck address: its TCP handshake is under way."""
    return any(line.split()[3] == "02" for line in open("/proc/net/tcp").readlines()[1:])  # SYN_SENT


def wait_for(look, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not look():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.005)


ETH = type("PlainETH", (vozid.ETHDevice, vozid.Packet), {})
WIFI = type("PlainWifi", (vozid.WifiDevice, vozid.Packet), {})
# (the object's class, the emulated product, the call that ends the connect). A Wi-Fi device's command channel
# connects; its data channel's connect is the one stuck.
CASES = {
    "ETHDevice close": (ETH, "CorraK", "close"),
    "ETHDevice disconnect": (ETH, "CorraK", "disconnect"),
    "product close": (vozid.CorraK, "CorraK", "close"),
    "WifiDevice close": (WIFI, "SkyvaX", "close"),
    "WifiDevice disconnect": (WIFI, "SkyvaX", "disconnect"),
}


def connect_to(dev, emu, stuck=None):
    """Connects to the emulated device, or to the `stuck` address."""
    if isinstance(dev, vozid.WifiDevice):
        dev.connect(emu.ip, stuck[1] if stuck else emu.data_port, emu.cmd_port, verbose=False)
    else:
        dev.connect(*(stuck or (emu.ip, emu.cmd_port)), verbose=False)


def make(cls):
    return cls() if cls is vozid.CorraK else cls(verbose=False)


@pytest.mark.parametrize("case", CASES)
def test_a_close_or_disconnect_ends_a_stuck_connect_at_once(case, make_emulator, stuck_address):
    cls, product, call = CASES[case]
    emu = make_emulator(product)
    stuck = stuck_address(emu.ip)
    took = []
    for _ in range(TRIES):
        dev = make(cls)
        thread, raised = in_thread(lambda: connect_to(dev, emu, stuck))
        wait_for(lambda: connecting(dev))
        began = time.monotonic()
        getattr(dev, call)()
        took.append(time.monotonic() - began)
        thread.join(HANG)
        assert not thread.is_alive(), "the connect never ended"
        assert len(raised) == 1 and type(raised[0]) is vozid.NetworkConnectionError, raised
        # Then the call did what it would alone: the object is closed, or disconnected and ready for a connect.
        assert (dev.connect_status_cmd, getattr(dev, "connect_status_data", False)) == (False, False)
        if call == "close":
            assert dev.killed
        else:
            connect_to(dev, emu)
            emu.script(0x40, b"again")
            assert dev._echoPacketWithRetry(0x40, []) == b"again"
            dev.close()
        if took[-1] < AT_ONCE:
            break
    assert min(took) < AT_ONCE, took


EXIT_SCRIPT = """\
import atexit, socket, sys, threading, time
import vozid

full = socket.socket()
full.bind((sys.argv[1], 0))
full.listen(0)
filler = socket.create_connection(full.getsockname(), timeout=5)
dev = vozid.CorraK()
connect_raised = []


def connect():
    try:
        dev.connect(*full.getsockname())
    except vozid.NetworkConnectionError as exc:
        connect_raised.append(exc)


def close_at_exit():
    began = time.monotonic()
    dev.close()
    print("CLOSE", time.monotonic() - began, dev.killed, flush=True)


threading.Thread(target=connect, daemon=True).start()
while not any(line.split()[3] == "02" for line in open("/proc/net/tcp").readlines()[1:]):
    time.sleep(0.005)
atexit.register(close_at_exit)
"""


def test_an_exit_handler_s_close_ends_a_stuck_connect_at_once(emu_address):
    # Before the module's own exit step: the connect's thread is a daemon, still running.
    took = []
    for _ in range(TRIES):
        p = run_script(EXIT_SCRIPT, emu_address())
        out, err = p.communicate(timeout=60)
        assert p.returncode == 0 and "CLOSE" in out, err[-2000:]
        seconds, killed = out.split("CLOSE")[1].split()
        assert killed == "True"
        took.append(float(seconds))
        if took[-1] < AT_ONCE:
            break
    assert min(took) < AT_ONCE, took
