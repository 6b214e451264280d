"""Emulated USB bus: the server behind the fake libusb, and the helper that builds that library."""

import collections
import os
import socket
import struct
import subprocess
import tempfile
import threading
import time

from ..frames import Splitter

USB_VID = 0x0483
USB_PID = 0x5750
PACKET = 64
# What a device holds for a host that has not opened it, in packets (its IN endpoint and the buffer behind
# it: 4 KiB). It keeps them across the host's close and open, and drops what it has to send beyond them.
# While a handle is open the host reads as fast as the device sends: the queue then stands for the
# transfers on their way to it, and is not bounded.
HELD = 64
# A full-speed bus carries at most this many 64-byte packets in each 1 ms frame: a bulk IN transfer moves no
# more than that per millisecond it is under way, so one that the device holds more for ends by its time-out
# with what the bus carried by then.
PACKETS_PER_MS = 19

# libusb error codes (libusb.h)
ERROR_IO = -1
ERROR_ACCESS = -3
ERROR_NO_DEVICE = -4
ERROR_NOT_FOUND = -5
ERROR_TIMEOUT = -7
ERROR_OVERFLOW = -8
ERROR_PIPE = -9
ERROR_INTERRUPTED = -10
ERROR_OTHER = -99

(OP_LIST, OP_OPEN, OP_STRING, OP_WRITE, OP_READ, OP_KDRIVER, OP_DETACH, OP_CLAIM, OP_RELEASE, OP_CLOSE,
 OP_CLEAR_HALT, OP_READ_QUEUED) = range(1, 13)
EP_IN, EP_OUT = 0x81, 0x01
_ENDPOINTS = {OP_READ: (EP_IN,), OP_READ_QUEUED: (EP_IN,), OP_WRITE: (EP_OUT,), OP_CLEAR_HALT: (EP_IN, EP_OUT)}
_RESULT = struct.Struct("<iI")
_REQ = struct.Struct("<6I")
_REP = struct.Struct("<iI")

SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fake_libusb.c")


def build_fake_libusb(outdir, run=subprocess.run):
    """Compile fake_libusb.c into <outdir>/libusb-1.0.so (with the .so.0 soname link); returns its path. A
    test passes its kit's `run` (tests/python/child_kit.py)."""
    os.makedirs(outdir, exist_ok=True)
    lib = os.path.join(outdir, "libusb-1.0.so")
    tmp = lib + ".tmp%d" % os.getpid()
    run(["gcc", "-O2", "-g", "-Wall", "-Wextra", "-fPIC", "-shared", "-fvisibility=hidden",
         "-Wl,-soname,libusb-1.0.so.0", "-Wl,-Bsymbolic", "-o", tmp, SOURCE, "-lpthread"], check=True)
    os.replace(tmp, lib)  # atomic, so parallel builders never load a half-written file
    link = lib + ".0"
    if not os.path.lexists(link):
        try:
            os.symlink("libusb-1.0.so", link)
        except FileExistsError:
            pass
    return lib


class UsbPort:
    """One device on the bus: descriptors, the IN packet queue (HELD packets at most while no handle is
    open), and what the host did to it."""

    def __init__(self, bus, dev_id, device, vid, pid, serial, product, manufacturer, kernel_driver):
        self.bus, self.id, self.device = bus, dev_id, device
        self.vid, self.pid = vid, pid
        self.strings = {1: manufacturer, 2: product, 3: serial}
        self.kernel_driver = kernel_driver
        self.plugged = True
        self.packets = collections.deque()
        self.cond = threading.Condition()
        self.splitter = Splitter()
        self.out_transfers = []   # every OUT transfer as written, padding included
        self.faults = {EP_IN: collections.deque(), EP_OUT: collections.deque()}
        self.always = {EP_IN: 0, EP_OUT: 0}
        self.halted = set()
        self.dropped = 0          # packets the device had no room for
        self.handles = 0          # the host's handles open on it
        self.ack_delay = 0.0      # seconds the host hears late that an OUT transfer went (a host stopped)
        # The libusb code each open of it meets, 0 for none: ERROR_ACCESS stands for a host without access
        # to the device (its node's permissions), which every opener meets. It lasts while it stays on the
        # bus: plugged again, it is a new device that opens.
        self.open_refusal = 0
        self.refused_opens = []   # when each refused open came (time.monotonic())

    @property
    def serial(self):
        return self.strings[3]

    # The emulated device writes replies and streams here: each write is one transfer of packets.
    def write(self, data):
        with self.cond:
            if not self.plugged:
                return
            packets = -(-len(data) // PACKET)
            if not self.handles and len(self.packets) + packets > HELD:
                self.dropped += packets  # a frame goes whole or not at all
                return
            for i in range(0, len(data), PACKET):
                self.packets.append(bytes(data[i:i + PACKET]))
            self.cond.notify_all()

    def fail_transfers(self, endpoint, *codes):
        """The next transfers on `endpoint` (EP_IN, EP_OUT) fail with these libusb codes, one each.
        A stall (ERROR_PIPE) leaves the endpoint halted until the host clears it. An OUT transfer that
        times out (ERROR_TIMEOUT) ends when its time-out has passed, the device having taken nothing in;
        the code as a pair (ERROR_TIMEOUT, packets) has the device take that many packets of it first."""
        with self.cond:
            self.faults[endpoint].extend(codes)

    def fail_every_transfer(self, endpoint, code):
        """Every transfer on `endpoint` fails with this libusb code once the listed faults are spent,
        until this is called again with 0. With ERROR_TIMEOUT on EP_OUT the device takes nothing in: a
        transfer under way when that ends goes through, as the device reads it."""
        with self.cond:
            self.always[endpoint] = code
            self.cond.notify_all()

    def faults_left(self, endpoint):
        with self.cond:
            return len(self.faults[endpoint])

    def take_fault(self, endpoint, timeout_ms=0):
        """What this transfer meets: (libusb code or 0, packets the device took of it first). A time-out
        of an OUT transfer waits for the transfer's time-out (0: none) first."""
        with self.cond:
            listed = bool(self.faults[endpoint])
            code = self.faults[endpoint].popleft() if listed else self.always[endpoint]
            code, taken = code if isinstance(code, tuple) else (code, 0)
            if code == ERROR_PIPE:
                self.halted.add(endpoint)
            if endpoint in self.halted:
                return ERROR_PIPE, 0
            if code != ERROR_TIMEOUT or endpoint != EP_OUT:
                return code, 0
            end = None if timeout_ms == 0 else time.monotonic() + timeout_ms / 1000.0
            while listed or self.always[EP_OUT] == ERROR_TIMEOUT:
                if not self.plugged or self.bus.stopping:
                    return ERROR_NO_DEVICE, 0
                left = 0.2 if end is None else min(0.2, end - time.monotonic())
                if left <= 0:
                    return ERROR_TIMEOUT, taken
                self.cond.wait(left)
            return 0, 0  # the device reads again: this transfer goes through

    def opened(self, delta):
        """A handle opened (+1) or closed (-1). With none left the device keeps what it can hold."""
        with self.cond:
            self.handles = max(0, self.handles + delta)
            while not self.handles and len(self.packets) > HELD:
                self.packets.pop()
                self.dropped += 1

    def clear_halt(self, endpoint):
        with self.cond:
            self.halted.discard(endpoint)

    def drop(self, reset=False):
        self.bus.unplug(self.id)

    def read(self, maxlen, timeout_ms):
        """A bulk IN transfer: whole packets up to maxlen, ending at a short packet, as libusb's does. Its
        time-out ending it with less than maxlen gives what came by then with ERROR_TIMEOUT. It moves packets
        at the bus's rate: one that ends sooner than the bus could carry what it moved returns when the bus
        would have, and one whose time-out comes first ends then, with what the bus carried."""
        start = time.monotonic()
        end = None if timeout_ms == 0 else start + timeout_ms / 1000.0
        most = None if timeout_ms == 0 else PACKETS_PER_MS * timeout_ms
        out = b""
        moved = 0
        with self.cond:
            while True:
                if not self.plugged or self.bus.stopping:
                    return ERROR_NO_DEVICE, b""
                if self.packets and most is not None and moved >= most:
                    self.cond.release()
                    try:
                        time.sleep(max(0.0, end - time.monotonic()))
                    finally:
                        self.cond.acquire()
                    return ERROR_TIMEOUT, out
                if self.packets:
                    if len(self.packets[0]) > maxlen - len(out):
                        if out:
                            return len(out), out
                        self.packets.popleft()  # the host asked for less than the device sent
                        return ERROR_OVERFLOW, b""
                    p = self.packets.popleft()
                    out += p
                    moved += 1
                    if len(p) < PACKET or len(out) == maxlen:
                        self._at_bus_rate(start, moved)
                        return len(out), out
                    continue
                left = 0.2 if end is None else min(0.2, end - time.monotonic())
                if left <= 0:
                    return ERROR_TIMEOUT, out
                self.cond.wait(left)

    def read_queued(self, count, size, timeout_ms):
        """`count` bulk IN transfers of `size` bytes queued at once, as libusb's asynchronous ones: the bus
        fills them in turn at its rate, each ending when full or at a short packet, without waiting for the
        host between them. The time-out ends those not ended by then, with what they have. A list of
        (libusb code, bytes) in their order."""
        start = time.monotonic()
        end = None if timeout_ms == 0 else start + timeout_ms / 1000.0
        most = None if timeout_ms == 0 else PACKETS_PER_MS * timeout_ms
        done, cur, moved = [], b"", 0
        with self.cond:
            while len(done) < count:
                if not self.plugged or self.bus.stopping:
                    return done + [(ERROR_NO_DEVICE, b"")] * (count - len(done))
                if self.packets and (most is None or moved < most):
                    if len(self.packets[0]) > size - len(cur):
                        if not cur:
                            self.packets.popleft()  # the host asked for less than the device sent
                        done.append((0 if cur else ERROR_OVERFLOW, cur))
                        cur = b""
                        continue
                    p = self.packets.popleft()
                    cur += p
                    moved += 1
                    if len(p) < PACKET or len(cur) == size:
                        done.append((0, cur))
                        cur = b""
                    continue
                left = 0.2 if end is None else end - time.monotonic()
                if left <= 0:
                    break
                if self.packets:  # the bus carried all it could in the time-out
                    self.cond.release()
                    try:
                        time.sleep(left)
                    finally:
                        self.cond.acquire()
                    break
                self.cond.wait(min(0.2, left))
            if len(done) < count:
                done.append((ERROR_TIMEOUT, cur))
                done += [(ERROR_TIMEOUT, b"")] * (count - len(done))
            self._at_bus_rate(start, moved)
        return done

    def _at_bus_rate(self, start, moved):
        """Holds a transfer that moved `moved` packets until the bus could have carried them (a read of a few
        packets takes less than the round trip to this server already, and is not held)."""
        due = start + moved / (PACKETS_PER_MS * 1000.0) - time.monotonic()
        if due > 0.0005:
            self.cond.release()
            try:
                time.sleep(due)
            finally:
                self.cond.acquire()

    def receive(self, data):
        """An OUT transfer from the host: frames go to the firmware, zero padding falls away."""
        self.out_transfers.append(bytes(data))
        if self.device is None:
            return
        for cmd, payload, raw in self.splitter.feed(data):
            self.device.on_request(cmd, payload, raw, self, "usb")


class UsbBus:
    """Serves the fake libusb over a unix socket; any number of devices may be plugged in."""

    def __init__(self, path=None):
        if path is None:
            path = os.path.join(tempfile.mkdtemp(prefix="vozid-usb-"), "bus.sock")
        self.path = path
        self.ports = {}
        self.events = []          # (op, serial, argument) of every host action on a device
        self._lock = threading.Lock()
        self._next_id = 1
        self._conns = set()
        self.stopping = False
        self.sock = None

    def start(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(64)
        self._thread = threading.Thread(target=self._accept, name="emu-usb-bus", daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self.stopping = True
        for port in list(self.ports.values()):
            with port.cond:
                port.cond.notify_all()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self._thread.join(1.0)
        with self._lock:
            conns = list(self._conns)
        for c in conns:
            try:
                c.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
        try:
            os.unlink(self.path)
        except OSError:
            pass

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ---- devices -----------------------------------------------------------------------------
    def plug(self, device=None, *, vid=USB_VID, pid=USB_PID, serial=None, product=None,
             manufacturer=None, kernel_driver=False):
        """Attach an emulated device (or, with device None, a silent one of another kind); returns its id."""
        st = device.state if device is not None else None
        serial = serial or (st.serial if st else "FOREIGN%d" % self._next_id)
        product = product or (st.usb_product if st else "Other device")
        manufacturer = manufacturer or (st.usb_manufacturer if st else "Other maker")
        with self._lock:
            dev_id = self._next_id
            self._next_id += 1
            port = UsbPort(self, dev_id, device, vid, pid, serial, product, manufacturer, kernel_driver)
            self.ports[dev_id] = port
        if device is not None:
            device.attach(port, "cmd")
        return dev_id

    def unplug(self, dev_id):
        with self._lock:
            port = self.ports.pop(dev_id, None)
        if port is None:
            return
        with port.cond:
            port.plugged = False
            port.packets.clear()
            port.cond.notify_all()
        if port.device is not None:
            port.device.detach(port)

    def port(self, serial):
        with self._lock:
            for p in self.ports.values():
                if p.serial == serial:
                    return p
        return None

    def _get(self, dev_id):
        with self._lock:
            return self.ports.get(dev_id)

    def _event(self, op, port, arg=None):
        with self._lock:
            self.events.append((op, port.serial, arg))

    # ---- protocol ----------------------------------------------------------------------------
    def _accept(self):
        while not self.stopping:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self._lock:
                self._conns.add(c)
            threading.Thread(target=self._serve, args=(c,), name="emu-usb-conn", daemon=True).start()

    def _serve(self, c):
        try:
            while not self.stopping:
                hdr = _recv_exact(c, _REQ.size)
                if hdr is None:
                    return
                op, dev_id, a, b, cc, n = _REQ.unpack(hdr)
                body = _recv_exact(c, n) if n else b""
                if body is None:
                    return
                status, out = self._handle(op, dev_id, a, b, cc, body)
                c.sendall(_REP.pack(status, len(out)) + out)
        except OSError:
            pass
        finally:
            with self._lock:
                self._conns.discard(c)
            c.close()

    def _handle(self, op, dev_id, a, b, cc, body):
        if op == OP_LIST:
            with self._lock:
                ports = sorted(self.ports.values(), key=lambda p: p.id)
            return len(ports), b"".join(struct.pack("<IHH", p.id, p.vid, p.pid) for p in ports)
        port = self._get(dev_id)
        if port is None:
            return ERROR_NO_DEVICE, b""
        if a not in _ENDPOINTS.get(op, (a,)):
            return ERROR_NOT_FOUND, b""
        if op in (OP_READ, OP_READ_QUEUED, OP_WRITE):
            fault, taken = port.take_fault(a, b)
            if taken:
                port.receive(body[:taken * PACKET])
            if fault and op == OP_READ_QUEUED:
                n = struct.unpack("<I", body[:4])[0]
                return n, _RESULT.pack(fault, 0) * n
            if fault:
                # What a failed write moved, for the transferred count.
                return fault, struct.pack("<I", min(taken * PACKET, len(body))) if op == OP_WRITE else b""
        if op == OP_READ:
            return port.read(cc, b)
        if op == OP_READ_QUEUED:
            done = port.read_queued(struct.unpack("<I", body[:4])[0], cc, b)
            return len(done), b"".join(_RESULT.pack(code, len(d)) for code, d in done) + b"".join(d for _, d in done)
        if op == OP_WRITE:
            # A device that stopped reading takes the transfer only once it reads again, or never
            # within the transfer's time-out (ms, 0 for none).
            reading = getattr(port.device, "reading", None)
            if reading is not None and not reading.wait(b / 1000.0 if b else None):
                return ERROR_TIMEOUT, b""
            port.receive(body)
            if port.ack_delay:
                time.sleep(port.ack_delay)
            return len(body), b""
        if op == OP_STRING:
            s = port.strings.get(a)
            return (len(s), s.encode("ascii", "replace")) if s is not None else (ERROR_IO, b"")
        if op == OP_OPEN and port.open_refusal:
            port.refused_opens.append(time.monotonic())
            return port.open_refusal, b""
        names = {OP_OPEN: "open", OP_CLOSE: "close", OP_KDRIVER: "kernel_driver_active",
                 OP_DETACH: "detach", OP_CLAIM: "claim", OP_RELEASE: "release", OP_CLEAR_HALT: "clear_halt"}
        self._event(names.get(op, str(op)), port, a if op not in (OP_OPEN, OP_CLOSE) else None)
        if op in (OP_OPEN, OP_CLOSE):
            port.opened(1 if op == OP_OPEN else -1)
        if op == OP_KDRIVER:
            return int(port.kernel_driver), b""
        if op == OP_DETACH:
            if not port.kernel_driver:
                return ERROR_NOT_FOUND, b""
            port.kernel_driver = False
        if op == OP_CLEAR_HALT:
            port.clear_halt(a)
        return 0, b""


def _recv_exact(c, n):
    buf = b""
    while len(buf) < n:
        chunk = c.recv(n - len(buf))
        if not chunk:
            return None
        buf += chunk
    return buf
