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

// Row d: all-ones for the words strictly between the first and last word of a span whose last
// word is d after its first.
struct StxMiddleMasks {
    alignas(16) uint64_t rows[8][8];
    constexpr StxMiddleMasks() : rows{} {
        for (size_t d = 0; d < 8; ++d)
            for (size_t k = 1; k < d; ++k) rows[d][k] = ~uint64_t{0};
    }
};
inline constexpr StxMiddleMasks k_stx_middle_masks{};

// Bit i of word i / 64 stands for byte i of the buffer the marks were built from: set for an STX
// whose LEN is below 512 (high byte 0 or 1) or not known yet. An STX inside a span of at most 512
// bytes can only announce a CR inside that span if it is marked, which random payload bytes almost
// never are, so clean frames are checked without a loop over their bytes.
class StxMarks {
public:
    // Copies src[0, n) to buf[old, old + n) and marks the new bytes; buf has room for them. The
    // byte before them is redone too, as its LEN byte may just have arrived. Most words are
    // marked while they are copied, so each received byte is read once.
    void append(uint8_t* buf, size_t old, const uint8_t* src, size_t n, uint8_t stx) {
        const size_t to = old + n;
        m_near.resize((to + 63) / 64 + 8);  // eight zero words past the end: see maybe_announces_within
        size_t a = (old + 63) / 64 * 64;    // first word boundary of the new bytes
        if (a > to) a = to;
        std::memcpy(buf + old, src, a - old);
        // Whole words whose following byte is among the new ones too.
        const size_t whole = to > a + 64 ? (to - a - 1) / 64 : 0;
        const size_t b = a + whole * 64;
        copy_words(buf + a, src + (a - old), whole, stx, m_near.data() + a / 64);
        std::memcpy(buf + b, src + (b - old), to - b);
        mark_words(buf, (old ? old - 1 : 0) / 64, a / 64, to, stx);
        mark_words(buf, b / 64, (to + 63) / 64, to, stx);
    }

    // False when no STX in [from, to) can announce a CR before `to`; true means look closer.
    // Spans of up to 8 words are tested without branches on the data.
    bool maybe_announces_within(size_t from, size_t to) const {
        if (from >= to) return false;
        const size_t first = from / 64, last = (to - 1) / 64;
        if (last - first >= 8) return true;
        // Words past `last` are read (the padding keeps them in the vector) and masked off.
        const uint64_t* w = m_near.data() + first;
        uint64_t bits;
#if defined(__SSE2__) && defined(__x86_64__)
        {
            const __m128i* m = reinterpret_cast<const __m128i*>(k_stx_middle_masks.rows[last - first]);
            const __m128i* v = reinterpret_cast<const __m128i*>(w);
            __m128i acc = _mm_and_si128(_mm_loadu_si128(v), _mm_load_si128(m));
            acc = _mm_or_si128(acc, _mm_and_si128(_mm_loadu_si128(v + 1), _mm_load_si128(m + 1)));
            acc = _mm_or_si128(acc, _mm_and_si128(_mm_loadu_si128(v + 2), _mm_load_si128(m + 2)));
            acc = _mm_or_si128(acc, _mm_and_si128(_mm_loadu_si128(v + 3), _mm_load_si128(m + 3)));
            acc = _mm_or_si128(acc, _mm_unpackhi_epi64(acc, acc));
            bits = static_cast<uint64_t>(_mm_cvtsi128_si64(acc));
        }
#else
        bits = 0;
        for (size_t k = 1; k < 8; ++k) bits |= w[k] & (uint64_t{0} - uint64_t{first + k < last});
#endif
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
    // Marks words [first, last) of buf, which holds exactly `to` bytes.
    void mark_words(const uint8_t* buf, size_t first, size_t last, size_t to, uint8_t stx) {
        for (size_t w = first; w < last; ++w) {
            if (w * 64 + 64 < to) {
                m_near[w] = word_of(buf + w * 64, stx);
                continue;
            }
            // The last word: bytes past the end read as 0, a small LEN, so the last STX stays near.
            uint8_t tail[80] = {};
            const size_t n = to - w * 64;
            std::memcpy(tail, buf + w * 64, n);
            const uint64_t valid = n >= 64 ? ~uint64_t{0} : ~uint64_t{0} >> (64 - n);
            m_near[w] = word_of(tail, stx) & valid;
        }
    }

    // Copies `count` words from src to dst and marks them; src[64 * count] is readable.
    static void copy_words(uint8_t* dst, const uint8_t* src, size_t count, uint8_t stx, uint64_t* out) {
#if defined(VZ_STX_MARKS_AVX2)
        static const bool avx2 = __builtin_cpu_supports("avx2");
        if (avx2) return copy_words_avx2(dst, src, count, stx, out);
#endif
        std::memcpy(dst, src, count * 64);
        for (size_t k = 0; k < count; ++k) out[k] = word_of(src + k * 64, stx);
    }

#if defined(VZ_STX_MARKS_AVX2)
    __attribute__((target("avx2"))) static void copy_words_avx2(uint8_t* dst, const uint8_t* src, size_t count,
                                                                uint8_t stx, uint64_t* out) {
        const __m256i needle = _mm256_set1_epi8(static_cast<char>(stx));
        const __m256i one = _mm256_set1_epi8(1);
        for (size_t k = 0; k < count; ++k, src += 64, dst += 64) {
            uint64_t near = 0;
            for (int h = 0; h < 2; ++h) {
                const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * h));
                const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * h + 1));
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32 * h), bytes);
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
