"""A script that ends while another of its threads is inside a call: the process exits by itself, at once,
with the script's own status and nothing on stderr, whatever the call was doing (waiting for a reply,
sending, connecting, looping over a device that answers), over TCP and over USB, in both forms.

Each run is a child process. It ends while a finalizer of its own waits without the GIL, as one that
writes or closes something does, so the other thread comes back for the GIL while the interpreter is
ending: that is when the interpreter ends such threads, and when a wait that cannot be ended so would
abort the process."""
import os
import subprocess
import sys
import textwrap

import pytest

CMD, FLOOD = 0x40, 0x41
RUNS = 6  # per case, all at once
STATUS = 7

SCRIPT = """\
import asyncio, socket, sys, threading, time
import vozid


class SlowToFree:
    def __del__(self, sleep=time.sleep):
        sleep(0.2)


dev_target = ({target},)
dev = vozid.{product}()
dev.connect(*dev_target, verbose=False)
inside = threading.Event()


def run():
{body}


threading.Thread(target=run, daemon=True).start()
inside.wait(10)
time.sleep(0.2)  # into the call, and for a sender, until the link is full
freed_at_exit = SlowToFree()
sys.exit({status})
"""

# What the other thread does, and what the device is set to first.
CASES = {
    "reply wait": (None, "inside.set()\ndev._getReplyFromPool(CMD, 100)"),
    "silent device": (lambda emu: emu.silence(CMD), "inside.set()\ndev._echoPacket(CMD, [1], 100)"),
    "answering device": (None, "inside.set()\nwhile True:\n    dev._echoPacket(CMD, [1], 5)"),
    "full link": (lambda emu: (emu.silence(FLOOD), emu.stop_reading()),
                  "inside.set()\nwhile True:\n    dev._sendPacketWithoutReply(FLOOD, [0] * 60000)"),
    # Making, connecting and closing objects runs Python code of the library's own (locks, queues, prints).
    # (A USB device takes one host object at a time.)
    "objects made and closed": (None, "dev.close()\ninside.set()\nwhile True:\n    d = type(dev)()\n"
                                      "    d.connect(*dev_target)\n    d.close()"),
    "async, answering device": (None, "async def loop():\n    inside.set()\n    while True:\n"
                                      "        await dev._echoPacket_async(CMD, [1])\nasyncio.run(loop())"),
    "async, silent device": (lambda emu: emu.silence(CMD), "async def loop():\n    inside.set()\n"
                                                           "    await dev._echoPacket_async(CMD, [1])\n"
                                                           "asyncio.run(loop())"),
}
# Only over the network.
TCP_CASES = {
    # A listener whose backlog is full leaves the handshake unanswered.
    "connect": (None, "full = socket.socket()\nfull.bind((dev.ip_addr, 0))\nfull.listen(0)\n"
                      "held = socket.create_connection(full.getsockname(), timeout=5)\n"
                      "other = type(dev)()\ninside.set()\nother.connect(*full.getsockname(), verbose=False)"),
    "sample read": (None, "inside.set()\ndev.AI_readStreaming(0, 5, 100)"),
    "data logger": (None, "import tempfile\nlg = vozid.DataLogger()\n"
                          "lg.Logger_openFile(tempfile.mktemp(), verbose=False)\ninside.set()\n"
                          "while True:\n    lg.Logger_writeValue(1)\n    dev._echoPacket(CMD, [1], 5)"),
}


def run_script(source):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", source], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def ends_cleanly(emu, target, body, at_once=True):
    """Runs the case RUNS times (at once, where the device takes several hosts); the failures, as (exit
    status, stderr) pairs."""
    body = textwrap.indent(f"CMD, FLOOD = {CMD}, {FLOOD}\n" + body, "    ")
    source = SCRIPT.format(product=emu.product, target=target, body=body, status=STATUS)
    runs = [run_script(source) for _ in range(RUNS)] if at_once else (run_script(source) for _ in range(RUNS))
    bad = []
    for p in runs:
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            bad.append(("still running after 60 s", err))
            continue
        if p.returncode != STATUS or err:
            bad.append((p.returncode, err[-2000:]))
    return bad


@pytest.mark.parametrize("case", [*CASES, *TCP_CASES])
def test_a_script_ending_during_a_call_over_tcp_exits_with_its_status(case, make_emulator):
    setup, body = {**CASES, **TCP_CASES}[case]
    emu = make_emulator("CorraK")
    if case == "full link":
        emu.small_receive_buffer()
    if setup:
        setup(emu)
    assert ends_cleanly(emu, f"{emu.ip!r}, {emu.cmd_port}", body) == []


@pytest.mark.parametrize("case", CASES)
def test_a_script_ending_during_a_call_over_usb_exits_with_its_status(case, make_emulator, usb_lib):
    setup, body = CASES[case]
    emu = make_emulator("TalloB")
    if setup:
        setup(emu)
    # A USB device is held by one host at a time.
    assert ends_cleanly(emu, repr(emu.serial), body, at_once=False) == []
