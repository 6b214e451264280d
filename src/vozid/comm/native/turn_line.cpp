// A key's line of turns: asking, handing on, leaving, and where a ticket stands.
#include "vozid/comm/native/turn_line.h"

#include <algorithm>

namespace vz::comm {

void TurnLine::hold(const Claim& claim) {
    m_held = claim;
    m_sends.clear();
    m_filed = 0;
}

uint64_t TurnLine::end(Clock::time_point now, const LinkEpochs& link, std::vector<Sent>& open,
                       std::vector<Hook>& fired) {
    // The replies filed answered some of its requests, in order: those whose replies may still come
    // are among the latest.
    const size_t unanswered = m_sends.size() > m_filed ? m_sends.size() - m_filed : 0;
    open.insert(open.end(), m_sends.end() - static_cast<std::ptrdiff_t>(unanswered), m_sends.end());
    hold({});
    while (!m_line.empty()) {
        const Claim next = m_line.front();
        m_line.pop_front();
        fire(next.ticket, fired);
        if (!next.over(now, link)) {
            hold(next);
            return next.ticket;
        }
        // Out of time while in line, or its call's link is over: its waiter is to look.
    }
    return 0;
}

bool TurnLine::leave(uint64_t ticket, std::vector<Hook>& fired) {
    auto it = std::find_if(m_line.begin(), m_line.end(), [&](const Claim& x) { return x.ticket == ticket; });
    if (it == m_line.end()) return false;
    m_line.erase(it);
    fire(ticket, fired);
    return true;
}

void TurnLine::leave_ended(const LinkEpochs& link, std::vector<Hook>& fired) {
    auto from = std::stable_partition(m_line.begin(), m_line.end(), [&](const Claim& x) { return !link.ended(x.epoch); });
    for (auto it = from; it != m_line.end(); ++it) fire(it->ticket, fired);
    m_line.erase(from, m_line.end());
}

TurnLine::Place TurnLine::place(uint64_t ticket, Clock::time_point now, const LinkEpochs& link,
                                std::vector<Hook>& fired) {
    if (!busy()) return Place::Gone;
    if (m_held.ticket == ticket) return Place::Held;
    auto it = std::find_if(m_line.begin(), m_line.end(), [&](const Claim& x) { return x.ticket == ticket; });
    if (it == m_line.end()) return Place::Gone;
    // Out of time in line, or its call is over: the turn would skip it anyway.
    if (it->over(now, link)) {
        m_line.erase(it);
        fire(ticket, fired);
        return Place::Gone;
    }
    return Place::Queued;
}

bool TurnLine::drop_hook(uint64_t id) {
    auto it = std::find_if(m_hooks.begin(), m_hooks.end(), [&](const Hook& h) { return h.id == id; });
    if (it == m_hooks.end()) return false;
    m_hooks.erase(it);
    return true;
}

void TurnLine::take_hooks(std::vector<Hook>& fired) {
    fired.insert(fired.end(), m_hooks.begin(), m_hooks.end());
    m_hooks.clear();
}

void TurnLine::fire(uint64_t ticket, std::vector<Hook>& fired) {
    auto mine = std::stable_partition(m_hooks.begin(), m_hooks.end(), [&](const Hook& h) { return h.ticket != ticket; });
    fired.insert(fired.end(), mine, m_hooks.end());
    m_hooks.erase(mine, m_hooks.end());
}

}  // namespace vz::comm
