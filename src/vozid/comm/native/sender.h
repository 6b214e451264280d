// Frames on their way out of a channel: written in the caller's thread while the channel takes them at
// once, and carried on by the channel's sender thread when their caller cannot wait for them.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vozid/comm/native/transport.h"

namespace vz::comm {

class Outgoing;
class Sender;

// How far a frame got, for the reply bookkeeping: whether the device may see it, and by when.
struct SendProgress {
    using Time = std::chrono::steady_clock::time_point;
    // A byte of it went out, or it was left to the sender, which carries the rest on.
    bool written = false;
    // When its last byte went out (left to the sender: the latest it can); unset while nothing went out.
    Time last_byte{};
    // Set when it was left to the sender unfinished: the frame, which tells how it ended
    // (Outgoing::on_end), by `last_byte` (its deadline) or never.
    std::shared_ptr<Outgoing> frame;
};

// A frame that the sender thread writes (the rest of it, from `offset`), shared with its caller, who may
// watch it end or withdraw it while nothing of it went out.
class Outgoing {
public:
    using Deadline = Transport::Deadline;
    using Hook = void (*)(void* ctx);
    enum class End { none, sent, failed, withdrawn };
    // How it ended: when its last byte went, or empty when it did not go out whole.
    using Ended = std::function<void(std::optional<SendProgress::Time> last_byte)>;

    // The bytes of `data` from `offset` on; `lock_held`: the caller holds the channel's send lock (it
    // wrote the first `offset` bytes, the last of them at `last_byte`) and hands it over with the frame.
    // It goes out only on a connection that serves `epoch`, its call's.
    Outgoing(const uint8_t* data, size_t n, size_t offset, Deadline deadline, bool lock_held,
             SendProgress::Time last_byte = {}, Epoch epoch = Transport::k_any_epoch);

    // The caller no longer waits: true when nothing of the frame went out, which then never goes out;
    // its bytes are freed at once and it leaves the sender's queue. False while a transfer of it that
    // cannot be taken back is under way: the sender then drops it after that transfer if none of it went.
    bool withdraw();
    // `fn` is told once how the frame ended, on the thread that ends it (at once, here, if it has).
    void on_end(Ended fn);
    // Runs `hook(ctx)` on the sender's thread once the frame ended (at once, here, if it has).
    void set_hook(Hook hook, void* ctx);
    // Removes the hook; a call of it in progress finishes first.
    void clear_hook();

    End end() const;
    // A transfer of it is under way: the device may have taken it already.
    bool in_transfer() const;
    // Rethrows what ended it when it failed (SendTimeout at its deadline, TransportError otherwise).
    void rethrow() const;
    SendProgress progress() const;

private:
    friend class Sender;
    friend class Transport;
    // The sender's side: writes what the channel takes now; false once withdrawn before a byte went.
    bool write_some(Transport& t);
    bool withdrawn() const;
    void finish(End end, std::exception_ptr error = nullptr);

    std::vector<uint8_t> m_bytes;
    std::weak_ptr<Sender> m_sender;  // set when handed over: a frame withdrawn leaves its queue
    const Deadline m_deadline;
    const bool m_lock_held;
    const Epoch m_epoch;
    mutable std::mutex m_mutex;
    size_t m_offset = 0;
    bool m_began;
    bool m_withdrawn = false;
    bool m_in_transfer = false;  // the sender's transfer of it is under way
    bool m_given_up = false;     // its caller gave up during that transfer
    End m_end = End::none;
    std::exception_ptr m_error;
    SendProgress::Time m_last_byte{};
    Ended m_on_end;
    // Held while the hook runs, so clear_hook() returns only once it is out of it.
    std::mutex m_hook_mutex;
    Hook m_hook = nullptr;
    void* m_hook_ctx = nullptr;
    bool m_hook_ran = false;
};

// The sender thread of one channel: writes the frames handed over, one at a time in the order given
// (a frame that came holding the send lock first), each under the send lock, until it went, its deadline
// came, the channel failed or closed, or it was withdrawn before its first byte.
class Sender {
public:
    explicit Sender(Transport& t);
    ~Sender() { stop(); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void add(std::shared_ptr<Outgoing> f);
    // Drops a frame withdrawn before the send lock came to it from the queue, unless the thread is at it.
    void forget(const Outgoing* f);
    // Ends every frame still held as closed and joins the thread; call once the channel is closed.
    void stop();

private:
    void run();
    // Writes `f` to its end; the send lock is held on entry and given back by the caller.
    void carry(Outgoing& f);

    Transport& m_t;
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::shared_ptr<Outgoing>> m_queue;
    const Outgoing* m_current = nullptr;  // the frame the thread took from the queue
    // A frame that holds the send lock came while the thread waited for the send lock for another one.
    std::atomic<bool> m_urgent{false};
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

// The caller's side of sending one frame through `t`, by a deadline, for a call of link epoch `epoch`
// (Transport::k_any_epoch: of no call): every byte of it goes to a connection that serves that epoch, or
// none does. The bytes are borrowed until the frame is handed over. Leaving it unfinished (an interrupt,
// a close of the call) withdraws a frame that wrote nothing, and hands one that began over to the sender,
// which finishes it on the same connection or drops it with that connection.
class FrameSend {
public:
    using Deadline = Transport::Deadline;
    FrameSend(Transport& t, const uint8_t* data, size_t n, Deadline deadline, SendProgress& progress,
              Epoch epoch)
        : m_t(t), m_data(data), m_n(n), m_deadline(deadline), m_progress(progress), m_epoch(epoch) {}
    ~FrameSend();
    FrameSend(const FrameSend&) = delete;
    FrameSend& operator=(const FrameSend&) = delete;

    // The fast path: takes the send lock if it is free and writes what the channel takes at once; true when
    // the whole frame went. Never waits (a channel that only writes whole frames gives false).
    bool try_now();
    // Waits until `until` (the deadline at most) for the send lock and for room, writing as the channel takes
    // it; true once the frame went. Throws SendTimeout at the deadline, TransportError when the channel
    // fails or closes. The send lock is kept between calls, so a frame begun is never cut by another's bytes.
    bool step(Deadline until);
    // Gives the rest (and the send lock, when held) to the channel's sender; watch the result for its end.
    std::shared_ptr<Outgoing> hand_over();
    bool done() const { return m_done; }

private:
    // Writes what the channel takes now (one that cannot write without waiting: by `until`).
    bool write_available(Deadline until);
    void release_send_lock();

    Transport& m_t;
    const uint8_t* m_data;
    size_t m_n;
    size_t m_offset = 0;
    const Deadline m_deadline;
    SendProgress& m_progress;
    const Epoch m_epoch;
    bool m_lock = false;
    bool m_done = false;
    bool m_ended = false;  // done, failed, or handed over: nothing is left to the destructor
};

}  // namespace vz::comm
