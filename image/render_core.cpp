// One output row of the renderer.
//
// Coordinate spaces:
//   output space   (i, j): column and stored row of the output pixel; only the loop index here.
//   source space   (x, y): continuous position in the source; integer values are the stored
//                  pixels, x grows with the column, y with the stored row (file order).
//   sample space   (ix, iy, fx, fy): the source pixel at or left-below the position (truncated
//                  toward zero) and the position's offset from it, the bilinear weights.
#include "render_core.h"

#include <cstring>

namespace {

// Every byte value as a double: a table load instead of a conversion per source byte.
struct ByteValues {
    double value[256];
    constexpr ByteValues() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = i;
    }
};
constexpr ByteValues byte_values;

}  // namespace

void render_row(const RenderSource& source, double row_x, double row_y, double step_x, double step_y,
                uint8_t* row) {
    // Set-up, source space: the interpolation reads column ix + 1 and row iy + 1, so a
    // position is inside only when its truncation lies in 0 .. W - 2 and 0 .. H - 2. For
    // W >= 2 that is -1 < x < W - 1; testing the double range before truncating keeps every
    // conversion in range, and NaN fails it. For W = 1 (or H = 1) no truncation lies in the
    // range, yet -1 < x < 0 would pass the test: such a picture is grey throughout.
    if (source.width < 2 || source.height < 2) {
        memset(row, GREY_FILL, 3 * (size_t)(source.width > 0 ? source.width : 0));
        return;
    }
    const double last_x = (double)(source.width - 1);
    const double last_y = (double)(source.height - 1);
    const uint8_t* const pixels = source.pixels;
    const int64_t stride = source.stride;
    double x = row_x;
    double y = row_y;
    uint8_t* out = row;
    uint8_t* const end = row + 3 * (int64_t)source.width;
    for (; out < end; out += 3) {
        if (x > -1.0 && x < last_x && y > -1.0 && y < last_y) {
            // Sample space: truncation toward zero, so -1 < x < 0 gives ix = 0 and fx < 0.
            const int32_t ix = (int32_t)x;
            const int32_t iy = (int32_t)y;
            const double fx = x - ix;
            const double fy = y - iy;
            const double gx = 1 - fx;
            const double gy = 1 - fy;
            const uint8_t* low = pixels + iy * stride + 3 * (int64_t)ix;  // row iy
            const uint8_t* high = low + stride;                          // row iy + 1
            const double* v = byte_values.value;
            for (int k = 0; k < 3; ++k) {
                const double value =
                    fy * (gx * v[high[k]] + fx * v[high[k + 3]]) + gy * (gx * v[low[k]] + fx * v[low[k + 3]]);
                // The low 8 bits of the truncated value; |value| stays far below 2^31.
                out[k] = (uint8_t)(int32_t)value;
            }
        } else {
            out[0] = out[1] = out[2] = GREY_FILL;
        }
        // Source space: the next column's position, by addition only.
        x += step_x;
        y += step_y;
    }
}
