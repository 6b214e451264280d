// The stream component that the streaming blocks share: per port a bounded ring of fixed-size records,
// filled as frames arrive by cutting and decoding the streaming payloads that the pools file.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "vozid/comm/native/pools.h"

namespace vz::comm {

// How a block uses it (analog input samples, UART bytes, CAN records alike):
//
//   StreamSpec spec;
//   spec.in_size = 16;                 // payload bytes per record (8 channels of 2 bytes)
//   spec.record_size = 16;             // bytes kept per record
//   spec.bound = 1000000;              // records one port's ring holds at most
//   spec.decode = swap_16;             // optional: in_size bytes -> record_size bytes, n records at a time
//   spec.keys = {StreamKey::triple(183, 0, 0), ...};   // one port per key, in pass order
//   auto s = Stream::create(pools, spec);              // gate closed, nothing decoded yet
//   s->open();   ...   s->ring(i).take(out, n);   ...   s->close();   ...   s->free();
//
// Frames: the pools file a streaming frame under its key (the device port, chip select ... that the
// filing rules read from the payload head); the stream is bound to the pools' queues of its keys, so
// the queue of key i is port i's data queue, and scripts still see it in the streaming pool. With
// `routed_only`, frames of the keys' commands that fall under any other key (a port the block does not
// have) are dropped and counted by the pools instead of piling up.
//
// Decoding is event-driven: the thread that appends an item (the receiving thread, without the GIL)
// decodes it at once while the gate is open. With a backlog (items that came while the gate was
// closed, or several at once) it works in passes: one item per port per pass, ports in key order, so a
// backlog on one port does not hold up the others, and each port's items are decoded in arrival order.
// Only one thread decodes at a time; an item appended meanwhile is picked up by that thread's next
// pass. Nothing polls and no thread of its own runs: with the gate closed items wait in the queues.
//
// Records: a payload is cut into whole records of in_size bytes; a torn tail (len % in_size bytes) is
// dropped and counted, never decoded. An empty item decodes to nothing (a wake-up marker).
// Each ring keeps at most `bound` records; records that do not fit are dropped and counted, and
// take_overflow_report() says when a reader is told of them (OverflowEpisodes: the first read after a
// drop, then once more when the episode ends or at close).
//
// Gate and end (all idempotent, none waits for ever):
//   open()   lets decoding run and decodes the backlog on the calling thread (call without the GIL);
//   close()  stops decoding; waits at most for the pass in progress on another thread; a second
//            close, or a close before any open, returns at once;
//   free()   ends decoding for good: the last pass, if any, finishes, one more pass takes at most one
//            item per port, and the gate ends open; unbinds from the pools. A second free does nothing.
// Reads take what is there under the ring's lock, so two readers of one port never see one record
// twice and never fail between a count and a take; take_wait() waits (on a condition variable) for
// records that have not arrived yet, up to a deadline.

// Turns n whole records: in = n * in_size payload bytes, out = room for n * record_size bytes.
using DecodeFn = std::function<void(const uint8_t* in, uint8_t* out, size_t n)>;

struct StreamSpec {
    size_t in_size = 1;
    size_t record_size = 1;
    size_t bound = 1000000;
    DecodeFn decode;  // empty: records are copied as they stand (in_size must equal record_size)
    std::vector<StreamKey> keys;
    bool routed_only = true;
};

// A bounded FIFO of fixed-size records, stored in blocks that are allocated as it fills and given back
// as it drains, so a ring that a reader keeps empty costs one block whatever its bound.
class RecordRing {
public:
    RecordRing(size_t record_size, size_t bound);
    RecordRing(const RecordRing&) = delete;
    RecordRing& operator=(const RecordRing&) = delete;

    // Appends n records made from `in` (n * in_size bytes) by `decode` (or copied); those past the
    // bound are dropped and counted. Returns the number kept.
    size_t append(const uint8_t* in, size_t in_size, size_t n, const DecodeFn& decode);
    // Appends one record as it stands; false (and counted) when the ring is full.
    bool push(const uint8_t* record);
    // Copies up to `max` of the oldest records into `out` (room for max * record_size bytes) and
    // removes them. Returns how many.
    size_t take(uint8_t* out, size_t max);
    // As take, after waiting until `want` records are there (at most `max`) or the deadline passes.
    size_t take_wait(uint8_t* out, size_t max, size_t want, Clock::time_point deadline);
    // Waits, taking nothing, until `want` records are there, an interrupt, or the deadline; true when
    // they are there. Lets a caller wait in slices and take once at the end.
    bool wait_size(size_t want, Clock::time_point deadline);
    // Ends every take_wait now in progress.
    void interrupt();

    size_t size() const;
    size_t record_size() const { return m_record_size; }
    size_t bound() const { return m_bound; }
    uint64_t dropped() const;
    // The count of dropped records that a read reports now (with `at_close`, all not yet reported),
    // once; empty when there is nothing to report.
    std::optional<uint64_t> take_overflow_report(bool at_close = false);

private:
    uint8_t* slot_locked(size_t index);
    size_t take_locked(uint8_t* out, size_t max);

    const size_t m_record_size;
    const size_t m_bound;
    const size_t m_per_block;  // records per storage block
    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<std::unique_ptr<uint8_t[]>> m_blocks;
    std::unique_ptr<uint8_t[]> m_spare;  // one emptied block kept, so a steady stream does not allocate
    size_t m_head = 0;                   // records already taken from the first block
    size_t m_size = 0;
    OverflowEpisodes m_overflow;
    uint64_t m_interrupts = 0;
};

class Stream : public StreamSink, public std::enable_shared_from_this<Stream> {
public:
    static std::shared_ptr<Stream> create(DevicePools& pools, StreamSpec spec);
    ~Stream() override;

    void open();
    void close();
    void free();
    bool is_open() const;
    bool freed() const;
    // Appends one wake-up marker (an empty item) to every port's data queue, in key order.
    void put_markers();

    size_t ports() const { return m_rings.size(); }
    const StreamKey& key(size_t port) const { return m_spec.keys[port]; }
    RecordRing& ring(size_t port) { return *m_rings[port]; }
    const StreamSpec& spec() const { return m_spec; }
    // Payloads whose length was not a whole number of records, and the bytes dropped from them.
    uint64_t torn_payloads(size_t port) const { return m_torn[port].payloads.load(); }
    uint64_t torn_bytes(size_t port) const { return m_torn[port].bytes.load(); }

    void on_item(const StreamKey& key) override;

private:
    Stream(DevicePools& pools, StreamSpec spec);
    // Decodes what is queued. `filing`: called by the thread that files the items; an opener that
    // drains hands the work over to it at once, so opening returns while the device keeps streaming.
    void drain(bool filing);
    bool run_pass();
    void decode_item(size_t port, const Bytes& item);

    struct Torn {
        std::atomic<uint64_t> payloads{0};
        std::atomic<uint64_t> bytes{0};
    };

    DevicePools& m_pools;
    const StreamSpec m_spec;
    std::vector<std::unique_ptr<RecordRing>> m_rings;
    std::unique_ptr<Torn[]> m_torn;

    mutable std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_open = false;
    bool m_freed = false;
    bool m_draining = false;
    bool m_more = false;  // an item came while another thread was decoding
    bool m_drainer_files = false;  // the decoding thread is the one that files
    bool m_hand_over = false;      // the filing thread waits to take the decoding over
    std::thread::id m_drainer;
};

}  // namespace vz::comm
