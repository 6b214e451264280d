// Turns taken the way a thread of the tests takes them: asked for and waited for in one call, and held for
// a scope. The library's own exchanges ask, wait and give back in steps of their own (see DevicePools).
#pragma once
#include "vozid/comm/native/pools.h"

namespace vz::comm {

// The turn when it is free and nobody is in line; 0 otherwise, keeping no place.
inline uint64_t try_take_turn(DevicePools& pools, int64_t key, Clock::time_point lease = Clock::time_point::max()) {
    const DevicePools::Queued q = pools.queue_turn(key, lease);
    if (q.held) return q.ticket;
    pools.give_turn(key, q.ticket);
    return 0;
}

// queue_turn and wait_turn in one, leaving the line when the deadline passed first (0).
inline uint64_t take_turn(DevicePools& pools, int64_t key, Clock::time_point deadline = Clock::time_point::max(),
                          Clock::time_point lease = Clock::time_point::max()) {
    const DevicePools::Queued q = pools.queue_turn(key, lease);
    if (q.held || pools.wait_turn(key, q.ticket, deadline)) return q.ticket;
    pools.give_turn(key, q.ticket);
    // It may have come between the wait's end and the leaving: then it was given on.
    return 0;
}

class TurnGuard {
public:
    TurnGuard(DevicePools& pools, int64_t key) : m_pools(&pools), m_key(key), m_ticket(take_turn(pools, key)) {}
    ~TurnGuard() {
        if (m_pools) m_pools->give_turn(m_key, m_ticket);
    }
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;
    uint64_t ticket() const { return m_ticket; }

private:
    DevicePools* m_pools;
    int64_t m_key;
    uint64_t m_ticket;
};

}  // namespace vz::comm
