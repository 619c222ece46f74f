// The plain reductions, and the choice of their vector versions (reduce_variants.h).
#include "reduce.h"

#include "../cpu_features.h"
#include "reduce_variants.h"

#include <cstring>

namespace {

// Probed once, at start-up: every choice below reads these.
const bool have_ssse3 = cpu_has_ssse3();
const bool have_avx2 = cpu_has_avx2();

}  // namespace

uint32_t short_multiplier(uint32_t d) {
    if (d < 2 || d > 256) return 0;
    const uint32_t m = 65536 / d + 1;
    for (uint32_t n = 0; n <= 255 * d; ++n)
        if ((n * m) >> 16 != n / d) return 0;
    return m;
}

void find_width_boxes(int32_t width, int32_t preview_width, int32_t* box_end) {
    int32_t rest = width - preview_width;
    int32_t box = 0;
    for (int32_t x = 0; x < width; ++x) {
        rest -= preview_width;
        if (rest < 0) {
            box_end[box++] = x + 1;
            rest += width;
        }
    }
}

WidthBoxes width_boxes_for(int32_t width, int32_t preview_width) {
    WidthBoxes boxes;
    boxes.smaller = divider_for(preview_width > 0 ? (uint32_t)(width / preview_width) : 1);
    boxes.larger = divider_for(boxes.smaller.divisor + 1);
    boxes.smaller_short = short_multiplier(boxes.smaller.divisor);
    boxes.larger_short = short_multiplier(boxes.larger.divisor);
    return boxes;
}

WidthReduction choose_width_reduction(const WidthBoxes& boxes) {
#if defined(__x86_64__)
    // Boxes of 2 to 256 pixels on processors with SSSE3.
    if (boxes.smaller_short != 0 && boxes.larger_short != 0 && have_ssse3) {
        const bool one_chunk = boxes.larger.divisor <= 8;
        if (have_avx2) return one_chunk ? reduce_width_pairs_avx2 : reduce_width_picked_avx2;
        return one_chunk ? reduce_width_one_chunk_ssse3 : reduce_width_picked_ssse3;
    }
#endif
#if defined(__SSE2__)
    // Each half of a box's pixels fits 16-bit lanes while the box has at most 2 * 257.
    if (boxes.smaller.divisor + 1 <= 2 * 257) return reduce_width_sse2;
#endif
    return reduce_width_plain;
}

// The boxes hold floor(s / t) pixels or one more, so the work per box is the same for every
// box, and no branch depends on which kind a box is. Reads go up to 3 bytes beyond the last
// box.
void reduce_width_plain(const uint8_t* row, const int32_t* box_end, int32_t preview_width, const WidthBoxes& boxes,
                        uint8_t* reduced) {
    const uint32_t pixels = boxes.smaller.divisor;
    const uint8_t* p = row;
    int32_t start = 0;
    for (int32_t box = 0; box < preview_width; ++box, reduced += 3) {
        const int32_t end = box_end[box];
        uint32_t sum0 = 0, sum1 = 0, sum2 = 0;
        for (uint32_t n = 0; n < pixels; ++n, p += 3) {
            sum0 += p[0];
            sum1 += p[1];
            sum2 += p[2];
        }
        const bool longer = (uint32_t)(end - start) != pixels;
        const uint32_t keep = 0u - (uint32_t)longer;
        sum0 += p[0] & keep;
        sum1 += p[1] & keep;
        sum2 += p[2] & keep;
        p += longer ? 3 : 0;
        const Divider& by = longer ? boxes.larger : boxes.smaller;
        reduced[0] = box_mean(sum0, by);
        reduced[1] = box_mean(sum1, by);
        reduced[2] = box_mean(sum2, by);
        start = end;
    }
}

void add_to_columns(const uint8_t* row, int64_t bytes, int32_t* sums) {
    int64_t i = 0;
#if defined(__SSE2__)
    i = add_to_columns_sse2(row, bytes, sums);
#endif
    for (; i < bytes; ++i) sums[i] += row[i];
}

void add_to_short_columns(const uint8_t* row, int64_t bytes, uint16_t* sums) {
    int64_t i = 0;
#if defined(__x86_64__)
    if (have_avx2) i = add_to_short_columns_avx2(row, bytes, sums);
    else
#endif
    {
#if defined(__SSE2__)
        i = add_to_short_columns_sse2(row, bytes, sums);
#endif
    }
    for (; i < bytes; ++i) sums[i] = (uint16_t)(sums[i] + row[i]);
}

void close_short_height_box(uint16_t* sums, int32_t width, const Divider& by, uint32_t short_m, uint8_t* staged) {
    const int64_t count = 3 * (int64_t)width;
    int64_t i = 0;
#if defined(__x86_64__)
    if (have_avx2 && short_m != 0) i = close_short_height_box_avx2(sums, count, short_m, staged);
#endif
#if defined(__SSE2__)
    i = close_short_height_box_sse2(sums, i, count, by, staged);
#endif
    for (; i < count; ++i) {
        staged[i] = box_mean(sums[i], by);
        sums[i] = 0;
    }
}

void close_height_box(int32_t* sums, int32_t width, const Divider& by, uint8_t* staged) {
    const int64_t count = 3 * (int64_t)width;
    int64_t i = 0;
#if defined(__SSE2__)
    i = close_height_box_sse2(sums, 0, count, by, staged);
#endif
    for (; i < count; ++i) {
        staged[i] = box_mean((uint32_t)sums[i], by);
        sums[i] = 0;
    }
}

void flush_height_samples(const uint8_t* staged, int64_t staged_bytes, int32_t width, int64_t first, int64_t count,
                          int64_t column_bytes, uint8_t* height_reduced) {
    int32_t x = 0;
#if defined(__x86_64__)
    // Each store reaches four bytes past its samples: they must be the column's own.
    if (have_ssse3 && count == STAGED_BOXES && 3 * (first + count) + 4 <= column_bytes)
        x = flush_full_block_ssse3(staged, staged_bytes, width, first, column_bytes, height_reduced);
#endif
    uint8_t* column = height_reduced + (int64_t)x * column_bytes + first * 3;
    for (; x < width; ++x, column += column_bytes) {
        // The columns lie far apart: their memory is asked for a few columns ahead.
        if (x + 8 < width) {
            __builtin_prefetch(column + 8 * column_bytes, 0, 3);
            __builtin_prefetch(column + 8 * column_bytes + 3 * count - 1, 0, 3);  // the run's end
        }
        // Four bytes at a time, the fourth overwritten by the next sample; the run's last
        // sample takes three, to leave the next column alone.
        const uint8_t* sample = staged + 3 * (int64_t)x;
        uint8_t* to = column;
        for (int64_t g = 1; g < count; ++g, sample += staged_bytes, to += 3) {
            uint32_t four;
            memcpy(&four, sample, 4);
            memcpy(to, &four, 4);
        }
        memcpy(to, sample, 3);
    }
}
