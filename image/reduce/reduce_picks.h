// What the SSSE3 and AVX2 width reductions share: the byte picks that gather a chunk of eight
// pixels by channel, and the loop over the boxes, compiled into each version.
#pragma once

#if defined(__x86_64__)

#include "reduce.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

// The width reductions for boxes whose means fit the 16-bit multipliers (SSSE3 and up):
// a box is taken eight pixels (24 bytes) at a time, its bytes picked by channel into the
// halves of two vectors, each half summed by one sum of absolute differences against zero.

// The picks for the first m pixels (1 .. 8) of 24 bytes read as 16 bytes (a) and 8 (b):
// sums01 gathers channel 0 into the low half and channel 1 into the high half, sums2
// channel 2 into the low half. Pixel k's byte goes to byte k of its half; 0x80 picks zero.
struct ChunkPicks {
    __m128i a01, b01, a2, b2;
};

struct WidthPicks {
    ChunkPicks chunk[9];  // by pixels in the chunk; 0 unused
    __m128i put;          // the three means, from 16-bit lanes 0, 4 and 1, to bytes 0, 1 and 2
};

// Made once, at start-up (reduce_ssse3.cpp).
extern const WidthPicks width_picks;

// A box kind: whole chunks of eight pixels before the last one, the last chunk's picks, and
// the 16-bit multiplier of its pixel count.
struct PickedBox {
    int32_t whole_chunks;
    const ChunkPicks* last;
    __m128i multiplier;
};

inline PickedBox picked_box(uint32_t pixels, uint32_t multiplier) {
    const uint32_t whole = (pixels - 1) / 8;
    return PickedBox{(int32_t)whole, &width_picks.chunk[pixels - 8 * whole], _mm_set1_epi16((short)multiplier)};
}

__attribute__((target("ssse3"), always_inline)) inline void add_chunk(const uint8_t* p, const ChunkPicks& c,
                                                                      __m128i& sums01, __m128i& sums2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128((const __m128i*)p);
    const __m128i b = _mm_loadl_epi64((const __m128i*)(p + 16));
    sums01 = _mm_add_epi64(sums01,
                           _mm_sad_epu8(_mm_or_si128(_mm_shuffle_epi8(a, c.a01), _mm_shuffle_epi8(b, c.b01)), zero));
    sums2 = _mm_add_epi64(sums2,
                          _mm_sad_epu8(_mm_or_si128(_mm_shuffle_epi8(a, c.a2), _mm_shuffle_epi8(b, c.b2)), zero));
}

// Each box but a row's last is stored with one 4-byte write whose fourth byte the next box
// overwrites. Needs both multipliers (boxes of 2 to 256 pixels). SHORT: every box is one
// chunk (at most eight pixels), the common case, without the loop over whole chunks.
template <bool SHORT>
__attribute__((target("ssse3"), always_inline)) inline void reduce_width_picked_body(
    const uint8_t* row, const int32_t* box_end, int32_t preview_width, const WidthBoxes& boxes, uint8_t* reduced) {
    const uint32_t pixels = boxes.smaller.divisor;
    const PickedBox kinds[2] = {picked_box(pixels, boxes.smaller_short), picked_box(pixels + 1, boxes.larger_short)};
    const ChunkPicks& whole = width_picks.chunk[8];
    const __m128i put = width_picks.put;
    int32_t start = 0;
    for (int32_t box = 0; box < preview_width; ++box, reduced += 3) {
        const int32_t end = box_end[box];
        const PickedBox& kind = kinds[(uint32_t)(end - start) != pixels ? 1 : 0];
        const uint8_t* p = row + 3 * (int64_t)start;
        __m128i sums01 = _mm_setzero_si128(), sums2 = _mm_setzero_si128();
        if (!SHORT)
            for (int32_t n = 0; n < kind.whole_chunks; ++n, p += 24) add_chunk(p, whole, sums01, sums2);
        add_chunk(p, *kind.last, sums01, sums2);
        // 16-bit lanes 0, 4 and 1: the sums of channels 0, 1 and 2 (each below 2^16).
        const __m128i sums = _mm_or_si128(sums01, _mm_slli_si128(sums2, 2));
        const __m128i means = _mm_mulhi_epu16(sums, kind.multiplier);
        const uint32_t three = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi8(means, put));
        if (box + 1 < preview_width) memcpy(reduced, &three, 4);
        else memcpy(reduced, &three, 3);  // the row's completing bytes stay unwritten
        start = end;
    }
}

#endif
