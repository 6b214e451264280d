// Sends in both forms: in place while the channel takes the frame, then in slices for a thread, or as a
// task parked on a future that the channel's sender completes without the GIL.
#include "comm/sending.h"

#include <pybind11/pybind11.h>

#include "comm/loop_wake.h"
#include "comm/blocking_waits.h"
#include "module/gil.h"

namespace vz {

void finish_blocking(comm::FrameSend& frame, comm::Clock::time_point deadline) {
    wait_in_slices(deadline, [&](comm::Clock::time_point end) { return frame.step(end); });
}

void send_blocking(comm::Transport& t, std::span<const uint8_t> bytes, comm::Clock::time_point deadline,
                   comm::SendProgress& progress, comm::Epoch epoch) {
    comm::FrameSend frame(t, bytes.data(), bytes.size(), deadline, progress, epoch);
    finish_blocking(frame, deadline);
}

std::shared_ptr<comm::Outgoing> send_or_hand_over(comm::Transport& t, std::span<const uint8_t> bytes,
                                                  comm::Clock::time_point deadline, comm::SendProgress& progress,
                                                  comm::Epoch epoch) {
    Unlocked nogil;
    comm::FrameSend frame(t, bytes.data(), bytes.size(), deadline, progress, epoch);
    if (frame.try_now()) return nullptr;
    return frame.hand_over();
}

namespace {

// The frame's hook, on the sender's thread: hand the wake-up to the loop.
void wake_sent(void* ctx) { static_cast<LoopFuture*>(ctx)->notify(); }

// Parks the task on its frame for the length of the wait, and on every way out settles the frame: a
// frame still under way is withdrawn when nothing of it went out, else left to the sender.
class SendWatch {
public:
    SendWatch(std::shared_ptr<comm::Outgoing> frame, comm::Clock::time_point deadline, comm::SendProgress& progress)
        : m_frame(std::move(frame)), m_deadline(deadline), m_progress(progress) {
        park(deadline == comm::Clock::time_point::max()
                 ? -1.0
                 : std::max(0.0, std::chrono::duration<double>(deadline - comm::Clock::now()).count()));
    }
    ~SendWatch() { leave(); }
    SendWatch(const SendWatch&) = delete;
    SendWatch& operator=(const SendWatch&) = delete;

    py::object future() const { return m_park->future; }

    // Woken by its time, with a transfer of the frame under way: the device may have taken it long before,
    // and the sender not yet come back to say so (a host stopped while it waited for the device's word).
    // Parks the task again for the sender's word, at most `seconds`; false when there is none to wait for.
    bool wait_for_transfer(double seconds) {
        if (!m_park || m_frame->end() != comm::Outgoing::End::none || !m_frame->in_transfer()) return false;
        unhook();
        park(seconds);
        return true;
    }

    // After the wake: returns when the frame went, raises what ended it otherwise.
    void settle() {
        leave();
        switch (m_frame->end()) {
            case comm::Outgoing::End::sent:
                return;
            case comm::Outgoing::End::failed:
                m_frame->rethrow();
                [[fallthrough]];
            default:
                throw comm::SendTimeout();  // the deadline came first
        }
    }

private:
    void park(double seconds) {
        m_park = std::make_shared<LoopFuture>();
        m_park->open(seconds);
        if (m_park->gil_free()) {
            m_frame->set_hook(wake_sent, m_park.get());
        } else {
            Unlocked nogil;
            m_frame->set_hook(wake_sent, m_park.get());
        }
    }

    void unhook() {
        if (m_park->gil_free()) {
            m_frame->clear_hook();  // the hook only posts: a call of it in progress ends at once
        } else {
            Unlocked nogil;  // the hook may be waiting for the GIL: let it finish
            m_frame->clear_hook();
        }
        m_park->close();
        m_park.reset();
    }

    void leave() {
        if (!m_park) return;
        unhook();
        if (m_frame->end() != comm::Outgoing::End::none) {
            m_progress = m_frame->progress();
        } else if (m_frame->withdraw()) {
            m_progress = {};
        } else {
            m_progress = {true, m_deadline, m_frame};
        }
    }

    std::shared_ptr<comm::Outgoing> m_frame;
    comm::Clock::time_point m_deadline;
    comm::SendProgress& m_progress;
    std::shared_ptr<LoopFuture> m_park;
};

}  // namespace

Op await_sent(Call& c, std::shared_ptr<comm::Transport> t, std::shared_ptr<comm::Outgoing> frame,
              comm::Clock::time_point deadline, comm::SendProgress& progress) {
    (void)t;  // held while the sender may still wake this task
    SendWatch watch(std::move(frame), deadline, progress);
    co_await c.await_py(watch.future());
    if (watch.wait_for_transfer(std::chrono::duration<double>(comm::k_catch_up_wait).count()))
        co_await c.await_py(watch.future());
    watch.settle();
    co_return py::none();
}

}  // namespace vz
