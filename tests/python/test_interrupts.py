"""Ctrl-C during a blocking wait: every wait of the library notices the interrupt within a slice,
lets KeyboardInterrupt through and leaves the object usable. Each case runs in a child process that
sends itself SIGINT, so a late interrupt can never hit the test runner."""
import os
import subprocess
import sys

import pytest

CHILD = r'''
import signal, socket, sys, threading, time
from emulator import Emulator
import vozid

# A child of a background job starts with SIGINT ignored: Ctrl-C must reach Python here.
signal.signal(signal.SIGINT, signal.default_int_handler)

CMD = 0x40
vozid.CONNECTION_TIMEOUT = 30


class Eth(vozid.ETHDevice, vozid.Packet):
    pass


def interrupted(call, after=0.2):
    """Seconds between SIGINT and the KeyboardInterrupt that `call` lets through."""
    timer = threading.Timer(after, signal.raise_signal, (signal.SIGINT,))
    start = time.monotonic()
    timer.start()
    try:
        call()
    except KeyboardInterrupt:
        return time.monotonic() - start - after
    finally:
        timer.join()
    raise SystemExit("the call ended without KeyboardInterrupt")


emu = Emulator("CorraK", ip=sys.argv[2], cmd_port=0, discovery=False).start()
dev = Eth(verbose=False)
dev.connect(emu.ip, emu.cmd_port, verbose=False)
emu.script(CMD, b"old")
case = sys.argv[1]

if case == "exchange":
    # The reply to the interrupted request comes late; the next exchange must not take it.
    emu.delay(CMD, 0.5, times=1)
    lag = interrupted(lambda: dev._echoPacketWithRetry(CMD, [], 30))
    time.sleep(0.6)
    emu.script(CMD, b"new")
    assert dev._echoPacketWithRetry(CMD, []) == b"new"
elif case == "turn":
    # Another thread's exchange holds the turn under the same key.
    emu.delay(CMD, 1.0, times=1)
    other = threading.Thread(target=dev._echoPacketWithRetry, args=(CMD, [], 30))
    other.start()
    emu.wait_requests(CMD, 1)
    lag = interrupted(lambda: dev._echoPacketWithRetry(CMD, [], 30))
    other.join()
    emu.script(CMD, b"new")
    assert dev._echoPacketWithRetry(CMD, []) == b"new"
elif case == "stream read":
    q = dev.data_pool_strm[vozid.START_CAN]
    lag = interrupted(q.get)
    q.put(b"x")
    assert q.get(timeout=1) == b"x"
elif case == "connect":
    # A listener whose backlog is full drops the handshake: the connect would wait its whole time-out.
    full = socket.socket()
    full.bind((emu.ip, 0))
    full.listen(0)
    waiting = socket.create_connection(full.getsockname(), timeout=5)
    other = Eth(verbose=False)
    lag = interrupted(lambda: other.connect(*full.getsockname(), verbose=False))
    assert other.connect_status_cmd is False
    other.connect(emu.ip, emu.cmd_port, verbose=False)
    assert other._echoPacketWithRetry(CMD, []) == b"old"
elif case == "receive":
    client = vozid.TCPClient()
    client.connect(emu.ip, emu.cmd_port)
    lag = interrupted(lambda: client.recvPacket(64))
    client.sendPacket(dev._preparePacket(CMD, []))
    assert client.recvPacket(64)
elif case == "sample read":
    # A streaming read waits its `delay` for samples that do not come.
    board = vozid.CorraK()
    board.connect(emu.ip, emu.cmd_port, verbose=False)
    lag = interrupted(lambda: board.AI_readStreaming(0, 5, 30))
    board.AI_readStreaming(0, 5, 0)  # the object still reads
    board.close()
print("lag", lag)
'''


@pytest.mark.parametrize("case", ["exchange", "turn", "stream read", "connect", "receive", "sample read"])
def test_ctrl_c_ends_a_blocking_wait_at_once(case, emu_address):
    tests = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([tests, os.environ.get("PYTHONPATH", "")]))
    out = subprocess.run([sys.executable, "-c", CHILD, case, emu_address()], capture_output=True, text=True,
                         timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    lag = float(out.stdout.split("lag")[-1])
    # Waits run in slices of 0.1 s; the rest is the child's own scheduling.
    assert lag < 0.4, lag
