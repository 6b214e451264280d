// An exchange's request on its way out: the client that sends it (one of our transports, or a script's own
// sendPacket), the send in both forms, and what a send that did not go through raises.
#include <cerrno>
#include <span>

#include "comm/devices.h"
#include "comm/request_frames.h"
#include "comm/exchange_turn.h"
#include "comm/requests.h"
#include "comm/blocking_waits.h"
#include "foundation/raise.h"
#include "module/function.h"

namespace vz {

void raise_timeout_error(const Args& a) {
    py::object cls = a.global("ReceivePacketTimeoutError");
    PyErr_SetObject(cls.ptr(), cls().ptr());
    throw py::error_already_set();
}

void raise_asyncio_timeout(const Args& a) {
    py::object cls = a.global("asyncio").attr("TimeoutError");
    PyErr_SetNone(cls.ptr());
    throw py::error_already_set();
}

namespace {

PyObject* send_name() {
    static PyObject* const name = PyUnicode_InternFromString("sendPacket");  // looked up per request
    return name;
}

// The client's core when it sends through one of our transports (its sendPacket not replaced).
std::shared_ptr<ClientCore> own_sender(const ScriptValue& client) {
    auto cc = client_core_of(client);
    return cc && own_function(client.ptr(), send_name()) ? cc : nullptr;
}

// The bytes of `data`, valid while it lives.
std::span<const uint8_t> bytes_of(const py::bytes& data) {
    char* buf = nullptr;
    Py_ssize_t n = 0;
    PyBytes_AsStringAndSize(data.ptr(), &buf, &n);
    return {reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n)};
}

// The frame as bytes for one of our transports.
py::bytes frame_bytes(py::handle frame) {
    PyObject* raw = PyBytes_FromObject(frame.ptr());
    if (!raw) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(raw);
}

// The transport that sends for `cc`, or the host's error when it is not connected.
std::shared_ptr<comm::Transport> open_transport(ClientCore& cc) {
    auto t = cc.get();
    if (!t || !t->is_open()) {
        PyErr_SetString(PyExc_OSError, "the transport is not connected");
        throw py::error_already_set();
    }
    return t;
}

// A frame to go out through one of our transports: its bytes and the transport that sends them.
struct OwnSend {
    py::bytes data;
    std::shared_ptr<comm::Transport> t;
};

// The frame made ready for one of our transports; nothing when the client sends through a
// sendPacket of its own, which has then sent it. A call whose connection ended fails here without
// building anything; one whose connection ends later, while its frame waits for the send lock, for room
// or in the sender's queue, is refused by the transport itself, which writes a frame only to the
// connection that serves the call's epoch.
std::optional<OwnSend> own_send(const Args& a, DeviceCore& core, comm::Epoch epoch, const ScriptValue& client,
                                py::handle frame) {
    auto cc = own_sender(client);
    if (!cc) {
        if (link_ended(core, epoch)) raise_link_ended(a.self(), core, epoch);
        // A send of the script's own may run for as long as it likes: by call_script.
        client.attr(send_name())(frame);
        return std::nullopt;
    }
    py::bytes data = frame_bytes(frame);
    if (link_ended(core, epoch)) raise_link_ended(a.self(), core, epoch);
    return OwnSend{std::move(data), open_transport(*cc)};
}

[[noreturn]] void raise_send_error(const comm::TransportError& e) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_OSError)(e.code(), std::string(e.what()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    throw py::error_already_set();
}

}  // namespace

void send_raw(ClientCore& cc, py::bytes data) {
    auto t = open_transport(cc);
    comm::SendProgress progress;
    try {
        send_blocking(*t, bytes_of(data), comm::Clock::time_point::max(), progress, comm::Transport::k_any_epoch);
    } catch (comm::TransportError& e) {
        raise_send_error(e);
    }
}

namespace {

// ---- shared pieces ---------------------------------------------------------------------------------

// Checks the connection and builds a request's frame; gives the client that sends it and the frame.
std::pair<ScriptValue, py::list> request_frame(const Args& a, DeviceCore& core, comm::Epoch epoch, py::handle cmd,
                                               py::handle data_out) {
    Self self = a.self();
    // A call whose connection ended (under the receiving thread, or by a disconnect) fails at once,
    // instead of timing out, whatever connect came since.
    if (link_ended(core, epoch)) raise_link_ended(self, core, epoch);
    py::list frame = prepare_packet(a, cmd, data_out);
    ScriptValue client = self.attr("client_cmd");
    // A USB object drops its transport on disconnect; a network one keeps a transport without a socket.
    if (client.is_none()) raise_not_open(self, false);
    if (auto cc = client_core_of(client); cc && !cc->get()->is_open()) raise_not_open(self, false);
    return {client, std::move(frame)};
}

// A send of an exchange that did not go through: a deadline that came first is the exchange's time-out,
// a send ended by close() or a lost connection is the link's error.
[[noreturn]] void raise_send_failure(const Args& a, DeviceCore& core, comm::Epoch epoch, const comm::TransportError& e,
                                     bool async) {
    if (dynamic_cast<const comm::SendTimeout*>(&e)) {
        if (async) raise_asyncio_timeout(a);
        raise_timeout_error(a);
    }
    // The connection the call began on is gone and another (or none) is open: the call's link ended.
    if (dynamic_cast<const comm::StaleConnection*>(&e)) raise_link_ended(a.self(), core, epoch);
    // A reset or broken connection can fail a send before the receiving thread sees it end: it is the
    // same lost connection (a network device's requests go on its command channel), so it is reported
    // as that thread would report it, and the call raises the link's error rather than the socket's.
    const int code = e.code();
    if (!link_ended(core, epoch) && (code == ECONNRESET || code == EPIPE || code == ECONNABORTED))
        report_lost(core, comm::LinkEnd::LostNetwork, epoch);
    if (link_ended(core, epoch)) raise_link_ended(a.self(), core, epoch);
    raise_send_error(e);
}

// The wait of an async request's send that the channel could not take at once: its failure is the
// exchange's error.
Op await_send(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, std::shared_ptr<comm::Transport> t,
              std::shared_ptr<comm::Outgoing> frame, comm::Clock::time_point deadline, comm::SendProgress* progress) {
    comm::SendProgress ignored;
    try {
        co_await await_sent(c, std::move(t), std::move(frame), deadline, progress ? *progress : ignored);
    } catch (comm::TransportError& e) {
        raise_send_failure(c.args, *core, epoch, e, true);
    }
    co_return py::none();
}

}  // namespace

SendWait send_request(Call& c, const std::shared_ptr<DeviceCore>& core, comm::Epoch epoch, py::handle cmd,
                      py::handle data_out, comm::Clock::time_point deadline, comm::SendProgress* progress) {
    const Args& a = c.args;
    auto [client, frame] = request_frame(a, *core, epoch, cmd, data_out);
    auto out = own_send(a, *core, epoch, client, frame);
    if (!out) {
        // The client's own sendPacket returned: it sent the frame.
        if (progress) *progress = {true, comm::Clock::now(), nullptr};
        return {};
    }
    comm::SendProgress ignored;
    comm::SendProgress& p = progress ? *progress : ignored;
    try {
        if (!c.isAsync()) {
            send_blocking(*out->t, bytes_of(out->data), deadline, p, epoch);
            return {};
        }
        auto rest = send_or_hand_over(*out->t, bytes_of(out->data), deadline, p, epoch);
        if (!rest) return {};
        return {await_send(c, core, epoch, std::move(out->t), std::move(rest), deadline, progress)};
    } catch (comm::TransportError& e) {
        raise_send_failure(a, *core, epoch, e, c.isAsync());
    }
}

std::optional<comm::Bytes> exchange_blocking(const Args& a, py::handle cmd, py::handle data_out,
                                             const std::shared_ptr<DeviceCore>& shared_core, comm::Epoch epoch,
                                             int64_t key, uint64_t ticket, double seconds,
                                             comm::Clock::time_point deadline, comm::Clock::duration bound) {
    DeviceCore& core = *shared_core;
    auto [client, frame] = request_frame(a, core, epoch, cmd, data_out);
    SendRecord record(shared_core, key, ticket, bound, deadline);
    auto out = own_send(a, core, epoch, client, frame);
    if (!out) {
        record.progress() = {true, comm::Clock::now(), nullptr};  // the client's own sendPacket sent it
        return wait_reply_blocking(a.self(), core, epoch, key, ticket, seconds);
    }
    const auto bytes = bytes_of(out->data);
    try {
        comm::FrameSend send(*out->t, bytes.data(), bytes.size(), deadline, record.progress(), epoch);
        auto r = wait_reply_blocking(a.self(), core, epoch, key, ticket, seconds, [&](comm::Clock::time_point end) { return send.step(end); });
        // The try ended before its frame went: the send goes on by the call's deadline, with no time
        // left in this try for a reply.
        if (!send.done()) finish_blocking(send, deadline);
        return r;
    } catch (comm::TransportError& e) {
        raise_send_failure(a, core, epoch, e, false);
    }
}

}  // namespace vz
