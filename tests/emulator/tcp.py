"""TCP side of an emulated network device: a listener per port and a thread per connection."""

import atexit
import errno
import os
import select
import socket
import struct
import threading
import weakref

from .frames import Splitter

# The listeners whose thread accepts connections now: the one record of it. A forked child has none: their
# threads and wake-up pipes are its parent's, and its own close or exit must not stop them.
_accepting = weakref.WeakSet()
os.register_at_fork(after_in_child=_accepting.clear)


@atexit.register
def _stop_accepting_at_exit():
    """A script that leaves its emulator running must not have it start a connection's thread while the
    interpreter ends: on a busy machine the host's connection can be accepted that late, and Python 3.9
    crashes when a thread started then first runs after the interpreter is gone. The listeners stop
    accepting before the interpreter's end begins."""
    for listener in list(_accepting):
        listener._stop_accepting()


class Connection:
    """One accepted connection; it is the device's sink for replies and streams on its channel."""

    def __init__(self, server, sock, channel):
        self.server, self.sock, self.channel = server, sock, channel
        self._wlock = threading.Lock()
        self._dead = False
        self._reset = False
        # Set while the connection leaves what the host sends unread: from then on the device takes
        # nothing in (the kernel's buffers fill) until it reads again.
        self.stopped_reading = threading.Event()
        self.thread = threading.Thread(target=self._run, name=f"emu-tcp-{channel}", daemon=True)

    def write(self, data):
        with self._wlock:
            if self._dead or self.server.device.off:
                return
            try:
                self.sock.sendall(data)
            except OSError:
                self._dead = True

    def drop(self, reset=False):
        """Close the connection: an orderly end of stream, or with `reset` an abort (RST, no FIN)."""
        with self._wlock:
            self._dead = True
            if reset:
                self._reset = True
        try:
            if self._reset:
                # Linger 0 makes the final close send RST; shutting down only the read side wakes this
                # connection's thread without sending anything, and that thread then closes the socket.
                self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                self.sock.shutdown(socket.SHUT_RD)
            else:
                self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _run(self):
        dev = self.server.device
        splitter = Splitter()
        ready = select.poll()
        ready.register(self.sock, select.POLLIN)
        try:
            while True:
                if not dev.reading.is_set():
                    self.stopped_reading.set()
                    while not dev.reading.wait(0.05):
                        if self._dead:
                            return
                    self.stopped_reading.clear()
                try:
                    # Waits for bytes in slices, so that a device told to stop reading stops while the
                    # host sends nothing too, rather than take one more chunk when bytes come.
                    if not ready.poll(50):
                        continue
                    data = self.sock.recv(65536)
                except OSError:
                    break
                if not data:
                    break
                for cmd, payload, raw in splitter.feed(data):
                    dev.on_request(cmd, payload, raw, self, self.channel)
        finally:
            dev.detach(self)
            self.drop()
            self.sock.close()
            self.server._forget(self)


_CHANNEL = {"cmd": "command", "data": "data"}


class FixedPortUnavailable(PermissionError):
    """A port the product's clients always connect to cannot be taken here."""

    def __init__(self, ip, port, channel):
        super().__init__(
            errno.EACCES,
            f"cannot listen on {ip}:{port}, the product's fixed {_CHANNEL[channel]} port (its clients connect "
            f"to no other): ports below {unprivileged_port_start()} need root on this network. Run as root, in a "
            "network namespace of its own (.ci/isolated, where user namespaces are allowed), or where "
            f"sysctl net.ipv4.ip_unprivileged_port_start is at most {port}")
        self.ip, self.port = ip, port


def unprivileged_port_start():
    try:
        with open("/proc/sys/net/ipv4/ip_unprivileged_port_start") as f:
            return int(f.read())
    except (OSError, ValueError):
        return 1024


class TcpListener:
    """Accepts connections on (ip, port) for one channel of the device."""

    def __init__(self, device, ip, port, channel, fixed=False):
        """With `fixed`, clients reach the device on `port` only (a Wi-Fi product's ports): where it cannot
        be taken the listener refuses to start (FixedPortUnavailable) rather than listen elsewhere."""
        self.device, self.ip, self.port, self.channel = device, ip, port, channel
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.sock.bind((ip, port))
        except PermissionError:
            if fixed:
                self.sock.close()
                raise FixedPortUnavailable(ip, port, channel) from None
            # A port below 1024 needs privileges: without them take a free port, which the emulator
            # reports (Emulator.cmd_port / data_port) for clients that are given the port to connect to.
            self.sock.bind((ip, 0))
        self.port = self.sock.getsockname()[1]
        self.sock.listen(8)
        self.sock.setblocking(False)
        self._wake = os.pipe()  # ends the accepting thread without closing the listener
        self._filler = None  # while the device is off: the emulator's own connection that fills the queue
        self.conns = set()
        self._lock = threading.Lock()
        self.thread = threading.Thread(target=self._accept, name=f"emu-accept-{port}", daemon=True)
        _accepting.add(self)
        self.thread.start()

    def _accept(self):
        ready = select.poll()
        ready.register(self.sock, select.POLLIN)
        ready.register(self._wake[0], select.POLLIN)
        while True:
            woken = any(fd == self._wake[0] for fd, _ in ready.poll())
            # Once woken too: a connection the kernel has completed is the host's already, though not yet
            # accepted, and the listener's close would reset it; a device switched off keeps it, silent.
            while True:
                try:
                    sock, _ = self.sock.accept()
                except BlockingIOError:
                    break
                except OSError:
                    return
                sock.setblocking(True)
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
                conn = Connection(self, sock, self.channel)
                with self._lock:
                    self.conns.add(conn)
                self.device.attach(conn, self.channel)
                conn.thread.start()
            if woken:
                return

    def _forget(self, conn):
        with self._lock:
            self.conns.discard(conn)

    def connections(self):
        with self._lock:
            return list(self.conns)

    def _stop_accepting(self):
        """Ends the accepting thread, once, whoever asks first."""
        try:
            _accepting.remove(self)
        except KeyError:
            return
        os.write(self._wake[1], b"x")
        self.thread.join(1.0)

    def power_off(self):
        """From now on a connect gets no answer at all, as from a device that is off, rather than the
        reset that a closed port gives: the listener, no longer accepting, keeps room for one connection,
        which the emulator's own takes, and the kernel then drops every SYN that comes (without root, and
        whatever net.ipv4.tcp_abort_on_overflow says: that only concerns a handshake whose last step finds
        the queue full, and none gets that far). The connections open now stay open, those the kernel had
        completed but nobody accepted yet included (closing the listener would reset them)."""
        self._stop_accepting()
        self.sock.listen(0)
        self._filler = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._filler.bind((self.ip, 0))
        self._filler.settimeout(1.0)
        try:
            self._filler.connect((self.ip, self.port))
        except OSError:
            pass  # a host's connect took the one place first: the queue is full all the same

    def close(self):
        self._stop_accepting()
        self.sock.close()
        if self._filler is not None:
            self._filler.close()
            self._filler = None
        for fd in self._wake:
            os.close(fd)
        self._wake = ()
        for c in self.connections():
            c.drop()
        for c in self.connections():
            c.thread.join(1.0)
