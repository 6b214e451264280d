"""Every public callable of the module called with hostile arguments, in batches, each in its own process:
no crash, no hang, no SystemError and no message of the binding layer may reach a script. The callables
are listed from the module itself, so every block is covered as it lands."""
import json
import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

import child_kit

HERE = os.path.dirname(os.path.abspath(__file__))
RUNNER = os.path.join(HERE, "..", "fuzz", "hostile_calls.py")
BATCHES = 16
BATCH_TIME_LIMIT = 240


def run_batch(batch, workdir):
    progress = os.path.join(workdir, f"progress{batch}.txt")
    findings = os.path.join(workdir, f"findings{batch}.json")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    try:
        proc = child_kit.run([sys.executable, RUNNER, str(batch), str(BATCHES), progress, findings], cwd=workdir,
                             env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=BATCH_TIME_LIMIT)
    except subprocess.TimeoutExpired:
        return [f"batch {batch} hung in: {last_line(progress)}"]
    if proc.returncode != 0:
        return [f"batch {batch} died ({proc.returncode}) in: {last_line(progress)}\n{proc.stderr.decode()[-800:]}"]
    with open(findings) as f:
        return [f"{label}{args}: {what}" for label, args, what in json.load(f)]


def last_line(path):
    try:
        with open(path) as f:
            lines = f.read().splitlines()
        return lines[-1] if lines else "(nothing called yet)"
    except OSError:
        return "(no progress file)"


# The suite's time limit per test is five minutes; this one runs every callable in 16 processes, each
# bounded by BATCH_TIME_LIMIT itself, and takes a minute or two on a loaded machine: its limit is theirs.
@pytest.mark.timeout(BATCH_TIME_LIMIT * 4)
@pytest.mark.skipif(not os.path.exists(RUNNER), reason="the fuzz runner is not beside the tests")
def test_hostile_calls_neither_crash_hang_nor_escape(tmp_path):
    with ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 2)) as pool:
        results = list(pool.map(lambda b: run_batch(b, str(tmp_path)), range(BATCHES)))
    problems = [p for r in results for p in r]
    assert not problems, "\n".join(problems[:40]) + f"\n({len(problems)} in all)"
