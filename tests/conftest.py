# Shared test setup: makes the emulator package importable, offers its fixtures, and keeps broadcasts on
# this machine.
import contextlib
import ctypes
import faulthandler
import gc
import importlib.util
import logging
import os
import signal
import socket
import sys
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "python"))  # the kit (child_kit), as the tests import it

# Imported from a folder of the run's own once the session starts (emulator.fixtures).
if importlib.util.find_spec("vozid") is None:
    pytest.exit("vozid is not importable: run `bash .ci/run` (installs it and runs every suite), or build it "
                "and run with PYTHONPATH=build/dev:build/dev/testkit", returncode=4)

from emulator.fixtures import emu_address, make_emulator, usb_bus, usb_lib  # noqa: E402,F401
from emulator.fixtures import import_from_a_folder_of_the_run  # noqa: E402
from emulator.tcp import FixedPortUnavailable  # noqa: E402

import child_kit  # noqa: E402


def _network_of_its_own():
    """A parallel worker (pytest-xdist) moves into a network namespace of its own with only loopback up,
    so that discovery broadcasts of one worker's tests never reach another worker's emulated devices.
    Gives True where none can be made and other workers share the host's network with this one."""
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    # A test run started by a test inherits the worker's variables, and the network it was given.
    if not worker or os.environ.get("VOZID_NETWORK_OF") == worker:
        return False
    clone_newnet = 0x40000000
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(clone_newnet) != 0:
        # On the host's network each worker still has loopback addresses of its own (emulator.fixtures);
        # only the host's fixed ports are shared (see `host_port`).
        return os.environ.get("PYTEST_XDIST_WORKER_COUNT", "1") != "1"
    child_kit.run(["ip", "link", "set", "lo", "up"], check=True)
    os.environ["VOZID_NETWORK_OF"] = worker
    return False


# From the first process this one starts (the workers of a parallel run included) to the last: a kill of this
# process, which no handler of its sees, ends them all the same.
child_kit.watch_over()
SHARED_HOST_NETWORK = _network_of_its_own()

# In the namespace that .ci/isolated makes, loopback is the only interface. Anywhere else the device
# finder's broadcast goes out of every interface of the host, onto whatever network it is on.
ONLY_LOOPBACK = [name for _, name in socket.if_nameindex()] == ["lo"]
BROADCAST_REFUSED = ("it broadcasts, and this host's networks are reachable here: no network namespace with only "
                     "loopback could be made (.ci/isolated)")
HOST_PORT_SHARED = ("it needs a port fixed for the whole host (the device finder's 6667, the discovery port "
                    "61557), and other workers share this host's network: it runs in one worker "
                    "(-m host_port -n 1, as .ci/run runs it where no network namespace can be made)")
_broadcast_refused = pytest.StashKey[bool]()


@pytest.fixture(autouse=True)
def broadcasts_stay_on_loopback(monkeypatch, request):
    """Where more than loopback is reachable, a test is skipped when it is about to broadcast. The
    broadcast may come from any of its threads: the skip ends only that thread, so the test's outcome is
    made a skip once it ends (`_skip_what_was_refused`), whatever the thread's end did to it."""
    if ONLY_LOOPBACK:
        return

    def skip(self, packet):
        request.node.stash[_broadcast_refused] = True
        pytest.skip(BROADCAST_REFUSED)
    import vozid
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


def _skip_what_was_refused(item):
    """A Wi-Fi product's emulator needs ports 7 and 1336 themselves (its clients are given no port): where
    port 7 is not ours to take (an ordinary user outside a namespace) its tests skip, saying why. A test
    that broadcast where that is refused skips too, whichever of its threads broadcast."""
    try:
        result = yield
    except FixedPortUnavailable as exc:
        pytest.skip(exc.strerror)
    except (KeyboardInterrupt, SystemExit):
        raise
    except BaseException:
        if item.stash.get(_broadcast_refused, False):
            pytest.skip(BROADCAST_REFUSED)
        raise
    if item.stash.get(_broadcast_refused, False):
        pytest.skip(BROADCAST_REFUSED)
    return result


# No process that a test started outlives it, however the test ends. After each test, those it started that
# still run are killed and the test fails, naming them. Those already running when it began belong to a
# fixture of a wider scope, which ends them itself. A test about to be stopped as hung has every child
# killed first (`pytest_runtest_protocol`): pytest-timeout then ends this whole process, and a child would
# live on without it. A process that a child forked and left behind when it ended comes to this process
# (a subreaper), so it is found with the test's own children.
PR_SET_CHILD_SUBREAPER = 36
ctypes.CDLL(None).prctl(PR_SET_CHILD_SUBREAPER, 1)


def _child_pids():
    me = os.getpid()
    pids = set()
    try:
        for task in os.listdir(f"/proc/{me}/task"):
            try:
                with open(f"/proc/{me}/task/{task}/children") as f:
                    pids.update(map(int, f.read().split()))
            except FileNotFoundError:
                if task == str(me):
                    raise
    except FileNotFoundError:  # a kernel that keeps no list of children: each process names its parent
        pids = {int(pid) for pid in os.listdir("/proc") if pid.isdigit() and _stat(pid)[1:2] == [str(me).encode()]}
    return pids


def _children():
    """{pid: command line} of this process's children that have not ended (one that ended and waits for
    its Popen to collect it is left out), but for its guard (child_kit.watch_over), which lasts as long as it does."""
    running = {}
    for pid in _child_pids() - {getattr(child_kit.guard, "pid", None)}:
        try:
            if _stat(pid)[:1] in ([], [b"Z"], [b"X"]):  # gone meanwhile, or ended
                continue
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                running[pid] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:  # it ended meanwhile
            pass
    return running


def _stat(pid):
    """A process's state and then its parent's pid, as bytes; [] once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[:2]
    except OSError:
        return []


def _kill(pids):
    for pid in pids:
        try:
            # A child started by the kit leads a process group of its own, with whatever it forked.
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGKILL)
            else:
                os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _end_children(pids):
    """Kills `pids` and waits, a few seconds at most, until each has ended. None is collected here: a
    Popen that waits for one still gets its status."""
    _kill(pids)
    until = time.monotonic() + 5
    while any(_stat(pid)[:1] not in ([], [b"Z"], [b"X"]) for pid in pids) and time.monotonic() < until:
        time.sleep(0.01)


def _named(children):
    return "; ".join(f"pid {pid}: {cmd[:300]!r}" for pid, cmd in children.items())


@pytest.fixture(autouse=True)
def no_child_outlives_its_test():
    before = set(_children())
    yield
    # A child the test killed on its way out may take a moment to end.
    until = time.monotonic() + 1
    while (left := {pid: cmd for pid, cmd in _children().items() if pid not in before}) and time.monotonic() < until:
        time.sleep(0.01)
    if left:
        _end_children(left)
    # Orphans that ended are this process's to collect, as their subreaper; none would ever be otherwise.
    child_kit.reap([pid for pid in _child_pids() if _stat(pid)[:1] == [b"Z"]])
    complaints = [f"processes that the test started still ran when it ended (killed now): {_named(left)}"] * bool(left)
    # A start refused in the test or its fixtures, though the test caught the error.
    complaints += child_kit.refused
    child_kit.refused.clear()
    if complaints:
        pytest.fail("\n".join(complaints), pytrace=False)


pytest_runtest_setup = pytest.hookimpl(wrapper=True)(_skip_what_was_refused)
pytest_runtest_call = pytest.hookimpl(wrapper=True)(_skip_what_was_refused)


def pytest_collection_modifyitems(config, items):
    if SHARED_HOST_NETWORK:
        for item in items:
            if item.get_closest_marker("host_port"):
                item.add_marker(pytest.mark.skip(reason=HOST_PORT_SHARED))


# A hang's diagnostics: a little before a test reaches its own time limit (its `timeout` marker, else the
# suite's, pyproject.toml), the stacks of every thread are written out natively, so that they come even
# where a hang holds the interpreter's lock (a join in native code), and then pytest-timeout stops the test.
# They come only at the test's real limit, so a test that is given longer than the suite's (the hostile
# calls) never looks hung while it works. A line first says what they are; it is written from a Python
# thread, so a hang that holds the lock leaves only the stacks.
STACKS_BEFORE_LIMIT = 10.0
CHILDREN_BEFORE_LIMIT = 1.0


def _time_limit(item):
    marker = item.get_closest_marker("timeout")
    if marker is not None:
        value = marker.kwargs.get("timeout", marker.args[0] if marker.args else None)
    else:
        value = (item.config.getoption("timeout", None) or os.environ.get("PYTEST_TIMEOUT")
                 or item.config.getini("timeout"))
    return float(value) if value else 0.0


_stacks_fd = pytest.StashKey[int]()


def _cancelled(config):
    """SIGTERM (a CI runner's cancel, sent to the run's whole process group) ends the run as Ctrl-C does,
    and first kills the tests' processes: each leads a group of its own, which the signal missed, and a
    worker that the signal ended would leave them running for good. The controller of parallel workers
    leaves its workers to do so themselves."""
    def on_sigterm(signum, frame):
        if not config.pluginmanager.has_plugin("dsession"):
            _kill(_children())
        raise KeyboardInterrupt
    return on_sigterm


def pytest_configure(config):
    if signal.getsignal(signal.SIGTERM) == signal.SIG_DFL:
        signal.signal(signal.SIGTERM, _cancelled(config))
    config.addinivalue_line("markers", "host_port: binds or sends to a port fixed for the whole host (the device "
                            "finder's UDP 6667, the discovery port 61557); where the workers share the host's "
                            "network, it runs in one worker")
    # The terminal's own descriptor, taken before any test's output is captured.
    config.stash[_stacks_fd] = os.dup(sys.__stderr__.fileno())


_only_through_the_kit = pytest.StashKey[contextlib.ExitStack]()


def pytest_sessionstart(session):
    # Where tests run (not in the controller of parallel workers, which starts them), from the collection
    # on, so that a name a test module imports (`from os import fork`) is the refusing one: tests and
    # fixtures start processes only through the kit (child_kit). One started otherwise would begin with
    # SIGINT as the terminal left it, share the worker's process group, and outlive the test unnoticed when
    # it was forked without exec.
    # There too, before the collection imports the module, this process and the processes its tests start
    # are set to import it from a folder of the run's own, where the tests' libusb goes.
    if not session.config.pluginmanager.has_plugin("dsession"):
        import_from_a_folder_of_the_run(session.config._tmp_path_factory)  # tmp_path_factory's, as xdist takes it
        guard = session.config.stash[_only_through_the_kit] = contextlib.ExitStack()
        guard.enter_context(child_kit.only_through_the_kit())


@pytest.hookimpl(trylast=True)
def pytest_sessionfinish(session):
    guard = session.config.stash.get(_only_through_the_kit, None)
    if guard is not None:
        guard.close()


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

    def end_children():
        children = _children()
        if children:
            os.write(fd, f"=== {item.nodeid}: its processes are killed before it is stopped: {_named(children)}\n"
                     .encode())
            _end_children(children)

    told = threading.Timer(max(at - 0.5, 0.0), header)
    ended = threading.Timer(limit - CHILDREN_BEFORE_LIMIT, end_children)
    for timer in (told, ended):
        timer.daemon = True
        timer.start()
    faulthandler.dump_traceback_later(at, file=fd)
    try:
        return (yield)
    finally:
        faulthandler.cancel_dump_traceback_later()
        for timer in (told, ended):
            timer.cancel()
            timer.join()  # gone before the next test counts its threads
