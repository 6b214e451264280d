// Waiting for replies and turns in both forms: blocking waits release the GIL on a condition variable,
// asynchronous waits park the caller's task on a future that the receiving thread completes.
#pragma once
#include <functional>
#include <optional>

#include "comm/core.h"
#include "vozid/comm/native/sender.h"
#include "module/op.h"
#include "module/gil.h"

namespace vz {

// Seconds from now as a deadline; negative or NaN counts as now.
comm::Clock::time_point deadline_in(double seconds);

// Blocking waits notice Ctrl-C: they wait without the GIL in slices of at most this long and run
// Python's signal handlers between slices, so an interrupt is seen within a slice. Half of the tenth
// of a second that Ctrl-C may take, so that waking, taking the GIL and a busy machine fit in the rest.
inline constexpr auto k_signal_slice = std::chrono::milliseconds(50);

// Takes the GIL and runs the signal handlers (in the main thread); false, with the handler's
// exception set, when one raised. Call without the GIL.
bool signals_quiet_nogil();
// Same with the GIL held: throws the handler's exception.
void check_signals();

// Runs `step(slice_end)` without the GIL until it gives a result (true, or a value) or `deadline`
// passes, in slices of at most k_signal_slice; before the first slice and between slices the signal
// handlers run and what they raise leaves the wait. A call's waits follow one another (its turn, owed
// replies, the send, the reply): a signal that came while the wait before this one was ending is seen
// here at once, not a whole slice later. A result in the first slice costs nothing beyond one clock
// read and a look at the signal flag.
template <class Step>
auto wait_in_slices(comm::Clock::time_point deadline, Step&& step) -> decltype(step(deadline)) {
    check_signals();
    for (;;) {
        auto now = comm::Clock::now();
        auto end = deadline > now && deadline - now > k_signal_slice ? now + k_signal_slice : deadline;
        decltype(step(deadline)) r{};
        {
            Unlocked nogil;
            r = step(end);
        }
        if (r) return r;
        // Also at the end, so an interrupt during the last slice wins over the time-out.
        check_signals();
        if (end == deadline) return r;
    }
}

// Whether the link that a call began on (`epoch`) ended under it: the object was closed, or that
// connection was disconnected or lost, whatever connection came since.
inline bool link_ended(const DeviceCore& core, uint64_t epoch) { return core.link.ended(epoch); }

// The blocking waits of an exchange release the GIL, and when the link its call began on (`epoch`) ends
// before or while they wait (close(), disconnect() or a lost connection), raise its error at once, whatever
// the wait and whatever connect came since (the device object `self` tells which error): a call waiting in
// line for its turn ends as soon as the one that holds it.
//
// The reply under `key`, or nothing once `seconds` have passed. `first` (the request's send) runs at the
// start of each slice, without the GIL, until it says it is done (true), given the slice's end; the wait
// for the reply follows it in the same slice. What it throws ends the wait.
std::optional<comm::Bytes> wait_reply_blocking(Self self, DeviceCore& core, uint64_t epoch, int64_t key, double seconds,
                                               const std::function<bool(comm::Clock::time_point)>& first = {});
// Until the turn that `ticket` asked for (DevicePools::queue_turn) comes, true, or `seconds` pass first.
// The place in line is left by the Turn that holds the ticket.
bool wait_turn_blocking(Self self, DeviceCore& core, uint64_t epoch, int64_t key, uint64_t ticket, double seconds);
// Until no reply is owed under `key` (true) or `deadline` passes first.
bool wait_owed_blocking(Self self, DeviceCore& core, uint64_t epoch, int64_t key, comm::Clock::time_point deadline);

// How long after a request its reply may still come: one try of the exchange that wrote it, and at
// least a second.
comm::Clock::duration reply_bound(double try_seconds);

// A request recorded under its exchange's turn from before its first byte (DevicePools::begin_send). Its
// send fills in progress() on every way out; when the record ends, the request counts as written from
// its last byte, or as never sent when no byte went out: a refused write is no request. One left to the
// channel's sender counts from the latest time its last byte can go until the sender says when it went
// (or that it never went out whole, owing nothing).
class SendRecord {
public:
    SendRecord(const std::shared_ptr<DeviceCore>& core, int64_t key, uint64_t ticket, comm::Clock::duration bound,
               comm::Clock::time_point latest)
        : m_core(core), m_key(key), m_ticket(ticket), m_id(core->pools.begin_send(key, ticket, bound, latest)) {}
    ~SendRecord() { sent(); }
    SendRecord(const SendRecord&) = delete;
    SendRecord& operator=(const SendRecord&) = delete;
    // False when the turn was no longer held: nothing may be sent under it.
    bool held() const { return m_id != 0; }
    comm::SendProgress& progress() { return m_progress; }
    // The send is over, however far it got: the record ends now rather than with the exchange, so a turn
    // given back while the exchange still waits for its reply (its event loop closed) owes from the
    // request's last byte, not from the exchange's deadline.
    void sent();

private:
    std::shared_ptr<DeviceCore> m_core;
    int64_t m_key;
    uint64_t m_ticket;
    uint64_t m_id;
    comm::SendProgress m_progress;
    bool m_ended = false;
};

// An exchange's turn, from asking for it (a place in line, or the turn at once) to the exchange's end;
// given back, or its place left, when it goes out of scope, by whatever path the exchange ends (a time
// limit, cancellation, Ctrl-C, a closed loop or device): the requests it wrote that no reply answered
// are then owed (see DevicePools), and the next in line has the turn.
class Turn {
public:
    // Asks for the turn under `key`; an async exchange's turn is leased (`lease`).
    Turn(std::shared_ptr<DeviceCore> core, int64_t key, comm::Clock::time_point lease = comm::Clock::time_point::max())
        : m_core(std::move(core)), m_key(key) {
        const auto q = m_core->pools.queue_turn(key, lease);
        m_ticket = q.ticket;
        m_held = q.held;
    }
    uint64_t ticket() const { return m_ticket; }
    // The turn came at once.
    bool held() const { return m_held; }
    ~Turn() {
        if (m_core) m_core->pools.give_turn(m_key, m_ticket);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    std::shared_ptr<DeviceCore> m_core;
    int64_t m_key;
    uint64_t m_ticket = 0;
    bool m_held = false;
};

// What a parked task waits for under its key: a reply filed, the turn given back, an owed reply dropped.
enum class WaitFor { Reply, Turn, Owed };

// Parks the caller's task until `what` happens under `key` or `seconds` pass (no limit when negative);
// a wait for the turn waits for the turn of `ticket`. Await `future`, then call unpark() in every case.
// `since`: the pools' count of interrupts read before the caller looked at the link (see
// DevicePools::interrupts): the link ending after it wakes the task at once. `ticket`: the turn under
// `key` that the call holds or waits for, if any: should its event loop be closed while it is parked,
// that turn is given back (its place in line left) as soon as the library learns of it.
struct Park {
    py::handle future;  // what the task awaits; held by `state` (whose references the collector sees)
    std::shared_ptr<void> state;  // keeps the hook and timer until the park ends
};
Park park(DeviceCore& core, std::shared_ptr<DeviceCore> keep, int64_t key, WaitFor what, double seconds,
          uint64_t since, uint64_t ticket = 0);
// Ends a park: removes its hook (without the GIL: the receiving thread may be in it) and its timer.
void unpark(Park& p);

// A park that ends when it goes out of scope, however the wait ended (reply, time-out, cancellation).
struct ParkGuard {
    Park park;
    ~ParkGuard() { unpark(park); }
};

}  // namespace vz
