// Frame builder vectors and splitter cases: exact bytes, noise, split reads, long frames, garbage bound.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "reference_splitter.h"
#include "vozid/comm/native/frame.h"

using namespace vz::comm;
using Bytes = std::vector<uint8_t>;
using vz::comm::testing::RefFrame;

namespace {

Bytes frame_of(uint32_t cmd, const Bytes& payload) { return build_frame(cmd, payload.data(), payload.size()); }

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::vector<RefFrame> drain(FrameSplitter& sp) {
    std::vector<RefFrame> out;
    sp.split([&](uint32_t cmd, const uint8_t* p, size_t n) { out.push_back({cmd, Bytes(p, p + n)}); });
    return out;
}

}  // namespace

TEST(BuildFrame, Vectors) {
    struct Case {
        uint32_t cmd;
        Bytes payload;
        Bytes expected;
    } cases[] = {
        {48, {}, {0x02, 0x00, 0x01, 0x30, 0x0D, 0x0A}},
        {0x2049, {1, 2}, {0x02, 0x00, 0x04, 0x20, 0x49, 0x01, 0x02, 0x0D, 0x0A}},
        {252, {1, 2, 3}, {0x02, 0x00, 0x04, 0xFC, 0x01, 0x02, 0x03, 0x0D, 0x0A}},
        {0x0806, {}, {0x02, 0x00, 0x02, 0x08, 0x06, 0x0D, 0x0A}},
        {255, {0x0D, 0x0A}, {0x02, 0x00, 0x03, 0xFF, 0x0D, 0x0A, 0x0D, 0x0A}},
    };
    for (const auto& c : cases) EXPECT_EQ(frame_of(c.cmd, c.payload), c.expected) << "cmd " << c.cmd;
    // LEN is counted over command and payload, and is read back unsigned.
    Bytes big(40000, 0x55);
    Bytes f = frame_of(0x2050, big);
    ASSERT_EQ(f.size(), big.size() + 7);
    EXPECT_EQ((f[1] << 8) | f[2], 40002);
}

// Each case feeds its chunks in order; after chunk i exactly frames[i] come out.
struct SplitCase {
    std::string name;
    std::vector<Bytes> chunks;
    std::vector<std::vector<RefFrame>> frames;
    Bytes pending;
    size_t last_index;
};

class Split : public ::testing::TestWithParam<SplitCase> {};

TEST_P(Split, Rules) {
    const SplitCase& c = GetParam();
    FrameSplitter sp;
    ASSERT_EQ(c.chunks.size(), c.frames.size());
    for (size_t i = 0; i < c.chunks.size(); ++i) {
        sp.feed(c.chunks[i].data(), c.chunks[i].size());
        EXPECT_EQ(drain(sp), c.frames[i]) << "after chunk " << i;
    }
    EXPECT_EQ(sp.pending(), c.pending);
    EXPECT_EQ(sp.last_index(), c.last_index);
}

static const Bytes k_f48 = frame_of(48, {});
static const Bytes k_fa = frame_of(0x2049, {1, 2});
static const Bytes k_crlf_payload = frame_of(200, {7, 0x0D, 0x0A, 8});
static const Bytes k_noise_crlf = {0x11, 0x02, 0x09, 0x09, 0x33, 0x0D, 0x0A};  // an STX whose LEN does not fit

INSTANTIATE_TEST_SUITE_P(
    Frames, Split,
    ::testing::Values(
        SplitCase{"empty", {{}}, {{}}, {}, 0},
        SplitCase{"one_byte_code", {k_f48}, {{{48, {}}}}, {}, 0},
        SplitCase{"two_byte_code", {k_fa}, {{{0x2049, {1, 2}}}}, {}, 0},
        SplitCase{"crlf_inside_payload", {k_crlf_payload}, {{{200, {7, 0x0D, 0x0A, 8}}}}, {}, 0},
        SplitCase{"two_frames_one_read", {cat({k_f48, k_fa})}, {{{48, {}}, {0x2049, {1, 2}}}}, {}, 0},
        SplitCase{"frame_over_two_reads",
                  {Bytes(k_fa.begin(), k_fa.begin() + 4), Bytes(k_fa.begin() + 4, k_fa.end())},
                  {{}, {{0x2049, {1, 2}}}}, {}, 0},
        SplitCase{"cr_and_lf_in_different_reads",
                  {Bytes(k_f48.begin(), k_f48.end() - 1), Bytes{0x0A}}, {{}, {{48, {}}}}, {}, 0},
        SplitCase{"noise_before_frame_dropped_with_it", {cat({Bytes{9, 9, 0x0D}, k_f48})}, {{{48, {}}}}, {}, 0},
        SplitCase{"noise_crlf_stays_until_next_frame",
                  {k_noise_crlf, k_f48},
                  {{}, {{48, {}}}}, {}, 0},
        SplitCase{"noise_crlf_moves_last_index", {k_noise_crlf}, {{}}, k_noise_crlf, 6},
        SplitCase{"bytes_after_last_frame_stay", {cat({k_f48, Bytes{0x02, 0x00}})}, {{{48, {}}}}, Bytes{0x02, 0x00}, 0},
        // STX at 0 announces its CR at 0+3+4 = 7: the pair at 7 belongs to it, not to the later STX.
        SplitCase{"earliest_matching_stx_wins",
                  {Bytes{0x02, 0x00, 0x04, 0x02, 0x00, 0x01, 0x31, 0x0D, 0x0A}},
                  {{{0x0200, {0x01, 0x31}}}}, {}, 0},
        SplitCase{"later_stx_when_first_does_not_fit",
                  {Bytes{0x02, 0x00, 0x09, 0x02, 0x00, 0x01, 0x31, 0x0D, 0x0A}},
                  {{{0x31, {}}}}, {}, 0},
        // The STXs at 0 and 9 both announce the CR at 17; the frame at 3 ends first and consumes
        // the one at 0, so the one at 9 owns the CR. Fed whole and in three-byte reads.
        SplitCase{"same_cr_after_lowest_consumed",
                  {Bytes{0x02, 0x00, 0x0E, 0x02, 0x00, 0x01, 0x31, 0x0D, 0x0A, 0x02, 0x00, 0x05, 0x32, 0x07, 0x08,
                         0x09, 0x0B, 0x0D, 0x0A}},
                  {{{0x31, {}}, {0x32, {0x07, 0x08, 0x09, 0x0B}}}}, {}, 0},
        SplitCase{"same_cr_after_lowest_consumed_in_pieces",
                  {{0x02, 0x00, 0x0E}, {0x02, 0x00, 0x01}, {0x31, 0x0D, 0x0A}, {0x02, 0x00, 0x05},
                   {0x32, 0x07, 0x08}, {0x09, 0x0B, 0x0D}, {0x0A}},
                  {{}, {}, {{0x31, {}}}, {}, {}, {}, {{0x32, {0x07, 0x08, 0x09, 0x0B}}}}, {}, 0}),
    [](const auto& info) { return info.param.name; });

TEST(SplitLong, FramesOf32KiBAndMore) {
    // LEN of 0x8000 and above was once read signed and never matched; such frames must split.
    for (size_t n : {size_t{32766}, size_t{32767}, size_t{40000}, size_t{65533}}) {
        Bytes payload(n);
        for (size_t i = 0; i < n; ++i) payload[i] = static_cast<uint8_t>(i * 7);
        Bytes f = frame_of(0x2050, payload);
        FrameSplitter sp;
        for (size_t off = 0; off < f.size(); off += 1536) {
            size_t m = std::min<size_t>(1536, f.size() - off);
            sp.feed(f.data() + off, m);
            auto got = drain(sp);
            if (off + m < f.size()) {
                EXPECT_TRUE(got.empty());
            } else {
                ASSERT_EQ(got.size(), 1u) << "payload " << n;
                EXPECT_EQ(got[0], (RefFrame{0x2050, payload}));
            }
        }
        EXPECT_EQ(sp.pending_size(), 0u);
    }
}

TEST(SplitLong, GarbageStaysBounded) {
    // A peer sending bytes that never form a frame cannot make the buffer grow past one largest frame.
    FrameSplitter sp;
    Bytes noise(4096);
    uint32_t x = 12345;
    for (int round = 0; round < 200; ++round) {
        for (auto& b : noise) {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
            if (b == 0x0A) b = 0x0B;  // no LF, so no end pattern ever completes
        }
        sp.feed(noise.data(), noise.size());
        EXPECT_TRUE(drain(sp).empty());
        ASSERT_LE(sp.pending_size(), k_max_frame_size);
    }
    EXPECT_GT(sp.dropped_bytes(), 0u);
    // A largest frame right after all that noise still comes out whole.
    Bytes payload(65533, 0x41);
    Bytes f = frame_of(0x2051, payload);
    sp.feed(f.data(), f.size());
    auto got = drain(sp);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (RefFrame{0x2051, payload}));
}

TEST(SplitLong, LargestFrameBehindLongNoise) {
    // The drop must keep an STX whose CR is still ahead, even far behind the scan.
    Bytes payload(65533, 0x0D);  // CRs everywhere, no LF
    Bytes f = frame_of(0x2052, payload);
    FrameSplitter sp;
    Bytes lead(70000, 0x30);
    sp.feed(lead.data(), lead.size());
    EXPECT_TRUE(drain(sp).empty());
    for (size_t off = 0; off < f.size(); off += 999) {
        size_t m = std::min<size_t>(999, f.size() - off);
        sp.feed(f.data() + off, m);
        auto got = drain(sp);
        if (off + m == f.size()) {
            ASSERT_EQ(got.size(), 1u);
            EXPECT_EQ(got[0].payload.size(), payload.size());
        }
        ASSERT_LE(sp.pending_size(), k_max_frame_size);
    }
}

TEST(SplitRun, ThrowingHandlerLosesNoLaterFrame) {
    // Frames found ahead of time are consumed one by one, so the ones after a throw stay pending.
    FrameSplitter sp;
    Bytes three = cat({frame_of(0x41, {1}), frame_of(0x42, {2}), frame_of(0x43, {3})});
    sp.feed(three.data(), three.size());
    std::vector<uint32_t> seen;
    EXPECT_THROW(sp.split([&](uint32_t cmd, const uint8_t*, size_t) {
        seen.push_back(cmd);
        if (cmd == 0x42) throw std::runtime_error("handler failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x41, 0x42}));
    EXPECT_EQ(drain(sp), (std::vector<RefFrame>{{0x43, {3}}}));
}

// The head of a frame that an ended connection tore off stays in the buffer, and the next connection's
// bytes follow it. The head's STX announces its CR where the next frame ends, inside the next frame, past it,
// or with noise after the head; bytes split at every point. Only the next connection's own frames come out,
// whole, and the head stays pending until they are cut.
TEST(SplitCutOff, AnEndedConnectionsHeadBeginsNoFrameOfTheNext) {
    const Bytes next = cat({frame_of(0x42, {0x11, 0x0d, 0x0a, 0x22}), frame_of(0x43, {5})});
    for (size_t announced : {9u, 11u, 6u + 8u, 40u}) {
        for (const Bytes& noise : {Bytes{}, Bytes{0x0d, 0x0a, 0x02}}) {
            Bytes head = cat({{0x02, 0x00, static_cast<uint8_t>(announced - 3), 0x42, 0xee, 0xee}, noise});
            for (size_t split = 0; split <= next.size(); ++split) {
                SCOPED_TRACE(::testing::Message() << "announced " << announced << " noise " << noise.size()
                                                << " split " << split);
                FrameSplitter sp;
                sp.feed(head.data(), head.size());
                EXPECT_TRUE(drain(sp).empty());
                sp.cut_off();
                EXPECT_EQ(sp.pending(), head);  // kept, though it can begin nothing any more
                std::vector<RefFrame> got;
                sp.feed(next.data(), split);
                for (auto& f : drain(sp)) got.push_back(f);
                sp.feed(next.data() + split, next.size() - split);
                for (auto& f : drain(sp)) got.push_back(f);
                EXPECT_EQ(got, (std::vector<RefFrame>{{0x42, {0x11, 0x0d, 0x0a, 0x22}}, {0x43, {5}}}));
                EXPECT_EQ(sp.pending_size(), 0u);
            }
        }
    }
}

// The same head, and then bytes of the next connection that the fast path gives up on: a first STX whose
// CR LF never comes, or whose frame would end past one that an STX inside it announces. The general scan
// that takes over starts at the floor, so the head's STX, which announces the CR of the next connection's
// frame, is never among the STX bytes it weighs. Bytes split at every point.
TEST(SplitCutOff, TheScanAfterTheFastPathGaveUpStartsAtTheFloor) {
    const Bytes frame = frame_of(0x43, {5});
    for (const Bytes& gives_up : {Bytes{0x02, 0x00, 0x01, 0x31, 0xee, 0xee}, Bytes{0x02, 0x00, 0x20, 0x31}}) {
        const size_t head_size = 6;
        const size_t cr = head_size + gives_up.size() + frame.size() - 2;
        const Bytes head = {0x02, 0x00, static_cast<uint8_t>(cr - 3), 0x42, 0xee, 0xee};
        const Bytes next = cat({gives_up, frame});
        for (size_t split = 0; split <= next.size(); ++split) {
            SCOPED_TRACE(::testing::Message() << "gives up after " << gives_up.size() << " split " << split);
            FrameSplitter sp;
            sp.feed(head.data(), head.size());
            EXPECT_TRUE(drain(sp).empty());
            sp.cut_off();
            std::vector<RefFrame> got;
            sp.feed(next.data(), split);
            for (auto& f : drain(sp)) got.push_back(f);
            sp.feed(next.data() + split, next.size() - split);
            for (auto& f : drain(sp)) got.push_back(f);
            EXPECT_EQ(got, (std::vector<RefFrame>{{0x43, {5}}}));
            EXPECT_EQ(sp.pending_size(), 0u);
        }
    }
}
