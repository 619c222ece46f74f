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

#include <cstdint>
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

// Four rows at once, row r in lane r: the lanes step through the source side by side, so one
// vector operation serves four pixels, the weights of each lane being its own row's. Columns
// where every lane lies well inside the picture take the vector path; the others, near the
// picture's edges, go lane by lane through the portable sampling.
__attribute__((target("avx2"))) void render_four_rows_avx2(const RenderSource& source, const double* start_x,
                                                           const double* start_y, double step_x, double step_y,
                                                           uint8_t* const* rows) {
    const uint8_t* const pixels = source.pixels;
    const int64_t stride = source.stride;
    const int32_t width = source.width;
    const uint64_t inside_x = (uint64_t)width - 1;
    const uint64_t inside_y = (uint64_t)source.height - 1;

    __m256d x = _mm256_loadu_pd(start_x);
    __m256d y = _mm256_loadu_pd(start_y);
    const __m256d dx = _mm256_set1_pd(step_x);
    const __m256d dy = _mm256_set1_pd(step_y);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d minus_one = _mm256_set1_pd(-1.0);
    // -1 < x < W - 2 and -1 < y < H - 1: ix <= W - 3, so the 8 bytes read at 3 ix end inside
    // the row, and iy <= H - 2. Ordered compares: NaN fails them.
    const __m256d vector_x = _mm256_set1_pd((double)(width - 2));
    const __m256d vector_y = _mm256_set1_pd((double)(source.height - 1));
    const __m256i stride_lanes = _mm256_set1_epi64x(stride);
    const __m256i two52_bits = _mm256_set1_epi64x(0x4330000000000000);
    const __m256d two52 = _mm256_set1_pd(4503599627370496.0);
    // Byte b of each 8-byte group read at 3 ix (pixel ix bytes 0-2, pixel ix + 1 bytes 3-5)
    // as a double: the byte to the bottom of its lane, 2^52 added by its bits, 2^52 taken off.
    auto byte_lane = [](int b) __attribute__((target("avx2"), always_inline)) {
        const char z = (char)0x80;
        return _mm256_setr_epi8((char)b, z, z, z, z, z, z, z, (char)(8 + b), z, z, z, z, z, z, z, (char)b, z, z, z,
                                z, z, z, z, (char)(8 + b), z, z, z, z, z, z, z);
    };
    const __m256i pick0 = byte_lane(0), pick1 = byte_lane(1), pick2 = byte_lane(2), pick3 = byte_lane(3),
                  pick4 = byte_lane(4), pick5 = byte_lane(5);
    auto to_doubles = [&](__m256i groups, __m256i pick) __attribute__((target("avx2"))) {
        const __m256i bits = _mm256_or_si256(_mm256_shuffle_epi8(groups, pick), two52_bits);
        return _mm256_sub_pd(_mm256_castsi256_pd(bits), two52);
    };
    // The low 8 bits of each lane's three results, as bytes 0-2 of that lane's 32 bits.
    const char z = (char)0x80;
    const __m128i put0 = _mm_setr_epi8(0, z, z, z, 4, z, z, z, 8, z, z, z, 12, z, z, z);
    const __m128i put1 = _mm_setr_epi8(z, 0, z, z, z, 4, z, z, z, 8, z, z, z, 12, z, z);
    const __m128i put2 = _mm_setr_epi8(z, z, 0, z, z, z, 4, z, z, z, 8, z, z, z, 12, z);

    // Column ix + 1 of the last vector column, converted: the left column of the next one
    // when every lane moves on by exactly one column in the same rows.
    bool have_last = false;
    __m128i last_ix = _mm_setzero_si128(), last_iy = _mm_setzero_si128();
    __m256d right_low0 = _mm256_setzero_pd(), right_low1 = right_low0, right_low2 = right_low0;
    __m256d right_high0 = right_low0, right_high1 = right_low0, right_high2 = right_low0;
    uint8_t* const row0 = rows[0];
    uint8_t* const row1 = rows[1];
    uint8_t* const row2 = rows[2];
    uint8_t* const row3 = rows[3];

    // One lane of a column outside the vector test, as the portable path does it.
    auto lane_by_lane = [&](__m256d px, __m256d py, int64_t offset) __attribute__((target("avx2"))) {
        double xs[4], ys[4];
        _mm256_storeu_pd(xs, px);
        _mm256_storeu_pd(ys, py);
        for (int r = 0; r < 4; ++r) {
            uint8_t* out = rows[r] + offset;
            const int64_t ix = _mm_cvttsd_si64(_mm_set_sd(xs[r]));
            const int64_t iy = _mm_cvttsd_si64(_mm_set_sd(ys[r]));
            if ((uint64_t)ix < inside_x && (uint64_t)iy < inside_y)
                sample(pixels, stride, xs[r], ys[r], ix, iy, out);
            else
                grey(out);
        }
    };

    int64_t offset = 0;
    for (int32_t i = 0; i + 1 < width; ++i, offset += 3) {
        const __m256d inside = _mm256_and_pd(
            _mm256_and_pd(_mm256_cmp_pd(x, minus_one, _CMP_GT_OQ), _mm256_cmp_pd(x, vector_x, _CMP_LT_OQ)),
            _mm256_and_pd(_mm256_cmp_pd(y, minus_one, _CMP_GT_OQ), _mm256_cmp_pd(y, vector_y, _CMP_LT_OQ)));
        if (_mm256_movemask_pd(inside) == 15) {
            // Sample space, lane by lane: truncations, weights, where the four pixels lie.
            const __m256d tx = _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d ty = _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
            const __m256d fx = _mm256_sub_pd(x, tx);
            const __m256d fy = _mm256_sub_pd(y, ty);
            const __m256d gx = _mm256_sub_pd(one, fx);
            const __m256d gy = _mm256_sub_pd(one, fy);
            const __m128i ix = _mm256_cvttpd_epi32(tx);
            const __m128i iy = _mm256_cvttpd_epi32(ty);
            const __m256i at = _mm256_add_epi64(_mm256_mul_epi32(_mm256_cvtepi32_epi64(iy), stride_lanes),
                                                _mm256_cvtepi32_epi64(_mm_add_epi32(_mm_add_epi32(ix, ix), ix)));
            // The 8 bytes at 3 ix in rows iy and iy + 1 of each lane (loads beat a gather here).
            alignas(32) int64_t where[4];
            _mm256_store_si256((__m256i*)where, at);
            auto two = [&](const uint8_t* base, int a, int b) __attribute__((target("avx2"))) {
                const __m128i first = _mm_loadl_epi64((const __m128i*)(base + where[a]));
                int64_t second;
                memcpy(&second, base + where[b], 8);
                return _mm_insert_epi64(first, second, 1);
            };
            const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(two(pixels, 0, 1)), two(pixels, 2, 3), 1);
            const uint8_t* const above = pixels + stride;
            const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(two(above, 0, 1)), two(above, 2, 3), 1);
            const bool next_column =
                have_last &&
                _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi32(ix, _mm_add_epi32(last_ix, _mm_set1_epi32(1))),
                                                _mm_cmpeq_epi32(iy, last_iy))) == 0xFFFF;
            // Written out for each byte k: kept in registers, not in arrays.
            __m256d left_low0, left_low1, left_low2, left_high0, left_high1, left_high2;
            if (next_column) {
                left_low0 = right_low0, left_low1 = right_low1, left_low2 = right_low2;
                left_high0 = right_high0, left_high1 = right_high1, left_high2 = right_high2;
            } else {
                left_low0 = to_doubles(low, pick0), left_low1 = to_doubles(low, pick1), left_low2 = to_doubles(low, pick2);
                left_high0 = to_doubles(high, pick0), left_high1 = to_doubles(high, pick1),
                left_high2 = to_doubles(high, pick2);
            }
            right_low0 = to_doubles(low, pick3), right_low1 = to_doubles(low, pick4), right_low2 = to_doubles(low, pick5);
            right_high0 = to_doubles(high, pick3), right_high1 = to_doubles(high, pick4),
            right_high2 = to_doubles(high, pick5);
            have_last = true;
            last_ix = ix;
            last_iy = iy;
            auto interpolate = [&](__m256d p00, __m256d p10, __m256d p01, __m256d p11) __attribute__((target("avx2"))) {
                const __m256d upper = _mm256_add_pd(_mm256_mul_pd(gx, p01), _mm256_mul_pd(fx, p11));
                const __m256d lower = _mm256_add_pd(_mm256_mul_pd(gx, p00), _mm256_mul_pd(fx, p10));
                return _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(fy, upper), _mm256_mul_pd(gy, lower)));
            };
            const __m128i t0 = interpolate(left_low0, right_low0, left_high0, right_high0);
            const __m128i t1 = interpolate(left_low1, right_low1, left_high1, right_high1);
            const __m128i t2 = interpolate(left_low2, right_low2, left_high2, right_high2);
            const __m128i bytes = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(t0, put0), _mm_shuffle_epi8(t1, put1)),
                                               _mm_shuffle_epi8(t2, put2));
            // Four bytes per lane, the fourth overwritten by the next column.
            const uint32_t w0 = (uint32_t)_mm_cvtsi128_si32(bytes), w1 = (uint32_t)_mm_extract_epi32(bytes, 1),
                           w2 = (uint32_t)_mm_extract_epi32(bytes, 2), w3 = (uint32_t)_mm_extract_epi32(bytes, 3);
            memcpy(row0 + offset, &w0, 4);
            memcpy(row1 + offset, &w1, 4);
            memcpy(row2 + offset, &w2, 4);
            memcpy(row3 + offset, &w3, 4);
        } else {
            have_last = false;
            lane_by_lane(x, y, offset);
        }
        // Source space: each row's next position, by addition only.
        x = _mm256_add_pd(x, dx);
        y = _mm256_add_pd(y, dy);
    }
    lane_by_lane(x, y, offset);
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

void render_four_rows(const RenderSource& source, const double* start_x, const double* start_y, double step_x,
                      double step_y, uint8_t* const* rows) {
#if defined(__x86_64__)
    // The vector offsets multiply 32-bit row numbers by a stride of at most 31 bits.
    if (have_avx2 && source.width >= 2 && source.height >= 2 && source.stride <= INT32_MAX) {
        render_four_rows_avx2(source, start_x, start_y, step_x, step_y, rows);
        return;
    }
#endif
    for (int r = 0; r < 4; ++r) render_row(source, start_x[r], start_y[r], step_x, step_y, rows[r]);
}

bool render_row_uses_avx2() { return have_avx2; }
