# Shared test setup: makes the emulator package importable, offers its fixtures, and keeps broadcasts on
# this machine.
import gc
import logging
import os
import socket
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

try:
    import vozid  # noqa: F401
except ImportError:
    pytest.exit("vozid is not importable: run `bash .ci/run` (installs it and runs every suite), or build it "
                "and run with PYTHONPATH=build/dev:build/dev/testkit", returncode=4)

from emulator.fixtures import emu_address, make_emulator, usb_bus, usb_lib  # noqa: E402,F401
from emulator.tcp import FixedPortUnavailable  # noqa: E402


def _network_of_its_own():
    """A parallel worker (pytest-xdist) moves into a network namespace of its own with only loopback up,
    so that discovery broadcasts of one worker's tests never reach another worker's emulated devices."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    # A test run started by a test inherits the worker's variables, and the network it was given.
    if not worker or os.environ.get("VOZID_NETWORK_OF") == worker:
        return
    import ctypes
    import subprocess
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clone_newnet) != 0:
        # A single worker shares the network with no other: where no namespace can be made it runs on
        # the host's, as a run without workers does.
        if os.environ.get("PYTEST_XDIST_WORKER_COUNT") == "1":
            return
        raise OSError(ctypes.get_errno(), "a parallel test worker needs a network namespace of its own")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ["VOZID_NETWORK_OF"] = worker


_network_of_its_own()

# In the namespace that .ci/isolated makes, loopback is the only interface. Anywhere else the device
# finder's broadcast goes out of every interface of the host, onto whatever network it is on.
ONLY_LOOPBACK = [name for _, name in socket.if_nameindex()] == ["lo"]


@pytest.fixture(autouse=True)
def broadcasts_stay_on_loopback(monkeypatch):
    """Where more than loopback is reachable, a test is skipped when it is about to broadcast."""
    if ONLY_LOOPBACK:
        return

    def skip(self, packet):
        pytest.skip("it broadcasts, and this host's networks are reachable here: no network namespace with "
                    "only loopback could be made (.ci/isolated)")
    monkeypatch.setattr(vozid.UDPClient, "sendBcstPacket", skip)


@pytest.fixture
def abandoned_tasks():
    """For a test that closes event loops under tasks still waiting in them, on purpose: asyncio tells of each
    such task when it is collected ("Task was destroyed but it is pending!"). Those messages are expected
    here, so they are kept out of the run's output and listed (the fixture's value); what the test left
    is collected at its end, so that none is told during a later test, where it would be nobody's."""
    told = []

    def expected(record):
        if record.getMessage().startswith("Task was destroyed but it is pending!"):
            told.append(record)
            return False
        return True

    log = logging.getLogger("asyncio")
    log.addFilter(expected)
    try:
        yield told
        gc.collect()
    finally:
        log.removeFilter(expected)


def _skip_without_fixed_ports():
    """A Wi-Fi product's emulator needs ports 7 and 1336 themselves (its clients are given no port): where
    port 7 is not ours to take (an ordinary user outside a namespace) its tests skip, saying why."""
    try:
        return (yield)
    except FixedPortUnavailable as exc:
        pytest.skip(exc.strerror)


pytest_runtest_setup = pytest.hookimpl(wrapper=True)(_skip_without_fixed_ports)
pytest_runtest_call = pytest.hookimpl(wrapper=True)(_skip_without_fixed_ports)
