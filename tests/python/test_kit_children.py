"""The kit's rule for the processes a test starts: they begin as a background job's children do (SIGINT
ignored), so a script that forgets to set the handler it counts on fails here as it would under CI, and they
all come from child_kit, whichever way a test tries to start one; none outlives its test, nor a run that is
cancelled or killed, and orphans that end are collected."""
import contextlib
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time
from os import system  # bound when the module is collected, and refused all the same

import pytest

import child_kit

HERE = pathlib.Path(__file__).parent


def test_a_child_starts_with_sigint_ignored_and_a_script_s_own_handler_holds():
    show = "import signal; print(signal.getsignal(signal.SIGINT) is signal.SIG_IGN)"
    out = child_kit.run([sys.executable, "-c", show], capture_output=True, text=True, timeout=30)
    assert out.stdout.split() == ["True"], out.stderr
    own = ("import os, signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"
           "try:\n    os.kill(os.getpid(), signal.SIGINT)\n    signal.pause()\nexcept KeyboardInterrupt:\n"
           "    print('interrupted')")
    out = child_kit.run([sys.executable, "-c", own], capture_output=True, text=True, timeout=30)
    assert out.stdout.split() == ["interrupted"], out.stderr


def test_a_wait_that_runs_out_ends_the_child():
    child = child_kit.start([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        child.wait(timeout=0.2)
    except subprocess.TimeoutExpired:
        pass
    assert child.returncode == -signal.SIGKILL


# Each way a test might start a process by itself; none of them starts one through the kit. Run in the test's
# own process, each is refused before anything forks, and a miss costs at most a child that exits at once.
SPELLINGS = {
    "subprocess.Popen": ("import subprocess\nsubprocess.Popen(['true']).wait()", "subprocess.Popen"),
    "subprocess.run": ("import subprocess\nsubprocess.run(['true'])", "subprocess.run"),
    "subprocess.call": ("import subprocess\nsubprocess.call(['true'])", "subprocess.call"),
    "subprocess.check_call": ("import subprocess\nsubprocess.check_call(['true'])", "subprocess.check_call"),
    "subprocess.check_output": ("import subprocess\nsubprocess.check_output(['true'])", "subprocess.check_output"),
    "subprocess.getoutput": ("import subprocess\nsubprocess.getoutput('true')", "subprocess.getoutput"),
    "from-import": ("from subprocess import run\nrun(['true'])", "subprocess.run"),
    "alias": ("import subprocess as sp\nsp.check_output(['true'])", "subprocess.check_output"),
    "os.system": ("import os\nos.system('true')", "os.system"),
    "from os import system, at the module's import": ("system('true')", "os.system"),
    "os.popen": ("import os\nos.popen('true').close()", "os.popen"),
    "os.spawnlp": ("import os\nos.spawnlp(os.P_WAIT, 'true', 'true')", "os.spawnlp"),
    "os.execv": ("import os\nos.execv('/nonexistent/true', ['true'])", "os.execv"),
    "os.posix_spawnp": ("import os\nos.waitpid(os.posix_spawnp('true', ['true'], os.environ), 0)", "os.posix_spawnp"),
    "os.fork": ("import os\nif os.fork() == 0:\n    os._exit(0)", "os.fork"),
    "pty.fork": ("import os, pty\nif pty.fork()[0] == 0:\n    os._exit(0)", "pty.fork"),
    "multiprocessing": ("import multiprocessing\np = multiprocessing.Process(target=int)\np.start()\np.join()",
                        "multiprocessing"),
    "asyncio.create_subprocess_exec": (
        "import asyncio\nasync def main():\n    await (await asyncio.create_subprocess_exec('true')).wait()\n"
        "asyncio.run(main())", "asyncio.subprocess.create_subprocess_exec"),
    "asyncio.create_subprocess_shell": (
        "import asyncio\nasync def main():\n    await (await asyncio.create_subprocess_shell('true')).wait()\n"
        "asyncio.run(main())", "asyncio.subprocess.create_subprocess_shell"),
}


@pytest.mark.parametrize("source, named", SPELLINGS.values(), ids=SPELLINGS)
def test_a_process_started_outside_the_kit_is_refused_naming_the_call(source, named):
    where = "<a test's own start>"
    with pytest.raises(child_kit.StartedOutsideTheKit) as refused:
        exec(compile(source, where, "exec"), {"system": system})
    assert named in str(refused.value) and where in str(refused.value)
    # Taken off the list that fails the test at its end: this refusal was the point.
    assert child_kit.refused.pop() == str(refused.value)


def test_the_kit_s_own_starts_pass_in_any_thread():
    outs = []
    threads = [threading.Thread(target=lambda: outs.append(child_kit.run(["echo", "hi"], capture_output=True,
                                                                         text=True, timeout=30).stdout))
               for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert outs == ["hi\n"] * 4


def test_reaping_orphans_leaves_the_status_of_a_child_still_to_be_waited_for():
    child = child_kit.start(["sh", "-c", "exit 7"])
    assert _until(lambda: not _running(child.pid))
    child_kit.reap([child.pid])
    assert child.wait(timeout=30) == 7


def _inner_run(tmp_path, source, *args, **env):
    """A pytest run of `source` as a test file, with this suite's kit (tests/conftest.py), started through
    the kit; its output comes on stdout."""
    (tmp_path / "pytest.ini").write_text("[pytest]\n")
    (tmp_path / "test_inner.py").write_text(source)
    env = {name: value for name, value in os.environ.items() if not name.startswith("PYTEST_XDIST_")} | env
    env["PYTHONPATH"] = os.pathsep.join([str(HERE.parent), str(HERE), *sys.path])
    return child_kit.start([sys.executable, "-m", "pytest", "-q", "-rfE", "-p", "no:cacheprovider", "-p", "conftest",
                            *args, "test_inner.py"], cwd=tmp_path, env=env, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)


def _running(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
    except FileNotFoundError:
        return False


def _until(check, limit=10):
    until = time.monotonic() + limit
    while not (done := check()) and time.monotonic() < until:
        time.sleep(0.01)
    return done


# Two tests, each holding a child of its own until it is stopped; each writes its child's pid once it runs.
HOLDING = """\
import os, pathlib, time
import child_kit

def hold(name):
    child = child_kit.start(["sleep", "120"])
    out = pathlib.Path(os.environ["PIDS"])
    (out / (name + ".tmp")).write_text(str(child.pid))
    (out / (name + ".tmp")).rename(out / (name + ".pid"))
    time.sleep(120)

def test_one():
    hold("one")

def test_two():
    hold("two")
"""


def test_a_run_cancelled_by_sigterm_to_its_group_leaves_no_process(tmp_path):
    pids = tmp_path / "pids"
    pids.mkdir()
    run = _inner_run(tmp_path, HOLDING, "-n", "2", PIDS=str(pids))
    try:
        assert _until(lambda: len(list(pids.glob("*.pid"))) == 2 or run.poll() is not None, 60), "no children"
        children = [int(p.read_text()) for p in pids.glob("*.pid")]
        assert len(children) == 2 and all(map(_running, children)), "the children never ran"
        os.killpg(run.pid, signal.SIGTERM)  # as a CI runner cancels a job
        out, _ = run.communicate(timeout=60)
    finally:
        if run.poll() is None:
            os.killpg(run.pid, signal.SIGKILL)
            run.wait()
    # Killed children end at once; a busy machine may take a moment to run their end.
    _until(lambda: not any(map(_running, children)), 5)
    assert not [pid for pid in children if _running(pid)], out


# A test holding processes that a kill of its run's process group misses: one stopped (as a stalled host's
# script is), and a script's own children, one in the script's group and one in a session of its own.
HOLDING_OUT_OF_REACH = """\
import os, pathlib, signal, subprocess, time
import child_kit

def test_holds():
    stopped = child_kit.start(["sleep", "120"])
    os.kill(stopped.pid, signal.SIGSTOP)
    forking = child_kit.start(["sh", "-c", "sleep 120 & setsid sleep 120 & echo started; wait"],
                              stdout=subprocess.PIPE, text=True)
    assert forking.stdout.readline() == "started\\n"
    pathlib.Path(os.environ["READY"]).touch()
    time.sleep(120)
"""


def _descendants(pid):
    """{pid: command line} of the processes that `pid` started, and those that they started, down to the last."""
    parents = {}
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                parents[int(entry)] = int(f.read().rsplit(b")", 1)[1].split()[1])
        except (ValueError, OSError):
            pass
    found, todo = {}, [pid]
    while todo:
        parent = todo.pop()
        for child in [c for c, of in parents.items() if of == parent]:
            try:
                with open(f"/proc/{child}/cmdline", "rb") as f:
                    found[child] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
            except OSError:
                found[child] = "?"
            todo.append(child)
    return found


@pytest.mark.parametrize("workers, kill", [([], os.killpg), (["-n", "1"], os.killpg), (["-n", "1"], os.kill)],
                         ids=["its group, tests in its process", "its group, tests in a worker",
                              "its main process alone, tests in a worker"])
def test_a_run_killed_leaves_no_process_of_its_own(tmp_path, workers, kill):
    """Killed as a CI runner kills a run past its time limit (SIGKILL), or its main process alone: every
    process that the run started, at any depth, is gone within a few seconds."""
    ready = tmp_path / "ready"
    run = _inner_run(tmp_path, HOLDING_OUT_OF_REACH, *workers, READY=str(ready))
    left = {}
    try:
        assert _until(lambda: ready.exists() or run.poll() is not None, 60), "the test never got under way"
        assert run.poll() is None, run.communicate(timeout=30)[0]
        theirs = _descendants(run.pid)
        kill(run.pid, signal.SIGKILL)
        _until(lambda: not any(map(_running, theirs)), 5)
        left = {pid: cmd for pid, cmd in theirs.items() if _running(pid)}
    finally:
        for pid in [run.pid, *left]:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGKILL)
        out, _ = run.communicate(timeout=30)
    assert not left, f"still running: {left}\n{out}"


# A test that leaves a process running fails, naming it, and so does one that caught the refusal of a start;
# an orphan that ended under the test (handed to the run, its subreaper, when its parent ended) is reaped when
# the test ends, and is not left a zombie.
LEAVING = """\
import os, pathlib, signal, time
import child_kit

ORPHAN = []

def test_leaves_a_process_running():
    child = child_kit.start(["sleep", "121"])
    pathlib.Path(os.environ["LEFT"]).write_text(str(child.pid))

def state(pid):
    with open(f"/proc/{pid}/stat") as f:
        return f.read().rsplit(")", 1)[1].split()[:2]

def until(holds, pid):
    end = time.monotonic() + 10
    while not holds(*state(pid)):
        assert time.monotonic() < end, state(pid)
        time.sleep(0.01)

def test_leaves_an_orphan_that_ends():
    out = child_kit.run(["sh", "-c", "sleep 60 >/dev/null 2>&1 & echo $!"], capture_output=True, text=True, timeout=30)
    pid = int(out.stdout)
    me = str(os.getpid())
    until(lambda run, parent: parent == me, pid)  # handed over when the shell ended
    os.kill(pid, signal.SIGKILL)
    until(lambda run, parent: (run, parent) == ("Z", me), pid)
    ORPHAN.append(pid)

def test_the_orphan_was_reaped_when_its_test_ended():
    assert not os.path.exists(f"/proc/{ORPHAN[0]}")

def test_catches_the_refusal_of_a_start():
    try:
        os.system("true")
    except child_kit.StartedOutsideTheKit:
        pass
"""


def test_a_test_that_leaves_a_process_or_catches_a_refusal_fails_naming_it_and_ended_orphans_are_reaped(tmp_path):
    left = tmp_path / "left"
    out, _ = _inner_run(tmp_path, LEAVING, LEFT=str(left)).communicate(timeout=120)
    lines = out.splitlines()
    # The tests passed and then failed at their end, when the fixture found the process or the refusal: errors
    # at teardown.
    assert lines[-1].startswith("4 passed, 2 errors in "), out
    assert "ERROR test_inner.py::test_leaves_a_process_running - Failed: processes that" in out, out
    assert "ERROR test_inner.py::test_catches_the_refusal_of_a_start - Failed: os.system" in out, out
    assert any(line.startswith("processes that the test started still ran") and line.endswith("'sleep 121'")
               for line in lines), out
    assert not _running(int(left.read_text()))
