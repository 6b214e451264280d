// Device pools: per-key turns in the order asked, their leases, and the replies still owed to the requests
// an exchange under a key wrote.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "vozid/comm/native/pools.h"
#include "turn_kit.h"

using namespace vz::comm;
using namespace std::chrono_literals;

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
    const uint64_t held = try_take_turn(pools, 1);
    EXPECT_TRUE(held);
    EXPECT_TRUE(try_take_turn(pools, 2));
    EXPECT_FALSE(try_take_turn(pools, 1));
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
    const uint64_t first = try_take_turn(pools, 7);
    ASSERT_NE(first, 0u);
    std::vector<uint64_t> line;
    for (int i = 0; i < 4; ++i) line.push_back(pools.queue_turn(7).ticket);
    const uint64_t late = pools.queue_turn(7, Clock::now() + 20ms).ticket;  // a loop that stopped running
    const uint64_t last = pools.queue_turn(7).ticket;
    EXPECT_EQ(try_take_turn(pools, 7), 0u);  // someone is in line: no jumping it
    pools.give_turn(7, line[1]);            // leaves mid-line
    std::this_thread::sleep_for(30ms);
    pools.give_turn(7, first);
    EXPECT_EQ(try_take_turn(pools, 7), 0u);  // handed straight on, never free in between
    for (uint64_t t : {line[0], line[2], line[3], last}) {
        ASSERT_TRUE(pools.holds_turn(7, t));
        EXPECT_EQ(pools.turn_place(7, late), DevicePools::Place::Gone) << "skipped once out of time";
        pools.give_turn(7, t);
    }
    EXPECT_NE(try_take_turn(pools, 7), 0u);

    // Threads waiting in line are served first come, first served.
    DevicePools p2;
    const uint64_t holder = try_take_turn(p2, 3);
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
            case 'T': ticket = try_take_turn(pools, key); ASSERT_NE(ticket, 0u); break;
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
        ticket = try_take_turn(pools, key);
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
    uint64_t t = try_take_turn(pools, 5);
    ASSERT_TRUE(pools.begin_send(5, t, k_test_bound, Clock::now() + 60ms));
    pools.give_turn(5, t);
    const auto until = pools.owed_until(5);
    ASSERT_TRUE(until);
    EXPECT_GT(*until, Clock::now() + 80ms);
    // An unbounded one waits for its reply.
    t = try_take_turn(pools, 6);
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
    const uint64_t t = try_take_turn(pools, 9);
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
    uint64_t t = try_take_turn(pools, 7);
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
    t = try_take_turn(pools, 7);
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
    uint64_t t = try_take_turn(pools, mkey);
    pools.begin_send(mkey, t, 1s);
    pools.end_send(mkey, t, true, Clock::now());
    pools.give_turn(mkey, t);
    Bytes other{1, 0x27, 3, 0};
    EXPECT_EQ(pools.file(208, other.data(), other.size(), {}), Filed::Echo);
    EXPECT_EQ(pools.file(208, motion.data(), motion.size(), {}), Filed::Owed);
    EXPECT_EQ(pools.file(208, motion.data(), motion.size(), {}), Filed::Echo);
}

// A reader that has not caught up (its host was stopped) keeps an owed reply owed past its time by the
// clock: the reply, filed late, still settles it, and a wait for what is owed, or for a turn whose lease is
// over by the clock, asks the reader to catch up and ends once it has. Without an active reader the clock
// alone judges, as before.
TEST(PoolsOwed, TimeIsJudgedByWhatTheReadersHaveFiled) {
    DevicePools pools;
    std::atomic<int> asked{0};
    const uint64_t reader = pools.add_reader([&] { ++asked; });
    pools.reader_active(reader, true);
    auto owe = [&](int64_t key) {  // a request owed from now, whose time is over within a few milliseconds
        const uint64_t t = try_take_turn(pools, key);
        EXPECT_TRUE(pools.begin_send(key, t, 2ms));
        pools.end_send(key, t, true, Clock::now());
        pools.give_turn(key, t);
        return Clock::now() + 2ms;
    };
    auto past = [](Clock::time_point t) {
        while (Clock::now() <= t) std::this_thread::yield();
    };
    // Filed late, the owed reply settles what it was owed to.
    past(owe(3));
    EXPECT_EQ(pools.owed(3), 1u);
    Bytes reply{1};
    EXPECT_EQ(pools.file(3, reply.data(), 1, {}), Filed::Owed);
    EXPECT_EQ(pools.owed(3), 0u);
    // A wait for what is owed asks the reader and ends once it caught up (or at its own deadline).
    past(owe(3));
    EXPECT_FALSE(pools.wait_owed(3, Clock::now() + 5ms));
    EXPECT_GT(asked, 0);
    std::thread catching_up([&] {
        while (!asked) std::this_thread::yield();
        pools.reader_caught_up(reader, Clock::now());
    });
    asked = 0;
    EXPECT_TRUE(pools.wait_owed(3, Clock::now() + 5s));
    catching_up.join();
    EXPECT_EQ(pools.file(3, reply.data(), 1, {}), Filed::Echo);
    // A lease over by the clock ends once the reader caught up with it.
    const uint64_t gone = try_take_turn(pools, 4, Clock::now() + 2ms);
    past(Clock::now() + 2ms);
    EXPECT_TRUE(pools.holds_turn(4, gone));
    pools.reader_caught_up(reader, Clock::now());
    EXPECT_FALSE(pools.holds_turn(4, gone));
    // Without an active reader, the clock.
    past(owe(3));
    pools.reader_active(reader, false);
    EXPECT_EQ(pools.owed(3), 0u);
    pools.remove_reader(reader);
}

// A reader asked to catch up that does not (its thread not run, a USB read not yet over, a device that keeps
// sending) holds a wait up for k_catch_up_wait at most of the wait's own looks: then what it has not filed is
// judged by the clock, as when none reads. A stop of the process between two looks (Ctrl-Z, a paused
// machine) stopped the readers too: it counts only as much as one look's wait.
TEST(PoolsOwed, AWaitGivesAReaderThatDoesNotCatchUpItsOwnTimeThenTheClockJudges) {
    DevicePools pools;
    std::atomic<int> asked{0};
    const uint64_t reader = pools.add_reader([&] { ++asked; });
    pools.reader_active(reader, true);
    const uint64_t t = try_take_turn(pools, 3);
    ASSERT_TRUE(pools.begin_send(3, t, 2ms));
    pools.end_send(3, t, true, Clock::now());
    pools.give_turn(3, t);
    std::this_thread::sleep_for(5ms);
    const auto began = Clock::now();
    EXPECT_TRUE(pools.wait_owed(3, Clock::now() + 5s));
    EXPECT_GT(asked, 0);
    EXPECT_GE(Clock::now() - began, k_catch_up_wait);
    EXPECT_LT(Clock::now() - began, k_catch_up_wait + 2s);  // bounded by the catch-up's wait, not the call's
    EXPECT_GE(pools.reach(), began + k_catch_up_wait);     // and what it judged so stays judged
    // A wait that asked, and then the process stopped for longer than the readers' time: its next look asks
    // them again, and its wait for them goes on.
    const auto later = Clock::now() + 1ms;
    std::this_thread::sleep_for(2ms);
    CatchUpAsk stopped;
    asked = 0;
    EXPECT_FALSE(pools.ask_reach(later, stopped));
    EXPECT_GT(asked, 0);
    std::this_thread::sleep_for(k_catch_up_wait + 5ms);  // the process stopped
    asked = 0;
    EXPECT_FALSE(pools.ask_reach(later, stopped));
    EXPECT_GT(asked, 0);
    EXPECT_FALSE(pools.wait_reach(later, Clock::now() + 150ms, stopped));  // a few looks
    // A reader that answers ends the waits at once.
    const auto last = Clock::now();
    std::this_thread::sleep_for(1ms);
    std::thread catching_up([&] {
        std::this_thread::sleep_for(5ms);
        pools.reader_caught_up(reader, Clock::now());
    });
    CatchUpAsk third;
    const auto waited = Clock::now();
    EXPECT_TRUE(pools.wait_reach(last, Clock::now() + 5s, third));
    EXPECT_LT(Clock::now() - waited, k_catch_up_wait);
    catching_up.join();
    pools.remove_reader(reader);
}

TEST(PoolsTurn, ALeaseEndsTheTurnOfAHolderThatIsGone) {
    DevicePools pools;
    const uint64_t gone = try_take_turn(pools, 4, Clock::now() + 30ms);
    ASSERT_NE(gone, 0u);
    ASSERT_TRUE(pools.begin_send(4, gone, 1s));
    EXPECT_EQ(try_take_turn(pools, 4), 0u);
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
    EXPECT_NE(try_take_turn(pools, 4), 0u);
}

// A turn that comes to a waiter whose hooks cannot tell it (its event loop was closed) goes on at once to
// the next in line, owing nothing; a waiter without hooks (a thread) keeps its turn.
TEST(PoolsTurn, ATurnThatComesToAWaiterThatIsGoneGoesOn) {
    DevicePools pools;
    const uint64_t holder = try_take_turn(pools, 5);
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
    EXPECT_NE(try_take_turn(pools, 5), 0u);
}

// A call that holds the turn and waits, for its reply or for what an earlier call is owed, in an event
// loop that was closed: when its hook finds the waiter gone, the turn goes on at once to the next in line,
// and what the call's own requests are still owed is owed as for any call that gave up.
struct GoneHolderCase {
    const char* name;
    bool waits_for_owed;  // else for its reply, with a resend whose reply is still to come
    uint32_t owed_after;
};

class PoolsGoneHolder : public ::testing::TestWithParam<GoneHolderCase> {};

TEST_P(PoolsGoneHolder, GivesTheTurnBackWhenItsHookFindsItGone) {
    DevicePools pools;
    const int64_t key = 12;
    auto gone = [](void*) { return false; };
    auto send = [&](uint64_t ticket) {
        ASSERT_TRUE(pools.begin_send(key, ticket, 10s));
        pools.end_send(key, ticket, true, Clock::now());
    };
    if (GetParam().waits_for_owed) {
        const uint64_t earlier = try_take_turn(pools, key);
        send(earlier);
        pools.give_turn(key, earlier);
    }
    const uint64_t holder = try_take_turn(pools, key);
    ASSERT_NE(holder, 0u);
    const uint64_t next = pools.queue_turn(key).ticket;
    if (GetParam().waits_for_owed) {
        pools.register_owed_waiter(key, gone, nullptr, DevicePools::k_from_now, holder);
    } else {
        send(holder);
        send(holder);
        pools.register_waiter(key, gone, nullptr, DevicePools::k_from_now, {holder});
    }
    EXPECT_TRUE(pools.holds_turn(key, holder));
    Bytes reply{1};
    pools.file(key, reply.data(), 1, {});
    EXPECT_TRUE(pools.holds_turn(key, next));
    EXPECT_EQ(pools.owed(key), GetParam().owed_after);
    // The gone call giving back later (its task freed at last) changes nothing.
    pools.give_turn(key, holder);
    EXPECT_TRUE(pools.holds_turn(key, next));
}

const GoneHolderCase k_gone_holder_cases[] = {
    {"waiting_for_its_reply", false, 1},
    {"waiting_for_what_is_owed", true, 0},
};

INSTANTIATE_TEST_SUITE_P(Waits, PoolsGoneHolder, ::testing::ValuesIn(k_gone_holder_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// A new connection. Over TCP (fresh) no reply to a request of the old one can come: nothing is owed, neither
// what was owed already nor what a turn held until the disconnect wrote, and whoever waits for what is
// owed looks again. Over USB both stay owed. What the new connection's requests leave unanswered is owed
// as ever.
TEST(PoolsOwed, AFreshConnectionOwesNothingOfTheOldOne) {
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    auto send_unanswered = [](DevicePools& pools, int64_t key, uint64_t ticket) {
        ASSERT_TRUE(pools.begin_send(key, ticket, 10s));
        pools.end_send(key, ticket, true, Clock::now());
    };
    for (bool fresh : {true, false}) {
        SCOPED_TRACE(fresh ? "fresh" : "same endpoints");
        DevicePools pools;
        uint64_t t = take_turn(pools, 7);
        send_unanswered(pools, 7, t);
        pools.give_turn(7, t);
        const uint64_t held = take_turn(pools, 8);
        send_unanswered(pools, 8, held);
        pools.link().end(pools.link().current(), LinkEnd::Disconnected);
        int hooked = 0;
        pools.register_owed_waiter(7, bump, &hooked);
        pools.link().begin(fresh);
        pools.give_turn(8, held);  // the old connection's exchange ends after the new one began: too late
        EXPECT_EQ(pools.owed(7), fresh ? 0u : 1u);
        EXPECT_EQ(pools.owed(8), fresh ? 0u : 1u);
        EXPECT_EQ(hooked, fresh ? 1 : 0);
        t = take_turn(pools, 8);
        send_unanswered(pools, 8, t);
        pools.give_turn(8, t);
        EXPECT_EQ(pools.owed(8), fresh ? 1u : 2u);
    }
}

// A holder whose lease ran out before it looked (its loop did not run it in time) still takes the reply
// filed while it held the turn, also once the next holder has the turn and cleared the key for its own
// exchange; a reply filed under the next holder's turn is not its own.
TEST(PoolsTurn, AReplyFiledUnderATurnIsItsHoldersAfterTheLease) {
    for (const bool next_sent_first : {false, true}) {
        SCOPED_TRACE(next_sent_first ? "the next holder cleared the key first" : "the holder looked first");
        DevicePools pools;
        const Bytes reply{1, 2}, next_reply{3};
        const uint64_t late = take_turn(pools, 4, Clock::time_point::max(), Clock::now() + 50ms);
        ASSERT_TRUE(late);
        pools.file(4, reply.data(), reply.size(), {});
        std::this_thread::sleep_for(80ms);
        EXPECT_FALSE(pools.holds_turn(4, late));
        uint64_t next = 0;
        if (next_sent_first) {
            next = take_turn(pools, 4);
            pools.discard_echo(4);
        }
        EXPECT_EQ(pools.take_reply(4, {late}).reply, reply);
        if (!next_sent_first) next = take_turn(pools, 4);
        pools.file(4, next_reply.data(), next_reply.size(), {});
        EXPECT_FALSE(pools.take_reply(4, {late}).reply);
        EXPECT_EQ(pools.take_reply(4, {next}).reply, next_reply);
        pools.give_turn(4, late);
        pools.give_turn(4, next);
    }
}

// A waiter of an ended epoch that looks late (a holder of its turn, or a read of the pool) leaves a reply filed
// on the next epoch, and its look says that its epoch ended; the next epoch's own taker gets the reply.
TEST(PoolsTurn, AReplyOfTheNextEpochIsNotAnEndedEpochsWaiters) {
    DevicePools pools;
    const Bytes reply{7};
    const Epoch old = pools.link().begin(true);
    const uint64_t stale = take_turn(pools, 5);
    pools.link().end(old, LinkEnd::Disconnected);
    const Epoch now = pools.link().begin(true);
    const uint64_t next = take_turn(pools, 5);
    pools.file(5, reply.data(), reply.size(), {});
    for (const ReplyFor whose : {ReplyFor{stale, old}, ReplyFor{0, old}}) {
        const auto looked = pools.wait_reply(5, whose, Clock::now() + 20ms);
        EXPECT_FALSE(looked.reply);
        EXPECT_TRUE(looked.ended);
    }
    const auto looked = pools.wait_reply(5, {next, now}, Clock::now() + 2s);
    EXPECT_EQ(looked.reply, reply);
    EXPECT_FALSE(looked.ended);
    pools.give_turn(5, next);
}

// The end of an epoch gives back the turns that its calls hold, and their places in line, at once, whatever
// their leases: a holder whose event loop cannot run holds up no call of the next epoch, and one that asks
// once its epoch is over gets neither. Coming back late, a stale ticket changes nothing of the new holder's,
// neither its turn nor its requests. What the stale holder wrote is owed through the same endpoints (USB)
// from the end at the latest, not from its lease; on a fresh connection (TCP) nothing of it is.
struct EpochEndCase {
    const char* name;
    bool disconnect;  // the epoch ends before the next begins, or the next begins over it
    bool fresh;
};

class PoolsEpochEnd : public ::testing::TestWithParam<EpochEndCase> {};

TEST_P(PoolsEpochEnd, GivesBackTheTurnsOfItsCalls) {
    using Place = DevicePools::Place;
    auto bump = [](void* p) { return ++*static_cast<int*>(p) > 0; };
    const auto [name, disconnect, fresh] = GetParam();
    DevicePools pools;
    LinkEpochs& link = pools.link();
    const Epoch old = link.begin(fresh);
    const auto lease = Clock::now() + 30s;  // a task's turn, far past what the next call may wait
    const uint64_t stale = try_take_turn(pools, 9, lease);
    ASSERT_NE(stale, 0u);
    ASSERT_NE(pools.begin_send(9, stale, 1s, lease), 0u);  // on its way: when it went, nobody says
    const auto queued = pools.queue_turn(9, lease);
    ASSERT_FALSE(queued.held);
    int woken = 0;
    pools.register_turn_waiter(9, queued.ticket, bump, &woken);
    const uint64_t blocked = pools.queue_turn(9).ticket;
    std::atomic<bool> came{true};
    std::thread waiter([&] { came = pools.wait_turn(9, blocked, Clock::now() + 10s); });
    while (pools.in_line(9) < 2) std::this_thread::yield();
    std::this_thread::sleep_for(5ms);  // the thread waits

    const auto ended_at = Clock::now();
    if (disconnect) {
        ASSERT_TRUE(link.end(old, LinkEnd::Disconnected));
        EXPECT_FALSE(pools.holds_turn(9, stale));
        EXPECT_EQ(pools.turn_lease(9), Clock::time_point::max()) << "the key is free before any connect";
        const auto late = pools.queue_turn(9);  // a call made on the ended epoch
        EXPECT_FALSE(late.held);
        EXPECT_EQ(pools.turn_place(9, late.ticket), Place::Gone);
    }
    link.begin(fresh);
    waiter.join();
    EXPECT_FALSE(came);
    EXPECT_EQ(pools.turn_place(9, queued.ticket), Place::Gone);
    EXPECT_EQ(woken, 1);
    EXPECT_EQ(pools.in_line(9), 0u);

    const uint64_t next = try_take_turn(pools, 9);
    ASSERT_NE(next, 0u) << "the next epoch's call takes the turn at once";
    if (fresh) {
        EXPECT_FALSE(pools.owed_until(9));
    } else {
        const auto until = pools.owed_until(9);
        ASSERT_TRUE(until);
        EXPECT_LE(*until, Clock::now() + 1s);
        EXPECT_GE(*until, ended_at + 1s);
    }
    const uint64_t id = pools.begin_send(9, next, 1s);
    ASSERT_NE(id, 0u);
    // The stale call comes back at last: it may not record, end or give back anything of the new holder's.
    EXPECT_EQ(pools.begin_send(9, stale, 1s), 0u);
    pools.end_send(9, stale, false, Clock::now());
    pools.give_turn(9, stale);
    pools.give_turn(9, queued.ticket);
    EXPECT_TRUE(pools.holds_turn(9, next));
    pools.end_send(9, next, true, Clock::now());
    pools.give_turn(9, next);
    EXPECT_EQ(pools.owed(9), fresh ? 1u : 2u);
}

const EpochEndCase k_epoch_end_cases[] = {
    {"disconnect_then_tcp_connect", true, true},
    {"disconnect_then_usb_open", true, false},
    {"tcp_connect_over_a_live_one", false, true},
    {"usb_open_over_a_live_one", false, false},
};

INSTANTIATE_TEST_SUITE_P(Link, PoolsEpochEnd, ::testing::ValuesIn(k_epoch_end_cases),
                         [](const auto& info) { return std::string(info.param.name); });
