"""CAN block: a CAN controller per port on a loop-back bus. Opening takes the port's pins into the CAN role;
a started port streams every frame the bus delivers (its own transmissions included) that passes the
acceptance filters, as 12-byte records under START_CAN. Speed, filters, masks, controller options, error
counters and diagnostic counters are kept; a generator puts frames on the bus at a set rate."""

import threading
import time

from .. import codes as C
from ..firmware import block_state, command

OK = 0
ERR_CAN = 57
ROLE_IDLE, ROLE_CAN = 1, 7
# The CAN ports of the product and the (digital port, pin) cells each occupies.
CELLS = {1: [(1, 4), (1, 5), (2, 0), (2, 1), (2, 2), (2, 3)]}
PORT_PINS = 8
RECORDS_PER_FRAME = 100     # records one streaming frame carries at most


def id_word(ident, extended=False, remote=False):
    """The 32-bit identifier word of a record."""
    if extended:
        w = ((ident & 0x1FFC0000) << 3) | (ident & 0x3FFFF) | 0x80000
    else:
        w = (ident << 21) & 0xFFFFFFFF
    return w | (0x100000 if remote else 0)


def record(ident, data=b"", extended=False, remote=False):
    """One frame in its 12-byte wire form."""
    return id_word(ident, extended, remote).to_bytes(4, "big") + bytes(data)[:8].ljust(8, b"\x00")


class CanPort:
    def __init__(self):
        self.open = False
        self.started = False
        self.speed = None
        self.filtering = False
        self.filters = [0] * 6      # identifier words of filters 0-5
        self.masks = [0, 0]         # identifier words of masks 0 and 1
        self.interrupt = False
        self.rollover = False
        self.tx_priority = [0, 0, 0]
        self.sent = []              # records the port transmitted, in order
        self.tx_err = self.rx_err = 0
        self.itr_state = self.err_state = 0
        # transmit interrupts, receive interrupts, SPI, sends, bus errors, overflows
        self.counters = [0] * 6

    def accepts(self, rec):
        """Filters 0 and 1 are judged under mask 0, filters 2 to 5 under mask 1."""
        if not self.filtering:
            return True
        w = int.from_bytes(rec[:4], "big")
        for i, f in enumerate(self.filters):
            m = self.masks[0 if i < 2 else 1]
            if (w & m) == (f & m):
                return True
        return False


@block_state("can")
class CanState:
    """Tests set `status` (the status byte of the next replies that carry one) and read `ports[n]`."""

    def __init__(self, st):
        self.st = st
        self.ports = {p: CanPort() for p in CELLS}
        self.status = OK
        self.delivered = 0          # records streamed to the host
        self._gen = None

    def port(self, p):
        return self.ports.get(p)

    def _roles(self, port, role):
        for dport, pin in CELLS[port]:
            roles = self.st.pin_roles.setdefault(dport, [ROLE_IDLE] * PORT_PINS)
            roles[pin] = role

    def bus(self, records, port=1):
        """Frames arriving on the bus of `port`: those the port accepts go to the host while it is started."""
        p = self.ports[port]
        if not p.started:
            return 0
        kept = [r for r in records if p.accepts(r)]
        p.counters[1] += len(kept)
        dev = self.st.device
        for k in range(0, len(kept), RECORDS_PER_FRAME):
            dev.push(C.START_CAN, bytes((port, 0)) + b"".join(kept[k:k + RECORDS_PER_FRAME]))
        self.delivered += len(kept)
        return len(kept)

    def generate(self, rate, seconds=None, period_ms=10, ident=0x123, port=1):
        """Put `rate` frames a second on the bus of `port` (for `seconds`, or until stop_generator). Record n
        carries n as its eight data bytes, big-endian, so a reader can tell whether any was lost. `generated`
        counts the frames put on the bus; only those of a started port reach the host."""
        self.stop_generator()
        stop = threading.Event()
        word = id_word(ident).to_bytes(4, "big")
        total = None if seconds is None else int(rate * seconds)
        chunk = 5 * RECORDS_PER_FRAME
        dev = self.st.device
        self.generated = 0

        def run():
            t0 = time.monotonic()
            n = 0
            while not stop.is_set() and (total is None or n < total):
                due = int((time.monotonic() - t0) * rate)
                if total is not None:
                    due = min(due, total)
                while n < due:
                    k = min(due - n, chunk)
                    if self.ports[port].started:
                        recs = b"".join(word + (n + i).to_bytes(8, "big") for i in range(k))
                        dev.push(C.START_CAN, bytes((port, 0)) + recs)
                        self.delivered += k
                    n += k
                    self.generated = n
                stop.wait(period_ms / 1000)

        self._gen = (stop, threading.Thread(target=run, name="emu-can-generator", daemon=True))
        self._gen[1].start()

    def stop_generator(self):
        if self._gen is not None:
            self._gen[0].set()
            self._gen[1].join(2.0)
            self._gen = None

    def wait_generator(self, timeout=None):
        if self._gen is not None:
            self._gen[1].join(timeout)


def _reply(st, p):
    return bytes((p[0], st.can.status))


def _known(st, p):
    """The port named by a request; a port the device does not have answers the CAN error."""
    return st.can.port(p[0]) if p else None


def _setter(apply):
    def handler(st, p):
        port = _known(st, p)
        if port is None:
            return bytes((p[0] if p else 0, ERR_CAN))
        if st.can.status == OK:
            apply(port, p)
        return _reply(st, p)
    return handler


@command(C.OPEN_CAN, status_index=1)
def open_can(st, p):
    port = _known(st, p)
    if port is None:
        return bytes((p[0] if p else 0, ERR_CAN))
    if st.can.status == OK:
        port.open = True
        st.can._roles(p[0], ROLE_CAN)
    return _reply(st, p)


@command(C.CLOSE_CAN, status_index=1)
def close_can(st, p):
    port = _known(st, p)
    if port is None:
        return bytes((p[0] if p else 0, ERR_CAN))
    if st.can.status == OK:
        port.open = port.started = False
        st.can._roles(p[0], ROLE_IDLE)
    return _reply(st, p)


@command(C.START_CAN)
def start_can(st, p):
    port = _known(st, p)
    if port is not None and port.open:
        port.started = True
    return None  # the device answers a start with the frames it receives, not with a reply


@command(C.STOP_CAN, status_index=1)
def stop_can(st, p):
    port = _known(st, p)
    if port is None:
        return bytes((p[0] if p else 0, ERR_CAN))
    if st.can.status == OK:
        port.started = False
    return _reply(st, p)


@command(C.WRITE_CAN, status_index=1)
def write_can(st, p):
    port = _known(st, p)
    if port is None or not port.open or len(p) < 14:
        if port is not None:
            port.tx_err = min(255, port.tx_err + 8)
            port.counters[4] += 1
        return bytes((p[0] if p else 0, ERR_CAN))
    if st.can.status != OK:
        return _reply(st, p)
    rec = bytes(p[2:14])
    port.sent.append(rec)
    port.counters[0] += 1
    port.counters[3] += 1
    st.can.bus([rec], p[0])  # the loop-back bus hands the frame back to its own receiver
    return _reply(st, p)


command(C.SET_CAN_SPEED, status_index=1)(_setter(lambda port, p: setattr(port, "speed", p[1])))
command(C.SET_CAN_RX_FILTERING_ON, status_index=1)(_setter(lambda port, p: setattr(port, "filtering", bool(p[1]))))
command(C.SET_CAN_ENABLED_ITR, status_index=1)(_setter(lambda port, p: setattr(port, "interrupt", bool(p[1]))))
command(C.SET_CAN_RX_ROLLOVER, status_index=1)(_setter(lambda port, p: setattr(port, "rollover", bool(p[1]))))


def _set_priority(port, p):
    port.tx_priority[p[1]] = p[2]


command(C.SET_CAN_TX_PRIORITY, status_index=1)(_setter(_set_priority))


@command(C.SET_CAN_RX_FILTER_OR_MASK, status_index=1)
def set_filter_or_mask(st, p):
    port = _known(st, p)
    if port is None or len(p) < 6 or p[1] > 7:
        return bytes((p[0] if p else 0, ERR_CAN))
    if st.can.status == OK:
        word = int.from_bytes(p[2:6], "big")
        if p[1] < 6:
            port.filters[p[1]] = word
        else:
            port.masks[p[1] - 6] = word
    return _reply(st, p)


@command(C.GET_CAN_INTERRUPTS)
def get_interrupts(st, p):
    port = _known(st, p) or CanPort()
    return bytes((p[0], int(port.interrupt), port.itr_state & 0xFF, port.err_state & 0xFF))


@command(C.GET_CAN_ERRORS)
def get_errors(st, p):
    port = _known(st, p) or CanPort()
    return bytes((p[0], port.tx_err & 0xFF, port.rx_err & 0xFF))


@command(C.GET_CAN_COUNTERS)
def get_counters(st, p):
    port = _known(st, p) or CanPort()
    return bytes((p[0],)) + b"".join((v & 0xFFFFFFFF).to_bytes(4, "big") for v in port.counters)
