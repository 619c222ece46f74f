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
// with AVX2 that computes four pixels of a row at once, lane l of a vector holding pixel i + l
// and the three bytes of the pixels in three vectors. Both do the same double operations in
// the same order (no fused multiply-add: the vector path is compiled for AVX2 without FMA, and
// contraction is off for the whole program).

#include "render_core.h"

#include "../cpu_features.h"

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
inline void sample(const uint8_t* pixels, int64_t stride, double x, double y, int64_t ix, int64_t iy, uint8_t* out) {
    const double fx = x - (double)ix;
    const double fy = y - (double)iy;
    const double gx = 1 - fx;
    const double gy = 1 - fy;
    const uint8_t* low = pixels + iy * stride + 3 * ix;  // row iy
    const uint8_t* high = low + stride;                  // row iy + 1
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

// One pixel at (x, y) as the portable path computes it.
inline void one_pixel(const RenderSource& source, double x, double y, uint8_t* out) {
    if (x > -1.0 && x < (double)(source.width - 1) && y > -1.0 && y < (double)(source.height - 1))
        sample(source.pixels, source.stride, x, y, (int32_t)x, (int32_t)y, out);
    else grey(out);
}

#if defined(__x86_64__)

// Columns per block: the positions of four rows for one block stay in the first-level cache.
constexpr int32_t BLOCK = 256;

// Up to four rows over one block of columns: source space positions, row by row, and for each
// group of four columns the offset of its first source pixel when the group is a run (below),
// else -1.
struct Block {
    alignas(32) double x[4][BLOCK];
    alignas(32) double y[4][BLOCK];
    int64_t run[4][BLOCK / 4];
};

// A run: four columns whose pixels lie in one source row iy, at columns ix, ix + 1, ix + 2 and
// ix + 3, with 0 <= iy <= H - 2 and 0 <= ix <= W - 6, so that 16 bytes read at pixel ix in
// rows iy and iy + 1 stay inside the row. Along a row at the small angles of a scan nearly
// every group is one (the row crosses a source row every few dozen pixels).
struct RunLimits {
    uint32_t x, y;  // the largest ix and iy of a run
    int64_t stride;
    const uint8_t* pixels;
};

__attribute__((target("avx2"), always_inline)) inline int64_t run_at(__m256d x, __m256d y, const RunLimits& limits) {
    // Truncation toward zero; a position beyond the 32-bit range gives the smallest int,
    // which fails the unsigned limits, as do negative truncations and NaN.
    const __m128i ix = _mm256_cvttpd_epi32(x);
    const __m128i iy = _mm256_cvttpd_epi32(y);
    const __m128i along = _mm_and_si128(
        _mm_cmpeq_epi32(ix, _mm_add_epi32(_mm_shuffle_epi32(ix, 0), _mm_setr_epi32(0, 1, 2, 3))),
        _mm_cmpeq_epi32(iy, _mm_shuffle_epi32(iy, 0)));
    const uint32_t ix0 = (uint32_t)_mm_cvtsi128_si32(ix);
    const uint32_t iy0 = (uint32_t)_mm_cvtsi128_si32(iy);
    const bool run = (_mm_movemask_epi8(along) == 0xFFFF) & (ix0 <= limits.x) & (iy0 <= limits.y);
    const int64_t at = (int64_t)iy0 * limits.stride + 3 * (int64_t)ix0;
    return run ? at : -1;
}

// The positions of columns 0 .. count - 1 of a block (count a multiple of 4, at most BLOCK)
// for the four rows held in the lanes of x and y, which move on by one step per column: the
// running sums, one addition after another, for the four rows at once. Each addition waits
// for the one before; the transposes and the run tests fill the time between. The source
// bytes of each run are fetched into the cache for the pass that reads them.
__attribute__((target("avx2"), always_inline)) inline void step_block(__m256d& x, __m256d& y, __m256d dx, __m256d dy,
                                                                      int32_t count, const RunLimits& limits,
                                                                      Block& b) {
    __m256d px = x, py = y;
    for (int32_t i = 0; i < count; i += 4) {
        __m256d c[4], d[4];
#pragma GCC unroll 4
        for (int k = 0; k < 4; ++k) {
            c[k] = px;
            d[k] = py;
            px = _mm256_add_pd(px, dx);
            py = _mm256_add_pd(py, dy);
        }
        // Lanes are rows; a 4 x 4 transpose makes them columns.
        auto transpose = [](const __m256d* v, __m256d* rows) __attribute__((target("avx2"), always_inline)) {
            const __m256d t0 = _mm256_unpacklo_pd(v[0], v[1]), t1 = _mm256_unpackhi_pd(v[0], v[1]);
            const __m256d t2 = _mm256_unpacklo_pd(v[2], v[3]), t3 = _mm256_unpackhi_pd(v[2], v[3]);
            rows[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
            rows[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
            rows[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
            rows[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
        };
        __m256d rx[4], ry[4];
        transpose(c, rx);
        transpose(d, ry);
#pragma GCC unroll 4
        for (int r = 0; r < 4; ++r) {
            _mm256_store_pd(b.x[r] + i, rx[r]);
            _mm256_store_pd(b.y[r] + i, ry[r]);
            const int64_t at = run_at(rx[r], ry[r], limits);
            b.run[r][i / 4] = at;
            const uint8_t* const first = limits.pixels + (at >= 0 ? at : 0);
            _mm_prefetch((const char*)first, _MM_HINT_T0);
            _mm_prefetch((const char*)(first + limits.stride), _MM_HINT_T0);
        }
    }
    x = px;
    y = py;
}

// The constants of the vector path.
struct Lanes {
    __m256d one;
    __m256d two52;          // 2^52: a byte b in the low mantissa bits of 2^52 reads as 2^52 + b
    __m256i exponent;       // the upper two bytes of 2^52, as the picks below expect them
    __m256i run_picks[6];   // byte b of each lane's pixels ix and ix + 1, for a run
    __m256i lane_picks[6];  // the same, for 8 bytes read per lane
    __m128i put[3];         // the low 8 bits of byte b's results to output bytes 3 l + b
};

// Sample space and the interpolation of n groups of four pixels whose source bytes are read:
// low[g] and high[g] hold rows iy and iy + 1 of each lane where picks[g] find them, with the
// two upper bytes of 2^52 blended in. A pick puts a byte into the low bits of a lane and
// those two bytes on top; taking 2^52 off leaves the byte as a double, exactly. The groups
// are interleaved step by step, so that the processor has work of one while another waits.
template <int N>
__attribute__((target("avx2"), always_inline)) inline void interpolate(const Lanes& c, const double* const* px,
                                                                       const double* const* py, const __m256i* low,
                                                                       const __m256i* high, const __m256i* const* picks,
                                                                       __m128i* out) {
    __m256d fx[N], fy[N], gx[N], gy[N];
#pragma GCC unroll 4
    for (int g = 0; g < N; ++g) {
        const __m256d x = _mm256_load_pd(px[g]);
        const __m256d y = _mm256_load_pd(py[g]);
        fx[g] = _mm256_sub_pd(x, _mm256_round_pd(x, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
        fy[g] = _mm256_sub_pd(y, _mm256_round_pd(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
        gx[g] = _mm256_sub_pd(c.one, fx[g]);
        gy[g] = _mm256_sub_pd(c.one, fy[g]);
    }
    __m128i t[3][N];
#pragma GCC unroll 4
    for (int b = 0; b < 3; ++b) {
        __m256d upper[N], lower[N];
#pragma GCC unroll 4
        for (int g = 0; g < N; ++g) {
            auto value = [&](__m256i bytes, int pick) __attribute__((target("avx2"), always_inline)) {
                return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_shuffle_epi8(bytes, picks[g][pick])), c.two52);
            };
            // P(ix, iy + 1), P(ix + 1, iy + 1), P(ix, iy), P(ix + 1, iy) of byte b.
            upper[g] = _mm256_add_pd(_mm256_mul_pd(gx[g], value(high[g], b)),
                                     _mm256_mul_pd(fx[g], value(high[g], b + 3)));
            lower[g] = _mm256_add_pd(_mm256_mul_pd(gx[g], value(low[g], b)),
                                     _mm256_mul_pd(fx[g], value(low[g], b + 3)));
        }
#pragma GCC unroll 4
        for (int g = 0; g < N; ++g)
            t[b][g] = _mm256_cvttpd_epi32(
                _mm256_add_pd(_mm256_mul_pd(fy[g], upper[g]), _mm256_mul_pd(gy[g], lower[g])));
    }
    // Truncated toward zero; the low 8 bits of each result are the bytes.
#pragma GCC unroll 4
    for (int g = 0; g < N; ++g)
        out[g] = _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(t[0][g], c.put[0]), _mm_shuffle_epi8(t[1][g], c.put[1])),
                              _mm_shuffle_epi8(t[2][g], c.put[2]));
}

// The sixteen bytes from a run's first pixel in both halves, with the exponent bytes where
// the run picks expect them: lanes 0 and 1 read bytes 0 .. 8 and find them in bytes 14 and
// 15, lanes 2 and 3 read bytes 6 .. 14 and find them in bytes 2 and 3 of their half.
__attribute__((target("avx2"), always_inline)) inline __m256i run_bytes(const Lanes& c, const uint8_t* at) {
    return _mm256_blend_epi32(_mm256_broadcastsi128_si256(_mm_loadu_si128((const __m128i*)at)), c.exponent, 0x18);
}

// Up to four rows side by side. For each block of columns the positions of all rows are
// summed at once (the running sums are the slow part), then each row's pixels are computed
// four at a time, two such groups interleaved. A run's bytes come from one load per source
// row; other groups inside the picture read 8 bytes per lane; groups near the edges go pixel
// by pixel as the portable path does. Needs W >= 8, H >= 2 and a stride below 2^32.
__attribute__((target("avx2"))) void render_rows_avx2(const RenderSource& source, const double* start_x,
                                                      const double* start_y, int32_t count, double step_x,
                                                      double step_y, uint8_t* const* rows) {
    const uint8_t* const pixels = source.pixels;
    const int64_t stride = source.stride;
    const int32_t width = source.width;
    const int32_t height = source.height;

    // Rows beyond count repeat row 0 in their lanes; they are not written.
    double lanes_x[4], lanes_y[4];
    for (int r = 0; r < 4; ++r) {
        lanes_x[r] = start_x[r < count ? r : 0];
        lanes_y[r] = start_y[r < count ? r : 0];
    }
    __m256d x = _mm256_loadu_pd(lanes_x);
    __m256d y = _mm256_loadu_pd(lanes_y);
    const __m256d dx = _mm256_set1_pd(step_x);
    const __m256d dy = _mm256_set1_pd(step_y);
    // 8 bytes read per lane from pixel ix: ix <= W - 3; and iy <= H - 2.
    const __m128i lane_x = _mm_set1_epi32(width - 3);
    const __m128i lane_y = _mm_set1_epi32(height - 2);
    const __m256i stride_lanes = _mm256_set1_epi64x(stride);

    Lanes c;
    c.one = _mm256_set1_pd(1.0);
    c.two52 = _mm256_set1_pd(4503599627370496.0);
    c.exponent = _mm256_set1_epi32(0x43300000);
    const char z = (char)0x80;  // a pick of zero
    for (int b = 0; b < 6; ++b) {
        const char e = 14, f = 15, g = 2, h = 3;
        c.run_picks[b] = _mm256_setr_epi8((char)b, z, z, z, z, z, e, f, (char)(3 + b), z, z, z, z, z, e, f,
                                          (char)(6 + b), z, z, z, z, z, g, h, (char)(9 + b), z, z, z, z, z, g, h);
        c.lane_picks[b] = _mm256_setr_epi8((char)b, z, z, z, z, z, e, f, (char)(8 + b), z, z, z, z, z, e, f, (char)b, z,
                                           z, z, z, z, e, f, (char)(8 + b), z, z, z, z, z, e, f);
    }
    c.put[0] = _mm_setr_epi8(0, z, z, 4, z, z, 8, z, z, 12, z, z, z, z, z, z);
    c.put[1] = _mm_setr_epi8(z, 0, z, z, 4, z, z, 8, z, z, 12, z, z, z, z, z);
    c.put[2] = _mm_setr_epi8(z, z, 0, z, z, 4, z, z, 8, z, z, 12, z, z, z, z);

    // The source bytes of one group; false when some lane lies outside or too near the edge.
    auto gather = [&](int64_t run, const double* px, const double* py, __m256i& low, __m256i& high,
                      const __m256i*& picks) __attribute__((target("avx2"), always_inline)) {
        if (run >= 0) {
            low = run_bytes(c, pixels + run);
            high = run_bytes(c, pixels + run + stride);
            picks = c.run_picks;
            return true;
        }
        const __m128i ix = _mm256_cvttpd_epi32(_mm256_load_pd(px));
        const __m128i iy = _mm256_cvttpd_epi32(_mm256_load_pd(py));
        // Unsigned: negative and unconvertible positions (the smallest int) fail.
        const __m128i ok = _mm_and_si128(_mm_cmpeq_epi32(_mm_min_epu32(ix, lane_x), ix),
                                         _mm_cmpeq_epi32(_mm_min_epu32(iy, lane_y), iy));
        if (_mm_movemask_epi8(ok) != 0xFFFF) return false;
        const __m256i at = _mm256_add_epi64(_mm256_mul_epu32(_mm256_cvtepu32_epi64(iy), stride_lanes),
                                            _mm256_cvtepu32_epi64(_mm_add_epi32(_mm_add_epi32(ix, ix), ix)));
        alignas(32) int64_t where[4];
        _mm256_store_si256((__m256i*)where, at);
        // Pixels ix and ix + 1 of two lanes, 8 bytes each, two lanes to a half.
        auto two = [&](const uint8_t* base, int a, int b) __attribute__((target("avx2"), always_inline)) {
            const __m128i first = _mm_loadl_epi64((const __m128i*)(base + where[a]));
            int64_t second;
            memcpy(&second, base + where[b], 8);
            return _mm_insert_epi64(first, second, 1);
        };
        low = _mm256_inserti128_si256(_mm256_castsi128_si256(two(pixels, 0, 1)), two(pixels, 2, 3), 1);
        high = _mm256_inserti128_si256(_mm256_castsi128_si256(two(pixels + stride, 0, 1)), two(pixels + stride, 2, 3),
                                       1);
        // Bytes 6 and 7 of each lane are the next pixel's: the exponent goes to 14 and 15.
        low = _mm256_blend_epi16(low, c.exponent, 0x80);
        high = _mm256_blend_epi16(high, c.exponent, 0x80);
        picks = c.lane_picks;
        return true;
    };
    // 12 bytes of a group; whole when 4 more may be written (they are the next pixels').
    auto store = [](uint8_t * out, __m128i bytes, bool whole) __attribute__((target("avx2"), always_inline)) {
        if (whole) {
            _mm_storeu_si128((__m128i*)out, bytes);
        } else {
            _mm_storel_epi64((__m128i*)out, bytes);
            const uint32_t last = (uint32_t)_mm_extract_epi32(bytes, 2);
            memcpy(out + 8, &last, 4);
        }
    };
    auto single = [&](int64_t run, const double* px, const double* py, uint8_t* out, bool whole)
        __attribute__((target("avx2"), always_inline)) {
        __m256i low, high;
        const __m256i* picks;
        if (!gather(run, px, py, low, high, picks)) {
            for (int l = 0; l < 4; ++l) one_pixel(source, px[l], py[l], out + 3 * l);
            return;
        }
        __m128i bytes;
        interpolate<1>(c, &px, &py, &low, &high, &picks, &bytes);
        store(out, bytes, whole);
    };

    const RunLimits limits{(uint32_t)width - 6, (uint32_t)height - 2, stride, pixels};
    Block block;
    for (int32_t begin = 0; begin < width; begin += BLOCK) {
        const int32_t columns = width - begin < BLOCK ? width - begin : BLOCK;
        step_block(x, y, dx, dy, (columns + 3) & ~3, limits, block);
        // The last group whose 16-byte store stays inside the row starts 6 pixels before its end.
        const int32_t whole = width - begin - 6 < columns - 4 ? width - begin - 6 : columns - 4;
        for (int32_t r = 0; r < count; ++r) {
            uint8_t* const row = rows[r] + 3 * (int64_t)begin;
            const double* const px = block.x[r];
            const double* const py = block.y[r];
            const int64_t* const run = block.run[r];
            int32_t i = 0;
            for (; i + 4 <= whole; i += 8) {
                __m256i low[2], high[2];
                const __m256i* picks[2];
                const double* xs[2] = {px + i, px + i + 4};
                const double* ys[2] = {py + i, py + i + 4};
                if (gather(run[i / 4], xs[0], ys[0], low[0], high[0], picks[0]) &&
                    gather(run[i / 4 + 1], xs[1], ys[1], low[1], high[1], picks[1])) {
                    __m128i bytes[2];
                    interpolate<2>(c, xs, ys, low, high, picks, bytes);
                    _mm_storeu_si128((__m128i*)(row + 3 * i), bytes[0]);
                    _mm_storeu_si128((__m128i*)(row + 3 * i + 12), bytes[1]);
                } else {
                    single(run[i / 4], xs[0], ys[0], row + 3 * i, true);
                    single(run[i / 4 + 1], xs[1], ys[1], row + 3 * i + 12, true);
                }
            }
            // The few groups past the paired loop store their 12 bytes exactly.
            for (; i + 4 <= columns; i += 4) single(run[i / 4], px + i, py + i, row + 3 * i, false);
            for (; i < columns; ++i) one_pixel(source, px[i], py[i], row + 3 * i);
        }
    }
}

const bool have_avx2 = cpu_has_avx2();

// The vector path's limits hold (W - 6 >= 0 and H - 2 >= 0 as unsigned bounds), and its lane
// offsets multiply 32-bit row numbers by a stride of at most 31 bits.
bool vector_fits(const RenderSource& source) {
    return source.width >= 8 && source.height >= 2 && source.stride <= INT32_MAX;
}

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
        else grey(out);
        // Source space: the next column's position, by addition only.
        x += step_x;
        y += step_y;
    }
}

void render_row(const RenderSource& source, double row_x, double row_y, double step_x, double step_y, uint8_t* row) {
#if defined(__x86_64__)
    if (have_avx2 && vector_fits(source)) {
        uint8_t* const rows[1] = {row};
        render_rows_avx2(source, &row_x, &row_y, 1, step_x, step_y, rows);
        return;
    }
#endif
    render_row_portable(source, row_x, row_y, step_x, step_y, row);
}

void render_four_rows(const RenderSource& source, const double* start_x, const double* start_y, double step_x,
                      double step_y, uint8_t* const* rows) {
#if defined(__x86_64__)
    if (have_avx2 && vector_fits(source)) {
        render_rows_avx2(source, start_x, start_y, 4, step_x, step_y, rows);
        return;
    }
#endif
    for (int r = 0; r < 4; ++r) render_row(source, start_x[r], start_y[r], step_x, step_y, rows[r]);
}

bool render_row_uses_avx2() { return have_avx2; }
