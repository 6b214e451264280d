// The request/reply engines: Packet_based (frame building), the blocking engine (Packet) and its
// asynchronous twin (Packet_async). Each schedule lives here once; the blocks only ask for a reply.
#include <cmath>

#include "comm/core.h"
#include "comm/devices.h"
#include "comm/engine.h"
#include "comm/async_waits.h"
#include "comm/exchange_turn.h"
#include "comm/request_frames.h"
#include "comm/py_conversions.h"
#include "comm/requests.h"
#include "comm/transports.h"
#include "comm/blocking_waits.h"
#include "foundation/raise.h"
#include "module/function.h"

namespace vz {
namespace {

py::object _preparePacket(Args& a) { return prepare_packet(a, a[1], a[2]); }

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

// ---- the exchanges -------------------------------------------------------------------------------

// A call's time-out, or its None, is for its own limit only: a call whose connection ended before it
// returned raises that connection's error, as when its turn was taken back by that end rather than by
// its lease.
void raise_if_link_ended(const Args& a, DeviceCore& core, comm::Epoch epoch) {
    if (link_ended(core, epoch)) raise_link_ended(a.self(), core, epoch);
}

// _echoPacketWithRetry: blocking tries of timeout / NUM_RETRIES raising ReceivePacketTimeoutError;
// async tries of RETRY_TIMEOUT, then the rest of the time-out, raising asyncio's TimeoutError.
Op echo_with_retry(Call& c) {
    const Args& a = c.args;
    py::handle cmd = a[1], data = a[2];
    auto core = core_of(a.self());
    // The connection the call runs on: once it ended, the call ends with its error.
    const comm::Epoch epoch = core->link.current();
    int64_t key = request_key(a, cmd, data);
    if (!c.isAsync()) {
        double timeout = seconds_of(a[3]);
        long long tries_max = as_int(a.global("NUM_RETRIES"), "NUM_RETRIES");
        if (!(timeout > 0)) raise_timeout_error(a);
        const auto deadline = deadline_in(timeout);
        Turn turn(core, key);
        const uint64_t ticket = turn.ticket();
        if (!turn.held() && !wait_turn_blocking(a.self(), *core, epoch, key, ticket, seconds_until(deadline)))
            raise_timeout_error(a);
        // Replies still owed under the key would pass for this exchange's own: they come, or their
        // time passes, before it sends.
        if (!wait_owed_blocking(a.self(), *core, epoch, key, deadline)) raise_timeout_error(a);
        core->pools.discard_echo(key);
        double try_time = timeout / static_cast<double>(tries_max);
        const auto bound = reply_bound(try_time);
        // The limit counts from the call, its wait for the turn and owed replies included: a try gets
        // what is left of it, and once nothing is left no request goes out. The tries keep to a schedule
        // of try_time each from the first, so the time their sends and wake-ups take does not add up
        // against the last one; a try whose time went by while the thread was held up is passed over.
        const auto first = comm::Clock::now();
        double counter = 0;
        bool sent = false;
        for (long long tries = 0; tries < tries_max && counter < timeout; ++tries) {
            counter += try_time;
            const double elapsed = std::chrono::duration<double>(comm::Clock::now() - first).count();
            const double wait = std::min(counter - elapsed, seconds_until(deadline));
            if (!(wait > 0)) continue;
            // A resend after a thread that was held up past its try: the reply may have come meanwhile.
            if (sent)
                if (auto r = look_for_reply(a.self(), *core, epoch, key, ticket)) co_return to_bytes(*r);
            sent = true;
            if (auto r = exchange_blocking(a, cmd, data, core, epoch, key, ticket, wait, deadline, bound))
                co_return to_bytes(*r);
        }
        const double rest = std::min(timeout - counter, seconds_until(deadline));
        if (rest > 0) {
            if (auto r = wait_reply_blocking(a.self(), *core, epoch, key, ticket, rest)) co_return to_bytes(*r);
        } else if (sent) {
            // A thread held up past the end of a try (another thread kept the GIL through it) comes back
            // with no time left to wait; a reply that came meanwhile, under this call's turn, is its own.
            if (auto r = look_for_reply(a.self(), *core, epoch, key, ticket)) co_return to_bytes(*r);
        }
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
    if (!turn.held() && !(co_await await_turn(c, core, epoch, key, deadline, ticket)).cast<bool>()) raise_asyncio_timeout(a);
    if (!(co_await await_owed(c, core, epoch, key, deadline, ticket)).cast<bool>()) raise_asyncio_timeout(a);
    core->pools.discard_echo(key);
    const auto bound = reply_bound(retry);
    for (long long tries = 0; tries < tries_max; ++tries) {
        double left = seconds_until(deadline);
        if (!(left > 0)) raise_asyncio_timeout(a);
        SendRecord record(core, key, ticket, bound, deadline);
        if (!record.held()) {
            raise_if_link_ended(a, *core, epoch);
            raise_asyncio_timeout(a);
        }
        co_await send_request(c, core, epoch, cmd, data, deadline, &record.progress());
        record.sent();
        py::object r = co_await await_reply(c, core, epoch, key, std::min(deadline_in(retry), deadline), ticket);
        if (!r.is_none()) co_return r;
    }
    double remaining = std::min(timeout - retry * static_cast<double>(tries_max), seconds_until(deadline));
    if (!(remaining > 0)) raise_asyncio_timeout(a);
    py::object r = co_await await_reply(c, core, epoch, key, deadline_in(remaining), ticket);
    if (r.is_none()) raise_asyncio_timeout(a);
    co_return r;
}

// _echoPacket: one send and one wait; blocking raises on time-out, async gives None.
Op echo_once(Call& c) {
    const Args& a = c.args;
    auto core = core_of(a.self());
    const comm::Epoch epoch = core->link.current();
    int64_t key = request_key(a, a[1], a[2]);
    double timeout = seconds_of(a[3]);
    // A negative (or NaN) time-out waits without end in the async form.
    const auto deadline = timeout >= 0 || !c.isAsync() ? deadline_in(timeout) : comm::Clock::time_point::max();
    if (!c.isAsync()) {
        Turn turn(core, key);
        const uint64_t ticket = turn.ticket();
        const bool waited = !turn.held() || core->pools.owed_until(key).has_value();
        if (!turn.held() && !wait_turn_blocking(a.self(), *core, epoch, key, ticket, seconds_until(deadline)))
            raise_timeout_error(a);
        if (!wait_owed_blocking(a.self(), *core, epoch, key, deadline)) raise_timeout_error(a);
        core->pools.discard_echo(key);
        // A limit that passed while the call waited leaves nothing for its request: it is not sent.
        const double left = seconds_until(deadline);
        if (waited && !(left > 0)) {
            raise_if_link_ended(a, *core, epoch);
            raise_timeout_error(a);
        }
        if (auto r = exchange_blocking(a, a[1], a[2], core, epoch, key, ticket, left, deadline, reply_bound(timeout)))
            co_return to_bytes(*r);
        raise_timeout_error(a);
    }
    Turn turn(core, key, lease_for(deadline));
    const uint64_t ticket = turn.ticket();
    const bool waited = !turn.held() || core->pools.owed_until(key).has_value();
    if (!turn.held() && !(co_await await_turn(c, core, epoch, key, deadline, ticket)).cast<bool>()) co_return py::none();
    if (!(co_await await_owed(c, core, epoch, key, deadline, ticket)).cast<bool>()) co_return py::none();
    core->pools.discard_echo(key);
    // The turn, or the end of what was owed, may come only as the limit passes (the wake-up and the limit's
    // timer run in one turn of the loop), or after it to a loop that was held up: with nothing left of the
    // limit, nothing is sent, as in the blocking form.
    if (waited && comm::Clock::now() >= deadline) {
        raise_if_link_ended(a, *core, epoch);
        co_return py::none();
    }
    // A try without an end of its own is owed a reply as long as a whole default exchange.
    const double try_time = timeout >= 0 ? timeout : seconds_of(a.global("PACKET_TIMEOUT"), "PACKET_TIMEOUT");
    SendRecord record(core, key, ticket, reply_bound(try_time), deadline);
    if (!record.held()) {
        raise_if_link_ended(a, *core, epoch);
        co_return py::none();
    }
    // The limit may pass while the request goes out (a device slow to take it in, a host stopped or starved
    // meanwhile): that is this call's own limit passing, which gives None, as when no reply comes.
    bool went = true;
    try {
        co_await send_request(c, core, epoch, a[1], a[2], deadline, &record.progress());
    } catch (py::error_already_set& e) {
        if (!e.matches(a.global("asyncio").attr("TimeoutError"))) throw;
        went = false;
    }
    if (!went) co_return py::none();
    record.sent();
    // A limit that has passed by now still looks once for the reply, and never waits without end.
    co_return co_await await_reply(c, core, epoch, key, deadline, ticket);
}

// _getReplyFromPool: blocking waits up to `timeout`; async waits without end.
Op reply_from_pool(Call& c) {
    const Args& a = c.args;
    auto core = core_of(a.self());
    const comm::Epoch epoch = core->link.current();
    int64_t key = as_int(a[1], "cmd");
    if (!c.isAsync()) {
        if (auto r = wait_reply_blocking(a.self(), *core, epoch, key, 0, seconds_of(a[2]))) co_return to_bytes(*r);
        raise_timeout_error(a);
    }
    co_return co_await await_reply(c, core, epoch, key, comm::Clock::time_point::max());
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
    auto core = core_of(c.args.self());
    co_await send_request(c, core, core->link.current(), c.args[1], c.args[2]);
    co_return py::none();
}

// _broadcastPacket: clear the answers, send NUM_BCST_RETRIES times, wait PACKET_TIMEOUT, and hand
// back a snapshot of the answers (a set another thread never changes under the caller).
Op broadcast_packet(Call& c) {
    const Args& a = c.args;
    auto core = core_of(a.self());
    uint32_t cmd = static_cast<uint32_t>(as_int(a[1], "cmd"));
    if (core->link.closed()) raise_not_open(a.self(), true);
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
