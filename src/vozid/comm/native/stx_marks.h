// One bit per buffered byte marking the STX bytes that may start a short frame, read a word at a time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define VZ_STX_MARKS_AVX2 1
#endif

namespace vz::comm {

// Bit i of word i / 64 stands for byte i of the buffer the marks were built from: set for an STX
// whose LEN is below 512 (high byte 0 or 1) or not known yet. An STX inside a span of at most 512
// bytes can only announce a CR inside that span if it is marked, which random payload bytes almost
// never are, so clean frames are checked without a loop over their bytes.
class StxMarks {
public:
    // Marks bytes [from, to) of buf, which holds exactly `to` bytes. The byte before `from` is
    // redone too, as its LEN byte may just have arrived.
    void mark(const uint8_t* buf, size_t from, size_t to, uint8_t stx) {
        // Eight zero words past the end let a span test read ahead without a bounds check.
        m_near.resize((to + 63) / 64 + 8);
        size_t w = (from ? from - 1 : 0) / 64;
        // Whole words whose following byte is in the buffer too.
        const size_t whole = to > w * 64 + 64 ? (to - w * 64 - 1) / 64 : 0;
#if defined(VZ_STX_MARKS_AVX2)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) {
            words_avx2(buf + w * 64, whole, stx, m_near.data() + w);
        } else {
            for (size_t k = 0; k < whole; ++k) m_near[w + k] = word_of(buf + (w + k) * 64, stx);
        }
#else
        for (size_t k = 0; k < whole; ++k) m_near[w + k] = word_of(buf + (w + k) * 64, stx);
#endif
        for (w += whole; w * 64 < to; ++w) {
            // The last words: bytes past the end read as 0, a small LEN, so the last STX stays near.
            uint8_t tail[80] = {};
            const size_t n = to - w * 64 < 65 ? to - w * 64 : 65;
            std::memcpy(tail, buf + w * 64, n);
            const uint64_t valid = n >= 64 ? ~uint64_t{0} : ~uint64_t{0} >> (64 - n);
            m_near[w] = word_of(tail, stx) & valid;
        }
    }

    // False when no STX in [from, to) can announce a CR before `to`; true means look closer.
    // Spans of up to 8 words are tested without branches on the data.
    bool maybe_announces_within(size_t from, size_t to) const {
        if (from >= to) return false;
        const size_t first = from / 64, last = (to - 1) / 64;
        if (last - first >= 8) return true;
        // Words past `last` are read (the padding keeps them in the vector) and masked off.
        const uint64_t* w = m_near.data() + first;
        uint64_t bits = 0;
        for (size_t k = 1; k < 8; ++k) bits |= w[k] & (uint64_t{0} - uint64_t{first + k < last});
        const uint64_t low = ~uint64_t{0} << (from % 64);
        const uint64_t high = ~uint64_t{0} >> (63 - (to - 1) % 64);
        const uint64_t same = uint64_t{0} - uint64_t{first == last};
        bits |= m_near[first] & low & (high | ~same);
        bits |= m_near[last] & high & ~same;
        return bits != 0;
    }

    // Follows the buffer dropping its first words * 64 bytes.
    void drop_words(size_t words) { m_near.erase(m_near.begin(), m_near.begin() + static_cast<std::ptrdiff_t>(words)); }
    void clear() { m_near.clear(); }

private:
#if defined(VZ_STX_MARKS_AVX2)
    // word_of for `count` words in a row, 32 bytes per step where the processor allows.
    __attribute__((target("avx2"))) static void words_avx2(const uint8_t* p, size_t count, uint8_t stx, uint64_t* out) {
        const __m256i needle = _mm256_set1_epi8(static_cast<char>(stx));
        const __m256i one = _mm256_set1_epi8(1);
        for (size_t k = 0; k < count; ++k, p += 64) {
            uint64_t near = 0;
            for (int h = 0; h < 2; ++h) {
                const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h));
                const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * h + 1));
                const __m256i small = _mm256_cmpeq_epi8(_mm256_min_epu8(next, one), next);
                const __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(bytes, needle), small);
                near |= static_cast<uint64_t>(static_cast<uint32_t>(_mm256_movemask_epi8(hit))) << (32 * h);
            }
            out[k] = near;
        }
    }
#endif

    // Marks of p[0, 64); reads p[64] as well.
    static uint64_t word_of(const uint8_t* p, uint8_t stx) {
        uint64_t near = 0;
#if defined(__SSE2__)
        const __m128i needle = _mm_set1_epi8(static_cast<char>(stx));
        const __m128i one = _mm_set1_epi8(1);
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
            const __m128i small = _mm_cmpeq_epi8(_mm_min_epu8(next, one), next);
            const __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(bytes, needle), small);
            near |= static_cast<uint64_t>(static_cast<uint32_t>(_mm_movemask_epi8(hit))) << (16 * k);
        }
#else
        for (int i = 0; i < 64; ++i) near |= uint64_t{p[i] == stx && p[i + 1] <= 1} << i;
#endif
        return near;
    }

    std::vector<uint64_t> m_near;
};

}  // namespace vz::comm
