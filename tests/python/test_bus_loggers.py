"""The CAN and UART loggers of examples/bus_loggers.py: the streaming recipe with their own set-up and read,
against an emulated Tallo-F, a device that stays powered and so keeps its ports open through an unplug and
after the object that opened them is closed."""
import json
import os
import sys
import threading
import time

import pytest

import vozid
from emulator import codes as C
from exit_kit import run_script
from test_readme_examples import ROOT

sys.path.insert(0, os.path.join(ROOT, "examples"))
import ai_streaming  # noqa: E402
import bus_loggers  # noqa: E402
import reconnect  # noqa: E402


@pytest.mark.parametrize("name", bus_loggers.LOGGERS)
def test_a_logger_sets_up_a_port_that_a_closed_script_left_open(make_emulator, usb_lib, name):
    """The product's close() leaves the device's ports as they are: the next script's set-up still opens."""
    emu = make_emulator("TalloF")
    set_up, _ = bus_loggers.LOGGERS[name]
    for _ in range(2):
        dev = vozid.TalloF()
        try:
            set_up(dev, (emu.serial,))
        finally:
            dev.close()


@pytest.mark.parametrize("name", bus_loggers.LOGGERS)
def test_a_logger_on_a_quiet_port_asks_the_device_once_each_quiet_spell(make_emulator, usb_lib, monkeypatch, name):
    """A bus with nothing on it is no outage: once answered, the loop asks again QUIET later, not after each
    read (every few ms). This process's PyUSB sees the host's own libusb: the device counts as on the bus."""
    monkeypatch.setattr(ai_streaming, "QUIET", 0.2)
    monkeypatch.setattr(reconnect, "on_bus", lambda serial: True)
    emu = make_emulator("TalloF")
    set_up, read = bus_loggers.LOGGERS[name]
    dev, stop = vozid.TalloF(), threading.Event()
    reads = ai_streaming.read_through(dev, (emu.serial,), stop, set_up, read)
    loop = threading.Thread(target=lambda: [None for _ in reads], daemon=True)
    try:
        loop.start()
        assert emu.wait_requests(C.GET_SERIAL_NUMBER, 1), "the loop never asked"
        began, asked = time.monotonic(), len(emu.requests(C.GET_SERIAL_NUMBER))
        time.sleep(1.0)
        asked = len(emu.requests(C.GET_SERIAL_NUMBER)) - asked
        spells = (time.monotonic() - began) / ai_streaming.QUIET
    finally:
        stop.set()
        loop.join(2)
        dev.close()
    assert not loop.is_alive()
    assert asked <= spells + 1, f"{asked} questions in {spells:.1f} quiet spells"


# A bench script of a logger, as a user runs it, with the emulated bus's libusb loaded under the name that the
# module and PyUSB ask for: a thread logs with `log_through` while the device is unplugged and plugged in
# again `unplugs` times, each replug once the thread has found the link lost; it must read again after each.
# The product notes every frame and byte that a read returned, as the values of its rows.
UNPLUGS = r"""
import ctypes, json, os, sys, threading, time, warnings
lib, examples, path, name, unplugs = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5])
sys.path.insert(0, examples)
from emulator import Emulator
from emulator.usb import UsbBus

bus = UsbBus().start()
os.environ["VOZID_USB_BUS"] = bus.path
ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
import vozid
import ai_streaming, bus_loggers

ai_streaming.QUIET = 0.2
warnings.filterwarnings("ignore", "Warning 519000")  # each connect's: no libusb beside the module
out, sys.stdout = sys.stdout, open(os.devnull, "w")
emu = Emulator("TalloF", serial="TF000078", usb_bus=bus).start()
emu.state.can.generate(500)
emu.state.uart.generate(bus_loggers.UART_PORT, 2000)
returned, lost = [], threading.Event()


class Bench(vozid.TalloF):
    def CAN_read(self, *args):
        got = super().CAN_read(*args)
        returned.extend(str(v) for frame in got for v in (frame.id, *frame.data))
        return got

    def UART_read(self, *args):
        got = super().UART_read(*args)
        returned.extend(str(ord(ch)) for ch in got)
        return got

    def Sys_getSerialNumber(self, *args, **kw):
        try:
            return super().Sys_getSerialNumber(*args, **kw)
        except vozid.USBConnectionError:
            lost.set()
            raise


def waited(check, what):
    end = time.monotonic() + 10
    while not check():
        if not reader.is_alive() or time.monotonic() > end:
            raise AssertionError(f"never {what}")
        time.sleep(0.01)


set_up, read = bus_loggers.LOGGERS[name]
dev = Bench()
dev.Logger_openFile(path, verbose=False)
stop, ended = threading.Event(), threading.Event()
reader = threading.Thread(target=ai_streaming.log_through, args=(dev, (emu.serial,), stop, ended, set_up, read))
result = {"replugs read after": 0}
try:
    reader.start()
    for _ in range(unplugs):
        had = len(returned)
        waited(lambda: len(returned) > had, "read")
        lost.clear()
        emu.unplug()
        waited(lost.is_set, "found the link lost")
        emu.plug()
        had = len(returned)
        waited(lambda: len(returned) > had, "read after the replug")
        result["replugs read after"] += 1
except AssertionError as exc:
    result["failed"] = str(exc)
finally:
    ai_streaming.stop_reader(dev, stop, reader, ended)
reader.join(2)
with open(path) as f:
    logged = [v for line in f.read().splitlines() for v in line.split(",")]
result.update({"alive": reader.is_alive(), "complete": logged == returned, "returned": len(returned),
               "logged": len(logged)})
print("RESULT", json.dumps(result), file=out, flush=True)
bus.stop()
os._exit(0)
"""


@pytest.mark.parametrize("name", bus_loggers.LOGGERS)
def test_a_logger_reads_on_through_unplugs_with_every_item_read_in_the_file(tmp_path, usb_bus, name):
    p = run_script(UNPLUGS, usb_bus.lib_path, os.path.join(ROOT, "examples"), str(tmp_path / "log.csv"), name, "3")
    out, err = p.communicate(timeout=60)
    assert "RESULT" in out, (out + err)[-3000:]
    result = json.loads(out.split("RESULT", 1)[1])
    assert "failed" not in result and not err, f"{result}\n{err[-3000:]}"
    assert result["replugs read after"] == 3 and not result["alive"], result
    assert result["complete"], f"the reads returned {result['returned']} values, the file holds {result['logged']}"
