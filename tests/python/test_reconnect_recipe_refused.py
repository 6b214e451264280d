"""The reconnect recipe (examples/reconnect.py) with a USB device that is on the bus yet refuses its open, as
libusb does for a host without access to it: the recipe tries it again every USB_RETRY seconds, not at each
turn of its loop; and once the device has left the bus and come back, it tries it at once, not when the rest
of USB_RETRY has passed. The tries are counted as the emulated bus sees them.

The recipe runs in a process of its own, on a bus of its own, so that PyUSB's look at the bus (`on_bus`)
and the module's connect both go through the emulated bus's libusb. `where` is empty (any device of the
family): the look then reads no serial number, so every open the bus sees is a connect of the recipe."""
import json
import os

import pytest

import vozid
from exit_kit import run_script
from test_readme_examples import ROOT

RETRY = 0.4    # USB_RETRY for the retries' case: the loop's own turn is 0.1 s
TRIES = 3      # refused connects to look at: two spans between them
BACK = 5.0     # how soon a connect must come after the replug, where USB_RETRY is 30 s
CHILD = r"""
import ctypes, json, os, sys, threading, time
module, lib, examples, case, retry = sys.argv[1:6]
sys.path[:0] = [module, examples]
from emulator import Emulator
from emulator.usb import ERROR_ACCESS, UsbBus

bus = UsbBus().start()
os.environ["VOZID_USB_BUS"] = bus.path
ctypes.CDLL(lib, mode=ctypes.RTLD_GLOBAL)
import vozid
import reconnect

sys.stdout = sys.stderr = open(os.devnull, "w")  # each failed connect prints its stack and warns
reconnect.USB_RETRY = float(retry)
emu = Emulator("TalloC", serial="TC000077", usb_bus=bus).start()
port = bus.port(emu.serial)
port.open_refusal = ERROR_ACCESS
looks = []  # what each look at the bus found
on_bus = reconnect.on_bus
reconnect.on_bus = lambda *where: looks.append(on_bus(*where)) or looks[-1]
dev, result = vozid.TalloC(), {}
connected = []
loop = threading.Thread(target=lambda: connected.append(reconnect.connect(dev, (), reconnect.Outage())))


def wait_until(check, limit, what):
    end = time.monotonic() + limit
    while not check():
        if time.monotonic() > end:
            raise AssertionError(what)
        time.sleep(0.01)


try:
    loop.start()
    if case == "retries":
        wait_until(lambda: len(port.refused_opens) >= int(sys.argv[6]), 10, "too few connects")
        result["refused"] = port.refused_opens[:]
    else:
        wait_until(lambda: port.refused_opens, 10, "no connect")
        emu.unplug()
        seen = len(looks)
        wait_until(lambda: False in looks[seen:], 10, "the recipe never saw the device leave the bus")
        emu.plug()  # a new device on the bus, which opens
        began = time.monotonic()
        wait_until(lambda: connected, float(sys.argv[6]), "no connect after the replug")
        result.update(took=time.monotonic() - began, connected=connected, refused=len(port.refused_opens))
except Exception as exc:  # noqa: BLE001 - told to the test, whose stderr is taken away
    result["failed"] = repr(exc)
finally:
    dev.close()
    loop.join(5)
    bus.stop()
sys.__stdout__.write("RESULT " + json.dumps(result) + "\n")
sys.__stdout__.flush()
os._exit(0)
"""


def run_recipe(tmp_path, usb_bus, case, retry, arg):
    """Runs the recipe's connect loop against a refusing device in a child; gives what it found."""
    module = tmp_path / "module"
    module.mkdir()
    (module / os.path.basename(vozid.__file__)).symlink_to(vozid.__file__)
    p = run_script(CHILD, str(module), usb_bus.lib_path, os.path.join(ROOT, "examples"), case, str(retry), str(arg))
    out, err = p.communicate(timeout=60)
    assert "RESULT" in out and not err, (out + err)[-3000:]
    return json.loads(out.split("RESULT", 1)[1])


def test_a_device_on_the_bus_that_refuses_its_open_is_tried_every_usb_retry(tmp_path, usb_bus):
    result = run_recipe(tmp_path, usb_bus, "retries", RETRY, TRIES)
    assert "failed" not in result, result["failed"]
    refused = result["refused"][:TRIES]
    spans = [round(b - a, 3) for a, b in zip(refused, refused[1:])]
    assert min(spans) >= RETRY, f"connects {spans} s apart"


def test_a_refusing_device_that_left_the_bus_is_tried_at_once_when_it_is_back(tmp_path, usb_bus):
    result = run_recipe(tmp_path, usb_bus, "back", 30.0, BACK)
    assert "failed" not in result, result["failed"]
    assert result["connected"] == [True] and result["refused"] == 1, result
