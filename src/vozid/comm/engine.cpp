// The request/reply engines: frame building (Packet_based), the blocking engine (Packet) and its
// asynchronous twin (Packet_async). Each schedule lives here once; the blocks only ask for a reply.
#include <cerrno>
#include <cmath>
#include <span>

#include "comm/core.h"
#include "comm/devices.h"
#include "comm/engine.h"
#include "comm/sending.h"
#include "comm/waits.h"
#include "foundation/params.h"
#include "foundation/raise.h"
#include "foundation/sizes.h"
#include "module/function.h"

namespace vz {

namespace {

long long as_int(py::handle h, const char* name = "cmd") { return int_param(h, name); }

// Two bytes high first, as the 16-bit encoder gives them (values wrap to 16 bits).
void push_u16(py::list& out, long long v) {
    v &= 0xFFFF;
    out.append(py::int_(v >> 8));
    out.append(py::int_(v & 0xFF));
}

double seconds_of(py::handle h, const char* name = "timeout") { return number_param(h, name); }

[[noreturn]] void raise_timeout_error(const Args& a) {
    py::object cls = a.global("ReceivePacketTimeoutError");
    PyErr_SetObject(cls.ptr(), cls().ptr());
    throw py::error_already_set();
}

[[noreturn]] void raise_asyncio_timeout(const Args& a) {
    py::object cls = a.global("asyncio").attr("TimeoutError");
    PyErr_SetNone(cls.ptr());
    throw py::error_already_set();
}

py::bytes to_bytes(const comm::Bytes& b) { return py::bytes(reinterpret_cast<const char*>(b.data()), b.size()); }

}  // namespace

py::list prepare_packet(const Args& a, py::handle cmd, py::handle data_out) {
    long long c = as_int(cmd, "cmd");
    if (!comm::cmd_on_wire(c)) raise_error("InputDataNotInRangeError");
    // Items are held for the whole build: a sequence that makes its items on access (an array) or a
    // plain iterable is taken as a list first, once its length shows that a frame can carry it.
    if (length_if_sized(data_out) > k_max_payload) raise_error("InputDataNotInRangeError");
    PyObject* fast = PySequence_Fast(data_out.ptr(), "the payload must be a sequence of byte values");
    if (!fast) throw py::error_already_set();
    py::object items = py::reinterpret_steal<py::object>(fast);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    if (n > k_max_payload) raise_error("InputDataNotInRangeError");
    py::list out;
    out.append(a.global("CMD_STX"));
    push_u16(out, static_cast<long long>(n) + (c < 256 ? 1 : 2));
    if (c < 256) {
        out.append(cmd);
    } else {
        push_u16(out, c);
    }
    PyObject** v = PySequence_Fast_ITEMS(fast);
    for (Py_ssize_t i = 0; i < n; ++i) out.append(py::handle(v[i]));
    out.append(a.global("CMD_CR"));
    out.append(a.global("CMD_LF"));
    return out;
}

namespace {

// A byte of a MOTION payload as the transport takes it: what is no byte fails with the host's error for
// it here, before anything is sent, as it would when the frame is turned into bytes.
uint8_t key_byte(py::handle v) {
    PyObject* idx = PyNumber_Index(v.ptr());
    if (!idx) throw py::error_already_set();
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(idx, &overflow);
    Py_DECREF(idx);
    if (overflow || x < 0 || x > 255) {
        PyErr_SetString(PyExc_ValueError, "bytes must be in range(0, 256)");
        throw py::error_already_set();
    }
    return static_cast<uint8_t>(x);
}

}  // namespace

int64_t request_key(const Args& a, py::handle cmd, py::handle data_out) {
    long long c = as_int(cmd, "cmd");
    if (c != as_int(a.global("MOTION"), "MOTION")) return c;
    // Its reply is told apart by port, chip code and axis, the payload's first three bytes: a payload
    // that lacks them could never be answered, so it is refused as the frame would refuse it, unsent.
    const Py_ssize_t n = length_if_sized(data_out);
    if (n >= 0 && n < 3) raise_error("InputDataNotInRangeError");
    uint8_t k[3];
    for (Py_ssize_t i = 0; i < 3; ++i) {
        PyObject* item = PySequence_GetItem(data_out.ptr(), i);
        if (!item) throw py::error_already_set();
        k[i] = key_byte(py::reinterpret_steal<py::object>(item));
    }
    return comm::motion_key(k[0], k[1], k[2], static_cast<uint32_t>(c));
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
// sendPacket of its own, which has then sent it.
std::optional<OwnSend> own_send(const ScriptValue& client, py::handle frame) {
    auto cc = own_sender(client);
    if (!cc) {
        // A send of the script's own may run for as long as it likes: by call_script.
        client.attr(send_name())(frame);
        return std::nullopt;
    }
    py::bytes data = frame_bytes(frame);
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
        send_blocking(*t, bytes_of(data), comm::Clock::time_point::max(), progress);
    } catch (comm::TransportError& e) {
        raise_send_error(e);
    }
}

namespace {

// ---- Packet_based --------------------------------------------------------------------------------

py::object _preparePacket(Args& a) { return prepare_packet(a, a[1], a[2]); }

// ---- shared pieces ---------------------------------------------------------------------------------

// Checks the connection and builds a request's frame; gives the client that sends it and the frame.
std::pair<ScriptValue, py::list> request_frame(const Args& a, py::handle cmd, py::handle data_out) {
    Self self = a.self();
    // A connection that ended under the receiving thread fails every request until the next connect,
    // instead of each one timing out.
    auto core = core_of(self);
    if (link_ended(*core)) raise_link_ended(self, *core);
    py::list frame = prepare_packet(a, cmd, data_out);
    ScriptValue client = self.attr("client_cmd");
    // A USB object drops its transport on disconnect; a network one keeps a transport without a socket.
    if (client.is_none()) raise_not_open(self, false);
    if (auto cc = client_core_of(client); cc && !cc->get()->is_open()) raise_not_open(self, false);
    return {client, std::move(frame)};
}

// A send of an exchange that did not go through: a deadline that came first is the exchange's time-out,
// a send ended by close() or a lost connection is the link's error.
[[noreturn]] void raise_send_failure(const Args& a, DeviceCore& core, const comm::TransportError& e, bool async) {
    if (dynamic_cast<const comm::SendTimeout*>(&e)) {
        if (async) raise_asyncio_timeout(a);
        raise_timeout_error(a);
    }
    // A reset or broken connection can fail a send before the receiving thread sees it end: it is the
    // same lost connection (a network device's requests go on its command channel), so it is reported
    // as that thread would report it, and the call raises the link's error rather than the socket's.
    const int code = e.code();
    if (!link_ended(core) && (code == ECONNRESET || code == EPIPE || code == ECONNABORTED)) report_lost(core, 1);
    if (link_ended(core)) raise_link_ended(a.self(), core);
    raise_send_error(e);
}

// The wait of an async request's send that the channel could not take at once: its failure is the
// exchange's error.
Op await_send(Call& c, std::shared_ptr<comm::Transport> t, std::shared_ptr<comm::Outgoing> frame,
              comm::Clock::time_point deadline, comm::SendProgress* progress) {
    comm::SendProgress ignored;
    try {
        co_await await_sent(c, std::move(t), std::move(frame), deadline, progress ? *progress : ignored);
    } catch (comm::TransportError& e) {
        raise_send_failure(c.args, *core_of(c.args.self()), e, true);
    }
    co_return py::none();
}

// Sends a request, giving up at `deadline`; await the result in both forms. Blocking: in the caller's
// thread, in slices that see Ctrl-C. Async: ready at once when the channel took the whole frame, else the
// task waits for the channel's sender, never in its event loop's thread. `progress`, when given, says how
// far the frame got, on every way out (see comm::SendProgress).
SendWait send_request(Call& c, py::handle cmd, py::handle data_out,
                      comm::Clock::time_point deadline = comm::Clock::time_point::max(),
                      comm::SendProgress* progress = nullptr) {
    const Args& a = c.args;
    auto [client, frame] = request_frame(a, cmd, data_out);
    auto out = own_send(client, frame);
    if (!out) {
        // The client's own sendPacket returned: it sent the frame.
        if (progress) *progress = {true, comm::Clock::now(), nullptr};
        return {};
    }
    comm::SendProgress ignored;
    comm::SendProgress& p = progress ? *progress : ignored;
    try {
        if (!c.isAsync()) {
            send_blocking(*out->t, bytes_of(out->data), deadline, p);
            return {};
        }
        auto rest = send_or_hand_over(*out->t, bytes_of(out->data), deadline, p);
        if (!rest) return {};
        return {await_send(c, std::move(out->t), std::move(rest), deadline, progress)};
    } catch (comm::TransportError& e) {
        raise_send_failure(a, *core_of(a.self()), e, c.isAsync());
    }
}

// Blocking form: sends a request and waits up to `seconds` for the reply under `key`; the send gives
// up at `deadline`, the call's own. Through one of our transports the send and the wait share one
// release of the GIL: with many threads, each taking of the GIL back is a hand-over between them, so
// an exchange takes it back once.
std::optional<comm::Bytes> exchange_blocking(const Args& a, py::handle cmd, py::handle data_out,
                                             const std::shared_ptr<DeviceCore>& shared_core, int64_t key,
                                             uint64_t ticket, double seconds, comm::Clock::time_point deadline,
                                             comm::Clock::duration bound) {
    DeviceCore& core = *shared_core;
    auto [client, frame] = request_frame(a, cmd, data_out);
    SendRecord record(shared_core, key, ticket, bound, deadline);
    auto out = own_send(client, frame);
    if (!out) {
        record.progress() = {true, comm::Clock::now(), nullptr};  // the client's own sendPacket sent it
        return wait_reply_blocking(a.self(), core, key, seconds);
    }
    const auto bytes = bytes_of(out->data);
    try {
        comm::FrameSend send(*out->t, bytes.data(), bytes.size(), deadline, record.progress());
        auto r = wait_reply_blocking(a.self(), core, key, seconds, [&](comm::Clock::time_point end) { return send.step(end); });
        // The try ended before its frame went: the send goes on by the call's deadline, with no time
        // left in this try for a reply.
        if (!send.done()) finish_blocking(send, deadline);
        return r;
    } catch (comm::TransportError& e) {
        raise_send_failure(a, core, e, false);
    }
}

py::object join_items(const std::vector<py::object>& items) {
    py::list out;
    for (auto& it : items) {
        PyObject* r = PySequence_InPlaceConcat(out.ptr(), it.ptr());
        if (!r) throw py::error_already_set();
        Py_DECREF(r);
    }
    return out;
}

// Takes up to `num_samples` items (all with -1 or less) of what the queue holds now.
py::object drain(py::handle q, long long num_samples, long long count) {
    if (count <= 0) return py::list();
    long long take = num_samples > -1 ? std::min(num_samples, count) : count;
    std::vector<py::object> items;
    py::object get = q.attr("get_nowait");
    for (long long i = 0; i < take; ++i) items.push_back(get());
    return join_items(items);
}

double seconds_until(comm::Clock::time_point deadline) {
    if (deadline == comm::Clock::time_point::max()) return 1e18;
    return std::chrono::duration<double>(deadline - comm::Clock::now()).count();
}

// What an async wait on the pools saw: its result once the wait is over, else when to look again at
// the latest (the wait's deadline, or sooner when what holds it up ends by itself first).
struct Look {
    std::optional<py::object> result;
    comm::Clock::time_point until;
};

// The one skeleton of the async waits on a device's pools: `look()`, and while it decides nothing, park
// the task until what it waits for (`what` under `key`) changes, the link ends or the time to look again
// comes. The interrupt count is read before the link is looked at: a link that ends after the look still
// wakes the task. `timed_out` is the result once `deadline` passed.
template <class LookFn>
Op await_pools(Call& c, std::shared_ptr<DeviceCore> core, int64_t key, WaitFor what, uint64_t ticket,
               comm::Clock::time_point deadline, py::object timed_out, LookFn look) {
    for (;;) {
        const uint64_t since = core->pools.interrupts();
        Look seen = look();
        if (seen.result) co_return std::move(*seen.result);
        if (link_ended(*core)) raise_link_ended(c.args.self(), *core);
        if (comm::Clock::now() >= deadline) co_return timed_out;
        double left = seconds_until(seen.until);
        ParkGuard p{park(*core, core, key, what, left >= 1e17 ? -1.0 : std::max(0.0, left), since, ticket)};
        co_await c.await_py(p.park.future);
    }
}

// Waits for a reply under `key` in the async form: None after `seconds` (no limit when negative).
// An exchange that holds the turn under `ticket` gives up when its lease ran out (its loop was too
// late for its own deadline: the key went on to another exchange). Written as an op so the retry loop
// can await it.
Op await_reply(Call& c, std::shared_ptr<DeviceCore> core, int64_t key, double seconds, uint64_t ticket = 0) {
    const auto deadline = seconds >= 0 ? deadline_in(seconds) : comm::Clock::time_point::max();
    return await_pools(c, core, key, WaitFor::Reply, ticket, deadline, py::none(), [core, key, ticket, deadline] {
        if (ticket && !core->pools.holds_turn(key, ticket)) return Look{py::none(), {}};
        if (auto r = core->pools.take_echo(key)) return Look{to_bytes(*r), {}};
        return Look{std::nullopt, deadline};
    });
}

// A turn taken by an async exchange is leased until its deadline and a little more, for the loop's
// lateness in running its timers: a holder whose loop is gone gives the key back by then.
constexpr double k_lease_grace = 0.1;

comm::Clock::time_point lease_for(comm::Clock::time_point deadline) {
    if (deadline == comm::Clock::time_point::max()) return deadline;
    return deadline + std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(k_lease_grace));
}

// Waits in the async form for the turn that `ticket` asked for under `key` (exchanges under one key take
// turns in the order they asked), at most until `deadline`: False when the deadline came first, or the
// place in line was lost (its lease ran out while the task's loop did not run).
Op await_turn(Call& c, std::shared_ptr<DeviceCore> core, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket) {
    using Place = comm::DevicePools::Place;
    return await_pools(c, core, key, WaitFor::Turn, ticket, deadline, py::bool_(false), [core, key, ticket, deadline] {
        const Place place = core->pools.turn_place(key, ticket);
        if (place == Place::Held) return Look{py::bool_(true), {}};
        if (place == Place::Gone) return Look{py::bool_(false), {}};
        // The holder's lease, if it ends first, hands the turn on: the next look sees it.
        return Look{std::nullopt, std::min(deadline, core->pools.turn_lease(key))};
    });
}

// Waits in the async form until no reply is owed under `key` (see DevicePools), at most until
// `deadline`: False when the deadline came first, or the turn under `ticket` was lost meanwhile.
Op await_owed(Call& c, std::shared_ptr<DeviceCore> core, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket) {
    return await_pools(c, core, key, WaitFor::Owed, ticket, deadline, py::bool_(false), [core, key, ticket, deadline] {
        auto until = core->pools.owed_until(key);
        if (!until) return Look{py::bool_(true), {}};
        if (!core->pools.holds_turn(key, ticket)) return Look{py::bool_(false), {}};
        return Look{std::nullopt, std::min(deadline, *until)};
    });
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

// ---- the exchanges -------------------------------------------------------------------------------

// _echoPacketWithRetry: blocking tries of timeout / NUM_RETRIES raising ReceivePacketTimeoutError;
// async tries of RETRY_TIMEOUT, then the rest of the time-out, raising asyncio's TimeoutError.
Op echo_with_retry(Call& c) {
    const Args& a = c.args;
    py::handle cmd = a[1], data = a[2];
    auto core = core_of(a.self());
    int64_t key = request_key(a, cmd, data);
    if (!c.isAsync()) {
        double timeout = seconds_of(a[3]);
        long long tries_max = as_int(a.global("NUM_RETRIES"), "NUM_RETRIES");
        if (!(timeout > 0)) raise_timeout_error(a);
        const auto deadline = deadline_in(timeout);
        Turn turn(core, key);
        const uint64_t ticket = turn.ticket();
        if (!turn.held() && !wait_turn_blocking(a.self(), *core, key, ticket, seconds_until(deadline)))
            raise_timeout_error(a);
        // Replies still owed under the key would pass for this exchange's own: they come, or their
        // time passes, before it sends.
        if (!wait_owed_blocking(a.self(), *core, key, deadline)) raise_timeout_error(a);
        core->pools.discard_echo(key);
        double try_time = timeout / static_cast<double>(tries_max);
        const auto bound = reply_bound(try_time);
        // The limit counts from the call, its wait for the turn and owed replies included: a try gets
        // what is left of it, and once nothing is left no request goes out. The tries keep to a schedule
        // of try_time each from the first, so the time their sends and wake-ups take does not add up
        // against the last one; a try whose time went by while the thread was held up is passed over.
        const auto first = comm::Clock::now();
        double counter = 0;
        for (long long tries = 0; tries < tries_max && counter < timeout; ++tries) {
            counter += try_time;
            const double elapsed = std::chrono::duration<double>(comm::Clock::now() - first).count();
            const double wait = std::min(counter - elapsed, seconds_until(deadline));
            if (!(wait > 0)) continue;
            if (auto r = exchange_blocking(a, cmd, data, core, key, ticket, wait, deadline, bound))
                co_return to_bytes(*r);
        }
        const double rest = std::min(timeout - counter, seconds_until(deadline));
        if (!(rest > 0)) raise_timeout_error(a);
        if (auto r = wait_reply_blocking(a.self(), *core, key, rest)) co_return to_bytes(*r);
        raise_timeout_error(a);
    }
    // A negative count sends nothing, as 0 does; it never lengthens the wait.
    long long tries_max = std::max(0LL, as_int(a[3], "num_retries"));
    double timeout = seconds_of(a[4]);
    double retry = seconds_of(a.global("RETRY_TIMEOUT"), "RETRY_TIMEOUT");
    // The whole exchange, the wait for the turn included, ends by the end of its schedule.
    const double tries_time = retry * static_cast<double>(tries_max);
    const auto deadline = deadline_in(timeout > tries_time ? timeout : tries_time);
    Turn turn(core, key, lease_for(deadline));
    const uint64_t ticket = turn.ticket();
    if (!turn.held() && !(co_await await_turn(c, core, key, deadline, ticket)).cast<bool>()) raise_asyncio_timeout(a);
    if (!(co_await await_owed(c, core, key, deadline, ticket)).cast<bool>()) raise_asyncio_timeout(a);
    core->pools.discard_echo(key);
    const auto bound = reply_bound(retry);
    for (long long tries = 0; tries < tries_max; ++tries) {
        double left = seconds_until(deadline);
        if (!(left > 0)) raise_asyncio_timeout(a);
        SendRecord record(core, key, ticket, bound, deadline);
        if (!record.held()) raise_asyncio_timeout(a);
        co_await send_request(c, cmd, data, deadline, &record.progress());
        record.sent();
        py::object r = co_await await_reply(c, core, key, std::min(retry, seconds_until(deadline)), ticket);
        if (!r.is_none()) co_return r;
    }
    double remaining = std::min(timeout - retry * static_cast<double>(tries_max), seconds_until(deadline));
    if (!(remaining > 0)) raise_asyncio_timeout(a);
    py::object r = co_await await_reply(c, core, key, remaining, ticket);
    if (r.is_none()) raise_asyncio_timeout(a);
    co_return r;
}

// _echoPacket: one send and one wait; blocking raises on time-out, async gives None.
Op echo_once(Call& c) {
    const Args& a = c.args;
    auto core = core_of(a.self());
    int64_t key = request_key(a, a[1], a[2]);
    double timeout = seconds_of(a[3]);
    // A negative (or NaN) time-out waits without end in the async form.
    const auto deadline = timeout >= 0 || !c.isAsync() ? deadline_in(timeout) : comm::Clock::time_point::max();
    if (!c.isAsync()) {
        Turn turn(core, key);
        const uint64_t ticket = turn.ticket();
        const bool waited = !turn.held() || core->pools.owed_until(key).has_value();
        if (!turn.held() && !wait_turn_blocking(a.self(), *core, key, ticket, seconds_until(deadline)))
            raise_timeout_error(a);
        if (!wait_owed_blocking(a.self(), *core, key, deadline)) raise_timeout_error(a);
        core->pools.discard_echo(key);
        // A limit that passed while the call waited leaves nothing for its request: it is not sent.
        const double left = seconds_until(deadline);
        if (waited && !(left > 0)) raise_timeout_error(a);
        if (auto r = exchange_blocking(a, a[1], a[2], core, key, ticket, left, deadline, reply_bound(timeout)))
            co_return to_bytes(*r);
        raise_timeout_error(a);
    }
    Turn turn(core, key, lease_for(deadline));
    const uint64_t ticket = turn.ticket();
    if (!turn.held() && !(co_await await_turn(c, core, key, deadline, ticket)).cast<bool>()) co_return py::none();
    if (!(co_await await_owed(c, core, key, deadline, ticket)).cast<bool>()) co_return py::none();
    core->pools.discard_echo(key);
    // A try without an end of its own is owed a reply as long as a whole default exchange.
    const double try_time = timeout >= 0 ? timeout : seconds_of(a.global("PACKET_TIMEOUT"), "PACKET_TIMEOUT");
    SendRecord record(core, key, ticket, reply_bound(try_time), deadline);
    if (!record.held()) co_return py::none();
    co_await send_request(c, a[1], a[2], deadline, &record.progress());
    record.sent();
    co_return co_await await_reply(c, core, key, seconds_until(deadline), ticket);
}

// _getReplyFromPool: blocking waits up to `timeout`; async waits without end.
Op reply_from_pool(Call& c) {
    const Args& a = c.args;
    auto core = core_of(a.self());
    int64_t key = as_int(a[1], "cmd");
    if (!c.isAsync()) {
        if (auto r = wait_reply_blocking(a.self(), *core, key, seconds_of(a[2]))) co_return to_bytes(*r);
        raise_timeout_error(a);
    }
    co_return co_await await_reply(c, core, key, -1.0);
}

// _getStreamingFromPool: the blocking form sleeps `delay` once when fewer items than asked are
// queued; the async form never waits.
Op streaming_from_pool(Call& c) {
    const Args& a = c.args;
    py::handle q = a[1];
    long long num = as_int(a[2], "num_samples");
    long long count = as_int(q.attr("qsize")(), "qsize()");
    if (!c.isAsync() && num > -1 && count < num) {
        a.global("time").attr("sleep")(a[3]);
        count = as_int(q.attr("qsize")(), "qsize()");
    }
    co_return drain(q, num, count);
}

Op send_without_reply(Call& c) {
    co_await send_request(c, c.args[1], c.args[2]);
    co_return py::none();
}

// _broadcastPacket: clear the answers, send NUM_BCST_RETRIES times, wait PACKET_TIMEOUT, and hand
// back a snapshot of the answers (a set another thread never changes under the caller).
Op broadcast_packet(Call& c) {
    const Args& a = c.args;
    auto core = core_of(a.self());
    uint32_t cmd = static_cast<uint32_t>(as_int(a[1], "cmd"));
    if (core->killed) raise_not_open(a.self(), true);
    // Answers are collected only while the receiver is bound: unbound, the requests would go out and
    // the wait would end empty every time, as if no device had answered.
    py::object udp = a.self().attr("client_udp");
    if (auto cc = client_core_of(udp); cc && !cc->get()->is_open()) raise_not_open(a.self(), false);
    core->pools.clear_bcst(cmd);
    py::list frame = prepare_packet(a, a[1], a[2]);
    long long sends = as_int(a.global("NUM_BCST_RETRIES"), "NUM_BCST_RETRIES");
    for (long long i = 0; i < sends; ++i) udp.attr("sendBcstPacket")(frame);
    py::object wait = a.global("PACKET_TIMEOUT");
    if (c.isAsync()) {
        co_await c.await_py(a.global("asyncio").attr("sleep")(wait));
    } else {
        a.global("time").attr("sleep")(wait);
    }
    py::set answers;
    for (auto& b : core->pools.snapshot_bcst(cmd)) answers.add(to_bytes(b));
    co_return answers;
}

const char* k_packet_async_doc =
    "\n    ## Data pools are defined in ``Device``.\n    self.data_pool_echo = {}\n"
    "    self.data_pool_strm = clt.defaultdict(lambda: queue.Queue())\n"
    "    self.data_pool_bcst = clt.defaultdict(lambda: set())\n    ";

}  // namespace

void bind_engine_classes(py::dict ns) {
    def_class(ns, {"Packet_based", {}, nullptr, {
        {"_getAllUSBDevices", "self", getAllUSBDevices_body},
        {"_preparePacket", "self, cmd, data_out=[]", _preparePacket},
    }});
    const Kind co = Kind::Coroutine;
    def_class(ns, {"Packet_async", {"Packet_based"}, k_packet_async_doc, {
        {"_broadcastPacket_async", "self, cmd, data_out", nullptr, broadcast_packet, co},
        {"_echoPacket_async", "self, cmd, data_out, timeout=PACKET_TIMEOUT", nullptr, echo_once, co},
        {"_echoPacketWithRetry_async", "self, cmd, data_out, num_retries=NUM_RETRIES, timeout=PACKET_TIMEOUT",
         nullptr, echo_with_retry, co},
        {"_getReplyFromPool_async", "self, cmd", nullptr, reply_from_pool, co},
        {"_getStreamingFromPool_async", "self, queue_, num_samples, delay", nullptr, streaming_from_pool, co},
        {"_sendPacketWithoutReply_async", "self, cmd, data_out", nullptr, send_without_reply, co},
    }});
    def_class(ns, {"Packet", {"Packet_based"}, nullptr, {
        {"_broadcastPacket", "self, cmd, data_out", nullptr, broadcast_packet},
        {"_echoPacket", "self, cmd, data_out, timeout", nullptr, echo_once},
        {"_echoPacketWithRetry", "self, cmd, data_out, timeout=PACKET_TIMEOUT", nullptr, echo_with_retry},
        {"_getReplyFromPool", "self, cmd, timeout", nullptr, reply_from_pool},
        {"_getStreamingFromPool", "self, queue_, num_samples, delay", nullptr, streaming_from_pool},
        {"_sendPacketWithoutReply", "self, cmd, data_out", nullptr, send_without_reply},
    }});
}

}  // namespace vz
