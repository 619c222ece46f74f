// The page and border mask: the paper's brightness tile by tile, and the dark runs along the
// picture's sides that are the scanner's (a lid border or bar square to the picture; for the
// horizontals the lid beyond the paper's edge too), left out of the lanes so that their edges
// are not measured.
// Cost: a 32-bin histogram of every second pixel; a pass over each lane's two ends.
// Assumes: paper is the brightest tenth of a tile; the scanner's borders are square to the picture.
#include "stages.h"
#include "trace.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

namespace stages {

namespace {

// A dark run along a side whose edge moves by less than this many positions over the lanes is
// square to the picture: the scanner's.
constexpr double SQUARE_MOVE = 1.0;

}  // namespace

void in_turn(int32_t count, const Work& work) {
    for (int32_t i = 0; i < count; ++i) work(i);
}

void tile_paper(const Rows& band, int32_t tile, int32_t tiles, int32_t* brightness, const Parallel& parallel) {
    const int32_t width = band.width, rows_count = band.count;
    const int channels = band.channels;
    const uint8_t* const rows = band.data;
    // Tile by tile, shared with idle workers.
    parallel(tiles, [&](int32_t t) {
        // Four histograms taken in turn, so that neighbouring samples of the same brightness
        // (most of a page) do not wait for each other's count; added up after.
        int32_t part[4][32] = {};
        const int32_t start = t * tile, end = std::min(width, (t + 1) * tile);
        const int32_t samples = (end - start + 1) / 2;
        for (int32_t r = 0; r < rows_count; ++r) {
            const uint8_t* p = rows + r * band.row_bytes + (int64_t)start * channels;
            const int64_t step = 2 * (int64_t)channels;
            int32_t i = 0;
            if (channels >= 3) {
                for (; i + 4 <= samples; i += 4, p += 4 * step) {
                    ++part[0][(p[0] + p[1] + p[2]) / 24];
                    ++part[1][(p[step] + p[step + 1] + p[step + 2]) / 24];
                    ++part[2][(p[2 * step] + p[2 * step + 1] + p[2 * step + 2]) / 24];
                    ++part[3][(p[3 * step] + p[3 * step + 1] + p[3 * step + 2]) / 24];
                }
            }
            for (; i < samples; ++i, p += step) ++part[0][(channels >= 3 ? p[0] + p[1] + p[2] : 3 * p[0]) / 24];
        }
        int32_t histogram[32];
        for (int b = 0; b < 32; ++b) histogram[b] = part[0][b] + part[1][b] + part[2][b] + part[3][b];
        const int32_t count = samples * rows_count;
        int32_t above = count / 10, bin = 31;
        for (; bin > 0; --bin) {
            above -= histogram[bin];
            if (above < 0) break;
        }
        brightness[t] = bin * 24 + 12;
    });
}

void band_paper(const int32_t* raw, int32_t tiles, std::vector<double>& out) {
    out.resize((size_t)tiles);
    std::vector<int32_t> b(raw, raw + tiles);
    std::vector<int32_t> distance((size_t)tiles, INT32_MAX);
    for (int32_t t = 0; t < tiles; ++t)
        if (b[t] >= LEAST_PAPER) distance[t] = 0;
    for (int pass = 0; pass < 2; ++pass)
        for (int32_t i = 1; i < tiles; ++i) {
            const int32_t t = pass == 0 ? i : tiles - 1 - i, from = pass == 0 ? t - 1 : t + 1;
            if (distance[from] != INT32_MAX && distance[from] + 1 < distance[t]) {
                distance[t] = distance[from] + 1;
                b[t] = b[from];
            }
        }
    for (int32_t t = 0; t < tiles; ++t) {
        if (distance[t] == INT32_MAX) b[t] = COMMON_PAPER;
    }
    for (int32_t t = 0; t < tiles; ++t) {
        int32_t v = b[t];
        if (t > 0) v = std::max(v, b[t - 1]);
        if (t + 1 < tiles) v = std::max(v, b[t + 1]);
        out[t] = v;
    }
}

void side_runs(const uint16_t* columns, int32_t width, int32_t rows, int32_t margin, int32_t slant, int32_t& left,
               int32_t& right, double& left_at, double& right_at) {
    const int32_t dark = rows - rows / 10;
    left = 0;
    right = width;
    left_at = 0;
    right_at = width;
    if (rows < 2) return;
    while (left < width && columns[left] >= dark) ++left;
    for (int32_t x = left; left > 0 && x < std::min(width, left + margin); ++x)
        if (columns[x] >= dark) {
            while (x < width && columns[x] >= dark) ++x;
            left = x;
        }
    while (right > left && columns[right - 1] >= dark) --right;
    for (int32_t x = right - 1; right < width && x >= std::max(left, right - margin); --x)
        if (columns[x] >= dark) {
            while (x >= left && columns[x] >= dark) --x;
            right = x + 1;
        }
    left_at = left;
    for (int32_t x = left; left > 0 && x < std::min(right, left + slant); ++x) left_at += (double)columns[x] / rows;
    right_at = right;
    for (int32_t x = right - 1; right < width && x >= std::max(left, right - slant); --x)
        right_at -= (double)columns[x] / rows;
}

int leave_out_dark_runs(Lanes& lanes, int32_t margin, bool keep_paper_edges, double* paper_slope) {
    const int32_t width = lanes.length;
    std::vector<int32_t> runs[2];
    std::vector<double> ends[2];
    for (int side = 0; side < 2; ++side) {
        runs[side].resize((size_t)lanes.count);
        ends[side].resize((size_t)lanes.count);
    }
    for (int32_t k = 0; k < lanes.count; ++k)
        side_runs(lanes.data + (size_t)k * width, width, lanes.full[k], margin, lanes.full[k] / 7 + 2, runs[0][k],
                  runs[1][k], ends[0][k], ends[1][k]);
    int left_out = 0;
    double paper_sum = 0;
    int paper_sides = 0;
    const double whole_span = std::fabs(lanes.centre[lanes.count - 1] - lanes.centre[0]);
    for (int side = 0; side < 2; ++side) {
        const std::vector<int32_t>& run = runs[side];
        const std::vector<double>& end = ends[side];
        std::vector<int32_t> with;  // lanes with a run that leaves the page's middle alone
        for (int32_t k = 0; k < lanes.count; ++k)
            if (side == 0 ? run[k] > 0 && run[k] < width / 3 : run[k] < width && run[k] > width - width / 3)
                with.push_back(k);
        if (with.empty()) continue;
        // A straight line through the ends: its slope the median of the slopes between bands half
        // the list apart, its offset the median; the ends within 2 columns of it agree.
        bool page_edge = false;
        const size_t n = with.size(), half = n / 2;
        if (n >= 8) {
            std::vector<double> slopes, offsets;
            for (size_t i = 0; i + half < n; ++i)
                slopes.push_back((end[with[i + half]] - end[with[i]]) /
                                 (lanes.centre[with[i + half]] - lanes.centre[with[i]]));
            std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
            const double b = slopes[slopes.size() / 2];
            for (int32_t k : with) offsets.push_back(end[k] - b * lanes.centre[k]);
            std::nth_element(offsets.begin(), offsets.begin() + n / 2, offsets.end());
            const double a = offsets[n / 2];
            double low = 1e300, high = -1e300;
            size_t agree = 0;
            for (int32_t k : with)
                if (std::fabs(end[k] - (a + b * lanes.centre[k])) <= 2) {
                    ++agree;
                    low = std::min(low, lanes.centre[k]);
                    high = std::max(high, lanes.centre[k]);
                }
            // Slanted: the line moves by more than a column over the agreeing bands.
            page_edge = agree >= 0.8 * n && std::fabs(b) * (high - low) > SQUARE_MOVE;
            if (page_edge && high - low >= 0.5 * whole_span) {
                paper_sum += b;
                ++paper_sides;
            }
            TRACE("side %d: %zu of %zu ends on a line moving %.2f columns\n", side, agree, n, b * (high - low));
        }
        TRACE("side %d: %zu bands with a dark run, %s\n", side, with.size(),
              page_edge ? "the page's edge" : "left out");
        if (page_edge && keep_paper_edges) continue;
        left_out |= 1 << side;
        for (int32_t k : with) {
            uint16_t* columns = lanes.data + (size_t)k * width;
            if (side == 0) {
                const int32_t stop = std::min(width - 1, run[k] + margin);
                std::fill(columns, columns + stop, columns[stop]);
            } else {
                const int32_t start = std::max<int32_t>(0, run[k] - 1 - margin);
                std::fill(columns + start + 1, columns + width, columns[start]);
            }
        }
    }
    if (paper_slope != nullptr) *paper_slope = paper_sides > 0 ? paper_sum / paper_sides : NAN;
    return left_out;
}

}  // namespace stages
