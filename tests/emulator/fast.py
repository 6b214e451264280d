"""The native fast responder for benchmarks: building it and running it as a child process. A test passes
its kit's `run` and `start` (tests/python/child_kit.py), the only ways a test starts a process; a script
leaves subprocess's."""

import os
import subprocess

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fast_responder.c")


def build_fast_responder(outdir, run=subprocess.run):
    os.makedirs(outdir, exist_ok=True)
    exe = os.path.join(outdir, "fast_responder")
    tmp = exe + ".tmp%d" % os.getpid()
    run(["gcc", "-O2", "-Wall", "-Wextra", "-o", tmp, SOURCE, "-lpthread"], check=True)
    os.replace(tmp, exe)
    return exe


class FastResponder:
    """Runs the responder on (ip, port) answering `payload`, `delay_ms` late (0: at once); port 0 picks a
    free one (see .port)."""

    def __init__(self, exe, ip="127.0.0.2", port=7, payload=b"\x00", delay_ms=0, start=subprocess.Popen):
        self.exe, self.ip, self.port, self.payload, self.delay_ms = exe, ip, port, payload, delay_ms
        self._start = start
        self.proc = None

    def start(self):
        self.proc = self._start([self.exe, self.ip, str(self.port), self.payload.hex(), str(self.delay_ms)],
                                stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().split()
        if len(line) != 3 or line[0] != "listening":
            self.stop()
            raise RuntimeError("fast responder did not start")
        self.port = int(line[2])
        return self

    def stop(self):
        if self.proc is not None:
            self.proc.kill()
            self.proc.wait()
            self.proc.stdout.close()
            self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
