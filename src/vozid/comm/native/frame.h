// Frame building and splitting for the device command protocol (STX, LEN, CMD, payload, CR LF).
#pragma once
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "vozid/comm/native/stx_marks.h"

namespace vz::comm {

// Framing bytes; the builder and the splitter both default to 2, 13, 10.
struct FrameBytes {
    uint8_t stx = 2;
    uint8_t cr = 13;
    uint8_t lf = 10;
};

// A first command byte below this starts a two-byte command code.
inline constexpr uint8_t k_one_byte_cmd_min = 48;
// Whether the device reads `cmd` back as the code that was sent: a one-byte code from
// k_one_byte_cmd_min up, or a two-byte code whose high byte is below it (one of k_one_byte_cmd_min or
// more would be read as a one-byte code followed by payload).
constexpr bool cmd_on_wire(long long cmd) {
    return cmd >= k_one_byte_cmd_min && cmd < (static_cast<long long>(k_one_byte_cmd_min) << 8);
}
// LEN is 16 bits, so no frame is longer than this (STX, LEN, CMD+payload, CR, LF).
inline constexpr size_t k_max_frame_size = 65535 + 5;

// Builds one frame: STX, LEN (big-endian, counts command and payload), the command code
// (one byte below 256, else two bytes high first), the payload, CR, LF. Nothing is checked:
// LEN and a command code of 65536 or more are cut to 16 bits, as the wire cannot carry more.
std::vector<uint8_t> build_frame(uint32_t cmd, const uint8_t* payload, size_t n, FrameBytes fb = {});

// One frame cut out of the receive buffer. `payload` points into the splitter's buffer and stays
// valid until the next call of feed(), next_frame() or split() on that splitter.
struct Frame {
    uint32_t cmd = 0;
    const uint8_t* payload = nullptr;
    size_t len = 0;
};

// The receive buffer of one transport and the rules that cut it into frames.
//
// A frame ends at a CR LF pair; its start is the lowest STX before that pair whose LEN equals the
// distance to the pair, whatever lies between (noise, or a CR LF inside a payload, which fails the
// length test). A CR LF that closes no frame is stepped over (`last_index` moves past it) and its
// bytes stay until a later frame is cut out, which removes everything up to and including its LF.
//
// Each STX announces exactly one position where its CR must be (STX + 3 + LEN). Clean traffic is
// cut on a fast path: the first STX is the candidate, and its frame is the next one to end unless
// an STX inside it announces an earlier position. Payload bytes are not visited one by one for
// that: when bytes arrive, the STX bytes that could start a short frame are marked a word at a
// time, and a frame of up to 512 bytes whose payload holds no mark needs no closer look.
// Anything else (a candidate whose CR LF is missing, an STX announcing a position inside the
// candidate) falls back to the general scan, which visits every STX and CR LF in order and keeps
// the announcements in a min-heap. A cut consumes every STX seen so far, so the heap is emptied
// there and holds only the STX bytes after the last cut. Both paths look at every byte a bounded
// number of times per cut, so the cost is linear in the bytes received. Consumed bytes are skipped
// by a moving start offset and compacted only when they are the larger part of the storage. Bytes
// that lie more than one largest frame behind the scan can start no frame any more and are
// dropped, so a noisy peer cannot make the buffer grow without bound.
//
// Not thread-safe: one receiving thread feeds and splits; readers of pending()/last_index() must
// be ordered with it by the owner.
class FrameSplitter {
public:
    explicit FrameSplitter(FrameBytes fb = {}) : m_fb(fb) {}

    // Appends received bytes to the buffer.
    void feed(const uint8_t* data, size_t n);

    // Cuts out the next complete frame; false when the buffer holds none.
    bool next_frame(Frame& out) {
        // Inline, as clean traffic needs no more: a whole frame right at the scan position, with
        // no STX inside it that announces an earlier CR. Anything else goes step by step.
        if (!m_general && !m_has_candidate) {
            const uint64_t s = m_scan;
            const uint64_t stop = end();
            if (s + 2 < stop && at(s) == m_fb.stx) {
                const uint64_t e = announced(s);
                if (e + 1 < stop) {
                    if (at(e) == m_fb.cr && at(e + 1) == m_fb.lf && !announces_earlier(s + 1, e)) {
                        cut(s, e, out);
                        return true;
                    }
                } else if (!m_stx_marks.maybe_announces_within(static_cast<size_t>(s + 1 - m_base),
                                                               static_cast<size_t>(stop - m_base))) {
                    // The rest of the frame is still on its way, and nothing inside it can end
                    // before it: wait, and check the whole frame again once it is complete.
                    wait_for_frame();
                    return false;
                }
            }
        }
        return next_frame_stepwise(out);
    }

    // Calls on_frame(cmd, payload, len) for every complete frame, in the order they end.
    // on_frame may read the splitter but must not feed, split or clear it.
    template <class F>
    size_t split(F&& on_frame) {
        size_t count = 0;
        for (;;) {
            // Runs of clean frames are found in one go; each is consumed just before it is handed
            // out, so an on_frame that throws leaves the later ones in the buffer.
            Frame run[k_run];
            uint64_t ends[k_run];
            const size_t n = clean_run(run, ends);
            for (size_t i = 0; i < n; ++i) {
                consume_through(ends[i]);
                on_frame(run[i].cmd, run[i].payload, run[i].len);
            }
            count += n;
            if (n == k_run) continue;
            Frame f;
            if (!next_frame(f)) return count;
            on_frame(f.cmd, f.payload, f.len);
            ++count;
        }
    }

    // Bytes received and not yet consumed (the `stream` of a transport).
    const uint8_t* pending_data() const { return m_buf.data() + (m_start - m_base); }
    size_t pending_size() const { return static_cast<size_t>(m_base + m_buf.size() - m_start); }
    std::vector<uint8_t> pending() const { return {pending_data(), pending_data() + pending_size()}; }
    // Where the next search for a CR LF starts, relative to the pending bytes (`last_index`).
    size_t last_index() const { return m_last_index > m_start ? static_cast<size_t>(m_last_index - m_start) : 0; }
    // Bytes dropped because they could no longer start a frame.
    uint64_t dropped_bytes() const { return m_dropped; }

    // Forgets everything received.
    void clear();
    // The bytes fed so far came on a connection that has ended: none of them begins or ends a frame of the
    // bytes fed after (a reply that connection tore off part-way would take the next one's bytes in). They
    // stay pending, as the buffer is kept, until a cut or the dead-prefix rule drops them.
    void cut_off();

private:
    enum class Step { cut, wait, fall_back };
    static constexpr size_t k_run = 16;

    // Up to k_run clean frames from the scan position on, each with the position of its CR;
    // nothing is consumed.
    size_t clean_run(Frame* out, uint64_t* ends) const;
    void consume_through(uint64_t e) { m_start = m_scan = m_last_index = m_pairs_from = e + 2; }

    // Absolute positions count every byte ever fed; m_buf[0] is at m_base.
    uint8_t at(uint64_t pos) const { return m_buf[static_cast<size_t>(pos - m_base)]; }
    uint64_t end() const { return m_base + m_buf.size(); }
    // Where the CR of the frame starting at the STX at `stx` must be; LEN must be in the buffer.
    uint64_t announced(uint64_t stx) const {
        return stx + 3 + ((static_cast<uint64_t>(at(stx + 1)) << 8) | at(stx + 2));
    }
    // First byte equal to v in [from, to), or `to`.
    uint64_t find(uint8_t v, uint64_t from, uint64_t to) const;
    // Whether an STX in [from, e) announces a CR before e.
    bool announces_earlier(uint64_t from, uint64_t e) const {
        return m_stx_marks.maybe_announces_within(static_cast<size_t>(from - m_base), static_cast<size_t>(e - m_base)) &&
               announces_earlier_exact(from, e);
    }
    bool announces_earlier_exact(uint64_t from, uint64_t e) const;
    bool next_frame_stepwise(Frame& out);
    Step step_fast(Frame& out);
    bool step_general(Frame& out);
    void step_over_pairs();
    void wait_for_frame();
    void pop_announcements_before(uint64_t pos);
    // Hands out the frame from the STX at s to the CR at e and consumes it.
    void cut(uint64_t s, uint64_t e, Frame& out) {
        decode(m_buf.data(), static_cast<size_t>(s - m_base), static_cast<size_t>(e - m_base), out);
        // Every STX seen so far lies before the cut, so nothing announced survives it.
        consume_through(e);
        m_general = false;
        m_has_candidate = false;
        m_announced.clear();
    }
    // The frame from the STX at buf[s] to the CR at buf[e]. Chosen without branches: the code
    // width is as random as the traffic. buf[s + 4] exists, as the LF at e + 1 >= s + 4 does.
    static void decode(const uint8_t* buf, size_t s, size_t e, Frame& out) {
        const uint32_t first = buf[s + 3];
        const bool two = first < k_one_byte_cmd_min;
        out.cmd = two ? (first << 8) | buf[s + 4] : first;
        size_t body = s + 4 + two;
        if (body > e) body = e;  // LEN 0 or 1 with a two-byte code: the code ate the CR
        out.payload = buf + body;
        out.len = e - body;
    }
    // Drops the bytes that lie more than one largest frame before `scanned`.
    void drop_dead_prefix(uint64_t scanned);

    FrameBytes m_fb;
    std::vector<uint8_t> m_buf;
    StxMarks m_stx_marks;       // STX bytes of m_buf that may start a short frame
    uint64_t m_base = 0;        // absolute position of m_buf[0]
    uint64_t m_start = 0;       // first byte not yet consumed
    uint64_t m_scan = 0;        // next byte to examine
    uint64_t m_last_index = 0;  // absolute position where the CR LF search resumes
    uint64_t m_dropped = 0;
    uint64_t m_floor = 0;       // no frame begins before it: the end of the bytes of an ended connection
    // Whether the fast path gave up until the next cut. Else: the STX that starts the pending
    // frame, if its LEN has arrived, and where its CR must be; CR LF pairs from m_pairs_from on
    // have not been stepped over yet.
    bool m_general = false;
    bool m_has_candidate = false;
    uint64_t m_candidate = 0;
    uint64_t m_candidate_end = 0;
    uint64_t m_pairs_from = 0;
    // General scan: (position of the CR an STX announces, position of that STX) as a min-heap.
    // Only STX bytes after the last cut are in it, so it stays short unless a peer sends noise.
    using Announce = std::pair<uint64_t, uint64_t>;
    std::vector<Announce> m_announced;
};

}  // namespace vz::comm
