// Sending a frame through one of our transports in both forms. What the channel takes at once is written
// in the caller's thread; past that a blocking caller waits in slices (so Ctrl-C is seen) and a task waits
// on a future that the channel's sender completes, so its event loop runs on meanwhile.
#pragma once
#include <memory>
#include <optional>
#include <span>

#include "comm/core.h"
#include "module/op.h"
#include "vozid/comm/native/sender.h"

namespace vz {

// Both forms send for a call of link epoch `epoch` (comm::Transport::k_any_epoch: of no call): nothing of
// the frame goes to a connection that does not serve it (comm::StaleConnection).
//
// Blocking: sends `bytes` by `deadline`, without the GIL, in slices between which the signal handlers
// run; what they raise leaves at once (a frame that began is finished by the sender). Throws
// TransportError when the channel fails or closes, SendTimeout at the deadline.
void send_blocking(comm::Transport& t, std::span<const uint8_t> bytes, comm::Clock::time_point deadline,
                   comm::SendProgress& progress, comm::Epoch epoch);
// Blocking, within a wait that already runs in slices: carries `frame` on in its own slices until it went.
void finish_blocking(comm::FrameSend& frame, comm::Clock::time_point deadline);

// Async, the first step: writes the frame in place when the channel takes all of it at once (nothing to
// wait for), else hands it to the channel's sender and gives it to await_sent().
std::shared_ptr<comm::Outgoing> send_or_hand_over(comm::Transport& t, std::span<const uint8_t> bytes,
                                                  comm::Clock::time_point deadline, comm::SendProgress& progress,
                                                  comm::Epoch epoch);
// Async, the second: the task waits for a frame handed over, until it went, failed or `deadline`. A task
// that stops waiting (its deadline, a cancellation) withdraws the frame if nothing of it went out, and
// otherwise leaves it to the sender to finish. Raises as send_blocking; `progress` is set on every way out.
Op await_sent(Call& c, std::shared_ptr<comm::Transport> t, std::shared_ptr<comm::Outgoing> frame,
              comm::Clock::time_point deadline, comm::SendProgress& progress);

// What a task awaits for a send: ready at once when the frame went in place, else the op that waits.
struct SendWait {
    std::optional<Op> rest;
    bool await_ready() const noexcept { return !rest; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> h) noexcept {
        return Op::Awaiter{rest->h}.await_suspend(h);
    }
    void await_resume() {
        if (rest) Op::Awaiter{rest->h}.await_resume();
    }
};

}  // namespace vz
