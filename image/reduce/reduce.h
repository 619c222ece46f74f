// The preview's two one-directional box reductions, row by row as the picture is read: the
// width reduction of each row, and the column sums that close into samples of the height
// reduction. The plain versions live in reduce.cpp; the vector versions, each giving the
// same bytes, live beside it (reduce_sse2.cpp, reduce_ssse3.cpp, reduce_avx2.cpp) and are
// chosen here once, from what image/cpu_features reports.
#pragma once

#include <cstdint>

// Bytes of a row buffer beyond the row, read and dropped by the width reduction (its last
// group of eight pixels reads 24 bytes from up to one pixel before the row's end).
constexpr int64_t ROW_SLACK = 32;

// Closed height boxes kept before they are written into their columns.
constexpr int64_t STAGED_BOXES = 16;

// Column sums may be 16-bit for boxes of at most SHORT_BOX rows: half the memory to pass over
// per row.
constexpr int64_t SHORT_BOX = 257;  // 257 * 255 = 65535

// Exact division by a box's element count without a divide instruction: for a count d up to
// EXACT_DIVISOR and a sum n of at most 255 * d bytes, n / d = (n * m) >> 32 with
// m = 2^32 / d + 1. (n * m / 2^32 exceeds n / d by less than n / 2^32 < 1 / d, and the
// fraction of n / d is at most 1 - 1 / d, so the floor does not change.) Larger counts divide.
constexpr uint32_t EXACT_DIVISOR = 4096;

struct Divider {
    uint64_t multiplier;  // 0: divide
    uint32_t divisor;
};

inline Divider divider_for(uint32_t divisor) {
    return Divider{divisor <= EXACT_DIVISOR ? (uint64_t{1} << 32) / divisor + 1 : 0, divisor};
}

inline uint8_t box_mean(uint32_t sum, const Divider& by) {
    return (uint8_t)(by.multiplier != 0 ? (uint32_t)((sum * by.multiplier) >> 32) : sum / by.divisor);
}

// The 16-bit multiplier m with n / d = (n * m) >> 16 for every sum n of d bytes, or 0 where
// no such multiplier exists (d = 1, or d too large for this precision): tried on every n.
uint32_t short_multiplier(uint32_t d);

// The width boxes, the same for every row: box o covers source pixels box_end[o - 1] (0 for
// the first) .. box_end[o] - 1. The counter starts at s - t, loses t per pixel and, on turning
// negative, closes a box and gains s.
void find_width_boxes(int32_t width, int32_t preview_width, int32_t* box_end);

// The two sizes of the width boxes (floor(s / t) pixels, or one more) with their dividers and
// their 16-bit multipliers (0 where there is none).
struct WidthBoxes {
    Divider smaller;
    Divider larger;
    uint32_t smaller_short;
    uint32_t larger_short;
};

WidthBoxes width_boxes_for(int32_t width, int32_t preview_width);

// One stored row into one row of width_reduced: each box's three channel sums, divided. The
// row is followed by ROW_SLACK readable bytes; bytes beyond 3 * preview_width stay unwritten.
using WidthReduction = void (*)(const uint8_t* row, const int32_t* box_end, int32_t preview_width,
                                const WidthBoxes& boxes, uint8_t* reduced);

// The fastest width reduction this processor has for these boxes; chosen once per picture.
WidthReduction choose_width_reduction(const WidthBoxes& boxes);

// The plain reference every other width reduction equals.
void reduce_width_plain(const uint8_t* row, const int32_t* box_end, int32_t preview_width, const WidthBoxes& boxes,
                        uint8_t* reduced);

// Each byte of the row onto the sum of its column and channel.
void add_to_columns(const uint8_t* row, int64_t bytes, int32_t* sums);

// The same into 16-bit sums, for boxes of at most SHORT_BOX rows.
void add_to_short_columns(const uint8_t* row, int64_t bytes, uint16_t* sums);

// A closed height box: its sample of every column, the column sums divided, into one row of
// the staging block (column after column, as the sums lie); the sums start over.
void close_height_box(int32_t* sums, int32_t width, const Divider& by, uint8_t* staged);

// The same from 16-bit sums. short_m: the box's 16-bit multiplier, or 0.
void close_short_height_box(uint16_t* sums, int32_t width, const Divider& by, uint32_t short_m, uint8_t* staged);

// The staged samples first .. first + count - 1 into their columns of height_reduced, where
// the samples of a column follow each other: one pass over the columns writes each column's
// run at once, rather than one scattered write per column for every box. The staging block
// has 16 readable bytes beyond its last row. A full block may also write the four bytes after
// its run where the column has them: they belong to the column's next block, written later.
void flush_height_samples(const uint8_t* staged, int64_t staged_bytes, int32_t width, int64_t first, int64_t count,
                          int64_t column_bytes, uint8_t* height_reduced);
