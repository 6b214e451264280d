// The epochs of a device object's link: each connection it opens is one, from connect until it ends
// (a disconnect, or the connection lost under it). A call records the epoch it began on and ends once
// that one has ended, whatever connection came since.
#pragma once
#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace vz::comm {

// How an epoch ended; Live while it has not.
enum class LinkEnd : uint8_t { Live = 0, LostNetwork = 1, LostUsb = 2, Disconnected = 3 };

class LinkEpochs {
public:
    // The epoch now (0 before the first connection, which counts as live: an object that was never
    // connected fails its calls by its transport, not by its link).
    uint64_t current() const { return m_state.load() >> k_bits; }

    // How `epoch` ended, Live while it has not. An epoch is over once a later one began, even if nothing
    // said why; the reasons of the latest few are kept. Epoch 0, before the first connection, never ends:
    // nothing could be sent in it, so a call begun then (a read of the pool) waits on into the first
    // connection and takes what is filed there; a send of it is refused by every connection.
    LinkEnd end_of(uint64_t epoch) const {
        if (epoch == 0) return LinkEnd::Live;
        const uint64_t s = m_state.load();
        if ((s >> k_bits) == epoch) return static_cast<LinkEnd>(s & k_mask);
        const uint64_t past = m_past[epoch % m_past.size()].load();
        if ((past >> k_bits) == epoch) return static_cast<LinkEnd>(past & k_mask);
        return LinkEnd::Disconnected;
    }
    bool ended(uint64_t epoch) const { return end_of(epoch) != LinkEnd::Live; }

    // A connection opens: a new epoch, live (the one before ends as disconnected if it had not ended).
    uint64_t begin() {
        std::lock_guard lock(m_mutex);
        const uint64_t s = m_state.load();
        const uint64_t was = s >> k_bits;
        const uint64_t why = (s & k_mask) ? (s & k_mask) : static_cast<uint64_t>(LinkEnd::Disconnected);
        m_past[was % m_past.size()].store((was << k_bits) | why);
        m_state.store((was + 1) << k_bits);
        return was + 1;
    }

    // `epoch` ends for `why`, if it is the current one and still live (the first reason stays). True when
    // this call ended it.
    bool end(uint64_t epoch, LinkEnd why) {
        std::lock_guard lock(m_mutex);
        const uint64_t s = m_state.load();
        if ((s >> k_bits) != epoch || (s & k_mask)) return false;
        m_state.store((epoch << k_bits) | static_cast<uint64_t>(why));
        return true;
    }

private:
    static constexpr unsigned k_bits = 2;
    static constexpr uint64_t k_mask = (uint64_t{1} << k_bits) - 1;
    std::atomic<uint64_t> m_state{0};  // the current epoch, shifted, with how it ended
    std::array<std::atomic<uint64_t>, 8> m_past{};  // the same for the epochs before it, by number
    std::mutex m_mutex;  // one change at a time
};

}  // namespace vz::comm
