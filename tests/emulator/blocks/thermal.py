"""Temperature block: per channel the measured temperature, its status byte (bit 0: open circuit), the
sensor type, over-sampling, noise filter, offset (and the offset saved in EEPROM), and the cold
junction. A reading is the measured temperature plus the channel's offset."""

import struct

from .. import codes as C
from ..firmware import block_state, command

OK = 0
ERR_THERMAL = 56
OPEN_CIRCUIT = 0x01


def f32(v):
    return struct.pack(">f", v)


def from_f32(b, i):
    return struct.unpack(">f", bytes(b[i:i + 4]))[0]


class ThermalChannel:
    def __init__(self):
        self.temperature = 25.0
        self.status = OK            # status byte the channel reports
        self.type = 3               # thermocouple K / RTD 2- or 4-wire
        self.over_sampling = 0
        self.noise_filter = 0
        self.offset = 0.0
        self.saved_offset = 0.0     # kept in EEPROM
        self.junction_on = True
        self.junction = 22.5


@block_state("thermal")
class ThermalState:
    """Tests may set `status` (the status byte of the next replies that carry one), read `opened` and set
    the channels' `temperature` and `status`."""

    def __init__(self, st):
        self.channels = {}
        self.opened = set()
        self.status = OK
        self.status_modes = []      # the mode byte of every status request

    def channel(self, port, ch):
        return self.channels.setdefault((port, ch), ThermalChannel())


def _reply(st, p, status=None):
    return bytes((p[0], p[1], st.thermal.status if status is None else status))


@command(C.OPEN_THERMAL, status_index=1)
def open_thermal(st, p):
    st.thermal.opened.add(p[0])
    return bytes((p[0], st.thermal.status))


@command(C.CLOSE_THERMAL, status_index=1)
def close_thermal(st, p):
    st.thermal.opened.discard(p[0])
    return bytes((p[0], st.thermal.status))


@command(C.READ_THERMAL_COUPLE)
def read_thermal_couple(st, p):
    c = st.thermal.channel(p[0], p[1])
    return bytes((p[0], p[1])) + f32(c.temperature + c.offset)


@command(C.GET_THERMAL_STATUS, status_index=2)
def get_thermal_status(st, p):
    st.thermal.status_modes.append(p[2])
    return _reply(st, p, st.thermal.channel(p[0], p[1]).status)


def _read_float(field):
    def handler(st, p):
        return bytes((p[0], p[1])) + f32(getattr(st.thermal.channel(p[0], p[1]), field))
    return handler


def _store(field, decode):
    def handler(st, p):
        setattr(st.thermal.channel(p[0], p[1]), field, decode(p))
        return _reply(st, p)
    return handler


command(C.READ_THERMAL_OFFSET)(_read_float("offset"))
command(C.LOAD_THERMAL_OFFSET)(_read_float("saved_offset"))
command(C.READ_THERMAL_JUNCTION)(_read_float("junction"))
command(C.WRITE_THERMAL_OFFSET, status_index=2)(_store("offset", lambda p: from_f32(p, 2)))
command(C.SAVE_THERMAL_OFFSET, status_index=2)(_store("saved_offset", lambda p: from_f32(p, 2)))
command(C.WRITE_THERMAL_JUNCTION, status_index=2)(_store("junction", lambda p: from_f32(p, 2)))
command(C.SET_THERMAL_TYPE, status_index=2)(_store("type", lambda p: p[2]))
command(C.SET_THERMAL_OVER_SAMPLING, status_index=2)(_store("over_sampling", lambda p: p[2]))
command(C.SET_THERMAL_NOISE_FILTER, status_index=2)(_store("noise_filter", lambda p: p[2]))


@command(C.SET_THERMAL_JUNCTION_ON, status_index=2)
def set_thermal_junction_on(st, p):
    """Answers with the channel's status byte."""
    c = st.thermal.channel(p[0], p[1])
    c.junction_on = bool(p[2])
    return _reply(st, p, c.status)
