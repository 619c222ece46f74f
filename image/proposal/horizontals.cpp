// The horizontals' estimate: the slope the row profiles' edges share (text lines, rules, the
// rows of a grid), after the scanner's dark runs along the picture's top and bottom are left out.
// Cost: the slope search on the row profiles, 5 to 40 ms of work on an A4 at 600 dpi.
// Assumes: the page's lines share one slope; where its parts disagree (columns turned a little
// apart) the fit's line through all lanes, weighted by their edges, is the page's compromise.
#include "stages.h"

#include <algorithm>
#include <cmath>

namespace stages {

namespace {

constexpr double MOST_ANGLE = 8.0;      // degrees searched either side of 0
constexpr double LARGEST_ERROR = 0.02;  // degrees, the fit's standard error at most

}  // namespace

SlopeFit estimate_horizontals(Lanes& rows, const Parallel& parallel, const std::atomic<bool>& cancel) {
    if (rows.count == 0) return SlopeFit{};
    leave_out_square_runs(rows, std::max<int32_t>(4, rows.length / 100));
    const double most = std::tan(MOST_ANGLE * RADIANS);
    return find_slope(rows, SearchSettings{1024, 3, 10, LARGEST_ERROR, -most, most}, parallel, cancel);
}

}  // namespace stages
