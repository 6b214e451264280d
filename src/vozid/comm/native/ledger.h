// The requests written under each echo key whose replies no exchange will take, each until it lapses.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>

#include "vozid/comm/native/link_epochs.h"

namespace vz::comm {

// When the reply to a request whose last byte went at `written` can come no more; max stays max.
inline std::chrono::steady_clock::time_point lapse_after(std::chrono::steady_clock::time_point written,
                                                         std::chrono::steady_clock::duration bound) {
    using T = std::chrono::steady_clock::time_point;
    if (written == T::max() || T::max() - written <= bound) return T::max();
    return written + bound;
}

// A device answers in order, each reply no later than a bound after its request, or never. An
// exchange that ended (it gave up, was cancelled, or a resend of it was still unanswered) leaves its
// requests here, each with the time by which its reply would have come. A reply filed while a key has
// live entries belongs to one of them: it is dropped and settles the oldest. Counting alone cannot
// tell a late reply from the next exchange's own, so the next exchange does not send while its key
// has live entries: it waits until their replies came or their time passed. Every reply after its
// first send is then its own.
//
// A request still on its way (left to the channel's sender) is owed until the latest its reply could
// come, its deadline plus the bound, until the sender says how it ended: then it is owed from when
// its last byte went, or not at all.
//
// Not thread-safe: the device pools hold their lock around every call.
class ReplyLedger {
public:
    using Clock = std::chrono::steady_clock;

    // Adds a request whose reply, if the device sends one, comes by `lapse`; entries are added in the
    // order their requests were written. `id` names a request still on its way, for sent() (0: none);
    // `bound` is how late its reply may come after its last byte; `epoch`, the link's epoch it was
    // written on.
    void owe(int64_t key, Clock::time_point lapse, uint64_t id = 0, Clock::duration bound = {}, Epoch epoch = {});
    // The request `id` under `key` ended: its last byte went at `last_byte`, or (empty) it never went
    // out whole. False when no entry has that id (its reply came, or its time passed).
    bool sent(int64_t key, uint64_t id, std::optional<Clock::time_point> last_byte);
    // A reply came under `key` at `now`: true when a live entry takes it (the reply is dropped).
    bool settle(int64_t key, Clock::time_point now);
    // The time by which every entry live under `key` at `now` has lapsed; empty when none is live.
    std::optional<Clock::time_point> clear_at(int64_t key, Clock::time_point now);
    size_t live(int64_t key, Clock::time_point now);
    // Forgets every entry written on an epoch before `epoch`: no reply to them can come any more. True
    // when there was one.
    bool forget_before(Epoch epoch);
    // The link's epochs up to `epoch` have ended, at `now`: nothing more of their requests goes out, so
    // one still on its way went by now at the latest, and its reply comes by its bound after that.
    void ended_by(Epoch epoch, Clock::time_point now);
    // Keys with entries, lapsed ones included until they are next looked at.
    size_t keys() const { return m_entries.size(); }

private:
    struct Entry {
        Clock::time_point lapse;
        uint64_t id;
        Clock::duration bound;
        Epoch epoch;
    };
    using Entries = std::deque<Entry>;  // oldest request first
    // The live entries of `key` after dropping the lapsed ones; nullptr (and no map entry) when none.
    Entries* live_entries(int64_t key, Clock::time_point now);

    std::unordered_map<int64_t, Entries> m_entries;
};

}  // namespace vz::comm
