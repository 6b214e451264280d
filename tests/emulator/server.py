"""In-process emulator of one device: its firmware model behind TCP, discovery and/or the USB bus."""

import socket
import time

from .device import EmulatedDevice
from .firmware import transport_of
from .tcp import TcpListener
from .udp import DISCOVERY_PORT, HOST_PORT, DiscoveryResponder

CMD_PORT = 7
DATA_PORT = 1336


class Emulator:
    """Serves one emulated device until `stop` (also a context manager).

    Network products listen on (ip, cmd_port); Wi-Fi products also on (ip, data_port). With
    `discovery` they answer the broadcasts sent on ip's network (the shared UDP responder) from ip,
    replying to `reply_port` (None: to the sender's own port). USB products are plugged into `usb_bus`.
    No socket listens or sends beyond `ip`."""

    def __init__(self, product="CorraK", ip="127.0.0.2", serial=None, *, cmd_port=CMD_PORT,
                 data_port=DATA_PORT, discovery=True, reply_port=HOST_PORT,
                 discovery_port=DISCOVERY_PORT, usb_bus=None, mac=None):
        self.product = product
        self.transport = transport_of(product)
        self.ip = ip
        serial = serial or "EMU%05d" % (int(ip.split(".")[-1]) + 256 * int(ip.split(".")[-2]))
        self.device = EmulatedDevice(product, serial=serial, ip=ip, mac=mac)
        self.cmd_port, self.data_port = cmd_port, data_port
        self.discovery, self.reply_port, self.discovery_port = discovery, reply_port, discovery_port
        self.usb_bus = usb_bus
        self._listeners = []
        self._responder = None
        self.usb_id = None
        self.running = False

    # The device's control surface is the emulator's, so tests write emu.script(...), emu.log, ...
    def __getattr__(self, name):
        if name == "device":
            raise AttributeError(name)
        return getattr(self.device, name)

    @property
    def state(self):
        return self.device.state

    @property
    def serial(self):
        return self.device.state.serial

    def start(self):
        try:
            if self.transport == "usb":
                if self.usb_bus is None:
                    raise ValueError("a USB product needs usb_bus")
                self.usb_id = self.usb_bus.plug(self.device)
            else:
                # A Wi-Fi product's client is given no port: it always connects to 7 and 1336.
                fixed = self.transport == "wifi"
                self._listeners.append(TcpListener(self.device, self.ip, self.cmd_port, "cmd", fixed))
                self.cmd_port = self._listeners[-1].port
                if fixed:
                    self._listeners.append(TcpListener(self.device, self.ip, self.data_port, "data", fixed))
                    self.data_port = self._listeners[-1].port
                if self.discovery:
                    self._responder = DiscoveryResponder.acquire(self.ip, self.discovery_port)
                    self._responder.register(self.device, self.ip, self.reply_port)
        except BaseException:
            self.stop()
            raise
        self.running = True
        return self

    def small_receive_buffer(self, nbytes=4096):
        """Connections made from now on hold only about `nbytes` the device has not read, so that, with
        a host that sends little ahead too, a large frame waits for room while the device does not read."""
        for listener in self._listeners:
            listener.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, nbytes)

    def _stop_discovery(self):
        if self._responder is not None:
            self._responder.unregister(self.device)
            self._responder.release()
            self._responder = None

    def stop(self):
        self.running = False
        self._stop_discovery()
        for lst in self._listeners:
            lst.close()
        self._listeners.clear()
        if self.usb_id is not None:
            self.usb_bus.unplug(self.usb_id)
            self.usb_id = None
        self.device.close()

    def power_off(self):
        """A network device whose power is cut: from now on it sends nothing at all (no reply, no streamed
        data, neither reset nor end on the connections left open, which the host still sees as open),
        takes in nothing, answers no discovery, and a connect to it gets no answer until the host gives up.
        `power_on` starts it again."""
        if self.transport == "usb":
            raise ValueError("a USB device goes off and on with unplug() and plug()")
        self.device.power_off()
        self._stop_discovery()
        for lst in self._listeners:
            lst.power_off()

    def power_on(self, boot):
        """The device that was off starts: it resets the connections left open, refuses connections for
        `boot` seconds while it boots, and then serves at the same address and ports as a device fresh from
        its start (firmware state and fault rules new). Returns once it serves."""
        self.drop_connections(reset=True)
        self.stop()
        time.sleep(boot)
        old = self.device.state
        self.device = EmulatedDevice(self.product, serial=old.serial, ip=self.ip, mac=old.mac)
        return self.start()

    def power_cycle(self, off, boot):
        """`power_off`, `off` seconds, then `power_on(boot)`: returns once the device serves again."""
        self.power_off()
        time.sleep(off)
        return self.power_on(boot)

    def unplug(self):
        """USB: take the device off the bus (transfers then fail with NO_DEVICE)."""
        if self.usb_id is not None:
            self.usb_bus.unplug(self.usb_id)
            self.usb_id = None

    def plug(self):
        """USB: put the device back on the bus, as a new device the way a replug is."""
        if self.usb_id is None:
            self.usb_id = self.usb_bus.plug(self.device)

    def connections(self, channel="cmd"):
        return self.device.sinks(channel)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def __repr__(self):
        where = f"usb serial {self.serial}" if self.transport == "usb" else f"{self.ip}:{self.cmd_port}"
        return f"<Emulator {self.product} {where}>"
