// Line features: the ink of each band counted into the row profiles (per lane across, per row)
// and the column profiles (per band, per column), the lanes that the searches align.
// Cost: a few operations per pixel (a sum of channels, a compare, two additions), vectorised.
// Assumes: ink is darker than 0.72 of the paper around it, and the paper's brightness changes
// smoothly (interpolated between tile centres and band middles, so that no tile or band
// boundary, which lies at 0 degrees, becomes an edge).
#include "stages.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <vector>

namespace stages {

namespace {

// The pixels of a run darker than their limits (sums and limits both below 2^15): each adds one
// to its column's count; returns how many.
int32_t count_ink(const uint16_t* sums, const int16_t* limits, uint16_t* columns, int32_t n) {
    int32_t count = 0, x = 0;
#if defined(__SSE2__)
    // Eight at a time: a dark pixel's mask is -1, taken off its column's count and the tally's,
    // whose 16-bit lanes are added up every 2^15 pixels, before they could overflow.
    while (x + 8 <= n) {
        const int32_t stop = std::min(n - 7, x + (1 << 15));
        __m128i tally = _mm_setzero_si128();
        for (; x < stop; x += 8) {
            const __m128i sum = _mm_loadu_si128((const __m128i*)(sums + x));
            const __m128i dark = _mm_cmplt_epi16(sum, _mm_loadu_si128((const __m128i*)(limits + x)));
            _mm_storeu_si128((__m128i*)(columns + x),
                             _mm_sub_epi16(_mm_loadu_si128((const __m128i*)(columns + x)), dark));
            tally = _mm_sub_epi16(tally, dark);
        }
        alignas(16) uint16_t lanes[8];
        _mm_store_si128((__m128i*)lanes, tally);
        for (int i = 0; i < 8; ++i) count += lanes[i];
    }
#endif
    for (; x < n; ++x) {
        const int32_t dark = (int32_t)sums[x] < limits[x] ? 1 : 0;
        columns[x] = (uint16_t)(columns[x] + dark);
        count += dark;
    }
    return count;
}

}  // namespace

void count_band_ink(const Rows& band_rows, int32_t first_row, int32_t height, int32_t tile, int32_t tiles,
                    const BandPaper& paper, int32_t lane_width, int32_t lanes, uint16_t* row_profiles,
                    uint16_t* band_columns, const Parallel& parallel) {
    const int32_t width = band_rows.width, rows_count = band_rows.count;
    const int channels = band_rows.channels;
    const uint8_t* const rows = band_rows.data;
    const std::vector<double>& own = *paper.own;
    // The band's rows a few at a time, shared with idle workers: each share counts its ink
    // into its own column counts, added up after.
    constexpr int32_t SHARE_ROWS = 16;
    const int32_t shares = (rows_count + SHARE_ROWS - 1) / SHARE_ROWS;
    std::vector<std::vector<uint16_t>> share_columns((size_t)shares);
    parallel(shares, [&](int32_t share) {
        std::vector<double> row_paper(tiles);
        // The ink limits fit in 16 bits: the paper is at most 31 * 24 + 12 in sums of three channels.
        std::vector<int16_t> limit((size_t)width);
        std::vector<uint16_t> sums((size_t)width);
        std::vector<uint16_t>& columns = share_columns[(size_t)share];
        columns.assign((size_t)width, 0);
        for (int32_t r = share * SHARE_ROWS; r < std::min(rows_count, (share + 1) * SHARE_ROWS); ++r) {
            const int32_t file_row = first_row + r;
            const int32_t y = height - 1 - file_row;
            // Down: between this band's middle and the nearer neighbour's.
            const double here = paper.own_middle;
            const std::vector<double>* other = nullptr;
            double w = 0;
            if (file_row < here && paper.below != nullptr) {
                other = paper.below;
                w = (here - file_row) / (here - paper.below_middle);
            } else if (file_row > here && paper.above != nullptr) {
                other = paper.above;
                w = (file_row - here) / (paper.above_middle - here);
            }
            for (int32_t t = 0; t < tiles; ++t) row_paper[t] = other ? own[t] + w * ((*other)[t] - own[t]) : own[t];
            // Across: between tile centres (tile t's centre at t * tile + (tile - 1) / 2), stepped
            // by addition. The whole spans between two centres are stepped four at a time, side by
            // side (the same additions in the same order in each, so the same limits), as each
            // addition waits for the one before.
            const int32_t first_centre = (tile - 1) / 2;
            int32_t whole_spans = 0;
            while (whole_spans + 1 < tiles && first_centre + (whole_spans + 1) * tile <= width) ++whole_spans;
            int32_t spans_done = 0;
            for (; spans_done + 4 <= whole_spans; spans_done += 4) {
                const int32_t t = spans_done;
                double b0 = row_paper[t], b1 = row_paper[t + 1], b2 = row_paper[t + 2], b3 = row_paper[t + 3];
                const double step0 = (row_paper[t + 1] - row_paper[t]) / tile,
                             step1 = (row_paper[t + 2] - row_paper[t + 1]) / tile,
                             step2 = (row_paper[t + 3] - row_paper[t + 2]) / tile,
                             step3 = (row_paper[t + 4] - row_paper[t + 3]) / tile;
                int16_t* __restrict const into = limit.data() + first_centre + t * tile;
                for (int32_t i = 0; i < tile; ++i) {
                    into[i] = (int16_t)(int32_t)(b0 * 0.72);
                    into[tile + i] = (int16_t)(int32_t)(b1 * 0.72);
                    into[2 * tile + i] = (int16_t)(int32_t)(b2 * 0.72);
                    into[3 * tile + i] = (int16_t)(int32_t)(b3 * 0.72);
                    b0 += step0;
                    b1 += step1;
                    b2 += step2;
                    b3 += step3;
                }
            }
            for (int32_t x = 0; x < width;) {
                if (x == first_centre && spans_done > 0) x += spans_done * tile;  // stepped above
                if (x >= width) break;
                const int32_t t = x < first_centre ? -1 : std::min(tiles - 1, (x - first_centre) / tile);
                const int32_t end = t < 0           ? std::min(width, first_centre)
                                    : t + 1 < tiles ? std::min(width, first_centre + (t + 1) * tile)
                                                    : width;
                double b = t < 0 ? row_paper[0] : row_paper[t];
                double step = 0;
                if (t >= 0 && t + 1 < tiles) {
                    step = (row_paper[t + 1] - row_paper[t]) / tile;
                    b += step * (x - (first_centre + t * tile));
                }
                for (; x < end; ++x, b += step) limit[x] = (int16_t)(int32_t)(b * 0.72);
            }
            const uint8_t* p = rows + r * band_rows.row_bytes;
            // The pixels' sums first, then the ink counted into the columns and the slabs.
            if (channels == 3) {
                for (int32_t x = 0; x < width; ++x) sums[x] = (uint16_t)(p[3 * x] + p[3 * x + 1] + p[3 * x + 2]);
            } else {
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t* q = p + (int64_t)x * channels;
                    sums[x] = (uint16_t)(channels >= 3 ? q[0] + q[1] + q[2] : 3 * q[0]);
                }
            }
            for (int32_t s = 0; s < lanes; ++s) {
                const int32_t start = s * lane_width, end = std::min(width, (s + 1) * lane_width);
                row_profiles[(size_t)s * height + y] = (uint16_t)count_ink(sums.data() + start, limit.data() + start,
                                                                           columns.data() + start, end - start);
            }
        }
    });
    std::fill(band_columns, band_columns + width, (uint16_t)0);
    for (const std::vector<uint16_t>& part : share_columns)
        for (int32_t x = 0; x < width; ++x) band_columns[x] = (uint16_t)(band_columns[x] + part[x]);
}

}  // namespace stages
