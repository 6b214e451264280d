// The receiving thread: gate handling, blocking reads, splitting and filing, one loss report.
#include "vozid/comm/native/receiver.h"

#include <vector>

namespace vz::comm {

Receiver::Receiver(DevicePools& pools, size_t read_size, LostFn on_lost)
    : m_pools(pools), m_read_size(read_size ? read_size : 1), m_on_lost(std::move(on_lost)) {
    m_thread = std::thread([this] { run(); });
    m_thread_id = m_thread.get_id();
}

Receiver::~Receiver() {
    if (m_thread_id != std::this_thread::get_id()) {
        stop();
        return;
    }
    // Destroyed from a callback of its own thread: that thread cannot join itself; it sees its flag
    // when the callback returns and ends without touching this object.
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    if (m_transport) m_transport->cancel();
    if (m_destroyed_flag) *m_destroyed_flag = true;
    m_thread.detach();
}

void Receiver::open_gate(std::shared_ptr<Transport> transport) {
    // Woken under the lock: once it is let go, the thread may report a loss whose callback destroys
    // this receiver, so nothing of it may be touched after the unlock.
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    // A receive under way on another transport ends, so the thread goes on with the one given now.
    if (m_transport && m_transport != transport) m_transport->cancel();
    m_transport = std::move(transport);
    m_open = m_transport != nullptr;
    m_lost = false;
    m_cv.notify_all();
}

std::shared_ptr<Transport> Receiver::close_gate() {
    std::unique_lock lock(m_mutex);
    m_open = false;
    if (m_transport) m_transport->cancel();
    if (std::this_thread::get_id() != m_thread_id) m_cv.wait(lock, [&] { return m_parked || !m_running.load(); });
    return std::move(m_transport);
}

void Receiver::request_stop() {
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        m_open = false;
        if (m_transport) m_transport->cancel();
    }
    m_cv.notify_all();
}

void Receiver::stop() {
    request_stop();
    if (std::this_thread::get_id() == m_thread_id) return;
    std::lock_guard join(m_join_mutex);
    join_thread();
}

void Receiver::join_thread() {
    if (!m_thread.joinable()) return;
    m_thread.join();
    m_thread_id = std::thread::id();
}

bool Receiver::stop_until(std::chrono::steady_clock::time_point until) {
    request_stop();
    if (std::this_thread::get_id() == m_thread_id) return true;
    {
        std::unique_lock lock(m_mutex);
        if (!m_cv.wait_until(lock, until, [&] { return !m_running.load(); })) return false;
    }
    std::unique_lock join(m_join_mutex, std::defer_lock);
    if (!join.try_lock_until(until)) return false;
    join_thread();
    return true;
}

void Receiver::set_classifier(const Classifier& cls) {
    auto copy = std::make_shared<const Classifier>(cls);
    std::lock_guard lock(m_mutex);
    m_classifier = std::move(copy);
}

bool Receiver::gate_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

void Receiver::run() {
    std::vector<uint8_t> buf(m_read_size);
    std::vector<Frame> frames;
    bool destroyed = false;
    std::unique_lock lock(m_mutex);
    m_destroyed_flag = &destroyed;
    for (;;) {
        m_parked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_stopping || (m_open && !m_lost.load()); });
        if (m_stopping) break;
        m_parked = false;
        std::shared_ptr<Transport> t = m_transport;
        std::shared_ptr<const Classifier> cls = m_classifier;
        lock.unlock();

        long n;
        std::string reason;
        try {
            n = t->receive(buf.data(), buf.size(), -1);
        } catch (const std::exception& e) {
            n = -1;
            reason = e.what();
        }
        lock.lock();
        // What comes once stop() began is filed nowhere: a stop that gave up waiting lets its owner go.
        if (m_stopping) break;
        if (n > 0) {
            lock.unlock();
            frames.clear();
            {
                // Readers of the pending bytes copy under this lock; only this thread changes them,
                // so the payload pointers stay valid for the filing below without it.
                std::lock_guard rx(t->rx_mutex());
                FrameSplitter& sp = t->splitter();
                sp.feed(buf.data(), static_cast<size_t>(n));
                Frame f;
                while (sp.next_frame(f)) frames.push_back(f);
            }
            for (const Frame& f : frames) m_pools.file(f.cmd, f.payload, f.len, *cls);
            m_frames += frames.size();
            lock.lock();
        }
        // An end seen after close_gate or stop is the disconnect itself, not a loss.
        if (n < 0 && m_open && m_transport == t) {
            m_lost = true;
            if (reason.empty()) reason = t->last_error();
            if (m_on_lost) {
                LostFn report = m_on_lost;  // survives the receiver, should the report destroy it
                lock.unlock();
                report(reason);
                if (destroyed) return;
                lock.lock();
            }
        }
    }
    m_parked = true;
    m_running = false;
    m_cv.notify_all();
}

}  // namespace vz::comm
