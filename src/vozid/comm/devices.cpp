// The device classes' root, Device (pools, closing, display name), and the USB device; the errors of a
// device whose link ended, and the registration of every device class.
#include "comm/devices.h"

#include <pybind11/pybind11.h>

#include "foundation/params.h"

#include "comm/channels.h"
#include "comm/lifecycle_guard.h"
#include "comm/link.h"
#include "comm/network_devices.h"
#include "comm/unclosed.h"
#include "comm/views.h"
#include "foundation/raise.h"
#include "module/gil.h"
#include "module/own_state.h"

namespace vz {

void report_lost(DeviceCore& core, comm::LinkEnd how, comm::Epoch epoch) {
    // The end wakes every wait of the pools: one that looked at its epoch before the end looks again.
    core.link.end(epoch, how);
}

namespace {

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

// Decides from the link's record: a close that stopped part-way left `killed` (which a product's logger
// sets too) no sign of what is left to do.
py::object Device_close(Args& a) {
    Self self = a.self();
    if (!close_left(self).device) return py::none();
    self.attr("killed") = true;
    any_core_of(self)->link.close_reached(comm::Closing::begun);
    if (verbose_and_not_inherited(a, 1)) print_unless_quiet("Closed handle (" + display_name(self) + ")");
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


// ---- USBDevice ---------------------------------------------------------------------------------------

py::object USBDevice_init(Args& a) {
    Self self = a.self();
    a.super().attr("__init__")();
    self.attr("serial_num") = py::none();
    self.attr("client_cmd") = py::none();
    self.attr("connect_status_cmd") = false;
    start_channel(a, k_usb_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[1]))) print_unless_quiet("Opened handle (" + display_name(self) + ")");
    return py::none();
}

// Parks the receiving thread and releases the device now, so a later connect (here or elsewhere) can
// claim it again.
void release_usb(Args& a) {
    Self self = a.self();
    shut_channel(a, k_usb_channel);
    close_transport(self.attr("client_cmd"));
    self.attr("client_cmd") = py::none();
    self.attr("connect_status_cmd") = false;
}

py::object USBDevice_connect(Args& a) {
    Self self = a.self();
    refuse_if_closed(self);
    const ChannelState now = channel_state(self, k_usb_channel);
    if (now == ChannelState::live) return py::none();
    // A device that left the bus is let go of before it is claimed again, as after a disconnect.
    if (now == ChannelState::lost) release_usb(a);
    self.attr("client_cmd") = a.global("USBClient")(a[1]);
    self.attr("connect_status_cmd") = true;
    self.attr("serial_num") = self.attr("client_cmd").attr("takeSerialNumber")();
    open_channel(a, k_usb_channel);
    if (py::bool_(py::reinterpret_borrow<py::object>(a[2])))
        print_unless_quiet("Connected to " + script_text(self.attr("serial_num")) + " (" + display_name(self) +
                   ")");
    return py::none();
}

py::object USBDevice_disconnect(Args& a) {
    Self self = a.self();
    if (!flag(self, "connect_status_cmd")) return py::none();
    release_usb(a);
    if (verbose_and_not_inherited(a, 1))
        print_unless_quiet("Disconnected from " + script_text(self.attr("serial_num")) + " (" +
                   display_name(self) + ")");
    return py::none();
}

py::object USBDevice_close(Args& a) {
    Self self = a.self();
    if (!close_left(self).device) return py::none();
    device_released(self, close_device(a, {k_usb_channel}, "connect_status_cmd", USBDevice_disconnect));
    if (verbose_and_not_inherited(a, 1)) print_unless_quiet("Closed handle (" + display_name(self) + ")");
    return py::none();
}


}  // namespace


bool still_connected(Self self) {
    // The command channel's state is the link's whatever carries it (USB or TCP); a Wi-Fi product's data
    // channel is connected by the same connect.
    if (channel_state(self, k_cmd_channel) != ChannelState::live) return false;
    return !py::hasattr(self.plain(), k_data_channel.client) ||
           channel_state(self, k_data_channel) == ChannelState::live;
}

void raise_not_open(Self self, bool closed) {
    const bool usb = py::isinstance(self.plain(), py::module_::import("vozid").attr("USBDevice"));
    if (!closed) raise_not_connected(usb);
    raise_closed(usb);
}

void raise_closed(bool usb) {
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
        {"__reduce_ex__", "self, protocol", refuse_copy},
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
    bind_network_device_classes(ns);
}

}  // namespace vz