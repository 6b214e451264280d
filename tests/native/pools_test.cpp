// Device pools: filing rules and keys, bounded queues, echo waits and hooks, per-key turns.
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

TEST(PoolsTurn, ExchangesUnderOneKeyTakeTurns) {
    DevicePools pools;
    std::atomic<int> inside{0}, overlap{0};
    auto worker = [&](int64_t key) {
        for (int i = 0; i < 200; ++i) {
            TurnGuard turn(pools, key);
            if (++inside > 1) ++overlap;
            std::this_thread::yield();
            --inside;
        }
    };
    std::thread a(worker, 5), b(worker, 5), c(worker, 5);
    a.join();
    b.join();
    c.join();
    EXPECT_EQ(overlap, 0);

    // Other keys are not held up; a held key times out; a hook runs when the turn reaches its ticket.
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    const uint64_t held = pools.try_take_turn(1);
    EXPECT_TRUE(held);
    EXPECT_TRUE(pools.try_take_turn(2));
    EXPECT_FALSE(pools.try_take_turn(1));
    EXPECT_FALSE(take_turn(pools, 1, Clock::now() + 10ms));
    const auto queued = pools.queue_turn(1);
    ASSERT_FALSE(queued.held);
    int woken = 0;
    pools.register_turn_waiter(1, queued.ticket, bump, &woken);
    EXPECT_EQ(woken, 0);
    pools.give_turn(1, held);
    EXPECT_EQ(woken, 1);
    EXPECT_TRUE(pools.holds_turn(1, queued.ticket));

    // A waiter that registers once its turn has come (it came between its look and its registration)
    // is woken at once, never left waiting for a give that will not come.
    int early = 0;
    pools.register_turn_waiter(1, queued.ticket, bump, &early);
    EXPECT_EQ(early, 1);
    pools.give_turn(1, queued.ticket);
    EXPECT_EQ(early, 1);
}

// Turns go in the order they were asked for: a turn given back goes to the first in line, never to one
// that asks again at once; a place left mid-line, or whose lease ran out in line, holds nobody up.
TEST(PoolsTurn, TurnsGoInTheOrderAsked) {
    DevicePools pools;
    const uint64_t first = pools.try_take_turn(7);
    ASSERT_NE(first, 0u);
    std::vector<uint64_t> line;
    for (int i = 0; i < 4; ++i) line.push_back(pools.queue_turn(7).ticket);
    const uint64_t late = pools.queue_turn(7, Clock::now() + 20ms).ticket;  // a loop that stopped running
    const uint64_t last = pools.queue_turn(7).ticket;
    EXPECT_EQ(pools.try_take_turn(7), 0u);  // someone is in line: no jumping it
    pools.give_turn(7, line[1]);            // leaves mid-line
    std::this_thread::sleep_for(30ms);
    pools.give_turn(7, first);
    EXPECT_EQ(pools.try_take_turn(7), 0u);  // handed straight on, never free in between
    for (uint64_t t : {line[0], line[2], line[3], last}) {
        ASSERT_TRUE(pools.holds_turn(7, t));
        EXPECT_EQ(pools.turn_place(7, late), DevicePools::Place::Gone) << "skipped once out of time";
        pools.give_turn(7, t);
    }
    EXPECT_NE(pools.try_take_turn(7), 0u);

    // Threads waiting in line are served first come, first served.
    DevicePools p2;
    const uint64_t holder = p2.try_take_turn(3);
    std::mutex m;
    std::vector<int> order, served;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        const auto q = p2.queue_turn(3);
        order.push_back(i);
        threads.emplace_back([&, i, q] {
            ASSERT_TRUE(p2.wait_turn(3, q.ticket, Clock::now() + 10s));
            {
                std::lock_guard lock(m);
                served.push_back(i);
            }
            p2.give_turn(3, q.ticket);
        });
    }
    std::this_thread::sleep_for(20ms);
    p2.give_turn(3, holder);
    for (auto& t : threads) t.join();
    EXPECT_EQ(served, order);
}

// An exchange's history under one key, one step a letter: T takes the turn, S records a request
// written, R one refused before its first byte, G gives the turn back; e is a reply filed and stored
// (then taken), o one filed and dropped as owed; W waits until what is owed has lapsed. Requests here
// are owed for 200 ms.
struct OwedCase {
    const char* name;
    const char* steps;
    uint32_t owed_after;
};

const OwedCase k_owed_cases[] = {
    {"gave_up_replies_come_between_exchanges", "TSSSG ooo", 0},
    {"gave_up_replies_come_while_the_next_waits", "TSSSG T ooo S e G", 0},
    {"answered_exchange_owes_its_resend", "TSS e G", 1},
    {"resend_reply_comes_before_the_next_sends", "TSS e G T o S e G", 0},
    // One owed reply that comes while the next exchange waits: nothing is handed on.
    {"one_owed_reply_settles_and_nothing_is_left", "TSG T o S e G", 0},
    // The device never answered: its time passes, and the next exchange's first reply is its own.
    {"never_answered_lapses", "TSSSG T W S e G", 0},
    {"never_answered_partly", "TSSSG T o W S e G", 0},
    {"slow_device_goes_on_in_order", "TSS e G T o S e G TSS e G T o S e G", 0},
    {"refused_write_owes_nothing", "T R G", 0},
    {"refused_resend_owes_nothing", "TS R e G", 0},
    {"no_send_owes_nothing", "TG e", 0},
    // Out of bounds: a reply later than its time is nobody's, and stays until the next exchange drops it.
    {"reply_after_its_time_is_stored", "TSG W e", 0},
};

constexpr auto k_test_bound = 200ms;

class PoolsOwed : public ::testing::TestWithParam<OwedCase> {};

TEST_P(PoolsOwed, RepliesAnswerTheirOwnExchangeOrNobody) {
    DevicePools pools;
    const int64_t key = 122;
    uint64_t ticket = 0;
    Bytes reply{7};
    int step = 0;
    auto send = [&](bool written) {
        ASSERT_TRUE(pools.begin_send(key, ticket, k_test_bound));
        pools.end_send(key, ticket, written, Clock::now());
    };
    for (const char* s = GetParam().steps; *s; ++s, ++step) {
        SCOPED_TRACE(step);
        switch (*s) {
            case 'T': ticket = pools.try_take_turn(key); ASSERT_NE(ticket, 0u); break;
            case 'S': ASSERT_EQ(pools.owed(key), 0u) << "an exchange writes only once nothing is owed"; send(true); break;
            case 'R': send(false); break;
            case 'G': pools.give_turn(key, ticket); break;
            case 'e':
                ASSERT_EQ(pools.file(key, reply.data(), 1, {}), Filed::Echo);
                ASSERT_TRUE(pools.take_echo(key));
                break;
            case 'o':
                ASSERT_EQ(pools.file(key, reply.data(), 1, {}), Filed::Owed);
                ASSERT_FALSE(pools.peek_echo(key));
                break;
            case 'W': {
                const auto t0 = Clock::now();
                EXPECT_TRUE(pools.wait_owed(key, Clock::now() + 2s));
                EXPECT_LT(Clock::now() - t0, k_test_bound + 100ms);
                break;
            }
            default: break;
        }
    }
    EXPECT_EQ(pools.owed(key), GetParam().owed_after);
    // Whatever happened, the key comes back to exchanges that write once and owe nothing.
    ASSERT_TRUE(pools.wait_owed(key, Clock::now() + 2s));
    pools.discard_echo(key);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ticket = pools.try_take_turn(key);
        ASSERT_NE(ticket, 0u);
        ASSERT_FALSE(pools.owed_until(key));
        send(true);
        ASSERT_EQ(pools.file(key, reply.data(), 1, {}), Filed::Echo);
        ASSERT_TRUE(pools.take_echo(key));
        pools.give_turn(key, ticket);
        ASSERT_EQ(pools.owed(key), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, PoolsOwed, ::testing::ValuesIn(k_owed_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolsOwed, ARequestOnItsWayIsOwedUntilItsLatestEnd) {
    // A request whose write never said how it ended (its caller left) counts from the latest time it
    // could have gone out.
    DevicePools pools;
    uint64_t t = pools.try_take_turn(5);
    ASSERT_TRUE(pools.begin_send(5, t, k_test_bound, Clock::now() + 60ms));
    pools.give_turn(5, t);
    const auto until = pools.owed_until(5);
    ASSERT_TRUE(until);
    EXPECT_GT(*until, Clock::now() + 80ms);
    // An unbounded one waits for its reply.
    t = pools.try_take_turn(6);
    ASSERT_TRUE(pools.begin_send(6, t, k_test_bound));
    pools.give_turn(6, t);
    EXPECT_EQ(pools.owed_until(6), Clock::time_point::max());
    Bytes reply{1};
    EXPECT_EQ(pools.file(6, reply.data(), 1, {}), Filed::Owed);
    EXPECT_FALSE(pools.owed_until(6));
}

// A request left to the channel's sender (its exchange gave up while it was on its way): owed until its
// latest end meanwhile, then from when it went, or not at all when it never went out whole; the sender may
// say so while the exchange still holds its turn or once the request is owed.
struct LeftCase {
    const char* name;
    bool told_in_turn;
    bool went;
};

const LeftCase k_left_cases[] = {
    {"went_after_the_turn", false, true},
    {"never_went_after_the_turn", false, false},
    {"went_within_the_turn", true, true},
    {"never_went_within_the_turn", true, false},
};

class PoolsLeft : public ::testing::TestWithParam<LeftCase> {};

TEST_P(PoolsLeft, ARequestLeftToTheSenderIsOwedFromWhenItWent) {
    DevicePools pools;
    const auto c = GetParam();
    const uint64_t t = pools.try_take_turn(9);
    const uint64_t id = pools.begin_send(9, t, k_test_bound, Clock::now() + 10s);
    ASSERT_NE(id, 0u);
    auto tell = [&] { pools.sent_later(9, id, c.went ? std::optional{Clock::now()} : std::nullopt); };
    if (c.told_in_turn) tell();
    pools.give_turn(9, t);
    int hooked = 0;
    std::thread sender;
    if (!c.told_in_turn) {
        // Owed until its deadline plus the bound while on its way.
        ASSERT_TRUE(pools.owed_until(9));
        EXPECT_GT(*pools.owed_until(9), Clock::now() + 9s);
        pools.register_owed_waiter(9, [](void* p) { return ++*static_cast<int*>(p) > 0; }, &hooked);
        sender = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            tell();
        });
    }
    const auto t0 = Clock::now();
    EXPECT_TRUE(pools.wait_owed(9, Clock::now() + 5s));
    const auto waited = Clock::now() - t0;
    if (sender.joinable()) sender.join();
    if (!c.told_in_turn) {
        EXPECT_EQ(hooked, 1);  // an async waiter looks again
        // From when it went: the bound after the sender told; nothing once it never went.
        EXPECT_GE(waited, c.went ? 50ms + k_test_bound - 10ms : 40ms);
        EXPECT_LT(waited, c.went ? 50ms + k_test_bound + 150ms : 150ms);
    } else {
        EXPECT_LT(waited, c.went ? k_test_bound + 100ms : 50ms);
    }
    // Told again (a frame ends once): nothing changes.
    pools.sent_later(9, id, std::nullopt);
    EXPECT_FALSE(pools.owed_until(9));
}

INSTANTIATE_TEST_SUITE_P(Ends, PoolsLeft, ::testing::ValuesIn(k_left_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PoolsOwed, OwedWaitsEndWhenTheReplyComesOrTheLinkEnds) {
    DevicePools pools;
    uint64_t t = pools.try_take_turn(7);
    ASSERT_TRUE(pools.begin_send(7, t, 10s));
    pools.end_send(7, t, true, Clock::now());
    pools.give_turn(7, t);
    int hooked = 0;
    pools.register_owed_waiter(7, [](void* p) { return ++*static_cast<int*>(p) > 0; }, &hooked);
    std::thread replier([&] {
        std::this_thread::sleep_for(30ms);
        Bytes reply{1};
        pools.file(7, reply.data(), 1, {});
    });
    const auto t0 = Clock::now();
    EXPECT_TRUE(pools.wait_owed(7, Clock::now() + 5s));
    EXPECT_LT(Clock::now() - t0, 2s);
    replier.join();
    EXPECT_EQ(hooked, 1);
    // Nothing owed: a hook runs at once.
    pools.register_owed_waiter(7, [](void* p) { return ++*static_cast<int*>(p) > 0; }, &hooked);
    EXPECT_EQ(hooked, 2);
    // Owed again; the link ends: waits and hooks end.
    t = pools.try_take_turn(7);
    ASSERT_TRUE(pools.begin_send(7, t, 10s));
    pools.give_turn(7, t);
    pools.register_owed_waiter(7, [](void* p) { return ++*static_cast<int*>(p) > 0; }, &hooked);
    std::thread ender([&] {
        std::this_thread::sleep_for(30ms);
        pools.interrupt_waits();
    });
    EXPECT_FALSE(pools.wait_owed(7, Clock::now() + 5s));
    ender.join();
    EXPECT_EQ(hooked, 3);
}

TEST(ReplyLedger, OldestSettlesFirstAndAnyMayLapseFirst) {
    ReplyLedger ledger;
    const auto now = Clock::now();
    ledger.owe(1, now + 50ms);
    ledger.owe(1, now + 10ms);  // a later request of a shorter exchange
    ledger.owe(1, now + 30ms);
    EXPECT_EQ(ledger.live(1, now), 3u);
    EXPECT_EQ(ledger.clear_at(1, now), now + 50ms);
    EXPECT_TRUE(ledger.settle(1, now));  // takes the 50 ms one
    EXPECT_EQ(ledger.clear_at(1, now), now + 30ms);
    EXPECT_EQ(ledger.live(1, now + 20ms), 1u);
    EXPECT_FALSE(ledger.settle(1, now + 30ms));
    EXPECT_EQ(ledger.keys(), 0u);
    EXPECT_FALSE(ledger.settle(2, now));
}

TEST(PoolsOwed, OwedRepliesOfOneKeyLeaveOthersAlone) {
    DevicePools pools;
    Bytes motion{1, 0x27, 2, 0};
    const int64_t mkey = motion_key(1, 0x27, 2);
    uint64_t t = pools.try_take_turn(mkey);
    pools.begin_send(mkey, t, 1s);
    pools.end_send(mkey, t, true, Clock::now());
    pools.give_turn(mkey, t);
    Bytes other{1, 0x27, 3, 0};
    EXPECT_EQ(pools.file(208, other.data(), other.size(), {}), Filed::Echo);
    EXPECT_EQ(pools.file(208, motion.data(), motion.size(), {}), Filed::Owed);
    EXPECT_EQ(pools.file(208, motion.data(), motion.size(), {}), Filed::Echo);
}

TEST(PoolsTurn, ALeaseEndsTheTurnOfAHolderThatIsGone) {
    DevicePools pools;
    const uint64_t gone = pools.try_take_turn(4, Clock::now() + 30ms);
    ASSERT_NE(gone, 0u);
    ASSERT_TRUE(pools.begin_send(4, gone, 1s));
    EXPECT_EQ(pools.try_take_turn(4), 0u);
    const auto t0 = Clock::now();
    const uint64_t next = take_turn(pools, 4, Clock::now() + 5s);  // woken by the lease, not the deadline
    ASSERT_NE(next, 0u);
    EXPECT_LT(Clock::now() - t0, 2s);
    EXPECT_EQ(pools.owed(4), 1u);  // the gone holder's send is owed like any abandoned one
    // The gone holder coming back late neither sends under nor gives back a turn it lost.
    EXPECT_FALSE(pools.begin_send(4, gone, 1s));
    EXPECT_FALSE(pools.holds_turn(4, gone));
    pools.give_turn(4, gone);
    EXPECT_TRUE(pools.holds_turn(4, next));
    pools.give_turn(4, next);
    EXPECT_NE(pools.try_take_turn(4), 0u);
}

TEST(PoolsEcho, InterruptRunsEveryEchoAndTurnHook) {
    DevicePools pools;
    int woken = 0;
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    pools.register_waiter(9, bump, &woken);
    ASSERT_NE(pools.try_take_turn(10), 0u);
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
    ASSERT_NE(pools.try_take_turn(2), 0u);
    const uint64_t queued = pools.queue_turn(2).ticket;
    const uint64_t owing = pools.try_take_turn(3);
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

// A turn that comes to a waiter whose hooks cannot tell it (its event loop was closed) goes on at once to
// the next in line, owing nothing; a waiter without hooks (a thread) keeps its turn.
TEST(PoolsTurn, ATurnThatComesToAWaiterThatIsGoneGoesOn) {
    DevicePools pools;
    const uint64_t holder = pools.try_take_turn(5);
    auto gone = [](void*) { return false; };
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    int woken = 0;
    std::vector<uint64_t> line;
    for (int i = 0; i < 5; ++i) line.push_back(pools.queue_turn(5).ticket);
    pools.register_turn_waiter(5, line[0], gone, nullptr);
    pools.register_turn_waiter(5, line[1], gone, nullptr);
    pools.register_turn_waiter(5, line[2], bump, &woken);
    pools.register_turn_waiter(5, line[3], gone, nullptr);
    pools.give_turn(5, holder);
    EXPECT_TRUE(pools.holds_turn(5, line[2]));
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(pools.turn_place(5, line[0]), DevicePools::Place::Gone);
    EXPECT_EQ(pools.in_line(5), 2u);
    pools.give_turn(5, line[2]);
    EXPECT_TRUE(pools.holds_turn(5, line[4]));
    EXPECT_EQ(pools.owed(5), 0u);
    pools.give_turn(5, line[4]);
    EXPECT_NE(pools.try_take_turn(5), 0u);
}
