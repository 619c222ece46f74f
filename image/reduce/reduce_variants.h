// The vector versions of the reductions in reduce.h, for reduce.cpp's choice and for the
// tests that hold each of them to the plain version. Each one that covers only part of its
// work returns how far it came; the plain loop does the rest.
#pragma once

#include "reduce.h"

#include <cstdint>

#if defined(__SSE2__)
// reduce_width_plain two pixels per 8-byte load in 16-bit lanes: boxes of up to 513 pixels.
void reduce_width_sse2(const uint8_t* row, const int32_t* box_end, int32_t preview_width, const WidthBoxes& boxes,
                       uint8_t* reduced);

// add_to_columns sixteen bytes at a time; returns the bytes done.
int64_t add_to_columns_sse2(const uint8_t* row, int64_t bytes, int32_t* sums);

// add_to_short_columns sixteen bytes at a time; returns the bytes done.
int64_t add_to_short_columns_sse2(const uint8_t* row, int64_t bytes, uint16_t* sums);

// close_height_box's sums from `from` on, sixteen at a time, while the multiplier fits 32
// bits (every count but 1, up to EXACT_DIVISOR); returns the sums done.
int64_t close_height_box_sse2(int32_t* sums, int64_t from, int64_t count, const Divider& by, uint8_t* staged);

// The same for 16-bit sums.
int64_t close_short_height_box_sse2(uint16_t* sums, int64_t from, int64_t count, const Divider& by, uint8_t* staged);
#endif

#if defined(__x86_64__)
// The width reduction for boxes of 2 to 256 pixels (both 16-bit multipliers present), on
// processors with SSSE3: eight pixels at a time, summed by channel.
void reduce_width_picked_ssse3(const uint8_t* row, const int32_t* box_end, int32_t preview_width,
                               const WidthBoxes& boxes, uint8_t* reduced);

// The same for boxes of at most eight pixels, each one chunk.
void reduce_width_one_chunk_ssse3(const uint8_t* row, const int32_t* box_end, int32_t preview_width,
                                  const WidthBoxes& boxes, uint8_t* reduced);

// reduce_width_picked_ssse3 compiled for AVX2.
void reduce_width_picked_avx2(const uint8_t* row, const int32_t* box_end, int32_t preview_width,
                              const WidthBoxes& boxes, uint8_t* reduced);

// reduce_width_one_chunk_ssse3 on AVX2, two boxes at once.
void reduce_width_pairs_avx2(const uint8_t* row, const int32_t* box_end, int32_t preview_width, const WidthBoxes& boxes,
                             uint8_t* reduced);

// add_to_short_columns thirty-two bytes at a time, on AVX2; returns the bytes done.
int64_t add_to_short_columns_avx2(const uint8_t* row, int64_t bytes, uint16_t* sums);

// close_short_height_box for a box whose means the 16-bit multiplier m gives, thirty-two sums
// at a time, on AVX2; returns the sums done.
int64_t close_short_height_box_avx2(uint16_t* sums, int64_t count, uint32_t m, uint8_t* staged);

// flush_height_samples for a full staging block (STAGED_BOXES samples) whose column has four
// more bytes after the run, four columns at a time, on SSSE3; returns the columns done.
int32_t flush_full_block_ssse3(const uint8_t* staged, int64_t staged_bytes, int32_t width, int64_t first,
                               int64_t column_bytes, uint8_t* height_reduced);
#endif
