// The receiving thread: gate handling, blocking reads, splitting and filing, one loss report.
#include "vozid/comm/native/receiver.h"

#include <algorithm>
#include <vector>

namespace vz::comm {

Receiver::Receiver(DevicePools& pools, size_t read_size, LostFn on_lost)
    : m_pools(pools), m_read_size(read_size ? read_size : 1), m_on_lost(std::move(on_lost)) {
    m_reader = m_pools.add_reader([reading = m_reading] {
        std::lock_guard lock(reading->mutex);
        if (reading->transport) reading->transport->cancel();
    });
    m_thread = std::thread([this] { run(); });
    m_thread_id = m_thread.get_id();
}

Receiver::~Receiver() {
    m_pools.remove_reader(m_reader);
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
    // The pools learn that the thread reads the channel before anything can come on it, so that what came
    // before the thread first runs (a busy or stopped host) is waited for as unread, and asks from then on
    // are answered by the thread's first look.
    const uint64_t asks = m_pools.reach_asks();
    const Clock::time_point opened = Clock::now();
    if (transport) m_pools.reader_active(m_reader, true, opened);
    // Woken under the lock: once it is let go, the thread may report a loss whose callback destroys
    // this receiver, so nothing of it may be touched after the unlock.
    std::lock_guard lock(m_mutex);
    if (m_stopping) return;
    m_opened_asks = asks;
    m_opened_at = opened;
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

void Receiver::reading(const std::shared_ptr<Transport>& t, Clock::time_point since) {
    {
        std::lock_guard lock(m_reading->mutex);
        m_reading->transport = t;
    }
    m_pools.reader_active(m_reader, t != nullptr, since);
}

void Receiver::run() {
    std::vector<uint8_t> buf(std::max(m_read_size, k_catch_up_read_size));
    std::shared_ptr<Transport> read;  // what the pools know this thread reads
    uint64_t answered = 0;            // the pools' asks to catch up answered so far
    // A catch-up under way: the asks it answers, when it looked, and how many of the bytes that had come by
    // then are still to read (-1: not known, so until a read finds the channel empty, or the reads brought
    // k_catch_up_packets). Bounded by what had come, it ends however fast the device keeps sending.
    struct CatchUp {
        bool on = false;
        uint64_t asks = 0;
        Clock::time_point looked{};
        long left = 0;
        long packets = 0;
    } catching;
    std::vector<Frame> frames;
    bool destroyed = false;
    std::unique_lock lock(m_mutex);
    m_destroyed_flag = &destroyed;
    for (;;) {
        if (read && !m_stopping && !(m_open && !m_lost.load() && m_transport == read)) {
            // It reads that channel no more: what it did not read is nobody's to file.
            lock.unlock();
            reading(read = nullptr);
            lock.lock();
            continue;
        }
        m_parked = true;
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return m_stopping || (m_open && !m_lost.load()); });
        if (m_stopping) break;
        m_parked = false;
        std::shared_ptr<Transport> t = m_transport;
        std::shared_ptr<const Classifier> cls = m_classifier;
        const uint64_t opened_asks = m_opened_asks;
        const Clock::time_point opened_at = m_opened_at;
        lock.unlock();
        if (read != t) {
            // It files all its channel brought since the gate opened: an ask made since is answered by a
            // look, which it makes before it waits.
            answered = opened_asks;
            reading(read = t, opened_at);
            catching.on = false;
        }

        // Asked to catch up: it reads what had reached the host when it looked, without waiting (an ask
        // that comes while it waits ends the wait); once that is filed, so is everything that came before.
        if (!catching.on && m_pools.reach_asks() != answered)
            catching = CatchUp{true, m_pools.reach_asks(), Clock::now(), t->pending_bytes()};
        long n = 0;
        Transport::NowRead now;
        std::string reason;
        if (!catching.on || catching.left != 0) {
            try {
                n = catching.on ? t->receive_now(buf.data(), buf.size(), now)
                                : t->receive(buf.data(), m_read_size, -1);
            } catch (const std::exception& e) {
                n = -1;
                reason = e.what();
            }
        }
        lock.lock();
        // What comes once stop() began is filed nowhere: a stop that gave up waiting lets its owner go.
        if (m_stopping) break;
        if (catching.on && n > 0 && catching.left > 0) catching.left = std::max(0L, catching.left - n);
        if (catching.on && n > 0 && catching.left < 0) {
            catching.packets += now.packets > 0 ? now.packets : 1;
            if (now.emptied || catching.packets >= k_catch_up_packets) catching.left = 0;
        }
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
        if (catching.on && (n == 0 || catching.left == 0) && !m_stopping) {
            answered = catching.asks;
            catching.on = false;
            lock.unlock();
            m_pools.reader_caught_up(m_reader, catching.looked);
            lock.lock();
        }
        if (n < 0) catching.on = false;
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
