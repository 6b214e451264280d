"""UDP discovery responder: one socket on 0.0.0.0:61557 per process, answering for every registered device."""

import select
import socket
import threading

from .frames import Splitter

DISCOVERY_PORT = 61557
HOST_PORT = 6667


class _UdpSink:
    """Answers go back to the sender's address, on the port the host listens on."""

    def __init__(self, sock, addr):
        self.sock, self.addr = sock, addr

    def write(self, data):
        try:
            self.sock.sendto(data, self.addr)
        except OSError:
            pass

    def drop(self, reset=False):
        pass


class DiscoveryResponder:
    """Shared by all emulated network devices of the process; each registered device answers."""

    _shared = None
    _shared_lock = threading.Lock()

    @classmethod
    def acquire(cls, port=DISCOVERY_PORT):
        with cls._shared_lock:
            if cls._shared is None or cls._shared.port != port:
                if cls._shared is not None:
                    raise RuntimeError("one discovery port per process")
                cls._shared = cls(port)
            cls._shared._users += 1
            return cls._shared

    def release(self):
        with DiscoveryResponder._shared_lock:
            self._users -= 1
            if self._users > 0:
                return
            DiscoveryResponder._shared = None
        self._close()

    def __init__(self, port):
        self.port = port
        self._users = 0
        self._devices = {}  # device -> reply port (None: the sender's own port)
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Several processes (parallel suites, the command-line emulator) may each hold this port.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
        self.sock.bind(("0.0.0.0", port))
        self._wake_r, self._wake_w = socket.socketpair()
        self.thread = threading.Thread(target=self._run, name="emu-discovery", daemon=True)
        self.thread.start()

    def register(self, device, reply_port=HOST_PORT):
        with self._lock:
            self._devices[device] = reply_port

    def unregister(self, device):
        with self._lock:
            self._devices.pop(device, None)

    def _run(self):
        while True:
            r, _, _ = select.select([self.sock, self._wake_r], [], [])
            if self._wake_r in r:
                return
            try:
                data, (host, port) = self.sock.recvfrom(4096)
            except OSError:
                return
            # Each datagram is split on its own: a request never spans datagrams.
            frames = Splitter().feed(data)
            with self._lock:
                devices = list(self._devices.items())
            for cmd, payload, raw in frames:
                for dev, reply_port in devices:
                    sink = _UdpSink(self.sock, (host, port if reply_port is None else reply_port))
                    dev.on_request(cmd, payload, raw, sink, "udp")

    def _close(self):
        self._wake_w.send(b"x")
        self.thread.join(1.0)
        self.sock.close()
        self._wake_r.close()
        self._wake_w.close()
