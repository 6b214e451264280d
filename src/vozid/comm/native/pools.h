// The data pools of one device object: echo replies, bounded streaming queues and discovery answer sets,
// the turns that exchanges under one key take (each key's TurnLine) with the replies still owed, and the
// epochs of the link that those turns and replies belong to.
#pragma once
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <memory>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vozid/comm/native/ledger.h"
#include "vozid/comm/native/link_epochs.h"
#include "vozid/comm/native/overflow.h"
#include "vozid/comm/native/turn_line.h"

namespace vz::comm {

using Bytes = std::vector<uint8_t>;

// Command codes whose frames the pools key in their own way.
inline constexpr uint32_t k_cmd_start_can = 49;
inline constexpr uint32_t k_cmd_start_uart_reading = 129;
inline constexpr uint32_t k_cmd_start_ai_streaming = 183;
inline constexpr uint32_t k_cmd_start_ai_streaming_variable = 190;
inline constexpr uint32_t k_cmd_start_ao_streaming = 8265;
inline constexpr uint32_t k_cmd_motion = 208;

inline constexpr size_t k_default_queue_capacity = 16384;  // items per streaming queue
// How long a wait that asked the readers to catch up waits for them at most, before what they have not filed
// is judged by the clock alone. A reader that runs answers within its current read and what had come
// (milliseconds; a USB reader's read is a slice of 20 ms); this bounds only a reader that does not run, on a
// host so starved that a second passes. It is the time the wait looked for them: a stop of the whole process
// (Ctrl-Z, a paused machine) stops the readers too, so it counts only as much as one look's wait.
inline constexpr Clock::duration k_catch_up_wait = std::chrono::seconds(1);
// A wait for the readers looks at least this often, so that a gap between two of its looks longer than this
// tells a stop of the process, which the readers could not answer in.
inline constexpr Clock::duration k_catch_up_look = std::chrono::milliseconds(50);
// A waiter's own ask to the readers to catch up: when it last looked (min: it has not asked), and the time
// it gave them.
struct CatchUpAsk {
    Clock::time_point last = Clock::time_point::min();
    Clock::duration waited{};
    bool made() const { return last != Clock::time_point::min(); }
    // A look at `now`: the time since the last look counts, up to one look's wait. True once the readers have
    // had their k_catch_up_wait.
    bool looked(Clock::time_point now) {
        if (made()) waited += std::clamp(now - last, Clock::duration::zero(), k_catch_up_look);
        last = now;
        return waited >= k_catch_up_wait;
    }
    // When it looks next: then the time counts, and once the readers have had theirs the clock judges.
    Clock::time_point wait_end() const {
        if (!made()) return Clock::time_point::max();
        return last + std::min(k_catch_up_wait - waited, k_catch_up_look) + std::chrono::milliseconds(1);
    }
};
// What a device can make a host keep in its streaming queues in all, whatever keys it sends under:
// frames for one more key, or past the bytes, are dropped and counted like a full queue's.
inline constexpr size_t k_max_stream_keys = 4096;
inline constexpr size_t k_max_stream_bytes = size_t{64} << 20;
inline constexpr size_t k_stream_item_overhead = 64;  // bytes a queued item costs beyond its payload
inline constexpr size_t k_default_bcst_capacity = 1024;    // distinct answers per discovery command

// A streaming queue's key: a bare command code (arity 1), a pair (cmd, a) or a triple (cmd, a, b).
// The arity is part of the key, so 49 and (49, 0) are different queues.
struct StreamKey {
    uint32_t cmd = 0;
    int32_t a = 0;
    int32_t b = 0;
    uint8_t arity = 1;

    static StreamKey bare(uint32_t cmd) { return {cmd, 0, 0, 1}; }
    static StreamKey pair(uint32_t cmd, int32_t a) { return {cmd, a, 0, 2}; }
    static StreamKey triple(uint32_t cmd, int32_t a, int32_t b) { return {cmd, a, b, 3}; }
    bool operator==(const StreamKey&) const = default;
};

struct StreamKeyHash {
    size_t operator()(const StreamKey& k) const noexcept {
        uint64_t h = (uint64_t{k.cmd} << 8) ^ k.arity;
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k.a);
        h = h * 0x9E3779B97F4A7C15ull ^ static_cast<uint32_t>(k.b);
        return static_cast<size_t>(h ^ (h >> 29));
    }
};

// The command lists that sort frames, passed in as data so the caller can snapshot whatever lists
// the module holds at the time.
struct Classifier {
    std::vector<uint32_t> streaming{49, 129, 183, 190, 8265, 211};
    std::vector<uint32_t> broadcast{252, 253, 254};
    uint32_t motion = k_cmd_motion;
};

enum class CommandType { Streaming, Broadcast, Ignore, Echo };

// "streaming", "broadcast", "ignore" or "echo" for a received frame. A discovery frame with an
// empty payload is "ignore" (it carries no answer flag).
CommandType check_command_type(uint32_t cmd, const uint8_t* payload, size_t len, const Classifier& cls);

// The motion key: payload bytes 2, 0, 1 and the motion code, big-endian, read as signed 32 bits.
int64_t motion_key(uint8_t port, uint8_t chip_cmd, uint8_t axis, uint32_t motion = k_cmd_motion);

// The echo-pool key of a reply (or of a request, built from its payload the same way): the command
// code, or the motion key for the motion command. Empty when a motion payload is too short to key.
std::optional<int64_t> echo_key(uint32_t cmd, const uint8_t* payload, size_t len, uint32_t motion = k_cmd_motion);

// What file() did with a frame. Unrouted: a streaming frame of a routed-only command whose key
// has no sink (a port the block does not have), dropped.
// Owed: an echo reply that a request whose exchange ended was owed, dropped.
enum class Filed { Echo, Streaming, Broadcast, Ignored, TooShort, Overflow, BcstFull, Unrouted, Owed };

struct PoolStats {
    uint64_t too_short = 0;       // frames too short for their key, dropped
    uint64_t stream_dropped = 0;  // streaming items dropped because their queue (or all queues) was full
    uint64_t bcst_dropped = 0;    // discovery answers dropped because their set was full
    uint64_t unrouted = 0;        // streaming frames of a routed-only command for a key without a sink
};

// Told when an item has been appended to a streaming queue it is bound to. Called on the thread
// that appended (the receiving thread for filed frames), with no pool lock held and without the
// GIL; it may take items from the pools.
class StreamSink {
public:
    virtual ~StreamSink() = default;
    virtual void on_item(const StreamKey& key) = 0;
};

// Whose reply an exchange takes (DevicePools::take_reply).
struct ReplyFor {
    uint64_t ticket = 0;  // filed while this ticket held the key's turn; 0: whoever held it
    Epoch epoch{};        // filed on this epoch; epoch 0 (before the first connection): on any
};
// What a look for a reply found.
struct Looked {
    std::optional<Bytes> reply;  // the reply for the taker, taken
    bool ended = false;          // the taker's epoch had ended at the look
};

// One device object's pools, guarded by one mutex. Waiting is by condition variable for threads and
// by one-shot callbacks for event loops: nothing polls.
class DevicePools {
public:
    // A wake-up hook (register_waiter, register_turn_waiter, register_owed_waiter). Its rules:
    // - It runs once, on whichever thread makes its event happen: the receiving thread that files a reply,
    //   a thread that gives a turn back or ends the waits (interrupt_waits), or the registering thread
    //   when the event has come already. No pool lock is held; the GIL may be held or not.
    // - It hands the wake-up on and returns: it never waits for another thread, except for the GIL when it
    //   needs it (a loop woken through call_soon_threadsafe), which it takes itself.
    // - It returns whether its waiter was told: false only when nothing will ever run that waiter again
    //   (its event loop was closed). The turn of the ticket it was registered with is then given back, or
    //   its place in line left, at once, as its call would on giving up: what that call's requests are
    //   still owed is owed as for any call that gave up.
    // - unregister_waiter, the way a waiter leaves, waits only for the waiter's own hook when another
    //   thread is running it; one that has not begun is dropped. So a thread may remove its hook while it
    //   holds the GIL only when that hook never takes the GIL; a hook that may take it is removed with
    //   the GIL released, as the thread running it may be waiting for it.
    using WaiterFn = Hook::Fn;

    DevicePools() = default;
    DevicePools(const DevicePools&) = delete;
    DevicePools& operator=(const DevicePools&) = delete;

    // Sorts one received frame into the pools (streaming, echo, broadcast or dropped). Never throws
    // on frame contents: frames too short for their key are counted and dropped.
    Filed file(uint32_t cmd, const uint8_t* payload, size_t len, const Classifier& cls);

    // --- echo pool: key -> the latest reply not taken yet -------------------------------------
    // A reply is filed under the turn that held its key then and the link's epoch it came on. An exchange
    // takes only a reply to its own turn on its own connection (ReplyFor), in the look that also sees whether
    // that connection ended: a waiter woken late finds the next connection's reply and leaves it.
    // One look: the reply for `whose` under `key`, taken, if it is there. A reply filed while the turn was
    // `whose.ticket`'s answers that holder's request even when its turn has ended since (its holder came
    // back after its lease ran out); a reply filed under another turn or epoch stays.
    Looked take_reply(int64_t key, ReplyFor whose);
    // Waits until the reply for `whose` under `key` is there (and takes it), the deadline passes or the waits
    // are interrupted; then looks as take_reply does.
    Looked wait_reply(int64_t key, ReplyFor whose, Clock::time_point deadline, uint64_t since = k_from_now);
    // The pool as a script sees it: any reply under the key, whoever's.
    std::optional<Bytes> take_echo(int64_t key);
    // Drops a stale reply before a new request goes out; true when there was one.
    bool discard_echo(int64_t key);
    // wait_reply for a reply of any turn on any epoch.
    std::optional<Bytes> wait_echo(int64_t key, Clock::time_point deadline, uint64_t since = k_from_now) {
        return wait_reply(key, {}, deadline, since).reply;
    }
    std::optional<Bytes> peek_echo(int64_t key) const;
    // A pause point for the test kit, unset otherwise: a wait_reply or wait_turn that woke (a reply filed, the
    // turn moved, an interrupt, its time up) runs `pause(key)` before it looks again, with no lock held, as the
    // thread of a waiter woken on a busy core does nothing until it gets the core.
    void set_woken_pause(std::function<void(int64_t key)> pause);
    // Stores a reply as if it had been filed (wakes waiters too).
    void put_echo(int64_t key, Bytes payload);
    std::vector<int64_t> echo_keys() const;

    // One-shot hook: fn(ctx) runs once, on the thread that files the next reply under `key`
    // (at once, on this thread, if the reply for `whose` is already there). Returns an id for
    // unregister_waiter. `whose.ticket`: the turn under `key` that the waiter's call holds, if any (see WaiterFn).
    // With `reach_by`, it also runs once everything that reached the host by then is filed (see reach), at
    // once if it is already.
    uint64_t register_waiter(int64_t key, WaiterFn fn, void* ctx, uint64_t since = k_from_now, ReplyFor whose = {},
                             Clock::time_point reach_by = Clock::time_point::max());
    // Removes a hook that has not begun to run (true: it never will). Returns false if it already ran;
    // if it is running on another thread right now, waits until that hook has returned, so ctx may be
    // freed afterwards. It waits for that one hook only, never for others run with it (see WaiterFn).
    bool unregister_waiter(uint64_t id);

    // --- the link: its epochs (LinkEpochs), the one record of its connections ----------------------
    // Every turn is asked for on the epoch current then, and every request is written on its turn's. The
    // end of an epoch (link().end, or a begin while it was live) wakes every wait, as interrupt_waits does,
    // and gives back the turns held on it, and the places in line, at once: their calls are over, and one
    // whose event loop cannot run (a blocking call on the loop's thread waits for this very turn) must not
    // keep its key until its lease ends. Its requests that no reply answered are owed as any given-up
    // call's are. A fresh epoch (link().begin(true), a new TCP connection) can carry no reply to a request
    // of an earlier one: nothing of theirs is owed from then on, and whoever waits for what is owed looks
    // again. Otherwise (a USB device, whose replies come through the same endpoints) it stays owed.
    LinkEpochs& link() { return m_link; }
    const LinkEpochs& link() const { return m_link; }

    // --- turns: exchanges under one key on one device take turns (TurnLine) ------------------------
    // A turn is held under a ticket (never 0) until it is given back, its lease ends or its epoch ends.
    using Place = TurnLine::Place;
    struct Queued {
        uint64_t ticket = 0;
        bool held = false;  // the turn was free: it is held already
    };
    // Asks for the turn on the link's current epoch: held at once when the key is free, else a place at
    // the end of its line; neither when that epoch has ended (the call is over). Give the ticket back with
    // give_turn on every way out, whether the turn came or not.
    Queued queue_turn(int64_t key, Clock::time_point lease = Clock::time_point::max());
    // Waits until `ticket` holds the turn (true), or the deadline passes, the waits are interrupted or
    // the ticket is out of line (false). The place in line is kept either way. A holder's lease over by the
    // clock ends once the readers have caught up with it, or `ask` has given them their time: a wait made
    // of several calls (slices) passes them the same ask, so that its time for the readers is one.
    bool wait_turn(int64_t key, uint64_t ticket, Clock::time_point deadline, CatchUpAsk& ask,
                   uint64_t since = k_from_now);
    bool wait_turn(int64_t key, uint64_t ticket, Clock::time_point deadline, uint64_t since = k_from_now) {
        CatchUpAsk ask;
        return wait_turn(key, ticket, deadline, ask, since);
    }
    // Gives the turn back if `ticket` holds it, to the next in line, or leaves the line if `ticket` is
    // waiting in it; a ticket that is neither changes nothing, so giving back twice is harmless.
    void give_turn(int64_t key, uint64_t ticket);
    bool holds_turn(int64_t key, uint64_t ticket);
    // Where `ticket` stands now; a lease that has run out is ended first.
    Place turn_place(int64_t key, uint64_t ticket);
    // How many wait in line for the turn under `key`.
    size_t in_line(int64_t key) const;
    // When the turn under `key` comes back by its lease at the latest (max when free or unleased).
    Clock::time_point turn_lease(int64_t key) const;
    // One-shot hook run when the turn reaches `ticket`, or `ticket` leaves the line otherwise (at once if
    // it holds the turn or is out of line already). Removed with unregister_waiter.
    uint64_t register_turn_waiter(int64_t key, uint64_t ticket, WaiterFn fn, void* ctx, uint64_t since = k_from_now);

    // --- stale replies (ReplyLedger) ----------------------------------------------------------------
    // The holder of a turn records each request before writing it: its reply, if any, comes no later
    // than `bound` after the write, which ends by `latest` at the latest (until end_send, or sent_later
    // for a request left to the channel's sender, says when it did). Gives the request's id; 0 when
    // `ticket` holds the turn no more (its lease or its epoch ended): nothing is recorded then.
    //
    // When the turn ends (given back, or its lease or its epoch ended), the requests it wrote that no reply
    // filed since its first write has answered go to the key's ledger, the latest of them, with their lapse
    // times. A reply filed while the key has live entries is dropped (Filed::Owed). The next holder
    // waits until none is live before it writes (owed_until, wait_owed, register_owed_waiter).
    uint64_t begin_send(int64_t key, uint64_t ticket, Clock::duration bound,
                        Clock::time_point latest = Clock::time_point::max());
    // The request recorded last went out (`written`), its last byte at `last_byte` (max: no end known),
    // or never did: a write refused before its first byte is no request, and nothing will answer it.
    void end_send(int64_t key, uint64_t ticket, bool written, Clock::time_point last_byte);
    // The request `id`, left to the channel's sender when its exchange ended, went out whole with its
    // last byte at `last_byte` (owed from then), or (empty) never did (owed nothing). Whether its turn
    // is still held or it is owed already, a wait for what is owed under `key` looks again.
    void sent_later(int64_t key, uint64_t id, std::optional<Clock::time_point> last_byte);
    // A frame the device held from before the connection began (a USB device keeps what it has not sent
    // across a close and an open): it answers no request of this connection. A reply owed under its key
    // is settled by it, as if filed; nothing of it is filed.
    void drop_held(uint32_t cmd, const uint8_t* payload, size_t len, const Classifier& cls);
    // Replies owed under `key` now.
    uint32_t owed(int64_t key) const;
    // When every reply owed under `key` is past its time; empty when none is owed.
    std::optional<Clock::time_point> owed_until(int64_t key) const;
    // Waits until no reply is owed under `key` (true) or the deadline passes first. An owed reply's time
    // over by the clock is over once the readers have caught up with it, or `ask` has given them their time
    // (one ask for all the calls a wait is made of, as for wait_turn).
    bool wait_owed(int64_t key, Clock::time_point deadline, CatchUpAsk& ask, uint64_t since = k_from_now);
    bool wait_owed(int64_t key, Clock::time_point deadline, uint64_t since = k_from_now) {
        CatchUpAsk ask;
        return wait_owed(key, deadline, ask, since);
    }
    // One-shot hook run when an owed reply under `key` is dropped or a request on its way ended (at
    // once if nothing is owed). The owed replies' time running out runs nothing: the waiter times its
    // own wait by owed_until.
    // Removed with unregister_waiter. `ticket`: the turn under `key` that the waiter's call holds.
    // It also runs once the readers have caught up (see reach): an owed reply's time may be over then.
    uint64_t register_owed_waiter(int64_t key, WaiterFn fn, void* ctx, uint64_t since = k_from_now,
                                  uint64_t ticket = 0);

    // --- what has reached the host: the readers that file it -------------------------------------
    // Time is judged by what the host has read, not by the clock alone. A host that was stopped (a
    // stopped process, a paused machine, a starved core) reads late what reached it in time: an owed
    // reply that came within its bound may still sit in a socket's buffer when the clock says that its
    // time is over. So an owed reply's time is over only once everything that reached the host by then
    // has been filed (it then settled what it was owed to, had it come), and a wait for a reply that
    // gives up at its deadline first has everything that reached the host by that deadline filed.
    //
    // A reader is a receiving thread: while it reads its channel (active), it is asked to catch up when a
    // time has to be judged; it then reads, without waiting, what had reached the host when it looked,
    // files it, and says when it looked. Nothing polls: the readers look only when asked.
    //
    // A reader: `ask` wakes it to look; it runs with the pools' lock held, so it only signals.
    uint64_t add_reader(std::function<void()> ask);
    void remove_reader(uint64_t id);
    // The reader reads its channel from `since` on (true: what came before is not its to file), or no
    // longer does: what it has not read then is nobody's to file (a connection ended, or a gate closed on
    // it). Already reading, it stays caught up no later than `since`.
    void reader_active(uint64_t id, bool active, Clock::time_point since = Clock::now());
    // The reader has filed everything that had reached the host when it looked, at `looked`. Every wait
    // for a reply, for what is owed or for a turn looks again.
    void reader_caught_up(uint64_t id, Clock::time_point looked);
    // How many times the readers were asked to catch up: a reader looks while this differs from the count
    // it last answered.
    uint64_t reach_asks() const { return m_reach_asks.load(); }
    // Everything that reached the host by the time returned is filed: now, when no reader reads. It moves
    // on to now too once a waiter's own wait for the readers is over (see CatchUpAsk).
    Clock::time_point reach() const;
    // True when everything that reached the host by `t` is filed, or the wait that `ask` belongs to waited
    // k_catch_up_wait for the readers since it first asked (then the clock judges); otherwise asks the
    // readers to catch up, noting the first ask in `ask`.
    bool ask_reach(Clock::time_point t, CatchUpAsk& ask);
    // Waits until ask_reach is true (true), or `deadline` passes or the waits are interrupted (false).
    bool wait_reach(Clock::time_point t, Clock::time_point deadline, CatchUpAsk& ask, uint64_t since = k_from_now);

    // --- streaming queues: key -> bounded FIFO ---------------------------------------------------
    // Up to `max` items from the front, waiting until at least one is there or the deadline passes
    // (a deadline in the past makes it a plain take).
    std::vector<Bytes> pop(const StreamKey& key, size_t max, Clock::time_point deadline);
    size_t size(const StreamKey& key) const;
    // Appends an item as if it had been filed; false when the queue was full and it was dropped.
    bool push(const StreamKey& key, Bytes item);
    void set_queue_capacity(const StreamKey& key, size_t capacity);
    void set_default_queue_capacity(size_t capacity);
    std::vector<StreamKey> stream_keys() const;
    // Items dropped from this queue so far.
    uint64_t dropped(const StreamKey& key) const;
    // Takes the oldest item without waiting; false when the queue is empty.
    bool pop_one(const StreamKey& key, Bytes& out);
    // The sink told about every item appended under `key` from now on (one sink per key; a new
    // one replaces the old). Held weakly: a sink that is gone is simply not told.
    void bind_sink(const StreamKey& key, std::weak_ptr<StreamSink> sink);
    // Removes the sink of `key` if it is `sink`.
    void unbind_sink(const StreamKey& key, const StreamSink* sink);
    // Frames of a routed-only command are kept only under keys that have a sink; the others are
    // dropped and counted (PoolStats::unrouted) instead of piling up where nothing reads them.
    void set_routed_only(uint32_t cmd, bool on);
    // The count of dropped items that a read of `key` reports now (with `at_close`, all not yet
    // reported), once; empty when there is nothing to report. When: OverflowEpisodes.
    std::optional<uint64_t> take_overflow_notice(const StreamKey& key, bool at_close = false);

    // --- broadcast sets: command -> distinct answers in arrival order ----------------------------
    std::vector<Bytes> snapshot_bcst(uint32_t cmd) const;
    void clear_bcst(uint32_t cmd);
    void set_bcst_capacity(size_t capacity);

    // Ends every wait_echo, wait_turn, wait_owed and pop now in progress (as if their deadline passed),
    // and runs every echo, turn and owed hook now registered (the connection ended: their waiters are to look).
    // The end of an epoch of link() does this by itself.
    void interrupt_waits();
    // How many times the waits were interrupted so far. The waits and hooks above take this count as
    // `since`, read before their caller last looked at what interrupts them (the device's link): when an
    // interrupt came since, a wait ends and a hook runs at once, so one that came between the caller's
    // look and its wait is never missed. k_from_now: only the interrupts to come count.
    uint64_t interrupts() const { return m_generation.load(); }
    static constexpr uint64_t k_from_now = ~uint64_t{0};
    PoolStats stats() const;

private:
    struct Queue {
        std::deque<Bytes> items;
        std::weak_ptr<StreamSink> sink;
        size_t capacity = k_default_queue_capacity;
        OverflowEpisodes overflow;
    };
    struct BcstSet {
        std::vector<Bytes> order;
        std::set<Bytes> seen;
    };
    // What a hook waits for.
    enum class HookKind : uint8_t { Echo, Turn, Owed };
    // Hooks taken out under the lock, run after it, and whether a turn changed hands (blocking waiters look).
    struct Fired {
        std::vector<Hook> hooks;
        bool turn_moved = false;
    };
    using Turns = std::unordered_map<int64_t, TurnLine>;

    // wait_until with time_point::max() overflows in the conversion some libraries make; waits plainly then.
    template <class Pred>
    static bool wait_until_or(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                              Clock::time_point deadline, Pred pred) {
        if (deadline == Clock::time_point::max()) {
            cv.wait(lock, pred);
            return true;
        }
        return cv.wait_until(lock, deadline, pred);
    }
    Queue& queue_locked(const StreamKey& key);
    void took_locked(const Bytes& item) { m_stream_bytes -= item.size() + k_stream_item_overhead; }
    bool push_locked(const StreamKey& key, Bytes&& item, std::shared_ptr<StreamSink>* sink);
    void store_echo_locked(int64_t key, Bytes&& payload, Fired& fired);
    // Moves the hooks of `list` to `fired`, marked as running on this thread; the caller empties the list.
    void fire_locked(const std::vector<Hook>& list, Fired& fired);
    // Marks the hooks that a line put in `fired` from `from` on as to be run by this thread.
    void mark_fired_locked(Fired& fired, size_t from);
    // Marks a fired hook as begun: false when it was removed meanwhile (it is not to run). After it ran,
    // end_hook lets a removal that waits for it go on.
    bool begin_hook(uint64_t id);
    void end_hook(uint64_t id);
    // Runs the hooks, and gives back the turn or place of each waiter they find gone, until none is left.
    void run_fired(Fired& fired);
    // Gives the turn of `ticket` under `key` back, or leaves its place in line (give_turn, under the lock).
    void give_turn_locked(int64_t key, uint64_t ticket, Fired& fired);
    // The busy turn under `key` after ending it if its lease ran out; nullptr when there is none. A lease
    // runs out once what reached the host by its end is filed (see reach): a reply to the holder's request
    // that came in time is the holder's. Over by the clock and not yet so, the readers are asked to catch up.
    TurnLine* live_turn_locked(int64_t key, Fired& fired);
    // Ends the turn held under `it`: what it leaves unanswered is owed, and the next in line holds it.
    void end_turn_locked(Turns::iterator it, Fired& fired);
    Place place_locked(int64_t key, uint64_t ticket, Fired& fired);
    // Settles a reply under `key` against what is owed: true when it was owed (and is dropped).
    bool owed_reply_locked(int64_t key, Fired& fired);
    // Wakes every wait for what is owed under `key`: it changed.
    void owed_changed_locked(int64_t key, Fired& fired);
    // What a change of the link's epochs means for the pools (see link()); `ended`: an epoch ended.
    void follow_link(bool ended);
    // Gives back every turn held, and leaves every place in line, of a call whose epoch has ended.
    void give_back_ended_locked(Fired& fired);
    // interrupt_waits under the lock; the caller wakes the blocking waits once it is released.
    void interrupt_locked(Fired& fired);
    // Every waiter's hook for a reply, for what is owed or for a turn runs, to look again (under the lock).
    void fire_all_waiters_locked(Fired& fired);
    void notify_interrupted();
    TurnLine* held_turn_locked(int64_t key, uint64_t ticket, Fired& fired);
    // A blocking wait under `key` woke: the test kit's pause point, if set (see set_woken_pause).
    void woken(std::unique_lock<std::mutex>& lock, int64_t key);

    // See reach(): the readers' catch-up under the lock.
    Clock::time_point reach_locked() const;
    void ask_reach_locked(Clock::time_point t);
    bool ask_reach_locked(Clock::time_point t, CatchUpAsk& ask);

    mutable std::mutex m_mutex;
    std::condition_variable m_echo_cv;
    std::condition_variable m_stream_cv;
    std::condition_variable m_turn_cv;
    std::condition_variable m_fire_cv;

    // A reply not taken yet, the ticket that held its key's turn when it was filed (0: none), and the epoch
    // of the link it came on.
    struct Echo {
        Bytes payload;
        uint64_t holder = 0;
        Epoch epoch{};
        bool answers(ReplyFor whose) const {
            return (!whose.ticket || holder == whose.ticket) && (number(whose.epoch) == 0 || epoch == whose.epoch);
        }
    };
    // The reply under `key` for `whose`, taken, and whether its epoch ended: one look, under the lock.
    Looked take_reply_locked(int64_t key, ReplyFor whose);
    std::unordered_map<int64_t, Echo> m_echo;
    // A reply filed while its call held the key's turn, kept for that call alone once the turn went on by
    // its lease before the call took it (its loop ran it late): the next holder drops what its key holds
    // before it sends, and must not drop that call's reply with it. Kept until the call takes it or ends.
    struct KeptEcho {
        int64_t key = 0;
        Echo echo;
    };
    std::unordered_map<uint64_t, KeptEcho> m_kept_echo;  // by the ticket of the call it answers
    // Whether a reply under `key` answers `whose`, kept for its ticket or not.
    bool has_reply_locked(int64_t key, ReplyFor whose) const;
    // Keeps the reply under `key` for `holder`, whose turn ends by its lease, if it is that call's.
    void keep_holders_echo_locked(int64_t key, uint64_t holder);
    std::unordered_map<int64_t, std::vector<Hook>> m_echo_waiters;
    std::function<void(int64_t)> m_woken_pause;
    Turns m_turns;
    mutable ReplyLedger m_ledger;  // lapsed entries go when looked at
    std::unordered_map<int64_t, std::vector<Hook>> m_owed_waiters;
    std::unordered_map<uint64_t, std::pair<HookKind, int64_t>> m_waiter_index;  // id -> (what it waits for, key)
    // Hooks taken out to run, by id: the thread that runs them, and whether it has begun.
    struct Firing {
        std::thread::id thread;
        bool running = false;
    };
    std::unordered_map<uint64_t, Firing> m_firing;
    uint64_t m_next_id = 1;
    std::atomic<uint64_t> m_generation{0};  // changed under the lock only
    // The interrupt count a wait started at `since` compares with; true when it was interrupted since.
    uint64_t count_from(uint64_t since) const { return since == k_from_now ? m_generation.load() : since; }
    bool interrupted_since(uint64_t since) const { return since != k_from_now && m_generation.load() != since; }

    struct Reader {
        std::function<void()> ask;
        bool active = false;
        Clock::time_point caught_up{};  // everything that reached its channel by then is filed
    };
    std::unordered_map<uint64_t, Reader> m_readers;
    mutable Clock::time_point m_reach{};  // never goes back
    std::atomic<uint64_t> m_reach_asks{0};

    std::unordered_map<StreamKey, Queue, StreamKeyHash> m_queues;
    size_t m_stream_bytes = 0;  // payloads and overhead of every queued item
    size_t m_default_capacity = k_default_queue_capacity;
    std::vector<uint32_t> m_routed_only;
    std::unordered_map<uint32_t, BcstSet> m_bcst;
    size_t m_bcst_capacity = k_default_bcst_capacity;
    PoolStats m_stats;
    // Last: its changes reach the rest of the pools (follow_link), which is built by then.
    LinkEpochs m_link{[this](bool ended) { follow_link(ended); }};
};

}  // namespace vz::comm
