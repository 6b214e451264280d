"""The kit's rule for the processes a test starts: they begin as a background job's children do (SIGINT
ignored), so a script that forgets to set the handler it counts on fails here as it would under CI, and they
all come from child_kit, which also ends them with their test."""
import pathlib
import re
import signal
import subprocess
import sys

import child_kit

HERE = pathlib.Path(__file__).parent
STARTS_A_PROCESS = re.compile(r"\bsubprocess\.(Popen|run|call|check_call|check_output|getoutput|getstatusoutput)\("
                              r"|\bos\.(system|popen|spawn[lv]p?e?|posix_spawnp?)\(|create_subprocess_(exec|shell)\(")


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


def test_every_process_a_test_starts_comes_from_the_kit():
    direct = [f"{path.name}:{n}: {line.strip()}" for path in sorted(HERE.glob("*.py")) if path.name != "child_kit.py"
              for n, line in enumerate(path.read_text().splitlines(), 1) if STARTS_A_PROCESS.search(line)]
    assert not direct, "start processes with child_kit.start/run or exit_kit.run_script:\n" + "\n".join(direct)
