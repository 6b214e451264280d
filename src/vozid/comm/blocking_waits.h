// The waits of a blocking call: without the GIL, in slices between which the signal handlers run (so
// Ctrl-C is seen), on the device's pools for a reply, a turn or owed replies.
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
inline bool link_ended(const DeviceCore& core, comm::Epoch epoch) { return core.link.ended(epoch); }

// The blocking waits of an exchange release the GIL, and when the link its call began on (`epoch`) ends
// before or while they wait (close(), disconnect() or a lost connection), raise its error at once, whatever
// the wait and whatever connect came since (the device object `self` tells which error): a call waiting in
// line for its turn ends as soon as the one that holds it.
//
// The reply under `key` to the call's turn (`ticket`; 0 for a read of the pool, which takes a reply of any
// turn) on its connection, or nothing once `seconds` have passed. `first` (the request's send) runs at the
// start of each slice, without the GIL, until it says it is done (true), given the slice's end; the wait
// for the reply follows it in the same slice. What it throws ends the wait.
std::optional<comm::Bytes> wait_reply_blocking(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, uint64_t ticket,
                                               double seconds,
                                               const std::function<bool(comm::Clock::time_point)>& first = {});
// The reply to the call's turn, if it is there now; the link's error when it is not and the call's link ended.
std::optional<comm::Bytes> look_for_reply(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, uint64_t ticket);
// Until the turn that `ticket` asked for (DevicePools::queue_turn) comes, true, or `seconds` pass first.
// The place in line is left by the Turn that holds the ticket.
bool wait_turn_blocking(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, uint64_t ticket, double seconds);
// Until no reply is owed under `key` (true) or `deadline` passes first.
bool wait_owed_blocking(Self self, DeviceCore& core, comm::Epoch epoch, int64_t key, comm::Clock::time_point deadline);

}  // namespace vz
