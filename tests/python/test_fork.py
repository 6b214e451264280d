"""A process that forks while three of its threads call a connected device: each child owns none of the
devices it inherited. It exits at once with its own status, a call on an inherited device fails at once
with the not-connected error and sends nothing, the parent's calls get only their own replies, and a
child can connect and use a device of its own. Over TCP and over USB, the child's call in both forms.
Every other way into the inherited device (its pool views, the queues, gates and threads of its blocks,
its client) refuses as its calls do, and letting go of it prints nothing.

Each case is one script run as a process of its own; it forks its children while its threads call, and
reports what its children did and what the parent's calls got."""
import json
import os
import sys
import textwrap

import pytest

import child_kit
from exit_kit import REAP_CHILDREN

SERIAL = 122  # the emulator answers it with the request's own payload (mirror)
FORKS = 24
EXIT = 5
# What a child reports through its status.
RIGHT_ERROR, TIMED_OUT, OTHER_ERROR, ANSWERED, OWN_DEVICE_OK = 10, 11, 12, 13, 20

SCRIPT = """\
import asyncio, gc, json, os, sys, threading, time, traceback, warnings
import vozid

warnings.simplefilter("ignore", DeprecationWarning)  # fork() of a process with threads
# One core makes a fork while another thread is inside the library (holding its locks) the usual case.
# (A core of its own, so that scripts run side by side do not all crowd onto the first.)
cores = sorted(os.sched_getaffinity(0))
os.sched_setaffinity(0, {{cores[os.getpid() % len(cores)]}})
SERIAL, FORKS = {serial}, {forks}
dev = vozid.{product}()
dev.connect({target}, verbose=False)
stop = threading.Event()
counts = {{"calls": 0, "foreign": 0}}


def caller(n):
    i = 0
    while not stop.is_set():
        payload = [n, i % 256, i // 256 % 256]
        if dev._echoPacket(SERIAL, payload, 30) != bytes(payload):
            counts["foreign"] += 1
        counts["calls"] += 1
        i += 1


def child(k):
{body}


threads = [threading.Thread(target=caller, args=(n,)) for n in range(3)]
for t in threads:
    t.start()
while counts["calls"] < 30:
    time.sleep(0.005)
statuses, hung = [], 0


{reap}

pending = []
for k in range(FORKS):
    pid = os.fork()
    if pid == 0:
        try:
            child(k)
        except SystemExit:
            raise
        except BaseException:
            traceback.print_exc()
            os._exit(99)
        sys.exit(0)
    pending.append(pid)
    if {one_at_a_time}:
        hung += reap(pending, statuses, 30)
    time.sleep(0.01)
hung += reap(pending, statuses, 30)
stop.set()
for t in threads:
    t.join(30)
print("REPORT " + json.dumps({{"statuses": statuses, "hung": hung, **counts}}), flush=True)
dev.close()
"""

# The child's code, run right after the fork; `k` numbers the child.
EXITS = f"sys.exit({EXIT})"
CALL = """\
payload = [9, k, 7]
try:
    {call}
except vozid.{error} as e:
    # Letting go of it leaves the parent's connection as it is.
    dev.disconnect()
    dev.close()
    sys.exit({right} if "not connected" in str(e) else {other})
except (vozid.ReceivePacketTimeoutError, asyncio.TimeoutError):
    sys.exit({timed_out})
except Exception:
    traceback.print_exc()
    sys.exit({other})
sys.exit({answered})
"""
CALLS = {
    "blocking": "dev._echoPacket(SERIAL, payload, 3)",
    "async": "asyncio.run(dev._echoPacket_async(SERIAL, payload, 3))",
}
OWN_DEVICE = """\
# Collected here, the inherited object is not the child's to close, nor to warn about.
warnings.simplefilter("always", ResourceWarning)
del globals()["dev"]
gc.collect()
own = vozid.{product}()
own.connect({target}, verbose=False)
ok = all(own._echoPacket(SERIAL, [8, k, i], 5) == bytes([8, k, i]) for i in range(3))
# Its own device's views and client are its to use.
ok = ok and len(own.data_pool_echo) >= 0 and not own.recv_cmd_lock.locked() and own.recv_cmd_thread.is_alive()
ok = ok and isinstance(own.client_cmd.stream, bytes)
own.close()
sys.exit({ok} if ok else {other})
"""


def run(emu, target, body, one_at_a_time=False):
    """Runs the script over `emu` with `body` as each child's code; gives its report."""
    emu.mirror(SERIAL)
    source = SCRIPT.format(reap=REAP_CHILDREN, product=emu.product, target=target, body=textwrap.indent(body, "    "),
                           serial=SERIAL, forks=FORKS, one_at_a_time=one_at_a_time)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    p = child_kit.run([sys.executable, "-c", source], capture_output=True, text=True, env=env, timeout=120)
    assert p.returncode == 0, p.stderr[-3000:]
    lines = [line for line in p.stdout.splitlines() if line.startswith("REPORT ")]
    assert lines, (p.stdout[-2000:], p.stderr[-2000:])
    report = json.loads(lines[-1][len("REPORT "):])
    # Nothing went wrong in the parent's threads, and nothing was left for a finalizer to close.
    assert "Traceback" not in p.stderr and "unclosed" not in p.stderr, p.stderr[-3000:]
    report["stderr"] = p.stderr
    return report


def target_of(emu):
    return repr(emu.serial) if emu.product.startswith("Tallo") else f"{emu.ip!r}, {emu.cmd_port}"


@pytest.fixture(params=["CorraK", "TalloB"], ids=["tcp", "usb"])
def device(request, make_emulator):
    if request.param.startswith("Tallo"):
        request.getfixturevalue("usb_lib")
    return make_emulator(request.param)


def test_a_child_exits_at_once_with_its_own_status(device):
    report = run(device, target_of(device), EXITS)
    assert (report["hung"], report["statuses"], report["foreign"]) == (0, [EXIT] * FORKS, 0), report["stderr"][-3000:]


@pytest.mark.parametrize("form", CALLS)
def test_a_child_s_call_on_an_inherited_device_fails_at_once_and_sends_nothing(device, form):
    error = "USBConnectionError" if device.product.startswith("Tallo") else "NetworkConnectionError"
    body = CALL.format(call=CALLS[form], error=error, right=RIGHT_ERROR, other=OTHER_ERROR, timed_out=TIMED_OUT,
                       answered=ANSWERED)
    report = run(device, target_of(device), body)
    assert (report["hung"], report["statuses"], report["foreign"]) == (0, [RIGHT_ERROR] * FORKS, 0), \
        report["stderr"][-3000:]
    assert not [r for r in device.requests(SERIAL) if r.payload[:1] == b"\x09"]


def test_a_child_connects_and_uses_a_device_of_its_own(device, make_emulator):
    own = make_emulator(device.product)
    own.mirror(SERIAL)
    body = OWN_DEVICE.format(product=own.product, target=target_of(own), ok=OWN_DEVICE_OK, other=OTHER_ERROR)
    # A USB device takes one host at a time: the children take turns.
    report = run(device, target_of(device), body, one_at_a_time=own.product.startswith("Tallo"))
    assert (report["hung"], report["statuses"], report["foreign"]) == (0, [OWN_DEVICE_OK] * FORKS, 0), \
        report["stderr"][-3000:]


# Every other way into an inherited device's native state, by transport. Each must fail at once with the
# not-connected error: none may send (the parent's calls would take the replies), nor wait on a lock
# that one of the parent's threads held at the fork.
COMMON_WAYS = [
    "len(dev.data_pool_echo)", "SERIAL in dev.data_pool_echo", "dev.data_pool_echo.get(SERIAL)",
    "list(dev.data_pool_echo)", "dev.data_pool_echo.pop(SERIAL, None)", "dev.data_pool_strm.keys()",
    "dev.data_pool_strm[1]", "dev.data_pool_bcst[1]",
    "dev.recv_cmd_lock.acquire()", "dev.recv_cmd_lock.release()", "dev.recv_cmd_lock.locked()",
    "dev.recv_cmd_thread.is_alive()", "dev.recv_cmd_thread.join(1)",
    "dev.client_cmd.sendPacket(dev._preparePacket(SERIAL, [9, k, 7]))", "dev.client_cmd.recvPacket(64)",
    "dev.client_cmd.recvAndSplitPacket(64)", "dev.client_cmd.stream", "dev.client_cmd._splitPacket()",
]
WAYS = {
    "CorraK": COMMON_WAYS + [
        "dev.ai_data_queue_list[0].qsize()", "dev.ai_data_queue_list[0].get_nowait()",
        "dev.ai_signal_queue_list[0].qsize()", "dev.ai_signal_queue_list[0].get(timeout=1)",
        "dev.ai_lock.acquire()", "dev.ai_lock.locked()", "dev.ai_stream_thread.is_alive()",
        "dev.client_cmd.connect('127.0.0.1', 1)",
    ],
    "TalloB": COMMON_WAYS + [
        "dev.uart_p1_data_queue.get_nowait()", "dev.uart_p2_signal_queue.get_nowait()",
        "dev.uart_p1_signal_queue.put_nowait(1)", "dev.uart_p1_lock.release()",
        "dev.uart_p2_stream_thread.join()", "dev.client_cmd.takeSerialNumber()",
    ],
}
EVERY_WAY = """\
import contextlib, io
ways = {ways!r}
start = k % len(ways)  # each way is the first one tried by some children, right after the fork
wrong = []
for way in ways[start:] + ways[:start]:
    try:
        eval(way)
    except vozid.{error} as e:
        if "not connected" not in str(e):
            wrong.append(f"{{way}}: {{e!r}}")
    except Exception as e:
        wrong.append(f"{{way}}: {{e!r}}")
    else:
        wrong.append(f"{{way}}: no error")
# Letting go of it touches nothing of the parent's, and says nothing of the kind.
said = io.StringIO()
with contextlib.redirect_stdout(said):
    dev.disconnect()
    dev.close()
if said.getvalue():
    wrong.append("printed " + repr(said.getvalue()))
if wrong:
    print(f"child {{k}}:", *wrong, sep="\\n  ", file=sys.stderr)
sys.exit({right} if not wrong else {other})
"""


def test_every_other_way_into_an_inherited_device_refuses_at_once(device):
    error = "USBConnectionError" if device.product.startswith("Tallo") else "NetworkConnectionError"
    body = EVERY_WAY.format(ways=WAYS[device.product], error=error, right=RIGHT_ERROR, other=OTHER_ERROR)
    report = run(device, target_of(device), body)
    assert (report["hung"], report["statuses"], report["foreign"]) == (0, [RIGHT_ERROR] * FORKS, 0), \
        report["stderr"][-3000:]
    assert not [r for r in device.requests(SERIAL) if r.payload[:1] == b"\x09"]
