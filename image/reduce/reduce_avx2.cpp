// The reductions' AVX2 versions: the picked width reduction compiled for AVX2, two one-chunk
// boxes at once, and the 16-bit column sums thirty-two at a time.
#include "reduce_picks.h"
#include "reduce_variants.h"

#if defined(__x86_64__)

// Three-operand instructions without the register copies.
__attribute__((target("avx2"))) void reduce_width_picked_avx2(const uint8_t* row, const int32_t* box_end,
                                                              int32_t preview_width, const WidthBoxes& boxes,
                                                              uint8_t* reduced) {
    // With false the body keeps its loop over whole chunks, which boxes of more than eight pixels
    // need. A box of 20 pixels takes (20 - 1) / 8 = 2 whole chunks, then a last chunk of 20 - 16 =
    // 4.
    reduce_width_picked_body<false>(row, box_end, preview_width, boxes, reduced);
}

// The one-chunk case on AVX2, two boxes at once: the first box in the low half of each
// vector, the next in the high half, with the picks and multiplier of both kinds.
__attribute__((target("avx2"))) void reduce_width_pairs_avx2(const uint8_t* row, const int32_t* box_end,
                                                             int32_t preview_width, const WidthBoxes& boxes,
                                                             uint8_t* reduced) {
    const uint32_t pixels = boxes.smaller.divisor;
    // Needs a larger box of at most eight pixels: whole_chunks is then 0 for both kinds, so the
    // loop below reads only the last chunk's picks.
    const PickedBox kinds[2] = {picked_box(pixels, boxes.smaller_short), picked_box(pixels + 1, boxes.larger_short)};
    struct PairPicks {
        __m256i a01, b01, a2, b2, multiplier;
    };
    PairPicks pairs[4];  // by kind of the first box + 2 * kind of the second
    for (int k = 0; k < 4; ++k) {
        const PickedBox& first = kinds[k & 1];
        const PickedBox& second = kinds[k >> 1];
        // _mm256_set_m128i takes the high half first, hence second before first; the loads below
        // put the boxes in the same order.
        pairs[k].a01 = _mm256_set_m128i(second.last->a01, first.last->a01);
        pairs[k].b01 = _mm256_set_m128i(second.last->b01, first.last->b01);
        pairs[k].a2 = _mm256_set_m128i(second.last->a2, first.last->a2);
        pairs[k].b2 = _mm256_set_m128i(second.last->b2, first.last->b2);
        pairs[k].multiplier = _mm256_set_m128i(second.multiplier, first.multiplier);
    }
    const __m256i put = _mm256_broadcastsi128_si256(width_picks.put);
    const __m256i zero = _mm256_setzero_si256();
    int32_t start = 0;
    int32_t box = 0;
    for (; box + 2 <= preview_width; box += 2, reduced += 6) {
        const int32_t middle = box_end[box];
        const int32_t end = box_end[box + 1];
        // The table lookup replaces a branch on the kinds. With pixels = 3 and boxes of 3 and then
        // 4 pixels the index is 0 + 2, so pairs[2].
        const PairPicks& k =
            pairs[((uint32_t)(middle - start) != pixels ? 1 : 0) + ((uint32_t)(end - middle) != pixels ? 2 : 0)];
        const uint8_t* const p = row + 3 * (int64_t)start;
        const uint8_t* const q = row + 3 * (int64_t)middle;
        const __m256i a = _mm256_loadu2_m128i((const __m128i*)q, (const __m128i*)p);
        // This reads up to 32 bytes from a box's start, though the picks use 24 at most. For a
        // row's last box, of two pixels or more, that is up to 26 bytes past the row, within
        // ROW_SLACK.
        const __m256i b = _mm256_loadu2_m128i((const __m128i*)(q + 16), (const __m128i*)(p + 16));
        // The shuffle stays within each 128-bit half, so the two boxes never mix. A slot is filled
        // from a or from b and is zero in the other, so the OR joins them.
        const __m256i sums01 = _mm256_sad_epu8(
            _mm256_or_si256(_mm256_shuffle_epi8(a, k.a01), _mm256_shuffle_epi8(b, k.b01)), zero);
        const __m256i sums2 = _mm256_sad_epu8(
            _mm256_or_si256(_mm256_shuffle_epi8(a, k.a2), _mm256_shuffle_epi8(b, k.b2)), zero);
        // Channel 2's sum moves up two bytes into lane 1, which is empty because a sum is at most
        // 8 * 255 = 2040. For three pixels the multiplier is 21846, and a sum of 299 gives 299 *
        // 21846 >> 16 = 99.
        const __m256i means = _mm256_mulhi_epu16(_mm256_or_si256(sums01, _mm256_slli_si256(sums2, 2)), k.multiplier);
        const __m256i bytes = _mm256_shuffle_epi8(means, put);
        const uint32_t first = (uint32_t)_mm256_cvtsi256_si32(bytes);
        const uint32_t second = (uint32_t)_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
        memcpy(reduced, &first, 4);  // its fourth byte is the second box's first
        // Must follow the first store, whose fourth byte lands on reduced[3]. The fourth byte here
        // falls on the next box's first, which is written later.
        if (box + 2 < preview_width) memcpy(reduced + 3, &second, 4);
        else memcpy(reduced + 3, &second, 3);  // the row's completing bytes stay unwritten
        start = end;
    }
    // An odd preview_width leaves one box, taken in 128 bits; start already stands at its first
    // pixel.
    if (box < preview_width) {
        const PickedBox& kind = kinds[(uint32_t)(box_end[box] - start) != pixels ? 1 : 0];
        __m128i sums01 = _mm_setzero_si128(), sums2 = _mm_setzero_si128();
        add_chunk(row + 3 * (int64_t)start, *kind.last, sums01, sums2);
        const __m128i means = _mm_mulhi_epu16(_mm_or_si128(sums01, _mm_slli_si128(sums2, 2)), kind.multiplier);
        const uint32_t three = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi8(means, width_picks.put));
        memcpy(reduced, &three, 3);
    }
}

// Returns how many bytes were added, a multiple of 32; add_to_short_columns adds the rest one by
// one. Of 100 bytes, 96 are done here.
__attribute__((target("avx2"))) int64_t add_to_short_columns_avx2(const uint8_t* row, int64_t bytes, uint16_t* sums) {
    int64_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i* s = (__m256i*)(sums + i);
        // This widening keeps the bytes in order across both halves, so lane n belongs to sums[i +
        // n] and no permute is needed.
        const __m256i low = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(row + i)));
        const __m256i high = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(row + i + 16)));
        _mm256_storeu_si256(s, _mm256_add_epi16(_mm256_loadu_si256(s), low));
        _mm256_storeu_si256(s + 1, _mm256_add_epi16(_mm256_loadu_si256(s + 1), high));
    }
    return i;
}

// Needs a nonzero m. The caller continues from the returned index: of 120 sums, 96 close here, 16
// in the SSE2 version and 8 in the plain loop.
__attribute__((target("avx2"))) int64_t close_short_height_box_avx2(uint16_t* sums, int64_t count, uint32_t m,
                                                                    uint8_t* staged) {
    // The cast keeps the bits: 32769, the multiplier for two rows, turns negative as a short, but
    // the unsigned high multiply reads it as 32769 again.
    const __m256i multiplier = _mm256_set1_epi16((short)m);
    const __m256i zero = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i* s = (__m256i*)(sums + i);
        const __m256i low = _mm256_mulhi_epu16(_mm256_loadu_si256(s), multiplier);
        const __m256i high = _mm256_mulhi_epu16(_mm256_loadu_si256(s + 1), multiplier);
        // The pack works within halves: the quarters go back into order.
        _mm256_storeu_si256((__m256i*)(staged + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8));
        // Cleared only after both loads, so that the next box's rows add up from zero.
        _mm256_storeu_si256(s, zero);
        _mm256_storeu_si256(s + 1, zero);
    }
    return i;
}

#endif
