// The async waits of an exchange on its device's pools. Each parks the caller's task until what it waits
// for changes under its key, the link ends or its time is up; nothing polls.
#include "comm/async_waits.h"

#include <pybind11/pybind11.h>

#include "comm/devices.h"
#include "comm/py_conversions.h"
#include "comm/blocking_waits.h"
#include "comm/exchange_turn.h"
#include "comm/loop_wake.h"
#include "module/gil.h"

namespace vz {

namespace {

// A parked task: its future, the pools' hook that wakes it and the device that hook lives in, and the
// turn its call holds or waits for.
struct ParkState : LoopFuture {
    std::shared_ptr<DeviceCore> core;
    uint64_t hook = 0;
    int64_t key = 0;
    uint64_t ticket = 0;

    // The task will never run again: the turn goes on now, not by its lease, and what its requests are
    // owed is owed as for any call that gave up. Should the task be freed later, its own giving back
    // finds nothing left to give.
    void loop_closed() override {
        if (ticket && core) core->pools.give_turn(key, ticket);
    }
    // The hook's own hold on this state, from its registration until it has run (it runs once) or was
    // removed. The frame that parked may end before: the collector may end a task's frame, and its park,
    // on the very thread that runs a batch of hooks (in a wake-up that takes the GIL), before this one's
    // turn in the batch comes.
    std::shared_ptr<ParkState> hooked;
};

// Runs on the receiving thread (or at once on the loop's thread): hand the wake-up to the loop. False when
// the loop was closed: the task will never run to take what it waited for.
bool wake_parked(void* ctx) {
    const auto st = std::move(static_cast<ParkState*>(ctx)->hooked);
    return st->notify();
}

}  // namespace

Park park(DeviceCore& core, std::shared_ptr<DeviceCore> keep, int64_t key, WaitFor what, double seconds,
          uint64_t since, uint64_t ticket, comm::Epoch epoch, comm::Clock::time_point reach_by) {
    auto st = std::make_shared<ParkState>();
    st->core = std::move(keep);
    st->key = key;
    st->ticket = ticket;
    st->open(seconds);
    st->hooked = st;
    switch (what) {
        case WaitFor::Reply:
            st->hook = core.pools.register_waiter(key, wake_parked, st.get(), since, {ticket, epoch}, reach_by);
            break;
        case WaitFor::Turn:
            st->hook = core.pools.register_turn_waiter(key, ticket, wake_parked, st.get(), since);
            break;
        case WaitFor::Owed:
            st->hook = core.pools.register_owed_waiter(key, wake_parked, st.get(), since, ticket);
            break;
    }
    Park p;
    p.future = st->future;
    p.state = st;
    return p;
}

void unpark(Park& p) {
    auto st = std::static_pointer_cast<ParkState>(p.state);
    if (!st) return;
    if (st->hook && st->core) {
        bool removed;
        if (st->gil_free()) {
            // wake_parked() never takes the GIL on this path, so waiting here for one in progress is short.
            removed = st->core->pools.unregister_waiter(st->hook);
        } else {
            // The receiving thread may be inside wake_parked() waiting for the GIL: let it finish.
            Unlocked nogil;
            removed = st->core->pools.unregister_waiter(st->hook);
        }
        if (removed) st->hooked.reset();  // it will never run
    }
    st->hook = 0;
    st->close();
    st->core.reset();
    p.state.reset();
}

namespace {

// What an async wait on the pools saw: its result once the wait is over, else when to look again at
// the latest (the wait's deadline, or sooner when what holds it up ends by itself first).
struct Look {
    std::optional<py::object> result;
    comm::Clock::time_point until;
    bool catching_up = false;  // past the deadline, until the readers have filed what reached the host by it
};

// A look that found the call's turn, or its place in line, no longer its own: `result`, unless the link the
// call began on has ended, which took them back; then the wait raises that link's error, not a time-out.
Look lost_turn(const DeviceCore& core, comm::Epoch epoch, py::object result) {
    if (link_ended(core, epoch)) return Look{std::nullopt, {}};
    return Look{std::move(result), {}};
}

// The one skeleton of the async waits on a device's pools: `look()`, and while it decides nothing, park
// the task until what it waits for (`what` under `key`) changes, the link ends or the time to look again
// comes. The link is the connection the call began on (`epoch`): once it ended, the wait raises its error,
// whatever connect came since. The interrupt count is read before the link is looked at: a link that ends
// after the look still wakes the task. `timed_out` is the result once `deadline` passed.
template <class LookFn>
Op await_pools(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, WaitFor what, uint64_t ticket,
               comm::Clock::time_point deadline, py::object timed_out, LookFn look) {
    for (;;) {
        const uint64_t since = core->pools.interrupts();
        Look seen = look();
        if (seen.result) co_return std::move(*seen.result);
        if (link_ended(*core, epoch)) raise_link_ended(c.args.self(), *core, epoch);
        if (comm::Clock::now() >= deadline && !seen.catching_up) co_return timed_out;
        const double left = seconds_until(seen.until);
        const double timer = left >= 1e17 ? -1.0 : std::max(0.0, left);
        ParkGuard p{park(*core, core, key, what, timer, since, ticket, epoch,
                         seen.catching_up ? deadline : comm::Clock::time_point::max())};
        co_await c.await_py(p.park.future);
    }
}

}  // namespace

Op await_reply(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline,
               uint64_t ticket) {
    return await_pools(c, core, epoch, key, WaitFor::Reply, ticket, deadline, py::none(),
                       [core, epoch, key, ticket, deadline, ask = comm::CatchUpAsk{}]() mutable {
        // Once the time is up by the clock, what reached the host by the deadline is filed before the wait
        // gives up: a loop stopped through its deadline (a stopped process, a paused machine) may not have
        // read yet a reply that reached it in time.
        const bool caught_up = comm::Clock::now() < deadline || core->pools.ask_reach(deadline, ask);
        // Only a reply to its own turn on its own connection; one filed while it held the turn answers its
        // request even when its lease ran out since (its loop did not run it in time).
        auto looked = core->pools.take_reply(key, {ticket, epoch});
        if (looked.reply) return Look{to_bytes(*looked.reply), {}};
        if (looked.ended) return Look{std::nullopt, {}};  // the wait raises the link's error
        if (!caught_up) return Look{std::nullopt, ask.wait_end(), true};
        // Its turn went on by its lease: nothing more is sent, and no reply will be its own.
        if (ticket && !core->pools.holds_turn(key, ticket)) return lost_turn(*core, epoch, py::none());
        return Look{std::nullopt, deadline};
    });
}

namespace {

// A turn taken by an async exchange is leased until its deadline and a little more, for the loop's
// lateness in running its timers: a holder whose loop is gone gives the key back by then.
constexpr double k_lease_grace = 0.1;

}  // namespace

comm::Clock::time_point lease_for(comm::Clock::time_point deadline) {
    if (deadline == comm::Clock::time_point::max()) return deadline;
    return deadline + std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(k_lease_grace));
}

Op await_turn(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket) {
    using Place = comm::DevicePools::Place;
    return await_pools(c, core, epoch, key, WaitFor::Turn, ticket, deadline, py::bool_(false),
                       [core, epoch, key, ticket, deadline, ask = comm::CatchUpAsk{}]() mutable {
        // A holder's lease over by the clock ends once the readers have caught up with it (this look asks
        // them; the park ends when they have, or this wait's time for them is over).
        const auto held_until = core->pools.turn_lease(key);
        if (held_until <= comm::Clock::now()) core->pools.ask_reach(held_until, ask);
        const Place place = core->pools.turn_place(key, ticket);
        if (place == Place::Held) return Look{py::bool_(true), {}};
        if (place == Place::Gone) return lost_turn(*core, epoch, py::bool_(false));
        // The holder's lease, if it ends first, hands the turn on: the next look sees it.
        const auto lease = core->pools.turn_lease(key);
        if (lease > comm::Clock::now()) return Look{std::nullopt, std::min(deadline, lease)};
        return Look{std::nullopt, std::min(deadline, ask.made() ? ask.wait_end() : comm::Clock::now())};
    });
}

Op await_owed(Call& c, std::shared_ptr<DeviceCore> core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline,
              uint64_t ticket) {
    return await_pools(c, core, epoch, key, WaitFor::Owed, ticket, deadline, py::bool_(false),
                       [core, epoch, key, ticket, deadline, ask = comm::CatchUpAsk{}]() mutable {
        auto until = core->pools.owed_until(key);
        if (!until) return Look{py::bool_(true), {}};
        if (!core->pools.holds_turn(key, ticket)) return lost_turn(*core, epoch, py::bool_(false));
        // Over by the clock: over once what reached the host by then is filed (the readers are asked to
        // catch up, and the park ends when they have).
        if (*until <= comm::Clock::now() && !core->pools.ask_reach(*until, ask))
            return Look{std::nullopt, std::min(deadline, ask.wait_end())};
        return Look{std::nullopt, std::min(deadline, *until)};
    });
}

}  // namespace vz
