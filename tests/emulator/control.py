"""Test control of an emulated device: request log, scripted replies and fault rules."""

import collections
import queue
import threading
import time
from dataclasses import dataclass, field

from .firmware import STATUS_INDEX


@dataclass
class Request:
    cmd: int
    payload: bytes
    raw: bytes          # the frame as received, STX to LF
    channel: str        # "cmd", "data", "udp" or "usb"
    time: float = field(default_factory=time.monotonic)
    conn: int = 0       # the connection it came on (id() of its sink)


@dataclass
class Plan:
    """What the device does with one request; fault rules edit it before it is carried out."""
    payload: bytes = None   # reply payload, None: no reply
    raw: bytes = None       # bytes sent instead of the built frame
    silent: bool = False
    delay: float = 0.0
    noise: bytes = b""
    drop: bool = False
    request: bytes = b""    # the request's own payload, for rules that answer with it
    line: object = None     # an InOrder line that carries the reply out, in turn with the others
    before: object = None   # called just before the reply leaves, after its delay


class InOrder:
    """One worker that sends replies in the order their requests came, each when it is due."""

    def __init__(self, closed):
        self._closed = closed  # () -> True once the device is closed: nothing more goes out
        self._items = queue.Queue()
        self.last_due = 0.0
        threading.Thread(target=self._run, daemon=True).start()

    def put(self, due, action):
        self._items.put((due, action))

    def stop(self):
        self._items.put((0.0, None))

    def _run(self):
        while True:
            due, action = self._items.get()
            if action is None:
                return
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            if not self._closed():
                action()


class Rule:
    """A fault for one command (or every command when cmd is None), applied `times` times or for ever."""

    def __init__(self, cmd, times, apply):
        self.cmd = cmd
        self.times = times
        self.apply = apply  # apply(plan, rule) -> True when the rule counted this request

    def matches(self, cmd):
        return self.cmd is None or self.cmd == cmd


class Control:
    """Mixed into the emulated device: everything a test may inspect or arrange."""

    LOG_LIMIT = 100_000         # long benchmark runs keep only the latest requests

    def __init__(self):
        self._ctl_lock = threading.Lock()
        self.log = collections.deque(maxlen=self.LOG_LIMIT)  # every request frame, in arrival order
        self.errors = []        # handler exceptions, so a test can assert there were none
        self._scripts = {}      # cmd -> list of queued reply payloads (or None for "no reply")
        self._rules = []
        self.reading = threading.Event()  # cleared: connections leave what the host sends unread
        self.reading.set()
        self._lines = []  # InOrder workers, stopped with the device

    # ---- request log -------------------------------------------------------------------------
    def requests(self, cmd=None):
        with self._ctl_lock:
            return [r for r in self.log if cmd is None or r.cmd == cmd]

    def clear_log(self):
        with self._ctl_lock:
            self.log.clear()

    def wait_requests(self, cmd=None, count=1, timeout=2.0):
        """Wait until `count` requests (of `cmd`) are logged; returns them (maybe fewer on time-out)."""
        end = time.monotonic() + timeout
        while True:
            got = self.requests(cmd)
            if len(got) >= count or time.monotonic() >= end:
                return got
            time.sleep(0.002)

    # ---- scripted replies --------------------------------------------------------------------
    def script(self, cmd, *payloads):
        """The next replies to `cmd` carry these payloads, in order, instead of the firmware's."""
        with self._ctl_lock:
            self._scripts.setdefault(cmd, []).extend(bytes(p) if p is not None else None
                                                     for p in payloads)

    # ---- faults ------------------------------------------------------------------------------
    def _add(self, cmd, times, apply):
        rule = Rule(cmd, times, apply)
        with self._ctl_lock:
            self._rules.append(rule)
        return rule

    def silence(self, cmd=None, times=None):
        """No reply to `cmd` (every command when None)."""
        def apply(plan, rule):
            plan.silent = True
            return True
        return self._add(cmd, times, apply)

    def delay(self, cmd, seconds, times=None):
        """The reply leaves `seconds` late; requests that follow are not held up by it."""
        def apply(plan, rule):
            plan.delay += seconds
            return True
        return self._add(cmd, times, apply)

    def before_reply(self, cmd, fn, times=None):
        """Call `fn()` on the device's side just before the reply to `cmd` leaves (after its delay), so a
        test can time something against the moment a reply arrives."""
        def apply(plan, rule):
            plan.before = fn
            return True
        return self._add(cmd, times, apply)

    def answer_on_try(self, cmd, n):
        """Stay silent on the first n-1 requests of `cmd`, answer the n-th (and later ones)."""
        seen = [0]

        def apply(plan, rule):
            seen[0] += 1
            if seen[0] < n:
                plan.silent = True
                return False
            rule.times = 0
            return False
        return self._add(cmd, None, apply)

    def short_reply(self, cmd, length, times=None):
        """A well-formed reply whose payload is cut to `length` bytes."""
        def apply(plan, rule):
            if plan.payload is not None:
                plan.payload = plan.payload[:length]
            return True
        return self._add(cmd, times, apply)

    def long_reply(self, cmd, extra=b"\x00\x00\x00\x00", times=None):
        """A well-formed reply with `extra` bytes appended to its payload."""
        def apply(plan, rule):
            if plan.payload is not None:
                plan.payload = plan.payload + bytes(extra)
            return True
        return self._add(cmd, times, apply)

    def status(self, cmd, value, index=None, times=None):
        """Put `value` into the reply's status byte (the command's own position unless given)."""
        pos = STATUS_INDEX.get(cmd, 0) if index is None else index

        def apply(plan, rule):
            if plan.payload is not None:
                p = bytearray(plan.payload.ljust(pos + 1, b"\x00"))
                p[pos] = value
                plan.payload = bytes(p)
            return True
        return self._add(cmd, times, apply)

    def noise(self, cmd, data, times=None):
        """Send `data` on the wire just before the reply frame."""
        def apply(plan, rule):
            plan.noise += bytes(data)
            return True
        return self._add(cmd, times, apply)

    def raw_reply(self, cmd, data, times=1):
        """Send `data` verbatim in place of the reply frame (malformed frames, several frames, ...)."""
        def apply(plan, rule):
            plan.raw = bytes(data)
            return True
        return self._add(cmd, times, apply)

    def drop_on(self, cmd=None, times=1):
        """Drop the connection (unplug on USB) instead of replying to `cmd`."""
        def apply(plan, rule):
            plan.drop = True
            return True
        return self._add(cmd, times, apply)

    def tear_on(self, cmd, head, times=1):
        """Send `head`, the first bytes of a reply, and then end the connection instead of replying to `cmd`."""
        def apply(plan, rule):
            plan.noise += bytes(head)
            plan.drop = True
            return True
        return self._add(cmd, times, apply)

    def mirror(self, cmd, times=None):
        """Answer `cmd` with the request's own payload, so a test can tell which request a reply answers."""
        def apply(plan, rule):
            plan.payload = plan.request
            return True
        return self._add(cmd, times, apply)

    def in_order(self, cmd, delays, bound=1.0):
        """Answer `cmd` with the request's own payload as a device that works through its requests one
        by one: each reply `delays()` seconds after its request (None: never), but never before the
        reply to an earlier request; a reply that would come later than `bound` after its request
        is not sent (the device dropped it). Returns the line, whose stop() ends it."""
        line = InOrder(lambda: self._closed)
        self._lines.append(line)

        def apply(plan, rule):
            now = time.monotonic()
            delay = delays()
            plan.payload = plan.request
            if delay is None:
                plan.silent = True
                return True
            due = max(now + delay, line.last_due + 0.002)
            if due - now > bound:
                plan.silent = True
                return True
            line.last_due = due
            plan.delay = due - now
            plan.line = line
            return True
        self._add(cmd, None, apply)
        return line

    def stop_reading(self):
        """Leave what the host sends unread, as a device that hangs: the host's sends then fill the socket."""
        self.reading.clear()

    def wait_stopped_reading(self, channel="cmd", timeout=5.0):
        """After stop_reading: wait until every TCP connection of `channel` has stopped reading (one that
        was in the middle of a receive takes in that chunk first). From then on the device takes in nothing
        until it reads again. True once they all have, False on time-out."""
        end = time.monotonic() + timeout
        while not all(s.stopped_reading.is_set() for s in self.sinks(channel)):
            if time.monotonic() >= end:
                return False
            time.sleep(0.002)
        return True

    def resume_reading(self):
        self.reading.set()

    def clear_faults(self):
        with self._ctl_lock:
            self._rules.clear()
            self._scripts.clear()
            lines, self._lines = self._lines, []
        for line in lines:
            line.stop()

    # ---- used by the device ------------------------------------------------------------------
    def _take_script(self, cmd):
        with self._ctl_lock:
            q = self._scripts.get(cmd)
            if q:
                return True, q.pop(0)
        return False, None

    def _apply_rules(self, cmd, plan):
        # Under the lock throughout: requests from several connections may meet the same counted rule.
        with self._ctl_lock:
            for rule in [r for r in self._rules if r.matches(cmd)]:
                if rule.times == 0:
                    continue
                if rule.apply(plan, rule) and rule.times is not None:
                    rule.times -= 1
            self._rules = [r for r in self._rules if r.times != 0]
        return plan
