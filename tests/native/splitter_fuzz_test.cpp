// Bounded-time fuzz of the splitter: seeded random streams, compared with the literal reference rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "reference_splitter.h"
#include "vozid/comm/native/frame.h"

using namespace vz::comm;
using Bytes = std::vector<uint8_t>;
using vz::comm::testing::ReferenceSplitter;
using vz::comm::testing::RefFrame;

namespace {

// Streams mix real frames with bytes that look like frame parts, so near-misses are common.
Bytes random_stream(std::mt19937& rng, size_t target) {
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 9), small(0, 40);
    const uint8_t specials[] = {0x02, 0x0D, 0x0A, 0x00, 0x01, 0x30};
    Bytes s;
    while (s.size() < target) {
        switch (kind(rng)) {
            case 0: case 1: case 2: {  // a valid frame
                uint32_t cmd = (byte(rng) & 1) ? static_cast<uint32_t>(48 + byte(rng) % 208)
                                               : static_cast<uint32_t>(0x0100 + byte(rng) * 32);
                Bytes p(static_cast<size_t>(small(rng)));
                for (auto& b : p) b = static_cast<uint8_t>(kind(rng) < 3 ? specials[byte(rng) % 6] : byte(rng));
                Bytes f = build_frame(cmd, p.data(), p.size());
                s.insert(s.end(), f.begin(), f.end());
                break;
            }
            case 3: {  // a frame with its head or tail cut off
                Bytes p(static_cast<size_t>(small(rng)), static_cast<uint8_t>(byte(rng)));
                Bytes f = build_frame(200, p.data(), p.size());
                size_t cut = static_cast<size_t>(byte(rng)) % f.size();
                if (byte(rng) & 1) s.insert(s.end(), f.begin() + static_cast<long>(cut), f.end());
                else s.insert(s.end(), f.begin(), f.begin() + static_cast<long>(cut));
                break;
            }
            case 4: case 5:  // frame-looking bytes
                for (int i = small(rng); i > 0; --i) s.push_back(specials[byte(rng) % 6]);
                break;
            default:
                for (int i = small(rng); i > 0; --i) s.push_back(static_cast<uint8_t>(byte(rng)));
        }
    }
    return s;
}

// Long frames (whole-word spans of either size around the 512-byte line) whose payloads hide the
// bytes that trip a splitter: STX with a short LEN that points inside the frame, CR LF, and whole
// nested frames, so the outer candidate must give way.
Bytes trap_stream(std::mt19937& rng, size_t target) {
    std::uniform_int_distribution<int> byte(0, 255), kind(0, 15), len(0, 1400);
    Bytes s;
    while (s.size() < target) {
        Bytes p(static_cast<size_t>(len(rng)));
        for (size_t i = 0; i < p.size(); ++i) {
            p[i] = static_cast<uint8_t>(byte(rng));
            const int k = kind(rng);
            if (k == 0 && i + 3 < p.size()) {  // an STX whose LEN lands inside or just past the frame
                p[i] = 0x02;
                const size_t to = static_cast<size_t>(byte(rng)) * 8;
                p[i + 1] = static_cast<uint8_t>(to >> 8);
                p[i + 2] = static_cast<uint8_t>(to);
                i += 2;
            } else if (k == 1 && i + 1 < p.size()) {
                p[i] = 0x0D;
                p[++i] = 0x0A;
            } else if (k == 2 && byte(rng) < 16) {
                Bytes inner(static_cast<size_t>(byte(rng) % 24), 0x33);
                Bytes f = build_frame(0x41, inner.data(), inner.size());
                const size_t n = std::min(f.size(), p.size() - i);
                std::copy(f.begin(), f.begin() + static_cast<long>(n), p.begin() + static_cast<long>(i));
                i += n - 1;
            }
        }
        Bytes f = build_frame(byte(rng) & 1 ? 0x2050u : 0x60u, p.data(), p.size());
        if (kind(rng) == 0) f.resize(static_cast<size_t>(byte(rng)) % f.size());  // cut short
        s.insert(s.end(), f.begin(), f.end());
    }
    return s;
}

size_t check_stream(const Bytes& s, std::mt19937& rng, size_t max_chunk = 700) {
    size_t frames = 0;
    FrameSplitter sp;
    ReferenceSplitter ref;
    std::uniform_int_distribution<size_t> chunk(1, max_chunk);
    for (size_t off = 0; off < s.size();) {
        size_t n = std::min(chunk(rng), s.size() - off);
        sp.feed(s.data() + off, n);
        ref.stream.insert(ref.stream.end(), s.begin() + static_cast<long>(off), s.begin() + static_cast<long>(off + n));
        off += n;
        std::vector<RefFrame> got;
        if (n % 2) {  // both ways out: split() takes runs of clean frames, next_frame() one at a time
            sp.split([&](uint32_t c, const uint8_t* p, size_t m) { got.push_back({c, Bytes(p, p + m)}); });
        } else {
            for (Frame f; sp.next_frame(f);) got.push_back({f.cmd, Bytes(f.payload, f.payload + f.len)});
        }
        frames += got.size();
        EXPECT_EQ(got, ref.split()) << "at offset " << off;
        if (::testing::Test::HasFailure()) return frames;
        // Only bytes that can start no frame may be missing, and only from the front.
        Bytes pend = sp.pending();
        if (pend.size() > ref.stream.size() ||
            !std::equal(pend.begin(), pend.end(), ref.stream.end() - static_cast<long>(pend.size()))) {
            ADD_FAILURE() << "pending bytes are not a tail of the reference buffer at offset " << off;
            return frames;
        }
        size_t dropped = ref.stream.size() - pend.size();
        EXPECT_EQ(sp.last_index(), ref.last_index > dropped ? ref.last_index - dropped : 0);
        EXPECT_LE(pend.size(), k_max_frame_size);
        if (ref.stream.size() <= k_max_frame_size - 2) {
            EXPECT_EQ(dropped, 0u);
        }
        if (::testing::Test::HasFailure()) return frames;
    }
    return frames;
}

}  // namespace

TEST(SplitterFuzz, MatchesReferenceRules) {
    std::mt19937 rng(20261214);
    size_t frames = 0;
    for (int iter = 0; iter < 400; ++iter) {
        Bytes s = random_stream(rng, 200 + static_cast<size_t>(rng() % 6000));
        frames += check_stream(s, rng);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "iteration " << iter;
            return;
        }
    }
    EXPECT_GT(frames, 10000u);  // the generator must keep producing real frames
}

TEST(SplitterFuzz, LongFramesWithTrapsInside) {
    std::mt19937 rng(1214);
    size_t frames = 0;
    for (int iter = 0; iter < 60; ++iter) {
        Bytes s = trap_stream(rng, 20000);
        // Small reads split LEN bytes and frame ends apart; large ones bring whole frames at once.
        frames += check_stream(s, rng, iter % 2 ? 3000 : 12);
        if (::testing::Test::HasFailure()) {
            ADD_FAILURE() << "iteration " << iter;
            return;
        }
    }
    EXPECT_GT(frames, 300u);
}

TEST(SplitterFuzz, PureRandomBytesNeverBreakBounds) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int iter = 0; iter < 30; ++iter) {
        Bytes s(20000);
        for (auto& b : s) b = static_cast<uint8_t>(byte(rng));
        check_stream(s, rng);
        if (::testing::Test::HasFailure()) return;
    }
}
