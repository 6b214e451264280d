"""Analog input block: per-port settings (mode, rate, sample count, enabled chip selects), levels for
on-demand reads, the 24-bit current input, the device buffer's status words, and a sample generator that
streams frames of (port, chip select, samples) at the set rate while a port streams."""

import struct

from .. import codes as C
from ..firmware import block_state, command
from ..frames import build_frame

OK = 0
ON_DEMAND, N_SAMPLES, CONTINUOUS = 0, 1, 2
CHANNELS = 8


def sample_raw(n, cs, ch):
    """The raw 16-bit value (0..65535, read as signed by the host) of channel `ch` in sample number `n`
    of chip select `cs`: every value of the range comes up, and each sample differs from its neighbours."""
    return ((n * CHANNELS + ch) * 7919 + cs * 4099) & 0xFFFF


PERIOD = 8192   # sample_raw repeats after this many samples
_PATTERNS = {}


def sample_bytes(cs, first, count):
    """Samples `first` .. `first + count - 1` of a chip select, as the device sends them."""
    pattern = _PATTERNS.get(cs)
    if pattern is None:
        one = b"".join(sample_raw(n, cs, ch).to_bytes(2, "big") for n in range(PERIOD) for ch in range(CHANNELS))
        pattern = _PATTERNS[cs] = one + one
    size = 2 * CHANNELS
    out = []
    while count > 0:
        at = first % PERIOD
        n = min(count, PERIOD)
        out.append(pattern[at * size:(at + n) * size])
        first += n
        count -= n
    return b"".join(out)


class AiPort:
    def __init__(self):
        self.open = False
        self.mode = CONTINUOUS
        self.rate = 1000.0
        self.num_samples = 0
        self.cs_mask = 1
        self.generator = None   # the stream of sample frames while the port streams
        self.started_at = None
        self.sent = {}          # chip select -> samples sent since the start


@block_state("ai")
class AiState:
    """Tests may set `status` (the status byte of the next replies that carry one), `levels[(port, cs)]`
    (raw values of an on-demand read), `currents` (eight raw 24-bit values), `buffer_words`,
    `period_ms` (the generator's tick) and `frame_samples` (most samples in one frame)."""

    def __init__(self, st):
        self.st = st
        self.ports = {}
        self.status = OK
        self.levels = {}
        self.currents = [0x800000] * 8
        self.buffer_words = [0, 0, 0, 0]
        self.period_ms = 5
        self.frame_samples = 256

    def port(self, p):
        return self.ports.setdefault(p, AiPort())

    def tick(self, number, cmd):
        """Sends the samples due since the start, per enabled chip select, in frames of at most
        `frame_samples`; an N-samples run ends after its count."""
        with self.st.lock:
            port = self.port(number)
            if port.started_at is None:
                return None
            due = int((self.st.clock() - port.started_at) * port.rate)
            if port.mode == N_SAMPLES:
                due = min(due, port.num_samples)
            frames = []
            for cs in range(3):
                if not port.cs_mask >> cs & 1:
                    continue
                first = port.sent.get(cs, 0)
                while first < due:
                    n = min(due - first, self.frame_samples)
                    frames.append(build_frame(cmd, bytes((number, cs)) + sample_bytes(cs, first, n)))
                    first += n
                port.sent[cs] = first
            done = port.mode == N_SAMPLES and all(port.sent.get(cs, 0) >= port.num_samples
                                                  for cs in range(3) if port.cs_mask >> cs & 1)
        for f in frames:
            self.st.device.send(f)
        if done:
            self.halt(number)
        return None

    def start(self, number, cmd):
        self.halt(number)
        port = self.port(number)
        port.started_at = self.st.clock()
        port.sent = {}
        port.generator = self.st.device.stream(cmd, lambda s: s.ai.tick(number, cmd), self.period_ms)

    def halt(self, number):
        port = self.port(number)
        gen, port.generator, port.started_at = port.generator, None, None
        if gen is not None:
            gen.stop()


def _ack(st, p):
    return bytes((p[0], st.ai.status))


@command(C.OPEN_AI, status_index=1)
def open_ai(st, p):
    st.ai.port(p[0]).open = True
    return _ack(st, p)


@command(C.CLOSE_AI, status_index=1)
def close_ai(st, p):
    st.ai.port(p[0]).open = False
    return _ack(st, p)


def _setter(field, decode):
    def handler(st, p):
        setattr(st.ai.port(p[0]), field, decode(p))
        return _ack(st, p)
    return handler


command(C.SET_AI_MODE, status_index=1)(_setter("mode", lambda p: p[1]))
command(C.SET_AI_SAMPLING_RATE, status_index=1)(_setter("rate", lambda p: struct.unpack(">f", bytes(p[1:5]))[0]))
command(C.SET_AI_NUM_SAMPLES, status_index=1)(_setter("num_samples", lambda p: int.from_bytes(p[1:5], "big")))
command(C.SET_AI_ENABLED_CS, status_index=1)(_setter("cs_mask", lambda p: p[1]))


def _levels(st, port, cs):
    raw = st.ai.levels.get((port, cs), [0] * CHANNELS)
    return b"".join((v & 0xFFFF).to_bytes(2, "big") for v in raw)


@command(C.READ_AI_ON_DEMAND)
def read_ai_on_demand(st, p):
    return bytes((p[0], p[1])) + _levels(st, p[0], p[1])


@command(C.READ_AI_ON_DEMAND_VARIABLE)
def read_ai_on_demand_variable(st, p):
    return bytes((p[0], 0)) + _levels(st, p[0], 0)


@command(C.OPEN_AI_STREAMING)
def open_ai_streaming(st, p):
    port = st.ai.port(p[0])
    return bytes((p[0], st.ai.status)) + port.num_samples.to_bytes(4, "big") + struct.pack(">f", port.rate) \
        + bytes((port.mode,))


def _start(cmd):
    def handler(st, p):
        """No reply: the port streams its samples under the command it was started with."""
        st.ai.start(p[0], cmd)
        return None
    return handler


command(C.START_AI_STREAMING)(_start(C.START_AI_STREAMING))
command(C.START_AI_STREAMING_VARIABLE)(_start(C.START_AI_STREAMING_VARIABLE))


@command(C.CLOSE_AI_STREAMING, status_index=1)
def close_ai_streaming(st, p):
    st.ai.halt(p[0])
    return _ack(st, p)


@command(C.CLEAR_DATA, status_index=1)
def clear_data(st, p):
    return _ack(st, p)


@command(C.CHECK_BUFFER_STATUS)
def check_buffer_status(st, p):
    return bytes((p[0],)) + b"".join((w & 0xFFFFFFFF).to_bytes(4, "big") for w in st.ai.buffer_words)


@command(C.READAI24BIT)
def read_ai_24bit(st, p):
    return bytes((p[0], 0)) + b"".join((v & 0xFFFFFF).to_bytes(3, "big") for v in st.ai.currents)
