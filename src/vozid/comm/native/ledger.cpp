// Requests owed a reply per echo key, kept until the reply comes or its time passes.
#include "vozid/comm/native/ledger.h"

#include <algorithm>

namespace vz::comm {

ReplyLedger::Entries* ReplyLedger::live_entries(int64_t key, Clock::time_point now) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    // Any entry may lapse first: requests of exchanges with longer tries wait longer for their reply.
    std::erase_if(it->second, [&](Clock::time_point lapse) { return lapse <= now; });
    if (it->second.empty()) {
        m_entries.erase(it);
        return nullptr;
    }
    return &it->second;
}

void ReplyLedger::owe(int64_t key, Clock::time_point lapse) { m_entries[key].push_back(lapse); }

bool ReplyLedger::settle(int64_t key, Clock::time_point now) {
    Entries* e = live_entries(key, now);
    if (!e) return false;
    // In order, the reply answers the oldest live request or a later one (the device skipped the
    // older): letting the oldest go keeps every request whose reply may still come.
    e->pop_front();
    if (e->empty()) m_entries.erase(key);
    return true;
}

std::optional<ReplyLedger::Clock::time_point> ReplyLedger::clear_at(int64_t key, Clock::time_point now) {
    Entries* e = live_entries(key, now);
    if (!e) return std::nullopt;
    return *std::max_element(e->begin(), e->end());
}

size_t ReplyLedger::live(int64_t key, Clock::time_point now) {
    Entries* e = live_entries(key, now);
    return e ? e->size() : 0;
}

}  // namespace vz::comm
