"""How a test starts a process: every child starts with SIGINT ignored, as a child of a background job does
(CI runners and `nohup` start the test command so), whatever the terminal the tests were started from. A
script that counts on Ctrl-C must then set its handler itself, and one that forgets fails on every machine,
not only under CI. A wait for a child that runs out ends the child: no run outlives the test that gave up
on it (tests/conftest.py ends, and names, any that is still running when its test ends).

A test starts a child with `start` (a Popen) or `run` (subprocess.run), or a Python script with
exit_kit.run_script, never with subprocess directly. The script sets every signal handler it counts on
(`signal.signal(signal.SIGINT, signal.default_int_handler)` for KeyboardInterrupt); a loop that waits for
a signal, or for anything else to stop it, is bounded by a count or a time and then reports what it
missed, so a signal that never comes fails the test at once instead of growing until the test's limit."""
import os
import signal
import subprocess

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


def start(args, **popen):
    """Starts `args` (a list, as for subprocess.Popen) as a Child, with SIGINT ignored."""
    return Child(AS_BACKGROUND_JOB + list(args), start_new_session=True, **popen)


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
