// The sender thread of a channel and the caller's side of a frame's send.
#include "vozid/comm/native/sender.h"

#include <algorithm>
#include <cerrno>

namespace vz::comm {

namespace {

using Clock = std::chrono::steady_clock;
// How long one transfer of a channel that writes only while it waits may take before the sender looks
// again at whether its frame's caller still wants it.
constexpr auto k_transfer_slice = std::chrono::milliseconds(100);

std::exception_ptr closed_error() {
    return std::make_exception_ptr(TransportError("send on a closed channel", EBADF));
}

}  // namespace

// ---- Outgoing -----------------------------------------------------------------------------------------

Outgoing::Outgoing(const uint8_t* data, size_t n, size_t offset, Deadline deadline, bool lock_held,
                   SendProgress::Time last_byte, Epoch epoch)
    : m_bytes(data + offset, data + n),
      m_deadline(deadline),
      m_lock_held(lock_held),
      m_epoch(epoch),
      m_began(offset > 0),
      m_last_byte(last_byte) {}

bool Outgoing::withdraw() {
    std::vector<uint8_t> bytes;
    std::shared_ptr<Sender> sender;
    {
        std::lock_guard l(m_mutex);
        if (m_began) return false;
        if (m_withdrawn) return true;
        // The sender's transfer may yet move bytes: it drops the frame after it if none went.
        if (m_in_transfer) {
            m_given_up = true;
            return false;
        }
        m_withdrawn = true;
        // What was given up holds no memory, however long the frames before it wait.
        bytes.swap(m_bytes);
        sender = m_sender.lock();
    }
    if (sender) sender->forget(this);
    return true;
}

void Outgoing::on_end(Ended fn) {
    std::optional<SendProgress::Time> last;
    {
        std::lock_guard l(m_mutex);
        if (m_end == End::none) {
            m_on_end = std::move(fn);
            return;
        }
        if (m_end == End::sent) last = m_last_byte;
    }
    fn(last);
}

void Outgoing::set_hook(Hook hook, void* ctx) {
    std::lock_guard h(m_hook_mutex);
    m_hook = hook;
    m_hook_ctx = ctx;
    m_hook_ran = false;
    if (end() != End::none) {
        m_hook_ran = true;
        hook(ctx);
    }
}

void Outgoing::clear_hook() {
    std::lock_guard h(m_hook_mutex);
    m_hook = nullptr;
}

Outgoing::End Outgoing::end() const {
    std::lock_guard l(m_mutex);
    return m_end;
}

bool Outgoing::in_transfer() const {
    std::lock_guard l(m_mutex);
    return m_in_transfer;
}

void Outgoing::rethrow() const {
    std::exception_ptr e;
    {
        std::lock_guard l(m_mutex);
        e = m_error;
    }
    if (e) std::rethrow_exception(e);
}

SendProgress Outgoing::progress() const {
    std::lock_guard l(m_mutex);
    return {m_began, m_last_byte, nullptr};
}

bool Outgoing::withdrawn() const {
    std::lock_guard l(m_mutex);
    return m_withdrawn;
}

bool Outgoing::write_some(Transport& t) {
    std::lock_guard l(m_mutex);
    if (m_withdrawn) return false;
    while (m_offset < m_bytes.size()) {
        size_t k = t.write_now(m_bytes.data() + m_offset, m_bytes.size() - m_offset, m_epoch);
        if (k == 0) break;
        m_offset += k;
        m_began = true;
        m_last_byte = Clock::now();
    }
    return true;
}

void Outgoing::finish(End end, std::exception_ptr error) {
    Ended told;
    std::optional<SendProgress::Time> last;
    {
        std::lock_guard l(m_mutex);
        if (m_end != End::none) return;
        m_end = end;
        m_error = std::move(error);
        told.swap(m_on_end);
        if (end == End::sent) last = m_last_byte;
    }
    if (told) told(last);
    std::lock_guard h(m_hook_mutex);
    if (m_hook && !m_hook_ran) {
        m_hook_ran = true;
        m_hook(m_hook_ctx);
    }
}

// ---- Sender -------------------------------------------------------------------------------------------

Sender::Sender(Transport& t) : m_t(t) { m_thread = std::thread([this] { run(); }); }

void Sender::add(std::shared_ptr<Outgoing> f) {
    const bool urgent = f->m_lock_held;
    {
        std::lock_guard l(m_mutex);
        if (urgent) {
            m_queue.push_front(std::move(f));
            m_urgent = true;
        } else {
            m_queue.push_back(std::move(f));
        }
    }
    m_cv.notify_one();
    // The thread may be waiting for the send lock that this frame holds.
    if (urgent) m_t.send_lock().nudge();
}

void Sender::forget(const Outgoing* f) {
    std::shared_ptr<Outgoing> gone;
    {
        std::lock_guard l(m_mutex);
        if (f == m_current) return;  // the thread sees it withdrawn
        auto it = std::find_if(m_queue.begin(), m_queue.end(), [&](const auto& q) { return q.get() == f; });
        if (it == m_queue.end()) return;
        gone = std::move(*it);
        m_queue.erase(it);
    }
    gone->finish(Outgoing::End::withdrawn);
}

void Sender::stop() {
    {
        std::lock_guard l(m_mutex);
        m_stopping = true;
    }
    m_cv.notify_one();
    m_t.send_lock().nudge();
    if (m_thread.joinable()) m_thread.join();
    std::deque<std::shared_ptr<Outgoing>> left;
    {
        std::lock_guard l(m_mutex);
        left.swap(m_queue);
    }
    for (auto& f : left) {
        if (f->m_lock_held) m_t.send_lock().unlock();
        f->finish(Outgoing::End::failed, closed_error());
    }
}

void Sender::run() {
    for (;;) {
        std::shared_ptr<Outgoing> f;
        {
            std::unique_lock l(m_mutex);
            m_cv.wait(l, [&] { return m_stopping || !m_queue.empty(); });
            if (m_stopping) return;
            f = m_queue.front();
            m_current = f.get();
            if (f->m_lock_held) m_urgent = false;
        }
        // Done with `f`: out of the queue (a frame that holds the send lock may have come in front of it).
        auto done = [&] {
            std::lock_guard l(m_mutex);
            auto it = std::find(m_queue.begin(), m_queue.end(), f);
            if (it != m_queue.end()) m_queue.erase(it);
            m_current = nullptr;
        };
        if (f->withdrawn()) {
            // Its caller gave up before the send lock came: nothing to wait for.
            f->finish(Outgoing::End::withdrawn);
            done();
            continue;
        }
        bool locked = f->m_lock_held;
        if (!locked) {
            locked = m_t.send_lock().try_lock_until(f->m_deadline, [&] { return m_stopping || m_urgent; });
            if (!locked && (m_stopping || m_urgent)) continue;
        }
        if (locked) {
            carry(*f);
            m_t.send_lock().unlock();
        } else {
            f->finish(Outgoing::End::failed, std::make_exception_ptr(SendTimeout()));
        }
        done();
    }
}

void Sender::carry(Outgoing& f) {
    using End = Outgoing::End;
    try {
        // A frame whose deadline came before it began never goes out.
        if (!f.progress().written && Clock::now() >= f.m_deadline) throw SendTimeout();
        if (!m_t.writes_in_part()) {
            // A transfer under way cannot be taken back, so the frame is written a slice at a time: one
            // whose caller gave up while nothing of it had gone is dropped after the slice, owing nothing.
            // Only this thread moves the offset; the lock is for the readers of the progress.
            while (f.m_offset < f.m_bytes.size()) {
                bool drop;
                {
                    std::lock_guard l(f.m_mutex);
                    drop = f.m_withdrawn || (f.m_given_up && !f.m_began);
                    if (drop) std::vector<uint8_t>().swap(f.m_bytes);
                    else f.m_in_transfer = true;
                }
                if (drop) return f.finish(End::withdrawn);  // outside the lock, which finish() takes
                const size_t rest = f.m_bytes.size() - f.m_offset;
                const Outgoing::Deadline until = std::min(f.m_deadline, Outgoing::Deadline(Clock::now() + k_transfer_slice));
                size_t k = 0;
                try {
                    k = m_t.write_until(f.m_bytes.data() + f.m_offset, rest, until, f.m_epoch);
                } catch (...) {
                    std::lock_guard l(f.m_mutex);
                    f.m_in_transfer = false;
                    throw;
                }
                std::lock_guard l(f.m_mutex);
                f.m_in_transfer = false;
                f.m_offset += k;
                if (k > 0) {
                    f.m_began = true;
                    f.m_last_byte = Clock::now();
                }
                if (k < rest && Clock::now() >= f.m_deadline) throw SendTimeout();
            }
            return f.finish(End::sent);
        }
        for (;;) {
            if (!f.write_some(m_t)) return f.finish(End::withdrawn);
            {
                std::lock_guard l(f.m_mutex);
                if (f.m_offset == f.m_bytes.size()) break;
            }
            if (!m_t.wait_writable(f.m_deadline, f.m_epoch)) throw SendTimeout();
        }
    } catch (TransportError&) {
        return f.finish(End::failed, std::current_exception());
    }
    f.finish(End::sent);
}

// ---- the transport's side -------------------------------------------------------------------------------

void Transport::hand_over(std::shared_ptr<Outgoing> frame) {
    std::unique_lock l(m_sender_mutex);
    if (!is_open()) {
        l.unlock();
        if (frame->m_lock_held) send_lock().unlock();
        frame->finish(Outgoing::End::failed, closed_error());
        return;
    }
    if (!m_sender) m_sender = std::make_shared<Sender>(*this);
    {
        std::lock_guard f(frame->m_mutex);
        frame->m_sender = m_sender;
    }
    m_sender->add(std::move(frame));
}

void Transport::stop_sender() {
    std::shared_ptr<Sender> s;
    {
        std::lock_guard l(m_sender_mutex);
        s.swap(m_sender);
    }
    if (s) s->stop();
}

// ---- FrameSend ------------------------------------------------------------------------------------------

FrameSend::~FrameSend() {
    if (m_ended || !m_lock) return;
    // The caller stopped waiting: a frame that wrote nothing is withdrawn; one that began must not be
    // left half-written, or the device would take the next frame's bytes as the rest of this one.
    if (m_offset == 0) {
        release_send_lock();
        return;
    }
    try {
        m_progress.frame = hand_over();
        m_progress.last_byte = m_deadline;
    } catch (...) {
        release_send_lock();
    }
}

void FrameSend::release_send_lock() {
    if (m_lock) m_t.send_lock().unlock();
    m_lock = false;
}

bool FrameSend::write_available(Deadline until) {
    try {
        while (m_offset < m_n) {
            size_t k = m_t.writes_in_part() ? m_t.write_now(m_data + m_offset, m_n - m_offset, m_epoch)
                                            : m_t.write_until(m_data + m_offset, m_n - m_offset, until, m_epoch);
            if (k == 0) return false;
            m_offset += k;
            m_progress.written = true;
            m_progress.last_byte = Clock::now();
        }
    } catch (...) {
        m_ended = true;
        release_send_lock();
        throw;
    }
    m_done = m_ended = true;
    release_send_lock();
    return true;
}

bool FrameSend::try_now() {
    if (m_done) return true;
    if (m_ended || !m_t.writes_in_part()) return false;
    if (!m_lock && !(m_lock = m_t.send_lock().try_lock())) return false;
    return write_available(Deadline::min());
}

bool FrameSend::step(Deadline until) {
    if (m_done) return true;
    until = std::min(until, m_deadline);
    if (!m_lock && !(m_lock = m_t.send_lock().try_lock_until(until))) {
        if (Clock::now() < m_deadline) return false;
        m_ended = true;
        throw SendTimeout();
    }
    for (;;) {
        if (write_available(until)) return true;
        // A channel that only writes while it waits has had its wait until `until`.
        bool room = false;
        try {
            if (m_t.writes_in_part()) room = m_t.wait_writable(until, m_epoch);
        } catch (...) {
            m_ended = true;
            release_send_lock();
            throw;
        }
        if (room) continue;
        if (Clock::now() < m_deadline) return false;
        // A frame cut short by its deadline is not carried on: its caller has had its time.
        m_ended = true;
        release_send_lock();
        throw SendTimeout();
    }
}

std::shared_ptr<Outgoing> FrameSend::hand_over() {
    // A frame that has not begun waits for the send lock like any other.
    if (m_offset == 0) release_send_lock();
    auto f = std::make_shared<Outgoing>(m_data, m_n, m_offset, m_deadline, m_lock, m_progress.last_byte, m_epoch);
    m_lock = false;
    m_ended = true;
    m_t.hand_over(f);
    return f;
}

}  // namespace vz::comm
