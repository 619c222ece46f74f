// One output row of the renderer.
//
// Coordinate spaces:
//   output space   (i, j): column and stored row of the output pixel; only the loop index here.
//   source space   (x, y): continuous position in the source; integer values are the stored
//                  pixels, x grows with the column, y with the stored row (file order).
//   sample space   (ix, iy, fx, fy): the source pixel at or left-below the position (truncated
//                  toward zero) and the position's offset from it, the bilinear weights.
//
// Two paths give the same bytes: a portable one, a double at a time, and one for processors
// with AVX2 that keeps the three bytes of a pixel in three lanes of a vector of four doubles.
// Both do the same double operations in the same order (no fused multiply-add: the vector path
// is compiled for AVX2 without FMA, and contraction is off for the whole program).
#include "render_core.h"

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace {

// Every byte value as a double: a table load instead of a conversion per source byte.
struct ByteValues {
    double value[256];
    constexpr ByteValues() : value{} {
        for (int i = 0; i < 256; ++i) value[i] = i;
    }
};
constexpr ByteValues byte_values;

// Sample space -> output bytes for a position inside the picture (0 <= ix <= W - 2,
// 0 <= iy <= H - 2): the bilinear mean of the four pixels, in the order the renderer defines.
inline void sample(const uint8_t* pixels, int64_t stride, double x, double y, int64_t ix, int64_t iy,
                   uint8_t* out) {
    const double fx = x - (double)ix;
    const double fy = y - (double)iy;
    const double gx = 1 - fx;
    const double gy = 1 - fy;
    const uint8_t* low = pixels + iy * stride + 3 * ix;  // row iy
    const uint8_t* high = low + stride;                 // row iy + 1
    const double* v = byte_values.value;
    for (int k = 0; k < 3; ++k) {
        const double value = fy * (gx * v[high[k]] + fx * v[high[k + 3]]) + gy * (gx * v[low[k]] + fx * v[low[k + 3]]);
        // The low 8 bits of the truncated value; |value| stays far below 2^31.
        out[k] = (uint8_t)(int32_t)value;
    }
}

inline void grey(uint8_t* out) { out[0] = out[1] = out[2] = GREY_FILL; }

// A picture one pixel wide or high has no pixel with a right or upper neighbour: all grey.
bool without_inside(const RenderSource& source, uint8_t* row) {
    if (source.width >= 2 && source.height >= 2) return false;
    memset(row, GREY_FILL, 3 * (size_t)(source.width > 0 ? source.width : 0));
    return true;
}

#if defined(__x86_64__)

// The four bytes at .. at + 3 as four doubles: a byte b in the low mantissa bits of 2^52
// gives the double 2^52 + b, and subtracting 2^52 leaves b exactly.
__attribute__((target("avx2"))) inline __m256d byte_doubles(const uint8_t* at) {
    uint32_t word;
    memcpy(&word, at, 4);
    const __m256i two52_bits = _mm256_set1_epi64x(0x4330000000000000);
    const __m256i wide = _mm256_or_si256(_mm256_cvtepu8_epi64(_mm_cvtsi32_si128((int)word)), two52_bits);
    return _mm256_sub_pd(_mm256_castsi256_pd(wide), _mm256_set1_pd(4503599627370496.0));
}

// The vector path. Source space positions are kept in all four lanes of a vector, so the
// weights come out already spread over the lanes; lanes 0 to 2 carry the pixel's three bytes,
// lane 3 a neighbouring byte that is computed and dropped.
__attribute__((target("avx2"))) void render_row_avx2(const RenderSource& source, double row_x, double row_y,
                                                     double step_x, double step_y, uint8_t* row) {
    const uint8_t* const pixels = source.pixels;
    const int64_t stride = source.stride;
    const int32_t width = source.width;
    // Sample space bounds as unsigned compares of the 64-bit truncation: negative values,
    // NaN and positions beyond 2^63 (which truncate to the smallest value) all fail them.
    const uint64_t inside_x = (uint64_t)width - 1;           // 0 <= ix <= W - 2
    const uint64_t inside_y = (uint64_t)source.height - 1;  // 0 <= iy <= H - 2
    // Below this, the 4-byte loads of pixel ix + 1 end inside the row: ix <= W - 3.
    const uint64_t vector_x = (uint64_t)width - 2;

    __m256d x = _mm256_set1_pd(row_x);
    __m256d y = _mm256_set1_pd(row_y);
    const __m256d dx = _mm256_set1_pd(step_x);
    const __m256d dy = _mm256_set1_pd(step_y);
    const __m256d one = _mm256_set1_pd(1.0);
    // Byte 0 of each of the four 32-bit results, to the first four bytes.
    const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const uint32_t grey_bytes = 0x00C0C0C0u;

    // The right-hand pixels (column ix + 1, rows iy and iy + 1) of the last interpolated
    // pixel: when the next position lies one column on in the same row, they are its left-hand
    // pixels and need no second conversion. Most steps of a review angle are of that kind.
    int64_t last_ix = -2, last_iy = -2;
    __m256d right_low = _mm256_setzero_pd(), right_high = _mm256_setzero_pd();

    uint8_t* out = row;
    // Every pixel but the last stores four bytes, the fourth overwritten by the next pixel.
    for (int32_t i = 0; i + 1 < width; ++i, out += 3) {
        const int64_t ix = _mm_cvttsd_si64(_mm256_castpd256_pd128(x));
        const int64_t iy = _mm_cvttsd_si64(_mm256_castpd256_pd128(y));
        if ((uint64_t)ix < vector_x && (uint64_t)iy < inside_y) {
            // Sample space, all lanes alike: fx = x - ix, as ix is the truncation of x.
            const __m256d fx = _mm256_sub_pd(x, _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
            const __m256d fy = _mm256_sub_pd(y, _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
            const __m256d gx = _mm256_sub_pd(one, fx);
            const __m256d gy = _mm256_sub_pd(one, fy);
            const uint8_t* low = pixels + iy * stride + 3 * ix;
            const uint8_t* high = low + stride;
            __m256d left_low, left_high;
            if (ix == last_ix + 1 && iy == last_iy) {
                left_low = right_low;
                left_high = right_high;
            } else {
                left_low = byte_doubles(low);
                left_high = byte_doubles(high);
            }
            right_low = byte_doubles(low + 3);
            right_high = byte_doubles(high + 3);
            last_ix = ix;
            last_iy = iy;
            const __m256d upper = _mm256_add_pd(_mm256_mul_pd(gx, left_high), _mm256_mul_pd(fx, right_high));
            const __m256d lower = _mm256_add_pd(_mm256_mul_pd(gx, left_low), _mm256_mul_pd(fx, right_low));
            const __m256d value = _mm256_add_pd(_mm256_mul_pd(fy, upper), _mm256_mul_pd(gy, lower));
            // Truncation toward zero; the low 8 bits of each result are the bytes.
            const __m128i bytes = _mm_shuffle_epi8(_mm256_cvttpd_epi32(value), low_bytes);
            const uint32_t word = (uint32_t)_mm_cvtsi128_si32(bytes);
            memcpy(out, &word, 4);
        } else {
            last_ix = -2;
            if ((uint64_t)ix < inside_x && (uint64_t)iy < inside_y)
                sample(pixels, stride, _mm256_cvtsd_f64(x), _mm256_cvtsd_f64(y), ix, iy, out);  // ix = W - 2
            else
                memcpy(out, &grey_bytes, 4);
        }
        // Source space: the next column's position, by addition only.
        x = _mm256_add_pd(x, dx);
        y = _mm256_add_pd(y, dy);
    }
    // The last pixel, stored as exactly three bytes.
    const double last_x = _mm256_cvtsd_f64(x);
    const double last_y = _mm256_cvtsd_f64(y);
    const int64_t ix = _mm_cvttsd_si64(_mm256_castpd256_pd128(x));
    const int64_t iy = _mm_cvttsd_si64(_mm256_castpd256_pd128(y));
    if ((uint64_t)ix < inside_x && (uint64_t)iy < inside_y)
        sample(pixels, stride, last_x, last_y, ix, iy, out);
    else
        grey(out);
}

bool detect_avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
const bool have_avx2 = detect_avx2();

#else

const bool have_avx2 = false;

#endif

}  // namespace

void render_row_portable(const RenderSource& source, double row_x, double row_y, double step_x, double step_y,
                         uint8_t* row) {
    if (without_inside(source, row)) return;
    // Source space: the interpolation reads column ix + 1 and row iy + 1, so a position is
    // inside only when its truncation lies in 0 .. W - 2 and 0 .. H - 2. For W >= 2 that is
    // -1 < x < W - 1; testing the double range before truncating keeps every conversion in
    // range, and NaN fails it.
    const double last_x = (double)(source.width - 1);
    const double last_y = (double)(source.height - 1);
    double x = row_x;
    double y = row_y;
    uint8_t* out = row;
    uint8_t* const end = row + 3 * (int64_t)source.width;
    for (; out < end; out += 3) {
        if (x > -1.0 && x < last_x && y > -1.0 && y < last_y)
            // Sample space: truncation toward zero, so -1 < x < 0 gives ix = 0 and fx < 0.
            sample(source.pixels, source.stride, x, y, (int32_t)x, (int32_t)y, out);
        else
            grey(out);
        // Source space: the next column's position, by addition only.
        x += step_x;
        y += step_y;
    }
}

void render_row(const RenderSource& source, double row_x, double row_y, double step_x, double step_y,
                uint8_t* row) {
#if defined(__x86_64__)
    if (have_avx2) {
        if (!without_inside(source, row)) render_row_avx2(source, row_x, row_y, step_x, step_y, row);
        return;
    }
#endif
    render_row_portable(source, row_x, row_y, step_x, step_y, row);
}

bool render_row_uses_avx2() { return have_avx2; }
