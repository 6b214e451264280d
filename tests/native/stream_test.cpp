// Stream component: record rings (order, bound, overflow reports, a reader beside the filer), decoding
// order, torn payloads, the gate's idempotence, free during a pass, routing, and concurrent readers.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "vozid/comm/native/stream.h"

using namespace vz::comm;
using namespace std::chrono_literals;

namespace {

// Checks the path from a filed frame to the records a reader gets: DevicePools queues a payload
// under its StreamKey, an open Stream decodes it into the RecordRing for that key, and take or
// take_wait hands out whole records. The first tests drive a ring alone; the later ones create a
// Stream on their own pools and file frames into it. Decoding happens inside open() or the filing
// call, so single-threaded tests can check the ring as soon as either returns. Draining a ring
// empties it, so size checks come before it.
std::vector<uint8_t> take_all(RecordRing& r) {
    std::vector<uint8_t> out(r.size() * r.record_size());
    out.resize(r.take(out.data(), r.size()) * r.record_size());
    return out;
}

// Counts up from the given value and wraps after 255, so a lost or moved byte shows up in a
// comparison.
Bytes seq(uint8_t from, size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
    return b;
}

// Files an analog-input style frame: port and chip select, then the samples.
Filed file_ai(DevicePools& pools, uint8_t port, uint8_t cs, const Bytes& samples) {
    Bytes p{port, cs};
    p.insert(p.end(), samples.begin(), samples.end());
    return pools.file(183, p.data(), p.size(), Classifier{});
}

// Input and output records are both two bytes, so one sample pair gives one record. With decode
// left unset the tests expect the bytes unchanged in the ring. The default bound of 1000 is far
// above what the small tests file; the threaded ones pass a larger one.
StreamSpec two_byte_spec(std::vector<StreamKey> keys, size_t bound = 1000) {
    StreamSpec s;
    s.in_size = 2;
    s.record_size = 2;
    s.bound = bound;
    s.keys = std::move(keys);
    return s;
}

}  // namespace

// Sixty records fill two blocks of 21 and part of a third. The first take ends at record 24, past
// the first block boundary, and the drain crosses the second at record 42, so both reads must join
// blocks without a gap.
TEST(RecordRing, KeepsOrderAcrossBlocksAndGivesMemoryBack) {
    RecordRing r(3000, 100);  // 21 records per 64 KiB block
    Bytes in;
    for (int i = 0; i < 60; ++i) {
        Bytes rec(3000, static_cast<uint8_t>(i));
        in.insert(in.end(), rec.begin(), rec.end());
    }
    EXPECT_EQ(r.append(in.data(), 3000, 60, {}), 60u);
    std::vector<uint8_t> out(3000 * 25);
    ASSERT_EQ(r.take(out.data(), 25), 25u);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3000 * 24], 24);
    auto rest = take_all(r);
    ASSERT_EQ(rest.size(), 35u * 3000);
    EXPECT_EQ(rest[0], 25);
    EXPECT_EQ(rest.back(), 59);
    EXPECT_EQ(r.size(), 0u);
    EXPECT_EQ(r.append(in.data(), 3000, 1, {}), 1u);  // usable again after draining
    EXPECT_EQ(take_all(r)[0], 0);
}

TEST(RecordRing, BoundDropsTheNewestAndCountsThem) {
    RecordRing r(1, 10);
    Bytes in = seq(0, 25);
    EXPECT_EQ(r.append(in.data(), 1, 25, {}), 10u);
    EXPECT_EQ(r.dropped(), 15u);
    uint8_t out[10];
    r.take(out, 2);
    EXPECT_EQ(out[0], 0);  // the newest were dropped, the oldest kept
    // Taking 2 of 10 left room for 2, so 3 of these 5 are dropped and the total goes from 15 to
    // 18.
    EXPECT_EQ(r.append(in.data(), 1, 5, {}), 2u);
    EXPECT_EQ(r.dropped(), 18u);
}

// A script of appends, takes (each followed by the read's report) and closes, and the count that each
// read or close reports (0: none).
TEST(RecordRing, OverflowIsReportedAtTheFirstReadThenWhenTheEpisodeEnds) {
    struct Op {
        char what;  // 'a' append n, 't' take n then report, 'c' report at close
        size_t n;
    };
    struct Case {
        const char* name;
        size_t bound;
        std::vector<Op> ops;
        std::vector<uint64_t> reports;
    };
    const Case cases[] = {
        {"a partial reader is told at once, then of the rest at the end",
         10, {{'a', 25}, {'t', 2}, {'a', 5}, {'t', 1}, {'t', 5}, {'c', 0}}, {15, 0, 3, 0}},
        {"a read that ends the episode tells once", 4, {{'a', 6}, {'t', 4}, {'c', 0}}, {2, 0}},
        {"draining exactly to half ends the episode",
         10, {{'a', 12}, {'t', 1}, {'a', 2}, {'t', 5}, {'a', 6}, {'t', 0}}, {2, 1, 1}},
        {"a bound of one", 1, {{'a', 2}, {'t', 1}, {'a', 2}, {'t', 0}, {'t', 1}}, {1, 1, 0}},
        {"close tells what no read did", 4, {{'a', 6}, {'c', 0}, {'c', 0}, {'t', 4}}, {2, 0, 0}},
        {"close tells the drops after the first warning",
         4, {{'a', 6}, {'t', 1}, {'a', 2}, {'t', 0}, {'c', 0}}, {2, 0, 1}},
        {"drops after the episode ended start a new one",
         4, {{'a', 5}, {'t', 4}, {'a', 5}, {'t', 1}, {'t', 1}, {'t', 2}}, {1, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordRing r(1, c.bound);
        Bytes in(64), out(64);
        std::vector<uint64_t> got;
        uint64_t dropped = 0;
        for (const Op& op : c.ops) {
            if (op.what == 'a') {
                // The ring's return value gives the expected loss, so the total can be checked at
                // the end. Reporting an overflow must not reset dropped().
                dropped += op.n - r.append(in.data(), 1, op.n, {});
                continue;
            }
            if (op.what == 't') r.take(out.data(), op.n);
            // An absent report becomes 0, which keeps one entry in got for each read or close and
            // lets the lists be compared by position.
            got.push_back(r.take_overflow_report(op.what == 'c').value_or(0));
        }
        EXPECT_EQ(got, c.reports);
        EXPECT_EQ(r.dropped(), dropped);
    }
}

TEST(RecordRing, TakeWaitReturnsWhenEnoughArriveOrAtTheDeadline) {
    RecordRing r(1, 100);
    uint8_t out[8];
    auto t0 = Clock::now();
    // The arguments after the buffer are the most records to take and the fewest worth waking for.
    // Nothing is appended here, so the call has to run to its deadline and return 0.
    EXPECT_EQ(r.take_wait(out, 8, 1, Clock::now() + 30ms), 0u);
    // Five milliseconds less than the deadline, to leave some slack in the timing.
    EXPECT_GE(Clock::now() - t0, 25ms);
    std::thread feeder([&] {
        std::this_thread::sleep_for(20ms);
        const uint8_t b[2] = {7, 8};
        r.append(b, 1, 2, {});
    });
    t0 = Clock::now();
    // Asks for at least 2 with room for 8, so it must return on the feeder's append. Finishing
    // within 2 s shows that it did not sit out the 5 s deadline.
    EXPECT_EQ(r.take_wait(out, 8, 2, Clock::now() + 5s), 2u);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(out[1], 8);
    feeder.join();
}

// The receiving side appends at full speed while a reader takes: records of three copies of their
// number, across block boundaries (2730 records of 24 bytes to a block) as blocks come and go.
TEST(RecordRing, ReaderTakingWhileAFilerAppendsGetsEveryRecordOnceInOrderWhole) {
    constexpr uint64_t k_total = 200000;
    constexpr size_t k_rec = 3 * sizeof(uint64_t);
    // The bound equals the number of records filed, so the ring cannot overflow however far the
    // reader falls behind, and any missing record is a real loss.
    RecordRing r(k_rec, k_total);
    std::atomic<bool> filed{false};
    std::thread filer([&] {
        uint64_t batch[7 * 3];
        for (uint64_t next = 0; next < k_total;) {
            // At most 7 records, which is what batch holds, and never beyond k_total.
            const size_t n = std::min<uint64_t>(1 + next % 7, k_total - next);
            for (size_t i = 0; i < n; ++i) batch[3 * i] = batch[3 * i + 1] = batch[3 * i + 2] = next + i;
            next += r.append(reinterpret_cast<const uint8_t*>(batch), k_rec, n, {});
        }
        filed = true;
    });
    uint64_t expect = 0, bad = 0;
    std::vector<uint64_t> buf(3 * 64);
    for (size_t round = 0;; ++round) {
        // Read before the take on purpose. If the flag was already set and the take still finds
        // nothing, the ring is drained; reading it afterwards could miss records appended between
        // an empty take and the flag.
        const bool last = filed;
        // Between 1 and 64 records, the capacity of buf, so reads end at varying places within a
        // block.
        const size_t n = r.take(reinterpret_cast<uint8_t*>(buf.data()), 1 + round % 64);
        for (size_t i = 0; i < n; ++i, ++expect)
            if (buf[3 * i] != expect || buf[3 * i + 1] != expect || buf[3 * i + 2] != expect) ++bad;
        if (!n && last) break;
    }
    filer.join();
    EXPECT_EQ(expect, k_total);
    EXPECT_EQ(bad, 0u);
    EXPECT_EQ(r.dropped(), 0u);
}

TEST(Stream, GateHoldsItemsThenDecodesOneItemPerPortPerPass) {
    DevicePools pools;
    const auto k0 = StreamKey::triple(183, 0, 0), k1 = StreamKey::triple(183, 0, 1);
    std::vector<std::pair<int, uint8_t>> order;  // (port, first byte) in decoding order
    auto spec = two_byte_spec({k0, k1});
    spec.decode = [&](const uint8_t* in, uint8_t* out, size_t n) {
        // The callback sees only sample bytes, not the port, so the second byte carries it: 100
        // for chip select 1, 0 for chip select 0.
        order.emplace_back(in[1] >= 100 ? 1 : 0, in[0]);
        std::memcpy(out, in, n * 2);
    };
    auto s = Stream::create(pools, spec);
    file_ai(pools, 0, 0, {1, 0});
    file_ai(pools, 0, 0, {2, 0});
    file_ai(pools, 0, 0, {3, 0});
    file_ai(pools, 0, 1, {4, 100});
    // One marker goes into each queue, which is why k0 holds 4 items below: three frames and the
    // marker.
    s->put_markers();
    file_ai(pools, 0, 1, {5, 100});
    EXPECT_EQ(pools.size(k0), 4u);  // the gate is closed: nothing decoded
    EXPECT_EQ(s->ring(0).size(), 0u);
    s->open();
    using P = std::pair<int, uint8_t>;
    // A marker decodes to nothing but uses up its key's turn. In the second pass k0 gives 2 while
    // k1 meets its marker, so 5 comes only in the third pass, after 3.
    EXPECT_EQ(order, (std::vector<P>{{0, 1}, {1, 4}, {0, 2}, {0, 3}, {1, 5}}));  // markers skipped
    EXPECT_EQ(pools.size(k0), 0u);
    file_ai(pools, 0, 0, {6, 0});  // with the gate open, decoded as it is filed
    EXPECT_EQ(s->ring(0).size(), 4u);
    EXPECT_EQ(take_all(s->ring(0)), (std::vector<uint8_t>{1, 0, 2, 0, 3, 0, 6, 0}));
}

// Records are 16 bytes, so 35 bytes give 2 records and a tail of 3. The tail is not kept to be
// joined to the next payload: the 16 bytes filed afterwards make exactly one more record.
TEST(Stream, TornTailIsDroppedAndCountedWholeRecordsKept) {
    struct Case {
        const char* name;
        Bytes samples;
        size_t kept, torn_bytes;
    };
    const Case cases[] = {{"whole", seq(0, 32), 2, 0},
                          {"torn", seq(0, 35), 2, 3},
                          {"only_tail", seq(0, 15), 0, 15},
                          {"empty", {}, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DevicePools pools;
        StreamSpec spec;
        spec.in_size = spec.record_size = 16;
        spec.keys = {StreamKey::triple(183, 0, 0)};
        auto s = Stream::create(pools, spec);
        s->open();
        file_ai(pools, 0, 0, c.samples);
        EXPECT_EQ(s->ring(0).size(), c.kept);
        EXPECT_EQ(s->torn_bytes(0), c.torn_bytes);
        EXPECT_EQ(s->torn_payloads(0), c.torn_bytes ? 1u : 0u);
        file_ai(pools, 0, 0, seq(100, 16));  // decoding goes on after a torn payload
        EXPECT_EQ(s->ring(0).size(), c.kept + 1);
    }
}

// The stream has a ring for port 0, chip select 0 only. Other frames of command 183 are refused
// and counted instead of piling up in a queue that nobody drains.
TEST(Stream, FramesForPortsWithoutARingAreDroppedNotKept) {
    DevicePools pools;
    auto s = Stream::create(pools, two_byte_spec({StreamKey::triple(183, 0, 0)}));
    EXPECT_EQ(file_ai(pools, 0, 1, {1, 2}), Filed::Unrouted);
    EXPECT_EQ(file_ai(pools, 3, 0, {1, 2}), Filed::Unrouted);
    EXPECT_EQ(file_ai(pools, 0, 0, {1, 2}), Filed::Streaming);
    EXPECT_EQ(pools.stats().unrouted, 2u);
    EXPECT_EQ(pools.size(StreamKey::triple(183, 0, 1)), 0u);
    Bytes uart{1, 0, 9};  // other commands are not affected
    EXPECT_EQ(pools.file(129, uart.data(), uart.size(), Classifier{}), Filed::Streaming);
}

TEST(Stream, GateIsIdempotentAndNeverWaitsForEver) {
    DevicePools pools;
    auto s = Stream::create(pools, two_byte_spec({StreamKey::triple(183, 0, 0)}));
    auto t0 = Clock::now();
    s->close();  // before any open
    s->close();
    s->open();
    s->open();
    EXPECT_TRUE(s->is_open());
    file_ai(pools, 0, 0, {1, 2});
    EXPECT_EQ(s->ring(0).size(), 1u);
    s->close();
    s->close();
    EXPECT_FALSE(s->is_open());
    s->free();
    s->free();
    EXPECT_TRUE(s->is_open());  // a freed stream's gate ends open
    s->close();
    s->open();
    // The whole sequence of repeated closes, opens and frees must finish quickly; a call that
    // waited for a pass that never comes would exceed this or hang.
    EXPECT_LT(Clock::now() - t0, 1s);
    // The gate reads as open after free, yet the ring must stay at 1 record, so is_open() alone
    // does not tell whether a stream still decodes.
    file_ai(pools, 0, 0, {3, 4});  // freed: nothing decoded any more
    EXPECT_EQ(s->ring(0).size(), 1u);
}

TEST(Stream, FreeRunsOnePassForWhatWasQueued) {
    DevicePools pools;
    auto s = Stream::create(pools, two_byte_spec({StreamKey::triple(183, 0, 0)}));
    file_ai(pools, 0, 0, {1, 2});
    file_ai(pools, 0, 0, {3, 4});
    s->free();  // the gate was never opened: one pass takes one item
    EXPECT_EQ(take_all(s->ring(0)), (std::vector<uint8_t>{1, 2}));
    // The second frame stays queued in the pool, while the ring of the freed stream can still be
    // read.
    EXPECT_EQ(pools.size(StreamKey::triple(183, 0, 0)), 1u);
}

// A filing thread streams at full speed while the gate is closed, opened and freed under it.
TEST(Stream, CloseAndFreeDuringPassesFromAnotherThread) {
    DevicePools pools;
    // Frames pile up while the gate is closed. The large queue and ring bounds leave room for
    // them, since a drop in either would break the check for consecutive numbers at the end.
    pools.set_default_queue_capacity(1 << 20);
    const auto key = StreamKey::triple(183, 0, 0);
    auto s = Stream::create(pools, two_byte_spec({key}, 1 << 24));
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> filed{0};
    std::thread filer([&] {
        while (!stop) {
            // Only this thread changes filed, so loading it and incrementing it later cannot skip
            // or repeat a number.
            uint32_t n = filed.load();
            file_ai(pools, 0, 0, {static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
            ++filed;
        }
    });
    for (int i = 0; i < 200; ++i) {
        s->open();
        std::this_thread::yield();
        s->close();
        EXPECT_FALSE(s->is_open());
        const size_t before = s->ring(0).size();
        std::this_thread::sleep_for(50us);
        EXPECT_EQ(s->ring(0).size(), before);  // closed means no decoding, right after close returns
    }
    s->open();
    std::this_thread::sleep_for(5ms);
    s->free();
    // The filer is still running here, so an unchanged size after the sleep shows that free()
    // itself stopped the decoding.
    const size_t after_free = s->ring(0).size();
    std::this_thread::sleep_for(5ms);
    stop = true;
    filer.join();
    EXPECT_EQ(s->ring(0).size(), after_free);
    // Every decoded record is in filing order, none twice.
    auto all = take_all(s->ring(0));
    for (size_t i = 2; i < all.size(); i += 2) {
        uint16_t prev = static_cast<uint16_t>(all[i - 2] << 8 | all[i - 1]);
        uint16_t cur = static_cast<uint16_t>(all[i] << 8 | all[i + 1]);
        // The cast keeps the comparison valid when the 16-bit number wraps: 65535 is followed by
        // 0.
        ASSERT_EQ(static_cast<uint16_t>(prev + 1), cur) << i;
    }
}

TEST(Stream, TwoReadersNeverSeeOneRecordTwiceNorLoseOne) {
    DevicePools pools;
    const auto key = StreamKey::triple(183, 0, 0);
    auto s = Stream::create(pools, two_byte_spec({key}, 1 << 20));
    s->open();
    constexpr int k_total = 60000;  // below 65536: values are unique
    std::atomic<bool> done{false};
    // One list for each reader, sized before the threads start, so they need no lock; the lists
    // are read only after both joins.
    std::vector<std::vector<uint16_t>> got(2);
    auto reader = [&](int id) {
        uint8_t buf[2 * 64];
        for (;;) {
            size_t n = s->ring(0).take_wait(buf, 64, 1, Clock::now() + 2ms);
            for (size_t i = 0; i < n; ++i) got[id].push_back(static_cast<uint16_t>(buf[2 * i] << 8 | buf[2 * i + 1]));
            if (!n && done) break;
        }
    };
    std::thread r0(reader, 0), r1(reader, 1);
    // Four records to a payload, and 60000 divides by 4, so the last payload ends exactly at
    // k_total.
    for (int i = 0; i < k_total; i += 4) {
        Bytes b;
        for (int j = i; j < i + 4; ++j) {
            b.push_back(static_cast<uint8_t>(j >> 8));
            b.push_back(static_cast<uint8_t>(j));
        }
        file_ai(pools, 0, 0, b);
    }
    done = true;
    r0.join();
    r1.join();
    std::vector<int> seen(k_total);
    for (auto& v : got)
        for (uint16_t x : v) ++seen[x];
    // The sum catches a lost or extra record, and the tally below shows which value it was.
    EXPECT_EQ(got[0].size() + got[1].size(), static_cast<size_t>(k_total));
    for (int x = 0; x < k_total; ++x) ASSERT_EQ(seen[x], 1) << x;
    for (auto& v : got)  // each reader sees its share in arrival order
        for (size_t i = 1; i < v.size(); ++i) ASSERT_LT(v[i - 1], v[i]);
}
