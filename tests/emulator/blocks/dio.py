"""Digital I/O and relay blocks: per-port enable/direction/state registers, input levels, start-up
states in EEPROM, pin roles that opening, closing and the port-role commands change, relay counters."""

from .. import codes as C
from ..firmware import HANDLERS, block_state, command

OK = 0
DISABLED, IDLE, DI, DO = 0, 1, 2, 3


def _u16(b, i):
    return (b[i] << 8) | b[i + 1]


def _two(v):
    return bytes(((v >> 8) & 0xFF, v & 0xFF))


@block_state("dio")
class DioState:
    """What the firmware keeps per digital port. Tests set `inputs[port]` (levels seen on input pins),
    `status` (the status byte of the next replies that carry one) and `state.pin_roles[port]`."""

    def __init__(self, st):
        self.st = st
        self.width = 12 if st.product == "Tizo" else 8
        self.regs = {}      # port -> [enabled, direction, state], 16 bits each
        self.inputs = {}    # port -> levels on the pins, 16 bits
        self.startup = {}   # port -> (enabled, direction, state) saved in EEPROM
        self.status = OK

    def reg(self, port):
        return self.regs.setdefault(port, [0, 0, 0])

    def roles(self, port):
        return self.st.pin_roles.setdefault(port, [IDLE] * self.width)

    def follow_roles(self, port, mask):
        """An enabled pin is an input or an output by its direction; a disabled one is idle again."""
        en, dr, _ = self.reg(port)
        roles = self.roles(port)
        for k in range(len(roles)):
            if mask >> k & 1:
                roles[k] = (DO if dr >> k & 1 else DI) if en >> k & 1 else IDLE

    def levels(self, port):
        """Outputs read back what they drive; inputs what the test put on them."""
        _, dr, state = self.reg(port)
        return (state & dr) | (self.inputs.get(port, 0) & ~dr & 0xFFFF)


@block_state("relay")
class RelayState:
    def __init__(self, st):
        self.counters = [0] * 6


def _masked(old, mask, new):
    return (old & ~mask & 0xFFFF) | (new & mask)


@command(C.SET_DIO_CURRENT, status_index=1)
def set_dio_current(st, p):
    d = st.dio
    port, mask = p[0], _u16(p, 1)
    r = d.reg(port)
    for i, v in enumerate((_u16(p, 3), _u16(p, 5), _u16(p, 7))):
        r[i] = _masked(r[i], mask, v)
    d.follow_roles(port, mask)
    return bytes((port, d.status))


@command(C.SET_DIO_STATE, status_index=1)
def set_dio_state(st, p):
    r = st.dio.reg(p[0])
    r[2] = _masked(r[2], _u16(p, 1), _u16(p, 3))
    return bytes((p[0], st.dio.status))


@command(C.TOGGLE_DIO_DIR, status_index=1)
def toggle_dio_dir(st, p):
    d = st.dio
    port, mask = p[0], _u16(p, 1)
    r = d.reg(port)
    r[1] ^= mask
    r[2] = _masked(r[2], mask, _u16(p, 3))
    d.follow_roles(port, mask & r[0])
    return bytes((port, d.status))


@command(C.GET_DIO_CURRENT)
def get_dio_current(st, p):
    en, dr, state = st.dio.reg(p[0])
    return bytes((p[0],)) + _two(en) + _two(dr) + _two(state)


@command(C.GET_DIO_STATE)
def get_dio_state(st, p):
    return bytes((p[0],)) + _two(st.dio.reg(p[0])[2])


@command(C.READ_DI, C.WRITE_DO, status_index=1)
def read_di_write_do(st, p):
    return bytes((p[0], st.dio.status, 0))


@command(C.READ_AND_GET_DI)
def read_and_get_di(st, p):
    return bytes((p[0],)) + _two(st.dio.levels(p[0]))


@command(C.SET_AND_WRITE_DO)
def set_and_write_do(st, p):
    r = st.dio.reg(p[0])
    r[2] = _masked(r[2], _u16(p, 1), _u16(p, 3))
    return bytes((p[0],)) + _two(st.dio.levels(p[0]))


@command(C.TOGGLE_AND_WRITE_DO)
def toggle_and_write_do(st, p):
    r = st.dio.reg(p[0])
    r[2] ^= _u16(p, 1)
    return bytes((p[0],)) + _two(st.dio.levels(p[0]))


@command(C.LOAD_DIO_STARTUP)
def load_dio_startup(st, p):
    en, dr, state = st.dio.startup.get(p[0], (0, 0, 0))
    return bytes((p[0],)) + _two(en) + _two(dr) + _two(state)


@command(C.SAVE_DIO_STARTUP, status_index=1)
def save_dio_startup(st, p):
    st.dio.startup[p[0]] = (_u16(p, 1), _u16(p, 3), _u16(p, 5))
    return bytes((p[0], st.dio.status))


def _port_role(enabled, direction):
    def handler(st, p):
        d = st.dio
        r = d.reg(p[0])
        r[0], r[1], r[2] = enabled, direction, 0
        d.follow_roles(p[0], 0xFFFF)
        return bytes((p[0], d.status))
    return handler


command(C.SET_SLOT_IDLE, status_index=1)(_port_role(0, 0))
command(C.SET_SLOT_DI, status_index=1)(_port_role(0xFFFF, 0))
command(C.SET_SLOT_DO, status_index=1)(_port_role(0xFFFF, 0xFFFF))


@command(C.RELAY_READ)
def relay_read(st, p):
    counters = st.relay.counters
    chosen = counters if p[1] == 0xFF else counters[p[1]:p[1] + 1]
    return bytes((0, 0)) + b"".join((v & 0xFFFFFFFF).to_bytes(4, "big") for v in chosen)


def _pin_modes(st, p):
    roles = st.dio.roles(p[0])
    n = len(roles)
    codes = roles + [0] * (n % 2)
    return bytes((p[0], n)) + bytes(codes[k] | codes[k + 1] << 4 for k in range(0, n, 2))


# The pin-role query belongs to the system block: answered from the same pin roles here until a block
# loaded later (blocks load in name order) registers its own handler, which then replaces this one.
if C.GET_PIN_MODE_OF_SLOT not in HANDLERS:
    command(C.GET_PIN_MODE_OF_SLOT)(_pin_modes)
