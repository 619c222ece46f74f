// The reductions' SSSE3 versions: the width reductions that pick a chunk's bytes by channel,
// and the transposing flush of a full staging block.
#include "reduce_picks.h"
#include "reduce_variants.h"

#if defined(__x86_64__)

namespace {

WidthPicks make_width_picks() {
    WidthPicks picks;
    for (int m = 1; m <= 8; ++m) {
        alignas(16) uint8_t a01[16], b01[16], a2[16], b2[16];
        memset(a01, 0x80, 16);
        memset(b01, 0x80, 16);
        memset(a2, 0x80, 16);
        memset(b2, 0x80, 16);
        for (int k = 0; k < m; ++k)
            for (int channel = 0; channel < 3; ++channel) {
                const int at = 3 * k + channel;
                const int slot = channel == 1 ? 8 + k : k;
                uint8_t* const from_a = channel == 2 ? a2 : a01;
                uint8_t* const from_b = channel == 2 ? b2 : b01;
                if (at < 16) from_a[slot] = (uint8_t)at;
                else from_b[slot] = (uint8_t)(at - 16);
            }
        ChunkPicks& c = picks.chunk[m];
        c.a01 = _mm_load_si128((const __m128i*)a01);
        c.b01 = _mm_load_si128((const __m128i*)b01);
        c.a2 = _mm_load_si128((const __m128i*)a2);
        c.b2 = _mm_load_si128((const __m128i*)b2);
    }
    picks.put = _mm_setr_epi8(0, 8, 2, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80,
                              (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80);
    return picks;
}

}  // namespace

const WidthPicks width_picks = make_width_picks();

__attribute__((target("ssse3"))) void reduce_width_picked_ssse3(const uint8_t* row, const int32_t* box_end,
                                                                int32_t preview_width, const WidthBoxes& boxes,
                                                                uint8_t* reduced) {
    reduce_width_picked_body<false>(row, box_end, preview_width, boxes, reduced);
}

__attribute__((target("ssse3"))) void reduce_width_one_chunk_ssse3(const uint8_t* row, const int32_t* box_end,
                                                                   int32_t preview_width, const WidthBoxes& boxes,
                                                                   uint8_t* reduced) {
    reduce_width_picked_body<true>(row, box_end, preview_width, boxes, reduced);
}

// flush_height_samples (below) for a full staging block, four columns at a time: the block's
// sixteen rows of four pixels each transposed, by their 4-byte groups, into four runs of
// sixteen samples. Each 16-byte store reaches four bytes past its twelve, which the next
// store, or the next block of the column, writes; so the column's last block goes the plain
// way. Returns the columns done.
__attribute__((target("ssse3"))) int32_t flush_full_block_ssse3(const uint8_t* staged, int64_t staged_bytes,
                                                                int32_t width, int64_t first, int64_t column_bytes,
                                                                uint8_t* height_reduced) {
    static_assert(STAGED_BOXES == 16, "sixteen samples: four transposes of four");
    const char z = (char)0x80;
    const __m128i spread = _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z);
    const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z);
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        uint8_t* const column = height_reduced + (int64_t)x * column_bytes + first * 3;
        _mm_prefetch((const char*)(column + 8 * column_bytes), _MM_HINT_T0);
        _mm_prefetch((const char*)(column + 9 * column_bytes), _MM_HINT_T0);
        _mm_prefetch((const char*)(column + 10 * column_bytes), _MM_HINT_T0);
        _mm_prefetch((const char*)(column + 11 * column_bytes), _MM_HINT_T0);
        const uint8_t* const block = staged + 3 * (int64_t)x;
        for (int quarter = 0; quarter < 4; ++quarter) {
            // Samples 4 q .. 4 q + 3 of the four columns; lane c of row k holds column c's pixel.
            __m128i r[4];
            for (int k = 0; k < 4; ++k)
                r[k] = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(block + (4 * quarter + k) * staged_bytes)),
                                        spread);
            const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
            const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
            const __m128i runs[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2), _mm_unpacklo_epi64(t1, t3),
                                     _mm_unpackhi_epi64(t1, t3)};
            for (int c = 0; c < 4; ++c)
                _mm_storeu_si128((__m128i*)(column + c * column_bytes + 12 * quarter),
                                 _mm_shuffle_epi8(runs[c], squeeze));
        }
    }
    return x;
}

#endif
