// Requests owed a reply per echo key, kept until the reply comes or its time passes.
#include "vozid/comm/native/ledger.h"

#include <algorithm>

namespace vz::comm {

ReplyLedger::Entries* ReplyLedger::live_entries(int64_t key, Clock::time_point now) {
    auto it = m_entries.find(key);
    if (it == m_entries.end()) return nullptr;
    // Any entry may lapse first: requests of exchanges with longer tries wait longer for their reply.
    std::erase_if(it->second, [&](const Entry& e) { return e.lapse <= now; });
    if (it->second.empty()) {
        m_entries.erase(it);
        return nullptr;
    }
    return &it->second;
}

void ReplyLedger::owe(int64_t key, Clock::time_point lapse, uint64_t id, Clock::duration bound, Epoch epoch) {
    m_entries[key].push_back({lapse, id, bound, epoch});
}

bool ReplyLedger::forget_before(Epoch epoch) {
    size_t forgotten = 0;
    for (auto it = m_entries.begin(); it != m_entries.end();) {
        forgotten += std::erase_if(it->second, [&](const Entry& e) { return e.epoch < epoch; });
        it = it->second.empty() ? m_entries.erase(it) : std::next(it);
    }
    return forgotten > 0;
}

void ReplyLedger::ended_by(Epoch epoch, Clock::time_point now) {
    for (auto& [key, entries] : m_entries)
        for (Entry& e : entries)
            if (e.id && e.epoch <= epoch) e.lapse = std::min(e.lapse, lapse_after(now, e.bound));
}

bool ReplyLedger::sent(int64_t key, uint64_t id, std::optional<Clock::time_point> last_byte) {
    auto it = m_entries.find(key);
    if (it == m_entries.end() || id == 0) return false;
    auto& entries = it->second;
    auto e = std::find_if(entries.begin(), entries.end(), [&](const Entry& x) { return x.id == id; });
    if (e == entries.end()) return false;
    if (last_byte) {
        e->lapse = std::min(e->lapse, lapse_after(*last_byte, e->bound));
        e->id = 0;
    } else {
        entries.erase(e);
        if (entries.empty()) m_entries.erase(it);
    }
    return true;
}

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
    return std::max_element(e->begin(), e->end(), [](const Entry& a, const Entry& b) { return a.lapse < b.lapse; })
        ->lapse;
}

size_t ReplyLedger::live(int64_t key, Clock::time_point now) {
    Entries* e = live_entries(key, now);
    return e ? e->size() : 0;
}

}  // namespace vz::comm
