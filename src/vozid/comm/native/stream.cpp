// Bounded record rings and the event-driven decoding of streaming payloads into them.
#include "vozid/comm/native/stream.h"

#include <algorithm>
#include <cstring>

namespace vz::comm {

namespace {

// Stores decoded records in block-based rings and feeds one ring per key of a stream. An item
// filed in the pools reaches on_item, then drain, run_pass and decode_item, which appends its
// whole records to that port's ring. Readers take from the ring under its own mutex. The stream's
// mutex guards the gate and the drain flags but is released during a pass, so m_draining is what
// keeps two drains apart.
constexpr size_t k_block_bytes = 64 * 1024;

}  // namespace

// ---- RecordRing -------------------------------------------------------------------------------

RecordRing::RecordRing(size_t record_size, size_t bound)
    : m_record_size(record_size ? record_size : 1),
      m_bound(bound),
      m_per_block(std::max<size_t>(1, k_block_bytes / (record_size ? record_size : 1))) {}

// Maps a position counted from the oldest record to its storage. With 16-byte records a block
// holds 65536 / 16 = 4096, so head 4000 and index 200 give 4200: block 1, slot 104. The block must
// already exist.
uint8_t* RecordRing::slot_locked(size_t index) {
    const size_t at = m_head + index;
    return m_blocks[at / m_per_block].get() + (at % m_per_block) * m_record_size;
}

size_t RecordRing::append(const uint8_t* in, size_t in_size, size_t n, const DecodeFn& decode) {
    size_t kept;
    {
        std::lock_guard lock(m_mutex);
        // The inner min keeps the unsigned subtraction from wrapping. Bound 10, size 8 and n 5
        // keep 2 and drop 3.
        kept = std::min(n, m_bound - std::min(m_bound, m_size));
        size_t done = 0;
        while (done < kept) {
            const size_t end = m_head + m_size;
            // True when the last block is full or there is none yet, so slot_locked below always
            // finds a block.
            if (end == m_blocks.size() * m_per_block) {
                m_blocks.push_back(m_spare ? std::move(m_spare)
                                           : std::make_unique<uint8_t[]>(m_per_block * m_record_size));
            }
            const size_t room = m_per_block - end % m_per_block;
            // A run stops at the block's end because decode needs contiguous output: 10 records
            // starting at slot 4090 of 4096 become calls of 6 and 4.
            const size_t k = std::min(kept - done, room);
            uint8_t* out = slot_locked(m_size);
            const uint8_t* src = in + done * in_size;
            // Runs under m_mutex, so decode must not call back into this ring.
            if (decode)
                decode(src, out, k);
            else
                std::memcpy(out, src, k * m_record_size);
            m_size += k;
            done += k;
        }
        m_overflow.dropped(n - kept);
    }
    if (kept) m_cv.notify_all();
    return kept;
}

// The empty DecodeFn selects the plain copy in append.
bool RecordRing::push(const uint8_t* record) { return append(record, m_record_size, 1, {}) == 1; }

size_t RecordRing::take_locked(uint8_t* out, size_t max) {
    const size_t n = std::min(max, m_size);
    size_t done = 0;
    while (done < n) {
        const size_t k = std::min(n - done, m_per_block - m_head);
        std::memcpy(out + done * m_record_size, m_blocks.front().get() + m_head * m_record_size, k * m_record_size);
        done += k;
        m_head += k;
        m_size -= k;
        if (m_head == m_per_block) {
            m_spare = std::move(m_blocks.front());
            m_blocks.pop_front();
            m_head = 0;
        }
    }
    // Resetting the head lets the remaining block fill from its start again.
    if (m_size == 0) {
        // An empty ring keeps one block (and the spare); the rest goes back to the allocator.
        m_head = 0;
        while (m_blocks.size() > 1) {
            m_spare = std::move(m_blocks.back());
            m_blocks.pop_back();
        }
    }
    m_overflow.taken(m_size, m_bound);
    return n;
}

size_t RecordRing::take(uint8_t* out, size_t max) {
    std::lock_guard lock(m_mutex);
    return take_locked(out, max);
}

size_t RecordRing::take_wait(uint8_t* out, size_t max, size_t want, Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    // Without this cap a caller would wait for more records than it has room to take.
    want = std::min(want, max);
    if (m_size < want && deadline > Clock::now()) {
        // Comparing a counter with its value at entry lets one interrupt end every wait in
        // progress, with no flag to reset, and leaves later waits alone.
        const uint64_t gen = m_interrupts;
        m_cv.wait_until(lock, deadline, [&] { return m_size >= want || m_interrupts != gen; });
    }
    return take_locked(out, max);
}

bool RecordRing::wait_size(size_t want, Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    if (m_size < want && deadline > Clock::now()) {
        const uint64_t gen = m_interrupts;
        m_cv.wait_until(lock, deadline, [&] { return m_size >= want || m_interrupts != gen; });
    }
    // Tests the count again, so an interrupted wait still returns true if enough records are
    // there.
    return m_size >= want;
}

void RecordRing::interrupt() {
    {
        std::lock_guard lock(m_mutex);
        ++m_interrupts;
    }
    m_cv.notify_all();
}

size_t RecordRing::size() const {
    std::lock_guard lock(m_mutex);
    return m_size;
}

uint64_t RecordRing::dropped() const {
    std::lock_guard lock(m_mutex);
    return m_overflow.total();
}

std::optional<uint64_t> RecordRing::take_overflow_report(bool at_close) {
    std::lock_guard lock(m_mutex);
    return m_overflow.report(at_close);
}

// ---- Stream -----------------------------------------------------------------------------------

std::shared_ptr<Stream> Stream::create(DevicePools& pools, StreamSpec spec) {
    // The constructor is private, so make_shared cannot be used; binding waits until here because
    // bind_sink needs the shared_ptr.
    std::shared_ptr<Stream> s(new Stream(pools, std::move(spec)));
    for (const StreamKey& k : s->m_spec.keys) {
        pools.bind_sink(k, s);
        if (s->m_spec.routed_only) pools.set_routed_only(k.cmd, true);
    }
    return s;
}

Stream::Stream(DevicePools& pools, StreamSpec spec)
    : m_pools(pools), m_spec(std::move(spec)), m_torn(new Torn[m_spec.keys.size()]) {
    m_rings.reserve(m_spec.keys.size());
    for (size_t i = 0; i < m_spec.keys.size(); ++i)
        m_rings.push_back(std::make_unique<RecordRing>(m_spec.record_size, m_spec.bound));
}

Stream::~Stream() {
    for (const StreamKey& k : m_spec.keys) m_pools.unbind_sink(k, this);
}

void Stream::on_item(const StreamKey&) { drain(true); }

void Stream::open() {
    {
        std::lock_guard lock(m_mutex);
        if (m_freed) return;
        m_open = true;
    }
    drain(false);
}

void Stream::close() {
    std::unique_lock lock(m_mutex);
    m_open = false;
    // A close() made from within a decode must not wait for its own pass; drain sees the closed
    // gate afterwards.
    if (m_drainer != std::this_thread::get_id()) m_cv.wait(lock, [&] { return !m_draining; });
}

void Stream::free() {
    {
        std::unique_lock lock(m_mutex);
        if (m_freed) return;
        // Set before the wait, so the running drain stops after its pass and no new one starts;
        // the final pass below then has the queues to itself.
        m_freed = true;
        if (m_drainer != std::this_thread::get_id()) m_cv.wait(lock, [&] { return !m_draining; });
        m_open = true;  // the gate ends open
    }
    run_pass();
    for (const StreamKey& k : m_spec.keys) m_pools.unbind_sink(k, this);
    for (auto& r : m_rings) r->interrupt();
}

bool Stream::is_open() const {
    std::lock_guard lock(m_mutex);
    return m_open;
}

bool Stream::freed() const {
    std::lock_guard lock(m_mutex);
    return m_freed;
}

void Stream::put_markers() {
    for (const StreamKey& k : m_spec.keys) m_pools.push(k, Bytes{});
}

void Stream::drain(bool filing) {
    std::unique_lock lock(m_mutex);
    while (m_draining) {
        if (!filing || m_drainer_files) {
            // Set under the mutex that the drainer holds when it decides to stop, so this item
            // cannot be missed.
            m_more = true;
            return;
        }
        // Another thread (opening the stream) is decoding: were it to decode until the queue is
        // empty it could race a fast device for ever, so it stops after its pass and this thread,
        // which files, goes on.
        m_hand_over = true;
        m_cv.wait(lock, [&] { return !m_draining; });
    }
    // Checked after the wait too, since close() or free() may have come meanwhile.
    if (!m_open || m_freed) return;
    m_draining = true;
    m_drainer_files = filing;
    m_hand_over = false;
    m_drainer = std::this_thread::get_id();
    for (;;) {
        // Cleared before the pass, so an item that arrives during it forces another one.
        m_more = false;
        lock.unlock();
        const bool took = run_pass();
        lock.lock();
        if (!m_open || m_freed || (!took && !m_more) || (!filing && m_hand_over)) break;
    }
    m_draining = false;
    m_drainer = std::thread::id();
    lock.unlock();
    m_cv.notify_all();
}

bool Stream::run_pass() {
    bool took = false;
    Bytes item;
    for (size_t i = 0; i < m_rings.size(); ++i) {
        if (!m_pools.pop_one(m_spec.keys[i], item)) continue;
        took = true;
        decode_item(i, item);
    }
    return took;
}

// With in_size 16, a 50-byte item gives 3 records and a torn tail of 2 bytes.
void Stream::decode_item(size_t port, const Bytes& item) {
    const size_t in_size = m_spec.in_size ? m_spec.in_size : 1;
    const size_t n = item.size() / in_size;
    const size_t tail = item.size() % in_size;
    if (tail) {
        ++m_torn[port].payloads;
        m_torn[port].bytes += tail;
    }
    if (n) m_rings[port]->append(item.data(), in_size, n, m_spec.decode);
}

}  // namespace vz::comm
