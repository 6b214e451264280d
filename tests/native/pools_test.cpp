// Device pools: filing rules and keys, bounded queues, echo waits and hooks, interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "vozid/comm/native/pools.h"
#include "turn_kit.h"

using namespace vz::comm;
using namespace std::chrono_literals;

namespace {

struct FileCase {
    const char* name;
    uint32_t cmd;
    Bytes payload;
    Filed filed;
    std::optional<int64_t> echo_key;     // where an echo lands
    std::optional<StreamKey> stream_key; // where a streaming item lands
    Bytes stored;                        // the reply, item or answer stored
};

const FileCase k_file_cases[] = {
    {"motion_key", 208, {1, 0x27, 2, 0}, Filed::Echo, int64_t{0x020127D0}, {}, {1, 0x27, 2, 0}},
    {"motion_key_negative", 208, {1, 0x27, 0x81}, Filed::Echo, int64_t{int32_t(0x810127D0u)}, {}, {1, 0x27, 0x81}},
    {"uart_pair", 129, {2, 0, 0x41, 0x42}, Filed::Streaming, {}, StreamKey::pair(129, 2), {0x41, 0x42}},
    {"ai_triple", 183, {3, 1, 9, 8}, Filed::Streaming, {}, StreamKey::triple(183, 3, 1), {9, 8}},
    {"ai_variable_ignores_head", 190, {7, 7, 5}, Filed::Streaming, {}, StreamKey::triple(190, 0, 0), {5}},
    {"can_bare_without_head", 49, {0, 1, 0xAA}, Filed::Streaming, {}, StreamKey::bare(49), {0xAA}},
    {"ao_dropped_on_arrival", 8265, {0, 1, 2}, Filed::Ignored, {}, {}, {}},
    {"monitoring_whole_payload", 211, {0, 1, 2}, Filed::Streaming, {}, StreamKey::bare(211), {0, 1, 2}},
    {"unknown_code_is_echo", 0x1234, {5}, Filed::Echo, int64_t{0x1234}, {}, {5}},
    {"discovery_answer", 252, {1, 10, 20}, Filed::Broadcast, {}, {}, {10, 20}},
    {"discovery_not_answer", 252, {0, 10, 20}, Filed::Ignored, {}, {}, {}},
    {"short_motion", 208, {1, 2}, Filed::TooShort, {}, {}, {}},
    {"short_ai", 183, {1}, Filed::TooShort, {}, {}, {}},
    {"short_uart", 129, {}, Filed::TooShort, {}, {}, {}},
    {"short_discovery", 253, {}, Filed::TooShort, {}, {}, {}},
};

}  // namespace

TEST(PoolsFile, KeysAndItems) {
    for (const auto& c : k_file_cases) {
        SCOPED_TRACE(c.name);
        DevicePools pools;
        EXPECT_EQ(pools.file(c.cmd, c.payload.data(), c.payload.size(), Classifier{}), c.filed);
        if (c.echo_key) {
            EXPECT_EQ(pools.take_echo(*c.echo_key), c.stored);
        } else {
            EXPECT_TRUE(pools.echo_keys().empty());
        }
        if (c.stream_key) {
            EXPECT_EQ(pools.pop(*c.stream_key, 10, Clock::now()), std::vector<Bytes>{c.stored});
        } else {
            EXPECT_TRUE(pools.stream_keys().empty());
        }
        if (c.filed == Filed::Broadcast) {
            EXPECT_EQ(pools.snapshot_bcst(c.cmd), std::vector<Bytes>{c.stored});
        }
        EXPECT_EQ(pools.stats().too_short, c.filed == Filed::TooShort ? 1u : 0u);
    }
}

TEST(PoolsFile, LatestReplyWinsAndAnswersAreDistinct) {
    DevicePools pools;
    Bytes a{1}, b{2}, ans{1, 7};
    pools.file(100, a.data(), 1, {});
    pools.file(100, b.data(), 1, {});
    EXPECT_EQ(pools.take_echo(100), b);
    EXPECT_FALSE(pools.take_echo(100));
    pools.file(252, ans.data(), 2, {});
    pools.file(252, ans.data(), 2, {});
    EXPECT_EQ(pools.snapshot_bcst(252).size(), 1u);
    pools.clear_bcst(252);
    EXPECT_TRUE(pools.snapshot_bcst(252).empty());
}

TEST(PoolsFile, ClassifierListsAreData) {
    // A command moved into the streaming list is queued, not echoed.
    DevicePools pools;
    Classifier cls;
    cls.streaming.push_back(77);
    Bytes p{1, 2};
    EXPECT_EQ(pools.file(77, p.data(), 2, cls), Filed::Streaming);
    EXPECT_EQ(pools.size(StreamKey::bare(77)), 1u);
    EXPECT_EQ(pools.size(StreamKey::pair(77, 1)), 0u);
}

// The queues follow the stream rings' rule: told at the first read, then once more at half.
TEST(PoolsQueue, BoundedAndOverflowToldAtTheFirstReadThenAtHalf) {
    DevicePools pools;
    const StreamKey key = StreamKey::bare(211);
    pools.set_queue_capacity(key, 4);
    Bytes p{9};
    for (int i = 0; i < 7; ++i) pools.file(211, p.data(), 1, {});
    EXPECT_EQ(pools.size(key), 4u);
    EXPECT_EQ(pools.dropped(key), 3u);
    pools.pop(key, 1, Clock::now());
    EXPECT_EQ(pools.take_overflow_notice(key), 3u);  // at once, though above half
    pools.file(211, p.data(), 1, {});
    pools.file(211, p.data(), 1, {});
    EXPECT_FALSE(pools.take_overflow_notice(key));  // told once; the new drop waits for the end
    Bytes out;
    pools.pop_one(key, out);
    pools.pop_one(key, out);                        // 2 left: at half, the episode ends
    EXPECT_EQ(pools.take_overflow_notice(key), 1u);
    pools.file(211, p.data(), 1, {});
    pools.file(211, p.data(), 1, {});
    pools.file(211, p.data(), 1, {});
    EXPECT_EQ(pools.take_overflow_notice(key, true), 1u);  // a new episode, told at close
    EXPECT_FALSE(pools.take_overflow_notice(key));
    EXPECT_EQ(pools.stats().stream_dropped, 5u);
}

TEST(PoolsQueue, BoundedInAllWhateverTheKeys) {
    // A device sending under every 16-bit key gets as many queues as the bound allows, no more.
    DevicePools pools;
    for (uint32_t k = 0; k < 70000; ++k) pools.push(StreamKey::pair(129, static_cast<int32_t>(k)), Bytes{1});
    EXPECT_EQ(pools.stream_keys().size(), k_max_stream_keys);
    EXPECT_EQ(pools.stats().stream_dropped, 70000u - k_max_stream_keys);
    // A key that exists still takes items.
    EXPECT_TRUE(pools.push(StreamKey::pair(129, 0), Bytes{2}));

    // Large items stop at the byte bound; taking them out makes room again.
    DevicePools big;
    const StreamKey key = StreamKey::bare(211);
    const Bytes item(1 << 20, 7);
    size_t kept = 0;
    while (big.push(key, item)) ++kept;
    EXPECT_EQ(kept, k_max_stream_bytes / (item.size() + k_stream_item_overhead));
    EXPECT_FALSE(big.push(StreamKey::bare(212), item));
    big.pop(key, 2, Clock::now());
    EXPECT_TRUE(big.push(StreamKey::bare(212), item));
}

TEST(PoolsQueue, PopWaitsForFirstItemOrDeadline) {
    DevicePools pools;
    const StreamKey key = StreamKey::pair(129, 1);
    auto t0 = Clock::now();
    EXPECT_TRUE(pools.pop(key, 5, t0 + 30ms).empty());
    EXPECT_GE(Clock::now() - t0, 30ms);
    std::thread feeder([&] {
        std::this_thread::sleep_for(20ms);
        Bytes p{1, 0, 5, 6};
        pools.file(129, p.data(), p.size(), {});
    });
    auto got = pools.pop(key, 5, Clock::now() + 5s);
    feeder.join();
    EXPECT_EQ(got, std::vector<Bytes>{Bytes({5, 6})});
}

TEST(PoolsEcho, WaitWakesOnFilingAndOnInterrupt) {
    DevicePools pools;
    std::thread feeder([&] {
        std::this_thread::sleep_for(20ms);
        Bytes p{0, 1};
        pools.file(150, p.data(), 2, {});
    });
    auto t0 = Clock::now();
    auto got = pools.wait_echo(150, t0 + 5s);
    feeder.join();
    EXPECT_EQ(got, Bytes({0, 1}));
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_FALSE(pools.wait_echo(150, Clock::now() + 20ms));

    std::thread stopper([&] {
        std::this_thread::sleep_for(20ms);
        pools.interrupt_waits();
    });
    t0 = Clock::now();
    EXPECT_FALSE(pools.wait_echo(151, Clock::time_point::max()));
    stopper.join();
    EXPECT_LT(Clock::now() - t0, 2s);
}

TEST(PoolsEcho, WaiterHooksRunOnceWithoutLock) {
    DevicePools pools;
    struct Ctx {
        DevicePools* pools;
        std::atomic<int> calls{0};
        bool saw_reply = false;
    } ctx{&pools};
    // The hook reads the pool: it must run with no pool lock held.
    auto hook = [](void* p) -> bool {
        auto* c = static_cast<Ctx*>(p);
        c->saw_reply = c->pools->peek_echo(160).has_value();
        ++c->calls;
        return true;
    };
    pools.register_waiter(160, hook, &ctx);
    Bytes p{1};
    pools.file(161, p.data(), 1, {});
    EXPECT_EQ(ctx.calls, 0);
    pools.file(160, p.data(), 1, {});
    pools.file(160, p.data(), 1, {});
    EXPECT_EQ(ctx.calls, 1);
    EXPECT_TRUE(ctx.saw_reply);
    // Already there: runs at once. Removed before filing: never runs.
    pools.register_waiter(160, hook, &ctx);
    EXPECT_EQ(ctx.calls, 2);
    pools.take_echo(160);
    uint64_t id = pools.register_waiter(160, hook, &ctx);
    EXPECT_TRUE(pools.unregister_waiter(id));
    pools.file(160, p.data(), 1, {});
    EXPECT_EQ(ctx.calls, 2);
}

TEST(PoolsEcho, UnregisterWaitsForRunningHook) {
    DevicePools pools;
    struct Ctx {
        std::atomic<bool> started{false}, finished{false};
    } ctx;
    auto slow = [](void* p) -> bool {
        auto* c = static_cast<Ctx*>(p);
        c->started = true;
        std::this_thread::sleep_for(50ms);
        c->finished = true;
        return true;
    };
    uint64_t id = pools.register_waiter(170, slow, &ctx);
    std::thread filer([&] {
        Bytes p{1};
        pools.file(170, p.data(), 1, {});
    });
    while (!ctx.started) std::this_thread::yield();
    EXPECT_FALSE(pools.unregister_waiter(id));
    EXPECT_TRUE(ctx.finished);  // ctx may be freed now
    filer.join();
}

// One reply wakes two waiters in one go; the first one's hook is slow to return (it waits for something
// the thread that removes the second hook holds, as a hook that takes the GIL does). The removal waits
// for no hook but its own: the second hook, not yet begun, never runs, and its ctx may be freed at once.
TEST(PoolsEcho, UnregisterWaitsForNoOtherHookOfItsBatch) {
    DevicePools pools;
    struct Slow {
        std::atomic<bool> started{false}, release{false};
    } slow;
    std::atomic<int> fast_calls{0};
    pools.register_waiter(175, [](void* p) {
        auto* s = static_cast<Slow*>(p);
        s->started = true;
        while (!s->release) std::this_thread::yield();
        return true;
    }, &slow);
    const uint64_t fast = pools.register_waiter(175, [](void* p) {
        ++*static_cast<std::atomic<int>*>(p);
        return true;
    }, &fast_calls);
    std::thread filer([&] {
        Bytes p{1};
        pools.file(175, p.data(), 1, {});
    });
    while (!slow.started) std::this_thread::yield();
    std::atomic<bool> removed{false};
    std::thread remover([&] {
        EXPECT_TRUE(pools.unregister_waiter(fast));
        removed = true;
    });
    const auto until = Clock::now() + 2s;
    while (!removed && Clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(removed) << "the removal waited for another hook of the batch";
    slow.release = true;  // whatever happened, nothing is left waiting
    remover.join();
    filer.join();
    EXPECT_EQ(fast_calls, 0);
}

TEST(PoolsEcho, InterruptRunsEveryEchoAndTurnHook) {
    DevicePools pools;
    int woken = 0;
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    pools.register_waiter(9, bump, &woken);
    ASSERT_NE(try_take_turn(pools, 10), 0u);
    pools.register_turn_waiter(10, pools.queue_turn(10).ticket, bump, &woken);
    EXPECT_EQ(woken, 0);
    pools.interrupt_waits();
    EXPECT_EQ(woken, 2);
    Bytes p{1};
    pools.file(9, p.data(), 1, {});
    EXPECT_EQ(woken, 2);  // the hooks ran once
}

// A wait or hook given the interrupt count read before an interrupt (the caller looked at its link, then
// the link ended, then it waited) ends or runs at once, whatever it waits for.
TEST(PoolsInterrupt, AnInterruptBetweenTheLookAndTheWaitIsNotMissed) {
    DevicePools pools;
    ASSERT_NE(try_take_turn(pools, 2), 0u);
    const uint64_t queued = pools.queue_turn(2).ticket;
    const uint64_t owing = try_take_turn(pools, 3);
    ASSERT_TRUE(pools.begin_send(3, owing, 10s));
    pools.end_send(3, owing, true, Clock::now());
    pools.give_turn(3, owing);
    ASSERT_EQ(pools.owed(3), 1u);

    const uint64_t since = pools.interrupts();
    pools.interrupt_waits();
    const auto t0 = Clock::now();
    const auto later = t0 + 10s;
    EXPECT_FALSE(pools.wait_echo(1, later, since));
    EXPECT_FALSE(pools.wait_turn(2, queued, later, since));
    EXPECT_FALSE(pools.wait_owed(3, later, since));
    int woken = 0;
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    pools.register_waiter(1, bump, &woken, since);
    pools.register_turn_waiter(2, queued, bump, &woken, since);
    pools.register_owed_waiter(3, bump, &woken, since);
    EXPECT_EQ(woken, 3);
    EXPECT_LT(Clock::now() - t0, 5s);
    // Counted from now, the same waits wait.
    EXPECT_FALSE(pools.wait_echo(1, Clock::now() + 20ms));
    pools.register_waiter(1, bump, &woken);
    EXPECT_EQ(woken, 3);
}
