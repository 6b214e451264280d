// Reply and turn waits: condition variables for threads (in slices, so Ctrl-C is seen); for event loops,
// futures that the loop completes when a receiving thread has posted the reply to it (without the GIL).
#include "comm/waits.h"

#include <pybind11/pybind11.h>

#include <cmath>

#include "comm/devices.h"
#include "comm/loop_wake.h"
#include "module/gil.h"

namespace vz {

comm::Clock::time_point deadline_in(double seconds) {
    auto now = comm::Clock::now();
    if (!(seconds > 0)) return now;
    if (seconds > 1e9) return comm::Clock::time_point::max();
    return now + std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(seconds));
}

bool signals_quiet_nogil() {
    bool quiet = true;
    with_gil([&] { quiet = PyErr_CheckSignals() == 0; });
    return quiet;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

namespace {

struct LinkEnded {};

// Runs `step(end, since, ended)`, a wait on the device's pools until `end` that an interrupt after `since`
// ends, in slices (wait_in_slices), and raises the link's error once it ended. The interrupt count is read
// before the link is looked at: a link that ends between the look and the wait interrupts the wait. One
// that ended before (`ended`) only lets the step look (it waits until now), so what is there already is
// taken; it sends nothing then.
template <class Step>
auto wait_on_link(Self self, DeviceCore& core, uint64_t epoch, comm::Clock::time_point deadline, Step&& step) {
    try {
        return wait_in_slices(deadline, [&](comm::Clock::time_point end) {
            const uint64_t since = core.pools.interrupts();
            const bool ended = link_ended(core, epoch);
            auto r = step(ended ? comm::Clock::now() : end, since, ended);
            if (!r && (ended || link_ended(core, epoch))) throw LinkEnded{};
            return r;
        });
    } catch (LinkEnded&) {
        raise_link_ended(self, core, epoch);
    }
}

}  // namespace

std::optional<comm::Bytes> wait_reply_blocking(Self self, DeviceCore& core, uint64_t epoch, int64_t key, double seconds,
                                               const std::function<bool(comm::Clock::time_point)>& first) {
    bool sent = !first;
    return wait_on_link(self, core, epoch, deadline_in(seconds), [&](comm::Clock::time_point end, uint64_t since,
                                                                      bool ended) {
        if (!sent && (ended || !(sent = first(end)))) return std::optional<comm::Bytes>();
        return core.pools.wait_echo(key, end, since);
    });
}

bool wait_turn_blocking(Self self, DeviceCore& core, uint64_t epoch, int64_t key, uint64_t ticket, double seconds) {
    return wait_on_link(self, core, epoch, deadline_in(seconds), [&](comm::Clock::time_point end, uint64_t since, bool) {
        return core.pools.wait_turn(key, ticket, end, since);
    });
}

bool wait_owed_blocking(Self self, DeviceCore& core, uint64_t epoch, int64_t key, comm::Clock::time_point deadline) {
    if (!core.pools.owed_until(key)) return true;
    return wait_on_link(self, core, epoch, deadline, [&](comm::Clock::time_point end, uint64_t since, bool) {
        return core.pools.wait_owed(key, end, since);
    });
}

void SendRecord::sent() {
    if (!m_id || m_ended) return;
    m_ended = true;
    if (!m_progress.frame) {
        m_core->pools.end_send(m_key, m_ticket, m_progress.written, m_progress.last_byte);
        return;
    }
    // Told on the sender's thread, which holds no GIL; a device object gone by then owes nothing.
    std::weak_ptr<DeviceCore> core = m_core;
    m_progress.frame->on_end([core, key = m_key, id = m_id](std::optional<comm::Clock::time_point> last_byte) {
        if (auto c = core.lock()) c->pools.sent_later(key, id, last_byte);
    });
}

comm::Clock::duration reply_bound(double try_seconds) {
    constexpr double k_floor = 1.0;
    constexpr double k_ceiling = 1e9;  // longer tries count as this, so lapse times stay finite
    const double s = try_seconds > k_floor ? std::min(try_seconds, k_ceiling) : k_floor;
    return std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(s));
}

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
          uint64_t since, uint64_t ticket) {
    auto st = std::make_shared<ParkState>();
    st->core = std::move(keep);
    st->key = key;
    st->ticket = ticket;
    st->open(seconds);
    st->hooked = st;
    switch (what) {
        case WaitFor::Reply:
            st->hook = core.pools.register_waiter(key, wake_parked, st.get(), since, ticket);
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

}  // namespace vz
