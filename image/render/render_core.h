// The renderer's per-row pixel work: positions stepped through the source, sampled bilinearly,
// grey 192 outside. Kept apart so that a faster version can be compared with it byte for byte.
#pragma once

#include <cstdint>

// The source pixels as mapped: stored rows of a bottom-up 24-bit BMP, row 0 first. The caller
// guarantees height rows of stride bytes behind pixels.
struct RenderSource {
    const uint8_t* pixels;
    int32_t width;
    int32_t height;
    int64_t stride;
};

constexpr uint8_t GREY_FILL = 192;

// Fills the 3 * width pixel bytes of one output row. (row_x, row_y) is the source position of
// column 0; (step_x, step_y) is added after every pixel. Bytes beyond 3 * width are untouched.
// Uses the vector unit when the processor has AVX2; every byte equals render_row_portable's.
void render_row(const RenderSource& source, double row_x, double row_y, double step_x, double step_y, uint8_t* row);

// The same row computed one double at a time: the path of processors without AVX2.
void render_row_portable(const RenderSource& source, double row_x, double row_y, double step_x, double step_y,
                         uint8_t* row);

// Four rows at once: row r starts at (start_x[r], start_y[r]), all with the same step. The
// same bytes as four render_row calls; faster, as the running sums of the four rows' positions
// are formed side by side.
void render_four_rows(const RenderSource& source, const double* start_x, const double* start_y, double step_x,
                      double step_y, uint8_t* const* rows);

// Whether render_row takes the AVX2 path on this processor.
bool render_row_uses_avx2();
