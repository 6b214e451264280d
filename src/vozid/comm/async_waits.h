// The async waits of an exchange on its device's pools: a task parks on a future that the receiving thread
// completes, for its turn, for owed replies, for its reply. Each raises the link's error once the connection
// its call began on (`epoch`) ended.
#pragma once
#include <memory>

#include "comm/core.h"
#include "module/op.h"

namespace vz {

// What a parked task waits for under its key: a reply filed, the turn given back, an owed reply dropped.
enum class WaitFor { Reply, Turn, Owed };

// Parks the caller's task until `what` happens under `key` or `seconds` pass (no limit when negative);
// a wait for the turn waits for the turn of `ticket`. Await `future`, then call unpark() in every case.
// `since`: the pools' count of interrupts read before the caller looked at the link (see
// DevicePools::interrupts): the link ending after it wakes the task at once. `ticket`: the turn under
// `key` that the call holds or waits for, if any: should its event loop be closed while it is parked,
// that turn is given back (its place in line left) as soon as the library learns of it. A wait for a reply
// is woken at once only by one to that turn on the call's connection (`epoch`).
struct Park {
    py::handle future;  // what the task awaits; held by `state` (whose references the collector sees)
    std::shared_ptr<void> state;  // keeps the hook and timer until the park ends
};
// A wait for a reply with `reach_by` also ends once everything that reached the host by then is filed.
Park park(DeviceCore& core, std::shared_ptr<DeviceCore> keep, int64_t key, WaitFor what, double seconds,
          uint64_t since, uint64_t ticket = 0, comm::Epoch epoch = {},
          comm::Clock::time_point reach_by = comm::Clock::time_point::max());
// Ends a park: removes its hook (without the GIL: the receiving thread may be in it) and its timer.
void unpark(Park& p);

// A park that ends when it goes out of scope, however the wait ended (reply, time-out, cancellation).
struct ParkGuard {
    Park park;
    ~ParkGuard() { unpark(park); }
};

// Waits for a reply under `key` in the async form: None once `deadline` passed (time_point::max(): no
// end). A deadline already passed still looks once: a reply that came meanwhile is taken. An exchange that
// holds the turn under `ticket` gives up when its lease ran out (its loop was too late for its own
// deadline: the key went on to another exchange). Written as an op so the retry loop can await it.
Op await_reply(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline,
               uint64_t ticket = 0);

// The lease of an async exchange's turn that ends at `deadline` (see async_waits.cpp).
comm::Clock::time_point lease_for(comm::Clock::time_point deadline);

// Waits in the async form for the turn that `ticket` asked for under `key` (exchanges under one key take
// turns in the order they asked), at most until `deadline`: False when the deadline came first, or the
// place in line was lost (its lease ran out while the task's loop did not run).
Op await_turn(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket);

// Waits in the async form until no reply is owed under `key` (see DevicePools), at most until
// `deadline`: False when the deadline came first, or the turn under `ticket` was lost meanwhile.
Op await_owed(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket);

}  // namespace vz
