// The angle proposal: the angles of a page's horizontal and vertical lines measured from its
// full-resolution rows while it loads, on worker threads that make no platform call, and the
// rotation and tilt of the review that straighten them.
//
// Angles are in degrees on the screen (rows counted downwards): the horizontals' angle is
// positive when a line's right end is higher; the verticals' angle is positive when a line's
// lower end lies further right. A page turned by r without shear has both angles r.
#pragma once

#include <cstdint>

// What the verticals showed (PageAngles::vertical_evidence): no long vertical edge of the page;
// edges that make no shear (one alone, a photo or a block, a dark margin); edges that disagree
// among themselves; agreeing edges enough (then vertical_found).
constexpr int VERTICALS_NONE = 0, VERTICALS_WEAK = 1, VERTICALS_CONTRADICTED = 2, VERTICALS_FOUND = 3;

// What was measured. A direction without structure enough to be sure of is not found:
// no angle is better than a wrong one.
struct PageAngles {
    bool horizontal_found;
    double horizontal;
    bool vertical_found;
    double vertical;
    // How sure the measurement is, for the proposal's confidence: the horizontals' sweep peak
    // against the sweep's median, the standard error of their fitted angle (degrees), the
    // share of the lanes with edges that lie on the fitted line, how far (degrees) the two
    // halves of those lanes lie apart in angle; what the verticals showed, and whether a long
    // vertical edge leans apart from the horizontals without making a shear. Angles given
    // without these are taken as sure.
    double horizontal_peak = 100;
    double horizontal_error = 0;
    double horizontal_agreeing = 1;
    double horizontal_bend = 0;
    int vertical_evidence = VERTICALS_NONE;
    bool vertical_leaning = false;
};

// The proposal in the review's terms; present is false when nothing could be measured.
// confidence runs from 0 (nothing to go on) to 1 (sure); a page at PROPOSAL_SURE or above may
// be straightened without a person. doubt says in one German phrase why there is no proposal
// or why it is doubtful, and is empty when the proposal is sure.
struct Proposal {
    bool present = false;
    double rotation = 0;
    double tilt = 0;
    double confidence = 0;
    const char* doubt = "";
};

// The confidence from which a proposal needs no person to look at it.
constexpr double PROPOSAL_SURE = 0.8;

// ProposalState{} is the state at start: no proposal loading, measured.
struct ProposalState {
    // The proposal of the picture being loaded (the loader writes it; the review takes it over
    // with the picture).
    Proposal loading_proposal = {};
    // True unless a benchmark clears it to time a load without the proposal: proposal_start
    // then gives no job (not a user setting).
    bool proposal_measured = true;
};

// The one proposal state of the process.
ProposalState& proposal_state();

// The review's rotation and tilt that straighten a page with these angles, the scanner's
// calibration tilt taken into account: rotation = the verticals' angle, and the tilt turns
// the top strip onto the horizontals. Without verticals the page is taken as unsheared; so it
// is when the horizontals are doubtful or not sharp (handwriting, a few lines), which then
// give no shear against verticals that are sure: rotation = the verticals' angle, tilt 0. Its
// confidence and doubt are proposal_confidence's.
Proposal proposal_for(const PageAngles& angles, double calibration_tilt);

// How sure a measurement is, 0 to 1, and why not (one German phrase, "" when sure): the
// horizontals' sweep peak, fit and agreeing lanes, and whether vertical edges that lean apart
// from the horizontals were left without a shear.
double proposal_confidence(const PageAngles& angles, const char** doubt);

struct ProposalJob;

// Starts measuring a picture of width x height pixels whose rows will come in file order,
// the bottom row first, channels bytes per pixel (the first three count, alike). workers
// threads do the work (0: all of it in the calling thread). Null if the memory is lacking; the
// calls below take null as a job that measures nothing.
ProposalJob* proposal_start(int32_t width, int32_t height, int channels, int workers);

// Worker threads on this machine: one per processor it may use, less the caller's, and one at
// least, so that the caller is never held up by the search at the end.
int proposal_workers();

// The next row, in file order. The row is copied; the call returns at once unless every
// band buffer is waiting for a worker.
void proposal_add_row(ProposalJob* job, const uint8_t* row);

// For several readers that fill whole bands side by side: the job's rows in bands of
// proposal_band_height rows (band k holds file rows k * band height onwards; the last band may
// hold fewer); a free band buffer, waiting for one (null when the job takes no rows); then the
// buffer given back filled with band's rows, each channels x width bytes, or unfilled. A reader
// takes its buffer before it picks its band, and bands are picked in file order, so that a band
// waiting for its neighbours never holds the buffer its neighbour needs. Not to be mixed with
// proposal_add_row for one job.
int32_t proposal_bands(const ProposalJob* job);
int32_t proposal_band_height(const ProposalJob* job);
uint8_t* proposal_band_buffer(ProposalJob* job);
void proposal_band_filled(ProposalJob* job, uint8_t* buffer, int32_t band);
void proposal_band_unfilled(ProposalJob* job, uint8_t* buffer);

// After the last row: true once the angles are measured, waiting at most milliseconds.
bool proposal_wait(ProposalJob* job, int milliseconds);

// The angles measured; only after proposal_wait returned true.
PageAngles proposal_angles(const ProposalJob* job);

// Stops the workers (at once when the rows are not complete), waits for them to end and
// frees the job. Null is ignored.
void proposal_stop(ProposalJob* job);

// The whole measurement of a picture held in memory (tests and benchmarks): rows of stride
// bytes in file order, the bottom row first.
PageAngles measure_page(const uint8_t* pixels, int32_t width, int32_t height, int64_t stride, int channels,
                        int workers);
