"""Child processes that end while something is going on: each run is a script of its own, several at once."""
import os
import subprocess
import sys


def run_script(source, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return subprocess.Popen([sys.executable, "-c", source, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def failed_runs(runs, status):
    """Waits for each run (a process, or a (process, check) pair whose check gives a complaint or None once
    the process ended); the failures, as (exit status, stderr or complaint) pairs."""
    bad = []
    for run in runs:
        p, check = run if isinstance(run, tuple) else (run, None)
        try:
            _, err = p.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            bad.append(("still running after 60 s", err))
            continue
        complaint = check() if check else None
        if p.returncode != status or err or complaint:
            bad.append((p.returncode, complaint or err[-2000:]))
    return bad
