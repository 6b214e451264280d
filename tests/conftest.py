# Shared test setup: makes the emulator package importable, offers its fixtures, and keeps broadcasts on
# this machine.
import faulthandler
import gc
import logging
import os
import socket
import sys
import threading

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


# A hang's diagnostics: a little before a test reaches its own time limit (its `timeout` marker, else the
# suite's, pyproject.toml), the stacks of every thread are written out natively, so that they come even
# where a hang holds the interpreter's lock (a join in native code), and then pytest-timeout stops the test.
# They come only at the test's real limit, so a test that is given longer than the suite's (the hostile
# calls) never looks hung while it works. A line first says what they are; it is written from a Python
# thread, so a hang that holds the lock leaves only the stacks.
STACKS_BEFORE_LIMIT = 10.0


def _time_limit(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        value = marker.kwargs.get("timeout", marker.args[0] if marker.args else None)
    else:
        value = (item.config.getoption("timeout", None) or os.environ.get("PYTEST_TIMEOUT")
                 or item.config.getini("timeout"))
    return float(value) if value else 0.0


_stacks_fd = pytest.StashKey[int]()


def pytest_configure(config):
    # The terminal's own descriptor, taken before any test's output is captured.
    config.stash[_stacks_fd] = os.dup(sys.__stderr__.fileno())


def pytest_unconfigure(config):
    os.close(config.stash[_stacks_fd])


@pytest.hookimpl(wrapper=True)
def pytest_runtest_protocol(item):
    limit = _time_limit(item)
    if limit <= STACKS_BEFORE_LIMIT:
        return (yield)
    fd = item.config.stash[_stacks_fd]
    at = limit - STACKS_BEFORE_LIMIT

    def header():
        os.write(fd, (f"\n=== {item.nodeid} has run {at:.0f} s, {STACKS_BEFORE_LIMIT:.0f} s short of "
                      f"its time limit ({limit:.0f} s): it is about to be stopped as hung. The stacks of its "
                      f"threads follow. ===\n").encode())

    told = threading.Timer(max(at - 0.5, 0.0), header)
    told.daemon = True
    told.start()
    faulthandler.dump_traceback_later(at, file=fd)
    try:
        return (yield)
    finally:
        faulthandler.cancel_dump_traceback_later()
        told.cancel()
        told.join()  # gone before the next test counts its threads
