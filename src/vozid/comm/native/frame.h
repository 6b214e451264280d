// Frame building and splitting for the device command protocol (STX, LEN, CMD, payload, CR LF).
#pragma once
#include <cstddef>
#include <cstdint>
#include <queue>
#include <utility>
#include <vector>

namespace vz::comm {

// Framing bytes; the builder and the splitter both default to 2, 13, 10.
struct FrameBytes {
    uint8_t stx = 2;
    uint8_t cr = 13;
    uint8_t lf = 10;
};

// A first command byte below this starts a two-byte command code.
inline constexpr uint8_t k_one_byte_cmd_min = 48;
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
// Each STX announces exactly one position where its CR must be (STX + 3 + LEN), so the splitter
// keeps those announcements ordered by position and answers each CR LF by one lookup: the cost is
// linear in the bytes received. Consumed bytes are skipped by a moving start offset and compacted
// only when they are the larger part of the storage. Bytes that lie more than one largest frame
// behind the scan can start no frame any more and are dropped, so a noisy peer cannot make the
// buffer grow without bound.
//
// Not thread-safe: one receiving thread feeds and splits; readers of pending()/last_index() must
// be ordered with it by the owner.
class FrameSplitter {
public:
    explicit FrameSplitter(FrameBytes fb = {}) : m_fb(fb) {}

    // Appends received bytes to the buffer.
    void feed(const uint8_t* data, size_t n);

    // Cuts out the next complete frame; false when the buffer holds none.
    bool next_frame(Frame& out);

    // Calls on_frame(cmd, payload, len) for every complete frame, in the order they end.
    // on_frame must not call feed() on this splitter.
    template <class F>
    size_t split(F&& on_frame) {
        size_t count = 0;
        Frame f;
        while (next_frame(f)) {
            on_frame(f.cmd, f.payload, f.len);
            ++count;
        }
        return count;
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

private:
    // Absolute positions count every byte ever fed; m_buf[0] is at m_base.
    uint8_t at(uint64_t pos) const { return m_buf[static_cast<size_t>(pos - m_base)]; }
    uint64_t end() const { return m_base + m_buf.size(); }
    void drop_dead_prefix();

    FrameBytes m_fb;
    std::vector<uint8_t> m_buf;
    uint64_t m_base = 0;        // absolute position of m_buf[0]
    uint64_t m_start = 0;       // first byte not yet consumed
    uint64_t m_scan = 0;        // next byte to examine
    uint64_t m_last_index = 0;  // absolute position where the CR LF search resumes
    uint64_t m_dropped = 0;
    // (position of the CR an STX announces, position of that STX), smallest first.
    using Announce = std::pair<uint64_t, uint64_t>;
    std::priority_queue<Announce, std::vector<Announce>, std::greater<Announce>> m_announced;
};

}  // namespace vz::comm
