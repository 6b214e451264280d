// Frame building and the linear-time frame splitter.
#include "vozid/comm/native/frame.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace vz::comm {

std::vector<uint8_t> build_frame(uint32_t cmd, const uint8_t* payload, size_t n, FrameBytes fb) {
    const bool two_byte = cmd >= 256;
    const size_t len = n + (two_byte ? 2 : 1);
    std::vector<uint8_t> out;
    out.reserve(len + 5);
    out.push_back(fb.stx);
    out.push_back(static_cast<uint8_t>(len >> 8));
    out.push_back(static_cast<uint8_t>(len));
    if (two_byte) out.push_back(static_cast<uint8_t>(cmd >> 8));
    out.push_back(static_cast<uint8_t>(cmd));
    if (n) out.insert(out.end(), payload, payload + n);
    out.push_back(fb.cr);
    out.push_back(fb.lf);
    return out;
}

namespace {

// An STX at s announces its CR at s + 3 + LEN <= s + 65538.
constexpr uint64_t k_reach = k_max_frame_size - 2;
// The consumed head is compacted once it is this long and at least half the storage, so each
// byte moves O(1) times; whole words of STX marks go with it.
constexpr size_t k_compact_min = 4096;

}  // namespace

void FrameSplitter::feed(const uint8_t* data, size_t n) {
    if (!n) return;
    const size_t consumed = static_cast<size_t>(m_start - m_base);
    if (consumed == m_buf.size() || (consumed >= k_compact_min && consumed * 2 >= m_buf.size())) {
        const size_t words = consumed / 64;
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(words * 64));
        m_stx_marks.drop_words(words);
        m_base += words * 64;
    }
    const size_t old = m_buf.size();
    m_buf.resize(old + n);
    m_stx_marks.append(m_buf.data(), old, data, n, m_fb.stx);
}

uint64_t FrameSplitter::find(uint8_t v, uint64_t from, uint64_t to) const {
    if (from >= to) return to;
    const uint8_t* p = m_buf.data() + (from - m_base);
    const void* hit = std::memchr(p, v, static_cast<size_t>(to - from));
    return hit ? from + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p) : to;
}

size_t FrameSplitter::clean_run(Frame* out, uint64_t* ends) const {
    // The inline path of next_frame, with the state in locals.
    if (m_general || m_has_candidate) return 0;
    const uint8_t* buf = m_buf.data();
    const size_t size = m_buf.size();
    size_t s = static_cast<size_t>(m_scan - m_base);
    size_t n = 0;
    while (n < k_run && s + 2 < size && buf[s] == m_fb.stx) {
        const size_t e = s + 3 + ((static_cast<size_t>(buf[s + 1]) << 8) | buf[s + 2]);
        if (e + 1 >= size || buf[e] != m_fb.cr || buf[e + 1] != m_fb.lf) break;
        if (m_stx_marks.maybe_announces_within(s + 1, e) && announces_earlier_exact(m_base + s + 1, m_base + e)) break;
        decode(buf, s, e, out[n]);
        ends[n++] = m_base + e;
        s = e + 2;
    }
    return n;
}

bool FrameSplitter::announces_earlier_exact(uint64_t from, uint64_t e) const {
    for (uint64_t t = find(m_fb.stx, from, e); t < e; t = find(m_fb.stx, t + 1, e))
        if (announced(t) < e) return true;
    return false;
}

void FrameSplitter::drop_dead_prefix(uint64_t scanned) {
    // Once the scan is more than one reach past a byte, no STX at or before it can end a frame.
    if (scanned > k_reach && scanned - k_reach > m_start) {
        m_dropped += scanned - k_reach - m_start;
        m_start = scanned - k_reach;
    }
}

void FrameSplitter::wait_for_frame() {
    // Every byte has been looked at: the candidate at m_scan lies within one reach of the end.
    step_over_pairs();
    drop_dead_prefix(end());
}

FrameSplitter::Step FrameSplitter::step_fast(Frame& out) {
    const uint64_t stop = end();
    if (!m_has_candidate) {
        // No STX lies between m_start and m_scan, so the next one is the lowest that can start a frame.
        const uint64_t s = find(m_fb.stx, m_scan, stop);
        m_scan = s;
        if (s + 2 >= stop) return Step::wait;  // no STX, or its LEN not here yet
        m_candidate = s;
        m_candidate_end = announced(s);
        m_has_candidate = true;
        m_scan = s + 1;
    }
    // The candidate's frame ends first unless an STX inside it announces an earlier CR; one that
    // announces the same CR loses to the candidate, a later one is consumed with it.
    const uint64_t e = m_candidate_end;
    const uint64_t limit = e < stop ? e : stop;
    for (uint64_t t = find(m_fb.stx, m_scan, limit); t < limit; t = find(m_fb.stx, t + 1, limit)) {
        if (t + 2 >= stop) {
            m_scan = t;
            return Step::wait;
        }
        if (announced(t) < e) return Step::fall_back;
    }
    m_scan = limit;
    if (e + 1 >= stop) return Step::wait;
    if (at(e) != m_fb.cr || at(e + 1) != m_fb.lf) return Step::fall_back;
    cut(m_candidate, e, out);
    return Step::cut;
}

void FrameSplitter::step_over_pairs() {
    // While the fast path waits, no STX claims a CR LF pair that is already complete, so the
    // search resumes after the last of them; pairs are looked for once, from the back.
    const uint64_t stop = end();
    const uint64_t lo = m_pairs_from > m_start ? m_pairs_from : m_start;
    for (uint64_t hi = stop ? stop - 1 : 0; hi > lo;) {
        const uint8_t* p = m_buf.data() + (lo - m_base);
        const void* hit = memrchr(p, m_fb.cr, static_cast<size_t>(hi - lo));
        if (!hit) break;
        const uint64_t x = lo + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p);
        if (at(x + 1) == m_fb.lf) {
            m_last_index = x + 1;
            break;
        }
        hi = x;
    }
    if (stop && stop - 1 > m_pairs_from) m_pairs_from = stop - 1;
}

void FrameSplitter::pop_announcements_before(uint64_t pos) {
    while (!m_announced.empty() && m_announced.front().first < pos) {
        std::pop_heap(m_announced.begin(), m_announced.end(), std::greater<Announce>());
        m_announced.pop_back();
    }
}

bool FrameSplitter::step_general(Frame& out) {
    const uint64_t stop = end();
    uint64_t stx = find(m_fb.stx, m_scan, stop);
    uint64_t cr = find(m_fb.cr, m_scan, stop);
    for (;;) {
        m_scan = stx < cr ? stx : cr;
        if (m_scan >= stop) {
            m_scan = stop;
            return false;
        }
        if (m_scan == stx) {
            if (stx + 2 >= stop) return false;  // LEN not here yet
            m_announced.emplace_back(announced(stx), stx);
            std::push_heap(m_announced.begin(), m_announced.end(), std::greater<Announce>());
            stx = find(m_fb.stx, stx + 1, stop);
            continue;
        }
        if (cr + 1 >= stop) return false;  // cannot tell yet whether LF follows
        if (at(cr + 1) == m_fb.lf) {
            // Ordered by STX position too, so the first announcer of this CR is the lowest. All of
            // them lie after the last cut, and none was dropped: an STX is dropped only once the
            // scan is past its CR.
            pop_announcements_before(cr);
            if (!m_announced.empty() && m_announced.front().first == cr) {
                cut(m_announced.front().second, cr, out);
                return true;
            }
            m_last_index = cr + 1;
        }
        cr = find(m_fb.cr, cr + 1, stop);
    }
}

bool FrameSplitter::next_frame_stepwise(Frame& out) {
    if (!m_general) {
        switch (step_fast(out)) {
            case Step::cut:
                return true;
            case Step::wait:
                step_over_pairs();
                drop_dead_prefix(m_scan);
                return false;
            case Step::fall_back:
                // Scan the pending bytes again from the start, this time recording every STX.
                m_general = true;
                m_has_candidate = false;
                m_scan = m_start > m_floor ? m_start : m_floor;
                break;
        }
    }
    if (step_general(out)) return true;
    drop_dead_prefix(m_scan);
    pop_announcements_before(m_scan);
    return false;
}

void FrameSplitter::clear() {
    m_buf.clear();
    m_stx_marks.clear();
    m_base = m_start = m_scan = m_last_index = m_pairs_from = m_floor = 0;
    m_dropped = 0;
    m_general = m_has_candidate = false;
    m_announced.clear();
}

void FrameSplitter::cut_off() {
    // Every scan starts at the floor from here on; what was found or announced before it is forgotten.
    m_floor = m_scan = m_last_index = m_pairs_from = end();
    m_general = m_has_candidate = false;
    m_announced.clear();
}

}  // namespace vz::comm
