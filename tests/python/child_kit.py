"""How a test starts a process: every child starts with SIGINT ignored, as a child of a background job does
(CI runners and `nohup` start the test command so), whatever the terminal the tests were started from. A
script that counts on Ctrl-C must then set its handler itself, and one that forgets fails on every machine,
not only under CI. A wait for a child that runs out ends the child: no run outlives the test that gave up
on it (tests/conftest.py ends, and names, any that is still running when its test ends). Nor does any
outlive the test process itself, however that ends: killed (alone, or with its process group, which misses
the children), crashed or stopped as hung, its guard (`watch_over`) kills every process started under it,
at any depth, within moments.

A test starts a child with `start` (a Popen) or `run` (subprocess.run), or a Python script with
exit_kit.run_script, never with subprocess directly. The script sets every signal handler it counts on
(`signal.signal(signal.SIGINT, signal.default_int_handler)` for KeyboardInterrupt); a loop that waits for
a signal, or for anything else to stop it, is bounded by a count or a time and then reports what it
missed, so a signal that never comes fails the test at once instead of growing until the test's limit.

While a test runs, every other way of starting a process (subprocess under any name, os.fork, os.system,
os.posix_spawn, the os.exec and os.spawn families, pty, multiprocessing, asyncio's subprocesses) is refused
in the test's process: `only_through_the_kit` makes the start raise StartedOutsideTheKit, naming the call and
where it was made, and lists it in `refused`, whose entries fail the test when it ends (tests/conftest.py),
even where the test caught the error. Code that serves tests and scripts alike (tests/emulator) takes the
kit's `run`/`start` from its caller."""
import _posixsubprocess
import contextlib
import os
import signal
import subprocess
import sys
import sysconfig
import threading
import weakref

# The shell ignores SIGINT before it execs the command, which keeps it ignored. Setting it between fork and
# exec from the test's own process (preexec_fn) would run Python code in the child of a threaded process.
AS_BACKGROUND_JOB = ["/bin/sh", "-c", 'trap "" INT; exec "$@"', "sh"]


class Child(subprocess.Popen):
    """A process of the test's, leading a process group of its own that holds whatever it forks. A
    `communicate` or `wait` whose timeout runs out kills the group before raising (a process it forked
    would otherwise hold the test's pipes open); its output so far is kept for a later `communicate`."""

    def communicate(self, input=None, timeout=None):
        try:
            return super().communicate(input, timeout)
        except subprocess.TimeoutExpired:
            self._end()
            raise

    def wait(self, timeout=None):
        try:
            return super().wait(timeout)
        except subprocess.TimeoutExpired:
            self._end()
            raise

    def _end(self):
        try:
            os.killpg(self.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        super().wait()


# A thread starting a child through the kit; the lock is held from the fork until the child is known, so that
# `reap` never takes the status of a child whose Popen is still to wait for it.
_through_the_kit = threading.local()
_starting = threading.Lock()
_started = weakref.WeakValueDictionary()  # pid: Child


def start(args, **popen):
    """Starts `args` (a list, as for subprocess.Popen) as a Child, with SIGINT ignored."""
    return _start(Child, args, popen)


def _start(kind, args, popen):
    env = popen.get("env")
    if env is not None and MARK in os.environ:
        popen["env"] = {**env, MARK: os.environ[MARK]}
    with _starting:
        _through_the_kit.on = True
        try:
            child = kind(AS_BACKGROUND_JOB + list(args), start_new_session=True, **popen)
        finally:
            _through_the_kit.on = False
        _started[child.pid] = child
        return child


def run(args, *, input=None, timeout=None, check=False, capture_output=False, **popen):
    """subprocess.run for `args`, started as a Child: a run that outlasts its `timeout` is killed, with
    whatever it forked."""
    if capture_output:
        popen.update(stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if input is not None:
        popen["stdin"] = subprocess.PIPE
    with start(args, **popen) as child:
        out, err = child.communicate(input, timeout)
    if check and child.returncode:
        raise subprocess.CalledProcessError(child.returncode, child.args, out, err)
    return subprocess.CompletedProcess(child.args, child.returncode, out, err)


# Each test process (the run's own, a parallel worker) has a guard: a process in a session of its own, which a
# kill of the run's process group misses as it misses the test's children, waiting on a pipe that only the test
# process holds open. Whatever ends the test process closes the pipe; the guard then kills every process that
# carries the test process's mark in its environment (every process started under it, at any depth, whatever
# session it moved to and whatever state it is in, a stopped one too), with the process group that each of
# those leads (where a process started with an environment of its own stays). It looks again until none is
# left, for one that forked while it was being killed. A mark names one test process of one run.
MARK = "VOZID_STARTED_UNDER"
GUARD = """\
import os, signal, sys, time
mark, named, me = sys.argv[1].encode(), sys.argv[2].encode() + b"=", os.getpid()
while os.read(0, 512):
    pass

def marked():
    for name in os.listdir("/proc"):
        if name.isdigit() and int(name) != me:
            try:
                with open("/proc/" + name + "/environ", "rb") as f:
                    env = f.read().split(b"\\0")
            except OSError:  # gone, or not ours to read
                continue
            if any(var.startswith(named) and mark in var[len(named):].split() for var in env):
                yield int(name)

until = time.monotonic() + 10
while time.monotonic() < until:
    found = list(marked())  # a process that has ended shows no environment
    if not found:
        break
    for pid in found:
        try:
            if os.getpgid(pid) == pid:
                os.killpg(pid, signal.SIGKILL)
            os.kill(pid, signal.SIGKILL)
        except OSError:
            pass
    time.sleep(0.01)
"""
guard = None  # this process's guard, once `watch_over` started it


class _Guard(Child):
    def __del__(self):
        pass  # collected as this process ends, before the guard does: still running then, as it should be


def watch_over():
    """Starts this process's guard, once: from then on, every process started under this one is killed as
    soon as this one ends, however it ends."""
    global guard, _held_open
    if guard is not None:
        return
    mark = f"{os.getpid()}.{os.urandom(6).hex()}"
    watched, _held_open = os.pipe()  # neither end is inherited: this process alone holds the pipe open
    try:
        # Isolated (-I -S): the guard reads no environment variable of Python's and imports nothing of a site.
        guard = _start(_Guard, [sys.executable, "-I", "-S", "-c", GUARD, mark, MARK],
                       dict(stdin=watched, stdout=subprocess.DEVNULL))
    finally:
        os.close(watched)
    os.environ[MARK] = " ".join(filter(None, [os.environ.get(MARK), mark]))


def reap(pids):
    """Collects those of `pids` (ended children of this process) that no Child still waits for: the
    processes that others forked and left to this process, their subreaper, when they ended."""
    with _starting:
        waited_for = {pid for pid, child in list(_started.items()) if child.returncode is None}
        for pid in pids:
            if pid not in waited_for:
                try:
                    os.waitpid(pid, os.WNOHANG)
                except ChildProcessError:
                    pass


class StartedOutsideTheKit(RuntimeError):
    pass


refused = []  # the messages of the starts refused that no test's end has reported yet

# Where processes begin: whatever a test calls to start one, by whatever name, ends in one of these (the
# os.spawn and os.exec families call os.fork, os.execv and os.execve; subprocess, os.popen, asyncio and
# multiprocessing's other ways of starting call fork_exec or os.posix_spawn; pty calls os.forkpty). Since
# 3.11 subprocess calls fork_exec through a reference of its own.
_PRIMITIVES = [(os, name) for name in ("fork", "forkpty", "system", "execv", "execve", "posix_spawn", "posix_spawnp")]
_PRIMITIVES.append((_posixsubprocess, "fork_exec"))
if hasattr(subprocess, "_fork_exec"):
    _PRIMITIVES.append((subprocess, "_fork_exec"))
_STDLIB = sysconfig.get_paths()["stdlib"] + os.sep


def _in_stdlib(code):
    name = code.co_filename
    return name.startswith("<frozen ") or (name.startswith(_STDLIB) and "site-packages" not in name)


def _qualified(frame):
    code = frame.f_code
    if hasattr(code, "co_qualname"):
        return code.co_qualname
    # Before 3.11 a method's code knows only its own name.
    owner = frame.f_locals.get("self")
    return f"{type(owner).__qualname__}.{code.co_name}" if owner is not None else code.co_name


def _the_call(primitive):
    """`module.function (file:line)`: the call that the code outside the standard library made (the
    primitive itself, where it called that directly), and where it made it."""
    named, frame = primitive, sys._getframe(2)
    while frame is not None and (_in_stdlib(frame.f_code) or frame.f_code.co_filename == __file__):
        if _in_stdlib(frame.f_code):
            named = f"{frame.f_globals.get('__name__')}.{_qualified(frame)}"
        frame = frame.f_back
    where = f" ({frame.f_code.co_filename}:{frame.f_lineno})" if frame is not None else ""
    return named + where


def _refusing(module, name):
    real = getattr(module, name)
    primitive = f"{'os' if module is os else module.__name__}.{name}"

    def refuse(*args, **kwargs):
        if getattr(_through_the_kit, "on", False):
            return real(*args, **kwargs)
        message = (f"{_the_call(primitive)} starts a process outside the kit: a test starts processes with "
                   f"child_kit.start or child_kit.run (exit_kit.run_script for a Python script)")
        refused.append(message)
        raise StartedOutsideTheKit(message)
    return refuse


@contextlib.contextmanager
def only_through_the_kit():
    """Within it, a process started other than by `start` or `run` is refused (StartedOutsideTheKit)."""
    real = [(module, name, getattr(module, name)) for module, name in _PRIMITIVES]
    for module, name, _ in real:
        setattr(module, name, _refusing(module, name))
    try:
        yield
    finally:
        for module, name, function in real:
            setattr(module, name, function)
