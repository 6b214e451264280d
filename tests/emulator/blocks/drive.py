"""Stepper drive: the register file of the drive's stepper-driver chip behind DRIVE_READ_REG and
DRIVE_WRITE_REG, a simple ramp model that moves the position and velocity registers toward their
targets while a move runs, the SPI status byte every read reports, and the servo and reset lines that
the drive takes from pins 0 and 1 of digital-output port 2."""

import collections
import time

from .. import codes as C
from ..firmware import HANDLERS, block_state, command
from . import dio  # noqa: F401  (its digital-output write is wrapped below)

# Register numbers of the chip that the model gives a meaning to.
GCONF, GSTAT, RAMPMODE, XACTUAL, VACTUAL = 0x00, 0x01, 0x20, 0x21, 0x22
VSTART, A1, AMAX, VMAX, DMAX, D1, VSTOP, XTARGET, A2, D2 = 0x23, 0x24, 0x26, 0x27, 0x28, 0x2A, 0x2B, 0x2D, 0x2F, 0x30
SWMODE, RAMPSTAT, XENC, ENC_CONST = 0x34, 0x35, 0x39, 0x3A

POSITION, VELOCITY_POS, VELOCITY_NEG, HOLD = 0, 1, 2, 3
VMAX_LIMIT = (1 << 23) - 1   # the chip's velocity field is 23 bits wide
DO_PORT, SERVO_PIN, RESET_PIN = 2, 0, 1
STEP = 0.001                 # integration step of the ramp model, seconds


def signed32(v):
    v &= 0xFFFFFFFF
    return v - (1 << 32) if v & 0x80000000 else v


@block_state("drive")
class DriveState:
    """What the drive's chip holds. Tests may set `left` / `right` (levels on the stop-switch inputs),
    `statuses` (status bytes of the next write replies, one each; 0 once empty), `time_scale` (0 stops
    the model's own clock; then `advance(seconds)` moves it) and read `regs`, `pos`, `vel`."""

    def __init__(self, st):
        self.st = st
        self.left = 0
        self.right = 0
        self.statuses = collections.deque()
        self.time_scale = 1.0
        self.resets = 0
        self._last = time.monotonic()
        self.power_up()

    # ---- register file -----------------------------------------------------------------------
    def power_up(self):
        """Every register 0, the reset flag raised, the axis at rest at position 0."""
        self.regs = collections.defaultdict(int)
        self.regs[GSTAT] = 1
        self.pos = 0.0
        self.enc = 0.0
        self.vel = 0.0

    def write(self, reg, value):
        value &= 0xFFFFFFFF
        self._catch_up()
        if reg == GSTAT:
            self.regs[GSTAT] &= ~value  # flags clear where a 1 is written
        elif reg == XACTUAL:
            self.pos = float(signed32(value))
        elif reg == XENC:
            self.enc = float(signed32(value))
        elif reg in (VACTUAL, RAMPSTAT):
            pass  # read-only
        else:
            self.regs[reg] = value

    def poke(self, reg, value):
        """Set what a register holds, flags and read-only registers included (for tests)."""
        if reg in (XACTUAL, XENC):
            self.write(reg, value)
        else:
            self.regs[reg] = value & 0xFFFFFFFF

    def read(self, reg):
        self._catch_up()
        if reg == XACTUAL:
            return round(self.pos) & 0xFFFFFFFF
        if reg == XENC:
            return round(self.enc) & 0xFFFFFFFF
        if reg == VACTUAL:
            return round(self.vel) & 0xFFFFFFFF
        if reg == RAMPSTAT:
            return self.ramp_status()
        return self.regs[reg]

    # ---- lines and switches ------------------------------------------------------------------
    def pin(self, k):
        return self.st.dio.reg(DO_PORT)[2] >> k & 1

    @property
    def servo_on(self):
        return self.pin(SERVO_PIN) == 0

    def switches(self):
        """(left, right) as the chip sees them: polarity applied, optionally swapped."""
        sw = self.regs[SWMODE]
        left = self.left ^ (sw >> 2 & 1)
        right = self.right ^ (sw >> 3 & 1)
        return (right, left) if sw >> 4 & 1 else (left, right)

    def blocked(self, direction):
        """True when an enabled stop switch stops motion in this direction (+1 or -1)."""
        left, right = self.switches()
        sw = self.regs[SWMODE]
        return (direction < 0 and left and sw & 1) or (direction > 0 and right and sw >> 1 & 1)

    # ---- status ------------------------------------------------------------------------------
    def _target_velocity(self):
        mode = self.regs[RAMPMODE]
        vmax = min(self.regs[VMAX], VMAX_LIMIT)
        return {VELOCITY_POS: vmax, VELOCITY_NEG: -vmax}.get(mode)

    def position_reached(self):
        return self.regs[RAMPMODE] == POSITION and self.vel == 0 and round(self.pos) == signed32(self.regs[XTARGET])

    def velocity_reached(self):
        target = self._target_velocity()
        if target is None:
            target = min(self.regs[VMAX], VMAX_LIMIT) * (1 if self.vel >= 0 else -1)
        return self.vel == target

    def ramp_status(self):
        left, right = self.switches()
        return (left | right << 1 | self.velocity_reached() << 8 | self.position_reached() << 9
                | (self.vel == 0) << 10)

    def spi_status(self):
        g = self.regs[GSTAT]
        left, right = self.switches()
        return ((g & 1) | (g >> 1 & 1) << 1 | (self.vel == 0) << 3 | self.velocity_reached() << 4
                | self.position_reached() << 5 | left << 6 | right << 7)

    # ---- ramp model --------------------------------------------------------------------------
    def _catch_up(self):
        now = time.monotonic()
        dt, self._last = (now - self._last) * self.time_scale, now
        if dt > 0:
            self.advance(min(dt, 60.0))

    def advance(self, seconds):
        """Run the axis for `seconds` of model time."""
        n = int(round(seconds / STEP))
        for _ in range(n):
            if not self._step(STEP):
                break

    def _step(self, h):
        """One step; False once the axis rests with nothing left to do."""
        if not self.servo_on:
            self.vel = 0.0
            return False
        mode = self.regs[RAMPMODE]
        amax = self.regs[AMAX]
        dmax = self.regs[DMAX] or amax
        if mode == HOLD:
            want, rate = self.vel, 0
        elif mode == POSITION:
            dist = signed32(self.regs[XTARGET]) - self.pos
            if abs(dist) < 0.5 and abs(self.vel) <= dmax * h:
                self._move(dist)
                self.vel = 0.0
                return False
            direction = 1 if dist > 0 else -1
            stopping = self.vel * self.vel / (2 * dmax) if dmax else 0.0
            if self.vel * direction < 0 or abs(dist) <= stopping:
                want = 0.0
            else:
                want = direction * min(self.regs[VMAX], VMAX_LIMIT)
            rate = amax if abs(want) > abs(self.vel) else dmax
        else:
            want, rate = self._target_velocity(), amax
        if want > self.vel:
            self.vel = min(want, self.vel + rate * h)
        elif want < self.vel:
            self.vel = max(want, self.vel - rate * h)
        if self.vel == 0:
            return rate > 0 and want != 0
        if self.blocked(1 if self.vel > 0 else -1):
            self.vel = 0.0
            return False
        dx = self.vel * h
        if mode == POSITION and dx * dist > 0 and abs(dx) >= abs(dist):
            self._move(dist)
            self.vel = 0.0
            return False
        self._move(dx)
        return True

    def _move(self, dx):
        self.pos += dx
        self.enc += -dx if signed32(self.regs[ENC_CONST]) < 0 else dx

    # ---- reset line --------------------------------------------------------------------------
    def reset_line(self, before, after):
        """A reset pulse (pin 1 going from 1 to 0) resets the chip to its power-up state."""
        if before and not after:
            self.resets += 1
            self.power_up()


@command(C.DRIVE_READ_REG)
def drive_read_reg(st, p):
    d = st.drive
    value = d.read(p[1])
    return bytes((p[0], 4, d.spi_status())) + value.to_bytes(4, "big")


@command(C.DRIVE_WRITE_REG, status_index=1)
def drive_write_reg(st, p):
    d = st.drive
    d.write(p[1], int.from_bytes(p[3:7], "big"))
    return bytes((p[0], d.statuses.popleft() if d.statuses else 0))


_dio_set_and_write = HANDLERS[C.SET_AND_WRITE_DO]


@command(C.SET_AND_WRITE_DO)
def set_and_write_do(st, p):
    """The digital-output write of the DIO block; on port 2 it also moves the drive's lines."""
    if p[0] != DO_PORT:
        return _dio_set_and_write(st, p)
    d = st.drive
    d._catch_up()
    before = d.pin(RESET_PIN)
    reply = _dio_set_and_write(st, p)
    d.reset_line(before, d.pin(RESET_PIN))
    return reply
