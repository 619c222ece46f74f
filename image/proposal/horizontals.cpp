// The horizontals' estimate: the slope the row profiles' edges share (text lines, rules, the
// rows of a grid), after the dark runs along the picture's top and bottom (the scanner's
// borders, the lid beyond the paper's edge) are left out.
// Cost: the slope search on the row profiles, 5 to 40 ms of work on an A4 at 600 dpi.
// Assumes: the page's lines share one slope; where its parts disagree (columns turned a little
// apart) the fit's line through all lanes, weighted by their edges, is the page's compromise.
#include "stages.h"

#include <algorithm>
#include <cmath>

namespace stages {

namespace {

constexpr double MOST_ANGLE = 8.0;      // degrees searched either side of 0
constexpr double LARGEST_ERROR = 0.06;  // degrees, the fit's standard error at most (above 0.02 with a doubt)

}  // namespace

SlopeFit estimate_horizontals(Lanes& rows, const Parallel& parallel, const std::atomic<bool>& cancel, double& paper) {
    paper = NAN;
    if (rows.count == 0) return SlopeFit{};
    double paper_slope = NAN;
    leave_out_dark_runs(rows, std::max<int32_t>(4, rows.length / 100), false, &paper_slope);
    // Features at y0 - c tan(h): the slope is -tan(h).
    if (!std::isnan(paper_slope)) paper = -std::atan(paper_slope) * DEGREES;
    const double most = std::tan(MOST_ANGLE * RADIANS);
    return find_slope(rows, SearchSettings{1024, 3, 10, LARGEST_ERROR, -most, most}, parallel, cancel);
}

}  // namespace stages
