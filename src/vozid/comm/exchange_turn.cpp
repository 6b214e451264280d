// The record of an exchange's request under its turn.
#include "comm/exchange_turn.h"

#include <algorithm>

namespace vz {

void SendRecord::sent() {
    if (!m_id || m_ended) return;
    m_ended = true;
    if (!m_progress.frame) {
        m_core->pools.end_send(m_key, m_ticket, m_progress.written, m_progress.last_byte);
        return;
    }
    // Told on the sender's thread, which holds no GIL; a device object gone by then owes nothing.
    std::weak_ptr<DeviceCore> core = m_core;
    m_progress.frame->on_end([core, key = m_key, id = m_id](std::optional<comm::Clock::time_point> last_byte) {
        if (auto c = core.lock()) c->pools.sent_later(key, id, last_byte);
    });
}

comm::Clock::duration reply_bound(double try_seconds) {
    constexpr double k_floor = 1.0;
    constexpr double k_ceiling = 1e9;  // longer tries count as this, so lapse times stay finite
    const double s = try_seconds > k_floor ? std::min(try_seconds, k_ceiling) : k_floor;
    return std::chrono::duration_cast<comm::Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace vz
