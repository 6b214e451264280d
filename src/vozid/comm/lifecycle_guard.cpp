// The lifecycle turns of a device object, and how a call waits for its turn.
#include "comm/lifecycle_guard.h"

#include <algorithm>

#include "comm/core.h"
#include "comm/waits.h"
#include "module/gil.h"

namespace vz {

bool LifecycleTurns::take_until(std::chrono::steady_clock::time_point until) {
    const auto me = std::this_thread::get_id();
    std::unique_lock lock(m_mutex);
    if (m_depth > 0 && m_holder == me) {
        ++m_depth;
        return true;
    }
    if (std::find(m_line.begin(), m_line.end(), me) == m_line.end()) m_line.push_back(me);
    if (!m_free.wait_until(lock, until, [&] { return m_depth == 0 && m_line.front() == me; })) return false;
    m_line.pop_front();
    m_holder = me;
    m_depth = 1;
    return true;
}

void LifecycleTurns::leave_line() {
    {
        std::lock_guard lock(m_mutex);
        auto it = std::find(m_line.begin(), m_line.end(), std::this_thread::get_id());
        if (it == m_line.end()) return;
        m_line.erase(it);
    }
    m_free.notify_all();  // the one behind it may be first now
}

void LifecycleTurns::give() {
    {
        std::lock_guard lock(m_mutex);
        if (--m_depth > 0) return;
        m_holder = {};
    }
    m_free.notify_all();  // the first in line takes it; the others wait on
}

LifecycleTurn::LifecycleTurn(Self self) {
    auto core = try_core_of(self);
    if (!core || core->inherited()) return;
    LifecycleTurns& turns = core->lifecycle;
    // A free turn costs no wait and no look at the signals. Its lock is held only for a moment, never while
    // its holder waits for the GIL.
    bool got = turns.take_until(std::chrono::steady_clock::now());
    if (!got) {
        const bool exiting = library_closed_at_exit() || interpreter_finalizing();
        const auto until = exiting ? comm::Clock::now() + k_exit_wait : comm::Clock::time_point::max();
        try {
            got = wait_in_slices(until, [&](comm::Clock::time_point end) { return turns.take_until(end); });
        } catch (...) {
            turns.leave_line();  // Ctrl-C: the call ends without its turn
            throw;
        }
        if (!got) turns.leave_line();
    }
    m_held = got;
    if (got) m_core = std::move(core);
}

LifecycleTurn::~LifecycleTurn() {
    if (m_core) m_core->lifecycle.give();
}

}  // namespace vz
