// The epochs of a device object's link: each connection it opens is one, from connect until it ends
// (a disconnect, or the connection lost under it). A call records the epoch it began on and ends once
// that one has ended, whatever connection came since. The one record of the link's connections: the
// pools, the waits and the sends all read it.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vz::comm {

// A connection of a device object's link, by number: 0 before the first connection, then one more for
// each. A type of its own, so that an epoch is never taken for a ticket, a count or a time.
enum class Epoch : uint64_t {};
constexpr uint64_t number(Epoch e) { return static_cast<uint64_t>(e); }

// How an epoch ended; Live while it has not. Closed: the object was closed, which ends every epoch (it is
// never given to end()).
enum class LinkEnd : uint8_t { Live = 0, LostNetwork = 1, LostUsb = 2, Disconnected = 3, Closed = 4 };

// How far the object's close has gone. Begun (from the moment a close asks for its turn): every epoch has ended
// and no connect may come. Disconnect called: a close called the object's own disconnect (which may be a
// script's, and runs once in a close, whatever it did). Released: the device's own steps are done (its sockets
// and threads, and the device's end of the connection, let go of). Finished: the object's whole close returned
// (a product's logger and blocks included). A close that stops part-way (Ctrl-C, RecursionError, a script's
// code that raised) leaves the record where it got to: whoever comes next (a second close, the finalizer, the
// exit) does what is left, and only a finished one makes the next return at once.
enum class Closing : uint8_t { open = 0, begun = 1, disconnect_called = 2, released = 3, finished = 4 };

class LinkEpochs {
public:
    // `follow(ended)` runs after each change, on the thread that made it, with no lock of these epochs
    // held; `ended`: the change ended a live epoch. Its owner (the device pools) does there what an
    // epoch's end means for the calls made on it: their waits are woken and their turns given back.
    explicit LinkEpochs(std::function<void(bool ended)> follow = {}) : m_follow(std::move(follow)) {}
    LinkEpochs(const LinkEpochs&) = delete;
    LinkEpochs& operator=(const LinkEpochs&) = delete;

    // The epoch now (0 before the first connection, which counts as live: an object that was never
    // connected fails its calls by its transport, not by its link).
    Epoch current() const { return Epoch{m_state.load() >> k_bits}; }

    // How `epoch` ended, Live while it has not. An epoch is over once a later one began, even if nothing
    // said why; the reasons of the latest few are kept. Epoch 0, before the first connection, never ends:
    // nothing could be sent in it, so a call begun then (a read of the pool) waits on into the first
    // connection and takes what is filed there; a send of it is refused by every connection.
    LinkEnd end_of(Epoch epoch) const {
        if (closed()) return LinkEnd::Closed;
        const uint64_t n = number(epoch);
        if (n == 0) return LinkEnd::Live;
        const uint64_t s = m_state.load();
        if ((s >> k_bits) == n) return static_cast<LinkEnd>(s & k_mask);
        const uint64_t past = m_past[n % m_past.size()].load();
        if ((past >> k_bits) == n) return static_cast<LinkEnd>(past & k_mask);
        return LinkEnd::Disconnected;
    }
    bool ended(Epoch epoch) const { return end_of(epoch) != LinkEnd::Live; }

    // Whether the device may still answer a request written on `epoch`: a fresh connection (a new TCP
    // one) carries no reply to a request of an earlier one; a USB device answers through the same
    // endpoints whatever the handle.
    bool may_answer(Epoch epoch) const { return epoch >= replies_from(); }
    // The first epoch whose requests the device may still answer.
    Epoch replies_from() const { return Epoch{m_replies_from.load()}; }

    // A connection opens: a new epoch, live (the one before ends as disconnected if it had not ended).
    // `fresh`: no reply to a request written on an earlier epoch can come on it. `opening(epoch)` runs first,
    // in the same step, before the epoch is current and before anything its begin wakes can run: there the
    // connection is told which epoch it serves, so no call of the new epoch finds it serving none. It runs
    // under this lock: it must not change these epochs.
    Epoch begin(bool fresh, const std::function<void(Epoch)>& opening = {}) {
        uint64_t now;
        bool ended;
        {
            std::lock_guard lock(m_mutex);
            const uint64_t s = m_state.load();
            const uint64_t was = s >> k_bits;
            now = was + 1;
            if (opening) opening(Epoch{now});
            ended = (s & k_mask) == 0;
            const uint64_t why = ended ? static_cast<uint64_t>(LinkEnd::Disconnected) : (s & k_mask);
            m_past[was % m_past.size()].store((was << k_bits) | why);
            m_state.store(now << k_bits);
            if (fresh) m_replies_from.store(now);
        }
        if (m_follow) m_follow(ended);
        return Epoch{now};
    }

    // The object's close got as far as `c` (never back). From `begun` every epoch has ended, whatever ended
    // it before. What a close means for the calls waiting on it (their waits woken) is the closer's to do: a
    // close may come where the pools must not be touched (an object inherited across a fork, the exit).
    void close_reached(Closing c) {
        uint8_t was = m_closing.load();
        while (was < static_cast<uint8_t>(c) && !m_closing.compare_exchange_weak(was, static_cast<uint8_t>(c))) {
        }
    }
    Closing closing() const { return static_cast<Closing>(m_closing.load()); }
    bool closed() const { return closing() != Closing::open; }

    // `epoch` ends for `why`, if it is the current one and still live (the first reason stays). True when
    // this call ended it.
    bool end(Epoch epoch, LinkEnd why) {
        {
            std::lock_guard lock(m_mutex);
            const uint64_t s = m_state.load();
            if ((s >> k_bits) != number(epoch) || (s & k_mask)) return false;
            m_state.store((number(epoch) << k_bits) | static_cast<uint64_t>(why));
        }
        if (m_follow) m_follow(true);
        return true;
    }

private:
    static constexpr unsigned k_bits = 2;
    static constexpr uint64_t k_mask = (uint64_t{1} << k_bits) - 1;
    std::atomic<uint64_t> m_state{0};  // the current epoch, shifted, with how it ended
    std::array<std::atomic<uint64_t>, 8> m_past{};  // the same for the epochs before it, by number
    std::atomic<uint64_t> m_replies_from{0};  // the first epoch whose requests the device may still answer
    std::atomic<uint8_t> m_closing{0};  // a Closing
    std::mutex m_mutex;  // one change at a time
    const std::function<void(bool)> m_follow;
};

}  // namespace vz::comm
