// The requests written under each echo key whose replies no exchange will take, each until it lapses.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

namespace vz::comm {

// A device answers in order, each reply no later than a bound after its request, or never. An
// exchange that ended (it gave up, was cancelled, or a resend of it was still unanswered) leaves its
// requests here, each with the time by which its reply would have come. A reply filed while a key has
// live entries belongs to one of them: it is dropped and settles the oldest. Counting alone cannot
// tell a late reply from the next exchange's own, so the next exchange does not send while its key
// has live entries: it waits until their replies came or their time passed. Every reply after its
// first send is then its own.
//
// Not thread-safe: the device pools hold their lock around every call.
class ReplyLedger {
public:
    using Clock = std::chrono::steady_clock;

    // Adds a request whose reply, if the device sends one, comes by `lapse`; entries are added in the
    // order their requests were written.
    void owe(int64_t key, Clock::time_point lapse);
    // A reply came under `key` at `now`: true when a live entry takes it (the reply is dropped).
    bool settle(int64_t key, Clock::time_point now);
    // The time by which every entry live under `key` at `now` has lapsed; empty when none is live.
    std::optional<Clock::time_point> clear_at(int64_t key, Clock::time_point now);
    size_t live(int64_t key, Clock::time_point now);
    // Keys with entries, lapsed ones included until they are next looked at.
    size_t keys() const { return m_entries.size(); }

private:
    using Entries = std::deque<Clock::time_point>;  // lapse times, oldest request first
    // The live entries of `key` after dropping the lapsed ones; nullptr (and no map entry) when none.
    Entries* live_entries(int64_t key, Clock::time_point now);

    std::unordered_map<int64_t, Entries> m_entries;
};

}  // namespace vz::comm
