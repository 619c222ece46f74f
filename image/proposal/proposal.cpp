// The angle proposal, measured from a picture's full-resolution rows as they are loaded.
//
// Spaces: picture pixels, x to the right and y downwards (file row f is y = height - 1 - f).
// Two sets of lanes summarise the picture while it loads, filled band by band by the workers:
//   - row profiles: the picture cut into about LANES vertical slabs; slab s holds, for every
//     row y, how many of its pixels are ink. A horizontal line y = y0 - x tan(h) shows in slab
//     s (centre c_s = slab middle - width / 2) at y0 - c_s tan(h), smeared over the slab's
//     width symmetrically about that point, so the slab's centre carries no bias.
//   - column profiles: the picture cut into about BANDS horizontal bands; band k holds, for
//     every column x, how many of its pixels are ink. A vertical line x = x0 + y tan(v) shows
//     in band k (centre c_k = band middle - height / 2) at x0 + c_k tan(v).
// Ink: darker than 0.72 of the paper's brightness there. The brightness is the 90th percentile
// of a tile a band high and a few slabs wide, the largest of it and its two neighbours across
// (a tile inside a heading or rule takes its neighbours' paper), interpolated between tile
// centres and band middles so that no tile or band boundary becomes an edge. A tile darker
// than paper can be (a scanner-lid border, a dark photo) takes the paper of the nearest tile
// with paper in its band, so that such a region is ink and has edges only where it ends.
//
// For each set the slope m (feature position = t0 + c * m) is searched in three stages:
//   1. sweep: lanes summed in bins of r positions (1024 bins along a lane for the horizontals,
//      256 for the verticals, whose bins must even out the stems of letters), shifted by whole
//      bins, over +-MOST_ANGLE in steps that move the outermost lane by one bin; the score is
//      the sum of squares of the differences of the summed profile (sharp edges align only at
//      the right slope). Accurate to half a step (0.1 to 0.2 degree).
//   2. the same with bins of r / 2 over three steps of stage 1 around its best: accurate to
//      about a pixel at the outermost lane.
//   3. per lane, the offset of its profile's edges (the difference of the few positions after
//      and before) against the sum of all the other lanes' (cross-correlation over +-4 positions,
//      the peak refined by a parabola), then a weighted straight-line fit of offset against lane
//      centre with outliers dropped (a neighbouring page, a photo, marginal notes). Its slope
//      corrects m; passes are repeated, as the parabola leaves part of the correction, until
//      the correction is below 0.0003 degree (a fit that does not settle finds nothing). The
//      offsets are good to a few tenths of a pixel, so over a page width the angle is good to
//      about 0.001 to 0.005 degree on printed text.
// Before the verticals' search, dark runs along the picture's sides that are the scanner's (a
// bar or a lid border square to its columns, a bar beside a border) are made flat in the column
// profiles; a lid's inner edge that is slanted as a turned page is stays: it is the paper's edge.
// A direction counts as found only when the sweep's peak stands out from the sweep's median,
// enough lanes over enough of the page agree on one straight line, the fit settles and its
// standard error is small (see the acceptance constants).
//
// Costs, A4 at 600 dpi: the lanes a few operations per pixel, spread over the workers while
// the picture loads; each search 5 to 40 ms of work, shared with idle workers. Memory: two
// bytes per slab and row and per band and column (about 2 MB), and a few bands of rows.
#include "proposal.h"

#include "../workers.h"

#include <pthread.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

// Built with -DPROPOSAL_TRACE, the searches tell on standard error how they went.
#ifdef PROPOSAL_TRACE
#include <cstdio>
#define TRACE(...) fprintf(stderr, __VA_ARGS__)
#else
#define TRACE(...)
#endif

namespace {

// Degrees and radians with pi taken as 3.1415926535, as everywhere in the program.
constexpr double RADIANS = 3.1415926535 / 180;
constexpr double DEGREES = 180 / 3.1415926535;

constexpr int32_t LANES = 128;           // slabs of the row profiles, about
constexpr int32_t BANDS = 64;            // bands of the column profiles, about: taller, to
                                         // hold a few lines of text each
constexpr int32_t SMALLEST_SIDE = 64;    // below this nothing is measured
// Bins along a lane in the sweep: the verticals' bins span a few letters, so that the stems of
// letters, different in every band, even out and the edges of columns and rules stand out.
constexpr int32_t HORIZONTAL_BINS = 1024, VERTICAL_BINS = 256;
constexpr int32_t HORIZONTAL_EDGE = 3;
constexpr double MOST_ANGLE = 8.0;       // degrees searched either side of 0
constexpr double MOST_SHEAR = 2.0;       // verticals this far from the horizontals at most
constexpr int MOST_WORKERS = 32;
// A dark run along a side whose edge moves by less than this many columns over the page is
// square to the picture: the scanner's.
constexpr double SQUARE_MOVE = 1.0;
// Paper is brighter than 140 of 255 (in sums of three channels); where none is found, 200.
constexpr int32_t LEAST_PAPER = 3 * 140, COMMON_PAPER = 3 * 200;
// Band buffers beyond the first three: room for the bands of an A3 page at 1200 dpi that its
// readers and workers have in hand at once (with half of it, they waited for buffers).
constexpr int64_t BUFFER_BYTES = 128 << 20;

// Acceptance of a direction (see the top of the file).
constexpr double LEAST_PEAK_RATIO = 1.6;
constexpr double LEAST_CORRELATION = 0.2;
constexpr double LARGEST_ERROR = 0.02;   // degrees, standard error of the fitted angle (half
                                         // that for the verticals, which need a fifth of the
                                         // bands to agree where the horizontals need a tenth)
constexpr double LEAST_SPREAD = 0.35;    // of the lanes' span, covered by the agreeing lanes

// A share of a search's work (angles of a sweep, lanes of a fit) that idle workers help with:
// items are taken by number until none is left.
struct Batch {
    const std::function<void(int32_t)>* work;
    int32_t count;
    std::atomic<int32_t> next{0};
    int helpers = 0;  // queued or running tasks that still hold the batch (under the job's lock)
};

struct Task {
    // A band's rows go through BRIGHTNESS, then INK once its neighbours' brightness is known.
    enum Kind { BRIGHTNESS, INK, HORIZONTAL, VERTICAL, HELP } kind;
    int buffer;
    int32_t band;
    int32_t rows;
    Batch* batch;
};

}  // namespace

struct ProposalJob {
    int32_t width = 0, height = 0;
    int channels = 3;
    int64_t row_bytes = 0;
    bool measurable = false;
    int32_t lane_width = 1, lanes = 0;    // row profiles: lanes x height
    int32_t band_height = 1, bands = 0;   // column profiles: bands x width
    // Every cell is written by its band before the search reads it: no zeroing up front.
    std::unique_ptr<uint16_t[]> row_profiles;     // slab s, row y at s * height + y
    std::unique_ptr<uint16_t[]> column_profiles;  // band k, column x at k * width + x

    std::unique_ptr<uint8_t[]> buffer_memory;  // band buffers, band_height rows each
    int32_t tiles = 0;
    std::vector<int32_t> brightness;      // band k, tile t at k * tiles + t
    std::vector<char> brightness_known;   // per band
    std::vector<int> band_buffer;         // per band: its buffer, -1 once measured
    std::vector<int32_t> band_rows;       // per band
    std::vector<int32_t> side_left, side_right;  // per band: the dark runs along the sides
    std::vector<double> side_left_at, side_right_at;  // the same to a fraction of a column
    std::vector<int> free_buffers;
    int filling = -1;
    int32_t rows_in = 0, rows_in_band = 0;

    std::mutex lock;
    std::mutex measuring;  // without workers: the caller measuring bands
    std::condition_variable work_ready, buffer_free, done, helped;
    std::vector<Task> tasks;
    int idle = 0;  // workers waiting for a task
    int32_t bands_done = 0;
    int estimates_done = 0;
    bool finished = false;
    bool stopping = false;
    std::atomic<bool> cancel{false};
    PageAngles angles{};

    pthread_t threads[MOST_WORKERS];
    int thread_count = 0;
};

namespace {

uint8_t* buffer_at(ProposalJob& job, int buffer) {
    return job.buffer_memory.get() + (int64_t)buffer * job.band_height * job.row_bytes;
}

void drain(Batch& batch) {
    for (int32_t i; (i = batch.next.fetch_add(1)) < batch.count;) (*batch.work)(i);
}

// work(0) .. work(count - 1), each once, shared with the idle workers; returns when all are
// done. The items must not depend on each other's order.
void parallel(ProposalJob& job, int32_t count, const std::function<void(int32_t)>& work) {
    Batch batch;
    batch.work = &work;
    batch.count = count;
    if (job.thread_count > 1 && count > 1) {
        // Only workers waiting for work are asked: waking the busy ones would cost more than
        // their help brings while the bands keep every worker busy.
        std::lock_guard<std::mutex> hold(job.lock);
        const int helpers = std::min<int32_t>(job.idle, count - 1);
        for (int h = 0; h < helpers; ++h) {
            job.tasks.push_back(Task{Task::HELP, -1, 0, 0, &batch});
            job.work_ready.notify_one();
        }
        batch.helpers = helpers;
    }
    drain(batch);
    std::unique_lock<std::mutex> hold(job.lock);
    // Help not yet taken is not needed any more.
    for (size_t i = job.tasks.size(); i-- > 0;)
        if (job.tasks[i].batch == &batch) {
            job.tasks.erase(job.tasks.begin() + (ptrdiff_t)i);
            --batch.helpers;
        }
    job.helped.wait(hold, [&] { return batch.helpers == 0; });
}

// Columns past a dark run along a side that go with it: the gap to a bar beside it, and the
// slant of a page's edge within a band.
int32_t side_margin(const ProposalJob& job) { return std::max<int32_t>(4, job.width / 100 + job.band_height / 7); }

// Columns per brightness tile.
int32_t tile_width(const ProposalJob& job) { return std::max<int32_t>(64, 4 * job.lane_width); }

// The paper's brightness in each tile of one band (file rows band * band_height .. + rows - 1),
// in sums of three channels: the 90th percentile of every second pixel.
void measure_brightness(ProposalJob& job, const uint8_t* rows, int32_t band, int32_t rows_count) {
    const int32_t width = job.width, tile = tile_width(job);
    const int channels = job.channels;
    int32_t* brightness = job.brightness.data() + (size_t)band * job.tiles;
    // Tile by tile, shared with idle workers.
    parallel(job, job.tiles, [&](int32_t t) {
        // Four histograms taken in turn, so that neighbouring samples of the same brightness
        // (most of a page) do not wait for each other's count; added up after.
        int32_t part[4][32] = {};
        const int32_t start = t * tile, end = std::min(width, (t + 1) * tile);
        const int32_t samples = (end - start + 1) / 2;
        for (int32_t r = 0; r < rows_count; ++r) {
            const uint8_t* p = rows + r * job.row_bytes + (int64_t)start * channels;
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

// The dark runs along either side of the picture in one band's column counts (a scanner-lid
// border, a scanner's bar, the shadow of a binding): the columns from the picture's edge that
// are ink in nearly every row, continued past a gap up to margin wide into the next dark column
// (a bar beside the border). left: the first column past the left run (0 without one); right:
// the first column of the right run (width without one). left_at, right_at: where the run's
// edge lies on average over the band's rows, the partly dark columns beyond it counted in.
void side_runs(const std::vector<uint16_t>& columns, int32_t rows, int32_t margin, int32_t slant, int32_t& left,
               int32_t& right, double& left_at, double& right_at) {
    const int32_t width = (int32_t)columns.size(), dark = rows - rows / 10;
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
            _mm_storeu_si128((__m128i*)(columns + x), _mm_sub_epi16(_mm_loadu_si128((const __m128i*)(columns + x)), dark));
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

// The ink counts of one band, once the brightness of it and its neighbours is known. The
// paper's brightness at a pixel is interpolated between tile centres across and band middles
// down, so that no tile or band boundary, which lies at 0 degrees, becomes an edge of the ink.
void measure_ink(ProposalJob& job, const uint8_t* rows, int32_t band, int32_t rows_count) {
    const int32_t width = job.width, tile = tile_width(job), tiles = job.tiles;
    const int channels = job.channels;
    // Per band, the paper's brightness in each tile: a tile darker than paper can be (a lid
    // border, a dark photo) takes the nearest paper tile's of its band (a band without paper
    // a common paper's), so that it is ink as far as it is dark; then the largest of each tile
    // and its two neighbours across.
    auto paper = [&](int32_t k, std::vector<double>& out) {
        const int32_t* raw = job.brightness.data() + (size_t)k * tiles;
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
    };
    auto middle = [&](int32_t k) {
        const int32_t end = std::min(job.height, (k + 1) * job.band_height);
        return (k * job.band_height + end - 1) * 0.5;
    };
    std::vector<double> own(tiles), below(tiles), above(tiles);
    paper(band, own);
    if (band > 0) paper(band - 1, below);
    if (band + 1 < job.bands) paper(band + 1, above);
    // The band's rows a few at a time, shared with idle workers: each share counts its ink
    // into its own column counts, added up after.
    constexpr int32_t SHARE_ROWS = 16;
    const int32_t shares = (rows_count + SHARE_ROWS - 1) / SHARE_ROWS;
    std::vector<std::vector<uint16_t>> share_columns((size_t)shares);
    parallel(job, shares, [&](int32_t share) {
        std::vector<double> row_paper(tiles);
        // The ink limits fit in 16 bits: the paper is at most 31 * 24 + 12 in sums of three channels.
        std::vector<int16_t> limit((size_t)width);
        std::vector<uint16_t> sums((size_t)width);
        std::vector<uint16_t>& columns = share_columns[(size_t)share];
        columns.assign((size_t)width, 0);
        for (int32_t r = share * SHARE_ROWS; r < std::min(rows_count, (share + 1) * SHARE_ROWS); ++r) {
            const int32_t file_row = band * job.band_height + r;
            const int32_t y = job.height - 1 - file_row;
            // Down: between this band's middle and the nearer neighbour's.
            const double here = middle(band);
            const std::vector<double>* other = nullptr;
            double w = 0;
            if (file_row < here && band > 0) {
                other = &below;
                w = (here - file_row) / (here - middle(band - 1));
            } else if (file_row > here && band + 1 < job.bands) {
                other = &above;
                w = (file_row - here) / (middle(band + 1) - here);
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
                const double step0 = (row_paper[t + 1] - row_paper[t]) / tile, step1 = (row_paper[t + 2] - row_paper[t + 1]) / tile,
                             step2 = (row_paper[t + 3] - row_paper[t + 2]) / tile, step3 = (row_paper[t + 4] - row_paper[t + 3]) / tile;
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
                const int32_t end = t < 0 ? std::min(width, first_centre) : t + 1 < tiles ? std::min(width, first_centre + (t + 1) * tile) : width;
                double b = t < 0 ? row_paper[0] : row_paper[t];
                double step = 0;
                if (t >= 0 && t + 1 < tiles) {
                    step = (row_paper[t + 1] - row_paper[t]) / tile;
                    b += step * (x - (first_centre + t * tile));
                }
                for (; x < end; ++x, b += step) limit[x] = (int16_t)(int32_t)(b * 0.72);
            }
            const uint8_t* p = rows + r * job.row_bytes;
            // The pixels' sums first, then the ink counted into the columns and the slabs.
            if (channels == 3) {
                for (int32_t x = 0; x < width; ++x) sums[x] = (uint16_t)(p[3 * x] + p[3 * x + 1] + p[3 * x + 2]);
            } else {
                for (int32_t x = 0; x < width; ++x) {
                    const uint8_t* q = p + (int64_t)x * channels;
                    sums[x] = (uint16_t)(channels >= 3 ? q[0] + q[1] + q[2] : 3 * q[0]);
                }
            }
            uint16_t* const profiles = job.row_profiles.get();
            for (int32_t s = 0; s < job.lanes; ++s) {
                const int32_t start = s * job.lane_width, end = std::min(width, (s + 1) * job.lane_width);
                profiles[(size_t)s * job.height + y] =
                    (uint16_t)count_ink(sums.data() + start, limit.data() + start, columns.data() + start, end - start);
            }
        }
    });
    std::vector<uint16_t> columns((size_t)width, 0);
    for (const std::vector<uint16_t>& part : share_columns)
        for (int32_t x = 0; x < width; ++x) columns[x] = (uint16_t)(columns[x] + part[x]);
    side_runs(columns, rows_count, side_margin(job), rows_count / 7 + 2, job.side_left[band], job.side_right[band],
              job.side_left_at[band], job.side_right_at[band]);
    memcpy(job.column_profiles.get() + (size_t)band * width, columns.data(), (size_t)width * 2);
}

// One set of lanes: count lanes of length positions, lane i at data + i * length, centred
// at centre[i] in the other direction.
struct Lanes {
    const uint16_t* data;
    int32_t count;
    int32_t length;
    std::vector<double> centre;
};

struct SlopeFit {
    bool found;
    double slope;
};

// The score of slope m on lanes summed in bins (stage 1 and 2): lane shifted by whole bins,
// positions beyond a lane's ends taking its end values (so an end is no edge).
double score_binned(const std::vector<int32_t>& binned, int32_t count, int32_t bins, const std::vector<double>& centre,
                    double bin_slope, std::vector<int64_t>& sum) {
    sum.assign((size_t)bins, 0);
    for (int32_t s = 0; s < count; ++s) {
        const int32_t* lane = binned.data() + (size_t)s * bins;
        const int64_t shift = (int64_t)std::lround(centre[s] * bin_slope);
        // Positions t + shift before the lane's start take its first value, beyond its end
        // its last; in between the lane is added as it is.
        const int64_t first = std::min<int64_t>(bins, std::max<int64_t>(0, -shift));
        const int64_t last = std::max<int64_t>(first, std::min<int64_t>(bins, bins - shift));
        int64_t* out = sum.data();
        for (int64_t t = 0; t < first; ++t) out[t] += lane[0];
        const int32_t* from = lane + (first + shift);
        for (int64_t t = first; t < last; ++t) out[t] += from[t - first];
        for (int64_t t = last; t < bins; ++t) out[t] += lane[bins - 1];
    }
    double score = 0;
    for (int32_t t = 0; t + 1 < bins; ++t) {
        const double d = (double)(sum[t + 1] - sum[t]);
        score += d * d;
    }
    return score;
}

// Each lane's positions summed r at a time (the last bin takes what is left), lanes shared
// with idle workers.
std::vector<int32_t> bin_lanes(ProposalJob& job, const Lanes& lanes, int32_t r, int32_t& bins) {
    bins = (lanes.length + r - 1) / r;
    std::vector<int32_t> binned((size_t)lanes.count * bins);
    const int32_t bin_count = bins;
    parallel(job, lanes.count, [&](int32_t s) {
        const uint16_t* lane = lanes.data + (size_t)s * lanes.length;
        int32_t* out = binned.data() + (size_t)s * bin_count;
        for (int32_t b = 0; b < bin_count; ++b) {
            const int32_t end = std::min(lanes.length, (b + 1) * r);
            int32_t sum = 0;
            for (int32_t t = b * r; t < end; ++t) sum += lane[t];
            out[b] = sum;
        }
    });
    return binned;
}

// The sum of a[t] b[t] for t < n, in eight partial sums, which the compiler keeps in the vector
// unit; the products are small integers and their sums stay well inside float's precision.
double dot(const float* a, const float* b, int32_t n) {
    float part[8] = {};
    int32_t t = 0;
    for (; t + 8 <= n; t += 8)
        for (int j = 0; j < 8; ++j) part[j] += a[t + j] * b[t + j];
    double total = 0;
    for (; t < n; ++t) total += (double)a[t] * b[t];
    for (int j = 0; j < 8; ++j) total += part[j];
    return total;
}

// Stage 3: the slope corrected by the lanes' offsets against the rest; false when too few
// lanes agree. spread_needed: the fraction of the lanes' span the agreeing lanes must cover.
// d: room for the lanes' edges, lanes.count x (lanes.length - 1), kept from pass to pass.
bool refine_slope(ProposalJob& job, const Lanes& lanes, int32_t scale, int32_t least, double& slope, int reach,
                  double& error, float* d) {
    const int32_t n = lanes.count, length = lanes.length;
    const int32_t diffs = length - 1;
    parallel(job, n, [&](int32_t s) {
        std::vector<float> shifted((size_t)length);
        std::vector<double> sums((size_t)length + 1);
        const uint16_t* lane = lanes.data + (size_t)s * length;
        const double delta = lanes.centre[s] * slope;
        const double whole = std::floor(delta);
        const double part = delta - whole;
        const int64_t i = (int64_t)whole;
        for (int32_t t = 0; t < length; ++t) {
            int64_t a = t + i, b = t + i + 1;
            a = a < 0 ? 0 : a >= length ? length - 1 : a;
            b = b < 0 ? 0 : b >= length ? length - 1 : b;
            shifted[t] = (float)(lane[a] + part * (lane[b] - lane[a]));
        }
        // The difference of the k positions after t and the k up to t: an edge at the scale k.
        float* out = d + (size_t)s * diffs;
        sums[0] = 0;
        for (int32_t t = 0; t < length; ++t) sums[t + 1] = sums[t] + shifted[t];
        for (int32_t t = 0; t < diffs; ++t) {
            out[t] = t + 1 >= scale && t + scale < length
                         ? (float)((sums[t + 1 + scale] - sums[t + 1]) - (sums[t + 1] - sums[t + 1 - scale]))
                         : 0.0f;
        }
    });
    // Every position's sum over the lanes, in lane order; runs of positions shared with idle
    // workers.
    std::vector<double> all((size_t)diffs, 0.0);
    constexpr int32_t RUN = 2048;
    parallel(job, (diffs + RUN - 1) / RUN, [&](int32_t run) {
        const int32_t from = run * RUN, to = std::min(diffs, from + RUN);
        for (int32_t s = 0; s < n; ++s) {
            const float* lane = d + (size_t)s * diffs;
            for (int32_t t = from; t < to; ++t) all[t] += lane[t];
        }
    });
    double all_energy = 0;
    for (int32_t t = 0; t < diffs; ++t) all_energy += all[t] * all[t];
    std::vector<float> all_float(all.begin(), all.end());

    struct Point {
        double c, offset, weight;
    };
    std::vector<Point> found((size_t)n, Point{0, 0, 0});
    parallel(job, n, [&](int32_t s) {
        std::vector<double> correlation((size_t)(2 * reach + 1));
        const float* lane = d + (size_t)s * diffs;
        const double energy = dot(lane, lane, diffs), cross = dot(lane, all_float.data(), diffs);
        if (energy <= 0) return;
        const double rest_energy = all_energy - 2 * cross + energy;
        if (rest_energy <= 0) return;
        // The rest is all minus this lane: correlate the lane shifted by k with both.
        for (int k = -reach; k <= reach; ++k) {
            const int32_t from = std::max(0, -k), to = std::min(diffs, diffs - k);
            correlation[k + reach] =
                dot(lane + from + k, all_float.data() + from, to - from) - dot(lane + from + k, lane + from, to - from);
        }
        int best = 0;
        for (int k = 1; k <= 2 * reach; ++k)
            if (correlation[k] > correlation[best]) best = k;
        if (best == 0 || best == 2 * reach) return;
        const double rho = correlation[best] / std::sqrt(energy * rest_energy);
        if (!(rho >= LEAST_CORRELATION)) return;
        const double left = correlation[best - 1], middle = correlation[best], right = correlation[best + 1];
        const double bend = left - 2 * middle + right;
        double part = bend < 0 ? 0.5 * (left - right) / bend : 0;
        part = std::max(-0.5, std::min(0.5, part));
        found[s] = Point{lanes.centre[s], best - reach + part, rho * rho};
    });
    std::vector<Point> points;
    for (const Point& p : found)
        if (p.weight > 0) points.push_back(p);

    // Weighted straight line offset = a + b * c, outliers dropped twice.
    double b = 0;
    std::vector<double> residual;
    for (int round = 0; round < 3; ++round) {
        if ((int32_t)points.size() < least) {
            TRACE("  fit: %zu lanes of %d agree\n", points.size(), n);
            return false;
        }
        double sw = 0, sc = 0, so = 0;
        for (const Point& p : points) {
            sw += p.weight;
            sc += p.weight * p.c;
            so += p.weight * p.offset;
        }
        const double mc = sc / sw, mo = so / sw;
        double scc = 0, sco = 0;
        for (const Point& p : points) {
            scc += p.weight * (p.c - mc) * (p.c - mc);
            sco += p.weight * (p.c - mc) * (p.offset - mo);
        }
        if (scc <= 0) return false;
        b = sco / scc;
        const double a = mo - b * mc;
        residual.clear();
        double srr = 0;
        for (const Point& p : points) {
            const double r = p.offset - (a + b * p.c);
            residual.push_back(std::fabs(r));
            srr += p.weight * r * r;
        }
        const double used = (double)points.size();
        error = std::sqrt(srr / sw * used / std::max(1.0, used - 2) / (scc / sw * used));
        if (round == 2) break;
        std::vector<double> sorted = residual;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double cut = std::max(0.3, 3 * 1.4826 * sorted[sorted.size() / 2]);
        std::vector<Point> kept;
        for (size_t i = 0; i < points.size(); ++i)
            if (residual[i] <= cut) kept.push_back(points[i]);
        points.swap(kept);
    }
    double low = 1e300, high = -1e300;
    for (const Point& p : points) {
        low = std::min(low, p.c);
        high = std::max(high, p.c);
    }
    const double span = lanes.centre[n - 1] - lanes.centre[0];
    TRACE("  fit: %zu lanes of %d, spread %.2f, error %.4f deg, correction %.4f deg\n", points.size(), n,
          (high - low) / std::fabs(span), error * DEGREES, b * DEGREES);
    if (high - low < LEAST_SPREAD * std::fabs(span)) return false;
    slope += b;
    return true;
}

// The slope of the lanes' structure between low and high (slopes, not angles).
SlopeFit find_slope(ProposalJob& job, const Lanes& lanes, int32_t sweep_bins, int32_t edge_scale, int32_t least_share,
                    double largest_error, double low, double high, const std::atomic<bool>& cancel) {
    SlopeFit fit{false, 0};
    if (lanes.count < 8 || lanes.length < SMALLEST_SIDE) return fit;
    double reach = 0;
    for (double c : lanes.centre) reach = std::max(reach, std::fabs(c));
    if (reach <= 0) return fit;

    // Stage 1.
    const int32_t r = std::max<int32_t>(1, lanes.length / sweep_bins);
    int32_t bins = 0;
    std::vector<int32_t> binned = bin_lanes(job, lanes, r, bins);
    const double step = r / reach;  // slope step: the outermost lane moves one bin
    const int steps = (int)std::ceil((high - low) / step);
    std::vector<double> scores((size_t)steps + 1);
    parallel(job, steps + 1, [&](int32_t i) {
        std::vector<int64_t> sum;
        scores[i] = score_binned(binned, lanes.count, bins, lanes.centre, (low + i * step) / r, sum);
    });
    int best = 0;
    for (int i = 0; i <= steps; ++i)
        if (scores[i] > scores[best]) best = i;
    if (cancel) return fit;
    std::vector<double> sorted = scores;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    TRACE("lanes %d x %d: peak %.3f at %.3f deg\n", lanes.count, lanes.length, scores[best] / median,
          std::atan(low + best * step) * DEGREES);
    if (!(scores[best] > 0) || scores[best] < LEAST_PEAK_RATIO * median) return fit;
    double slope = low + best * step;

    // Stage 2.
    const int32_t r2 = std::max<int32_t>(1, r / 2);
    if (r2 != r) {
        binned = bin_lanes(job, lanes, r2, bins);
        const double step2 = r2 / reach;
        const int half = (int)std::ceil(1.5 * step / step2);
        std::vector<double> near((size_t)(2 * half + 1));
        parallel(job, 2 * half + 1, [&](int32_t i) {
            std::vector<int64_t> sum;
            near[i] = score_binned(binned, lanes.count, bins, lanes.centre, (slope + (i - half) * step2) / r2, sum);
        });
        int best_near = 0;
        for (int i = 1; i <= 2 * half; ++i)
            if (near[i] > near[best_near]) best_near = i;
        slope += (best_near - half) * step2;
    }
    if (cancel) return fit;

    // Stage 3.
    // Each pass leaves a part of its correction (the parabola pulls offsets towards whole
    // positions): passes until the correction is negligible.
    // A fit that keeps moving has no line to settle on: not found.
    // The lanes' edges of a pass, in memory taken once for all passes (a fresh block a pass
    // cost more in page faults than the pass's work; large pages, first touched in a new
    // process, cost more still here).
    const std::unique_ptr<float[]> edges(new (std::nothrow) float[(size_t)lanes.count * (lanes.length - 1)]);
    if (!edges) return fit;
    double error = 0;
    bool settled = false;
    for (int pass = 0; pass < 8 && !settled; ++pass) {
        const double before = slope;
        if (!refine_slope(job, lanes, edge_scale, std::max<int32_t>(8, lanes.count / least_share), slope, pass == 0 ? 4 : 2,
                          error, edges.get()))
            return fit;
        if (cancel) return fit;
        settled = std::fabs(slope - before) * DEGREES < 0.0003;
    }
    if (!settled) return fit;
    if (error * DEGREES > largest_error) return fit;
    fit.found = true;
    fit.slope = slope;
    return fit;
}

Lanes row_lanes(const ProposalJob& job) {
    Lanes lanes{job.row_profiles.get(), job.lanes, job.height, {}};
    for (int32_t s = 0; s < job.lanes; ++s) {
        const int32_t end = std::min(job.width, (s + 1) * job.lane_width);
        lanes.centre.push_back((s * job.lane_width + end - 1) * 0.5 - job.width * 0.5);
    }
    return lanes;
}

Lanes column_lanes(const ProposalJob& job) {
    Lanes lanes{job.column_profiles.get(), job.bands, job.width, {}};
    // Band k holds file rows k * band_height .. end - 1; its middle, counted from the top.
    for (int32_t k = 0; k < job.bands; ++k) {
        const int32_t end = std::min(job.height, (k + 1) * job.band_height);
        const double middle = job.height - 1 - (k * job.band_height + end - 1) * 0.5;
        lanes.centre.push_back(middle - job.height * 0.5);
    }
    // Lanes in order of their centres, as the fit's span expects: bands run upwards.
    return lanes;
}

// The dark runs along a side are the page's edge against the lid when their ends lie on one
// straight line slanted as a turned page is; square to the picture's columns, or on no line
// (a bar beside a border), they are the scanner's: their bands' column counts are then made
// flat from the picture's edge to a margin past the run, so that no edge of theirs is measured.
void leave_out_scanner_sides(ProposalJob& job) {
    const int32_t margin = side_margin(job), width = job.width;
    const Lanes lanes = column_lanes(job);
    for (int side = 0; side < 2; ++side) {
        const std::vector<int32_t>& run = side == 0 ? job.side_left : job.side_right;
        const std::vector<double>& end = side == 0 ? job.side_left_at : job.side_right_at;
        std::vector<int32_t> with;  // bands with a run that leaves the page's middle alone
        for (int32_t k = 0; k < job.bands; ++k)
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
                slopes.push_back((end[with[i + half]] - end[with[i]]) / (lanes.centre[with[i + half]] - lanes.centre[with[i]]));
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
            TRACE("side %d: %zu of %zu ends on a line moving %.2f columns\n", side, agree, n, b * (high - low));
        }
        TRACE("side %d: %zu bands with a dark run, %s\n", side, with.size(), page_edge ? "the page's edge" : "left out");
        if (page_edge) continue;
        for (int32_t k : with) {
            uint16_t* columns = job.column_profiles.get() + (size_t)k * width;
            if (side == 0) {
                const int32_t stop = std::min(width - 1, run[k] + margin);
                std::fill(columns, columns + stop, columns[stop]);
            } else {
                const int32_t start = std::max<int32_t>(0, run[k] - 1 - margin);
                std::fill(columns + start + 1, columns + width, columns[start]);
            }
        }
    }
}

void estimate(ProposalJob& job, Task::Kind kind) {
    const double most = std::tan(MOST_ANGLE * RADIANS);
    if (kind == Task::HORIZONTAL) {
        const SlopeFit fit = find_slope(job, row_lanes(job), HORIZONTAL_BINS, HORIZONTAL_EDGE, 10, LARGEST_ERROR, -most, most, job.cancel);
        // Features at y0 - c tan(h): the slope is -tan(h).
        job.angles.horizontal_found = fit.found;
        job.angles.horizontal = fit.found ? -std::atan(fit.slope) * DEGREES : 0;
    } else {
        leave_out_scanner_sides(job);
        const SlopeFit fit = find_slope(job, column_lanes(job), VERTICAL_BINS, std::max<int32_t>(1, job.width / 400), 5,
                                         LARGEST_ERROR / 2, -most, most, job.cancel);
        job.angles.vertical_found = fit.found;
        job.angles.vertical = fit.found ? std::atan(fit.slope) * DEGREES : 0;
    }
}

// Verticals count only beside horizontals they can belong to. (The scanner's own verticals,
// its lid or a bar along a side, were left out before the search.)
void combine(ProposalJob& job) {
    PageAngles& a = job.angles;
    if (!a.horizontal_found || (a.vertical_found && std::fabs(a.vertical - a.horizontal) > MOST_SHEAR)) {
        a.vertical_found = false;
        a.vertical = 0;
    }
}

void run_task(ProposalJob& job, const Task& task) {
    if (task.kind == Task::HELP) {
        drain(*task.batch);
    } else if (task.kind == Task::BRIGHTNESS) {
        if (!job.cancel) measure_brightness(job, buffer_at(job, task.buffer), task.band, task.rows);
    } else if (task.kind == Task::INK) {
        if (!job.cancel) measure_ink(job, buffer_at(job, task.buffer), task.band, task.rows);
    } else if (!job.cancel) {
        estimate(job, task.kind);
    }
}

// Bookkeeping after a task, under the lock: the buffer back, the estimates queued after the
// last band, the job finished after both estimates.
void task_done(ProposalJob& job, const Task& task) {
    if (task.kind == Task::HELP) {
        if (--task.batch->helpers == 0) job.helped.notify_all();
    } else if (task.kind == Task::BRIGHTNESS) {
        job.brightness_known[task.band] = 1;
        // This band and its two neighbours may now be measured.
        for (int32_t k = std::max(0, task.band - 1); k <= std::min(job.bands - 1, task.band + 1); ++k) {
            const bool ready = job.brightness_known[k] && (k == 0 || job.brightness_known[k - 1]) &&
                               (k + 1 == job.bands || job.brightness_known[k + 1]);
            if (ready && job.band_buffer[k] >= 0) {
                job.tasks.push_back(Task{Task::INK, job.band_buffer[k], k, job.band_rows[k], nullptr});
                job.band_buffer[k] = -1;
                job.work_ready.notify_one();
            }
        }
    } else if (task.kind == Task::INK) {
        job.free_buffers.push_back(task.buffer);
        job.buffer_free.notify_one();
        if (++job.bands_done == job.bands) {
            job.tasks.push_back(Task{Task::HORIZONTAL, -1, 0, 0, nullptr});
            job.tasks.push_back(Task{Task::VERTICAL, -1, 0, 0, nullptr});
            job.work_ready.notify_all();
        }
    } else if (++job.estimates_done == 2) {
        combine(job);
        job.finished = true;
        job.done.notify_all();
    }
}

// The queued tasks one after another until none is left, the lock (held by hold) let go while
// each runs.
void run_queued(ProposalJob& job, std::unique_lock<std::mutex>& hold) {
    while (!job.tasks.empty()) {
        const Task task = job.tasks.front();
        job.tasks.erase(job.tasks.begin());
        hold.unlock();
        run_task(job, task);
        hold.lock();
        task_done(job, task);
    }
}

void* worker(void* argument) {
    ProposalJob& job = *(ProposalJob*)argument;
    std::unique_lock<std::mutex> hold(job.lock);
    for (;;) {
        ++job.idle;
        job.work_ready.wait(hold, [&] { return job.stopping || !job.tasks.empty(); });
        --job.idle;
        if (job.tasks.empty()) return nullptr;
        run_queued(job, hold);
    }
}

// A band's rows in buffer, to a worker. Without workers the caller measures it, and what it
// makes ready, itself: one caller at a time, with the job's lock held as a worker holds it.
void submit_rows(ProposalJob& job, int buffer, int32_t band, int32_t rows) {
    const Task task{Task::BRIGHTNESS, buffer, band, rows, nullptr};
    std::unique_lock<std::mutex> hold(job.lock);
    job.band_buffer[task.band] = task.buffer;
    job.band_rows[task.band] = task.rows;
    job.tasks.push_back(task);
    if (job.thread_count > 0) {
        job.work_ready.notify_one();
        return;
    }
    hold.unlock();
    std::lock_guard<std::mutex> one_at_a_time(job.measuring);
    hold.lock();
    run_queued(job, hold);
}

// The rows so far of the band being filled.
void submit_band(ProposalJob& job) {
    const int buffer = job.filling;
    const int32_t rows = job.rows_in_band;
    job.filling = -1;
    job.rows_in_band = 0;
    submit_rows(job, buffer, (job.rows_in - 1) / job.band_height, rows);
}

// Waits for a free band buffer and takes it (without workers, another reader frees it).
int take_buffer(ProposalJob& job) {
    std::unique_lock<std::mutex> hold(job.lock);
    job.buffer_free.wait(hold, [&] { return !job.free_buffers.empty(); });
    const int buffer = job.free_buffers.back();
    job.free_buffers.pop_back();
    return buffer;
}

}  // namespace

// At least one, so that the search at the end runs beside the window thread, which serves the
// window meanwhile, even on a single processor.
int proposal_workers() { return std::max(1, std::min(render_workers(), MOST_WORKERS)); }

static ProposalState proposals;

ProposalState& proposal_state() { return proposals; }

ProposalJob* proposal_start(int32_t width, int32_t height, int channels, int workers) {
    if (!proposals.proposal_measured) return nullptr;
    ProposalJob* job = new (std::nothrow) ProposalJob;
    if (job == nullptr) return nullptr;
    job->width = width;
    job->height = height;
    job->channels = channels < 1 ? 1 : channels;
    job->measurable = width >= SMALLEST_SIDE && height >= SMALLEST_SIDE;
    if (!job->measurable) {
        job->finished = true;
        return job;
    }
    job->row_bytes = (int64_t)width * job->channels;
    job->lane_width = std::max<int32_t>(2, width / LANES);
    job->lanes = (width + job->lane_width - 1) / job->lane_width;
    job->band_height = std::max<int32_t>(2, height / BANDS);
    job->bands = (height + job->band_height - 1) / job->band_height;
    if (workers < 0) workers = 0;
    if (workers > MOST_WORKERS) workers = MOST_WORKERS;
    // A band keeps its buffer until the next band's brightness is known, so three at least;
    // more only while they stay within BUFFER_BYTES (a very large picture is measured with
    // fewer bands in flight rather than with a copy of a good part of it).
    const int64_t band_bytes = (int64_t)job->band_height * job->row_bytes;
    int buffers = workers + 3;
    if (buffers > 3 && (int64_t)buffers * band_bytes > BUFFER_BYTES)
        buffers = (int)std::max<int64_t>(3, BUFFER_BYTES / band_bytes);
    // The lanes and the buffers: a few bytes per pixel of a lane's width, a few bands of rows.
    const size_t profile_cells = (size_t)job->lanes * height + (size_t)job->bands * width;
    const size_t buffer_bytes = (size_t)buffers * job->band_height * job->row_bytes;
    if (profile_cells > ((size_t)1 << 33) || buffer_bytes > ((size_t)1 << 34)) {
        delete job;
        return nullptr;
    }
    job->row_profiles.reset(new (std::nothrow) uint16_t[(size_t)job->lanes * height]);
    job->column_profiles.reset(new (std::nothrow) uint16_t[(size_t)job->bands * width]);
    job->buffer_memory.reset(new (std::nothrow) uint8_t[buffer_bytes]);
    if (!job->row_profiles || !job->column_profiles || !job->buffer_memory) {
        delete job;
        return nullptr;
    }
    for (int b = buffers - 1; b >= 0; --b) job->free_buffers.push_back(b);
    job->tiles = (width + tile_width(*job) - 1) / tile_width(*job);
    job->brightness.assign((size_t)job->bands * job->tiles, 0);
    job->brightness_known.assign((size_t)job->bands, 0);
    job->band_buffer.assign((size_t)job->bands, -1);
    job->band_rows.assign((size_t)job->bands, 0);
    job->side_left.assign((size_t)job->bands, 0);
    job->side_right.assign((size_t)job->bands, width);
    job->side_left_at.assign((size_t)job->bands, 0);
    job->side_right_at.assign((size_t)job->bands, width);
    for (int w = 0; w < workers; ++w) {
        if (pthread_create(&job->threads[job->thread_count], nullptr, worker, job) != 0) break;
        ++job->thread_count;
    }
    return job;
}

void proposal_add_row(ProposalJob* job, const uint8_t* row) {
    if (job == nullptr || !job->measurable || job->rows_in >= job->height) return;
    if (job->filling < 0) job->filling = take_buffer(*job);
    memcpy(buffer_at(*job, job->filling) + job->rows_in_band * job->row_bytes, row, (size_t)job->row_bytes);
    ++job->rows_in;
    ++job->rows_in_band;
    if (job->rows_in_band == job->band_height || job->rows_in == job->height) submit_band(*job);
}

int32_t proposal_bands(const ProposalJob* job) { return job != nullptr && job->measurable ? job->bands : 0; }

int32_t proposal_band_height(const ProposalJob* job) { return job != nullptr ? job->band_height : 1; }

uint8_t* proposal_band_buffer(ProposalJob* job) {
    if (job == nullptr || !job->measurable) return nullptr;
    return buffer_at(*job, take_buffer(*job));
}

namespace {

int buffer_of(const ProposalJob& job, const uint8_t* buffer) {
    return (int)((buffer - job.buffer_memory.get()) / ((int64_t)job.band_height * job.row_bytes));
}

}  // namespace

void proposal_band_filled(ProposalJob* job, uint8_t* buffer, int32_t band) {
    if (job == nullptr || buffer == nullptr) return;
    const int32_t rows = std::min(job->band_height, job->height - band * job->band_height);
    submit_rows(*job, buffer_of(*job, buffer), band, rows);
}

void proposal_band_unfilled(ProposalJob* job, uint8_t* buffer) {
    if (job == nullptr || buffer == nullptr) return;
    std::lock_guard<std::mutex> hold(job->lock);
    job->free_buffers.push_back(buffer_of(*job, buffer));
    job->buffer_free.notify_one();
}

bool proposal_wait(ProposalJob* job, int milliseconds) {
    if (job == nullptr) return true;
    std::unique_lock<std::mutex> hold(job->lock);
    return job->done.wait_for(hold, std::chrono::milliseconds(milliseconds), [&] { return job->finished; });
}

PageAngles proposal_angles(const ProposalJob* job) { return job != nullptr ? job->angles : PageAngles{}; }

void proposal_stop(ProposalJob* job) {
    if (job == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(job->lock);
        if (!job->finished) job->cancel = true;
        job->stopping = true;
        // Help queued for a search still running is let go, so that the search can end.
        for (const Task& task : job->tasks)
            if (task.kind == Task::HELP) --task.batch->helpers;
        job->tasks.clear();
        job->helped.notify_all();
        job->work_ready.notify_all();
    }
    for (int w = 0; w < job->thread_count; ++w) pthread_join(job->threads[w], nullptr);
    delete job;
}

PageAngles measure_page(const uint8_t* pixels, int32_t width, int32_t height, int64_t stride, int channels,
                        int workers) {
    ProposalJob* job = proposal_start(width, height, channels, workers);
    if (job == nullptr) return PageAngles{};
    for (int32_t row = 0; row < height; ++row) proposal_add_row(job, pixels + row * stride);
    while (!proposal_wait(job, 1000)) {
    }
    const PageAngles angles = proposal_angles(job);
    proposal_stop(job);
    return angles;
}

Proposal proposal_for(const PageAngles& angles, double calibration_tilt) {
    Proposal proposal;
    if (!angles.horizontal_found) {
        proposal.doubt = "keine Linien gefunden";
        return proposal;
    }
    proposal.present = true;
    proposal.confidence = 1;
    if (angles.vertical_found) {
        // The top strip runs along tan(rotation + calibration) + tan(tilt).
        proposal.rotation = angles.vertical;
        proposal.tilt = std::atan(std::tan(angles.horizontal * RADIANS) -
                                  std::tan((angles.vertical + calibration_tilt) * RADIANS)) *
                        DEGREES;
    } else {
        proposal.rotation = angles.horizontal - calibration_tilt;
        proposal.tilt = 0;
    }
    return proposal;
}
