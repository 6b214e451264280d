// The network device classes: NetworkDevice (TCP), BroadcastDevice (UDP discovery), ETHDevice and the
// Wi-Fi device with its second, data, channel.
#include "comm/network_devices.h"

#include <exception>

#include <pybind11/pybind11.h>

#include "comm/channels.h"
#include "comm/devices.h"
#include "comm/lifecycle_guard.h"
#include "comm/link.h"
#include "comm/unclosed.h"
#include "comm/views.h"
#include "foundation/raise.h"
#include "module/default_addresses.h"
#include "module/gil.h"

namespace vz {

namespace {

// ---- NetworkDevice / ETHDevice ---------------------------------------------------------------------------

py::object NetworkDevice_init(Args& a) {
    // The status flag and the client exist before start_channel runs, so the channel starts on an
    // object whose attributes are all there. The flag starts out False, which makes a disconnect
    // before the first connect a no-op.
    Self self = a.self();
    a.super().attr("__init__")();
    self.attr("ip_addr") = py::none();
    self.attr("client_cmd") = a.global("TCPClient")();
    self.attr("connect_status_cmd") = false;
    start_channel(a, k_cmd_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_unless_quiet("Opened handle (" + display_name(self) + ")");
    return py::none();
}

py::object NetworkDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    // The three states part here: a live channel makes a repeated connect a no-op that keeps the
    // current address, even when another one is passed; a lost one is let go of first; with none
    // the connect goes straight on.
    const ChannelState now = channel_state(self, k_cmd_channel);
    if (now == ChannelState::live) return py::none();
    if (now == ChannelState::lost) let_go_of_lost_channel(a, k_cmd_channel);
    // The flag takes whatever the client's connect returns. If that call raises, neither the flag
    // nor ip_addr is written and no channel is opened, so ip_addr still names the last address
    // that got this far.
    self.attr("connect_status_cmd") = self.attr("client_cmd").attr("connect")(a[1], a[2]);
    self.attr("ip_addr") = a[1];
    open_channel(a, k_cmd_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[3])))
        print_unless_quiet("Connected to " + script_text(self.attr("ip_addr")) + " (" + display_name(self) + ")");
    return py::none();
}

py::object NetworkDevice_disconnect(Args& a) {
    Self self = a.self();
    // Tests the status flag, not the channel's state, so what counts is whether a connect was
    // recorded and not yet undone.
    if (!flag(self, "connect_status_cmd")) return py::none();
    disconnect_network_channel(a, k_cmd_channel);
    if (verbose_and_not_inherited(a, 1))
        print_unless_quiet("Disconnected from " + script_text(self.attr("ip_addr")) + " (" + display_name(self) +
                   ")");
    return py::none();
}

py::object NetworkDevice_close(Args& a) {
    Self self = a.self();
    if (!close_left(self).device) return py::none();
    // A failure while disconnecting comes back as an exception_ptr instead of ending the close
    // here, so the client is still dropped and device_released still runs, with that failure in
    // hand.
    std::exception_ptr first = close_device(a, {k_cmd_channel}, "connect_status_cmd", NetworkDevice_disconnect);
    self.attr("client_cmd") = py::none();
    device_released(self, first);
    if (verbose_and_not_inherited(a, 1)) print_unless_quiet("Closed handle (" + display_name(self) + ")");
    return py::none();
}

// ---- BroadcastDevice -------------------------------------------------------------------------------------

py::object BroadcastDevice_init(Args& a) {
    Self self = a.self();
    a.super().attr("__init__")();
    self.attr("client_udp") = a.global("UDPClient")();
    self.attr("connect_status_udp") = false;
    start_channel(a, k_udp_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_unless_quiet("Opened handle (" + display_name(self) + ")");
    return py::none();
}

py::object BroadcastDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    // Only the flag decides here; unlike NetworkDevice_connect there is no lost state to clear up
    // before binding again.
    if (flag(self, "connect_status_udp")) return py::none();
    // The port is looked up at each connect, not once at construction. The channel is opened only
    // after the bind returned, so a bind that raises leaves the flag False and the connect can be
    // tried again.
    self.attr("connect_status_udp") = self.attr("client_udp").attr("bind")("", a.global("UDP_RECV_PORT"));
    open_channel(a, k_udp_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_unless_quiet("Binded " + display_name(self));
    return py::none();
}

py::object BroadcastDevice_disconnect(Args& a) {
    Self self = a.self();
    if (!flag(self, "connect_status_udp")) return py::none();
    // The channel is shut while the socket still exists, and only then is the transport closed
    // under it.
    shut_channel(a, k_udp_channel);
    // A bound datagram socket has no peer to shut down; releasing it is what disconnecting means.
    close_transport(self.attr("client_udp"));
    // Only the socket is replaced; the UDPClient object stays, because a later connect calls bind
    // on it again.
    self.attr("client_udp").attr("socket") = 0;
    // Cleared last: if a step above raises, the flag stays True and another disconnect runs the
    // steps again instead of returning early.
    self.attr("connect_status_udp") = false;
    if (verbose_and_not_inherited(a, 1)) print_unless_quiet("Disconnected " + display_name(self));
    return py::none();
}

py::object BroadcastDevice_close(Args& a) {
    Self self = a.self();
    if (!close_left(self).device) return py::none();
    device_released(self, close_device(a, {k_udp_channel}, "connect_status_udp", BroadcastDevice_disconnect));
    if (verbose_and_not_inherited(a, 1)) print_unless_quiet("Closed handle (" + display_name(self) + ")");
    return py::none();
}

// ---- WifiDevice -----------------------------------------------------------------------------------------

py::object WifiDevice_init(Args& a) {
    Self self = a.self();
    // The base sets up the command client and its channel. It is passed False so that it prints
    // nothing and a verbose construction gives one "Opened handle" line, not two.
    a.super().attr("__init__")(false);
    self.attr("client_data") = a.global("TCPClient")();
    self.attr("connect_status_data") = false;
    start_channel(a, k_data_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_unless_quiet("Opened handle (" + display_name(self) + ")");
    return py::none();
}

py::object WifiDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    // A device that reset the command connection reset the data one with it: both dead sockets are let go
    // of before either channel connects anew. One that ended only the data connection keeps the command one.
    const bool cmd_lost = channel_state(self, k_cmd_channel) == ChannelState::lost;
    if (cmd_lost) let_go_of_lost_channel(a, k_cmd_channel);
    const ChannelState data = channel_state(self, k_data_channel);
    // With the command channel lost and the data channel live, both are let go of and both connect
    // anew. With the command channel live and the data channel lost, only the data one is, and the
    // base connect below returns at once. A data channel in state none needs no release.
    if (data == ChannelState::lost || (cmd_lost && data == ChannelState::live)) let_go_of_lost_channel(a, k_data_channel);
    // The signature puts the data port first: a[2] is port1 for the data channel, a[3] is port2
    // for the command channel. The base connect therefore gets a[3].
    a.super().attr("connect")(a[1], a[3], false);
    // Asks for the state again instead of using `data`, which was read before the channel may have
    // been let go of.
    if (channel_state(self, k_data_channel) != ChannelState::live) {
        self.attr("connect_status_data") = self.attr("client_data").attr("connect")(a[1], a[2]);
        open_channel(a, k_data_channel);
    }
    if (py::bool_(py::reinterpret_borrow<py::object>(a[4])))
        print_unless_quiet("Connected to " + script_text(self.attr("ip_addr")) + " (" + display_name(self) + ")");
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
        // A catch (...) also takes in the unwinding that ends a thread, which must go on; so this
        // comes before the exception is kept as an ordinary failure.
        rethrow_thread_exit();
        first = std::current_exception();
    }
    // A data connection lost under the object is let go of as a live one is: its status stays true until here.
    const bool data_open = channel_state(self, k_data_channel) != ChannelState::none;
    if (data_open) {
        try {
            disconnect_network_channel(a, k_data_channel);
        } catch (...) {
            rethrow_thread_exit();
            // When both channels fail, the command channel's error is the one raised and the data
            // channel's is dropped.
            if (!first) first = std::current_exception();
        }
    }
    if (first) std::rethrow_exception(first);
    // Without a data channel the command channel has still been disconnected above, but no message
    // is printed.
    if (!data_open) return py::none();
    if (verbose_and_not_inherited(a, 1))
        print_unless_quiet("Disconnected from " + script_text(self.attr("ip_addr")) + " (" + display_name(self) +
                   ")");
    return py::none();
}

py::object WifiDevice_close(Args& a) {
    Self self = a.self();
    if (!close_left(self).device) return py::none();
    std::exception_ptr first;
    // A failed disconnect is kept in `first` so that the data channel is still stopped and the
    // base close still runs; it is raised after them.
    disconnect_for_close(a, "connect_status_cmd", WifiDevice_disconnect, first);
    // Before the command channel's close, which records the device released.
    stop_channel(a, k_data_channel);
    // Runs NetworkDevice_close, which checks close_left again and drops the command client; False
    // leaves the closing message to this method.
    a.super().attr("close")(false);
    if (first) std::rethrow_exception(first);
    if (verbose_and_not_inherited(a, 1)) print_unless_quiet("Closed handle (" + display_name(self) + ")");
    return py::none();
}

}  // namespace

void bind_network_device_classes(py::dict ns) {
    const bool S = true;
    const auto M = Kind::Method;
    // The order of names here fixes the indexes the functions use: self is a[0], the address a[1],
    // the port a[2], verbose a[3]. WifiDevice has two ports, which moves verbose to a[4]. Change a
    // signature and its function together.
    std::string eth_sig = std::string("self, ip_addr='") + k_eth_default_ip + "', port=TCP_CMD_PORT, verbose=True";
    std::string wifi_sig = std::string("self, ip='") + k_wifi_default_ip +
                           "', port1=TCP_DATA_PORT, port2=TCP_CMD_PORT, verbose=True";
    static std::string eth_sig_s, wifi_sig_s;  // the records keep pointers to their texts
    eth_sig_s = eth_sig;
    wifi_sig_s = wifi_sig;
    // Lifecycle methods are bound through in_lifecycle_turn, while close_device is handed the bare
    // disconnect function. WifiDevice's calls through super() reach the bound methods, so a turn
    // is entered again inside a turn.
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
    // Inherits _recvCMDThread from NetworkDevice and adds one for the data channel; both names are
    // bound to the same receiving_thread.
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
