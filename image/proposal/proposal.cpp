// The angle proposal's job: the picture's full-resolution rows taken band by band as they are
// loaded, measured on worker threads that make no platform call, through the stages of
// image/proposal/stages.h; and the decision that turns what they found into the review's
// rotation, tilt, confidence and doubt.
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
// A band goes through its paper's brightness (stage 1), then, once its neighbours' is known
// too, its ink (stage 2). After the last band the horizontals' estimate and the verticals'
// search run side by side (stage 3, the first part of 4), then the verticals are judged
// against the horizontals (the rest of 4); proposal_for decides (stage 5).
//
// Costs, A4 at 600 dpi: the lanes a few operations per pixel, spread over the workers while
// the picture loads; each search 5 to 40 ms of work, shared with idle workers. Memory: two
// bytes per slab and row and per band and column (about 2 MB), and a few bands of rows.
#include "proposal.h"

#include "../workers.h"
#include "stages.h"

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

namespace {

using stages::DEGREES;
using stages::RADIANS;

constexpr int32_t LANES = 128;         // slabs of the row profiles, about
constexpr int32_t BANDS = 64;          // bands of the column profiles, about: taller, to
                                       // hold a few lines of text each
constexpr int32_t SMALLEST_SIDE = 64;  // below this nothing is measured
constexpr int MOST_WORKERS = 32;
// Band buffers beyond the first three: room for the bands of an A3 page at 1200 dpi that its
// readers and workers have in hand at once (with half of it, they waited for buffers).
constexpr int64_t BUFFER_BYTES = 128 << 20;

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
    enum Kind { BRIGHTNESS, INK, HORIZONTAL, VERTICAL, JUDGE, HELP } kind;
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
    int32_t lane_width = 1, lanes = 0;   // row profiles: lanes x height
    int32_t band_height = 1, bands = 0;  // column profiles: bands x width
    // Every cell is written by its band before the search reads it: no zeroing up front.
    std::unique_ptr<uint16_t[]> row_profiles;     // slab s, row y at s * height + y
    std::unique_ptr<uint16_t[]> column_profiles;  // band k, column x at k * width + x

    std::unique_ptr<uint8_t[]> buffer_memory;  // band buffers, band_height rows each
    int32_t tiles = 0;
    std::vector<int32_t> brightness;     // band k, tile t at k * tiles + t
    std::vector<char> brightness_known;  // per band
    std::vector<int> band_buffer;        // per band: its buffer, -1 once measured
    std::vector<int32_t> band_rows;      // per band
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
    stages::SlopeFit vertical_search;
    double paper = NAN;  // the angle of the paper's top or bottom edge, where it shows

    Role threads[MOST_WORKERS];  // the workers, roles of the worker pool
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

// Columns per brightness tile.
int32_t tile_width(const ProposalJob& job) { return std::max<int32_t>(64, 4 * job.lane_width); }

stages::Lanes row_lanes(const ProposalJob& job) {
    stages::Lanes lanes{job.row_profiles.get(), job.lanes, job.height, {}, {}};
    for (int32_t s = 0; s < job.lanes; ++s) {
        const int32_t end = std::min(job.width, (s + 1) * job.lane_width);
        lanes.centre.push_back((s * job.lane_width + end - 1) * 0.5 - job.width * 0.5);
        lanes.full.push_back(end - s * job.lane_width);
    }
    return lanes;
}

stages::Lanes column_lanes(const ProposalJob& job) {
    stages::Lanes lanes{job.column_profiles.get(), job.bands, job.width, {}, {}};
    // Band k holds file rows k * band_height .. end - 1; its middle, counted from the top.
    for (int32_t k = 0; k < job.bands; ++k) {
        const int32_t end = std::min(job.height, (k + 1) * job.band_height);
        const double middle = job.height - 1 - (k * job.band_height + end - 1) * 0.5;
        lanes.centre.push_back(middle - job.height * 0.5);
        lanes.full.push_back(end - k * job.band_height);
    }
    // Lanes in order of their centres, as the fit's span expects: bands run upwards.
    return lanes;
}

stages::Parallel shared_by(ProposalJob& job) {
    return [&job](int32_t count, const stages::Work& work) { parallel(job, count, work); };
}

// The paper's brightness of a band's tiles.
void measure_brightness(ProposalJob& job, const uint8_t* rows, int32_t band, int32_t rows_count) {
    const stages::Rows in{rows, rows_count, job.row_bytes, job.width, job.channels};
    stages::tile_paper(in, tile_width(job), job.tiles, job.brightness.data() + (size_t)band * job.tiles,
                       shared_by(job));
}

// The ink counts of one band, once the brightness of it and its neighbours is known.
void measure_ink(ProposalJob& job, const uint8_t* rows, int32_t band, int32_t rows_count) {
    auto middle = [&](int32_t k) {
        const int32_t end = std::min(job.height, (k + 1) * job.band_height);
        return (k * job.band_height + end - 1) * 0.5;
    };
    std::vector<double> own, below, above;
    stages::band_paper(job.brightness.data() + (size_t)band * job.tiles, job.tiles, own);
    if (band > 0) stages::band_paper(job.brightness.data() + (size_t)(band - 1) * job.tiles, job.tiles, below);
    if (band + 1 < job.bands)
        stages::band_paper(job.brightness.data() + (size_t)(band + 1) * job.tiles, job.tiles, above);
    const stages::BandPaper paper{
        &own,         band > 0 ? &below : nullptr,     band + 1 < job.bands ? &above : nullptr,
        middle(band), band > 0 ? middle(band - 1) : 0, band + 1 < job.bands ? middle(band + 1) : 0};
    const stages::Rows in{rows, rows_count, job.row_bytes, job.width, job.channels};
    stages::count_band_ink(in, band * job.band_height, job.height, tile_width(job), job.tiles, paper, job.lane_width,
                           job.lanes, job.row_profiles.get(), job.column_profiles.get() + (size_t)band * job.width,
                           shared_by(job));
}

// The horizontals' estimate, and the verticals' search beside it (it needs no horizontals).
void estimate(ProposalJob& job, Task::Kind kind) {
    if (kind == Task::HORIZONTAL) {
        stages::Lanes lanes = row_lanes(job);
        const stages::SlopeFit fit = stages::estimate_horizontals(lanes, shared_by(job), job.cancel, job.paper);
        // Features at y0 - c tan(h): the slope is -tan(h).
        PageAngles& a = job.angles;
        a.horizontal_found = fit.found;
        a.horizontal = fit.found ? -std::atan(fit.slope) * DEGREES : 0;
        a.horizontal_peak = fit.peak;
        a.horizontal_error = fit.error;
        a.horizontal_agreeing = fit.agreeing;
        a.horizontal_bend = fit.bend;
    } else {
        stages::Lanes lanes = column_lanes(job);
        job.vertical_search = stages::search_verticals(lanes, shared_by(job), job.cancel);
    }
}

// The verticals once the horizontals are known: their edges are judged against them.
void judge(ProposalJob& job) {
    PageAngles& a = job.angles;
    a.vertical_found = false;
    a.vertical = 0;
    if (!a.horizontal_found) return;
    const stages::VerticalEstimate v = stages::finish_verticals(column_lanes(job), a.horizontal, job.vertical_search,
                                                                shared_by(job), job.paper);
    a.vertical_evidence = v.evidence == stages::VerticalEvidence::FOUND          ? VERTICALS_FOUND
                          : v.evidence == stages::VerticalEvidence::CONTRADICTED ? VERTICALS_CONTRADICTED
                          : v.evidence == stages::VerticalEvidence::WEAK         ? VERTICALS_WEAK
                                                                                 : VERTICALS_NONE;
    a.vertical_leaning = v.leaning;
    if (v.evidence == stages::VerticalEvidence::FOUND) {
        a.vertical_found = true;
        a.vertical = v.angle;
    }
}

void run_task(ProposalJob& job, const Task& task) {
    if (task.kind == Task::HELP) {
        drain(*task.batch);
    } else if (task.kind == Task::BRIGHTNESS) {
        if (!job.cancel) measure_brightness(job, buffer_at(job, task.buffer), task.band, task.rows);
    } else if (task.kind == Task::INK) {
        if (!job.cancel) measure_ink(job, buffer_at(job, task.buffer), task.band, task.rows);
    } else if (task.kind == Task::JUDGE) {
        if (!job.cancel) judge(job);
    } else if (!job.cancel) {
        estimate(job, task.kind);
    }
}

// Bookkeeping after a task, under the lock: the buffer back, the estimates queued after the
// last band, the verticals judged after both, the job finished after that.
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
    } else if (task.kind == Task::JUDGE) {
        job.finished = true;
        job.done.notify_all();
    } else if (++job.estimates_done == 2) {
        job.tasks.push_back(Task{Task::JUDGE, -1, 0, 0, nullptr});
        job.work_ready.notify_one();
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

void worker(void* argument) {
    ProposalJob& job = *(ProposalJob*)argument;
    std::unique_lock<std::mutex> hold(job.lock);
    for (;;) {
        ++job.idle;
        job.work_ready.wait(hold, [&] { return job.stopping || !job.tasks.empty(); });
        --job.idle;
        if (job.tasks.empty()) return;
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

ProposalJob* proposal_start(int32_t width, int32_t height, int channels, int workers) {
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
    for (int w = 0; w < workers; ++w) {
        if (!role_start(job->threads[job->thread_count], worker, job)) break;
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
    for (int w = 0; w < job->thread_count; ++w) role_join(job->threads[w]);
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

namespace {

// The share of the way from low to high that x lies, 0 below low and 1 above high.
double between(double x, double low, double high) { return std::max(0.0, std::min(1.0, (x - low) / (high - low))); }

// 5. The decision: the measurement's angles and quality turned into the review's rotation and
// tilt, a confidence and a doubt.
// Cost: a few operations. Assumes: a sharp sweep peak, lanes on one line, a small fit error and
// halves that agree mean printed lines measured well; a shear is proposed only where the
// verticals' edges agree on it and the horizontals are sharp enough to measure it against.

// Horizontals whose sweep peak stands lower than this (handwriting stands at 15 to 20, print at
// 25 and more) are not sharp enough to measure a shear against.
constexpr double PRECISE_PEAK = 22;

// How sure the horizontals are, 0 to 1, and why not. Printed lines stand far above the
// sweep's median (peaks of 20 and more) and the lanes agree on one line; handwriting and a few
// short lines stand lower, and parts of a page at slightly different angles leave many lanes
// off the line and the fit's error larger.
double horizontals_sure(const PageAngles& angles, const char** doubt) {
    const double peak = between(angles.horizontal_peak, 3, 12);
    const double fit = 1 - between(angles.horizontal_error, 0.008, 0.025);
    const double agreeing = between(angles.horizontal_agreeing, 0.35, 0.6);
    // Real pages bend by a few hundredths of a degree between their halves (0.03 to 0.1 on the
    // scans measured); a tenth and more is a page whose parts lie apart.
    const double rigid = 1 - between(angles.horizontal_bend, 0.1, 0.2);
    const double sure = std::min(std::min(peak, rigid), std::min(fit, agreeing));
    *doubt = "";
    if (sure < 1) *doubt = peak == sure ? "wenige Linien" : "Linien uneinig";
    return sure;
}

}  // namespace

double proposal_confidence(const PageAngles& angles, const char** doubt) {
    *doubt = "";
    if (!angles.horizontal_found) {
        *doubt = "keine Linien gefunden";
        return 0;
    }
    double confidence = 0.55 + 0.45 * horizontals_sure(angles, doubt);
    if (angles.vertical_evidence == VERTICALS_CONTRADICTED || (!angles.vertical_found && angles.vertical_leaning)) {
        // Vertical edges lean apart from the horizontals, but do not make a shear: the page may
        // be sheared, and the tilt of 0 proposed may be wrong.
        confidence = std::min(confidence, 0.7);
        *doubt = "Kippen unsicher";
    }
    if (confidence >= PROPOSAL_SURE && **doubt != 0) confidence = PROPOSAL_SURE - 0.01;
    return confidence;
}

Proposal proposal_for(const PageAngles& angles, double calibration_tilt) {
    Proposal proposal;
    proposal.confidence = proposal_confidence(angles, &proposal.doubt);
    if (!angles.horizontal_found) return proposal;
    proposal.present = true;
    const char* unused;
    if (angles.vertical_found && (horizontals_sure(angles, &unused) < 1 || angles.horizontal_peak < PRECISE_PEAK)) {
        // Horizontals doubtful or not sharp enough to measure a shear by (handwriting, a few
        // lines) make no shear against verticals that are sure.
        proposal.rotation = angles.vertical;
        proposal.tilt = 0;
    } else if (angles.vertical_found) {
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
