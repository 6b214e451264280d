"""Child processes that end while something is going on: each run is a script of its own, several at once."""
import os
import subprocess
import sys
import time

import child_kit


def run_script(source, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    return child_kit.start([sys.executable, "-c", source, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, env=env)


def ran_script(source, *args, timeout=60):
    """Runs the script to its end: its exit status, stdout and stderr. One still running after `timeout` seconds
    (held) is killed, and its status is None."""
    p = run_script(source, *args)
    try:
        out, err = p.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        return None, out, err
    return p.returncode, out, err


def failed_runs(runs, status, within=None):
    """Waits for each run (a process, or a (process, check) pair whose check gives a complaint or None once
    the process ended), 60 s each, or all of them `within` seconds from now; the failures, as (exit status,
    stderr or complaint) pairs."""
    deadline = time.monotonic() + within if within else None
    bad = []
    for run in runs:
        p, check = run if isinstance(run, tuple) else (run, None)
        timeout = max(0.1, deadline - time.monotonic()) if deadline else 60
        try:
            _, err = p.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            p.kill()
            _, err = p.communicate()
            bad.append(("still running", err[-2000:]))
            continue
        complaint = check() if check else None
        if p.returncode != status or err or complaint:
            bad.append((p.returncode, complaint or err[-2000:]))
    return bad


# Put into a script that forks: waits for its children, `limit` seconds in all, and ends those still running
# then; each status goes to `statuses`, and it returns how many it had to end.
REAP_CHILDREN = """\
def reap(pids, statuses, limit):
    hung = 0
    until = time.monotonic() + limit
    while pids and time.monotonic() < until:
        for pid in list(pids):
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                pids.remove(pid)
                statuses.append(os.waitstatus_to_exitcode(status))
        time.sleep(0.01)
    for pid in pids:
        os.kill(pid, 9)
        os.waitpid(pid, 0)
        hung += 1
    pids.clear()
    return hung
"""


# Put into a script that imports signal, threading and time: runs `call()` with Ctrl-C raised `us`
# microseconds after it began (as the exception Interrupt); gives whether the call was interrupted.
CTRL_C_AT = """\
class Interrupt(Exception):
    pass


def on_sigint(signum, frame):
    raise Interrupt


signal.signal(signal.SIGINT, on_sigint)


def interrupted_at(us, call):
    at = [0.0]
    go = threading.Event()

    def ctrl_c():
        go.wait()
        while time.perf_counter() < at[0]:
            pass
        signal.raise_signal(signal.SIGINT)
    sender = threading.Thread(target=ctrl_c)
    sender.start()
    try:
        try:
            at[0] = time.perf_counter() + us / 1e6
            go.set()
            call()
        finally:
            while sender.is_alive():
                try:
                    sender.join()
                except Interrupt:
                    pass
    except Interrupt:
        return True
    return False
"""
