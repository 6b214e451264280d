// Frame building and the linear-time frame splitter.
#include "vozid/comm/native/frame.h"

#include <cstring>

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

void FrameSplitter::feed(const uint8_t* data, size_t n) {
    if (!n) return;
    const size_t consumed = static_cast<size_t>(m_start - m_base);
    // Compact only when the consumed head is the larger part, so each byte moves O(1) times.
    if (consumed == m_buf.size()) {
        m_buf.clear();
        m_base = m_start;
    } else if (consumed >= 4096 && consumed * 2 >= m_buf.size()) {
        m_buf.erase(m_buf.begin(), m_buf.begin() + static_cast<std::ptrdiff_t>(consumed));
        m_base = m_start;
    }
    m_buf.insert(m_buf.end(), data, data + n);
}

void FrameSplitter::drop_dead_prefix() {
    // An STX at s announces its CR at s + 3 + LEN <= s + 65538; once the scan is past that, s and
    // every byte before it can begin no frame.
    constexpr uint64_t reach = k_max_frame_size - 2;
    if (m_scan > reach && m_scan - reach > m_start) {
        m_dropped += m_scan - reach - m_start;
        m_start = m_scan - reach;
    }
    while (!m_announced.empty() && m_announced.top().first < m_scan) m_announced.pop();
}

bool FrameSplitter::next_frame(Frame& out) {
    const uint64_t stop = end();
    // Only STX and CR bytes matter to the rules; memchr skips everything between them.
    auto find = [&](uint8_t v, uint64_t from) -> uint64_t {
        if (from >= stop) return stop;
        const uint8_t* p = m_buf.data() + (from - m_base);
        const void* hit = std::memchr(p, v, static_cast<size_t>(stop - from));
        return hit ? from + static_cast<uint64_t>(static_cast<const uint8_t*>(hit) - p) : stop;
    };
    uint64_t next_stx = find(m_fb.stx, m_scan);
    uint64_t next_cr = find(m_fb.cr, m_scan);
    for (;;) {
        m_scan = next_stx < next_cr ? next_stx : next_cr;
        if (m_scan >= stop) {
            m_scan = stop;
            break;
        }
        if (m_scan == next_stx) {
            if (m_scan + 2 >= stop) break;  // LEN not here yet
            const uint64_t len = (static_cast<uint64_t>(at(m_scan + 1)) << 8) | at(m_scan + 2);
            m_announced.push({m_scan + 3 + len, m_scan});
            next_stx = find(m_fb.stx, m_scan + 1);
            continue;
        }
        if (m_scan + 1 >= stop) break;  // cannot tell yet whether LF follows
        if (at(m_scan + 1) != m_fb.lf) {
            next_cr = find(m_fb.cr, m_scan + 1);
            continue;
        }
        const uint64_t e = m_scan;
        while (!m_announced.empty() && m_announced.top().first < e) m_announced.pop();
        bool found = false;
        uint64_t s = 0;
        while (!m_announced.empty() && m_announced.top().first == e) {
            // Ordered by STX position too, so the first one still in the buffer is the lowest.
            if (!found && m_announced.top().second >= m_start) {
                found = true;
                s = m_announced.top().second;
            }
            m_announced.pop();
        }
        if (!found) {
            m_last_index = e + 1;
            next_cr = find(m_fb.cr, e + 1);
            continue;
        }
        const uint8_t first = at(s + 3);
        uint64_t body;
        if (first >= k_one_byte_cmd_min) {
            out.cmd = first;
            body = s + 4;
        } else {
            out.cmd = (static_cast<uint32_t>(first) << 8) | at(s + 4);
            body = s + 5;
        }
        if (body > e) body = e;  // LEN 0 or 1 with a two-byte code: the code ate the CR
        out.payload = m_buf.data() + (body - m_base);
        out.len = static_cast<size_t>(e - body);
        m_start = e + 2;
        m_scan = e + 2;
        m_last_index = m_start;
        return true;
    }
    drop_dead_prefix();
    return false;
}

void FrameSplitter::clear() {
    m_buf.clear();
    m_base = m_start = m_scan = m_last_index = 0;
    m_dropped = 0;
    m_announced = {};
}

}  // namespace vz::comm
