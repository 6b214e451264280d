"""The README's recipes (functions of examples/), driven as a bench script drives them, against the emulated
device in the states a bench meets: answering, off (before or after it was reached), booting, power-cycled.
A recipe runs in a thread of its own, which another thread's close() must end."""
import asyncio
import importlib
import os
import sys
import threading
import time

import pytest

import vozid
from emulator import codes as C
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


def test_the_streaming_recipe_reads_on_through_a_power_cycle(make_emulator):
    """Samples of the device fresh from its start, whose first sample is the first one read, come within 2 s
    after it serves again."""
    emu = make_emulator("CorraK")
    dev = vozid.CorraK()
    stop = threading.Event()
    recipe = Recipe(ai_streaming.read_through, dev, (emu.ip, emu.cmd_port), stop)
    recipe.start()
    try:
        time.sleep(0.3)
        emu.power_cycle(OFF, SERVES_AGAIN)
        time.sleep(2.0)
    finally:
        stop.set()
        recipe.join(2.0)
        dev.close()
    assert not recipe.is_alive() and recipe.raised is None, recipe.raised
    samples = recipe.result
    starts = samples.count(samples[0]) if samples else 0
    assert starts == 2, f"{len(samples)} samples, of {starts} starts of the device"


# What a reader has besides the README's blocks of an example: the modules its text names, and `where`.
PASTED = {"reconnect.py": ("CorraM", "dev = vozid.CorraM()\ntry:\n    read_on(dev, where, 2)\nfinally:\n    dev.close()"),
          "ai_streaming.py": ("CorraK", "")}


@pytest.mark.parametrize("example", PASTED)
def test_the_readme_s_blocks_of_a_recipe_run_pasted_in_order(make_emulator, example):
    product, then = PASTED[example]
    emu = make_emulator(product)
    with open(os.path.join(ROOT, "README.md")) as f:
        pasted = ["\n".join(lines) for name, lines in blocks(f.read()) if name == example] + [then]
    names = {"asyncio": asyncio, "threading": threading, "time": time, "vozid": vozid,
             "where": (emu.ip, emu.cmd_port)}
    for code in pasted:
        exec(compile(code, f"README.md, from examples/{example}", "exec"), names)  # noqa: S102 - the README's own code
