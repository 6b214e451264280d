// Sorting of received frames into the device pools, and the waits on them.
#include "vozid/comm/native/pools.h"

#include <algorithm>

namespace vz::comm {

namespace {

bool contains(const std::vector<uint32_t>& list, uint32_t cmd) {
    return std::find(list.begin(), list.end(), cmd) != list.end();
}

// wait_until with time_point::max() overflows in the conversion some libraries make; wait plainly.
template <class Pred>
bool wait_for_deadline(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Clock::time_point deadline,
                       Pred pred) {
    if (deadline == Clock::time_point::max()) {
        cv.wait(lock, pred);
        return true;
    }
    return cv.wait_until(lock, deadline, pred);
}

}  // namespace

CommandType check_command_type(uint32_t cmd, const uint8_t* payload, size_t len, const Classifier& cls) {
    if (contains(cls.streaming, cmd)) return CommandType::Streaming;
    if (contains(cls.broadcast, cmd)) return (len > 0 && payload[0] == 1) ? CommandType::Broadcast : CommandType::Ignore;
    return CommandType::Echo;
}

int64_t motion_key(uint8_t port, uint8_t chip_cmd, uint8_t axis, uint32_t motion) {
    const uint32_t v = (uint32_t{axis} << 24) | (uint32_t{port} << 16) | (uint32_t{chip_cmd} << 8) | (motion & 0xFF);
    return static_cast<int32_t>(v);
}

std::optional<int64_t> echo_key(uint32_t cmd, const uint8_t* payload, size_t len, uint32_t motion) {
    if (cmd != motion) return static_cast<int64_t>(cmd);
    if (len < 3) return std::nullopt;
    return motion_key(payload[0], payload[1], payload[2], motion);
}

Filed DevicePools::file(uint32_t cmd, const uint8_t* p, size_t n, const Classifier& cls) {
    const CommandType type = check_command_type(cmd, p, n, cls);
    Fired fired;
    Filed result;
    std::shared_ptr<StreamSink> sink;
    StreamKey stream_key;
    {
        std::lock_guard lock(m_mutex);
        switch (type) {
            case CommandType::Streaming: {
                // What the device sends while it generates output has no reader: kept, it would only pile up.
                if (cmd == k_cmd_start_ao_streaming) return Filed::Ignored;
                StreamKey key;
                size_t skip = 2;
                if (cmd == k_cmd_start_ai_streaming) {
                    if (n < 2) {
                        ++m_stats.too_short;
                        return Filed::TooShort;
                    }
                    key = StreamKey::triple(cmd, p[0], p[1]);
                } else if (cmd == k_cmd_start_ai_streaming_variable) {
                    key = StreamKey::triple(cmd, 0, 0);
                } else if (cmd == k_cmd_start_uart_reading) {
                    if (n < 1) {
                        ++m_stats.too_short;
                        return Filed::TooShort;
                    }
                    key = StreamKey::pair(cmd, p[0]);
                } else if (cmd == k_cmd_start_can) {
                    key = StreamKey::bare(cmd);
                } else {
                    key = StreamKey::bare(cmd);
                    skip = 0;
                }
                if (contains(m_routed_only, cmd)) {
                    auto it = m_queues.find(key);
                    if (it == m_queues.end() || it->second.sink.expired()) {
                        ++m_stats.unrouted;
                        return Filed::Unrouted;
                    }
                }
                Bytes item = n > skip ? Bytes(p + skip, p + n) : Bytes{};
                result = push_locked(key, std::move(item), &sink) ? Filed::Streaming : Filed::Overflow;
                stream_key = key;
                break;
            }
            case CommandType::Echo: {
                auto key = echo_key(cmd, p, n, cls.motion);
                if (!key) {
                    ++m_stats.too_short;
                    return Filed::TooShort;
                }
                if (owed_reply_locked(*key, fired)) {
                    result = Filed::Owed;
                    break;
                }
                store_echo_locked(*key, Bytes(p, p + n), fired);
                result = Filed::Echo;
                break;
            }
            case CommandType::Broadcast: {
                BcstSet& set = m_bcst[cmd];
                Bytes answer(p + 1, p + n);
                result = Filed::Broadcast;
                if (!set.seen.count(answer)) {
                    if (set.order.size() >= m_bcst_capacity) {
                        ++m_stats.bcst_dropped;
                        result = Filed::BcstFull;
                    } else {
                        set.order.push_back(answer);
                        set.seen.insert(std::move(answer));
                    }
                }
                break;
            }
            case CommandType::Ignore:
            default:
                if (contains(cls.broadcast, cmd) && n == 0) {
                    ++m_stats.too_short;
                    return Filed::TooShort;
                }
                return Filed::Ignored;
        }
    }
    if (result == Filed::Echo || result == Filed::Owed) m_echo_cv.notify_all();
    if (result == Filed::Streaming) m_stream_cv.notify_all();
    run_fired(fired);
    if (sink) sink->on_item(stream_key);
    return result;
}

// ---- echo -------------------------------------------------------------------------------------

void DevicePools::store_echo_locked(int64_t key, Bytes&& payload, Fired& fired) {
    m_echo[key] = std::move(payload);
    auto it = m_echo_waiters.find(key);
    if (it == m_echo_waiters.end()) return;
    fire_locked(it->second, fired);
    m_echo_waiters.erase(it);
}

void DevicePools::fire_locked(const std::vector<Waiter>& list, Fired& fired) {
    for (const Waiter& w : list) {
        m_waiter_index.erase(w.id);
        m_firing.emplace(w.id, std::this_thread::get_id());
        fired.push_back(w);
    }
}

void DevicePools::run_fired(Fired& fired) {
    if (fired.turn_moved) m_turn_cv.notify_all();
    if (fired.hooks.empty()) return;
    for (const Waiter& w : fired.hooks) w.fn(w.ctx);
    {
        std::lock_guard lock(m_mutex);
        for (const Waiter& w : fired.hooks) m_firing.erase(w.id);
    }
    m_fire_cv.notify_all();
}

std::optional<Bytes> DevicePools::take_echo(int64_t key) {
    std::lock_guard lock(m_mutex);
    auto it = m_echo.find(key);
    if (it == m_echo.end()) return std::nullopt;
    Bytes out = std::move(it->second);
    m_echo.erase(it);
    return out;
}

bool DevicePools::discard_echo(int64_t key) {
    std::lock_guard lock(m_mutex);
    return m_echo.erase(key) > 0;
}

std::optional<Bytes> DevicePools::wait_echo(int64_t key, Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    const uint64_t gen = m_generation;
    wait_for_deadline(m_echo_cv, lock, deadline, [&] { return m_echo.count(key) || m_generation != gen; });
    auto it = m_echo.find(key);
    if (it == m_echo.end()) return std::nullopt;
    Bytes out = std::move(it->second);
    m_echo.erase(it);
    return out;
}

std::optional<Bytes> DevicePools::peek_echo(int64_t key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_echo.find(key);
    if (it == m_echo.end()) return std::nullopt;
    return it->second;
}

void DevicePools::put_echo(int64_t key, Bytes payload) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        store_echo_locked(key, std::move(payload), fired);
    }
    m_echo_cv.notify_all();
    run_fired(fired);
}

std::vector<int64_t> DevicePools::echo_keys() const {
    std::lock_guard lock(m_mutex);
    std::vector<int64_t> keys;
    keys.reserve(m_echo.size());
    for (const auto& kv : m_echo) keys.push_back(kv.first);
    return keys;
}

uint64_t DevicePools::register_waiter(int64_t key, WaiterFn fn, void* ctx) {
    uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        if (!m_echo.count(key)) {
            m_echo_waiters[key].push_back({id, fn, ctx});
            m_waiter_index.emplace(id, std::make_pair(HookKind::Echo, key));
            return id;
        }
    }
    fn(ctx);  // the reply is already there
    return id;
}

bool DevicePools::unregister_waiter(uint64_t id) {
    std::unique_lock lock(m_mutex);
    auto it = m_waiter_index.find(id);
    if (it != m_waiter_index.end()) {
        const auto [kind, key] = it->second;
        auto drop = [&](std::vector<Waiter>& list) {
            list.erase(std::remove_if(list.begin(), list.end(), [&](const Waiter& w) { return w.id == id; }),
                       list.end());
            return list.empty();
        };
        if (kind == HookKind::Turn) {
            auto t = m_turns.find(key);
            if (drop(t->second.waiters) && !t->second.busy && t->second.line.empty()) m_turns.erase(t);
        } else {
            auto& hooks = kind == HookKind::Echo ? m_echo_waiters : m_owed_waiters;
            if (drop(hooks[key])) hooks.erase(key);
        }
        m_waiter_index.erase(it);
        return true;
    }
    const auto self = std::this_thread::get_id();
    m_fire_cv.wait(lock, [&] {
        auto f = m_firing.find(id);
        return f == m_firing.end() || f->second == self;
    });
    return false;
}

// ---- turns ------------------------------------------------------------------------------------

DevicePools::TurnState* DevicePools::live_turn_locked(int64_t key, Fired& fired) {
    auto it = m_turns.find(key);
    if (it == m_turns.end() || !it->second.busy) return nullptr;
    if (it->second.lease != Clock::time_point::max() && Clock::now() >= it->second.lease) {
        end_turn_locked(it, fired);
        // The next in line holds it now, if anyone.
        it = m_turns.find(key);
        if (it == m_turns.end() || !it->second.busy) return nullptr;
    }
    return &it->second;
}

void DevicePools::end_turn_locked(std::unordered_map<int64_t, TurnState>::iterator it, Fired& fired) {
    TurnState& t = it->second;
    // The replies filed answered some of its requests, in order: those whose replies may still come
    // are among the latest.
    const size_t open = t.sends.size() > t.filed ? t.sends.size() - t.filed : 0;
    for (size_t i = t.sends.size() - open; i < t.sends.size(); ++i)
        m_ledger.owe(it->first, t.sends[i].lapse, t.sends[i].id, t.sends[i].bound);
    t.busy = false;
    t.ticket = 0;
    t.sends.clear();
    t.filed = 0;
    hand_on_locked(it, fired);
}

void DevicePools::hand_on_locked(std::unordered_map<int64_t, TurnState>::iterator it, Fired& fired) {
    TurnState& t = it->second;
    const auto now = Clock::now();
    while (!t.line.empty()) {
        const auto [ticket, lease] = t.line.front();
        t.line.pop_front();
        if (lease == Clock::time_point::max() || now < lease) {
            claim_turn_locked(t, ticket, lease);
            fired.turn_moved = true;
            fire_ticket_locked(t, ticket, fired);
            return;
        }
        fire_ticket_locked(t, ticket, fired);  // out of time while in line: its waiter is to look
    }
    // Keeps the map as small as the set of exchanges in flight.
    if (t.waiters.empty()) m_turns.erase(it);
}

void DevicePools::claim_turn_locked(TurnState& t, uint64_t ticket, Clock::time_point lease) {
    t.busy = true;
    t.ticket = ticket;
    t.lease = lease;
    t.sends.clear();
    t.filed = 0;
}

void DevicePools::fire_ticket_locked(TurnState& t, uint64_t ticket, Fired& fired) {
    auto mine = std::stable_partition(t.waiters.begin(), t.waiters.end(),
                                      [&](const Waiter& w) { return w.ticket != ticket; });
    if (mine == t.waiters.end()) return;
    fire_locked(std::vector<Waiter>(mine, t.waiters.end()), fired);
    t.waiters.erase(mine, t.waiters.end());
}

bool DevicePools::owed_reply_locked(int64_t key, Fired& fired) {
    TurnState* t = live_turn_locked(key, fired);  // a turn whose lease ran out leaves its requests first
    if (m_ledger.settle(key, Clock::now())) {
        owed_changed_locked(key, fired);
        return true;
    }
    if (t && !t->sends.empty()) ++t->filed;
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
        if (!live_turn_locked(key, fired)) {
            claim_turn_locked(m_turns[key], q.ticket, lease);
            q.held = true;
        } else {
            m_turns[key].line.emplace_back(q.ticket, lease);
        }
    }
    run_fired(fired);
    return q;
}

uint64_t DevicePools::try_take_turn(int64_t key, Clock::time_point lease) {
    Fired fired;
    uint64_t ticket = 0;
    {
        std::lock_guard lock(m_mutex);
        if (!live_turn_locked(key, fired)) {
            ticket = m_next_id++;
            claim_turn_locked(m_turns[key], ticket, lease);
        }
    }
    run_fired(fired);
    return ticket;
}

DevicePools::Place DevicePools::place_locked(int64_t key, uint64_t ticket, Fired& fired) {
    TurnState* t = live_turn_locked(key, fired);
    if (!t) return Place::Gone;
    if (t->ticket == ticket) return Place::Held;
    auto it = line_at(*t, ticket);
    if (it == t->line.end()) return Place::Gone;
    // Out of time in line: the turn would skip it anyway.
    if (it->second != Clock::time_point::max() && Clock::now() >= it->second) {
        t->line.erase(it);
        fire_ticket_locked(*t, ticket, fired);
        return Place::Gone;
    }
    return Place::Queued;
}

bool DevicePools::wait_turn(int64_t key, uint64_t ticket, Clock::time_point deadline) {
    Fired fired;
    Place place;
    {
        std::unique_lock lock(m_mutex);
        const uint64_t gen = m_generation;
        for (;;) {
            place = place_locked(key, ticket, fired);
            if (place != Place::Queued || m_generation != gen || Clock::now() >= deadline) break;
            // Woken when the turn changes hands; the holder's lease ends the wait by itself.
            TurnState& t = m_turns.find(key)->second;
            const uint64_t holder = t.ticket;
            auto moved = [&] {
                auto it = m_turns.find(key);
                return it == m_turns.end() || it->second.ticket != holder || m_generation != gen;
            };
            wait_for_deadline(m_turn_cv, lock, std::min(deadline, t.lease), moved);
        }
    }
    run_fired(fired);
    return place == Place::Held;
}

uint64_t DevicePools::take_turn(int64_t key, Clock::time_point deadline, Clock::time_point lease) {
    const Queued q = queue_turn(key, lease);
    if (q.held || wait_turn(key, q.ticket, deadline)) return q.ticket;
    give_turn(key, q.ticket);
    // It may have come between the wait's end and the leaving: then it was given on.
    return 0;
}

void DevicePools::give_turn(int64_t key, uint64_t ticket) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_turns.find(key);
        if (it == m_turns.end()) return;
        TurnState& t = it->second;
        if (t.busy && (!ticket || t.ticket == ticket)) {
            end_turn_locked(it, fired);
        } else if (ticket) {
            auto w = line_at(t, ticket);
            if (w != t.line.end()) {
                t.line.erase(w);
                fire_ticket_locked(t, ticket, fired);
            }
        }
    }
    run_fired(fired);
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
    return it == m_turns.end() ? 0 : it->second.line.size();
}

Clock::time_point DevicePools::turn_lease(int64_t key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_turns.find(key);
    return it == m_turns.end() || !it->second.busy ? Clock::time_point::max() : it->second.lease;
}

DevicePools::TurnState* DevicePools::held_turn_locked(int64_t key, uint64_t ticket, Fired& fired) {
    TurnState* t = live_turn_locked(key, fired);
    return t && t->ticket == ticket ? t : nullptr;
}

uint64_t DevicePools::begin_send(int64_t key, uint64_t ticket, Clock::duration bound, Clock::time_point latest) {
    Fired fired;
    uint64_t id = 0;
    {
        std::lock_guard lock(m_mutex);
        if (TurnState* t = held_turn_locked(key, ticket, fired)) {
            id = m_next_id++;
            t->sends.push_back({lapse_after(latest, bound), bound, id});
        }
    }
    run_fired(fired);
    return id;
}

void DevicePools::end_send(int64_t key, uint64_t ticket, bool written, Clock::time_point last_byte) {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        TurnState* t = held_turn_locked(key, ticket, fired);
        // A turn already ended keeps the latest time the write could have ended by.
        if (t && !t->sends.empty()) {
            if (written) {
                t->sends.back().lapse = lapse_after(last_byte, t->sends.back().bound);
            } else {
                t->sends.pop_back();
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
            auto& sends = it->second.sends;
            auto s = std::find_if(sends.begin(), sends.end(), [&](const Sent& x) { return x.id == id; });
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

uint32_t DevicePools::owed(int64_t key) const {
    std::lock_guard lock(m_mutex);
    return static_cast<uint32_t>(m_ledger.live(key, Clock::now()));
}

std::optional<Clock::time_point> DevicePools::owed_until(int64_t key) const {
    std::lock_guard lock(m_mutex);
    return m_ledger.clear_at(key, Clock::now());
}

bool DevicePools::wait_owed(int64_t key, Clock::time_point deadline) {
    std::unique_lock lock(m_mutex);
    const uint64_t gen = m_generation;
    for (;;) {
        auto until = m_ledger.clear_at(key, Clock::now());
        if (!until) return true;
        if (m_generation != gen || Clock::now() >= deadline) return false;
        // Woken by each owed reply that comes; the last entry's time ends the wait by itself.
        const auto end = std::min(deadline, *until);
        if (end == Clock::time_point::max()) {
            m_echo_cv.wait(lock);
        } else {
            m_echo_cv.wait_until(lock, end);
        }
    }
}

uint64_t DevicePools::register_owed_waiter(int64_t key, WaiterFn fn, void* ctx) {
    uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        if (m_ledger.clear_at(key, Clock::now())) {
            m_owed_waiters[key].push_back({id, fn, ctx});
            m_waiter_index.emplace(id, std::make_pair(HookKind::Owed, key));
            return id;
        }
    }
    fn(ctx);
    return id;
}

uint64_t DevicePools::register_turn_waiter(int64_t key, uint64_t ticket, WaiterFn fn, void* ctx) {
    Fired fired;
    uint64_t id;
    bool now;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        now = place_locked(key, ticket, fired) != Place::Queued;
        if (!now) {
            m_turns.find(key)->second.waiters.push_back({id, fn, ctx, ticket});
            m_waiter_index.emplace(id, std::make_pair(HookKind::Turn, key));
        }
    }
    run_fired(fired);
    if (now) fn(ctx);
    return id;
}

// ---- streaming queues -------------------------------------------------------------------------

DevicePools::Queue& DevicePools::queue_locked(const StreamKey& key) {
    auto it = m_queues.find(key);
    if (it != m_queues.end()) return it->second;
    Queue& q = m_queues[key];
    q.capacity = m_default_capacity;
    return q;
}

bool DevicePools::push_locked(const StreamKey& key, Bytes&& item, std::shared_ptr<StreamSink>* sink) {
    if (m_queues.size() >= k_max_stream_keys && !m_queues.count(key)) {
        ++m_stats.stream_dropped;
        return false;
    }
    Queue& q = queue_locked(key);
    const size_t cost = item.size() + k_stream_item_overhead;
    if (q.items.size() >= q.capacity || m_stream_bytes + cost > k_max_stream_bytes) {
        q.overflow.dropped(1);
        ++m_stats.stream_dropped;
        return false;
    }
    m_stream_bytes += cost;
    q.items.push_back(std::move(item));
    if (sink) *sink = q.sink.lock();
    return true;
}

bool DevicePools::push(const StreamKey& key, Bytes item) {
    bool ok;
    std::shared_ptr<StreamSink> sink;
    {
        std::lock_guard lock(m_mutex);
        ok = push_locked(key, std::move(item), &sink);
    }
    if (ok) m_stream_cv.notify_all();
    if (sink) sink->on_item(key);
    return ok;
}

bool DevicePools::pop_one(const StreamKey& key, Bytes& out) {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(key);
    if (it == m_queues.end() || it->second.items.empty()) return false;
    Queue& q = it->second;
    out = std::move(q.items.front());
    q.items.pop_front();
    took_locked(out);
    q.overflow.taken(q.items.size(), q.capacity);
    return true;
}

void DevicePools::bind_sink(const StreamKey& key, std::weak_ptr<StreamSink> sink) {
    std::lock_guard lock(m_mutex);
    queue_locked(key).sink = std::move(sink);
}

void DevicePools::unbind_sink(const StreamKey& key, const StreamSink* sink) {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(key);
    if (it == m_queues.end()) return;
    auto held = it->second.sink.lock();
    if (!held || held.get() == sink) it->second.sink.reset();
}

void DevicePools::set_routed_only(uint32_t cmd, bool on) {
    std::lock_guard lock(m_mutex);
    std::erase(m_routed_only, cmd);
    if (on) m_routed_only.push_back(cmd);
}

std::vector<Bytes> DevicePools::pop(const StreamKey& key, size_t max, Clock::time_point deadline) {
    std::vector<Bytes> out;
    if (max == 0) return out;
    std::unique_lock lock(m_mutex);
    const uint64_t gen = m_generation;
    auto ready = [&] {
        auto it = m_queues.find(key);
        return (it != m_queues.end() && !it->second.items.empty()) || m_generation != gen;
    };
    if (!ready() && deadline > Clock::now()) wait_for_deadline(m_stream_cv, lock, deadline, ready);
    auto it = m_queues.find(key);
    if (it == m_queues.end()) return out;
    Queue& q = it->second;
    const size_t n = std::min(max, q.items.size());
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(std::move(q.items.front()));
        q.items.pop_front();
        took_locked(out.back());
    }
    q.overflow.taken(q.items.size(), q.capacity);
    return out;
}

size_t DevicePools::size(const StreamKey& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(key);
    return it == m_queues.end() ? 0 : it->second.items.size();
}

void DevicePools::set_queue_capacity(const StreamKey& key, size_t capacity) {
    std::lock_guard lock(m_mutex);
    queue_locked(key).capacity = capacity;
}

void DevicePools::set_default_queue_capacity(size_t capacity) {
    std::lock_guard lock(m_mutex);
    m_default_capacity = capacity;
}

std::vector<StreamKey> DevicePools::stream_keys() const {
    std::lock_guard lock(m_mutex);
    std::vector<StreamKey> keys;
    for (const auto& kv : m_queues) keys.push_back(kv.first);
    return keys;
}

uint64_t DevicePools::dropped(const StreamKey& key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(key);
    return it == m_queues.end() ? 0 : it->second.overflow.total();
}

std::optional<uint64_t> DevicePools::take_overflow_notice(const StreamKey& key, bool at_close) {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(key);
    if (it == m_queues.end()) return std::nullopt;
    return it->second.overflow.report(at_close);
}

// ---- broadcast sets ---------------------------------------------------------------------------

std::vector<Bytes> DevicePools::snapshot_bcst(uint32_t cmd) const {
    std::lock_guard lock(m_mutex);
    auto it = m_bcst.find(cmd);
    return it == m_bcst.end() ? std::vector<Bytes>{} : it->second.order;
}

void DevicePools::clear_bcst(uint32_t cmd) {
    std::lock_guard lock(m_mutex);
    m_bcst.erase(cmd);
}

void DevicePools::set_bcst_capacity(size_t capacity) {
    std::lock_guard lock(m_mutex);
    m_bcst_capacity = capacity;
}

// ---- misc -------------------------------------------------------------------------------------

void DevicePools::interrupt_waits() {
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        ++m_generation;
        for (auto& [key, list] : m_echo_waiters) fire_locked(list, fired);
        m_echo_waiters.clear();
        for (auto& [key, list] : m_owed_waiters) fire_locked(list, fired);
        m_owed_waiters.clear();
        for (auto& [key, turn] : m_turns) {
            fire_locked(turn.waiters, fired);
            turn.waiters.clear();
        }
    }
    fired.turn_moved = true;
    m_echo_cv.notify_all();
    m_stream_cv.notify_all();
    run_fired(fired);
}

PoolStats DevicePools::stats() const {
    std::lock_guard lock(m_mutex);
    return m_stats;
}

}  // namespace vz::comm
