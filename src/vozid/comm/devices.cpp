// The device classes: Device (pools, closing, display name) and the USB, Ethernet, broadcast and
// Wi-Fi devices, each made of one or two channels (a transport, a gate and a receiving thread).
#include "comm/devices.h"

#include <algorithm>
#include <exception>

#include <pybind11/pybind11.h>

#include "foundation/params.h"

#include "comm/lifecycle_guard.h"
#include "comm/link.h"
#include "comm/unclosed.h"
#include "comm/views.h"
#include "foundation/raise.h"
#include "module/default_addresses.h"
#include "vozid/comm/native/usb_transport.h"
#include "module/gil.h"

namespace vz {

void report_lost(DeviceCore& core, comm::LinkEnd how, comm::Epoch epoch) {
    // The end wakes every wait of the pools: one that looked at its epoch before the end looks again.
    core.link.end(epoch, how);
}

namespace {

// One channel of a device object: the attributes it shows and how much one receive asks for.
struct Channel {
    const char* name;
    const char* client;
    const char* status;
    const char* lock;
    const char* thread;
    const char* read_size;  // module constant
    const char* rx_method;  // the method that stands for the receiving thread
    // How a connection of this channel lost under it ends the object's link (its calls fail with that
    // error); Live for a channel that carries no requests, whose loss ends no call.
    comm::LinkEnd lost_as;
    bool carries_requests() const { return lost_as != comm::LinkEnd::Live; }
};

constexpr Channel k_usb{"cmd", "client_cmd", "connect_status_cmd", "recv_cmd_lock", "recv_cmd_thread",
                        "USB_PKT_SIZE", "_recvCMDThread", comm::LinkEnd::LostUsb};
constexpr Channel k_cmd{"cmd", "client_cmd", "connect_status_cmd", "recv_cmd_lock", "recv_cmd_thread",
                        "TCP_PKT_LENGTH_MAX", "_recvCMDThread", comm::LinkEnd::LostNetwork};
constexpr Channel k_udp{"udp", "client_udp", "connect_status_udp", "recv_udp_lock", "recv_udp_thread",
                        "UDP_PKT_LENGTH_MAX", "_recvUDPThread", comm::LinkEnd::Live};
constexpr Channel k_data{"data", "client_data", "connect_status_data", "recv_data_lock", "recv_data_thread",
                         "TCP_DATA_LENGTH_MAX", "_recvDataThread", comm::LinkEnd::Live};

comm::Receiver* receiver(DeviceCore& core, const Channel& ch) {
    std::lock_guard lock(core.receivers_mutex);
    auto it = core.receivers.find(ch.name);
    return it == core.receivers.end() ? nullptr : it->second.get();
}

std::shared_ptr<comm::Transport> transport_of(py::handle client) {
    auto cc = client_core_of(client);
    return cc ? cc->get() : nullptr;
}

// Closing a channel may wait on the device (a USB release); never hold the GIL meanwhile. An inherited
// transport is the parent's connection: the child lets go of it without releasing it.
void close_transport(py::handle client) {
    auto cc = any_client_core_of(client);
    if (!cc || cc->inherited()) return;
    if (auto t = cc->get()) {
        Unlocked nogil;
        t->close();
    }
}

// An object closed by its finalizer says nothing: the script that dropped it is elsewhere by then.
void print_line(const std::string& text) {
    if (!closing_quietly()) py::print(text);
}

// Whether a disconnect or close prints what it did: it was asked to be verbose (argument `i`), and the
// object is not inherited across a fork. Letting go of an inherited object disconnects and closes nothing
// (the connection and the handle are the parent's): it says nothing.
bool verbose_and_not_inherited(const Args& a, size_t i) {
    return py::bool_(py::reinterpret_borrow<py::object>(a[i])) && !any_core_of(a.self())->inherited();
}

// Makes the channel's receiving thread (waiting at its closed gate) and its Python-side attributes.
void start_channel(Args& a, const Channel& ch) {
    auto core = core_of(a.self());
    size_t read_size = static_cast<size_t>(std::max(1LL, int_param(a.global(ch.read_size), ch.read_size)));
    std::weak_ptr<DeviceCore> weak = core;
    const comm::LinkEnd lost_as = ch.lost_as;
    // The core joins its receiving threads before it goes, so the report needs no reference to it: one
    // taken here could be the last, and the core would then be destroyed on its own receiving thread.
    // The connection it reports is the current one: a disconnect parks the thread (waiting for a report
    // under way) before the next connect begins another.
    DeviceCore* owner = core.get();
    auto rx = std::make_unique<comm::Receiver>(core->pools, read_size, [owner, lost_as](const std::string&) {
        if (lost_as != comm::LinkEnd::Live) report_lost(*owner, lost_as, owner->link.current());
    });
    rx->set_classifier(core->classifier);
    comm::Receiver* raw = rx.get();
    {
        std::lock_guard lock(core->receivers_mutex);
        core->receivers[ch.name] = std::move(rx);
    }
    auto gate = std::make_shared<Gate>();
    gate->acquire = [weak, raw](double) {
        if (auto c = weak.lock()) {
            Unlocked nogil;
            raw->close_gate();
        }
        return true;
    };
    // Releasing the gate by hand lets the thread read again, if the channel has an open transport.
    py::object device_ref = py::weakref(a.self().plain());
    const char* client_attr = ch.client;
    gate->release = [weak, raw, device_ref, client_attr] {
        auto c = weak.lock();
        py::object device = device_ref();
        if (!c || device.is_none()) return;
        auto t = transport_of(Self(device).attr(client_attr));
        if (!t || !t->is_open()) return;
        Unlocked nogil;
        raw->open_gate(t);
    };
    gate->locked = [weak, raw] {
        auto c = weak.lock();
        return !c || !raw->gate_open();
    };
    a.self().attr(ch.lock) = make_gate_view(core, gate);
    auto info = std::make_shared<ThreadInfo>();
    info->name = std::string(ch.rx_method);
    info->alive = [weak, raw] {
        auto c = weak.lock();
        return c && raw->running();
    };
    info->join = [weak, raw](double) {
        if (auto c = weak.lock()) raw->stop();
    };
    a.self().attr(ch.thread) = make_thread_view(core, info);
}

// Connect: hand the client's transport to the receiving thread and open its gate.
void open_channel(Args& a, const Channel& ch) {
    auto core = core_of(a.self());
    comm::Receiver* rx = receiver(*core, ch);
    if (!rx) return;
    core->classifier = read_classifier(a.globals());
    rx->set_classifier(core->classifier);
    auto t = transport_of(a.self().attr(ch.client));
    // What the device held from before this open answers no request made on it: it only settles
    // what earlier connections are owed, before any call of this one can send.
    if (auto usb = std::dynamic_pointer_cast<comm::UsbTransport>(t))
        usb->take_held([&](const comm::Frame& f) { core->pools.drop_held(f.cmd, f.payload, f.len, core->classifier); });
    comm::Epoch epoch{};
    if (ch.carries_requests()) {
        // A new epoch of the link. A new TCP connection can carry no reply to a request written on an
        // earlier one: it owes none. USB replies come through the same endpoints whatever the handle.
        epoch = core->link.begin(ch.lost_as == comm::LinkEnd::LostNetwork);
        // The connection carries this epoch's frames only, while the epoch lasts: one of an earlier call,
        // still waiting to be written, is refused by it. Told before any call can take the new epoch (the
        // GIL is held). The transport may outlive the object: it looks at the link through a weak hold.
        if (t) t->serve(std::shared_ptr<const comm::LinkEpochs>(core, &core->link), epoch);
    }
    // A USB write can find the device lost before the receiving thread does. The transport may outlive
    // the object (a script can keep its client), hence the weak reference; a late write of a stale call
    // ends only its own connection.
    if (auto usb = std::dynamic_pointer_cast<comm::UsbTransport>(t); usb && ch.carries_requests()) {
        std::weak_ptr<DeviceCore> weak = core;
        const comm::LinkEnd lost_as = ch.lost_as;
        usb->on_lost([weak, lost_as, epoch](const std::string&) {
            if (auto c = weak.lock()) report_lost(*c, lost_as, epoch);
        });
    }
    Unlocked nogil;
    rx->open_gate(t);
}

// Disconnect: park the receiving thread at its gate (so the transport may be closed). An inherited
// object's receiving threads are the parent's: there is nothing here to park or stop.
void shut_channel(Args& a, const Channel& ch) {
    auto core = any_core_of(a.self());
    if (core->inherited()) return;
    if (ch.carries_requests()) {
        // No reply can come any more: the calls waiting on the device (for their turn, owed replies, a
        // reply or a send) end now with the not-connected error, as on close, rather than at their time
        // limit, whatever connect follows. Before the transport closes, so that a send it cuts short
        // reports the same. A connection already lost keeps its own error. The end gives back the turns of
        // the calls made on it: one whose event loop cannot run (a blocking call on the loop's thread) holds
        // up no call on the next connection. The end wakes the waits itself.
        core->link.end(core->link.current(), comm::LinkEnd::Disconnected);
    }
    if (comm::Receiver* rx = receiver(*core, ch)) {
        Unlocked nogil;
        rx->close_gate();
    }
}

void stop_channel(Args& a, const Channel& ch) {
    auto core = any_core_of(a.self());
    if (core->inherited()) return;
    if (comm::Receiver* rx = receiver(*core, ch)) {
        Unlocked nogil;
        rx->stop();
    }
}

bool flag(Self self, const char* attr) { return py::bool_(self.attr(attr)); }

// Whether the connection the object holds now was lost under it (reset by the device, or the device left
// the bus): it is no connection any more, though nothing has let go of it yet.
bool link_lost(const DeviceCore& core) {
    const comm::LinkEnd end = core.link.end_of(core.link.current());
    return end == comm::LinkEnd::LostNetwork || end == comm::LinkEnd::LostUsb;
}

// Connecting a closed object again is not supported: it says so instead of half-working. Nor is
// connecting an object inherited across a fork: its pools and threads are the parent's.
void refuse_if_closed(Self self) {
    auto core = any_core_of(self);
    if (core->link.closed() || core->inherited()) raise_not_open(self, true);
}

// A network channel's disconnect: park the thread, close the socket, clear the status. The socket
// is released even when its shutdown fails, so the object is disconnected either way; the failure
// is still reported.
void disconnect_network_channel(Args& a, const Channel& ch) {
    shut_channel(a, ch);
    ScriptValue client = a.self().attr(ch.client);
    try {
        client.attr("disconnect")();
    } catch (py::error_already_set&) {
        a.self().attr(ch.status) = false;
        throw;
    }
    a.self().attr(ch.status) = false;
}

// A connect finds the channel's connection lost: it lets go of it as a disconnect does, so that it then
// connects anew. That the connection was lost is no news to the script by now, so the failed shutdown of
// the dead socket is not raised.
void let_go_of_lost_channel(Args& a, const Channel& ch) {
    try {
        disconnect_network_channel(a, ch);
    } catch (py::error_already_set& e) {
        if (!e.matches(a.global("NetworkConnectionLostError"))) throw;
    }
}

// ---- Device ------------------------------------------------------------------------------------------

py::object Device_init(Args& a) {
    Self self = a.self();
    self.attr("killed") = false;
    auto core = make_device_core(self, a.globals());
    self.attr("data_pool_echo") = make_echo_pool_view(core);
    self.attr("data_pool_strm") = make_stream_pool_view(core);
    self.attr("data_pool_bcst") = make_bcst_pool_view(core);
    return py::none();
}

py::object Device_close(Args& a) {
    Self self = a.self();
    if (flag(self, "killed")) return py::none();
    self.attr("killed") = true;
    any_core_of(self)->link.mark_closed();
    if (verbose_and_not_inherited(a, 1)) print_line("Closed handle (" + display_name(self) + ")");
    return py::none();
}

py::object Device_checkCommandType(Args& a) {
    auto cls = read_classifier(a.globals());
    std::string data = py::bytes(py::reinterpret_borrow<py::object>(a[2]));
    auto t = comm::check_command_type(static_cast<uint32_t>(int_param(a[1], "cmd")), reinterpret_cast<const uint8_t*>(data.data()),
                                      data.size(), cls);
    switch (t) {
        case comm::CommandType::Streaming: return py::str("streaming");
        case comm::CommandType::Broadcast: return py::str("broadcast");
        case comm::CommandType::Ignore: return py::str("ignore");
        default: return py::str("echo");
    }
}

py::object Device_putToDataPool(Args& a) {
    auto core = core_of(a.self());
    std::string data = py::bytes(py::reinterpret_borrow<py::object>(a[2]));
    core->pools.file(static_cast<uint32_t>(int_param(a[1], "cmd")), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                     read_classifier(a.globals()));
    return py::none();
}

// The display name of the object's product: the label of its product identity, else that name.
py::object Device_getDeviceName(Args& a) { return product_label(a.self()); }

// The receiving threads are native; these methods stand for them and return at once.
py::object receiving_thread(Args&) { return py::none(); }

// ---- USBDevice ---------------------------------------------------------------------------------------

py::object USBDevice_init(Args& a) {
    Self self = a.self();
    a.super().attr("__init__")();
    self.attr("serial_num") = py::none();
    self.attr("client_cmd") = py::none();
    self.attr("connect_status_cmd") = false;
    start_channel(a, k_usb);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_line("Opened handle (" + display_name(self) + ")");
    return py::none();
}

// Parks the receiving thread and releases the device now, so a later connect (here or elsewhere) can
// claim it again.
void release_usb(Args& a) {
    Self self = a.self();
    shut_channel(a, k_usb);
    close_transport(self.attr("client_cmd"));
    self.attr("client_cmd") = py::none();
    self.attr("connect_status_cmd") = false;
}

py::object USBDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    if (still_connected(self)) return py::none();
    // A device that left the bus is let go of before it is claimed again, as after a disconnect.
    if (flag(self, "connect_status_cmd")) release_usb(a);
    self.attr("client_cmd") = a.global("USBClient")(a[1]);
    self.attr("connect_status_cmd") = true;
    self.attr("serial_num") = self.attr("client_cmd").attr("takeSerialNumber")();
    open_channel(a, k_usb);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[2])))
        print_line("Connected to " + script_text(self.attr("serial_num")) + " (" + display_name(self) +
                   ")");
    return py::none();
}

py::object USBDevice_disconnect(Args& a) {
    Self self = a.self();
    if (!flag(self, "connect_status_cmd")) return py::none();
    release_usb(a);
    if (verbose_and_not_inherited(a, 1))
        print_line("Disconnected from " + script_text(self.attr("serial_num")) + " (" +
                   display_name(self) + ")");
    return py::none();
}

// Shared by the device closes: disconnect first when connected, then Device.close, end the threads.
// The first step of every close: the object's own disconnect when `status` says it is connected.
void disconnect_for_close(Args& a, const char* status) {
    // Closed from here on: requests waiting for a reply, or in a send that the device does not take
    // in, end now with the closed error instead of at their time-out or with the socket's error.
    auto core = any_core_of(a.self());
    core->link.mark_closed();
    // An inherited object's pools may be locked for good, and nobody here waits in them.
    if (!core->inherited()) core->pools.interrupt_waits();
    Self self = a.self();
    if (!flag(self, status)) return;
    try {
        self.attr("disconnect")();
    } catch (py::error_already_set& e) {
        // The connection is gone either way; closing goes on so the object never stays half-open.
        if (!e.matches(a.global("NetworkConnectionLostError"))) throw;
    }
}

void close_device(Args& a, std::initializer_list<Channel> channels, const char* status) {
    disconnect_for_close(a, status);
    a.global("Device").attr("close")(a.self(), false);
    for (const Channel& ch : channels) stop_channel(a, ch);
}

py::object USBDevice_close(Args& a) {
    Self self = a.self();
    if (flag(self, "killed")) return py::none();
    close_device(a, {k_usb}, "connect_status_cmd");
    if (verbose_and_not_inherited(a, 1)) print_line("Closed handle (" + display_name(self) + ")");
    return py::none();
}

// ---- NetworkDevice / ETHDevice ---------------------------------------------------------------------------

py::object NetworkDevice_init(Args& a) {
    Self self = a.self();
    a.super().attr("__init__")();
    self.attr("ip_addr") = py::none();
    self.attr("client_cmd") = a.global("TCPClient")();
    self.attr("connect_status_cmd") = false;
    start_channel(a, k_cmd);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_line("Opened handle (" + display_name(self) + ")");
    return py::none();
}

py::object NetworkDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    if (still_connected(self)) return py::none();
    if (flag(self, "connect_status_cmd")) let_go_of_lost_channel(a, k_cmd);
    self.attr("connect_status_cmd") = self.attr("client_cmd").attr("connect")(a[1], a[2]);
    self.attr("ip_addr") = a[1];
    open_channel(a, k_cmd);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[3])))
        print_line("Connected to " + script_text(self.attr("ip_addr")) + " (" + display_name(self) + ")");
    return py::none();
}

py::object NetworkDevice_disconnect(Args& a) {
    Self self = a.self();
    if (!flag(self, "connect_status_cmd")) return py::none();
    disconnect_network_channel(a, k_cmd);
    if (verbose_and_not_inherited(a, 1))
        print_line("Disconnected from " + script_text(self.attr("ip_addr")) + " (" + display_name(self) +
                   ")");
    return py::none();
}

py::object NetworkDevice_close(Args& a) {
    Self self = a.self();
    if (flag(self, "killed")) return py::none();
    close_device(a, {k_cmd}, "connect_status_cmd");
    self.attr("client_cmd") = py::none();
    if (verbose_and_not_inherited(a, 1)) print_line("Closed handle (" + display_name(self) + ")");
    return py::none();
}

// ---- BroadcastDevice -------------------------------------------------------------------------------------

py::object BroadcastDevice_init(Args& a) {
    Self self = a.self();
    a.super().attr("__init__")();
    self.attr("client_udp") = a.global("UDPClient")();
    self.attr("connect_status_udp") = false;
    start_channel(a, k_udp);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_line("Opened handle (" + display_name(self) + ")");
    return py::none();
}

py::object BroadcastDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    if (flag(self, "connect_status_udp")) return py::none();
    self.attr("connect_status_udp") = self.attr("client_udp").attr("bind")("", a.global("UDP_RECV_PORT"));
    open_channel(a, k_udp);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_line("Binded " + display_name(self));
    return py::none();
}

py::object BroadcastDevice_disconnect(Args& a) {
    Self self = a.self();
    if (!flag(self, "connect_status_udp")) return py::none();
    shut_channel(a, k_udp);
    // A bound datagram socket has no peer to shut down; releasing it is what disconnecting means.
    close_transport(self.attr("client_udp"));
    self.attr("client_udp").attr("socket") = 0;
    self.attr("connect_status_udp") = false;
    if (verbose_and_not_inherited(a, 1)) print_line("Disconnected " + display_name(self));
    return py::none();
}

py::object BroadcastDevice_close(Args& a) {
    Self self = a.self();
    if (flag(self, "killed")) return py::none();
    close_device(a, {k_udp}, "connect_status_udp");
    if (verbose_and_not_inherited(a, 1)) print_line("Closed handle (" + display_name(self) + ")");
    return py::none();
}

// ---- WifiDevice -----------------------------------------------------------------------------------------

py::object WifiDevice_init(Args& a) {
    Self self = a.self();
    a.super().attr("__init__")(false);
    self.attr("client_data") = a.global("TCPClient")();
    self.attr("connect_status_data") = false;
    start_channel(a, k_data);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_line("Opened handle (" + display_name(self) + ")");
    return py::none();
}

py::object WifiDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    // A device that reset the command connection reset the data one with it: both dead sockets are let go
    // of before either channel connects anew.
    if (flag(self, "connect_status_cmd") && !still_connected(self)) {
        let_go_of_lost_channel(a, k_cmd);
        if (flag(self, "connect_status_data")) let_go_of_lost_channel(a, k_data);
    }
    a.super().attr("connect")(a[1], a[3], false);
    self.attr("connect_status_data") = self.attr("client_data").attr("connect")(a[1], a[2]);
    open_channel(a, k_data);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[4])))
        print_line("Connected to " + script_text(self.attr("ip_addr")) + " (" + display_name(self) + ")");
    return self.attr("connect_status_data");
}

py::object WifiDevice_disconnect(Args& a) {
    Self self = a.self();
    // A device that reset both connections fails the command channel's disconnect; the data channel's
    // socket is released all the same, and the first failure is raised once both are done.
    std::exception_ptr first;
    try {
        a.super().attr("disconnect")(false);
    } catch (...) {
        rethrow_thread_exit();
        first = std::current_exception();
    }
    const bool data_open = flag(self, "connect_status_data");
    if (data_open) {
        try {
            disconnect_network_channel(a, k_data);
        } catch (...) {
            rethrow_thread_exit();
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    if (!data_open) return py::none();
    if (verbose_and_not_inherited(a, 1))
        print_line("Disconnected from " + script_text(self.attr("ip_addr")) + " (" + display_name(self) +
                   ")");
    return py::none();
}

py::object WifiDevice_close(Args& a) {
    Self self = a.self();
    if (flag(self, "killed")) return py::none();
    disconnect_for_close(a, "connect_status_cmd");
    a.super().attr("close")(false);
    stop_channel(a, k_data);
    if (verbose_and_not_inherited(a, 1)) print_line("Closed handle (" + display_name(self) + ")");
    return py::none();
}

}  // namespace

bool still_connected(Self self) {
    return py::bool_(self.attr("connect_status_cmd")) && !link_lost(*any_core_of(self));
}

void raise_not_open(Self self, bool closed) {
    const bool usb = py::isinstance(self.plain(), py::module_::import("vozid").attr("USBDevice"));
    if (!closed) raise_not_connected(usb);
    raise_error(usb ? "USBConnectionError" : "NetworkConnectionError",
                py::str("The device is closed: create a new object to connect again."));
}

void raise_not_connected(bool usb) {
    raise_error(usb ? "USBConnectionError" : "NetworkConnectionError",
                py::str("The device is not connected: call connect() first."));
}

void raise_link_ended(Self self, const DeviceCore& core, comm::Epoch epoch) {
    switch (core.link.end_of(epoch)) {
        case comm::LinkEnd::Closed: raise_not_open(self, true);
        case comm::LinkEnd::LostUsb: raise_error("USBConnectionError");
        case comm::LinkEnd::LostNetwork: raise_error("NetworkConnectionLostError");
        default: raise_not_open(self, false);
    }
}

void bind_device_classes(py::dict ns) {
    // connect, disconnect and close change the object's link: each runs in the object's lifecycle turn.
    def_class(ns, {"Device", {}, nullptr, {
        {"__init__", "self", Device_init},
        {"__del__", "self", close_unclosed},
        {"close", "self, verbose=True", in_lifecycle_turn<Device_close, LifecycleCall::close>},
        {"_checkCommandType", "self, cmd, data", Device_checkCommandType},
        {"_getDeviceName", "self", Device_getDeviceName},
        {"_putToDataPool", "self, cmd, data", Device_putToDataPool},
    }});
    const bool S = true;
    const auto M = Kind::Method;
    def_class(ns, {"USBDevice", {"Device"}, "\n    Class for USB devices.\n    ", {
        {"__init__", "self, verbose=True", USBDevice_init, nullptr, M, nullptr, S},
        {"close", "self, verbose=True", in_lifecycle_turn<USBDevice_close, LifecycleCall::close>,
         nullptr, M, "Close USB device handle.", S},
        {"connect", "self, serial_num='default', verbose=True",
         in_lifecycle_turn<USBDevice_connect, LifecycleCall::connect>, nullptr, M,
         "Connect handle to USB device."},
        {"disconnect", "self, verbose=True", in_lifecycle_turn<USBDevice_disconnect, LifecycleCall::disconnect>,
         nullptr, M, "Disconnect handle from USB device."},
        {"_recvCMDThread", "self", receiving_thread},
    }});
    std::string eth_sig = std::string("self, ip_addr='") + k_eth_default_ip + "', port=TCP_CMD_PORT, verbose=True";
    std::string wifi_sig = std::string("self, ip='") + k_wifi_default_ip +
                           "', port1=TCP_DATA_PORT, port2=TCP_CMD_PORT, verbose=True";
    static std::string eth_sig_s, wifi_sig_s;  // the records keep pointers to their texts
    eth_sig_s = eth_sig;
    wifi_sig_s = wifi_sig;
    def_class(ns, {"NetworkDevice", {"Device"}, nullptr, {
        {"__init__", "self, verbose=True", NetworkDevice_init, nullptr, M, nullptr, S},
        {"close", "self, verbose=True", in_lifecycle_turn<NetworkDevice_close, LifecycleCall::close>,
         nullptr, M, "Close web device handle.", S},
        {"connect", eth_sig_s.c_str(), in_lifecycle_turn<NetworkDevice_connect, LifecycleCall::connect>,
         nullptr, M, "Connect handle to web device."},
        {"disconnect", "self, verbose=True", in_lifecycle_turn<NetworkDevice_disconnect, LifecycleCall::disconnect>,
         nullptr, M, "Disconnect handle from web device."},
        {"_recvCMDThread", "self", receiving_thread},
    }});
    def_class(ns, {"BroadcastDevice", {"Device"}, nullptr, {
        {"__init__", "self, verbose=True", BroadcastDevice_init, nullptr, M, nullptr, S},
        {"close", "self, verbose=True", in_lifecycle_turn<BroadcastDevice_close, LifecycleCall::close>,
         nullptr, M, "Close device finder handle.", S},
        {"connect", "self, verbose=True", in_lifecycle_turn<BroadcastDevice_connect, LifecycleCall::connect>,
         nullptr, M, "Connect device finder to network."},
        {"disconnect", "self, verbose=True", in_lifecycle_turn<BroadcastDevice_disconnect, LifecycleCall::disconnect>,
         nullptr, M,
         "Disonnect device finder from network."},
        {"_recvUDPThread", "self", receiving_thread},
    }});
    def_class(ns, {"ETHDevice", {"NetworkDevice"}, nullptr, {}});
    def_class(ns, {"WifiDevice", {"NetworkDevice"}, nullptr, {
        {"__init__", "self, verbose=True", WifiDevice_init, nullptr, M, nullptr, S},
        {"close", "self, verbose=True", in_lifecycle_turn<WifiDevice_close, LifecycleCall::close>,
         nullptr, M, "Close wifi device handle.", S},
        {"connect", wifi_sig_s.c_str(), in_lifecycle_turn<WifiDevice_connect, LifecycleCall::connect>,
         nullptr, M, "Connect handle to wifi device.", S},
        {"disconnect", "self, verbose=True", in_lifecycle_turn<WifiDevice_disconnect, LifecycleCall::disconnect>,
         nullptr, M, "Disconnect handle from wifi device.", S},
        {"_recvDataThread", "self", receiving_thread},
    }});
}

}  // namespace vz
