"""Analog output block: voltages written and read back per channel, generation settings, the waveform
state machine (idle, stand-by, running; an N-samples run ends by itself), the output buffer with its
counters, and progress frames sent under the streaming command while a port runs."""

import struct

from .. import codes as C
from ..firmware import block_state, command

OK = 0
ERR_AO = 53
IDLE, STANDBY, RUNNING = 0, 1, 2
ON_DEMAND, N_SAMPLES, CONTINUOUS = 0, 1, 2
CHANNELS = 8
BUFFER_VALUES = 4096   # values the output buffer holds


def f32(v):
    return struct.pack(">f", v)


def from_f32(b, i):
    return struct.unpack(">f", bytes(b[i:i + 4]))[0]


class AoPort:
    def __init__(self):
        self.open = False
        self.values = [0.0] * CHANNELS      # volts as the device holds them (single precision)
        self.mode = ON_DEMAND
        self.rate = 1000.0
        self.num_samples = 0
        self.span = 3
        self.enabled = 0                    # channel mask
        self.forms = [1] * CHANNELS
        self.params = [[0.0] * 5 for _ in range(CHANNELS)]  # amplitude, offset, frequency, phase, duty
        self.generation = IDLE
        self.started_at = None              # device clock when a run began
        self.progress = None                # the stream of progress frames while running
        self.buffer = []
        self.interrupts = 0                 # pushes taken
        self.spi = 0                        # values taken into the buffer


@block_state("ao")
class AoState:
    """Tests may set `status` (the status byte of the next replies that carry one) and read `ports`."""

    def __init__(self, st):
        self.st = st
        self.ports = {}
        self.status = OK

    def port(self, p):
        return self.ports.setdefault(p, AoPort())

    def generation(self, p):
        """The run of an N-samples generation ends once its samples have gone out."""
        port = self.port(p)
        if port.generation == RUNNING and port.mode == N_SAMPLES and port.rate > 0:
            if self.st.clock() - port.started_at >= port.num_samples / port.rate:
                self.halt(port, STANDBY)
        return port.generation

    def halt(self, port, generation):
        port.generation = generation
        if port.progress is not None:
            port.progress.stop()
            port.progress = None

    def progress(self, p):
        with self.st.lock:
            return bytes((p, self.generation(p)))


def _ack(st, p):
    return bytes((p[0], st.ao.status))


@command(C.OPEN_AO, status_index=1)
def open_ao(st, p):
    st.ao.port(p[0]).open = True
    return _ack(st, p)


@command(C.CLOSE_AO, status_index=1)
def close_ao(st, p):
    st.ao.port(p[0]).open = False
    return _ack(st, p)


@command(C.WRITE_AO_BY_CHANNEL, status_index=1)
def write_ao_by_channel(st, p):
    st.ao.port(p[0]).values[p[1]] = from_f32(p, 2)
    return _ack(st, p)


@command(C.WRITE_AO_SYNCHRONIZED, status_index=1)
def write_ao_synchronized(st, p):
    st.ao.port(p[0]).values = [from_f32(p, 1 + 4 * i) for i in range(CHANNELS)]
    return _ack(st, p)


@command(C.GET_AO_VALUES, status_index=1)
def get_ao_values(st, p):
    return _ack(st, p) + b"".join(f32(v) for v in st.ao.port(p[0]).values)


def _setter(field, decode):
    def handler(st, p):
        setattr(st.ao.port(p[0]), field, decode(p))
        return _ack(st, p)
    return handler


command(C.SET_AO_MODE, status_index=1)(_setter("mode", lambda p: p[1]))
command(C.SET_AO_SPAN, status_index=1)(_setter("span", lambda p: p[1]))
command(C.SET_AO_SAMPLING_RATE, status_index=1)(_setter("rate", lambda p: from_f32(p, 1)))
command(C.SET_AO_NUM_SAMPLES, status_index=1)(_setter("num_samples", lambda p: int.from_bytes(p[1:5], "big")))
command(C.SET_AO_ENABLED_CHANNELS, status_index=1)(_setter("enabled", lambda p: p[2]))


@command(C.GET_AO_MODE)
def get_ao_mode(st, p):
    return bytes((p[0], st.ao.port(p[0]).mode))


@command(C.GET_AO_STATE)
def get_ao_state(st, p):
    return bytes((p[0], st.ao.generation(p[0])))


@command(C.GET_AO_ENABLED_CHANNELS)
def get_ao_enabled_channels(st, p):
    return bytes((p[0], p[1], st.ao.port(p[0]).enabled))


@command(C.SET_AO_FORM, status_index=3)
def set_ao_form(st, p):
    st.ao.port(p[0]).forms[p[2]] = p[3]
    return bytes((p[0], p[1], p[2], st.ao.status))


@command(C.SET_AO_FORM_PARAM, status_index=3)
def set_ao_form_param(st, p):
    st.ao.port(p[0]).params[p[2]] = [from_f32(p, 3 + 4 * i) for i in range(5)]
    return bytes((p[0], p[1], p[2], st.ao.status))


# ---- generation ------------------------------------------------------------------------------

@command(C.OPEN_AO_STREAMING)
def open_ao_streaming(st, p):
    port = st.ao.port(p[0])
    if port.mode != ON_DEMAND and st.ao.generation(p[0]) == IDLE:
        port.generation = STANDBY
    return bytes((p[0], port.mode)) + f32(port.rate)


@command(C.START_AO_STREAMING)
def start_ao_streaming(st, p):
    """No reply: a port in stand-by runs and reports its progress in frames of this command."""
    port = st.ao.port(p[0])
    if st.ao.generation(p[0]) == STANDBY:
        port.generation = RUNNING
        port.started_at = st.clock()
        number = p[0]
        port.progress = st.device.stream(C.START_AO_STREAMING, lambda s: s.ao.progress(number), 5)
    return None


@command(C.STOP_AO_STREAMING, status_index=1)
def stop_ao_streaming(st, p):
    port = st.ao.port(p[0])
    if st.ao.generation(p[0]) == RUNNING:
        st.ao.halt(port, STANDBY)
    return _ack(st, p)


@command(C.CLOSE_AO_STREAMING, status_index=1)
def close_ao_streaming(st, p):
    st.ao.halt(st.ao.port(p[0]), IDLE)
    return _ack(st, p)


# ---- output buffer ---------------------------------------------------------------------------

@command(C.INIT_AO_BUFFER)
def init_ao_buffer(st, p):
    port = st.ao.port(p[0])
    port.buffer = []
    port.interrupts = port.spi = 0
    return bytes((p[0],)) + (BUFFER_VALUES // CHANNELS).to_bytes(4, "big") + bytes((port.enabled,))


@command(C.SET_AO_PUSH_TO_BUFFER, status_index=1)
def set_ao_push_to_buffer(st, p):
    """Takes the values that follow the count (whatever the count says); a full buffer refuses them."""
    port = st.ao.port(p[0])
    values = [from_f32(p, i) for i in range(3, len(p) - 3, 4)]
    if len(port.buffer) + len(values) > BUFFER_VALUES:
        return bytes((p[0], ERR_AO))
    port.buffer += values
    port.interrupts += 1
    port.spi += len(values)
    return _ack(st, p)


@command(C.GET_AO_COUNTERS)
def get_ao_counters(st, p):
    port = st.ao.port(p[0])
    return bytes((p[0],)) + port.interrupts.to_bytes(4, "big") + port.spi.to_bytes(4, "big")
