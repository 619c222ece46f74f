// The angle proposal's measurement as a chain of stages over plain arrays, each of which can be
// tried alone on a small fixture:
//   1. page and border mask (mask.cpp): the paper's brightness, and the dark runs along the
//      picture's sides that are the scanner's;
//   2. line features (features.cpp): the ink counted into the lanes, row and column profiles;
//   3. the horizontals' estimate (search.cpp, horizontals.cpp): the slope the row profiles'
//      edges share, and how sure that is;
//   4. the verticals' estimate (verticals.cpp): the page's own long vertical edges one by one,
//      and whether they make a shear;
//   5. the decision (proposal.cpp: proposal_for, with proposal_confidence): rotation, tilt,
//      confidence, doubt, from the angles and the quality the stages report in PageAngles.
// The job in image/proposal/proposal.cpp feeds stages 1 and 2 band by band on its workers while
// the picture loads, then runs 3, 4 and 5 once the last band is in.
//
// Angles are in degrees on the screen, as in image/proposal/proposal.h; slopes are their tangents.
#pragma once

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace stages {

// Degrees and radians with pi taken as 3.1415926535, as everywhere in the program.
constexpr double RADIANS = 3.1415926535 / 180;
constexpr double DEGREES = 180 / 3.1415926535;

// Verticals this far from the horizontals at most (a page sheared further is not a scan).
constexpr double MOST_SHEAR = 2.0;

using Work = std::function<void(int32_t)>;
// Items 0 .. count - 1 of a work, each once, in any order, returning when all are done: the job
// shares them with its idle workers; in_turn does them one after another.
using Parallel = std::function<void(int32_t count, const Work& work)>;
void in_turn(int32_t count, const Work& work);

// Rows of a picture as they are held: count rows of row_bytes, channels bytes per pixel (the
// first three count, alike; one channel is grey).
struct Rows {
    const uint8_t* data;
    int32_t count;
    int64_t row_bytes;
    int32_t width;
    int channels;
};

// One set of lanes: count lanes of length positions, lane i at data + i * length, centred at
// centre[i] in the other direction (in order of their centres, rising or falling); full[i] is
// the count that means "ink all across the lane" (its thickness in pixels).
struct Lanes {
    uint16_t* data;
    int32_t count;
    int32_t length;
    std::vector<double> centre;
    std::vector<int32_t> full;
};

// ---------------------------------------------------------------------------------------------
// 1. Page and border mask.
// Cost: a 32-bin histogram of every second pixel, and a pass over each lane's ends. Assumes the
// paper is the brightest tenth of a tile, and that what is dark along a side and square to the
// picture (or on no straight line) is the scanner's, while a paper edge is slanted as the page.

// Paper is brighter than 140 of 255 (in sums of three channels); where none is found, 200.
constexpr int32_t LEAST_PAPER = 3 * 140, COMMON_PAPER = 3 * 200;

// The paper's brightness in each of tiles tiles tile columns wide across one band of rows, in
// sums of three channels: the 90th percentile of every second pixel.
void tile_paper(const Rows& rows, int32_t tile, int32_t tiles, int32_t* brightness, const Parallel& parallel);

// A band's paper per tile from its tiles' brightness: a tile darker than paper can be (a lid
// border, a dark photo) takes the nearest paper tile's (none: COMMON_PAPER), so that it is ink
// as far as it is dark; then the largest of each tile and its two neighbours (a tile inside a
// heading or a rule takes its neighbours' paper).
void band_paper(const int32_t* brightness, int32_t tiles, std::vector<double>& paper);

// The dark runs along either end of one lane (counts of ink per position, rows = full count):
// the positions from the end that are ink in nearly every row, continued past a gap up to
// margin wide into the next dark position (a bar beside a border). left: the first position
// past the run at the start (0 without one); right: the first of the run at the end (the
// lane's length without one). left_at, right_at: the run's edge to a fraction of a position,
// the partly dark positions up to slant beyond it counted in.
void side_runs(const uint16_t* counts, int32_t length, int32_t rows, int32_t margin, int32_t slant, int32_t& left,
               int32_t& right, double& left_at, double& right_at);

// The dark runs along both ends of the lanes, left out where they are the scanner's: their
// counts are made flat from the end to margin past the run, so that no edge of theirs is
// measured. A run whose ends lie on one straight line slanted by more than a position over the
// lanes is a paper edge: it stays when keep_paper_edges is set (the verticals, where both of
// the paper's sides are evidence of shear), and goes too otherwise (the horizontals, which are
// the print's: a print may lie crooked on its paper). Returns which ends were left out (1:
// start, 2: end); paper_slope, when given, the slope of the paper edges (end position against
// lane centre) over half the lanes' span or more, NaN without one.
int leave_out_dark_runs(Lanes& lanes, int32_t margin, bool keep_paper_edges, double* paper_slope = nullptr);

// ---------------------------------------------------------------------------------------------
// 2. Line features.
// Cost: a few operations per pixel (a sum, a compare, two additions), vectorised. Assumes ink is
// darker than 0.72 of the paper around it, and that the paper's brightness changes smoothly
// (interpolated between tile centres and band middles, so that no tile or band boundary, which
// lies at 0 degrees, becomes an edge).

// The paper of a band and of its neighbours (null where there is none) with the file rows of
// their middles.
struct BandPaper {
    const std::vector<double>* own;
    const std::vector<double>* below;  // the band before in file order
    const std::vector<double>* above;
    double own_middle, below_middle, above_middle;
};

// Counts one band's ink: for each of its rows (file rows first_row onwards, screen row
// y = height - 1 - file row) into row_profiles (lane s, row y at s * height + y; lanes lane_width
// wide, the last one narrower), and for each column into columns (width counts, zeroed here).
void count_band_ink(const Rows& rows, int32_t first_row, int32_t height, int32_t tile, int32_t tiles,
                    const BandPaper& paper, int32_t lane_width, int32_t lanes, uint16_t* row_profiles,
                    uint16_t* columns, const Parallel& parallel);

// ---------------------------------------------------------------------------------------------
// 3. The horizontals' estimate (and the search the verticals' estimate shares).
// Cost: a sweep over +-8 degrees of lanes summed in bins, a finer sweep, then a few passes of a
// cross-correlation of each lane's edges against the rest: 5 to 40 ms on an A4 at 600 dpi.
// Assumes the lines share one slope across the page, each lane's features shifted by its centre
// times that slope; lanes that do not (a neighbouring page, a photo, notes) are outliers.

struct SearchSettings {
    int32_t sweep_bins;    // bins along a lane in the first sweep
    int32_t edge_scale;    // positions either side of an edge in the fit
    int32_t least_share;   // at least lanes / least_share lanes (and 8) agree
    double largest_error;  // degrees, the fit's standard error at most
    double low, high;      // slopes searched
};

// What a search found, and how sure it is: found, the slope, the sweep's peak against its
// median, the fit's standard error (degrees), the share of lanes with edges that agree with
// the fitted line, the share of the lanes' span they cover, and how far (degrees) the slopes
// of the two halves of the agreeing lanes lie apart.
struct SlopeFit {
    bool found = false;
    double slope = 0;
    double peak = 0;
    double error = 0;
    double agreeing = 0;
    double spread = 0;
    double bend = 0;
};

SlopeFit find_slope(const Lanes& lanes, const SearchSettings& settings, const Parallel& parallel,
                    const std::atomic<bool>& cancel);

// The horizontals from the row profiles (lanes across the picture, rows along them), the dark
// runs along the top and bottom left out first (the lanes are changed). paper: the angle of
// the paper's top or bottom edge against the lid (degrees, as the horizontals), NaN where none
// shows.
SlopeFit estimate_horizontals(Lanes& rows, const Parallel& parallel, const std::atomic<bool>& cancel, double& paper);

// ---------------------------------------------------------------------------------------------
// 4. The verticals' estimate.
// Cost: the search of stage 3 on the column profiles, then each long edge followed band by band
// near a few slopes: about a pass over the column profiles per slope. Assumes a page's own
// verticals are long, straight and thin or bound paper on both sides (rules, frames, the edges
// of columns), that a paper edge is dark beyond it to the picture's side, and that a block dark
// on one side (a photo, a dark margin) says nothing about shear.

enum class EdgeKind { CONTENT, PAPER, BLOCK };

// One long vertical edge: where it crosses the picture's middle row, its angle, the share of
// the bands it is found in, the share of the bands' span those cover, the scatter of its
// positions about its line (pixels), its kind, +1 where ink lies to its right, -1 left, and how
// far it moves across within a band (pixels: the edge of a few lines in a band, slanted, lies
// where they happen to fall).
struct VerticalEdge {
    double position;
    double angle;
    double coverage;
    double span;
    double scatter;
    EdgeKind kind;
    int dark_side;
    double slant = 0;
};

// What the verticals say: NONE, no long vertical edge of the page; WEAK, edges that make no
// shear (one alone, blocks, edges that lean apart from the horizontals without support);
// CONTRADICTED, edges that disagree among themselves; FOUND, agreeing edges enough.
enum class VerticalEvidence { NONE, WEAK, CONTRADICTED, FOUND };

struct VerticalEstimate {
    VerticalEvidence evidence = VerticalEvidence::NONE;
    double angle = 0;      // when FOUND
    int agreeing = 0;      // edges behind it
    bool leaning = false;  // an edge leans apart from the horizontals (by more than a tenth of a degree)
    std::vector<VerticalEdge> edges;
};

// The long vertical edges of column profiles (lanes down the picture, columns along them) near
// the slope of the horizontals (unsheared) and near search's slope (when found).
std::vector<VerticalEdge> vertical_edges(const Lanes& columns, double horizontal, const SlopeFit& search,
                                         const Parallel& parallel);

// The decision on the verticals from their edges: the largest group of agreeing edges counts
// when it holds two page edges (or one and a paper edge, or both paper edges) and no long
// page edge disagrees with it; search's slope gives the angle when it lies in the group. A
// paper edge tells the paper's shear: where the paper's top or bottom shows (paper, degrees;
// NaN where not), its angle is taken against that edge's, not against the print's (a print
// may lie crooked on its paper).
VerticalEstimate judge_verticals(std::vector<VerticalEdge> edges, double horizontal, const SlopeFit& search,
                                 double paper = NAN);

// The verticals' search, which needs no horizontals and so may run beside theirs: the scanner's
// dark runs along the sides left out (the lanes are changed), then the slope search.
SlopeFit search_verticals(Lanes& columns, const Parallel& parallel, const std::atomic<bool>& cancel);

// The rest, once the horizontals (and the paper's top or bottom edge, NaN without) are known:
// the edges and the decision.
VerticalEstimate finish_verticals(const Lanes& columns, double horizontal, SlopeFit search, const Parallel& parallel,
                                  double paper = NAN);

// The whole stage: search_verticals, then finish_verticals.
VerticalEstimate estimate_verticals(Lanes& columns, double horizontal, const Parallel& parallel,
                                    const std::atomic<bool>& cancel, double paper = NAN);

}  // namespace stages
