// Sorting of received frames into the device pools, and the waits on them.
#include "vozid/comm/native/pools.h"

#include <algorithm>

namespace vz::comm {

namespace {

// Sorts each received frame by its command into a stream queue, a reply slot or a set of broadcast
// answers, and wakes whoever waits for it. file() does the sorting under m_mutex, which guards all
// the pools, while hooks and sinks are called after it is released. Blocking readers sleep on
// condition variables; registered waiters are hooks that move from the waiter lists to m_firing
// and then run once. Interrupts raise a generation counter that the waits compare with the value
// they started from.
bool contains(const std::vector<uint32_t>& list, uint32_t cmd) {
    return std::find(list.begin(), list.end(), cmd) != list.end();
}

// The reply kept for the caller's ticket after its turn was leased on, when it is the one looked for.
template <class Kept>
auto find_kept(Kept& kept, int64_t key, const ReplyFor& whose) {
    // Ticket 0 means the caller has none, and so can have no reply kept for it.
    auto it = whose.ticket ? kept.find(whose.ticket) : kept.end();
    // The ticket alone is not enough: the kept reply must also be for this key and answer this
    // caller.
    if (it != kept.end() && (it->second.key != key || !it->second.echo.answers(whose))) return kept.end();
    return it;
}

}  // namespace

// The streaming list is consulted first, so a command in both lists is streaming. A broadcast
// command counts only with a first byte of 1, and a command in neither list is treated as a reply.
CommandType check_command_type(uint32_t cmd, const uint8_t* payload, size_t len, const Classifier& cls) {
    if (contains(cls.streaming, cmd)) return CommandType::Streaming;
    if (contains(cls.broadcast, cmd)) return (len > 0 && payload[0] == 1) ? CommandType::Broadcast : CommandType::Ignore;
    return CommandType::Echo;
}

// Packs four bytes into one number. Axis 1, port 2, chip_cmd 3 and motion 0x104 give 0x01020304,
// or 16909060, as only the low byte of motion is used.
int64_t motion_key(uint8_t port, uint8_t chip_cmd, uint8_t axis, uint32_t motion) {
    const uint32_t v = (uint32_t{axis} << 24) | (uint32_t{port} << 16) | (uint32_t{chip_cmd} << 8) | (motion & 0xFF);
    // Read as signed 32 bits before widening, so an axis of 128 or more gives a negative key: axis
    // 0xFF with the rest 0 is -16777216. Whoever looks a key up has to build it the same way.
    return static_cast<int32_t>(v);
}

// Replies to the motion command share one command number, so the first three payload bytes tell
// them apart. With fewer there is no key, and file() reports the frame as too short.
std::optional<int64_t> echo_key(uint32_t cmd, const uint8_t* payload, size_t len, uint32_t motion) {
    if (cmd != motion) return static_cast<int64_t>(cmd);
    if (len < 3) return std::nullopt;
    return motion_key(payload[0], payload[1], payload[2], motion);
}

// What has to happen after the lock is collected in `fired` and `sink`. The early returns inside
// the block leave before anything was stored or fired, so they can skip the wake-ups at the end.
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
                // How many leading bytes are left out of the queued item. They go even where the
                // key does not use them: the UART key takes p[0] alone, yet two bytes are skipped,
                // and a one-byte frame is queued as an empty item.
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
                // Such a command is accepted only while a live sink is bound to the key. The frame
                // is refused before push_locked(), so it creates no queue and counts as unrouted,
                // not as dropped.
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
                // A reply claimed here is not stored as the key's echo, though the echo waiters
                // are still notified below and hooks put into `fired` still run.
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
                // What follows the flag byte; its length is checked where the range is built, so the
                // range can never run backwards whatever the classifier lets through.
                Bytes answer = n > 1 ? Bytes(p + 1, p + n) : Bytes{};
                result = Filed::Broadcast;
                // `seen` finds duplicates and `order` keeps the order of arrival. A repeated
                // answer is reported as Broadcast even when the set is full; only a new one can be
                // refused for lack of room.
                if (!set.seen.count(answer)) {
                    if (set.order.size() >= m_bcst_capacity) {
                        ++m_stats.bcst_dropped;
                        result = Filed::BcstFull;
                    } else {
                        // Copied into `order` before it is moved into `seen`; the other way round
                        // `order` would get an emptied value.
                        set.order.push_back(answer);
                        set.seen.insert(std::move(answer));
                    }
                }
                break;
            }
            case CommandType::Ignore:
            default:
                // An empty broadcast frame lacks even its flag byte and counts as too short. One
                // whose flag is not 1 is ignored and not counted.
                if (contains(cls.broadcast, cmd) && n == 0) {
                    ++m_stats.too_short;
                    return Filed::TooShort;
                }
                return Filed::Ignored;
        }
    }
    if (result == Filed::Echo || result == Filed::Owed) m_echo_cv.notify_all();
    if (result == Filed::Streaming) m_stream_cv.notify_all();
    // Hooks and sinks run unlocked because they may call back into the pools, and m_mutex would
    // then be locked twice by one thread. `sink` is a shared pointer, so its object lives until
    // on_item() returns even if its owner lets go meanwhile.
    run_fired(fired);
    if (sink) sink->on_item(stream_key);
    return result;
}

// ---- echo -------------------------------------------------------------------------------------

void DevicePools::store_echo_locked(int64_t key, Bytes&& payload, Fired& fired) {
    // The reply is stamped with the ticket holding the key's turn, or 0 without one, and with the
    // current epoch, so that a later take can tell whose it is.
    auto turn = m_turns.find(key);
    const uint64_t holder = turn != m_turns.end() ? turn->second.holder() : 0;
    // One slot per key: a newer reply replaces one that nobody took.
    m_echo[key] = Echo{std::move(payload), holder, m_link.current()};
    auto it = m_echo_waiters.find(key);
    if (it == m_echo_waiters.end()) return;
    fire_locked(it->second, fired);
    m_echo_waiters.erase(it);
}

// Copies the hooks and marks them as fired. The caller must then remove the list, or the same
// hooks would fire twice.
void DevicePools::fire_locked(const std::vector<Hook>& list, Fired& fired) {
    const size_t from = fired.hooks.size();
    fired.hooks.insert(fired.hooks.end(), list.begin(), list.end());
    mark_fired_locked(fired, from);
}

// Moves each id from the waiter index to m_firing in one locked step, so unregister_waiter() finds
// a pending hook in one place or the other. `from` skips hooks marked by an earlier call; the
// thread noted is the one that fires them.
void DevicePools::mark_fired_locked(Fired& fired, size_t from) {
    for (size_t i = from; i < fired.hooks.size(); ++i) {
        m_waiter_index.erase(fired.hooks[i].id);
        m_firing.emplace(fired.hooks[i].id, Firing{std::this_thread::get_id(), false});
    }
}

// False means that unregister_waiter() removed the hook after it fired but before it began. Its
// context may be gone by then, so it must not run.
bool DevicePools::begin_hook(uint64_t id) {
    std::lock_guard lock(m_mutex);
    auto it = m_firing.find(id);
    if (it == m_firing.end()) return false;
    it->second.running = true;
    return true;
}

// Erasing the entry is what unregister_waiter() waits for, so this comes after the hook has
// returned.
void DevicePools::end_hook(uint64_t id) {
    {
        std::lock_guard lock(m_mutex);
        m_firing.erase(id);
    }
    m_fire_cv.notify_all();
}

// Call it without m_mutex, which begin_hook() and end_hook() take themselves. Giving back a turn
// can fire further hooks, so the loop repeats with each new batch until one is empty or leaves no
// turn to return.
void DevicePools::run_fired(Fired& fired) {
    std::vector<char> told;
    for (;;) {
        if (fired.turn_moved) m_turn_cv.notify_all();
        if (fired.hooks.empty()) return;
        told.clear();
        bool gone = false;
        // Each hook is done with as soon as it returns: a waiter that leaves waits for its own hook only,
        // never for the others of the batch, one of which may wait for what that waiter's thread holds.
        // One removed before it began is not run: its waiter left, it needs no telling.
        for (const Hook& h : fired.hooks) {
            if (!begin_hook(h.id)) {
                told.push_back(true);
                continue;
            }
            told.push_back(h.fn(h.ctx));
            // Only a hook with a ticket has a turn or a place in line to give back, so a failed
            // one without a ticket needs no second pass.
            gone |= !told.back() && h.ticket;
            end_hook(h.id);
        }
        if (!gone) return;
        Fired next;
        {
            std::lock_guard lock(m_mutex);
            // A waiter nothing will run (its loop was closed) gives back the turn it holds, or the place it
            // has in line, now rather than by its lease: a turn that just came to it goes on, and one it
            // held leaves its requests owed as any call's that gave up.
            for (size_t i = 0; i < fired.hooks.size(); ++i) {
                if (!told[i] && fired.hooks[i].ticket) give_turn_locked(fired.hooks[i].key, fired.hooks[i].ticket, next);
            }
        }
        fired = std::move(next);
    }
}

// Takes the key's reply whoever it was meant for and ignores those kept by ticket; take_reply() is
// the one that checks the caller.
std::optional<Bytes> DevicePools::take_echo(int64_t key) {
    std::lock_guard lock(m_mutex);
    auto it = m_echo.find(key);
    if (it == m_echo.end()) return std::nullopt;
    Bytes out = std::move(it->second.payload);
    m_echo.erase(it);
    return out;
}

bool DevicePools::has_reply_locked(int64_t key, ReplyFor whose) const {
    auto it = m_echo.find(key);
    if (it != m_echo.end() && it->second.answers(whose)) return true;
    return find_kept(m_kept_echo, key, whose) != m_kept_echo.end();
}

// Moves the holder's reply out of the shared slot and files it under the ticket, since the next
// reply on the key would overwrite it. Does nothing for holder 0, or when the slot is empty or
// holds another ticket's reply.
void DevicePools::keep_holders_echo_locked(int64_t key, uint64_t holder) {
    auto it = m_echo.find(key);
    if (!holder || it == m_echo.end() || it->second.holder != holder) return;
    m_kept_echo[holder] = KeptEcho{key, std::move(it->second)};
    m_echo.erase(it);
}

Looked DevicePools::take_reply_locked(int64_t key, ReplyFor whose) {
    Looked looked;
    // Set whether or not a reply is found, so a caller can get a reply together with the news that
    // its epoch has ended.
    looked.ended = m_link.ended(whose.epoch);
    auto it = m_echo.find(key);
    if (it != m_echo.end() && it->second.answers(whose)) {
        looked.reply = std::move(it->second.payload);
        m_echo.erase(it);
        return looked;
    }
    auto kept = find_kept(m_kept_echo, key, whose);
    if (kept != m_kept_echo.end()) {
        looked.reply = std::move(kept->second.echo.payload);
        m_kept_echo.erase(kept);
    }
    return looked;
}

Looked DevicePools::take_reply(int64_t key, ReplyFor whose) {
    std::lock_guard lock(m_mutex);
    return take_reply_locked(key, whose);
}

bool DevicePools::discard_echo(int64_t key) {
    std::lock_guard lock(m_mutex);
    return m_echo.erase(key) > 0;
}

// Wakes for a fitting reply, an interrupt or the deadline, and does not tell them apart: it takes
// what is there in each case, so a reply that arrived along with an interrupt is still returned.
Looked DevicePools::wait_reply(int64_t key, ReplyFor whose, Clock::time_point deadline, uint64_t since) {
    std::unique_lock lock(m_mutex);
    const uint64_t gen = count_from(since);
    wait_until_or(m_echo_cv, lock, deadline, [&] { return has_reply_locked(key, whose) || m_generation != gen; });
    woken(lock, key);
    return take_reply_locked(key, whose);
}

void DevicePools::woken(std::unique_lock<std::mutex>& lock, int64_t key) {
    if (!m_woken_pause) return;
    // Copied, because set_woken_pause() may replace the member while the lock is released. The
    // pools may change in that gap too, which is why wait_reply() looks the reply up again
    // afterwards.
    auto pause = m_woken_pause;
    lock.unlock();
    pause(key);
    lock.lock();
}

void DevicePools::set_woken_pause(std::function<void(int64_t)> pause) {
    std::lock_guard lock(m_mutex);
    m_woken_pause = std::move(pause);
}

std::optional<Bytes> DevicePools::peek_echo(int64_t key) const {
    std::lock_guard lock(m_mutex);
    auto it = m_echo.find(key);
    if (it == m_echo.end()) return std::nullopt;
    // Returns a copy and leaves the reply for a later take.
    return it->second.payload;
}

// Stores and wakes as file() does for a reply, but without the check for owed replies.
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

// Calls fn once a fitting reply arrives or an interrupt comes. If there is already cause to look,
// fn runs in this thread before the return; the id is then listed nowhere, and unregister_waiter()
// returns false for it.
uint64_t DevicePools::register_waiter(int64_t key, WaiterFn fn, void* ctx, uint64_t since, ReplyFor whose,
                                      Clock::time_point reach_by) {
    uint64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        const bool reached = reach_by != Clock::time_point::max() && reach_locked() >= reach_by;
        // Checked under the same lock that adds the hook, so a reply or interrupt cannot slip in
        // between and go unnoticed.
        if (!has_reply_locked(key, whose) && !interrupted_since(since) && !reached) {
            m_echo_waiters[key].push_back({id, fn, ctx, whose.ticket, key});
            m_waiter_index.emplace(id, std::make_pair(HookKind::Echo, key));
            return id;
        }
    }
    fn(ctx);  // the reply is already there, or its waiter is to look
    return id;
}

// Returns true when the hook was removed and will not run, false when it has run already or is
// running in this very thread. In other cases it waits for the hook to finish, so do not call it
// holding something the hook needs.
bool DevicePools::unregister_waiter(uint64_t id) {
    std::unique_lock lock(m_mutex);
    auto it = m_waiter_index.find(id);
    if (it != m_waiter_index.end()) {
        const auto [kind, key] = it->second;
        auto drop = [&](std::vector<Hook>& list) {
            list.erase(std::remove_if(list.begin(), list.end(), [&](const Hook& h) { return h.id == id; }),
                       list.end());
            return list.empty();
        };
        if (kind == HookKind::Turn) {
            auto t = m_turns.find(key);
            // Used without a test for end(): an id indexed as a turn hook implies that the key's
            // line still exists. Erasing a line must keep that so.
            t->second.drop_hook(id);
            if (t->second.idle()) m_turns.erase(t);
        } else {
            auto& hooks = kind == HookKind::Echo ? m_echo_waiters : m_owed_waiters;
            if (drop(hooks[key])) hooks.erase(key);
        }
        m_waiter_index.erase(it);
        return true;
    }
    // Fired but not begun: it never runs.
    if (auto f = m_firing.find(id); f != m_firing.end() && !f->second.running) {
        m_firing.erase(f);
        return true;
    }
    // A hook may remove its own registration. Waiting for itself would never end, so an entry that
    // belongs to this thread ends the wait.
    const auto self = std::this_thread::get_id();
    m_fire_cv.wait(lock, [&] {
        auto f = m_firing.find(id);
        return f == m_firing.end() || f->second.thread == self;
    });
    return false;
}

// ---- streaming queues -------------------------------------------------------------------------

DevicePools::Queue& DevicePools::queue_locked(const StreamKey& key) {
    auto it = m_queues.find(key);
    if (it != m_queues.end()) return it->second;
    Queue& q = m_queues[key];
    // The default is copied when the queue is made, so changing it later affects new queues only.
    q.capacity = m_default_capacity;
    return q;
}

// A full queue refuses the new item and keeps the older ones. At the limit on keys no queue is
// created, so that drop shows in the statistics but in no queue's own count.
bool DevicePools::push_locked(const StreamKey& key, Bytes&& item, std::shared_ptr<StreamSink>* sink) {
    if (m_queues.size() >= k_max_stream_keys && !m_queues.count(key)) {
        ++m_stats.stream_dropped;
        return false;
    }
    Queue& q = queue_locked(key);
    // The fixed overhead gives even an empty item a cost, so a flood of them still meets the byte
    // limit, which all queues share.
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
    // Done after unlocking, as in file(), because on_item() may want to pop the item straight
    // away.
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
    // Given `out`, because the queue's own element was emptied by the move.
    took_locked(out);
    // Needs the count after the removal: with a capacity of 100, an overflow episode ends once 50
    // or fewer items are left.
    q.overflow.taken(q.items.size(), q.capacity);
    return true;
}

void DevicePools::bind_sink(const StreamKey& key, std::weak_ptr<StreamSink> sink) {
    std::lock_guard lock(m_mutex);
    // Creates the queue if need be, which is what lets a routed-only command through for this key.
    // The pools hold the sink weakly and do not keep it alive.
    queue_locked(key).sink = std::move(sink);
}

void DevicePools::unbind_sink(const StreamKey& key, const StreamSink* sink) {
    std::lock_guard lock(m_mutex);
    auto it = m_queues.find(key);
    if (it == m_queues.end()) return;
    auto held = it->second.sink.lock();
    // A reader that leaves late must not unbind the sink of the one that followed it, so a live
    // sink is cleared only when it is the caller's own.
    if (!held || held.get() == sink) it->second.sink.reset();
}

void DevicePools::set_routed_only(uint32_t cmd, bool on) {
    std::lock_guard lock(m_mutex);
    // Removed first in either case, so switching on twice leaves one entry and one switch-off is
    // enough.
    std::erase(m_routed_only, cmd);
    if (on) m_routed_only.push_back(cmd);
}

// Waits for the first item, not for `max` of them: with 3 queued and a max of 10 it returns those
// 3 at once. The result is empty when max is 0, the deadline passes or an interrupt ends the wait.
std::vector<Bytes> DevicePools::pop(const StreamKey& key, size_t max, Clock::time_point deadline) {
    std::vector<Bytes> out;
    if (max == 0) return out;
    std::unique_lock lock(m_mutex);
    // Taken on entry, so an interrupt made before this call does not end its wait.
    const uint64_t gen = m_generation;
    auto ready = [&] {
        auto it = m_queues.find(key);
        return (it != m_queues.end() && !it->second.items.empty()) || m_generation != gen;
    };
    if (!ready() && deadline > Clock::now()) wait_until_or(m_stream_cv, lock, deadline, ready);
    // Looked up afresh, as the wait released the lock and the queue may have been created
    // meanwhile.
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
    // Told once for the whole batch, with what remains after it.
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
    // Lowering the limit discards nothing already queued; new items are refused until readers
    // bring the queue below it.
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
    // Counts since the queue was made, and reading it does not use up the notice that
    // take_overflow_notice() gives.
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
    // Drops the duplicate check along with the answers, so a device that answers again is recorded
    // again.
    m_bcst.erase(cmd);
}

void DevicePools::set_bcst_capacity(size_t capacity) {
    std::lock_guard lock(m_mutex);
    // The limit is per command and tested when a new answer arrives; sets already larger are not
    // trimmed.
    m_bcst_capacity = capacity;
}

// ---- misc -------------------------------------------------------------------------------------

void DevicePools::interrupt_waits() {
    // The generation changes under the lock, so a waiter is either asleep and gets the
    // notification, or has yet to test its condition and sees the new value. Hooks run last,
    // without the lock.
    Fired fired;
    {
        std::lock_guard lock(m_mutex);
        interrupt_locked(fired);
    }
    notify_interrupted();
    run_fired(fired);
}

void DevicePools::interrupt_locked(Fired& fired) {
    ++m_generation;
    fire_all_waiters_locked(fired);
}

// Empties the lists of echo and owed waiters, but takes only the hooks out of the turn lines: the
// lines themselves stay.
void DevicePools::fire_all_waiters_locked(Fired& fired) {
    for (auto& [key, list] : m_echo_waiters) fire_locked(list, fired);
    m_echo_waiters.clear();
    for (auto& [key, list] : m_owed_waiters) fire_locked(list, fired);
    m_owed_waiters.clear();
    for (auto& [key, line] : m_turns) {
        const size_t from = fired.hooks.size();
        // Appends straight to the batch, so the new hooks are marked here from the old end of the
        // list and not through fire_locked().
        line.take_hooks(fired.hooks);
        mark_fired_locked(fired, from);
    }
    // Makes run_fired() notify m_turn_cv even when there are no hooks, which is why
    // notify_interrupted() leaves that one out.
    fired.turn_moved = true;
}

void DevicePools::notify_interrupted() {
    m_echo_cv.notify_all();
    m_stream_cv.notify_all();
}

PoolStats DevicePools::stats() const {
    std::lock_guard lock(m_mutex);
    return m_stats;
}

}  // namespace vz::comm
