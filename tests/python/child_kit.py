"""How a test starts a process: every child starts with SIGINT ignored, as a child of a background job does
(CI runners and `nohup` start the test command so), whatever the terminal the tests were started from. A
script that counts on Ctrl-C must then set its handler itself, and one that forgets fails on every machine,
not only under CI. A wait for a child that runs out ends the child: no run outlives the test that gave up
on it (tests/conftest.py ends, and names, any that is still running when its test ends)."""
import subprocess

# The shell ignores SIGINT before it execs the command, which keeps it ignored. Setting it between fork and
# exec from the test's own process (preexec_fn) would run Python code in the child of a threaded process.
AS_BACKGROUND_JOB = ["/bin/sh", "-c", 'trap "" INT; exec "$@"', "sh"]


class Child(subprocess.Popen):
    """A process of the test's. A `communicate` or `wait` whose timeout runs out kills it before raising;
    its output so far is kept for a later `communicate`."""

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
        self.kill()
        super().wait()


def start(args, **popen):
    """Starts `args` (a list, as for subprocess.Popen) as a Child, with SIGINT ignored."""
    return Child(AS_BACKGROUND_JOB + list(args), **popen)


def run(args, **options):
    """subprocess.run for `args`, started with SIGINT ignored; a run that outlasts its `timeout` is killed."""
    return subprocess.run(AS_BACKGROUND_JOB + list(args), **options)
