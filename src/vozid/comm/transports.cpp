// The transport classes: Client (receive buffer and splitter), USBClient, NetworkClient, TCPClient,
// UDPClient, and the libusb-1.0 look-up that USB uses.
#include "comm/transports.h"

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include <pybind11/pybind11.h>

#include "foundation/params.h"

#include "comm/core.h"
#include "comm/devices.h"
#include "comm/py_conversions.h"
#include "comm/requests.h"
#include "comm/blocking_waits.h"
#include "foundation/raise.h"
#include "vozid/comm/native/net_transport.h"
#include "vozid/comm/native/usb_transport.h"
#include "module/gil.h"
#include "module/own_state.h"

namespace vz {
namespace {

// A port number as the host's sockets take it.
int port_param(py::handle value) {
    long long port = int_param(value, "port");
    if (port < 0 || port > 0xFFFF) {
        PyErr_SetString(PyExc_OverflowError, "port must be 0-65535.");
        throw py::error_already_set();
    }
    return static_cast<int>(port);
}

// A transport object's core; a bare Client keeps a splitter of its own.
struct BareTransport : comm::Transport {
    void send(const uint8_t*, size_t) override { throw comm::TransportError("no channel"); }
    long receive(uint8_t*, size_t, int) override { return -1; }
    void cancel() override {}
    void close() override {}
    bool is_open() const override { return false; }
};

std::shared_ptr<ClientCore> core_or_raise(const Self& client) {
    auto cc = client_core_of(client);
    if (!cc) throw py::type_error("the transport was not initialised");
    return cc;
}

[[noreturn]] void raise_os_error(int code, const std::string& what) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(code, what);
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

// A connection that could not be made: the library's error, with the operating system's reason (an
// OSError carrying its errno) as its cause, so a script can tell a refused port from an unreachable
// address. A failure without an errno raises the error alone.
[[noreturn]] void raise_connect_error(const char* cls, int err, const std::string& what) {
    if (err <= 0) raise_error(cls);
    raise_error_from(cls, py::reinterpret_borrow<py::object>(PyExc_OSError)(err, what));
}

// ---- Client ----------------------------------------------------------------------------------------

py::object Client_init(Args& a) {
    auto cc = std::make_shared<ClientCore>();
    cc->usb = py::isinstance(a.self().plain(), a.global("USBClient"));
    cc->transport = std::make_shared<BareTransport>();
    set_client_core(a.self(), cc);
    return py::none();
}

py::list split_frames(comm::Transport& t) {
    py::list out;
    std::lock_guard lock(t.rx_mutex());
    t.splitter().split([&](uint32_t cmd, const uint8_t* p, size_t n) {
        out.append(py::make_tuple(py::int_(cmd), to_bytes(p, n)));
    });
    return out;
}

py::object Client_splitPacket(Args& a) { return split_frames(*core_or_raise(a.self())->get()); }

py::object get_stream(Args& a) {
    auto t = core_or_raise(a.self())->get();
    auto v = t->pending();
    return to_bytes(v.data(), v.size());
}

py::object get_last_index(Args& a) { return py::int_(core_or_raise(a.self())->get()->last_index()); }

// ---- receiving and sending -------------------------------------------------------------------------

// One receive of at most `length` bytes, waiting `timeout_ms` (negative: until data or an end);
// a long wait runs in slices so that Ctrl-C is seen.
py::bytes receive_once(comm::Transport& t, long length, int timeout_ms, bool usb) {
    std::vector<uint8_t> buf(static_cast<size_t>(length > 0 ? length : 0));
    long n = 0;
    auto deadline = timeout_ms < 0 ? comm::Clock::time_point::max()
                                   : comm::Clock::now() + std::chrono::milliseconds(timeout_ms);
    wait_in_slices(deadline, [&](comm::Clock::time_point end) {
        auto ms = std::chrono::ceil<std::chrono::milliseconds>(end - comm::Clock::now()).count();
        n = t.receive(buf.data(), buf.size(), static_cast<int>(std::max<long long>(ms, 0)));
        return n != 0;
    });
    if (n > 0) return to_bytes(buf.data(), static_cast<size_t>(n));
    if (n == 0 && usb) {
        // Nothing within the read time-out: the USB library's own time-out error.
        py::object err = py::module_::import("usb.core").attr("USBTimeoutError");
        PyErr_SetObject(err.ptr(), err("Operation timed out", -7, 110).ptr());
        throw py::error_already_set();
    }
    if (n < 0 && usb) raise_os_error(19, t.last_error().empty() ? "No such device" : t.last_error());
    return py::bytes();
}

int timeout_ms_of(Self self) {
    py::object t = py::none();
    try {
        t = self.attr("_recv_timeout");
    } catch (py::error_already_set&) {
    }
    if (t.is_none()) return -1;
    return static_cast<int>(number_param(t, "timeout") * 1000.0);
}

// recvPacket(length): USB reads wait 1 ms; sockets wait as setTimeout said (without end by default).
py::bytes receive_for(Args& a, comm::Transport& t) {
    bool usb = dynamic_cast<comm::UsbTransport*>(&t) != nullptr;
    return receive_once(t, static_cast<long>(std::clamp<long long>(int_param(a[1], "length"), -1, 1 << 30)), usb ? 1 : timeout_ms_of(a.self()), usb);
}

py::object recvPacket(Args& a) { return receive_for(a, *core_or_raise(a.self())->get()); }

py::object recvAndSplitPacket(Args& a) {
    auto t = core_or_raise(a.self())->get();
    std::string s = receive_for(a, *t);
    if (s.empty()) return py::list();
    {
        std::lock_guard lock(t->rx_mutex());
        t->splitter().feed(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
    return split_frames(*t);
}

py::object sendPacket(Args& a) {
    PyObject* raw = PyBytes_FromObject(a[1].ptr());
    if (!raw) throw py::error_already_set();
    send_raw(*core_or_raise(a.self()), py::reinterpret_steal<py::bytes>(raw));
    return py::none();
}

// ---- NetworkClient / TCPClient / UDPClient ---------------------------------------------------------

py::object NetworkClient_init(Args& a) {
    a.super().attr("__init__")();
    a.self().attr("socket") = 0;
    return py::none();
}

py::object NetworkClient_setTimeout(Args& a) {
    if (py::int_(0).equal(a.self().attr("socket"))) return py::none();
    if (!a[1].is_none()) number_param(a[1], "timeout");
    a.self().attr("_recv_timeout") = a[1];
    return py::none();
}

py::object NetworkClient_disconnect(Args& a) {
    auto cc = any_client_core_of(a.self());
    if (!cc) throw py::type_error("the transport was not initialised");
    // A socket inherited across a fork is the parent's connection too: a shutdown here would end it
    // there. The child only lets go of it.
    if (cc->inherited()) {
        a.self().attr("socket") = 0;
        return py::none();
    }
    // The socket is released whether or not its shutdown succeeds: a connection that the device reset
    // cannot be shut down, and the failure says it was lost, but nothing of it is held any more.
    auto t = std::dynamic_pointer_cast<comm::SocketTransport>(cc->get());
    const bool was_open = t && t->is_open();
    if (was_open) {
        Unlocked nogil;
        t->close();
    }
    a.self().attr("socket") = 0;
    if (!was_open || t->shutdown_error() != 0) raise_error("NetworkConnectionLostError");
    return py::none();
}

template <class T>
py::object make_socket_client(Args& a) {
    a.super().attr("__init__")();
    auto cc = core_or_raise(a.self());
    std::lock_guard lock(cc->mutex);
    cc->transport = std::make_shared<T>();
    return py::none();
}

py::object TCPClient_init(Args& a) { return make_socket_client<comm::TcpTransport>(a); }
py::object UDPClient_init(Args& a) { return make_socket_client<comm::UdpTransport>(a); }

py::object TCPClient_connect(Args& a) {
    auto t = std::dynamic_pointer_cast<comm::TcpTransport>(core_or_raise(a.self())->get());
    std::string ip = str_param(a[1], "ip_addr");
    int port = port_param(a[2]);
    double timeout = number_param(a.global("CONNECTION_TIMEOUT"), "CONNECTION_TIMEOUT");
    bool failed = false, interrupted = false;
    int err = 0;
    std::string what;
    // A device's connect gives up when a close or disconnect of that device comes meanwhile.
    DeviceCore* device = device_held_here();
    comm::ConnectGiveUp give_up;
    if (device) {
        LifecycleGuard* guard = &device->lifecycle;
        give_up = {guard->give_up_fd(), [guard] { return guard->connect_must_give_up(); }};
    }
    {
        Unlocked nogil;
        try {
            t->connect(ip, port, timeout, signals_quiet_nogil, static_cast<int>(k_signal_slice.count()), give_up);
        } catch (comm::ConnectInterrupted&) {
            interrupted = true;
        } catch (comm::TransportError& e) {
            failed = true;
            err = e.code();
            what = e.what();
        }
    }
    if (interrupted) {
        // What the signal handler raised, taken out of the error indicator before any other Python API
        // runs: a look-up that misses the type's attribute cache clears a pending exception.
        py::error_already_set raised;
        a.self().attr("socket") = 0;
        throw raised;
    }
    if (failed) {
        a.self().attr("socket") = 0;
        // Once the device's close has begun, its connect fails as every call after that close does, whether
        // the close ended the try or it failed meanwhile: a script that tells a closed object by its error
        // does not try again.
        if (device && device->link.closed()) raise_closed(device->usb);
        raise_connect_error("NetworkConnectionError", err, what);
    }
    a.self().attr("socket") = t->fd();
    a.self().attr("_recv_timeout") = py::none();
    return py::bool_(true);
}

py::object UDPClient_bind(Args& a) {
    auto t = std::dynamic_pointer_cast<comm::UdpTransport>(core_or_raise(a.self())->get());
    std::string ip = str_param(a[1], "ip_addr");
    int port = port_param(a[2]);
    try {
        t->bind(ip, port);
    } catch (comm::TransportError& e) {
        a.self().attr("socket") = 0;
        raise_connect_error("NetworkConnectionError", e.code(), e.what());
    }
    a.self().attr("socket") = t->fd();
    a.self().attr("_recv_timeout") = py::none();
    return py::bool_(true);
}

py::object UDPClient_sendBcstPacket(Args& a) {
    PyObject* raw = PyBytes_FromObject(a[1].ptr());
    if (!raw) throw py::error_already_set();
    std::string data = py::reinterpret_steal<py::bytes>(raw);
    int port = port_param(a.global("UDP_SEND_PORT"));
    std::string err;
    {
        Unlocked nogil;
        try {
            comm::UdpTransport::send_broadcast(reinterpret_cast<const uint8_t*>(data.data()), data.size(), port);
        } catch (comm::TransportError& e) {
            err = e.what();
        }
    }
    if (!err.empty()) raise_os_error(0, err);
    return py::none();
}

// ---- USB ---------------------------------------------------------------------------------------------

// The errno of a failed USB open: a libusb code's counterpart, or "no such device" when no device of
// the family matched (the open's only failure without a code).
int usb_errno(int code) {
    static const std::pair<int, int> k_codes[] = {
        {-1, EIO},    {-2, EINVAL}, {-3, EACCES},   {-4, ENODEV},   {-5, ENOENT},  {-6, EBUSY},  {-7, ETIMEDOUT},
        {-8, EOVERFLOW}, {-9, EPIPE}, {-10, EINTR}, {-11, ENOMEM}, {-12, ENOSYS},
    };
    if (code == 0) return ENODEV;
    for (auto [usb, err] : k_codes)
        if (usb == code) return err;
    return EIO;
}

// Loads libusb-1.0 in the module's order and warns, as the library does, when it is in neither
// place beside the module.
comm::UsbLibraryLoad load_usb(const Args& a) {
    comm::UsbLibraryLoad load = comm::load_usb_library();
    if (load.beside_missing && load.ext_lib_missing) a.global("ExtLibNotFoundWarning")();
    return load;
}

py::object USBClient_init(Args& a) {
    a.super().attr("__init__")();
    auto load = load_usb(a);
    if (!load.lib) raise_error("USBConnectionError");
    std::string serial = py::str(a[1]);
    std::unique_ptr<comm::UsbTransport> t;
    bool failed = false;
    int err = 0;
    std::string what;
    auto vid = a.global("USB_VID").cast<uint16_t>();
    auto pid = a.global("USB_PID").cast<uint16_t>();
    {
        Unlocked nogil;
        try {
            t = comm::UsbTransport::open(load.lib, serial, vid, pid);
        } catch (comm::TransportError& e) {
            failed = true;
            err = usb_errno(e.code());
            what = e.what();
        }
    }
    if (failed) raise_connect_error("USBConnectionError", err, what);
    if (!t) raise_error("USBConnectionError");
    auto cc = core_or_raise(a.self());
    {
        std::lock_guard lock(cc->mutex);
        cc->transport = std::move(t);
    }
    // The device is reached natively; these name what the connection uses.
    a.self().attr("device") = py::none();
    a.self().attr("config") = 0;
    a.self().attr("interface") = py::make_tuple(0, 0);
    a.self().attr("ep_in") = a.global("USB_EP_IN");
    a.self().attr("ep_out") = a.global("USB_EP_OUT");
    return py::none();
}

py::object USBClient_takeSerialNumber(Args& a) {
    auto t = std::dynamic_pointer_cast<comm::UsbTransport>(core_or_raise(a.self())->get());
    return py::str(t ? t->serial_number() : std::string());
}

py::object USBClient_takeProductName(Args& a) {
    auto t = std::dynamic_pointer_cast<comm::UsbTransport>(core_or_raise(a.self())->get());
    return py::str(t ? t->product() : std::string());
}

py::object getLibUSB1(Args& a) {
    py::object libusb1 = a.global("libusb1");
    std::string dir = comm::module_dir();
    for (const char* rel : {"/libusb-1.0.so", "/../ext_lib/libusb-1.0.so"}) {
        std::string path = dir + rel;
        py::object finder = py::cpp_function([path](py::object) { return path; });
        py::object backend = libusb1.attr("get_backend")(py::arg("find_library") = finder);
        if (!backend.is_none()) return backend;
    }
    a.global("ExtLibNotFoundWarning")();
    return py::none();
}

}  // namespace

py::object getAllUSBDevices_body(Args& a) {
    auto load = load_usb(a);
    py::list out;
    if (!load.lib) return out;
    std::vector<comm::UsbDeviceInfo> found;
    auto vid = a.global("USB_VID").cast<uint16_t>();
    auto pid = a.global("USB_PID").cast<uint16_t>();
    {
        Unlocked nogil;
        found = comm::list_usb_devices(*load.lib, vid, pid);
    }
    for (auto& d : found) { py::list pair; pair.append(d.serial); pair.append(d.product); out.append(pair); }
    return out;
}

void bind_getLibUSB1(py::dict ns) { def_function(ns, {"getLibUSB1", "", getLibUSB1}); }

void bind_transport_classes(py::dict ns) {
    const auto P = Kind::Property;
    // A copy would share the connection: its disconnect would end the original's.
    def_class(ns, {"Client", {}, nullptr, {
        {"__init__", "self", Client_init},
        {"__reduce_ex__", "self, protocol", refuse_copy},
        {"_splitPacket", "self", Client_splitPacket},
        {"stream", "self", get_stream, nullptr, P},
        {"last_index", "self", get_last_index, nullptr, P},
    }});
    def_class(ns, {"USBClient", {"Client"}, nullptr, {
        {"__init__", "self, serial_num='default'", USBClient_init, nullptr, Kind::Method, nullptr, true},
        {"takeSerialNumber", "self", USBClient_takeSerialNumber},
        {"takeProductName", "self", USBClient_takeProductName},
        {"recvAndSplitPacket", "self, length", recvAndSplitPacket},
        {"recvPacket", "self, length", recvPacket},
        {"sendPacket", "self, int_list", sendPacket},
    }});
    def_class(ns, {"NetworkClient", {"Client"}, nullptr, {
        {"__init__", "self", NetworkClient_init, nullptr, Kind::Method, nullptr, true},
        {"disconnect", "self", NetworkClient_disconnect},
        {"recvPacket", "self, length", recvPacket},
        {"recvAndSplitPacket", "self, length", recvAndSplitPacket},
        {"sendPacket", "self, int_list", sendPacket},
        {"setTimeout", "self, timeout", NetworkClient_setTimeout},
    }});
    def_class(ns, {"TCPClient", {"NetworkClient"}, nullptr, {
        {"__init__", "self", TCPClient_init, nullptr, Kind::Method, nullptr, true},
        {"connect", "self, ip_addr, port", TCPClient_connect},
    }});
    def_class(ns, {"UDPClient", {"NetworkClient"}, nullptr, {
        {"__init__", "self", UDPClient_init, nullptr, Kind::Method, nullptr, true},
        {"bind", "self, ip_addr, port", UDPClient_bind},
        {"sendBcstPacket", "self, packet", UDPClient_sendBcstPacket},
    }});
}

}  // namespace vz
