// When the reader of a bounded queue that a peer fills is told about what the queue dropped.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vz::comm {

// An episode starts with the first drop and ends when a take leaves the queue at half its bound or
// less. A reader is told at most twice an episode: at its first read after the first drop, with the
// count so far (so a reader that keeps up only partly, or drains a full queue a little at a time,
// hears of it at once), and when the episode ends or at close, with what was dropped after that.
// Every dropped item is counted in exactly one report. Not locked: the queue's own lock guards it.
class OverflowEpisodes {
public:
    void dropped(uint64_t n) {
        if (!n) return;
        m_total += n;
        if (!m_on) {
            m_on = true;
            m_told = false;
        }
        m_untold += n;
    }

    // After a take that left `left` items in a queue of `bound`.
    void taken(size_t left, size_t bound) {
        if (!m_on || left > bound / 2) return;
        m_due += m_untold;
        m_untold = 0;
        m_on = false;
    }

    // The count a read (or, with `at_close`, the close) reports now, once; empty when there is none.
    std::optional<uint64_t> report(bool at_close) {
        uint64_t n = m_due;
        m_due = 0;
        if (m_on && (at_close || !m_told)) {
            n += m_untold;
            m_untold = 0;
            m_told = true;
        }
        if (at_close) m_on = false;
        if (!n) return std::nullopt;
        return n;
    }

    uint64_t total() const { return m_total; }

private:
    uint64_t m_total = 0;
    uint64_t m_untold = 0;  // dropped in the episode going on and in no report yet
    uint64_t m_due = 0;     // dropped in episodes that have ended, not yet reported
    bool m_on = false;      // an episode is going on
    bool m_told = false;    // the episode going on has had its first report
};

}  // namespace vz::comm
