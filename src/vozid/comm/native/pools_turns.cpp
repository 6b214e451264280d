// The pools' turns: each key's line of exchanges (TurnLine), and the replies its holders' requests are
// still owed (ReplyLedger), so that every reply an exchange takes is its own.
#include <algorithm>

#include "vozid/comm/native/pools.h"

namespace vz::comm {

// ---- turns ------------------------------------------------------------------------------------

TurnLine* DevicePools::live_turn_locked(int64_t key, Fired& fired) {
    auto it = m_turns.find(key);
    if (it == m_turns.end() || !it->second.busy()) return nullptr;
    if (it->second.over(Clock::now(), m_link)) {
        const Clock::time_point lease = it->second.lease();
        if (!m_link.ended(it->second.epoch()) && reach_locked() < lease) {
            ask_reach_locked(lease);
            return &it->second;
        }
        keep_holders_echo_locked(key, it->second.holder());
        end_turn_locked(it, fired);
        // The next in line holds it now, if anyone.
        it = m_turns.find(key);
        if (it == m_turns.end() || !it->second.busy()) return nullptr;
    }
    return &it->second;
}

void DevicePools::end_turn_locked(Turns::iterator it, Fired& fired) {
    std::vector<TurnLine::Sent> open;
    const size_t from = fired.hooks.size();
    if (it->second.end(Clock::now(), m_link, open, fired.hooks)) fired.turn_moved = true;
    mark_fired_locked(fired, from);
    for (const auto& s : open)
        if (m_link.may_answer(s.epoch)) m_ledger.owe(it->first, s.lapse, s.id, s.bound, s.epoch);
    // Keeps the map as small as the set of exchanges in flight.
    if (it->second.idle()) m_turns.erase(it);
}

bool DevicePools::owed_reply_locked(int64_t key, Fired& fired) {
    // The reply reached the host after everything filed by reach(), maybe long before it is filed now (the
    // host was stopped): it answers whatever was live then. A turn whose lease ran out by then leaves its
    // requests first.
    TurnLine* t = live_turn_locked(key, fired);
    if (m_ledger.settle(key, reach_locked())) {
        owed_changed_locked(key, fired);
        return true;
    }
    if (t) t->answered();
    return false;
}

void DevicePools::owed_changed_locked(int64_t key, Fired& fired) {
    auto w = m_owed_waiters.find(key);
    if (w != m_owed_waiters.end()) {
        fire_locked(w->second, fired);
        m_owed_waiters.erase(w);
    }
}

DevicePools::Queued DevicePools::queue_turn(int64_t key, Clock::time_point lease) {
    Fired fired;
    Queued q;
    {
        std::lock_guard lock(m_mutex);
        q.ticket = m_next_id++;
        // Read under the lock: an epoch that ends after this gives back what its calls took here.
        const Epoch epoch = m_link.current();
        if (m_link.ended(epoch)) {
            // The call is over: it is to find its link's end, not a turn.
        } else if (!live_turn_locked(key, fired)) {
            m_turns[key].claim(q.ticket, lease, epoch);
            q.held = true;
        } else {
            m_turns[key].join(q.ticket, lease, epoch);
        }
    }
    run_fired(fired);
    return q;
}

DevicePools::Place DevicePools::place_locked(int64_t key, uint64_t ticket, Fired& fired) {
    TurnLine* t = live_turn_locked(key, fired);
    if (!t) return Place::Gone;
    const size_t from = fired.hooks.size();
    const Place place = t->place(ticket, Clock::now(), m_link, fired.hooks);
    mark_fired_locked(fired, from);
    return place;
}

bool DevicePools::wait_turn(int64_t key, uint64_t ticket, Clock::time_point deadline, CatchUpAsk& ask,
                            uint64_t since) {
    Fired fired;
    Place place;
    {
        std::unique_lock lock(m_mutex);
        const uint64_t gen = count_from(since);
        for (;;) {
            place = place_locked(key, ticket, fired);
            if (place != Place::Queued || m_generation != gen || Clock::now() >= deadline) break;
            // Woken when the turn changes hands; the holder's lease ends the wait by itself, once the readers
            // have caught up with it when it is over by the clock.
            const TurnLine& t = m_turns.find(key)->second;
            const uint64_t holder = t.holder();
            const Clock::time_point lease = t.lease();
            if (lease <= Clock::now() && ask_reach_locked(lease, ask)) continue;  // the next look ends it
            const Clock::time_point reach = m_reach;
            auto moved = [&] {
                auto it = m_turns.find(key);
                return it == m_turns.end() || it->second.holder() != holder || m_generation != gen || m_reach != reach;
            };
            wait_until_or(m_turn_cv, lock, std::min(deadline, lease <= Clock::now() ? ask.wait_end() : lease), moved);
            woken(lock, key);
        }
    }
    run_fired(fired);
    return place == Place::Held;
}

void DevicePools::give_turn(int64_t key, uint64_t ticket) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        give_turn_locked(key, ticket, fired);
    }
    run_fired(fired);
}

void DevicePools::give_turn_locked(int64_t key, uint64_t ticket, Fired& fired) {
    m_kept_echo.erase(ticket);  // the call is over: what was kept for it is nobody's
    auto it = m_turns.find(key);
    if (it == m_turns.end()) return;
    TurnLine& t = it->second;
    if (t.busy() && t.holder() == ticket) {
        end_turn_locked(it, fired);
    } else {
        const size_t from = fired.hooks.size();
        if (t.leave(ticket, fired.hooks)) mark_fired_locked(fired, from);
    }
}

bool DevicePools::holds_turn(int64_t key, uint64_t ticket) { return turn_place(key, ticket) == Place::Held; }

DevicePools::Place DevicePools::turn_place(int64_t key, uint64_t ticket) {
    Fired fired;
    Place place;
    {
        std::lock_guard lock(m_mutex);
        place = place_locked(key, ticket, fired);
    }
    run_fired(fired);
    return place;
}

size_t DevicePools::in_line(int64_t key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_turns.find(key);
    return it == m_turns.end() ? 0 : it->second.waiting();
}

Clock::time_point DevicePools::turn_lease(int64_t key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_turns.find(key);
    return it == m_turns.end() ? Clock::time_point::max() : it->second.lease();
}

TurnLine* DevicePools::held_turn_locked(int64_t key, uint64_t ticket, Fired& fired) {
    TurnLine* t = live_turn_locked(key, fired);
    return t && t->holder() == ticket ? t : nullptr;
}

uint64_t DevicePools::begin_send(int64_t key, uint64_t ticket, Clock::duration bound, Clock::time_point latest) {
    Fired fired;
    uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (TurnLine* t = held_turn_locked(key, ticket, fired)) {
            id = m_next_id++;
            t->sends().push_back({lapse_after(latest, bound), bound, id, t->epoch()});
        }
    }
    run_fired(fired);
    return id;
}

void DevicePools::end_send(int64_t key, uint64_t ticket, bool written, Clock::time_point last_byte) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        TurnLine* t = held_turn_locked(key, ticket, fired);
        // A turn already ended keeps the latest time the write could have ended by.
        if (t && !t->sends().empty()) {
            auto& sends = t->sends();
            if (written) {
                sends.back().lapse = lapse_after(last_byte, sends.back().bound);
            } else {
                sends.pop_back();
            }
        }
    }
    run_fired(fired);
}

void DevicePools::sent_later(int64_t key, uint64_t id, std::optional<Clock::time_point> last_byte) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        // Still among its turn's requests (the exchange that left it is ending), or owed already.
        bool found = false;
        if (auto it = m_turns.find(key); it != m_turns.end()) {
            auto& sends = it->second.sends();
            auto s = std::find_if(sends.begin(), sends.end(), [&](const auto& x) { return x.id == id; });
            if ((found = s != sends.end())) {
                if (last_byte) {
                    s->lapse = std::min(s->lapse, lapse_after(*last_byte, s->bound));
                } else {
                    sends.erase(s);
                }
            }
        }
        if (!found && m_ledger.sent(key, id, last_byte)) owed_changed_locked(key, fired);
    }
    m_echo_cv.notify_all();
    run_fired(fired);
}

// ---- the link ---------------------------------------------------------------------------------

void DevicePools::follow_link(bool ended) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        // The epoch's end first: what its holders wrote is owed (or not) as the link says now.
        give_back_ended_locked(fired);
        if (m_ledger.forget_before(m_link.replies_from())) {
            // Whoever waits for what is owed looks again: what an earlier epoch wrote is owed no more.
            for (auto& [key, list] : m_owed_waiters) fire_locked(list, fired);
            m_owed_waiters.clear();
        }
        if (ended) interrupt_locked(fired);
    }
    if (ended) notify_interrupted();
    fired.turn_moved = true;  // a blocking wait in line looks again
    m_echo_cv.notify_all();   // and so does one for what is owed
    run_fired(fired);
}

void DevicePools::drop_held(uint32_t cmd, const uint8_t* payload, size_t len, const Classifier& cls) {
    if (check_command_type(cmd, payload, len, cls) != CommandType::Echo) return;
    const auto key = echo_key(cmd, payload, len, cls.motion);
    if (!key) return;
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        live_turn_locked(*key, fired);  // a turn whose lease ran out leaves its requests to the ledger first
        if (m_ledger.settle(*key, reach_locked())) owed_changed_locked(*key, fired);
    }
    m_echo_cv.notify_all();
    run_fired(fired);
}

void DevicePools::give_back_ended_locked(Fired& fired) {
    for (auto it = m_turns.begin(); it != m_turns.end();) {
        const auto next = std::next(it);
        TurnLine& t = it->second;
        const size_t from = fired.hooks.size();
        t.leave_ended(m_link, fired.hooks);
        mark_fired_locked(fired, from);
        if (t.busy() && m_link.ended(t.epoch())) {
            end_turn_locked(it, fired);  // what it wrote is owed (may erase it)
        } else if (t.idle()) {
            m_turns.erase(it);
        }
        it = next;
    }
    // Nothing more of an ended epoch's requests goes out, those of the turns just ended included.
    const Epoch current = m_link.current();
    if (m_link.ended(current)) {
        m_ledger.ended_by(current, Clock::now());
    } else if (number(current) > 0) {
        m_ledger.ended_by(Epoch{number(current) - 1}, Clock::now());
    }
}

uint32_t DevicePools::owed(int64_t key) const {
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(m_ledger.live(key, reach_locked()));
}

std::optional<Clock::time_point> DevicePools::owed_until(int64_t key) const {
    std::lock_guard lock(m_mutex);
    return m_ledger.clear_at(key, reach_locked());
}

bool DevicePools::wait_owed(int64_t key, Clock::time_point deadline, CatchUpAsk& ask, uint64_t since) {
    std::unique_lock lock(m_mutex);
    const uint64_t gen = count_from(since);
    for (;;) {
        auto until = m_ledger.clear_at(key, reach_locked());
        if (!until) return true;
        const auto now = Clock::now();
        if (m_generation != gen || now >= deadline) return false;
        if (*until <= now) {
            // Over by the clock: over once what reached the host by then is filed (it may settle them).
            if (ask_reach_locked(*until, ask)) continue;
            const Clock::time_point before = m_reach;
            wait_until_or(m_echo_cv, lock, std::min(deadline, ask.wait_end()),
                          [&] { return m_reach != before || m_generation != gen; });
            continue;
        }
        // Woken by each owed reply that comes; the last entry's time ends the wait by itself.
        const auto end = std::min(deadline, *until);
        if (end == Clock::time_point::max()) {
            m_echo_cv.wait(lock);
        } else {
            m_echo_cv.wait_until(lock, end);
        }
    }
}

uint64_t DevicePools::register_owed_waiter(int64_t key, WaiterFn fn, void* ctx, uint64_t since, uint64_t ticket) {
    uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        if (m_ledger.clear_at(key, reach_locked()) && !interrupted_since(since)) {
            m_owed_waiters[key].push_back({id, fn, ctx, ticket, key});
            m_waiter_index.emplace(id, std::make_pair(HookKind::Owed, key));
            return id;
        }
    }
    fn(ctx);
    return id;
}

uint64_t DevicePools::register_turn_waiter(int64_t key, uint64_t ticket, WaiterFn fn, void* ctx, uint64_t since) {
    Fired fired;
    uint64_t id;
    bool now;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        now = place_locked(key, ticket, fired) != Place::Queued || interrupted_since(since);
        if (!now) {
            m_turns.find(key)->second.add_hook({id, fn, ctx, ticket, key});
            m_waiter_index.emplace(id, std::make_pair(HookKind::Turn, key));
        }
    }
    run_fired(fired);
    if (now) fn(ctx);
    return id;
}

}  // namespace vz::comm

namespace vz::comm {

// ---- what has reached the host --------------------------------------------------------------------

Clock::time_point DevicePools::reach_locked() const {
    Clock::time_point r = Clock::now();
    for (const auto& [id, reader] : m_readers)
        if (reader.active) r = std::min(r, reader.caught_up);
    m_reach = std::max(m_reach, r);
    return m_reach;
}

void DevicePools::ask_reach_locked(Clock::time_point t) {
    ++m_reach_asks;
    for (auto& [id, reader] : m_readers)
        if (reader.active && reader.caught_up < t) reader.ask();
}

bool DevicePools::ask_reach_locked(Clock::time_point t, CatchUpAsk& ask) {
    if (reach_locked() >= t) return true;
    const Clock::time_point now = Clock::now();
    if (ask.looked(now)) {
        // This wait gave the readers their time: what they have not filed yet is judged by the clock, for
        // every look from now on (reach never goes back), so that the owed replies it finds over stay over.
        m_reach = std::max(m_reach, now);
        return m_reach >= t;
    }
    ask_reach_locked(t);
    return false;
}

Clock::time_point DevicePools::reach() const {
    std::lock_guard lock(m_mutex);
    return reach_locked();
}

bool DevicePools::ask_reach(Clock::time_point t, CatchUpAsk& ask) {
    std::lock_guard lock(m_mutex);
    return ask_reach_locked(t, ask);
}

bool DevicePools::wait_reach(Clock::time_point t, Clock::time_point deadline, CatchUpAsk& ask, uint64_t since) {
    std::unique_lock lock(m_mutex);
    const uint64_t gen = count_from(since);
    while (!ask_reach_locked(t, ask)) {
        if (m_generation != gen || Clock::now() >= deadline) return false;
        wait_until_or(m_echo_cv, lock, std::min(deadline, ask.wait_end()),
                      [&] { return reach_locked() >= t || m_generation != gen; });
    }
    return true;
}

uint64_t DevicePools::add_reader(std::function<void()> ask) {
    std::lock_guard lock(m_mutex);
    const uint64_t id = m_next_id++;
    m_readers.emplace(id, Reader{std::move(ask)});
    return id;
}

void DevicePools::remove_reader(uint64_t id) {
    {
        std::lock_guard lock(m_mutex);
        m_readers.erase(id);
    }
    m_echo_cv.notify_all();
}

void DevicePools::reader_active(uint64_t id, bool active, Clock::time_point since) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_readers.find(id);
        if (it == m_readers.end()) return;
        reach_locked();
        if (active) {
            it->second.caught_up = it->second.active ? std::min(it->second.caught_up, since) : since;
        } else {
            it->second.caught_up = Clock::now();
        }
        it->second.active = active;
        if (!active) fire_all_waiters_locked(fired);  // what it left unread is judged by the clock now
    }
    m_echo_cv.notify_all();
    run_fired(fired);
}

void DevicePools::reader_caught_up(uint64_t id, Clock::time_point looked) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_readers.find(id);
        if (it == m_readers.end() || !it->second.active) return;
        it->second.caught_up = std::max(it->second.caught_up, looked);
        reach_locked();
        // Whoever waits for a reply, for what is owed or for a turn held past its lease: it may be over now.
        fire_all_waiters_locked(fired);
    }
    m_echo_cv.notify_all();
    run_fired(fired);
}

}  // namespace vz::comm
