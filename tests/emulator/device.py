"""The emulated device: runs requests through the firmware model and the test's fault rules, and streams."""

import sys
import threading
import time
import traceback

from .control import Control, Plan, Request
from .firmware import HANDLERS, DeviceState, load_blocks
from .frames import build_frame


class Stream:
    """Frames of one command sent every `period` seconds until stopped (or `count` sent)."""

    def __init__(self, device, cmd, payload, period, count, channel):
        self.device, self.cmd, self.payload = device, cmd, payload
        self.period, self.count, self.channel = period, count, channel
        self.sent = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name=f"emu-stream-{cmd}", daemon=True)

    def _run(self):
        while not self._stop.is_set() and (self.count is None or self.sent < self.count):
            p = self.payload(self.device.state) if callable(self.payload) else self.payload
            if p is not None:
                self.device.send(build_frame(self.cmd, p), self.channel)
                self.sent += 1
            if self._stop.wait(self.period):
                break

    def stop(self):
        self._stop.set()
        if threading.current_thread() is not self._thread:
            self._thread.join(1.0)


class EmulatedDevice(Control):
    """One device of the family. Transports call `on_request`; replies go back through a sink.

    A sink is any object with write(bytes) and drop(); transports register theirs per channel so
    that streams and injected bytes reach whoever is connected."""

    def __init__(self, product, serial="EMU00001", ip="127.0.0.2", mac=None):
        super().__init__()
        load_blocks()
        self.state = DeviceState(product, serial, ip=ip, mac=mac)
        self.state.device = self
        self._sinks = {"cmd": set(), "data": set()}
        self._sink_lock = threading.Lock()
        self._timers = set()  # replies held back by a delay, until each has gone out
        self._held = threading.Condition(self._sink_lock)
        self._streams = []
        self._closed = False
        self.off = False  # switched off: sends nothing on any connection (Emulator.power_off)

    # ---- transports --------------------------------------------------------------------------
    def attach(self, sink, channel="cmd"):
        with self._sink_lock:
            self._sinks[channel].add(sink)

    def detach(self, sink):
        with self._sink_lock:
            for s in self._sinks.values():
                s.discard(sink)

    def wait_connected(self, channel="cmd", timeout=2.0):
        """Wait until a host is connected on the channel (a stream needs somebody to send to)."""
        end = time.monotonic() + timeout
        while not self.sinks(channel):
            if time.monotonic() >= end:
                return False
            time.sleep(0.002)
        return True

    def sinks(self, channel):
        with self._sink_lock:
            return list(self._sinks.get(channel, ()))

    def on_request(self, cmd, payload, raw, sink, channel="cmd"):
        with self._ctl_lock:
            self.log.append(Request(cmd, bytes(payload), bytes(raw), channel, conn=id(sink)))
        plan = Plan(request=bytes(payload))
        scripted, reply = self._take_script(cmd)
        if scripted:
            plan.payload = reply
        else:
            plan.payload = self._run_handler(cmd, payload)
        self._apply_rules(cmd, plan)
        self._carry_out(cmd, plan, sink)

    def _run_handler(self, cmd, payload):
        handler = HANDLERS.get(cmd)
        if handler is None:
            return None  # unknown commands go unanswered, as the firmware ignores them
        try:
            with self.state.lock:
                reply = handler(self.state, bytes(payload))
        except Exception as exc:  # a broken handler must not take the server thread down
            self.errors.append(exc)
            traceback.print_exc(file=sys.stderr)
            return None
        return None if reply is None else bytes(reply)

    def _carry_out(self, cmd, plan, sink):
        if plan.drop:
            def action():
                # What the plan puts on the wire goes out before the end: a reply torn part-way.
                if plan.noise:
                    sink.write(plan.noise)
                sink.drop()
        elif plan.silent or (plan.payload is None and plan.raw is None):
            if plan.noise:
                sink.write(plan.noise)
            return
        else:
            data = plan.noise + (plan.raw if plan.raw is not None else build_frame(cmd, plan.payload))

            def action():
                if plan.before is not None:
                    plan.before()
                sink.write(data)
        if plan.line is not None:
            plan.line.put(time.monotonic() + plan.delay, action)
        elif plan.delay > 0:
            self._later(plan.delay, action)
        else:
            action()

    def _later(self, seconds, fn):
        def run():
            try:
                if not self._closed:
                    fn()
            finally:
                with self._held:
                    self._timers.discard(t)
                    self._held.notify_all()
        t = threading.Timer(seconds, run)
        t.daemon = True
        with self._sink_lock:
            self._timers.add(t)
        t.start()

    def wait_held_replies(self, timeout=10.0):
        """Wait until every reply held back by a delay has gone out; False if some are still held."""
        with self._held:
            return self._held.wait_for(lambda: not self._timers, timeout)

    # ---- unsolicited traffic -----------------------------------------------------------------
    def stream_channel(self):
        # Wi-Fi devices stream on their data connection; the others on the command channel.
        return "data" if self.sinks("data") else "cmd"

    def send(self, data, channel=None):
        for s in self.sinks(channel or self.stream_channel()):
            s.write(data)

    def inject(self, data, channel="cmd"):
        """Write raw bytes (noise, hand-made frames) to every connection of the channel now."""
        self.send(bytes(data), channel)

    def push(self, cmd, payload, channel=None):
        """Send one unsolicited frame now."""
        self.send(build_frame(cmd, payload), channel)

    def stream(self, cmd, payload, period_ms, count=None, channel=None):
        """Send a frame of `cmd` every `period_ms`; `payload` is bytes or a function of the state."""
        s = Stream(self, cmd, payload, period_ms / 1000.0, count, channel)
        with self._sink_lock:
            self._streams.append(s)
        s._thread.start()
        return s

    def stop_streams(self, cmd=None):
        with self._sink_lock:
            chosen = [s for s in self._streams if cmd is None or s.cmd == cmd]
            self._streams = [s for s in self._streams if s not in chosen]
        for s in chosen:
            s.stop()

    def drop_connections(self, reset=False, channels=("cmd", "data")):
        """Close every connection now, as a device that restarts its network stack; with `reset` the
        connections are aborted (the host sees a reset) instead of ended. `channels`: only those channels'
        connections (a Wi-Fi device that ends its data connection alone)."""
        for ch in channels:
            for s in self.sinks(ch):
                s.drop(reset=reset)

    def power_off(self):
        """Sends nothing from now on (replies, streams, pushes) and takes in nothing the host sends."""
        self.off = True
        self.reading.clear()

    def close(self):
        self._closed = True
        self.clear_faults()
        self.reading.set()
        self.stop_streams()
        with self._sink_lock:
            timers = list(self._timers)
            self._timers.clear()
        for t in timers:
            t.cancel()
