// Blocking waits for replies and turns: condition variables of the pools, waited on without the GIL in
// slices that see Ctrl-C and the end of the call's link.
#include "comm/blocking_waits.h"

#include <pybind11/pybind11.h>

#include <cmath>

#include "comm/devices.h"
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
auto wait_on_link(Self self, DeviceCore& core, comm::Epoch epoch, comm::Clock::time_point deadline, Step&& step) {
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

std::optional<comm::Bytes> wait_reply_blocking(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, uint64_t ticket,
                                               double seconds,
                                               const std::function<bool(comm::Clock::time_point)>& first) {
    bool sent = !first;
    const auto deadline = deadline_in(seconds);
    auto reply = wait_on_link(self, core, epoch, deadline, [&](comm::Clock::time_point end, uint64_t since, bool ended) {
        if (!sent && (ended || !(sent = first(end)))) return std::optional<comm::Bytes>();
        // The look that takes the reply sees whether the call's link ended: one that ended leaves the next
        // connection's reply where it is.
        auto looked = core.pools.wait_reply(key, {ticket, epoch}, end, since);
        if (!looked.reply && looked.ended) throw LinkEnded{};
        return std::move(looked.reply);
    });
    if (reply || !sent) return reply;
    // The time is up, by the clock. A host stopped through it (a stopped process, a paused machine) may not
    // have read yet a reply that reached it in time: what reached it by the deadline is filed first.
    using Last = std::optional<std::optional<comm::Bytes>>;
    comm::CatchUpAsk ask;  // across the slices of the wait below
    Last last = wait_on_link(self, core, epoch, comm::Clock::time_point::max(),
                             [&](comm::Clock::time_point end, uint64_t since, bool ended) -> Last {
        if (!ended && !core.pools.wait_reach(deadline, end, ask, since)) return std::nullopt;
        auto looked = core.pools.take_reply(key, {ticket, epoch});
        if (!looked.reply && looked.ended) throw LinkEnded{};
        return Last(std::move(looked.reply));
    });
    return std::move(*last);
}

std::optional<comm::Bytes> look_for_reply(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, uint64_t ticket) {
    auto looked = core.pools.take_reply(key, {ticket, epoch});
    if (!looked.reply && looked.ended) raise_link_ended(self, core, epoch);
    return std::move(looked.reply);
}

// A wait's time for the readers is the wait's, not a slice's: a fresh ask each slice would never give them
// their second, and a reader that does not run would hold the wait until its limit.
bool wait_turn_blocking(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, uint64_t ticket, double seconds) {
    comm::CatchUpAsk ask;  // across the slices of the wait below
    return wait_on_link(self, core, epoch, deadline_in(seconds), [&](comm::Clock::time_point end, uint64_t since, bool) {
        return core.pools.wait_turn(key, ticket, end, ask, since);
    });
}

bool wait_owed_blocking(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline) {
    if (!core.pools.owed_until(key)) return true;
    comm::CatchUpAsk ask;  // across the slices of the wait below
    return wait_on_link(self, core, epoch, deadline, [&](comm::Clock::time_point end, uint64_t since, bool) {
        return core.pools.wait_owed(key, end, ask, since);
    });
}

}  // namespace vz
