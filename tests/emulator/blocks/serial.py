"""Serial-bus blocks: I2C ports with a few targets on the bus, SPI ports wired as a loop-back to a peer
whose SPI mode a test sets, UART ports that echo what is written and can stream bytes at a set rate.

Opening a port puts its pins into the bus's role and closing makes them idle again, so the host's
pin-role check sees what an open did. Transfers on a port that is not open answer the bus's firmware
error; settings are taken whether the port is open or not."""

import time

from .. import codes as C
from ..firmware import block_state, command

OK = 0
ERR_PIN_INDEX = 11
ERR_I2C, ERR_SPI, ERR_UART = 21, 22, 23
IDLE, ROLE_UART, ROLE_I2C, ROLE_SPI = 1, 4, 5, 6

# The bus ports the firmware offers and the (digital port, pin) cells each one occupies.
UART_PINS = {1: [(0, 3), (0, 4)], 2: [(1, 2), (1, 3)]}
I2C_PINS = {1: [(2, 6), (2, 7)], 2: [(3, 0), (3, 1)]}
SPI_PINS = {1: [(2, 1), (2, 2), (2, 3)], 2: [(3, 3), (3, 4), (3, 5)]}


def _set_roles(st, cells, role):
    for d, pin in cells:
        st.dio.roles(d)[pin] = role


class Port:
    """What every bus port remembers: whether it is open, and its settings by name."""

    def __init__(self, defaults):
        self.open = False
        self.settings = dict(defaults)


class Bus:
    """One bus block: its ports, the role its pins take when open, its firmware error."""

    def __init__(self, st, pins, role, error, defaults):
        self.st, self.pins, self.role, self.error, self.defaults = st, pins, role, error, defaults
        self.ports = {p: Port(defaults) for p in pins}
        self.status = None   # a test sets a firmware status: the block then fails every request with it

    def port(self, p):
        return self.ports.get(p)

    def answer(self, code):
        return code if self.status is None else self.status

    def _act(self, p, action):
        """Run `action(port)` unless the port is missing or a failure is set; the status to answer."""
        port = self.port(p)
        if port is None:
            return ERR_PIN_INDEX
        if self.status is not None:
            return self.status
        action(port)
        return OK

    def open(self, p):
        def act(port):
            port.open = True
            _set_roles(self.st, self.pins[p], self.role)
        return self._act(p, act)

    def close(self, p):
        def act(port):
            port.open = False
            _set_roles(self.st, self.pins[p], IDLE)
        return self._act(p, act)

    def reset(self, p):
        return self._act(p, lambda port: setattr(port, "settings", dict(self.defaults)))

    def setting(self, p, name, value):
        return self._act(p, lambda port: port.settings.__setitem__(name, value))

    def ready(self, p):
        """OK when the port exists and is open, else the error a transfer answers."""
        port = self.port(p)
        if port is None:
            return ERR_PIN_INDEX
        return self.answer(OK if port.open else self.error)


def port_commands(bus, opening, closing, resetting, settings):
    """Register a bus's open, close and reset and its settings (command -> (name, value of payload)); each
    answers the port and its status."""
    def answer(action):
        return lambda st, p: bytes((p[0], action(getattr(st, bus), p)))

    command(opening, status_index=1)(answer(lambda b, p: b.open(p[0])))
    command(closing, status_index=1)(answer(lambda b, p: b.close(p[0])))
    command(resetting, status_index=1)(answer(lambda b, p: b.reset(p[0])))
    for cmd, (name, value_of) in settings.items():
        command(cmd, status_index=1)(answer(lambda b, p, name=name, value_of=value_of:
                                            b.setting(p[0], name, value_of(p))))


# ---- I2C ---------------------------------------------------------------------------------------

I2C_DEFAULTS = {"frequency": 100000, "address_size": 0}


class Memory:
    """A 256-byte memory target: a write sets the address pointer from its first byte and stores the
    rest from there; a read returns bytes from the pointer on; the pointer wraps at the end."""

    def __init__(self):
        self.data = bytearray(256)
        self.pointer = 0

    def write(self, data):
        if data:
            self.pointer = data[0]
            for b in data[1:]:
                self.data[self.pointer] = b
                self.pointer = (self.pointer + 1) & 0xFF

    def read(self, n):
        out = bytearray()
        for _ in range(n):
            out.append(self.data[self.pointer])
            self.pointer = (self.pointer + 1) & 0xFF
        return bytes(out)


class Sensor:
    """A temperature-sensor target: reads give the two bytes of its reading (25.5 degrees), repeated."""

    def __init__(self):
        self.reading = b"\x19\x80"
        self.written = []

    def write(self, data):
        self.written.append(bytes(data))

    def read(self, n):
        return (self.reading * (n // 2 + 1))[:n]


@block_state("i2c")
class I2CState(Bus):
    """`targets` maps a bus address to its target; an address nobody answers makes a write fail with
    the I2C error and a read return no data."""

    def __init__(self, st):
        super().__init__(st, I2C_PINS, ROLE_I2C, ERR_I2C, I2C_DEFAULTS)
        self.targets = {0x50: Memory(), 0x48: Sensor()}


port_commands("i2c", C.OPEN_I2C, C.CLOSE_I2C, C.RESET_I2C, {
    C.SET_I2C_FREQUENCY: ("frequency", lambda p: int.from_bytes(p[1:5], "big")),
    C.SET_I2C_ADDR_SIZE: ("address_size", lambda p: p[1]),
})


@command(C.WRITE_I2C, status_index=3)
def write_i2c(st, p):
    port, addr, n = p[0], p[1], p[2]
    status = st.i2c.ready(port)
    target = st.i2c.targets.get(addr)
    if status == OK and target is None:
        status = ERR_I2C
    if status == OK:
        target.write(p[3:3 + n])
    return bytes((port, addr, n, status))


@command(C.READ_I2C)
def read_i2c(st, p):
    port, addr, n = p[0], p[1], p[2]
    target = st.i2c.targets.get(addr)
    if st.i2c.ready(port) != OK or target is None:
        return bytes((port, addr, 0))
    return bytes((port, addr, n)) + target.read(n)


# ---- SPI ---------------------------------------------------------------------------------------

SPI_DEFAULTS = {"data_size": 0, "first_bit": 0, "prescaler": 256, "cpol": 0, "cpha": 0}


def _reverse_bits(b):
    return int(f"{b:08b}"[::-1], 2)


@block_state("spi")
class SPIState(Bus):
    """Each port is wired to a peer that hands back what it received. `peer_mode` (0 to 3) and
    `peer_lsb_first` are the peer's settings: when the port's mode differs, every byte comes back
    slipped by one bit; when its bit order differs, every byte comes back mirrored."""

    def __init__(self, st):
        super().__init__(st, SPI_PINS, ROLE_SPI, ERR_SPI, SPI_DEFAULTS)
        self.peer_mode = 0
        self.peer_lsb_first = False
        self.held = {p: b"" for p in SPI_PINS}   # what the peer received last, per port

    def through_peer(self, port, data):
        s = self.ports[port].settings
        out = bytes(data)
        if 2 * s["cpol"] + s["cpha"] != self.peer_mode:
            out = bytes(((b << 1) | (b >> 7)) & 0xFF for b in out)
        if bool(s["first_bit"]) != self.peer_lsb_first:
            out = bytes(_reverse_bits(b) for b in out)
        return out


port_commands("spi", C.OPEN_SPI, C.CLOSE_SPI, C.RESET_SPI, {
    C.SET_SPI_DATA_SIZE: ("data_size", lambda p: p[1]),
    C.SET_SPI_FIRST_BIT: ("first_bit", lambda p: p[1]),
    C.SET_SPI_PRESCALER: ("prescaler", lambda p: int.from_bytes(p[1:3], "big")),
    C.SET_SPI_CPOL: ("cpol", lambda p: p[1]),
    C.SET_SPI_CPHA: ("cpha", lambda p: p[1]),
})


@command(C.WRITE_SPI, status_index=2)
def write_spi(st, p):
    port, n = p[0], p[1]
    status = st.spi.ready(port)
    if status == OK:
        st.spi.held[port] = bytes(p[2:2 + n])
    return bytes((port, n, status))


@command(C.READ_SPI)
def read_spi(st, p):
    port, n = p[0], p[1]
    if st.spi.ready(port) != OK:
        return bytes((port, 0))
    # The peer clocks out what it received last, then zeros.
    return bytes((port, n)) + st.spi.through_peer(port, st.spi.held[port].ljust(n, b"\x00")[:n])


@command(C.READ_AND_WRITE_SPI)
def read_and_write_spi(st, p):
    port, n = p[0], p[1]
    if st.spi.ready(port) != OK:
        return bytes((port, 0))
    data = bytes(p[2:2 + n])
    st.spi.held[port] = data
    return bytes((port, n)) + st.spi.through_peer(port, data)


# ---- UART --------------------------------------------------------------------------------------

UART_DEFAULTS = {"baud_rate": 115200, "data_bits": 0, "stop_bits": 0, "parity": 0}
FRAME_MAX = 8192      # most received bytes one stream frame carries
COUNTING = bytes(range(256)) * (FRAME_MAX // 256 + 1)


class Generator:
    """Bytes arriving on a port at `rate` bytes per second, counting 0, 1, 2, ... modulo 256, sent
    as stream frames every `period_ms` while the port is reading, until `total` bytes went out."""

    def __init__(self, uart, port, rate, total, period_ms):
        self.uart, self.port, self.rate, self.total = uart, port, rate, total
        self.sent = 0
        self.start = None
        self.stream = uart.st.device.stream(C.START_UART_READING, self._payload, period_ms)

    def _payload(self, st):
        with st.lock:
            if not self.uart.reading.get(self.port):
                self.start = None   # paused: the rate counts again from the next start
                return None
        now = time.monotonic()
        if self.start is None:
            self.start, self.base = now, self.sent
        due = self.base + int((now - self.start) * self.rate)
        if self.total is not None:
            due = min(due, self.total)
        n = min(due - self.sent, FRAME_MAX)
        if n <= 0:
            return None
        off = self.sent & 0xFF
        data = COUNTING[off:off + n]
        self.sent += n
        return bytes((self.port, 0)) + data

    def wait_sent(self, count, timeout=10.0):
        end = time.monotonic() + timeout
        while self.sent < count and time.monotonic() < end:
            time.sleep(0.002)
        return self.sent >= count

    def stop(self):
        self.stream.stop()


@block_state("uart")
class UARTState(Bus):
    """`reading[port]` is true between the start and the stop of reading; written bytes come back as
    stream frames while it is. `generate(port, rate, total)` streams counting bytes at a rate."""

    def __init__(self, st):
        super().__init__(st, UART_PINS, ROLE_UART, ERR_UART, UART_DEFAULTS)
        self.reading = {p: False for p in UART_PINS}

    def generate(self, port, rate, total=None, period_ms=1.0):
        return Generator(self, port, rate, total, period_ms)


port_commands("uart", C.OPEN_UART, C.CLOSE_UART, C.RESET_UART, {
    C.SET_UART_BAUD_RATE: ("baud_rate", lambda p: int.from_bytes(p[1:5], "big")),
    C.SET_UART_DATA_SIZE: ("data_bits", lambda p: p[1]),
    C.SET_UART_PARITY: ("parity", lambda p: p[1]),
    C.SET_UART_NUM_STOP_BITS: ("stop_bits", lambda p: p[1]),
})


@command(C.START_UART_READING)
def start_uart_reading(st, p):
    # No reply: a frame under this command is stream data for the host.
    if st.uart.ready(p[0]) == OK:
        st.uart.reading[p[0]] = True
    return None


@command(C.STOP_UART_READING, status_index=1)
def stop_uart_reading(st, p):
    status = st.uart.answer(OK) if p[0] in st.uart.ports else ERR_PIN_INDEX
    if status == OK:
        st.uart.reading[p[0]] = False
    return bytes((p[0], status))


@command(C.WRITE_UART, status_index=2)
def write_uart(st, p):
    port, n = p[0], p[1]
    status = st.uart.ready(port)
    if status == OK and st.uart.reading[port]:
        # The port's TX is wired to its RX: what goes out comes back as received bytes.
        st.device.push(C.START_UART_READING, bytes((port, 0)) + bytes(p[2:2 + n]))
    return bytes((port, n, status))
