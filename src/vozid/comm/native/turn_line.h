// The line of exchanges that take turns under one key of one device: who holds the turn, until when, who
// waits for it and in what order, and what the holder wrote.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "vozid/comm/native/link_epochs.h"

namespace vz::comm {

using Clock = std::chrono::steady_clock;

// A one-shot hook of a waiter that has no thread of its own to block (an event loop's task): fn(ctx)
// runs once what it waits for happens, never under a lock. It returns whether its waiter was told: false
// when nothing will ever run it (its event loop was closed), and a turn that came to it goes on. The rules
// a hook keeps are those of DevicePools::WaiterFn.
struct Hook {
    using Fn = bool (*)(void* ctx);
    uint64_t id;
    Fn fn;
    void* ctx;
    uint64_t ticket = 0;  // the turn its waiter holds or waits for under `key` (0: none)
    int64_t key = 0;
};

// Turns go in the order they were asked for, whatever form or thread asks: a turn given back goes straight
// to the first in line. A turn is held under a ticket until it is given back, its lease ends or the epoch
// of the link that its call began on ends: a holder whose event loop is gone, or cannot run (a blocking
// call on the loop's thread waits for this very turn), cannot keep its key for good. A place in line whose
// lease has passed, or whose epoch has ended, by the time the turn reaches it is skipped (its waiter's own
// time is up, or its call is over).
//
// Not thread-safe, and runs nothing: the device pools hold their lock around every call, and run the hooks
// it hands back once the lock is released.
class TurnLine {
    // A ticket's claim on the turn, held or waited for: until its lease (max: none), while the epoch of the
    // link that its call began on lasts.
    struct Claim {
        uint64_t ticket = 0;
        Clock::time_point lease = Clock::time_point::max();
        Epoch epoch{};
        // Its time is over: its lease passed, or its call's epoch ended.
        bool over(Clock::time_point now, const LinkEpochs& link) const {
            return (lease != Clock::time_point::max() && now >= lease) || link.ended(epoch);
        }
    };

public:
    enum class Place { Held, Queued, Gone };
    // A request the holder wrote: when its reply can no longer come, how late it may come, its id, and
    // the epoch of the link it went out on.
    struct Sent {
        Clock::time_point lapse;
        Clock::duration bound;
        uint64_t id;
        Epoch epoch{};
    };

    bool busy() const { return m_held.ticket != 0; }
    // The ticket that holds the turn; 0 when it is free.
    uint64_t holder() const { return m_held.ticket; }
    // When the turn comes back by its lease at the latest (max when free or unleased).
    Clock::time_point lease() const { return m_held.lease; }
    // The epoch of the link that the holder's call began on.
    Epoch epoch() const { return m_held.epoch; }
    // The holder's time is over.
    bool over(Clock::time_point now, const LinkEpochs& link) const { return busy() && m_held.over(now, link); }
    size_t waiting() const { return m_line.size(); }
    // Nothing is left of it: the turn is free, nobody waits and no hook is registered.
    bool idle() const { return !busy() && m_line.empty() && m_hooks.empty(); }

    // `ticket`, of a call made on `epoch`, holds the free turn until `lease`.
    void claim(uint64_t ticket, Clock::time_point lease, Epoch epoch) { hold({ticket, lease, epoch}); }
    // `ticket`, of a call made on `epoch`, waits at the end of the line.
    void join(uint64_t ticket, Clock::time_point lease, Epoch epoch) { m_line.push_back({ticket, lease, epoch}); }
    // Ends the turn held: the holder's requests that no reply has answered go to `open` (the latest of
    // them, in order), and the turn goes to the first in line whose time is not over at `now`. The hooks
    // of every ticket it passes, and of the one it reaches, go to `fired`. The ticket it reached; 0 when
    // none.
    uint64_t end(Clock::time_point now, const LinkEpochs& link, std::vector<Sent>& open, std::vector<Hook>& fired);
    // `ticket` leaves the line, its hooks to `fired`; false when it was not in line.
    bool leave(uint64_t ticket, std::vector<Hook>& fired);
    // Every place in line whose call's epoch has ended is left, its hooks to `fired`.
    void leave_ended(const LinkEpochs& link, std::vector<Hook>& fired);
    // Where `ticket` stands at `now`: a place whose time is over is left (its hooks to `fired`). The
    // holder's own time is the caller's to end first.
    Place place(uint64_t ticket, Clock::time_point now, const LinkEpochs& link, std::vector<Hook>& fired);

    void add_hook(const Hook& hook) { m_hooks.push_back(hook); }
    // Removes a hook that has not run; true when it was there.
    bool drop_hook(uint64_t id);
    // Every hook, for waits that are to look now.
    void take_hooks(std::vector<Hook>& fired);

    // --- the holder's requests ------------------------------------------------------------------
    // The requests the holder wrote, in order.
    std::vector<Sent>& sends() { return m_sends; }
    // A reply was stored under the key: it answered the holder's oldest request still open, if any.
    void answered() {
        if (!m_sends.empty()) ++m_filed;
    }

private:
    // `claim` holds the turn, with nothing written yet.
    void hold(const Claim& claim);
    // Moves the hooks of `ticket` to `fired`.
    void fire(uint64_t ticket, std::vector<Hook>& fired);

    Claim m_held;  // ticket 0: the turn is free
    std::vector<Sent> m_sends;
    uint32_t m_filed = 0;  // replies stored under the key since the holder's first write
    std::deque<Claim> m_line;
    std::vector<Hook> m_hooks;
};

}  // namespace vz::comm
