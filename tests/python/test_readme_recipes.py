"""The README's recipes (functions of examples/), driven as a bench script drives them, against the emulated
device in the states a bench meets: answering, off (before or after it was reached), booting, power-cycled.
A recipe runs in a thread of its own, which another thread's close() must end."""
import asyncio
import importlib
import json
import os
import sys
import threading
import time
import tracemalloc

import pytest

import vozid
from emulator import codes as C
from emulator.blocks.ai import PERIOD
from exit_kit import run_script
from test_readme_examples import ROOT, blocks

sys.path.insert(0, os.path.join(ROOT, "examples"))
reconnect = importlib.import_module("reconnect")
ai_streaming = importlib.import_module("ai_streaming")

CLOSE_ENDS_WITHIN = 1.0
BOOT = 1.5  # long enough for the recipe to meet the refusals, and for its close to come meanwhile


class Recipe(threading.Thread):
    """`fn(*args)` in a thread of its own, keeping what it returned or raised."""

    def __init__(self, fn, *args):
        super().__init__(daemon=True)
        self.fn, self.args, self.result, self.raised = fn, args, None, None

    def run(self):
        try:
            self.result = self.fn(*self.args)
        except BaseException as exc:  # noqa: BLE001 - the test looks at it
            self.raised = exc


def close_ends(dev, recipe):
    """Closes `dev` and gives the recipe what is left of CLOSE_ENDS_WITHIN, from the close's start, to end."""
    began = time.monotonic()
    dev.close()
    recipe.join(max(0.0, began + CLOSE_ENDS_WITHIN - time.monotonic()))
    return "still running" if recipe.is_alive() else (recipe.raised or "ended")


def reached(emu):
    assert emu.wait_requests(C.GET_SERIAL_NUMBER, 1), "the recipe never read"


def off_after_reached(emu):
    reached(emu)
    emu.power_off()
    time.sleep(3 * reconnect.TIMEOUT)  # its reads time out


def connecting(emu):
    time.sleep(0.3)  # its connect waits for an answer that does not come


def booting(emu):
    reached(emu)
    cycle = threading.Thread(target=emu.power_cycle, args=(0, BOOT), daemon=True)
    cycle.start()
    time.sleep(0.4)  # the connection was reset; its connects are refused
    return cycle


def on(emu):
    pass


# state: (what the device does before the recipe starts, what happens after)
STATES = {"answering": (on, reached), "off after it was reached": (on, off_after_reached),
          "off before it was reached": (lambda emu: emu.power_off(), connecting), "booting": (on, booting)}


@pytest.mark.parametrize("state", STATES)
def test_the_reconnect_recipe_ends_quietly_on_another_threads_close(make_emulator, monkeypatch, state):
    monkeypatch.setattr(reconnect, "TIMEOUT", 0.1)
    emu = make_emulator("CorraM")
    dev = vozid.CorraM()
    before, after = STATES[state]
    before(emu)
    recipe = Recipe(reconnect.read_on, dev, (emu.ip, emu.cmd_port), 10**6)
    recipe.start()
    cycle = after(emu)
    assert close_ends(dev, recipe) == "ended"
    if cycle is not None:
        cycle.join(BOOT + 2)


OFF, SERVES_AGAIN = 0.6, 0.3
QUIET_TOLD = ("no answer, off?", "connection lost, restarted?", "connect failed, booting?",
              "connection lost, unplugged?", "not on the bus, unplugged?")


def wait_until(check, limit, what):
    end = time.monotonic() + limit
    while not check():
        assert time.monotonic() < end, what
        time.sleep(0.01)


def told(out):
    """Whether a recipe told once that the device went quiet and once that it is back, else the lines it
    told of the outage with."""
    lines = [line for line in out.splitlines() if line.startswith((*QUIET_TOLD, "back after "))]
    once = len(lines) == 2 and lines[0].startswith(QUIET_TOLD) and lines[1].startswith("back after ")
    return "once each way" if once else lines


def test_the_reconnect_recipe_tells_of_a_power_cycle_once_each_way(make_emulator, monkeypatch, capsys):
    """Its time-outs while the device is off, the lost connection and the refused connects while it boots
    make one line, and its return another."""
    monkeypatch.setattr(reconnect, "TIMEOUT", 0.1)
    emu = make_emulator("CorraM")
    dev = vozid.CorraM()
    recipe = Recipe(reconnect.read_on, dev, (emu.ip, emu.cmd_port), 10**6)
    recipe.start()
    reached(emu)
    emu.power_cycle(OFF, SERVES_AGAIN)
    # The device fresh from its start logs its own requests: the second comes after the first answer.
    assert emu.wait_requests(C.GET_SERIAL_NUMBER, 2), "the recipe never read again"
    assert close_ends(dev, recipe) == "ended"
    out = capsys.readouterr().out
    assert told(out) == "once each way"
    # The README's count of what a power-cycle prints between the serial numbers: its reconnect's own line too.
    between = between_serial_numbers(out)
    assert len(between) == 3 and between[1] == f"Connected to {emu.ip} (Corra-M)", between


def between_serial_numbers(out):
    """The lines a run of the reconnect recipe printed between its first serial number and the next, or, when
    it was closed before it printed the one that came back (a busy machine), up to its `back after` line."""
    lines = out.splitlines()
    read = [at for at, line in enumerate(lines) if line.startswith("serial number:")]
    if not read:
        return lines
    between = []
    for line in lines[read[0] + 1:]:
        if line.startswith("serial number:"):
            break
        between.append(line)
        if line.startswith("back after"):
            break
    return between


class Gathered(Recipe):
    """`read_through` consumed in a thread of its own, keeping what it yielded (the recipe keeps nothing)."""

    def __init__(self, dev, where, stop):
        self.samples = []
        super().__init__(lambda: [self.samples.extend(got) for got in ai_streaming.read_through(dev, where, stop)])


def test_the_streaming_recipe_reads_on_through_a_power_cycle(make_emulator, capsys):
    """Samples of the device fresh from its start, whose first sample is the first one read, come after it
    serves again, and the outage is told once each way."""
    emu = make_emulator("CorraK")
    dev = vozid.CorraK()
    stop = threading.Event()
    recipe = Gathered(dev, (emu.ip, emu.cmd_port), stop)
    recipe.start()
    samples = recipe.samples
    try:
        wait_until(lambda: samples, 10, "no sample before the power-cycle")
        emu.power_cycle(OFF, SERVES_AGAIN)
        wait_until(lambda: samples.count(samples[0]) == 2, 10, "no sample of the device's second start")
    finally:
        stop.set()
        recipe.join(2.0)
        dev.close()
    assert not recipe.is_alive() and recipe.raised is None, recipe.raised
    assert told(capsys.readouterr().out) == "once each way"


def test_a_streaming_run_keeps_no_sample_it_yielded(make_emulator):
    """The Python memory that a run holds stays where it was, however many reads follow: kept, the 8,000
    samples read meanwhile would hold about 1 MB. The device's clock jumps ahead, so that it sends its
    pattern of samples twice at once: the library makes the volts of each raw value once and keeps them,
    and all of them are made before the measure."""
    emu = make_emulator("CorraK")
    dev = vozid.CorraK()
    stop = threading.Event()
    reads = ai_streaming.read_through(dev, (emu.ip, emu.cmd_port), stop)
    limit = threading.Timer(20, stop.set)  # a stream that never comes ends the reads
    limit.start()

    def take(samples):
        while samples > 0:
            samples -= len(next(reads))
    try:
        next(reads)
        emu.state.clock_offset += 2 * PERIOD / 1000 + 1  # at 1000 samples a second
        take(PERIOD + 500)
        tracemalloc.start()
        before = tracemalloc.get_traced_memory()[0]
        take(8000)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
        limit.cancel()
        reads.close()
        dev.close()
    assert grown < 100_000, f"{grown} bytes more after 8,000 samples"


# state: what the device does before the recipe starts, and while it streams
STREAMING = {"streaming": (on, lambda emu: time.sleep(0.3)),
             "off after it streamed": (on, lambda emu: (time.sleep(0.3), emu.power_off())),
             "off before it was reached": (lambda emu: emu.power_off(), connecting)}


@pytest.mark.parametrize("state", STREAMING)
def test_the_streaming_recipe_ends_quietly_on_another_threads_close_alone(make_emulator, monkeypatch, state):
    """Without its flag: the close ends the connect or the question the loop is in, or the next one, which
    comes within QUIET of empty reads."""
    monkeypatch.setattr(ai_streaming, "QUIET", 0.2)
    emu = make_emulator("CorraK")
    dev = vozid.CorraK()
    before, after = STREAMING[state]
    before(emu)
    recipe = Gathered(dev, (emu.ip, emu.cmd_port), threading.Event())
    recipe.start()
    after(emu)
    dev.close()
    recipe.join(ai_streaming.QUIET + ai_streaming.ROWS * 0.005 + ai_streaming.CHECK + CLOSE_ENDS_WITHIN)
    assert not recipe.is_alive(), "the recipe still ran after the close"
    assert recipe.raised is None, recipe.raised


# What a reader has besides the README's blocks of an example: the modules its text names, `where`, `path`, and
# the recipes that the text says it builds on, pasted before it.
PASTED = {"reconnect.py": ("CorraM", (),
                          "dev = vozid.CorraM()\ntry:\n    read_on(dev, where, 2)\nfinally:\n    dev.close()"),
          "ai_streaming.py": ("CorraK", ("reconnect.py",), "log_for(where, path, 0.2)")}


@pytest.mark.parametrize("example", PASTED)
def test_the_readme_s_blocks_of_a_recipe_run_pasted_in_order(make_emulator, tmp_path, example):
    product, builds_on, then = PASTED[example]
    emu = make_emulator(product)
    with open(os.path.join(ROOT, "README.md")) as f:
        taken = blocks(f.read())
    pasted = ["\n".join(lines) for name in (*builds_on, example) for taken_from, lines in taken
              if taken_from == name] + [then]
    names = {"asyncio": asyncio, "threading": threading, "time": time, "vozid": vozid,
             "where": (emu.ip, emu.cmd_port), "path": str(tmp_path / "run.csv")}
    for code in pasted:
        exec(compile(code, f"README.md, from examples/{example}", "exec"), names)  # noqa: S102 - the README's own code


# A bench script built from the recipes, as a user runs it: a reader thread on the reconnect recipe, the main
# thread logging rows until Ctrl-C, then a stop flag, close and join. The device is switched off first.
# Like every script that counts on Ctrl-C, it sets its own handler; its wait for the Ctrl-C is bounded.
BENCH = r'''
import os, signal, sys, threading, time
signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, sys.argv[3])
import vozid
from emulator import Emulator, codes as C
import reconnect

reconnect.TIMEOUT = 0.1
path, ip, off = sys.argv[1], sys.argv[2], sys.argv[4]
emu = Emulator("CorraM", ip, cmd_port=0, discovery=False).start()
if off == "before it was reached":
    emu.power_off()
out, sys.stdout = sys.stdout, open(os.devnull, "w")
dev = vozid.CorraM()
dev.Logger_openFile(path, verbose=False)
stop = threading.Event()
reader = threading.Thread(target=reconnect.read_on, args=(dev, (emu.ip, emu.cmd_port), 10**6))
reader.start()
if off == "after it was reached":
    assert emu.wait_requests(C.GET_SERIAL_NUMBER, 1)
    emu.power_off()
main = threading.main_thread().ident
threading.Timer(0.5, signal.pthread_kill, (main, signal.SIGINT)).start()
logged = 0
try:
    end = time.monotonic() + 10
    while time.monotonic() < end:
        dev.Logger_writeList([logged, "row"])
        logged += 1
        time.sleep(0.001)
    print("RESULT no Ctrl-C came", file=out, flush=True)
    sys.exit(1)
except KeyboardInterrupt:
    stop.set()
    began = time.monotonic()
    dev.close()
    reader.join(1.0)
    took = time.monotonic() - began
with open(path) as f:
    rows = f.read().splitlines()
print("RESULT", reader.is_alive(), "%.2f" % took, rows == ["%d,row" % i for i in range(logged)], file=out, flush=True)
os._exit(0)  # the reader, were it still running, would keep the process
'''


@pytest.mark.parametrize("off", ["after it was reached", "before it was reached"])
def test_a_bench_script_of_the_recipes_stops_on_ctrl_c_with_the_device_off(tmp_path, emu_address, off):
    p = run_script(BENCH, str(tmp_path / "rows.csv"), emu_address(), os.path.join(ROOT, "examples"), off)
    out, err = p.communicate(timeout=30)
    assert "RESULT" in out, err[-2000:]
    alive, took, complete = out.split("RESULT")[1].split()
    assert alive == "False", f"the reader still ran {took} s after the close"
    assert complete == "True", "rows logged before the Ctrl-C are missing from the file"
    assert not err, err[-2000:]


# A bench script of the streaming recipes: a thread logs the stream to the product's own logger, and the
# main thread stops it with `stop_reader` while the device is in the state asked for, or a Ctrl-C ends
# `log_for`, whose stop it is then. The product notes every row that a read returned, and when the recipe
# asks the device or connects, so the stop comes in that state. Like every script that counts on Ctrl-C, it
# sets its own handler.
STOP = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[3])
import vozid
from emulator import Emulator
import ai_streaming

ai_streaming.QUIET = 0.2
path, ip, state = sys.argv[1], sys.argv[2], sys.argv[4]
emu = Emulator("CorraK", ip, cmd_port=0, discovery=False).start()
returned, reads = [], []  # reads: when each read began and ended
read, asked, unanswered, reading_off, connecting, failed = (threading.Event() for _ in range(6))


class Bench(vozid.CorraK):
    def AI_readStreaming(self, *args):
        t0 = time.monotonic()
        if unanswered.is_set():
            reading_off.set()
        rows = super().AI_readStreaming(*args)
        reads.append((t0, time.monotonic()))
        returned.extend(",".join(map(str, row)) for row in rows if row)
        if returned:
            read.set()
        return rows

    def Sys_getSerialNumber(self, *args, **kw):
        asked.set()
        try:
            return super().Sys_getSerialNumber(*args, **kw)
        except vozid.ReceivePacketTimeoutError:
            unanswered.set()
            raise

    def connect(self, *args, **kw):
        connecting.set()
        try:
            return super().connect(*args, **kw)
        except vozid.NetworkConnectionError:
            failed.set()
            raise


def waited(event, what):
    if not event.wait(10):
        print("RESULT never", what, flush=True)
        os._exit(1)


def stopped():  # the recipe's thread, once `stop_reader` has stopped it in the state asked for; the time
    if state == "connected to while off":
        emu.power_off()
    dev = Bench()
    dev.Logger_openFile(path, verbose=False)
    stop, ended = threading.Event(), threading.Event()
    reader = threading.Thread(target=ai_streaming.log_through, args=(dev, (emu.ip, emu.cmd_port), stop, ended))
    reader.start()
    waited(connecting if state == "connected to while off" else read, "begun")
    if state.startswith("off"):
        emu.power_off()
        asked.clear()
    if state == "off, asked":
        waited(asked, "asked the device")
    elif state == "off, reading":  # its question went unanswered: it reads on, and nothing comes
        waited(reading_off, "read after an unanswered question")
    elif state == "booting":
        threading.Thread(target=emu.power_cycle, args=(0, 30), daemon=True).start()
        waited(failed, "failed to connect")
    began = time.monotonic()
    ai_streaming.stop_reader(dev, stop, reader, ended)
    took = time.monotonic() - began
    # The stop waits for the read in progress: ROWS sleeps of `delay` (0.005 s), which a starved process
    # oversleeps each. That lateness is this process's, not the recipe's: it is not counted.
    nominal = ai_streaming.ROWS * 0.005
    late = sum(max(0.0, end - start - nominal) for start, end in reads if start <= began < end)
    return reader, took - late


# `log_for` run as a bench script runs it, in the main thread, and a Ctrl-C once its thread has read: its
# thread, and the time from the Ctrl-C until KeyboardInterrupt reached the script.
def interrupted():
    signal.signal(signal.SIGINT, signal.default_int_handler)
    readers, began, log_through = [], [], ai_streaming.log_through

    def noted(*args):
        readers.append(threading.current_thread())
        log_through(*args)
    ai_streaming.log_through = noted

    def ctrl_c():
        waited(read, "read a sample")
        began.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
    threading.Thread(target=ctrl_c, daemon=True).start()
    try:
        ai_streaming.log_for((emu.ip, emu.cmd_port), path, 30, Bench)
    except KeyboardInterrupt:
        return readers[0], time.monotonic() - began[0]
    print("RESULT no Ctrl-C came", flush=True)
    os._exit(1)


reader, took = interrupted() if state == "Ctrl-C while streaming" else stopped()
# The stop returns once the thread has set `ended`, the last thing it does; on a busy machine the thread may
# then take a moment to end, with nothing more logged.
reader.join(1.0)
with open(path) as f:
    rows = f.read().splitlines()
print("RESULT", reader.is_alive(), "%.2f" % took, len(returned), len(rows), rows == returned, flush=True)
os._exit(0)  # the reader, were it still running, would keep the process
"""


@pytest.mark.parametrize("state", ["streaming", "off, asked", "off, reading", "booting", "connected to while off",
                                   "Ctrl-C while streaming"])
def test_stop_reader_ends_the_logging_thread_within_a_second_with_every_row_read_in_the_file(
        tmp_path, emu_address, state):
    p = run_script(STOP, str(tmp_path / "rows.csv"), emu_address(), os.path.join(ROOT, "examples"), state)
    out, err = p.communicate(timeout=60)
    assert "RESULT" in out, err[-2000:]
    result = out.split("RESULT")[1].split()
    assert result[0] == "False", f"the reader still ran after the stop: {result}"
    alive, took, returned, in_file, complete = result
    assert float(took) < CLOSE_ENDS_WITHIN, f"the stop took {took} s"
    assert complete == "True", f"the reads returned {returned} rows, the file holds {in_file} (or not those)"
    assert not err, err[-2000:]


# A bench script of the recipes with a USB product, as a user runs it: the module imported from a folder with
# no libusb beside it, so that each `connect` prints its caller's stack and warns, as a user's does that
# uses the system's libusb; the emulated bus's libusb loaded under the name that the module and PyUSB ask
# for. The recipe (`read_on`, or `log_through` in a thread) reads; the device is unplugged for `off` seconds;
# then either it is plugged in again, the recipe reads on until it has read the device again, and the script
# stops it, or another thread's close() ends the recipe while the device is still off the bus.
# What the script and the library print is taken line by line with the moment it came in ("before", "off"
# the bus, "after" the replug). For `log_through` the product notes every row that a read returned, and
# where each new set-up began; the sample numbers tell which start of the stream each sample is of.
USB_UNPLUG = r"""
import ctypes, json, os, shutil, sys, threading, time
module, lib, examples, recipe, off, then = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5]), \
    sys.argv[6]
sys.path[:0] = [module, examples]
from emulator import Emulator, codes as C
from emulator.blocks.ai import PERIOD, sample_raw
from emulator.usb import UsbBus

bus = UsbBus().start()
os.environ["VOZID_USB_BUS"] = bus.path
ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
import vozid
import ai_streaming, reconnect

assert os.path.dirname(vozid.__file__) == module, vozid.__file__
ai_streaming.QUIET = 0.2
reconnect.TIMEOUT = 0.1
out, phase, printed = sys.stdout, ["before"], []


class Taken:
    def write(self, text):
        printed.append((phase[0], text))
        return len(text)

    def flush(self):
        pass


sys.stdout = sys.stderr = Taken()
emu = Emulator("TalloC", serial="TC000077", usb_bus=bus).start()
number = {sample_raw(n, 0, 0): n for n in range(PERIOD)}
reads, connects, calls = [], [], []


class Bench(vozid.TalloC):
    def connect(self, *args, **kw):
        connects.append(phase[0])
        return super().connect(*args, **kw)

    def AI_start(self, *args):
        reads.append("start")
        return super().AI_start(*args)

    def AI_readStreaming(self, *args):
        calls.append(phase[0])
        rows = super().AI_readStreaming(*args)
        reads.extend([",".join(map(str, row)), number[round(row[0] / self.ai_ratio) & 0xFFFF]] for row in rows if row)
        return rows


def read_again(count):
    end = time.monotonic() + 10
    while count() < 1:
        assert time.monotonic() < end, "the recipe read nothing"
        time.sleep(0.01)


dev, where = Bench(), (emu.serial,)
if recipe == "read_on":
    reader = threading.Thread(target=reconnect.read_on, args=(dev, where, 10**6))
    requests = lambda: len(emu.requests(C.GET_SERIAL_NUMBER))
else:
    path = os.path.join(os.path.dirname(module), "rows.csv")
    dev.Logger_openFile(path, verbose=False)
    stop, ended = threading.Event(), threading.Event()
    reader = threading.Thread(target=ai_streaming.log_through, args=(dev, where, stop, ended))
    requests = lambda: len(reads)
result = {}
try:
    reader.start()
    read_again(requests)
    time.sleep(0.3)
    if then == "quiet":  # the stream stops, the device stays on the bus: the recipe asks, is answered, reads on
        asked = len(emu.requests(C.GET_SERIAL_NUMBER))
        emu.state.ai.halt(0)
        read_again(lambda: len(emu.requests(C.GET_SERIAL_NUMBER)) - asked)
        began = len(calls)
        read_again(lambda: len(calls) - began)  # the stop comes during a read that finds nothing
    else:
        emu.unplug()
        phase[0] = "off"
        time.sleep(off)
    if then == "replug":
        phase[0] = "after"
        already = requests()
        emu.plug()
        read_again(lambda: requests() - already)
        time.sleep(0.3)
except BaseException as exc:
    result["failed"] = repr(exc)
finally:
    began = time.monotonic()
    if recipe == "read_on" or then == "close":
        dev.close()
        reader.join(2)
    else:
        ai_streaming.stop_reader(dev, stop, reader, ended)
    result["took"] = time.monotonic() - began
    reader.join(2)  # `ended` is set in the thread's last step: its end follows
sys.stdout, sys.stderr = out, sys.__stderr__
alive = reader.is_alive()
bus.stop()
shutil.rmtree(os.path.dirname(bus.path), ignore_errors=True)
result.update({"alive": alive, "connects": connects, "printed": "".join(text for _, text in printed),
               "off": "".join(text for at, text in printed if at == "off"),
               "stacks": {at: sum(text.startswith('  File "') for w, text in printed if w == at)
                          for at in ("before", "off", "after")}})
if recipe == "log_through":
    with open(path) as f:
        result["in file"] = f.read().splitlines()
    result["reads"] = reads
print("RESULT", json.dumps(result), flush=True)
os._exit(0)
"""
UNPLUGGED = 2.0  # seconds off the bus: a try each 0.1 s would have printed a stack 20 times


def usb_bench(tmp_path, usb_bus, recipe, off=UNPLUGGED, then="replug"):
    module = tmp_path / "module"
    module.mkdir()
    (module / os.path.basename(vozid.__file__)).symlink_to(vozid.__file__)
    p = run_script(USB_UNPLUG, str(module), usb_bus.lib_path, os.path.join(ROOT, "examples"), recipe, str(off), then)
    out, err = p.communicate(timeout=60)
    assert "RESULT" in out and not err, (out + err)[-3000:]
    return json.loads(out.split("RESULT", 1)[1])


@pytest.mark.parametrize("recipe", ["read_on", "log_through"])
def test_a_usb_product_s_recipe_reads_on_through_an_unplug_and_prints_the_outage_s_two_lines(
        tmp_path, usb_bus, recipe):
    """A USB product as it is, `where` its serial number: the recipe reads on after the replug, tells of the
    outage once each way, and while the device is off the bus prints nothing but that it went; it connects
    once before and once after the replug, each connect printing its stack once, and nothing tries one
    while the device is off the bus."""
    result = usb_bench(tmp_path, usb_bus, recipe)
    assert "failed" not in result, result["failed"] + "; it printed:\n" + result["printed"][-3000:]
    assert not result["alive"], "the recipe still ran after its stop"
    assert told(result["printed"]) == "once each way", result["printed"][-3000:]
    # A reply taken just before the unplug may be printed just after it: before the outage's line, once.
    off = result["off"].split("serial number: TC000077\n", 1)[-1] if recipe == "read_on" else result["off"]
    assert off == "connection lost, unplugged?\n", result["off"][-3000:]
    assert result["connects"] == ["before", "after"], result["connects"]
    assert result["stacks"] == {"before": 1, "off": 0, "after": 1}, result["stacks"]
    if recipe == "log_through":
        returned = [read[0] for read in result["reads"] if read != "start"]
        assert result["in file"] == returned, f"the reads returned {len(returned)} rows, the file holds " \
                                              f"{len(result['in file'])} (or not those)"


def test_stopping_a_usb_product_s_logging_thread_while_its_stream_is_quiet_tells_of_no_outage(tmp_path, usb_bus):
    """The stream stopped, the device on the bus: the thread asks after QUIET and reads on; the stop's
    disconnect, which comes during a read that finds nothing, is no unplug to tell of, nor to connect after."""
    result = usb_bench(tmp_path, usb_bus, "log_through", then="quiet")
    assert "failed" not in result, result["failed"] + "; it printed:\n" + result["printed"][-3000:]
    assert not result["alive"], "the recipe still ran after its stop"
    assert told(result["printed"]) == [], result["printed"][-3000:]
    assert result["connects"] == ["before"], result["connects"]
    assert result["in file"] == [read[0] for read in result["reads"] if read != "start"]


def stretches(reads):
    """The sample numbers read after each set-up of the stream."""
    out = []
    for read in reads:
        if read == "start":
            out.append([])
        else:
            out[-1].append(read[1])
    return out


def test_after_a_usb_replug_the_first_reads_hold_the_old_start_s_samples_then_the_new_start_s(tmp_path, usb_bus):
    """The emulated USB device, powered while off the bus, streams on under its old start once it is back,
    until the recipe's set-up starts it again: what it sent between the connect and that start comes first,
    numbered on from the old start (the time off the bus counted, its samples lost), then sample 0 of the new
    start and on. Every row a read returned is in the file, in order, these included."""
    result = usb_bench(tmp_path, usb_bus, "log_through")
    assert "failed" not in result, result["failed"] + "; it printed:\n" + result["printed"][-3000:]
    first, second = stretches(result["reads"])
    assert first[:3] == [0, 1, 2] and first == list(range(len(first)))
    new = second.index(0)
    held, fresh = second[:new], second[new:]
    assert fresh == list(range(len(fresh))) and len(fresh) > 100, fresh[:20]
    if held:  # numbered on from the old start, past the samples of the time off the bus (1000 a second)
        assert held == list(range(held[0], held[0] + len(held))), held
        assert held[0] > first[-1] + UNPLUGGED * 1000 * 0.9, (first[-1], held)
    assert result["in file"] == [read[0] for read in result["reads"] if read != "start"]


# A Ctrl-C that comes while `stop_reader` waits for the thread's read in progress (which the product makes
# end 0.3 s after the stop began, as a read of ROWS rows with little streamed does), in a bench whose
# `except KeyboardInterrupt` finishes the stop by calling it again and goes on, or lets the KeyboardInterrupt
# end the script. The product writes every row that a read returned to a file of its own as the read returns.
CTRL_C_IN_STOP = r"""
import os, signal, sys, threading, time
sys.path.insert(0, sys.argv[3])
import vozid
from emulator import Emulator
import ai_streaming

signal.signal(signal.SIGINT, signal.default_int_handler)
path, ip, then = sys.argv[1], sys.argv[2], sys.argv[4]
emu = Emulator("CorraK", ip, cmd_port=0, discovery=False).start()
stopping, read, held = threading.Event(), threading.Event(), threading.Event()
returned = open(path + ".returned", "w")


class Bench(vozid.CorraK):
    def AI_readStreaming(self, *args):
        rows = super().AI_readStreaming(*args)
        if stopping.is_set() and not held.is_set():
            # this read holds its rows while the stop begins, and the Ctrl-C comes as the stop waits for it
            held.set()
            stop.wait(10)
            time.sleep(0.1)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            time.sleep(0.3)
        returned.writelines(",".join(map(str, row)) + "\n" for row in rows if row)
        returned.flush()
        read.set()
        return rows


dev = Bench()
dev.Logger_openFile(path, verbose=False)
stop, ended = threading.Event(), threading.Event()
reader = threading.Thread(target=ai_streaming.log_through, args=(dev, (emu.ip, emu.cmd_port), stop, ended))
reader.start()
read.wait(10)
stopping.set()
held.wait(10)
try:
    ai_streaming.stop_reader(dev, stop, reader, ended)
    print("RESULT no Ctrl-C came in the stop", flush=True)
except KeyboardInterrupt:
    print("RESULT Ctrl-C in the stop", flush=True)
    if then == "ends the script":
        raise
    ai_streaming.stop_reader(dev, stop, reader, ended)
    time.sleep(0.5)  # the bench goes on: the read in progress has returned meanwhile
"""


@pytest.mark.parametrize("then", ["stopped again", "ends the script"])
def test_a_ctrl_c_in_stop_reader_loses_no_row(tmp_path, emu_address, then):
    """On Python 3.9 to 3.12 a Ctrl-C in a wait for a thread (`join`) marks the thread as ended while it runs
    on: a second `stop_reader` that trusted it closed the logger under the read in progress, whose rows were
    lost with the thread's `ValueError`."""
    path = tmp_path / "rows.csv"
    p = run_script(CTRL_C_IN_STOP, str(path), emu_address(), os.path.join(ROOT, "examples"), then)
    out, err = p.communicate(timeout=30)
    assert "RESULT Ctrl-C in the stop" in out, (out + err)[-2000:]
    rows, returned = path.read_text().splitlines(), (tmp_path / "rows.csv.returned").read_text().splitlines()
    assert returned and rows == returned, f"the reads returned {len(returned)} rows, the file holds {len(rows)}"
    if then == "ends the script":
        assert err.rstrip().endswith("KeyboardInterrupt") and "ValueError" not in err, err[-2000:]
    else:
        assert p.returncode == 0 and not err, err[-2000:]


@pytest.mark.parametrize("recipe", ["read_on", "log_through"])
def test_a_usb_product_s_recipe_ends_quietly_on_another_threads_close_while_the_device_is_off_the_bus(
        tmp_path, usb_bus, recipe):
    """The loop that waits for the device to come back onto the bus (`log_through` without its flag) sees the
    close within its wait of 0.1 s, and tries no connect meanwhile."""
    result = usb_bench(tmp_path, usb_bus, recipe, off=0.5, then="close")
    assert "failed" not in result, result["failed"] + "; it printed:\n" + result["printed"][-3000:]
    assert not result["alive"] and result["took"] < CLOSE_ENDS_WITHIN, result["took"]
    assert result["connects"] == ["before"], result["connects"]
    assert "Traceback" not in result["printed"], result["printed"][-3000:]


def test_log_for_whose_file_cannot_be_opened_ends_at_once_with_the_open_s_error(make_emulator, tmp_path):
    """Its thread was never started: `stop_reader` waits for no thread, and closes."""
    emu = make_emulator("CorraK")
    began = time.monotonic()
    with pytest.raises(OSError):
        ai_streaming.log_for((emu.ip, emu.cmd_port), str(tmp_path / "no such folder" / "run.csv"), 30)
    assert time.monotonic() - began < CLOSE_ENDS_WITHIN
