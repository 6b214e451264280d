// Straightforward splitter that restates the frame rules literally; the fuzz test compares against it.
#pragma once
#include <cstdint>
#include <tuple>
#include <vector>

namespace vz::comm::testing {

// Cuts a byte stream into frames by rescanning it for each CR LF, which is slow but easy to check
// by eye. The caller appends bytes to stream and then calls split(), which returns the frames
// completed so far and leaves the unfinished bytes, with the search position in last_index, for
// the next call.
struct RefFrame {
    uint32_t cmd;
    std::vector<uint8_t> payload;
    bool operator==(const RefFrame&) const = default;
};

// Quadratic on purpose: search the CR LF from last_index, the STX from position 0, copy the rest.
struct ReferenceSplitter {
    std::vector<uint8_t> stream;
    size_t last_index = 0;

    std::vector<RefFrame> split() {
        std::vector<RefFrame> out;
        for (;;) {
            size_t e = last_index;
            while (e + 1 < stream.size() && !(stream[e] == 13 && stream[e + 1] == 10)) ++e;
            if (e + 1 >= stream.size()) return out;
            size_t s = 0;
            bool found = false;
            for (; s < e; ++s) {
                if (stream[s] != 2) continue;
                // LEN counts command and payload, so the 3 covers STX and LEN itself: with STX at
                // 0 and CR at 6, LEN must be 3.
                long expected = static_cast<long>(e) - static_cast<long>(s) - 3;
                long len = (static_cast<long>(stream[s + 1]) << 8) | stream[s + 2];
                if (len == expected) {
                    found = true;
                    break;
                }
            }
            if (!found) {
                // The bytes stay, because this CR LF may lie inside a payload that a later CR LF
                // closes.
                last_index = e + 1;
                continue;
            }
            RefFrame f;
            size_t body;
            if (stream[s + 3] >= 48) {
                f.cmd = stream[s + 3];
                body = s + 4;
            } else {
                f.cmd = (static_cast<uint32_t>(stream[s + 3]) << 8) | stream[s + 4];
                body = s + 5;
            }
            if (body < e) f.payload.assign(stream.begin() + static_cast<long>(body), stream.begin() + static_cast<long>(e));
            out.push_back(std::move(f));
            stream.erase(stream.begin(), stream.begin() + static_cast<long>(e + 2));
            last_index = 0;
        }
    }
};

}  // namespace vz::comm::testing
