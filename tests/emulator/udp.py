"""UDP discovery responder: the devices of a process on one network share a socket that hears the broadcasts
sent on that network only (127.255.255.255:61557 for loopback addresses), and each answers from its own
address."""

import ipaddress
import select
import socket
import threading

from .frames import Splitter

DISCOVERY_PORT = 61557
HOST_PORT = 6667


def listen_address(ip):
    """Where the responder of a device at `ip` listens: its network's broadcast address for a loopback
    address (the host's finder broadcasts there, and nothing from beyond this machine arrives there), the
    address itself otherwise. Never every interface."""
    return "127.255.255.255" if ipaddress.ip_address(ip).is_loopback else ip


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

    _shared = {}  # (listen address, port) -> responder
    _shared_lock = threading.Lock()

    @classmethod
    def acquire(cls, ip, port=DISCOVERY_PORT):
        key = (listen_address(ip), port)
        with cls._shared_lock:
            if key not in cls._shared:
                cls._shared[key] = cls(*key)
            cls._shared[key]._users += 1
            return cls._shared[key]

    def release(self):
        with DiscoveryResponder._shared_lock:
            self._users -= 1
            if self._users > 0:
                return
            DiscoveryResponder._shared.pop((self.address, self.port), None)
        self._close()

    def __init__(self, address, port):
        self.address, self.port = address, port
        self._users = 0
        self._devices = {}  # device -> (reply port (None: the sender's own port), its answer socket)
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        # Several processes (parallel suites, the command-line emulator) may each hold this port.
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((address, port))
        self._wake_r, self._wake_w = socket.socketpair()
        self.thread = threading.Thread(target=self._run, name="emu-discovery", daemon=True)
        self.thread.start()

    def register(self, device, ip, reply_port=HOST_PORT):
        """`device` answers from `ip` (a socket bound there, as a device on the network would)."""
        out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            out.bind((ip, 0))
        except OSError:
            out.close()
            raise
        with self._lock:
            self._devices[device] = (reply_port, out)

    def unregister(self, device):
        with self._lock:
            _, out = self._devices.pop(device, (None, None))
        if out is not None:
            out.close()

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
                for dev, (reply_port, out) in devices:
                    sink = _UdpSink(out, (host, port if reply_port is None else reply_port))
                    dev.on_request(cmd, payload, raw, sink, "udp")

    def _close(self):
        self._wake_w.send(b"x")
        self.thread.join(1.0)
        self.sock.close()
        self._wake_r.close()
        self._wake_w.close()
