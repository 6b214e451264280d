"""Motion-controller chip behind the MOTION command: four axes per motion port with their parameter and
write registers, read registers, position counters, mode bits, synchronous actions and a simple driving
model (a drive moves the logical and encoder counters toward its target at the set speed and keeps the
axis's driving bit in RR0 set while it runs).

Every request is [port, chip code, axis byte, d0, d1, d2, d3]; every reply repeats the first three bytes.
Writes and commands answer with the status in byte 6; reads carry their value in d0..d3 (32-bit reads)
or d2..d3 (16-bit reads). An axis byte with several bits set addresses every axis it names.

Tests reach the model as `emu.state.motion`:

    chip = emu.state.motion
    ax = chip.axis(0, 2)            # port 0, axis 2
    ax.params["DV"], ax.wr[3], ax.lp, ax.rp, ax.driving, ax.mode_bits[0xD2]
    chip.port(0).rr0(), chip.port(0).wr[0], chip.port(0).commands[-1]
    chip.settle()                   # finish every drive now
    chip.clock = lambda: t[0]       # drive time by hand
"""

import time

from .. import codes as C
from ..firmware import block_state, command

OK = 0
CHIP_ERROR = 54  # the status of a chip code the firmware does not know

# Parameter registers written per axis: code -> (name, form). Forms: "u32", "i32", "i16" (d2..d3),
# "u16" (d2..d3), "2u16" (d0..d1 and d2..d3).
PARAMS = {
    0x00: ("JK", "u32"), 0x01: ("DJ", "u32"), 0x02: ("AC", "u32"), 0x03: ("DC", "u32"),
    0x04: ("SV", "u32"), 0x05: ("DV", "u32"), 0x06: ("TP", "i32"), 0x07: ("DP", "u32"),
    0x08: ("CP", "i32"), 0x0B: ("SP", "i32"), 0x0C: ("SM", "i32"), 0x0D: ("AO", "i16"),
    0x0E: ("LX", "u32"), 0x0F: ("RX", "u32"), 0x14: ("HV", "u32"), 0x15: ("IV", "u32"),
    0x16: ("TM", "u32"), 0x17: ("SP1", "2u16"), 0x18: ("SP2", "u16"),
}
# 16-bit mode words written per axis: code -> name; read back by READ_MODES.
MODES = {0x20: "MRM", 0x21: "P1M", 0x22: "P2M", 0x23: "H1M", 0x24: "H2M", 0x25: "FLM",
         0x26: "S0M", 0x27: "S1M", 0x28: "S2M", 0x29: "S3M"}
READ_MODES = {0x40: "MRM", 0x41: "P1M", 0x42: "P2M"}
# Reads of set values: read code -> write code of the parameter.
READ_PARAMS = {0x43: 0x02, 0x44: 0x04, 0x45: 0x05, 0x46: 0x06, 0x47: 0x17}
DRIVES = {0x50: "relative", 0x51: "counter_relative", 0x52: "plus", 0x53: "minus", 0x54: "absolute",
          0x5A: "home"}
INTERPOLATIONS = range(0x60, 0x6B)          # linear, circular, bit-pattern and helical starts
HELICAL_CALCULATIONS = (0x6B, 0x6C)


def _u32(d):
    return int.from_bytes(d[0:4], "big")


def _i32(d):
    return int.from_bytes(d[0:4], "big", signed=True)


def _decode(form, d):
    if form == "u32":
        return _u32(d)
    if form == "i32":
        return _i32(d)
    if form == "i16":
        return int.from_bytes(d[2:4], "big", signed=True)
    if form == "u16":
        return int.from_bytes(d[2:4], "big")
    return (int.from_bytes(d[0:2], "big"), int.from_bytes(d[2:4], "big"))


def _encode(form, v):
    if form == "2u16":
        return ((v[0] & 0xFFFF) << 16) | (v[1] & 0xFFFF)
    return v & (0xFFFF if form in ("u16", "i16") else 0xFFFFFFFF)


def _axes_of(axis_byte):
    return [n for n in range(4) if axis_byte >> n & 1]


class Drive:
    """One running drive: from `start` at time `t0`, toward `target` (None: until stopped) at `speed`
    pulses per second in `direction` (+1 or -1)."""

    def __init__(self, kind, t0, start, target, direction, speed):
        self.kind, self.t0, self.start = kind, t0, start
        self.target, self.direction, self.speed = target, direction, speed

    def position(self, now):
        """(logical position at `now`, whether the drive has ended)."""
        moved = int(self.speed * max(0.0, now - self.t0))
        if self.target is not None and moved >= abs(self.target - self.start):
            return self.target, True
        return self.start + self.direction * moved, False


class Axis:
    """One axis of the chip. `params` holds the parameter registers by name ("DV", "TP", "SP1", ...),
    `wr[1..3]` the axis's write registers, `modes` its mode words ("MRM", "P1M", "S0M", ...), `mr[0..3]`
    the multi-purpose registers, `mode_bits` the last on_state per mode-bit code (each also sets its bit
    of WR2 (0xC0..0xCF) or WR3 (0xD0..0xDE)), `sync` the enabled synchronous-action sets (bit n: SYNCn).
    `lp` and `rp` are the logical and real (encoder) position counters; `rr1`, `rr2` and `rr3[page]` the
    read registers a test sets (`rr2` is the error status that 0x79 clears), `inputs` the general-purpose
    input (0x48), `gpio` the general-purpose outputs. `capture_input(level)` drives the capture pin;
    `breakpoint_at` and `breakpoint_pulses` show the breakpoint output."""

    def __init__(self, chip):
        self.chip = chip
        self.params = {name: (0, 0) if form == "2u16" else 0 for name, form in PARAMS.values()}
        self.wr = {1: 0, 2: 0, 3: 0}
        self.modes = {name: 0 for name in MODES.values()}
        self.mr = [0, 0, 0, 0]
        self.mode_bits = {}
        self.sync = 0
        self.sync_activations = 0
        self._lp = 0
        self._rp = 0
        self.rr1 = 0
        self.rr2 = 0
        self.rr3 = [0, 0]
        self.rr3_page = 0
        self.inputs = 0
        self.gpio = 0
        self.drive = None
        self.direction_signal = 0      # set by 0x58 (+1) and 0x59 (-1)
        self.held = False
        self.pending = None          # a drive command that waits for the release of a held start
        self.timer_start = None
        self.timer_value = 0
        self.split_pulse = False
        self.breakpoint_at = None      # MR0 when the breakpoint output fired
        self.breakpoint_pulses = 0     # pulses the breakpoint output has started (SP2 each time)
        self.capture_level = 0
        self.deviation_clears = 0
        self.max_finish_clears = 0

    # ---- counters: read, they are brought up to the chip's clock first ----------------------------
    @property
    def lp(self):
        self.update()
        return self._lp

    @lp.setter
    def lp(self, value):
        self.update()
        self._lp = value
        if self.drive is not None:
            self.drive.start, self.drive.t0 = value, self.chip.clock()

    @property
    def rp(self):
        self.update()
        return self._rp

    @rp.setter
    def rp(self, value):
        self.update()
        self._rp = value

    # ---- driving --------------------------------------------------------------------------------
    @property
    def driving(self):
        self.update()
        return self.drive is not None or self.pending is not None

    def update(self):
        """Bring the counters up to the chip's clock; the encoder counter follows the logical one."""
        if self.drive is None:
            return
        pos, ended = self.drive.position(self.chip.clock())
        self._move_to(pos)
        if ended:
            if self.drive.kind == "home":
                self._lp = self._rp = 0
            self.drive = None

    def _move_to(self, pos):
        old = self._lp
        self._rp += pos - self._lp
        self._lp = pos
        self._breakpoint(old, pos)

    # ---- synchronous actions the motion API uses ----------------------------------------------------
    def _breakpoint(self, old, new):
        """Breakpoint output: with synchronous action 0 on, set to 0x171 and MR0 compared with the logical
        position (MRM low nibble 8), reaching MR0 starts the split pulses once."""
        if not (self.sync & 1 and self.modes["S0M"] == 0x171 and self.modes["MRM"] & 0xF == 8):
            return
        mark = self.mr[0]
        if old != new and min(old, new) <= mark <= max(old, new) and old != mark:
            self.split_pulse = True
            self.breakpoint_at = mark
            self.breakpoint_pulses += self.params["SP2"]

    def capture_input(self, level):
        """Drive the capture input to `level`: with synchronous action 3 on, the edge its word names (low
        nibble 0xA rising, 0xB falling) latches the logical (0x5_) or encoder (0x6_) position into MR3."""
        old, self.capture_level = self.capture_level, level
        word = self.modes["S3M"]
        if not self.sync & 8 or old == level:
            return
        if (word & 0xF) == (0xA if level else 0xB) and word >> 4 & 0xF in (5, 6):
            self.mr[3] = self.lp if word >> 4 & 0xF == 5 else self.rp

    def _rebase(self):
        if self.drive is not None:
            now = self.chip.clock()
            pos, _ = self.drive.position(now)
            self._move_to(pos)
            self.drive.start, self.drive.t0 = pos, now

    def start(self, kind, target=None, speed=None):
        """Start a drive of `kind` now (or keep it pending while the start is held)."""
        self.update()
        if speed is None:
            speed = self.params["DV"] or self.params["SV"]
        if kind == "relative":
            target = self.lp + self.params["TP"]
        elif kind == "counter_relative":
            target = self.lp - self.params["TP"]
        elif kind == "absolute":
            target = self.params["TP"]
        elif kind == "home":
            target = 0
            speed = self.params["HV"] or speed
        if self.held:
            self.pending = (kind, target, speed)
            return
        if target is None:
            direction = 1 if kind == "plus" else -1
        else:
            direction = 1 if target >= self.lp else -1
        self.drive = Drive(kind, self.chip.clock(), self.lp, target, direction, speed)
        if target is not None and target == self.lp:
            self.update()

    def stop(self):
        self.update()
        self.drive = None
        self.pending = None

    def change_speed(self, step):
        self._rebase()
        if self.drive is not None:
            self.drive.speed = max(0, self.drive.speed + step)

    def release(self):
        self.held = False
        if self.pending is not None:
            kind, target, speed = self.pending
            self.pending = None
            self.start(kind, target, speed)

    def settle(self):
        """End a drive toward a target at once (a continuous drive stops where it is)."""
        self.update()
        if self.drive is not None and self.drive.target is not None:
            self._move_to(self.drive.target)
            if self.drive.kind == "home":
                self._lp = self._rp = 0
            self.drive = None

    # ---- values a read returns --------------------------------------------------------------------
    def current_speed(self):
        return self.drive.speed if self.driving and self.drive is not None else 0

    def current_acceleration(self):
        return self.params["AC"] if self.driving else 0

    def timer(self):
        if self.timer_start is None:
            return self.timer_value
        us = int((self.chip.clock() - self.timer_start) * 1e6)
        return min(us, self.params["TM"]) if self.params["TM"] else us


class Port:
    """The chip of one motion port: four axes, the port-wide write registers `wr[0]`, `wr[4..7]`, the
    interpolation mode `ipm`, maximum interpolation point `tx`, helical rotation number `hln` and
    calculation value `hlv`, the read registers `rr[4..7]` a test sets, and `commands`, every command
    (code, axis byte) in arrival order. `calc_time` is how long a helical calculation keeps RR0 bit 0."""

    def __init__(self, chip):
        self.chip = chip
        self.axes = [Axis(chip) for _ in range(4)]
        self.wr = {0: 0, 4: 0, 5: 0, 6: 0, 7: 0}
        self.rr = {4: 0, 5: 0, 6: 0, 7: 0}
        self.ipm = 0
        self.tx = 0
        self.hln = 0
        self.hlv = 0
        self.calc_time = 0.0
        self.calc_until = 0.0
        self.commands = []
        self.i2c_checks = 0
        self.i2c_resets = 0
        self.hardware_resets = 0
        self.deceleration = True       # deceleration during interpolation (0x6D / 0x6E)
        self.step_interrupts = 0

    def rr0(self):
        """Bit n: axis n drives; bit 0 also while a helical calculation runs; bits 4..7: axis error."""
        value = 0
        for n, ax in enumerate(self.axes):
            if ax.driving:
                value |= 1 << n
            if ax.rr2:
                value |= 1 << (4 + n)
        if self.chip.clock() < self.calc_until:
            value |= 1
        return value

    def interpolate(self, code):
        """Linear, circular, pattern and helical starts: the axes of the interpolation mode move by their
        finish points and arrive together, the lowest of them at its drive speed."""
        axes = [self.axes[n] for n in _axes_of(self.ipm)] or [self.axes[0]]
        for ax in axes:
            ax.update()
        main = axes[0]
        speed = main.params["DV"] or main.params["SV"]
        longest = max(abs(ax.params["TP"]) for ax in axes)
        for ax in axes:
            share = speed * abs(ax.params["TP"]) / longest if longest else speed
            ax.start("interpolation", ax.lp + ax.params["TP"], share)


@block_state("motion")
class MotionState:
    """The motion chips of a device, one per motion port, made on first use. `status` is the status byte
    of the next write and command replies; `clock` the chip's time source."""

    def __init__(self, st):
        self.st = st
        self.ports = {}
        self.status = OK
        self.clock = time.monotonic

    def port(self, port):
        p = self.ports.get(port)
        if p is None:
            p = self.ports[port] = Port(self)
        return p

    def axis(self, port, axis):
        return self.port(port).axes[axis]

    def settle(self):
        for p in self.ports.values():
            for ax in p.axes:
                ax.settle()


def _reply(p, value=0, status=None):
    """[port, code, axis byte] then d0..d3: a 32-bit value, or the status in byte 6."""
    data = (value & 0xFFFFFFFF).to_bytes(4, "big")
    if status is not None:
        data = bytes((0, 0, 0, status))
    return bytes(p[0:3]) + data


def _write(chip, port, code, axes, d):
    """Writes and commands; returns the status of the reply."""
    if code in PARAMS:
        name, form = PARAMS[code]
        for ax in axes:
            ax._rebase()
            ax.params[name] = _decode(form, d)
        return OK
    if code in (0x09, 0x0A):                      # position counters
        for ax in axes:
            if code == 0x09:
                ax.lp = _i32(d)
            else:
                ax.rp = _i32(d)
        return OK
    if 0x10 <= code <= 0x13:
        for ax in axes:
            ax.mr[code - 0x10] = _i32(d)
        return OK
    if code == 0x19:
        port.tx = _u32(d)
    elif code == 0x1A:
        port.hln = int.from_bytes(d[2:4], "big")
    elif code == 0x1B:
        port.hlv = _u32(d)
    elif code == 0x1C:                            # GPIO: mask, value
        for ax in axes:
            ax.gpio = (ax.gpio & ~d[2] & 0xFF) | (d[3] & d[2])
    elif code == 0x1F:
        pass
    elif code in MODES:
        for ax in axes:
            ax.modes[MODES[code]] = int.from_bytes(d[2:4], "big")
    elif code == 0x2A:
        port.ipm = int.from_bytes(d[2:4], "big")
    elif code in DRIVES:
        for ax in axes:
            ax.start(DRIVES[code])
    elif code in (0x56, 0x57):
        for ax in axes:
            ax.stop()
    elif code in (0x58, 0x59):
        for ax in axes:
            ax.direction_signal = 1 if code == 0x58 else -1
    elif code in INTERPOLATIONS:
        port.interpolate(code)
    elif code in HELICAL_CALCULATIONS:
        port.hlv = (port.hln * 3600 + port.axes[2].params["TP"]) & 0xFFFFFFFF
        port.calc_until = chip.clock() + port.calc_time
    elif code in (0x6D, 0x6E, 0x6F):
        if code == 0x6F:
            port.step_interrupts += 1
        else:
            port.deceleration = code == 0x6D
    elif code in (0x70, 0x71):
        for ax in axes:
            ax.change_speed(ax.params["IV"] if code == 0x70 else -ax.params["IV"])
    elif code == 0x72:
        for ax in axes:
            ax.deviation_clears += 1
    elif code == 0x73:
        for ax in axes:
            ax.timer_start = chip.clock()
    elif code == 0x74:
        for ax in axes:
            ax.timer_value, ax.timer_start = ax.timer(), None
    elif code in (0x75, 0x76):
        for ax in axes:
            ax.split_pulse = code == 0x75
    elif code == 0x77:
        for ax in axes:
            ax.held = True
    elif code == 0x78:
        for ax in axes:
            ax.release()
    elif code == 0x79:
        for ax in axes:
            ax.rr2 = 0
    elif code in (0x7A, 0x7B):
        for ax in axes:
            ax.rr3_page = code - 0x7A
    elif code == 0x7C:
        for ax in axes:
            ax.max_finish_clears += 1
    elif 0x81 <= code <= 0x8F:
        for ax in axes:
            ax.sync |= code & 0xF
    elif 0x91 <= code <= 0x9F:
        for ax in axes:
            ax.sync &= ~code & 0xF
    elif 0xA1 <= code <= 0xAF:
        for ax in axes:
            ax.sync_activations += 1
    elif 0xC0 <= code <= 0xDE:                    # mode bits: WR2 bits 0..15, WR3 bits 0..14
        reg, bit = (2, code - 0xC0) if code < 0xD0 else (3, code - 0xD0)
        for ax in axes:
            ax.mode_bits[code] = d[3]
            ax.wr[reg] = ax.wr[reg] | (1 << bit) if d[3] else ax.wr[reg] & ~(1 << bit)
    elif code in (0xE0, 0xE4, 0xE5, 0xE6, 0xE7):
        port.wr[code - 0xE0] = int.from_bytes(d[2:4], "big")
    elif code in (0xE1, 0xE2, 0xE3):
        for ax in axes:
            ax.wr[code - 0xE0] = int.from_bytes(d[2:4], "big")
    elif code == 0xFC:
        port.i2c_checks += 1
    elif code == 0xFD:
        port.i2c_resets += 1
    elif code == 0xFE:
        resets = port.hardware_resets + 1
        port.__init__(chip)
        port.hardware_resets = resets
    else:
        return CHIP_ERROR
    return OK


def _read(chip, port, code, ax, d):
    """Reads: the value, or None when `code` is no read."""
    if code in (0x30, 0x31):
        ax.update()
        return ax.lp if code == 0x30 else ax.rp
    if code == 0x32:
        return ax.current_speed()
    if code == 0x33:
        return ax.current_acceleration()
    if 0x34 <= code <= 0x37:
        return ax.mr[code - 0x34]
    if code == 0x38:
        return ax.timer()
    if code == 0x39:
        return port.tx
    if code == 0x3A:
        return port.hln
    if code == 0x3B:
        return port.hlv
    if code in (0x3D, 0x3E, 0x3F):
        return ax.wr[code - 0x3C]
    if code in READ_MODES:
        return ax.modes[READ_MODES[code]]
    if code in READ_PARAMS:
        name, form = PARAMS[READ_PARAMS[code]]
        return _encode(form, ax.params[name])
    if code == 0x48:
        return ax.inputs
    if code == 0xE8:
        return port.rr0()
    if code == 0xE9:
        return ax.rr1
    if code == 0xEA:
        return ax.rr2
    if code == 0xEB:
        return ax.rr3[d[3] & 1]
    if code in (0xEC, 0xED, 0xEE, 0xEF):
        return port.rr[code - 0xE8]
    return None


@command(C.MOTION, status_index=6)
def motion(st, p):
    if len(p) < 7:
        return None
    chip = st.motion
    port = chip.port(p[0])
    code, axis_byte, d = p[1], p[2], p[3:7]
    axes = [port.axes[n] for n in _axes_of(axis_byte)]
    port.commands.append((code, axis_byte))
    value = _read(chip, port, code, axes[0] if axes else port.axes[0], d)
    if value is not None:
        return _reply(p, value)
    return _reply(p, status=_write(chip, port, code, axes, d) or chip.status)
