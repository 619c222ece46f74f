// The reductions' SSE2 versions: every x86-64 processor has them.
#include "reduce_variants.h"

#if defined(__SSE2__)

#include <emmintrin.h>

// Two pixels per 8-byte load, widened to 16-bit lanes: lanes 0-2 sum the first pixel of each
// pair, lanes 3-5 the second, each up to 257 pixels of 255. Then a pair of which only the box's
// remaining pixels (none, one or two) are kept. Reads go up to 8 bytes beyond the last box.
void reduce_width_sse2(const uint8_t* row, const int32_t* box_end, int32_t preview_width, const WidthBoxes& boxes,
                       uint8_t* reduced) {
    const Divider& smaller = boxes.smaller;
    const Divider& larger = boxes.larger;
    const uint32_t pixels = smaller.divisor;
    const uint8_t* p = row;
    int32_t start = 0;
    const uint32_t pairs = pixels / 2;
    const __m128i zero = _mm_setzero_si128();
    const __m128i first_pixel = _mm_set_epi16(0, 0, 0, 0, 0, -1, -1, -1);
    const __m128i both_pixels = _mm_set_epi16(0, 0, -1, -1, -1, -1, -1, -1);
    // Which kind a box is follows no pattern a branch predictor learns: the kind picks its
    // mask and divider from small tables instead.
    const __m128i keeps[3] = {zero, first_pixel, both_pixels};
    const Divider* const dividers[2] = {&smaller, &larger};
    for (int32_t box = 0; box < preview_width; ++box, reduced += 3) {
        const int32_t end = box_end[box];
        const uint32_t longer = (uint32_t)(end - start) != pixels ? 1 : 0;
        __m128i sums = zero;
        for (uint32_t n = 0; n < pairs; ++n, p += 6)
            sums = _mm_add_epi16(sums, _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), zero));
        const uint32_t remaining = (pixels & 1) + longer;  // 0, 1 or 2 pixels
        sums = _mm_add_epi16(
            sums, _mm_and_si128(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), zero), keeps[remaining]));
        p += 3 * remaining;
        // The first pixels' sums and the second pixels' added in 32 bits: each half fits 16
        // bits, but a box of more than 257 pixels does not.
        const uint64_t first = (uint64_t)_mm_cvtsi128_si64(sums);
        const uint64_t second = (uint64_t)_mm_cvtsi128_si64(_mm_srli_si128(sums, 6));
        const Divider& by = *dividers[longer];
        reduced[0] = box_mean((uint32_t)(first & 0xFFFF) + (uint32_t)(second & 0xFFFF), by);
        reduced[1] = box_mean((uint32_t)(first >> 16 & 0xFFFF) + (uint32_t)(second >> 16 & 0xFFFF), by);
        reduced[2] = box_mean((uint32_t)(first >> 32 & 0xFFFF) + (uint32_t)(second >> 32 & 0xFFFF), by);
        start = end;
    }
}

int64_t add_to_columns_sse2(const uint8_t* row, int64_t bytes, int32_t* sums) {
    int64_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= bytes; i += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i*)(row + i));
        const __m128i low = _mm_unpacklo_epi8(b, zero);
        const __m128i high = _mm_unpackhi_epi8(b, zero);
        __m128i* s = (__m128i*)(sums + i);
        _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), _mm_unpacklo_epi16(low, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi32(_mm_loadu_si128(s + 1), _mm_unpackhi_epi16(low, zero)));
        _mm_storeu_si128(s + 2, _mm_add_epi32(_mm_loadu_si128(s + 2), _mm_unpacklo_epi16(high, zero)));
        _mm_storeu_si128(s + 3, _mm_add_epi32(_mm_loadu_si128(s + 3), _mm_unpackhi_epi16(high, zero)));
    }
    return i;
}

int64_t add_to_short_columns_sse2(const uint8_t* row, int64_t bytes, uint16_t* sums) {
    int64_t i = 0;
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= bytes; i += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i*)(row + i));
        __m128i* s = (__m128i*)(sums + i);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(b, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(b, zero)));
    }
    return i;
}

namespace {

// (n * m) >> 32 of four 32-bit lanes: the means of four sums, while m fits 32 bits.
inline __m128i means_of_four(__m128i n, __m128i m) {
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(n, m), 32);
    const __m128i odd = _mm_and_si128(_mm_mul_epu32(_mm_srli_epi64(n, 32), m), _mm_set_epi32(-1, 0, -1, 0));
    return _mm_or_si128(even, odd);
}

}  // namespace

int64_t close_short_height_box_sse2(uint16_t* sums, int64_t from, int64_t count, const Divider& by, uint8_t* staged) {
    int64_t i = from;
    if (by.multiplier != 0 && by.multiplier <= UINT32_MAX) {
        const __m128i m = _mm_set1_epi32((int)(uint32_t)by.multiplier);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= count; i += 16) {
            __m128i* s = (__m128i*)(sums + i);
            const __m128i a = _mm_loadu_si128(s);
            const __m128i b = _mm_loadu_si128(s + 1);
            // Each mean is at most 255, so the saturating packs keep it.
            const __m128i low = _mm_packs_epi32(means_of_four(_mm_unpacklo_epi16(a, zero), m),
                                                means_of_four(_mm_unpackhi_epi16(a, zero), m));
            const __m128i high = _mm_packs_epi32(means_of_four(_mm_unpacklo_epi16(b, zero), m),
                                                 means_of_four(_mm_unpackhi_epi16(b, zero), m));
            _mm_storeu_si128((__m128i*)(staged + i), _mm_packus_epi16(low, high));
            _mm_storeu_si128(s, zero);
            _mm_storeu_si128(s + 1, zero);
        }
    }
    return i;
}

int64_t close_height_box_sse2(int32_t* sums, int64_t from, int64_t count, const Divider& by, uint8_t* staged) {
    int64_t i = from;
    // Four sums at a time while the multiplier fits 32 bits (every count but 1).
    if (by.multiplier != 0 && by.multiplier <= UINT32_MAX) {
        const __m128i m = _mm_set1_epi32((int)(uint32_t)by.multiplier);
        const __m128i zero = _mm_setzero_si128();
        auto means = [&](const int32_t* at) { return means_of_four(_mm_loadu_si128((const __m128i*)at), m); };
        for (; i + 16 <= count; i += 16) {
            // Each mean is at most 255, so the saturating packs keep it.
            const __m128i low = _mm_packs_epi32(means(sums + i), means(sums + i + 4));
            const __m128i high = _mm_packs_epi32(means(sums + i + 8), means(sums + i + 12));
            _mm_storeu_si128((__m128i*)(staged + i), _mm_packus_epi16(low, high));
            for (int k = 0; k < 16; k += 4) _mm_storeu_si128((__m128i*)(sums + i + k), zero);
        }
    }
    return i;
}

#endif
