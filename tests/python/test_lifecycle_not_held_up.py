"""A close or disconnect is not held up by what another call on the object is doing: a connect that waits on an
address that never answers, or on a device that is off, gives up at once (with the closed error for a close,
its connection error for a disconnect), a connect or disconnect that another thread tries once a close has
begun is refused with the closed error instead of waiting for its turn, so a script's own code that the close
runs (an override that joins a thread, a logger's field) never waits on it, an override that calls back into
the close ends in RecursionError, even on a thread's small stack, and a thread that changes the link again
and again never keeps another's call waiting."""
import asyncio
import socket
import subprocess
import threading
import time

import pytest

import vozid
from exit_kit import failed_runs, run_script

AT_ONCE = 0.1  # the close or disconnect, from its call to its return
TRIES = 3  # a busy machine may not schedule a thread in time: a case passes when one of its tries is at once
HANG = 20.0  # a call still running after this long hung
STACK_KB = 256  # a small thread stack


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


def connecting(ip):
    """Whether a connect to `ip` waits for its answer: its TCP handshake is under way (SYN_SENT)."""
    peer = socket.inet_aton(ip)[::-1].hex().upper()
    return any(f[2].startswith(peer + ":") and f[3] == "02"
               for f in (line.split() for line in open("/proc/net/tcp").readlines()[1:]))


def wait_for(look, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not look():
        assert time.monotonic() < deadline, "never came"
        time.sleep(0.005)


ETH = type("PlainETH", (vozid.ETHDevice, vozid.Packet), {})
WIFI = type("PlainWifi", (vozid.WifiDevice, vozid.Packet), {})
# (the object's class, the emulated product, the call that ends the connect, what the connect waits on): a
# listener whose queue is full ("stuck": a Wi-Fi device's command channel connects, its data channel's connect
# is the one that waits), or the device switched off ("off": the first channel's connect waits).
CASES = {
    "ETHDevice close, stuck": (ETH, "CorraK", "close", "stuck"),
    "ETHDevice close, off": (ETH, "CorraK", "close", "off"),
    "ETHDevice disconnect, stuck": (ETH, "CorraK", "disconnect", "stuck"),
    "ETHDevice disconnect, off": (ETH, "CorraK", "disconnect", "off"),
    "product close, stuck": (vozid.CorraK, "CorraK", "close", "stuck"),
    "product close, off": (vozid.CorraK, "CorraK", "close", "off"),
    "WifiDevice close, data channel stuck": (WIFI, "SkyvaX", "close", "stuck"),
    "WifiDevice close, off": (WIFI, "SkyvaX", "close", "off"),
    "WifiDevice disconnect, data channel stuck": (WIFI, "SkyvaX", "disconnect", "stuck"),
    "Wi-Fi product close, off": (vozid.SkyvaX, "SkyvaX", "close", "off"),
}


def connect_to(dev, emu, stuck=None):
    """Connects to the emulated device, or to the `stuck` address."""
    if isinstance(dev, vozid.SkyvaX):
        dev.connect(emu.ip)
    elif isinstance(dev, vozid.WifiDevice):
        dev.connect(emu.ip, stuck[1] if stuck else emu.data_port, emu.cmd_port, verbose=False)
    else:
        dev.connect(*(stuck or (emu.ip, emu.cmd_port)), verbose=False)


def make(cls):
    return cls() if cls in (vozid.CorraK, vozid.SkyvaX) else cls(verbose=False)


def what(exc):
    return type(exc), exc.code, exc.msg


@pytest.mark.parametrize("case", CASES)
def test_a_close_or_disconnect_ends_a_waiting_connect_at_once(case, make_emulator, stuck_address):
    """The connect raises NetworkConnectionError at once: after a close, the closed error that every connect
    after the close raises; after a disconnect, its own connection error (the object may connect again)."""
    cls, product, call, where = CASES[case]
    emu = make_emulator(product)
    stuck = stuck_address(emu.ip) if where == "stuck" else None
    took, off = [], False
    for _ in range(TRIES):
        if where == "off" and not off:
            emu.power_off()
            off = True
        dev = make(cls)
        thread, raised = in_thread(lambda: connect_to(dev, emu, stuck))
        wait_for(lambda: connecting(emu.ip))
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
            with pytest.raises(vozid.NetworkConnectionError) as after:
                connect_to(dev, emu)
            assert "The device is closed" in str(after.value)
            assert what(raised[0]) == what(after.value), (raised[0], raised[0].__cause__)
        else:
            assert "closed" not in str(raised[0])
            if off:
                emu.power_on(0)
                off = False
            connect_to(dev, emu)
            emu.script(0x40, b"again")
            assert dev._echoPacketWithRetry(0x40, []) == b"again"
            dev.close()
        if took[-1] < AT_ONCE:
            break
    assert min(took) < AT_ONCE, took


@pytest.mark.parametrize("call", ["close", "disconnect"])
def test_a_signal_handler_s_close_or_disconnect_ends_another_thread_s_connect_at_once(call, make_emulator,
                                                                                     stuck_address, monkeypatch):
    """The main thread waits in its own connect behind thread A's, which waits on an address that never
    answers; a signal handler that runs in that wait closes or disconnects the object: A's connect gives up
    at once, as it does for the same call made anywhere else."""
    import signal
    monkeypatch.setattr(vozid, "CONNECTION_TIMEOUT", 2)
    emu = make_emulator("CorraK")
    stuck = stuck_address(emu.ip)
    took = []
    for _ in range(TRIES):
        dev = ETH(verbose=False)
        thread, raised = in_thread(lambda: connect_to(dev, emu, stuck))
        wait_for(lambda: connecting(emu.ip))
        in_handler = []

        def handler(signum, frame):
            began = time.monotonic()
            getattr(dev, call)(verbose=False)
            in_handler.append(time.monotonic() - began)
        saved = signal.signal(signal.SIGUSR1, handler)
        try:
            # Sent once the main thread waits in its connect (the waits look for signals every slice).
            timer = threading.Timer(0.2, signal.raise_signal, (signal.SIGUSR1,))
            timer.start()
            try:
                connect_to(dev, emu)
                connected = True
            except vozid.NetworkConnectionError as exc:
                assert call == "close" and "closed" in str(exc), exc
                connected = False
            timer.join()
        finally:
            signal.signal(signal.SIGUSR1, saved)
        thread.join(HANG)
        assert not thread.is_alive(), "the connect never ended"
        assert len(raised) == 1 and type(raised[0]) is vozid.NetworkConnectionError, raised
        assert connected == (call == "disconnect") and len(in_handler) == 1
        took.append(in_handler[0])
        dev.close(verbose=False)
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


SILENT = 0x50  # a command the device does not answer


class Watchdog(vozid.CorraK):
    """Polls the device in a thread of its own; when a call fails, connects again (after a disconnect, for
    `reconnect`). Its disconnect stops and joins that thread before the library's own."""

    def start_polling(self, ip, port, form, handler):
        self.stop, self.connect_raised, self.polling = threading.Event(), [], threading.Event()
        call = (lambda: self._echoPacketWithRetry(SILENT, [], 30)) if form == "blocking" else \
            (lambda: asyncio.run(self._echoPacketWithRetry_async(SILENT, [], 3, 30)))

        def poll():
            while not self.stop.is_set():
                try:
                    self.polling.set()
                    call()
                except vozid.NetworkConnectionError:
                    try:
                        if handler == "reconnect":  # the library's own disconnect: this thread is the one joined
                            vozid.CorraK.disconnect(self)
                        self.connect(ip, port, verbose=False)
                    except vozid.NetworkConnectionError as exc:
                        self.connect_raised.append(exc)
                        return
        self.poller = threading.Thread(target=poll, daemon=True)
        self.poller.start()

    def disconnect(self, *args, **kwargs):
        self.stop.set()
        self.poller.join()
        return super().disconnect(*args, **kwargs)


@pytest.mark.parametrize("handler", ["connect", "reconnect"])
@pytest.mark.parametrize("form", ["blocking", "async"])
def test_a_watchdog_s_connect_during_the_close_that_joins_it_is_refused(make_emulator, form, handler):
    emu = make_emulator("CorraK")
    emu.silence(SILENT)
    dev = Watchdog()
    dev.connect(emu.ip, emu.cmd_port, verbose=False)
    dev.start_polling(emu.ip, emu.cmd_port, form, handler)
    dev.polling.wait(5)
    assert emu.wait_requests(SILENT, 1, timeout=5)
    closer, raised = in_thread(dev.close)
    closer.join(HANG)
    assert not closer.is_alive(), "the close never returned"
    assert raised == [] and dev.killed
    assert len(dev.connect_raised) == 1 and "closed" in str(dev.connect_raised[0])


FIELD_SCRIPT = """\
import sys, threading
import vozid

dev = vozid.CorraK()
dev.connect(sys.argv[1], int(sys.argv[2]))
dev.Logger_openFile(sys.argv[3], verbose=False)
texts = []


class Connects:
    def __str__(self):
        try:
            dev.connect(sys.argv[1], int(sys.argv[2]))  # connected: nothing to do
            texts.append("connected")
        except vozid.NetworkConnectionError as exc:
            texts.append(str(exc))
        return "field"


def log():
    for _ in range(200):
        try:
            dev.Logger_writeList(["row", Connects()])
        except ValueError:  # the logger is closed
            return


loggers = [threading.Thread(target=log) for _ in range(2)]
for t in loggers:
    t.start()
while not texts:
    pass
dev.close()
for t in loggers:
    t.join()
assert dev.killed
print("TEXTS", sorted(set(texts)), flush=True)
"""


def test_a_logger_field_that_connects_during_a_product_s_close(make_emulator, tmp_path):
    emus = [make_emulator("CorraK") for _ in range(3)]
    runs = [run_script(FIELD_SCRIPT, emu.ip, str(emu.cmd_port), str(tmp_path / f"{i}.csv"))
            for i, emu in enumerate(emus)]
    assert failed_runs(runs, 0, within=60) == []


# A subclass's disconnect calls close, whose own disconnect step would call the subclass's disconnect again,
# but a close calls the object's disconnect once: in a thread with the default stack, and in one with a small
# stack (half a megabyte).
OVERRIDE_LOOP = """\
import sys, threading
from emulator import Emulator
import vozid

emu = Emulator("CorraK", ip=sys.argv[1], cmd_port=0, discovery=False).start()
base = vozid.CorraK if sys.argv[2] == "product" else type("PlainETH", (vozid.ETHDevice, vozid.Packet), {})
if sys.argv[3] == "small":
    threading.stack_size(512 * 1024)


class Loop(base):
    def disconnect(self, *args, **kwargs):
        self.close()
        return super().disconnect(*args, **kwargs)


dev = Loop() if base is vozid.CorraK else Loop(verbose=False)
dev.connect(emu.ip, emu.cmd_port, verbose=False)
raised = []


def close():
    try:
        dev.close()
    except BaseException as exc:
        raised.append(exc)


t = threading.Thread(target=close)
t.start()
t.join()
assert raised == [], raised
assert not dev.connect_status_cmd and not dev.recv_cmd_thread.is_alive()
print("ENDED", flush=True)
"""


@pytest.mark.parametrize("stack", ["default", "small"])
@pytest.mark.parametrize("base", ["product", "ETHDevice"])
def test_an_override_loop_through_close_ends_with_the_object_released(emu_address, base, stack):
    """The close returns, with the object released: the inner close lets go with the library's own
    disconnect, and the outer one finds nothing left."""
    p = run_script(OVERRIDE_LOOP, emu_address(), base, stack)
    try:
        out, err = p.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        p.kill()
        pytest.fail("the close never returned")
    assert p.returncode == 0 and "ENDED" in out, (p.returncode, err[-2000:])


# A close whose printed line asks the object's name, which closes the object again: each close begins another
# inside it (the device's own steps are never done, so none finds the close finished), until the nested calls
# end in RecursionError, in a thread whose stack is small. Far fewer nested calls than the interpreter's own
# limit allows fill such a stack.
CLOSE_CHAIN = """\
import sys, threading
import vozid

threading.stack_size(int(sys.argv[1]) * 1024)
depth = [0]


class Chain(vozid.Device):
    def _getDeviceName(self):
        depth[0] += 1
        self.close()
        return "chain"


dev = Chain()
raised = []


def close():
    try:
        dev.close()
    except BaseException as exc:
        raised.append(exc)


t = threading.Thread(target=close)
t.start()
t.join()
print("ENDED", [type(e).__name__ for e in raised], depth[0], flush=True)
"""


def test_a_chain_of_nested_closes_ends_in_recursion_error_on_a_small_stack():
    p = run_script(CLOSE_CHAIN, str(STACK_KB))
    out, err = p.communicate(timeout=HANG)
    assert p.returncode == 0, (p.returncode, err[-2000:])
    assert "ENDED ['RecursionError']" in out, (out, err[-2000:])


# One thread disconnects and connects again and again; another thread's call comes meanwhile. It is served after
# the call under way, not when the loop stops: a thread that gives the turn back and asks for it again at once
# goes behind the one already waiting. (Over TCP, the looping thread's connect gives up for a waiting
# disconnect, and a close refuses its next call: it is USB whose connect goes on.)
LOOP = 5.0  # how long the loop runs at most
SERVED = 1.0  # the other call, from its call to its return, with room for a busy machine
USB = type("PlainUSB", (vozid.USBDevice, vozid.Packet), {})


@pytest.mark.parametrize("kind", ["usb", "eth"])
@pytest.mark.parametrize("call", ["disconnect", "close"])
def test_a_thread_that_reconnects_again_and_again_keeps_no_call_waiting(make_emulator, request, kind, call):
    if kind == "usb":
        request.getfixturevalue("usb_lib")
        emu = make_emulator("TalloB")
        dev, where = USB(verbose=False), (emu.serial,)
    else:
        emu = make_emulator("CorraK")
        dev, where = ETH(verbose=False), (emu.ip, emu.cmd_port)
    dev.connect(*where, verbose=False)
    stop, rounds = threading.Event(), []

    def loop():
        deadline = time.monotonic() + LOOP
        while not stop.is_set() and time.monotonic() < deadline:
            try:
                dev.disconnect(verbose=False)
                dev.connect(*where, verbose=False)
                rounds.append(1)
            except (vozid.NetworkConnectionError, vozid.USBConnectionError) as exc:  # given up, or refused
                if "closed" in str(exc):
                    return
    looper = threading.Thread(target=loop, daemon=True)
    looper.start()
    wait_for(lambda: len(rounds) >= 20)
    began = time.monotonic()
    getattr(dev, call)(verbose=False)
    took = time.monotonic() - began
    stop.set()
    looper.join(HANG)
    dev.close(verbose=False)
    assert took < SERVED, f"the {call} waited {took:.2f} s"


def test_the_turn_goes_to_the_thread_that_waits_first():
    """The same at the guard itself, where a thread gives the turn back and asks again within a moment: it
    takes no turn past one already waiting, however long that one takes to wake."""
    kit = pytest.importorskip("_vozid_testkit")
    dev = ETH(verbose=False)
    past = kit.lifecycle_turns_taken_past(dev, LOOP)
    dev.close(verbose=False)
    assert past <= 1, f"{past} turns went past the waiting disconnect"
