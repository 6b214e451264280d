"""The suite tests the module where it is installed, and writes nothing there: a script run from that
environment while the suite runs, or after a run that was killed, loads the libusb it would load anyway,
never the emulated bus's."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

import child_kit
import vozid

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
USB_TEST = "python/test_comm_usb_bcst.py::test_getLibUSB1_finds_the_library_beside_the_module"

# Loaded into the inner run: once the USB test's body has run, its fixtures still set up, it says how the body
# went and holds there until it is killed.
HOLDING = """\
import os, time
import pytest


@pytest.hookimpl(wrapper=True)
def pytest_runtest_call(item):
    outcome = "passed"
    try:
        return (yield)
    except BaseException as exc:
        outcome = repr(exc)
        raise
    finally:
        ready = os.environ["HELD"]
        with open(ready + ".part", "w") as f:
            f.write(outcome)
        os.rename(ready + ".part", ready)
        time.sleep(120)
"""


def _until(check, limit):
    until = time.monotonic() + limit
    while not (done := check()) and time.monotonic() < until:
        time.sleep(0.02)
    return done


@pytest.mark.parametrize("workers", [[], ["-n", "1"]], ids=["in the run's process", "in a parallel worker"])
def test_a_run_killed_during_a_usb_test_leaves_the_module_s_folder_as_it_found_it(tmp_path, workers):
    """An environment of its own: a folder holding the module under test, first on the inner run's path. The
    inner run is killed (SIGKILL, its whole process group) while its USB test is under way."""
    env_dir = tmp_path / "env"
    env_dir.mkdir()
    installed = os.path.realpath(vozid.__file__)
    (env_dir / os.path.basename(installed)).symlink_to(installed)
    plugin = tmp_path / "plugin"
    plugin.mkdir()
    (plugin / "holding.py").write_text(HOLDING)
    held = tmp_path / "held"
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_XDIST_")}
    env.update(PYTHONPATH=os.pathsep.join([str(env_dir), str(plugin), *sys.path]), PYTEST_PLUGINS="holding",
               HELD=str(held))
    before = sorted(os.listdir(env_dir))
    # A short path: the emulated bus's socket lies under the inner run's temporary folder.
    inner = tempfile.mkdtemp(prefix="vozid-inner-")
    run = child_kit.start([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "--basetemp",
                           inner, *workers, USB_TEST], cwd=TESTS, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        if not _until(lambda: held.exists() or run.poll() is not None, 120):
            pytest.fail("the inner run's USB test did not get under way")
        during = sorted(os.listdir(env_dir))
    finally:
        try:
            os.killpg(run.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        out, _ = run.communicate(timeout=30)
        shutil.rmtree(inner, ignore_errors=True)
    assert held.exists(), "the inner run ended before its USB test was under way:\n" + out[-3000:]
    assert held.read_text() == "passed", held.read_text() + "\n" + out[-3000:]
    # What the folder held while the run's USB test was under way, and once the run was killed.
    seen = {"during the run": during, "after its kill": sorted(os.listdir(env_dir))}
    assert seen == {"during the run": before, "after its kill": before}
