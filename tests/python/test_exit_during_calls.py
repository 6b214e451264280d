"""A script that ends while another of its threads is inside a call: the process exits by itself, at once,
with the script's own status and nothing on stderr, whatever the call was doing (waiting for a reply,
sending, connecting, looping over a device that answers), over TCP and over USB, in both forms.

Each run is a child process. It ends while a finalizer of its own waits without the GIL, as one that
writes or closes something does, so the other thread comes back for the GIL while the interpreter is
ending: that is when the interpreter ends such threads, and when a wait that cannot be ended so would
abort the process."""
import pathlib
import re
import textwrap

import pytest

from exit_kit import failed_runs, run_script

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


def ends_cleanly(emu, target, body, at_once=True):
    """Runs the case RUNS times (at once, where the device takes several hosts); the failures, as (exit
    status, stderr) pairs."""
    body = textwrap.indent(f"CMD, FLOOD = {CMD}, {FLOOD}\n" + body, "    ")
    source = SCRIPT.format(product=emu.product, target=target, body=body, status=STATUS)
    runs = [run_script(source) for _ in range(RUNS)] if at_once else (run_script(source) for _ in range(RUNS))
    return failed_runs(runs, STATUS)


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


# A script's own code that a call runs, or that holds the GIL, while the script ends: the exit waits only
# so long for it, and then the thread must end with the process without unwinding through the library.
# An exit handler registered before the import runs after the module's exit steps; this one waits without
# the GIL, as one that writes something does, so the other threads run on once those steps are done.
CODE_SCRIPT = """\
import asyncio, atexit, sys, tempfile, threading, time
atexit.register(time.sleep, 0.3)
import vozid

dev_target = ({target},)
inside = threading.Event()
{setup}


def run():
{body}


threading.Thread(target=run, daemon=True).start()
inside.wait(10)
time.sleep(0.2)
sys.exit({status})
"""

CONNECTED = "dev = {cls}()\ndev.connect(*dev_target, verbose=False)"
LOOPING = "inside.set()\nwhile True:\n    pass"
SLEEPING = "inside.set()\nwhile True:\n    time.sleep(0.05)"
# A transport of the script's own, set before the device connects, whose `method` does `code`.
OWN_TRANSPORT = ("class Tracing(vozid.TCPClient):\n    def {method}:\n{code}\n"
                 "dev = vozid.CorraK()\ndev.client_cmd = Tracing()\ndev.connect(*dev_target, verbose=False)")


def own_transport(method, code):
    return OWN_TRANSPORT.format(method=method, code=textwrap.indent(code, " " * 8))


# case: (the script's own definitions, what the other thread does)
CODE_CASES = {
    # A method of the library's that calls another through `self` runs the script's override.
    "a logger's override": (
        f"class Looping(vozid.DataLogger):\n    def Logger_writeList(self, value_list):\n"
        f"{textwrap.indent(LOOPING, ' ' * 8)}\nlg = Looping()",
        "lg.Logger_writeValue(1)"),
    "an operation's exchange overridden": (
        f"class Looping(vozid.CorraK):\n    def _echoPacketWithRetry(self, *args, **kwargs):\n"
        f"{textwrap.indent(LOOPING, ' ' * 8)}\n" + CONNECTED.format(cls="Looping"),
        "dev.Sys_getSerialNumber()"),
    # A request goes out through the transport's own send; a disconnect runs the transport's own.
    "a transport's own send, busy": (own_transport("sendPacket(self, int_list)", LOOPING),
                                     "dev.Sys_getSerialNumber()"),
    "a transport's own send, sleeping": (own_transport("sendPacket(self, int_list)", SLEEPING),
                                         "dev.Sys_getSerialNumber()"),
    "a transport's own disconnect": (own_transport("disconnect(self)", LOOPING), "dev.disconnect()"),
    # A device made after the script replaced the module's transport class.
    "a replaced transport class": (
        f"class Looping(vozid.TCPClient):\n    def __init__(self):\n{textwrap.indent(LOOPING, ' ' * 8)}",
        "vozid.TCPClient = Looping\nvozid.CorraK()"),
    # A close says which device it closed, by the text of the name that the script's override gives.
    "the text of an overridden name": (
        f"class Name:\n    looping = False\n    def __str__(self):\n        if not self.looping:\n"
        f"            return 'named'\n{textwrap.indent(LOOPING, ' ' * 8)}\n"
        "class Named(vozid.CorraK):\n    def _getDeviceName(self):\n        return Name()\n"
        "dev = Named()",
        "Name.looping = True\ndev.close()"),
    # Every call runs Python code that the library calls (a lock, a queue, a file's open) while it holds
    # the logger's turn: a thread that comes in once the exit has begun must stay at the door.
    "a logger's files opened in a loop": (
        "lg = vozid.DataLogger()\npath = tempfile.mktemp()",
        "inside.set()\nwhile True:\n    lg.Logger_openFile(path, verbose=False)\n    lg.Logger_writeValue(1)"),
}


@pytest.mark.parametrize("case", CODE_CASES)
def test_a_script_ending_while_its_code_runs_exits_with_its_status(case, make_emulator):
    setup, body = CODE_CASES[case]
    emu = make_emulator("CorraK")
    source = CODE_SCRIPT.format(target=f"{emu.ip!r}, {emu.cmd_port}", setup=f"\n{setup}\n",
                                body=textwrap.indent(body, "    "), status=STATUS)
    assert failed_runs([run_script(source) for _ in range(RUNS)], STATUS) == []


# A library method that calls a check, a close step or an exchange of its own through `self` runs the
# script's override of it, in both forms; the override is still running in three threads when the script
# ends.
OVERRIDE_SCRIPT = """\
import asyncio, sys, threading
import vozid


class Overriding(vozid.{product}):
    {define}(self, *args, **kwargs):
        inside.release()
        while True:
            pass


target = ({target})
inside = threading.Semaphore(0)


def run():
    dev = Overriding()
    {call}


for _ in range(3):
    threading.Thread(target=run, daemon=True).start()
for _ in range(3):
    inside.acquire(timeout=10)
sys.exit({status})
"""

# case: (product, the override's definition, what the threads call); no device is needed.
OVERRIDE_CASES = {
    "an analog check": ("CorraK", "def _checkAIMode", "dev.AI_setMode(0, 0)"),
    "an analog check, async": ("CorraK", "def _checkAIMode", "asyncio.run(dev.AI_setMode_async(0, 0))"),
    "a motion check": ("Kestrax", "def _checkMotionPort", "dev.Motion_getLogicalPosi(0, 0)"),
    "a digital output check": ("TalloH", "def _checkDOPort", "dev.DO_writePort(0, 0)"),
    "a close step": ("CorraK", "def _Logger_close", "dev.close()"),
    "an exchange, async": ("CorraK", "async def _echoPacketWithRetry_async",
                           "asyncio.run(dev.AI_setMode_async(0, 0))"),
}
# The same with a device connected.
DEVICE_OVERRIDE_CASES = {
    "a disconnect in close": ("CorraK", "def disconnect", "dev.connect(*target, verbose=False)\n    dev.close()"),
}


@pytest.mark.parametrize("case", [*OVERRIDE_CASES, *DEVICE_OVERRIDE_CASES])
def test_a_script_ending_while_its_override_runs_exits_with_its_status(case, request):
    product, define, call = {**OVERRIDE_CASES, **DEVICE_OVERRIDE_CASES}[case]
    target = ""
    if case in DEVICE_OVERRIDE_CASES:
        emu = request.getfixturevalue("make_emulator")(product)
        target = f"{emu.ip!r}, {emu.cmd_port}"
    source = OVERRIDE_SCRIPT.format(product=product, define=define, call=call, target=target, status=STATUS)
    assert failed_runs([run_script(source) for _ in range(4)], STATUS) == []


def test_the_library_methods_hold_their_object_so_that_calls_through_it_are_protected():
    # A method's body, or a helper it hands its object to, that held the object as a plain handle would
    # call a script's override the unprotected way (its destructors then run without the GIL at exit).
    # The compiler refuses to turn the object into a plain handle unasked; this finds one that was asked
    # for and then named as the object.
    src = pathlib.Path(__file__).resolve().parents[2] / "src" / "vozid"
    plain = re.compile(r"\bpy::(handle|object)\s*(const\s*)?&?\s*self\b")
    found = [f"{path.relative_to(src)}:{n}: {line.strip()}"
             for path in sorted(src.rglob("*.[ch]*"))
             for n, line in enumerate(path.read_text().splitlines(), 1) if plain.search(line)]
    assert found == []


# A script that ends with a USB product open while the emulated bus that serves its libusb runs in the
# script's own threads: those stop with the interpreter, and the receiving thread's transfer never returns.
USB_IN_PROCESS_SCRIPT = """\
import os, sys, tempfile
from emulator.server import Emulator
from emulator.usb import UsbBus

bus = UsbBus(os.path.join(tempfile.mkdtemp(), "bus.sock")).start()
os.environ["VOZID_USB_BUS"] = bus.path
import vozid

emu = Emulator("TalloB", usb_bus=bus).start()
dev = vozid.TalloB()
dev.connect(emu.serial, verbose=False)
assert dev.Sys_getSerialNumber() == emu.serial
sys.exit({status})
"""


def test_a_script_ending_with_a_usb_product_open_on_a_bus_of_its_own_exits(usb_lib):
    runs = [run_script(USB_IN_PROCESS_SCRIPT.format(status=STATUS)) for _ in range(2)]
    # The exit waits a second at most for a receiving thread that does not end.
    assert failed_runs(runs, STATUS, within=30) == []


# A thread of the script holds the object's lifecycle turn for good (its close runs the script's own
# disconnect, which never returns) when the script ends; an exit handler that runs after the module's last
# exit step closes the object too. It waits for the turn no longer than the exit waits for other threads.
HELD_TURN_SCRIPT = """\
import atexit, sys, threading, time
atexit.register(lambda: dev.close())
import vozid

held = threading.Event()


class Stuck(vozid.CorraK):
    def disconnect(self, *args, **kwargs):
        held.set()
        while True:
            time.sleep(0.05)


dev = Stuck()
dev.connect({target}, verbose=False)
threading.Thread(target=dev.close, daemon=True).start()
held.wait(10)
sys.exit({status})
"""


def test_a_close_at_exit_waits_for_a_turn_held_for_good_no_longer_than_the_exit_waits(make_emulator):
    emu = make_emulator("CorraK")
    source = HELD_TURN_SCRIPT.format(target=f"{emu.ip!r}, {emu.cmd_port}", status=STATUS)
    assert failed_runs([run_script(source) for _ in range(2)], STATUS, within=30) == []
