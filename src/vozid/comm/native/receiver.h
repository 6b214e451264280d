// The receiving thread of one channel: gate, read, split, file into the device pools.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "vozid/comm/native/pools.h"
#include "vozid/comm/native/transport.h"

namespace vz::comm {

// One native thread per channel. It waits at its gate while the channel is not connected; with
// the gate open it blocks in the transport's receive (no polling: sockets wake on data or cancel,
// USB re-arms a short bulk read), feeds the transport's splitter and files every frame into the
// pools. When the channel ends or fails it reports the loss once and waits at the gate again.
// It is one of the pools' readers: asked to catch up, it reads what its channel holds without waiting,
// files it and tells the pools from when it found the channel empty (DevicePools::reach).
//
// The gate is not a lock that a thread owns: open_gate (connect) and close_gate (disconnect) may
// come from any thread, and close_gate never depends on the transport's shutdown succeeding.
//
// Callbacks (the lost report, and the pools' waiter hooks that filing runs) run on this thread.
// close_gate() and stop() wait for this thread to be parked, so a caller that holds a lock such a
// callback needs (the GIL, for one) must release it around them. The lost report may destroy the
// receiver (its owner's last reference dropped on this thread): the thread is then let go, not
// joined, and ends without touching the receiver again.
class Receiver {
public:
    // How many packets (reads, on a channel of no packets) a catch-up reads of a channel that cannot tell how
    // much it holds (USB) before it counts what had come as read: a USB device holds 4 KiB for the host at
    // most, 64 packets, in order, so what it still finds then came while it read. Counted, not timed: a busy
    // host's slow reads never cut short what had come.
    static constexpr long k_catch_up_packets = 64;
    // What one read of a catch-up asks for: all a USB device holds, so that a read takes what waits as fast
    // as the bus carries it, and a read that the device's running out ends (the transport tells) ends the
    // catch-up however fast the device keeps sending.
    static constexpr size_t k_catch_up_read_size = 4096;
    using LostFn = std::function<void(const std::string& reason)>;

    // read_size: the most bytes one receive asks for (1536 on a command channel, 9606 on a Wi-Fi
    // data channel, 512 for discovery, 64 for USB). The thread starts at a closed gate.
    Receiver(DevicePools& pools, size_t read_size, LostFn on_lost = {});
    ~Receiver();
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Connect: hand over the transport and open the gate. Clears an earlier loss.
    void open_gate(std::shared_ptr<Transport> transport);
    // Disconnect: close the gate, wake a pending receive and wait until the thread is parked,
    // so the caller may then close the transport. Returns the transport that was in use.
    std::shared_ptr<Transport> close_gate();
    // Ends and joins the thread (promptly: a pending receive is cancelled). Idempotent, also when called
    // from several threads at once: each returns once the thread has ended.
    void stop();
    // The same, waiting until `until` at most: false when the thread had not ended by then (a receive
    // that never returns, as one served from this very process can at its exit). Such a thread is let
    // go: once it comes back it touches nothing but this receiver, which must outlive it (a later stop()
    // waits for it again).
    bool stop_until(std::chrono::steady_clock::time_point until);
    // Tells the thread to end, without waiting for it; stop() or stop_until() then waits.
    void request_stop();

    // The command lists used to sort frames; a copy is taken, later frames use it.
    void set_classifier(const Classifier& cls);

    bool gate_open() const;
    bool running() const { return m_running.load(); }
    // True from a reported loss until the next open_gate.
    bool connection_lost() const { return m_lost.load(); }
    uint64_t frames_filed() const { return m_frames.load(); }

private:
    void run();
    // Joins the thread unless it was joined already; call with m_join_mutex held.
    void join_thread();

    DevicePools& m_pools;
    const size_t m_read_size;
    LostFn m_on_lost;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::shared_ptr<Transport> m_transport;
    std::shared_ptr<const Classifier> m_classifier = std::make_shared<Classifier>();
    bool m_open = false;
    bool m_stopping = false;
    bool m_parked = false;
    std::atomic<bool> m_lost{false};
    std::atomic<bool> m_running{true};
    std::atomic<uint64_t> m_frames{0};
    // The transport the thread reads, for the pools' asks to catch up (which wake its receive), under a
    // lock of its own: an ask comes with the pools' lock held.
    struct Reading {
        std::mutex mutex;
        std::shared_ptr<Transport> transport;
    };
    const std::shared_ptr<Reading> m_reading = std::make_shared<Reading>();
    uint64_t m_reader = 0;  // its id among the pools' readers
    // Tells the pools whether the thread reads `t` (nullptr: it reads nothing), opened at `since`. Call
    // without m_mutex.
    void reading(const std::shared_ptr<Transport>& t, Clock::time_point since = Clock::now());
    // The pools' count of asks to catch up, and the time, when the gate last opened (under m_mutex).
    uint64_t m_opened_asks = 0;
    Clock::time_point m_opened_at{};
    bool* m_destroyed_flag = nullptr;  // the thread's own flag, set when this thread destroys the receiver
    std::thread m_thread;
    // m_thread's id until it is joined (then none: the system may give the id to a new thread), read
    // without the lock that a join holds.
    std::atomic<std::thread::id> m_thread_id;
    std::timed_mutex m_join_mutex;  // held by the one stop that joins
};

}  // namespace vz::comm
