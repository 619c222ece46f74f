// Reads a picture into the preview's two one-directional reductions, from its rows as its reader
// hands them out (PictureRowSource), and lays out the preview, the strips and the window. Rows
// handed out stored are read from the file in bands and reduced on a few threads at once (each
// byte as one sequential pass makes it) while another thread hands them in file order to the
// angle proposal; a decoded picture's rows are reduced from its pixels. The reductions' arithmetic, plain and vector, is in reduce.cpp and the
// files beside it.
#include "preview.h"

#include "large_pages.h"
#include "../codec/picture.h"
#include "../proposal/proposal.h"
#include "../reduce/reduce.h"
#include "../workers.h"
#include "../file_identity.h"
#include "../report_sentences.h"

#include "../../platform/win32.h"
#include "../../report/verify.h"
#include "../shell.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

namespace {

// The caller's record of the load under way, null between loads: what a failure hook that
// resumes frees with the work (abandon_interrupted_load).
PreviewLoad* loading = nullptr;

// The readers' pauses while a load reads a picture: the load runs on the window thread, which
// they serve.
PictureProgress serving;

// The open file and the work memory of the load in progress. Kept here rather than on the
// stack so that a load cut off by a failed check can be cleaned up by a resuming failure hook.
struct LoadWork {
    HANDLE file = INVALID_HANDLE_VALUE;
    uint8_t* row_buffer = nullptr;
    int32_t* column_sums = nullptr;           // three sums per source column, 16 or 32 bits each
    int32_t* box_end = nullptr;               // where each width box ends
    int32_t* height_box_end = nullptr;        // where each height box ends (rows reduced side by side)
    uint8_t* staged = nullptr;                // the last few closed height boxes, before they go out
    Picture picture;                          // a picture of another kind, decoded whole (or a JPEG scaled)
    PictureSource source;                     // the file such a picture is decoded from, read as it goes
    PictureRowSource stored;                  // the layout of rows its reader hands out stored, read from the file
    ProposalJob* proposal = nullptr;          // the angles measured from the rows as they are read
    struct RowFeed* feed = nullptr;           // the threads giving stored rows to the proposal
    HANDLE feed_file = INVALID_HANDLE_VALUE;  // the file the feed reads, when begun ahead
    const char* name = nullptr;               // the file's name as the load was given it
};
LoadWork work;

// A file of the user's that cannot be read as a picture, in a review that says so in its place
// (unreadable_files_refused): load_problem gets one sentence with the file's name, what is
// wrong with it and that it stays as it is, and true is returned: the load is to end without
// a picture. Otherwise false, and the failure report follows.
bool refuse_file(const char* sentence, bool file_missing = false) {
    PreviewLoad& load = *loading;
    if (!load.unreadable_files_refused) return false;
    // The load's own name: keys served during the load may point the report elsewhere.
    const char* name = work.name != nullptr ? work.name : "";
    const char* base = strrchr(name, '/');
    base = base != nullptr && base[1] != 0 ? base + 1 : name;
    char* text = load.load_problem;
    const size_t size = sizeof load.load_problem;
    fill_sentence(text, size, sentence, base);
    size_t length = strlen(text);
    if (!file_missing && length > 0 && text[length - 1] == '.')
        snprintf(text + length - 1, size - (length - 1), "; %s", UNTOUCHED);
    if (text[0] == 0) snprintf(text, size, "?");  // never empty: an empty problem means none
    return true;
}

// The same for a failed system call's error.
bool refuse_file_for(DWORD error) {
    // Opening refuses whatever is no regular file, so that nothing waits on a pipe.
    if (error == ERROR_INVALID_PARAMETER) return refuse_file(NOT_A_FILE);
    return refuse_file(error_sentence(error), error == ERROR_FILE_NOT_FOUND);
}

// The box sums are 32-bit: no box may hold more bytes than INT32_MAX / 255.
constexpr int64_t LARGEST_BOX = INT32_MAX / 255;

// malloc for a size computed in 64 bits: null for a size that is negative or cannot be
// addressed; a present block for 0 bytes.
uint8_t* allocate(int64_t size) {
    if (size < 0 || (uint64_t)size > (uint64_t)PTRDIFF_MAX) return nullptr;
    return (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
}

// Elements in the largest box when s elements are reduced to t (one counter scheme below).
int64_t largest_box(int64_t s, int64_t t) { return t >= 1 ? (s + t - 1) / t : s; }

// Rows of stride bytes that one read of the file takes: about 256 KiB of them, at least one.
int32_t rows_per_read(int64_t stride) { return (int32_t)((256 << 10) / stride > 1 ? (256 << 10) / stride : 1); }

// Threads that read stored rows for the proposal when they need no padding taken out:
// reading from the page cache scales with the threads well past one, and one alone took longer
// than the rest of a large picture's load.
constexpr int FEED_READERS = 3;

// Bytes per read of a band.
constexpr int64_t FEED_PIECE = 8 << 20;

// The stored rows of a picture (a plain 24-bit BMP) handed to a proposal job, beside the
// reductions (which read the same rows on other threads) or, for the first picture of a start,
// while its window is made. Rows without padding are read by FEED_READERS threads straight into
// the job's bands, a band each at its place in the file; rows with padding by one thread in file
// order, each copied in.
struct RowFeed {
    ProposalJob* job = nullptr;
    int descriptor = -1;
    int64_t stride = 0;
    uint64_t rows_at = 0;  // where the bottom row lies in the file
    int32_t width = 0, height = 0;
    uint8_t* rows = nullptr;
    int32_t rows_per_read = 1;
    std::atomic<bool> stop{false};
    std::atomic<int32_t> next_band{0};
    std::atomic<bool> failed{false};  // a band could not be read whole
    std::atomic<int> readers_left{0};
    std::atomic<bool> done{false};
    bool complete = false;  // every row given; read once done
    Role readers[FEED_READERS];
    int thread_count = 0;
};

// Readers of bands that have ended (or were never started); the last one out tells whether
// every band was given.
void count_out(RowFeed& feed, int readers) {
    if (feed.readers_left.fetch_sub(readers) != readers) return;
    feed.complete = !feed.failed.load() && feed.next_band.load() >= proposal_bands(feed.job);
    feed.done.store(true, std::memory_order_release);
}

// One of the readers that fill whole bands.
void feed_bands(void* argument) {
    RowFeed& feed = *(RowFeed*)argument;
    const int32_t bands = proposal_bands(feed.job), band_height = proposal_band_height(feed.job);
    while (!feed.stop.load(std::memory_order_relaxed) && !feed.failed.load(std::memory_order_relaxed)) {
        uint8_t* const buffer = proposal_band_buffer(feed.job);
        if (buffer == nullptr) break;
        const int32_t band = feed.next_band.fetch_add(1);
        if (band >= bands || feed.stop.load(std::memory_order_relaxed)) {
            proposal_band_unfilled(feed.job, buffer);
            break;
        }
        const int32_t first = band * band_height;
        const int64_t bytes = (int64_t)std::min(band_height, feed.height - first) * feed.stride;
        const uint64_t at = feed.rows_at + (uint64_t)(first * feed.stride);
        int64_t done = 0;
        while (done < bytes) {
            const DWORD piece = (DWORD)std::min<int64_t>(bytes - done, FEED_PIECE);
            DWORD got = 0;
            if (!ReadDescriptorAt(feed.descriptor, buffer + done, piece, at + (uint64_t)done, &got) || got != piece)
                break;
            done += piece;
        }
        if (done < bytes) {
            feed.failed = true;
            proposal_band_unfilled(feed.job, buffer);
            break;
        }
        proposal_band_filled(feed.job, buffer, band);
    }
    count_out(feed, 1);
}

// The single reader of rows with padding.
void feed_rows(void* argument) {
    RowFeed& feed = *(RowFeed*)argument;
    int32_t row = 0;
    while (row < feed.height && !feed.stop.load(std::memory_order_relaxed)) {
        const int32_t count = feed.height - row < feed.rows_per_read ? feed.height - row : feed.rows_per_read;
        DWORD got = 0;
        const int64_t bytes = count * feed.stride;
        if (!ReadDescriptorAt(feed.descriptor, feed.rows, (DWORD)bytes, feed.rows_at + (uint64_t)(row * feed.stride),
                              &got) ||
            got != (DWORD)bytes)
            break;
        for (int32_t k = 0; k < count; ++k) proposal_add_row(feed.job, feed.rows + k * feed.stride);
        row += count;
    }
    feed.complete = row == feed.height;
    feed.done.store(true, std::memory_order_release);
}

// A feed of the stored rows on descriptor into job; null (the job untouched) when it cannot be
// started.
RowFeed* start_feed(ProposalJob* job, int descriptor, const PictureRowSource& stored) {
    const int32_t width = stored.picture.width, height = stored.picture.height;
    if (job == nullptr || descriptor < 0) return nullptr;
    RowFeed* feed = new (std::nothrow) RowFeed;
    if (feed == nullptr) return nullptr;
    feed->job = job;
    feed->descriptor = descriptor;
    feed->stride = stored.picture.stride;
    feed->rows_at = stored.stored_at;
    feed->width = width;
    feed->height = height;
    if (feed->stride == 3 * (int64_t)width) {
        feed->readers_left = FEED_READERS;
        while (feed->thread_count < FEED_READERS && role_start(feed->readers[feed->thread_count], feed_bands, feed))
            ++feed->thread_count;
        if (feed->thread_count == 0) {
            delete feed;
            return nullptr;
        }
        if (feed->thread_count < FEED_READERS) count_out(*feed, FEED_READERS - feed->thread_count);
        return feed;
    }
    feed->rows_per_read = rows_per_read(feed->stride);
    feed->rows = allocate(feed->rows_per_read * feed->stride);
    if (feed->rows == nullptr || !role_start(feed->readers[0], feed_rows, feed)) {
        free(feed->rows);
        delete feed;
        return nullptr;
    }
    feed->thread_count = 1;
    return feed;
}

// Stops the feed at its next rows and waits for its thread. Null is ignored.
void stop_feed(RowFeed* feed) {
    if (feed == nullptr) return;
    feed->stop = true;
    for (int r = 0; r < feed->thread_count; ++r) role_join(feed->readers[r]);
    free(feed->rows);
    delete feed;
}

void stop_proposal(void* job) { proposal_stop((ProposalJob*)job); }

// proposal_stop on a pool thread that nobody waits for (here, when no thread can be had).
void retire_proposal(ProposalJob* job) {
    Role role;
    if (role_start(role, stop_proposal, job)) role_release(role);
    else proposal_stop(job);
}

// A proposal begun before its load: the file as it was opened then, and its feed.
struct Ahead {
    std::string name;
    HANDLE file = INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION identity{};
    ProposalJob* job = nullptr;
    RowFeed* feed = nullptr;
};
Ahead ahead;

void drop_ahead() {
    stop_feed(ahead.feed);
    proposal_stop(ahead.job);
    if (ahead.file != INVALID_HANDLE_VALUE) CloseHandle(ahead.file);
    ahead = Ahead{};
}

// The load of file_name (open as file) takes over the proposal begun ahead when it was begun
// for the same name and the same file, unchanged since; any other is dropped.
void adopt_ahead(const char* file_name, HANDLE file) {
    if (ahead.job == nullptr) return;
    BY_HANDLE_FILE_INFORMATION now;
    if (ahead.name == file_name && GetFileInformationByHandle(file, &now) && same_unchanged_file(now, ahead.identity)) {
        work.proposal = ahead.job;
        work.feed = ahead.feed;
        work.feed_file = ahead.file;
        ahead = Ahead{};
        return;
    }
    drop_ahead();
}

void release_work() {
    stop_feed(work.feed);
    work.feed = nullptr;
    if (work.feed_file != INVALID_HANDLE_VALUE) CloseHandle(work.feed_file);
    work.feed_file = INVALID_HANDLE_VALUE;
    proposal_stop(work.proposal);
    work.proposal = nullptr;
    free(work.staged);
    work.staged = nullptr;
    free(work.box_end);
    work.box_end = nullptr;
    free(work.height_box_end);
    work.height_box_end = nullptr;
    free(work.column_sums);
    free(work.row_buffer);
    release_picture(work.picture);
    close_picture_source(work.source);
    work.stored = PictureRowSource{};  // a layout only: the rows were read, never mapped
    work.column_sums = nullptr;
    work.row_buffer = nullptr;
}

}  // namespace

void release_preview(PreviewImage& image) {
    free(image.width_reduced);
    free(image.height_reduced);
    image = PreviewImage{};
}

void abandon_interrupted_load() {
    bind_picture_progress(nullptr);
    if (loading != nullptr) {
        release_preview(loading->loading_preview);
        loading->loading_proposal = Proposal{};
        loading->loading_in_progress = false;
    }
    release_work();
    if (work.file != INVALID_HANDLE_VALUE) CloseHandle(work.file);
    work.file = INVALID_HANDLE_VALUE;
    work.name = nullptr;
    loading = nullptr;
}

void lay_out_preview(PreviewLoad& load, int32_t width, int32_t height) {
    PreviewImage& image = load.loading_preview;
    // In window pixels: the preview fits beside and below the strips in the work area.
    RECT area;
    verify(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    const int32_t frame = 2 * GetSystemMetrics(SM_CXDLGFRAME);
    const int32_t caption = GetSystemMetrics(SM_CYCAPTION);
    const int32_t usable_height = (area.bottom - area.top) - caption - frame;
    load.strip_size = usable_height / 8;
    if (load.strip_size <= 80) load.strip_size = 80;
    const int32_t available_height = usable_height - load.strip_size - 2;
    const int32_t available_width = (area.right - area.left) - frame - load.strip_size - 2;
    const double width_ratio = (double)available_width / width;
    const double height_ratio = (double)available_height / height;
    double scale = height_ratio < width_ratio ? height_ratio : width_ratio;
    if (scale > 1) scale = 1;
    // scale is at most 1, so both products stay within the picture's own sizes.
    const int32_t preview_width = (int32_t)(scale * width);
    const int32_t preview_height = (int32_t)(scale * height);
    const int64_t preview_stride = (3 * (int64_t)preview_width + 3) & ~(int64_t)3;
    image.source_width = width;
    image.source_height = height;
    image.source_stride = (int32_t)((3 * (int64_t)width + 3) & ~(int64_t)3);
    image.preview_width = preview_width;
    image.preview_height = preview_height;
    image.preview_stride = (int32_t)preview_stride;
    image.window_width = preview_width + load.strip_size + frame + 2;
    image.window_height = preview_height + load.strip_size + caption + frame + 2;
}

namespace {

// The scaled picture's span [first, end) that full-resolution span [from, to) of size full
// covers, scaled size part: at least one element.
void scaled_span(int64_t from, int64_t to, int64_t full, int64_t part, int64_t& first, int64_t& end) {
    first = from * part / full;
    if (first > part - 1) first = part - 1;
    end = (to * part + full - 1) / full;
    if (end > part) end = part;
    if (end <= first) end = first + 1;
}

// One of fill_from_scaled's parts, side by side with the others: the width boxes over scaled rows
// [row_from, row_end) and the stored rows of width_reduced that fall in them; the height boxes
// down scaled columns [column_from, column_end) and the columns of height_reduced in them.
struct ScaledFill {
    PreviewImage* image;
    const uint8_t* bottom;  // the bottom scaled row; the next up step bytes on
    int64_t step;
    bool swapped;            // the rows' bytes red, green, blue rather than blue, green, red
    const int64_t* spans;    // per width box: the scaled columns it covers
    const int32_t* box_end;  // where each height box ends
    const std::vector<Divider>* dividers;
    int64_t sw, sh, W, H;
    int32_t pw, ph;
    int64_t row_from, row_end, column_from, column_end;
    bool ok;  // false: its work memory could not be had
};

void fill_scaled_part(ScaledFill& f) {
    const int64_t sw = f.sw, sh = f.sh, W = f.W, H = f.H;
    const int32_t pw = f.pw, ph = f.ph;
    const int64_t* const spans = f.spans;
    const std::vector<Divider>& dividers = *f.dividers;
    PreviewImage& image = *f.image;
    const uint8_t* const bottom = f.bottom;
    const int64_t step = f.step;
    const int first_byte = f.swapped ? 2 : 0;
    // Stored row r is scaled row r * sh / H (there are fewer scaled rows): scaled row j's boxes
    // go to the first stored row of it, then to the others from there.
    const int64_t preview_stride = image.preview_stride;
    auto first_row = [&](int64_t j) { return (j * H + sh - 1) / sh; };
    for (int64_t j = f.row_from; j < f.row_end; ++j) {
        const uint8_t* const row = bottom + j * step;
        uint8_t* const stored = image.width_reduced + first_row(j) * preview_stride;
        uint8_t* out = stored;
        for (int32_t o = 0; o < pw; ++o, out += 3) {
            const int64_t first = spans[2 * o], end = spans[2 * o + 1];
            const Divider& by = dividers[end - first];
            uint32_t s0 = 0, s1 = 0, s2 = 0;
            for (const uint8_t* p = row + 3 * first; p < row + 3 * end; p += 3) s0 += p[0], s1 += p[1], s2 += p[2];
            out[first_byte] = box_mean(s0, by);
            out[1] = box_mean(s1, by);
            out[2 - first_byte] = box_mean(s2, by);
        }
        for (int64_t r = first_row(j) + 1, r_end = first_row(j + 1); r < r_end; ++r)
            memcpy(image.width_reduced + r * preview_stride, stored, 3 * (size_t)pw);
    }

    // The height boxes down this part's scaled columns, staged a few at a time and written as
    // runs into the first source column of each scaled column (source column x is scaled column
    // x * sw / W); then the source column's others from there.
    const int64_t from_byte = 3 * f.column_from, bytes = 3 * (f.column_end - f.column_from);
    const int64_t column_bytes = 3 * (int64_t)ph;
    uint8_t* const staged = allocate(STAGED_BOXES * bytes);
    uint32_t* const sums = (uint32_t*)allocate(bytes * (int64_t)sizeof(uint32_t));
    f.ok = staged != nullptr && sums != nullptr;
    if (f.ok && bytes > 0) {
        for (int32_t m0 = 0; m0 < ph; m0 += (int32_t)STAGED_BOXES) {
            const int32_t boxes = ph - m0 < (int32_t)STAGED_BOXES ? ph - m0 : (int32_t)STAGED_BOXES;
            for (int32_t k = 0; k < boxes; ++k) {
                const int32_t m = m0 + k;
                int64_t first, end;
                scaled_span(m > 0 ? f.box_end[m - 1] : 0, f.box_end[m], H, sh, first, end);
                uint8_t* const means = staged + k * bytes;
                if (end - first == 1) {  // the mean of one row is the row
                    memcpy(means, bottom + first * step + from_byte, (size_t)bytes);
                    continue;
                }
                if (end - first == 2) {  // the floor of the mean of two rows is their sum halved
                    const uint8_t* __restrict const a = bottom + first * step + from_byte;
                    const uint8_t* __restrict const b = a + step;
                    uint8_t* __restrict const to = means;
                    for (int64_t i = 0; i < bytes; ++i) to[i] = (uint8_t)(((unsigned)a[i] + b[i]) >> 1);
                    continue;
                }
                memset(sums, 0, (size_t)bytes * sizeof *sums);
                for (int64_t j = first; j < end; ++j) {
                    const uint8_t* __restrict const row = bottom + j * step + from_byte;
                    uint32_t* __restrict const into = sums;
                    for (int64_t i = 0; i < bytes; ++i) into[i] += row[i];
                }
                const Divider& by = dividers[end - first];
                for (int64_t i = 0; i < bytes; ++i) means[i] = box_mean(sums[i], by);
            }
            for (int64_t x = f.column_from; x < f.column_end; ++x) {
                uint8_t* to = image.height_reduced + ((x * W + sw - 1) / sw) * column_bytes + 3 * (int64_t)m0;
                const uint8_t* from = staged + 3 * (x - f.column_from);
                if (f.swapped)
                    for (int32_t k = 0; k < boxes; ++k, to += 3, from += bytes)
                        to[0] = from[2], to[1] = from[1], to[2] = from[0];
                else
                    for (int32_t k = 0; k < boxes; ++k, to += 3, from += bytes) memcpy(to, from, 3);
            }
        }
        for (int64_t x = f.column_from; x < f.column_end; ++x) {
            const uint8_t* const column = image.height_reduced + ((x * W + sw - 1) / sw) * column_bytes;
            for (int64_t c = (x * W + sw - 1) / sw + 1, c_end = ((x + 1) * W + sw - 1) / sw; c < c_end; ++c)
                memcpy(image.height_reduced + c * column_bytes, column, (size_t)column_bytes);
        }
    }
    free(sums);
    free(staged);
}

// Scaled pixels a part of fill_from_scaled is given at least: fewer parts for a small picture.
constexpr int64_t SCALED_PIXELS_PER_PART = 1 << 16;

// loading_preview's two reductions from the scaled picture in work.picture: a stored row of
// width_reduced is the reduced scaled row it falls in, a column of height_reduced the reduced
// scaled column it falls in, over the same boxes as the full-resolution reductions (their
// means rounded down, as there). The scaled rows and columns are cut into parts filled side
// by side, each writing only its own rows and columns.
void fill_from_scaled(PreviewImage& image) {
    const Picture& small = work.picture;
    const int64_t sw = small.width, sh = small.height;
    const int64_t W = image.source_width, H = image.source_height;
    const int32_t pw = image.preview_width, ph = image.preview_height;
    const int64_t small_row = 3 * sw;
    // 8-bit colour rows are read where the decode put them, their bytes taken in turned order;
    // others are made blue, green, red first.
    const bool in_place = small.depth == 8 && small.channels == 3;
    uint8_t* const bgr = in_place ? nullptr : allocate(small_row * sh);
    int32_t* const box_end = (int32_t*)allocate(4 * (int64_t)(pw > ph ? pw : ph));
    int32_t* const width_end = (int32_t*)allocate(4 * (int64_t)(pw > ph ? pw : ph));
    int64_t* const spans = (int64_t*)allocate(16 * (int64_t)(pw > ph ? pw : ph));
    verify((in_place || bgr != nullptr) && box_end != nullptr && width_end != nullptr && spans != nullptr);
    const uint8_t* bottom = bgr;
    int64_t step = small_row;
    if (in_place) {
        bottom = small.row(small.bottom_up ? 0 : small.height - 1);
        step = small.bottom_up ? small.stride : -(int64_t)small.stride;
    } else {
        for (int32_t j = 0; j < sh; ++j) picture_bgr_row(small, j, bgr + j * small_row);
    }
    // A span holds at most every scaled row or column; its divider by its length.
    std::vector<Divider> dividers((size_t)(sw > sh ? sw : sh) + 1, Divider{0, 1});
    for (size_t n = 1; n < dividers.size(); ++n) dividers[n] = divider_for((uint32_t)n);
    find_width_boxes((int32_t)W, pw, width_end);
    for (int32_t o = 0; o < pw; ++o)
        scaled_span(o > 0 ? width_end[o - 1] : 0, width_end[o], W, sw, spans[2 * o], spans[2 * o + 1]);
    find_width_boxes((int32_t)H, ph, box_end);

    int64_t parts = (int64_t)render_workers() + 1;
    if (parts > sw * sh / SCALED_PIXELS_PER_PART) parts = sw * sh / SCALED_PIXELS_PER_PART;
    if (parts > sh) parts = sh;
    if (parts > sw) parts = sw;
    if (parts < 1) parts = 1;
    std::vector<ScaledFill> fills((size_t)parts);
    for (int64_t k = 0; k < parts; ++k)
        fills[(size_t)k] = ScaledFill{&image,
                                      bottom,
                                      step,
                                      in_place,
                                      spans,
                                      box_end,
                                      &dividers,
                                      sw,
                                      sh,
                                      W,
                                      H,
                                      pw,
                                      ph,
                                      sh * k / parts,
                                      sh * (k + 1) / parts,
                                      sw * k / parts,
                                      sw * (k + 1) / parts,
                                      false};
    // The parts side by side on the pool, this thread one of them.
    parallel_for(parts, (int)(parts - 1), [&](int64_t k) { fill_scaled_part(fills[(size_t)k]); });
    bool filled = true;
    for (int64_t k = 0; k < parts; ++k) filled = filled && fills[(size_t)k].ok;
    verify(filled);
    free(spans);
    free(width_end);
    free(box_end);
    free(bgr);
}

// The eighths (1, 2 or 4) at which a JPEG of stored sizes w x h (shown turned when turned)
// gives the preview's pixels in both directions, the fewest of them, or nearly: a decode a few
// pixels short (at least 7/8 of the preview's) is stretched a little in the provisional
// preview rather than decoded at twice the size (a 600 dpi A4 page needs 908 rows on a
// 1920 x 1040 work area, an eighth gives 877; a 300 dpi letter page 908 of a quarter's 825).
// 8 when the preview needs more than half the picture, where a scaled decode would save little.
int preview_eighths(int32_t w, int32_t h, bool turned, int32_t preview_width, int32_t preview_height) {
    for (int eighths = 1; eighths <= 4; eighths *= 2) {
        const int64_t sw = ((int64_t)w * eighths + 7) / 8, sh = ((int64_t)h * eighths + 7) / 8;
        if (8 * (turned ? sh : sw) >= 7 * (int64_t)preview_width &&
            8 * (turned ? sw : sh) >= 7 * (int64_t)preview_height)
            return eighths;
    }
    return 8;
}

struct Touch {
    uint8_t* first;
    int64_t first_size;
    uint8_t* second;
    int64_t second_size;
};

void touch_images(void* argument) {
    const Touch& t = *(const Touch*)argument;
    memset(t.first, 0, (size_t)t.first_size);
    memset(t.second, 0, (size_t)t.second_size);
}

// The provisional preview of a JPEG from its file (work.source) decoded scaled, without
// a proposal; false when the picture is to be loaded whole instead (a preview needing more
// than half the picture, a header the full decode is to report on). read: how the decode
// ended; loading_preview stays empty unless READ.
bool load_scaled_preview(PictureRead& read, char* message, size_t message_size) {
    int32_t stored_width, stored_height;
    bool turned;
    if (!jpeg_stored_size(work.source, stored_width, stored_height, turned)) return false;
    const int32_t width = turned ? stored_height : stored_width, height = turned ? stored_width : stored_height;
    if ((3 * (int64_t)width + 3) > INT32_MAX) return false;
    PreviewImage& image = loading->loading_preview;
    lay_out_preview(*loading, width, height);
    const int eighths = preview_eighths(stored_width, stored_height, turned, image.preview_width, image.preview_height);
    if (eighths == 8 || image.preview_width <= 0 || image.preview_height <= 0) {
        image = PreviewImage{};
        return false;
    }
    image.width_reduced = allocate_large_pages((int64_t)image.preview_stride * height);
    image.height_reduced = allocate_large_pages((int64_t)image.preview_height * 3 * width);
    verify(image.width_reduced != nullptr && image.height_reduced != nullptr);
    // The images' memory is met for the first time on another thread while the decode runs.
    Touch touch{image.width_reduced, (int64_t)image.preview_stride * height, image.height_reduced,
                (int64_t)image.preview_height * 3 * width};
    Role toucher;
    role_start(toucher, touch_images, &touch);  // without a thread the memory is met later
    read = read_jpeg_scaled(work.source, eighths, work.picture, message, message_size);
    role_join(toucher);
    if (read != PictureRead::READ) {
        release_preview(image);
        return true;
    }
    fill_from_scaled(image);
    image.provisional = true;
    loading->loading_proposal = Proposal{};
    return true;
}

// The two reduced images of the laid-out image, and the work memory of its reductions.
void allocate_load_work(PreviewImage& image) {
    const int32_t width = image.source_width, preview_width = image.preview_width;
    const int64_t stride = image.source_stride;
    // A negative preview size (a work area too small for the strips) fails here.
    image.width_reduced = allocate_large_pages((int64_t)image.preview_stride * image.source_height);
    verify(image.width_reduced != nullptr);
    image.height_reduced = allocate_large_pages((int64_t)image.preview_height * 3 * width);
    verify(image.height_reduced != nullptr);
    work.row_buffer = allocate(stride + ROW_SLACK);
    verify(work.row_buffer != nullptr);
    memset(work.row_buffer + stride, 0, ROW_SLACK);
    work.column_sums = (int32_t*)allocate(12 * (int64_t)width);
    verify(work.column_sums != nullptr);
    memset(work.column_sums, 0, 12 * (size_t)width);
    work.box_end = (int32_t*)allocate(4 * (int64_t)preview_width);
    verify(work.box_end != nullptr);
    find_width_boxes(width, preview_width, work.box_end);
    // + 16: the flush reads sixteen bytes from the last row's last four pixels.
    work.staged = allocate(STAGED_BOXES * 3 * (int64_t)width + 16);
    verify(work.staged != nullptr);
}

// Every row of the decoded picture in file order (bottom row first), given to the proposal and
// added to both reductions. Closing the window stops it and leaves loading_preview empty.
void reduce_rows(PreviewImage& image) {
    const int32_t width = image.source_width, height = image.source_height;
    const int32_t preview_width = image.preview_width, preview_height = image.preview_height;
    const int64_t preview_stride = image.preview_stride;
    const WidthBoxes width_boxes = width_boxes_for(width, preview_width);
    const WidthReduction reduce_width = choose_width_reduction(width_boxes);
    // The height counter runs once across all rows.
    int32_t vertical_rest = height - preview_height;
    int32_t rows_in_box = 0;
    int64_t sample = 0;
    const bool short_boxes = largest_box(height, preview_height) <= SHORT_BOX;
    // The two height box sizes and their 16-bit multipliers (0 where there is none).
    const uint32_t smaller_height_box = preview_height > 0 ? (uint32_t)(height / preview_height) : 1;
    const uint32_t short_height_multiplier[2] = {short_boxes ? short_multiplier(smaller_height_box) : 0,
                                                 short_boxes ? short_multiplier(smaller_height_box + 1) : 0};
    const int64_t column_bytes = (int64_t)preview_height * 3;
    // The first flush writes into every column of height_reduced, so it would meet every page
    // of that image for the first time at once (thousands of page faults where large pages are
    // not to be had). The image is touched instead a slice per row over the rows before it.
    const int64_t height_bytes = (int64_t)preview_height * 3 * width;
    const int64_t first_flush_boxes = preview_height < STAGED_BOXES ? preview_height : STAGED_BOXES;
    const int64_t rows_before_flush = preview_height > 0 ? first_flush_boxes * height / preview_height : height;
    const int64_t touch_slice = height_bytes / (rows_before_flush > 1 ? rows_before_flush - 1 : 1) + 4096;
    int64_t touched = 0;
    for (int32_t row = 0; row < height; ++row) {
        dispatch_pending_messages();
        // Never after the first flush: its samples must not be overwritten.
        if (touched < height_bytes && sample < first_flush_boxes) {
            const int64_t slice = height_bytes - touched < touch_slice ? height_bytes - touched : touch_slice;
            memset(image.height_reduced + touched, 0, (size_t)slice);
            touched += slice;
        }
        if (shell_state().quit_requested) {
            release_preview(loading->loading_preview);
            break;
        }
        picture_bgr_row(work.picture, row, work.row_buffer);
        proposal_add_row(work.proposal, work.row_buffer);
        uint8_t* const reduced_row = image.width_reduced + row * preview_stride;
        reduce_width(work.row_buffer, work.box_end, preview_width, width_boxes, reduced_row);
        if (short_boxes) add_to_short_columns(work.row_buffer, 3 * (int64_t)width, (uint16_t*)work.column_sums);
        else add_to_columns(work.row_buffer, 3 * (int64_t)width, work.column_sums);
        ++rows_in_box;
        vertical_rest -= preview_height;
        if (vertical_rest < 0) {
            vertical_rest += height;
            const int64_t staged_bytes = 3 * (int64_t)width;
            uint8_t* const staged = work.staged + (sample % STAGED_BOXES) * staged_bytes;
            if (short_boxes)
                close_short_height_box((uint16_t*)work.column_sums, width, divider_for((uint32_t)rows_in_box),
                                       short_height_multiplier[(uint32_t)rows_in_box != smaller_height_box], staged);
            else close_height_box(work.column_sums, width, divider_for((uint32_t)rows_in_box), staged);
            rows_in_box = 0;
            ++sample;
            if (sample % STAGED_BOXES == 0 || sample == preview_height) {
                const int64_t first = (sample - 1) / STAGED_BOXES * STAGED_BOXES;
                flush_height_samples(work.staged, staged_bytes, width, first, sample - first, column_bytes,
                                     image.height_reduced);
            }
        }
    }
}

// Stored rows reduced on several threads at once, the window thread one of them.
// The rows are taken in groups of STAGED_BOXES height boxes: a group's rows go into their own
// rows of width_reduced, its boxes are closed from that thread's own column sums and written
// into their own samples of height_reduced, so that each byte comes out as the one pass above
// makes it, whichever thread makes it.
struct SideBySide {
    PreviewImage* image;
    int descriptor;
    uint64_t rows_at;  // where the bottom row lies in the file
    WidthBoxes width_boxes;
    WidthReduction reduce_width;
    const int32_t* row_end;  // where each height box ends
    bool short_boxes;
    uint32_t smaller_height_box;
    uint32_t short_height_multiplier[2];
    int32_t groups;
    int32_t groups_per_run;  // consecutive groups that one thread takes at once
    int32_t runs;
    int32_t rows_per_read;
    std::atomic<int32_t> next{0};  // the next run to take
    std::atomic<bool> cancel{false};
    std::mutex lock;
    std::condition_variable finished;
    int running = 0;                 // threads beside the window thread still reducing
    int32_t failed_row = INT32_MAX;  // the first row that could not be read whole
    DWORD failed_error = 0;          // its error; 0 for a file that ended before it
};

struct ReduceSpace {
    uint8_t* rows = nullptr;  // rows_per_read rows and ROW_SLACK bytes
    int32_t* column_sums = nullptr;
    uint8_t* staged = nullptr;
};

bool allocate_space(const SideBySide& share, ReduceSpace& space) {
    const int64_t width = share.image->source_width, stride = share.image->source_stride;
    space.rows = allocate(share.rows_per_read * stride + ROW_SLACK);
    space.column_sums = (int32_t*)allocate(12 * width);
    space.staged = allocate(STAGED_BOXES * 3 * width + 16);
    if (space.rows == nullptr || space.column_sums == nullptr || space.staged == nullptr) return false;
    memset(space.rows + share.rows_per_read * stride, 0, ROW_SLACK);
    memset(space.column_sums, 0, 12 * (size_t)width);
    return true;
}

void release_space(ReduceSpace& space) {
    free(space.rows);
    free(space.column_sums);
    free(space.staged);
    space = ReduceSpace{};
}

// Reduces the groups still to be taken until none is left. serving: this is the window
// thread, which serves the window before each row and stops when it is closed.
void reduce_groups(SideBySide& share, ReduceSpace& space, bool serving) {
    PreviewImage& image = *share.image;
    const int32_t width = image.source_width, preview_height = image.preview_height;
    const int64_t stride = image.source_stride, staged_bytes = 3 * (int64_t)width;
    const int64_t column_bytes = (int64_t)preview_height * 3;
    for (int32_t run; !share.cancel.load(std::memory_order_relaxed) && (run = share.next.fetch_add(1)) < share.runs;)
        for (int32_t group = run * share.groups_per_run,
                     end_group = std::min(share.groups, group + share.groups_per_run);
             group < end_group && !share.cancel.load(std::memory_order_relaxed); ++group) {
            // Without height boxes (a preview no row high) the one group is every row.
            const int32_t first_box = group * (int32_t)STAGED_BOXES;
            const int32_t end_box = preview_height - first_box < (int32_t)STAGED_BOXES
                                        ? preview_height
                                        : first_box + (int32_t)STAGED_BOXES;
            int32_t row = first_box > 0 ? share.row_end[first_box - 1] : 0;
            const int32_t end_row = end_box > 0 ? share.row_end[end_box - 1] : image.source_height;
            int32_t box = first_box, rows_in_box = 0;
            bool whole = true;
            while (row < end_row && whole) {
                const int32_t count = end_row - row < share.rows_per_read ? end_row - row : share.rows_per_read;
                DWORD got = 0;
                SetLastError(0);
                const bool read = ReadDescriptorAt(share.descriptor, space.rows, (DWORD)(count * stride),
                                                   share.rows_at + (uint64_t)row * stride, &got) != FALSE;
                const int32_t rows_read = (int32_t)(got / stride);
                if (rows_read < count) {
                    std::lock_guard<std::mutex> hold(share.lock);
                    if (row + rows_read < share.failed_row) {
                        share.failed_row = row + rows_read;
                        share.failed_error = read ? 0 : GetLastError();
                    }
                    whole = false;
                }
                for (int32_t k = 0; k < rows_read; ++k, ++row) {
                    if (serving) {
                        dispatch_pending_messages();
                        if (shell_state().quit_requested) {
                            share.cancel = true;
                            return;
                        }
                    }
                    const uint8_t* const source = space.rows + k * stride;
                    share.reduce_width(source, work.box_end, image.preview_width, share.width_boxes,
                                       image.width_reduced + row * (int64_t)image.preview_stride);
                    if (share.short_boxes)
                        add_to_short_columns(source, 3 * (int64_t)width, (uint16_t*)space.column_sums);
                    else add_to_columns(source, 3 * (int64_t)width, space.column_sums);
                    ++rows_in_box;
                    if (box < end_box && row + 1 == share.row_end[box]) {
                        uint8_t* const staged = space.staged + (box - first_box) * staged_bytes;
                        if (share.short_boxes)
                            close_short_height_box(
                                (uint16_t*)space.column_sums, width, divider_for((uint32_t)rows_in_box),
                                share.short_height_multiplier[(uint32_t)rows_in_box != share.smaller_height_box],
                                staged);
                        else close_height_box(space.column_sums, width, divider_for((uint32_t)rows_in_box), staged);
                        rows_in_box = 0;
                        ++box;
                    }
                }
            }
            // A full block's quick flush also writes the first bytes of the next block's samples, so
            // the last block of a run, whose next block another thread may have written, goes in two.
            const int32_t tail = whole && group + 1 == end_group && group + 1 < share.groups &&
                                         end_box - first_box == (int32_t)STAGED_BOXES
                                     ? 1
                                     : 0;
            if (whole && end_box > first_box)
                flush_height_samples(space.staged, staged_bytes, width, first_box, end_box - first_box - tail,
                                     column_bytes, image.height_reduced);
            if (tail > 0)
                flush_height_samples(space.staged + (end_box - 1 - first_box) * staged_bytes, staged_bytes, width,
                                     end_box - 1, 1, column_bytes, image.height_reduced);
            else if (rows_in_box > 0)
                memset(space.column_sums, 0, 12 * (size_t)width);  // the next group starts from empty sums
        }
}

void reduce_beside(void* argument) {
    SideBySide& share = *(SideBySide*)argument;
    ReduceSpace space;
    if (allocate_space(share, space)) reduce_groups(share, space, false);
    release_space(space);
    std::lock_guard<std::mutex> hold(share.lock);
    --share.running;
    share.finished.notify_all();
}

// Threads beside the window thread for the reductions: a few, as the rows' reading and the
// memory they pass through bound the work sooner than the processors.
constexpr int REDUCERS_BESIDE = 3;

// Every stored row, reduced side by side (see SideBySide);
// a row that cannot be read whole fails the load, after the rows before it are reduced.
// Closing the window stops it and leaves loading_preview empty.
// False when a row could not be read and the file was refused (refuse_file).
bool reduce_rows_side_by_side(PreviewImage& image) {
    const int32_t width = image.source_width, height = image.source_height;
    const int32_t preview_width = image.preview_width, preview_height = image.preview_height;
    SideBySide share;
    share.image = &image;
    share.descriptor = GetFileDescriptor(work.file);
    share.rows_at = work.stored.stored_at;
    share.width_boxes = width_boxes_for(width, preview_width);
    share.reduce_width = choose_width_reduction(share.width_boxes);
    // Work memory of the load, not of this call: a failed check may leave the call.
    work.height_box_end = (int32_t*)allocate(4 * ((int64_t)preview_height + 1));
    verify(work.height_box_end != nullptr);
    find_width_boxes(height, preview_height, work.height_box_end);
    share.row_end = work.height_box_end;
    share.short_boxes = largest_box(height, preview_height) <= SHORT_BOX;
    share.smaller_height_box = preview_height > 0 ? (uint32_t)(height / preview_height) : 1;
    share.short_height_multiplier[0] = share.short_boxes ? short_multiplier(share.smaller_height_box) : 0;
    share.short_height_multiplier[1] = share.short_boxes ? short_multiplier(share.smaller_height_box + 1) : 0;
    share.groups = preview_height > 0 ? (int32_t)((preview_height + STAGED_BOXES - 1) / STAGED_BOXES) : 1;
    const int64_t stride = image.source_stride;
    share.rows_per_read = rows_per_read(stride);

    // About four runs a thread: enough to even out a slower thread, few enough that nearly
    // every block is written whole.
    share.groups_per_run = std::max<int32_t>(1, share.groups / (4 * (REDUCERS_BESIDE + 1)));
    share.runs = (share.groups + share.groups_per_run - 1) / share.groups_per_run;
    const int beside = share.runs - 1 < REDUCERS_BESIDE ? share.runs - 1 : REDUCERS_BESIDE;
    Role reducers[REDUCERS_BESIDE];
    int started = 0;
    for (; started < beside; ++started) {
        {
            std::lock_guard<std::mutex> hold(share.lock);
            ++share.running;
        }
        if (!role_start(reducers[started], reduce_beside, &share)) {
            std::lock_guard<std::mutex> hold(share.lock);
            --share.running;
            break;
        }
    }
    // The window is served once before any row of this thread's, however few are left to it;
    // the others reduce meanwhile (a new window's first exposure and paint may come now).
    dispatch_pending_messages();
    if (shell_state().quit_requested) {
        share.cancel = true;
    } else {
        ReduceSpace space;
        if (allocate_space(share, space)) reduce_groups(share, space, true);
        release_space(space);
    }
    // The last groups finish on the other threads; the window is served meanwhile.
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(share.lock);
            if (share.finished.wait_for(hold, std::chrono::milliseconds(1), [&] { return share.running == 0; })) break;
        }
        dispatch_pending_messages();
        if (shell_state().quit_requested) share.cancel = true;
    }
    for (int t = 0; t < started; ++t) role_join(reducers[t]);
    // Work memory lacking here and beside leaves groups undone.
    verify(shell_state().quit_requested || share.next.load() >= share.runs);
    if (shell_state().quit_requested) {
        release_preview(loading->loading_preview);
        return true;
    }
    if (share.failed_row != INT32_MAX) {
        if (share.failed_error != 0 && refuse_file_for(share.failed_error)) return false;
        SetLastError(share.failed_error);
        verify(share.failed_error == 0);
        if (refuse_file(SHORT_PICTURE)) return false;
        report_state().report_problem = SHORT_PICTURE;
        verify(share.failed_row == INT32_MAX);
    }
    return true;
}

// load_preview_of's body; false when the file was refused (refuse_file) and the load is to end.
bool load_rows(const char* file_name, bool scaled, double calibration_tilt);

// scaled: a JPEG may be shown first from a scaled decode (see load_preview).
void load_preview_of(PreviewLoad& load, const char* file_name, bool scaled, double calibration_tilt) {
    verify(loading == nullptr);  // the work under way is the loader's own: one load at a time
    loading = &load;
    load.load_problem[0] = 0;
    const bool loaded = load_rows(file_name, scaled, calibration_tilt);
    work.name = nullptr;
    if (!loaded) {
        // The user's file, not a fault of the program: the load ends as if it had not begun.
        abandon_interrupted_load();
        report_state().report_argument = nullptr;
        report_state().report_problem = nullptr;
        report_state().report_subject = nullptr;
    }
    loading = nullptr;
}

bool load_rows(const char* file_name, bool scaled, double calibration_tilt) {
    verify(!loading->loading_in_progress);
    verify(loading->loading_preview.width_reduced == nullptr);
    verify(loading->loading_preview.height_reduced == nullptr);
    loading->loading_in_progress = true;
    report_state().report_argument = file_name;
    work.name = file_name;

    work.file = CreateFileA(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN,
                            nullptr);
    if (work.file == INVALID_HANDLE_VALUE && refuse_file_for(GetLastError())) return false;
    verify(work.file != INVALID_HANDLE_VALUE);

    // Rows its reader hands out stored (a plain 24-bit BMP) are read in bands straight from
    // the file at their place (read rather than mapped: a file cut short meanwhile then fails
    // its load instead of faulting); every other picture is decoded whole by its reader, and
    // its rows are taken from there as the same picture's 24-bit rows.
    uint8_t headers[STORED_ROWS_HEAD_BYTES];
    DWORD got = 0;
    const bool headers_read = ReadFile(work.file, headers, sizeof headers, &got, nullptr);
    if (!headers_read && refuse_file_for(GetLastError())) return false;
    verify(headers_read);
    int32_t width, height;
    if (picture_rows_stored(headers, got, work.stored)) {
        width = work.stored.picture.width;
        height = work.stored.picture.height;
    } else {
        drop_ahead();
        verify(CloseHandle(work.file));
        work.file = INVALID_HANDLE_VALUE;
        char message[512];
        PictureRead read = PictureRead::FAILED;
        bool provisional = false;
        bool changed = false;  // cut short or grown by another program while it was read
        if (open_picture_source(file_name, work.source, message, sizeof message)) {
            serving.pause = serve_window_pause;
            bind_picture_progress(&serving);
            provisional = scaled && picture_format(headers, got) == PictureFormat::JPEG &&
                          load_scaled_preview(read, message, sizeof message);
            if (!provisional) read = read_picture(work.source, work.picture, message, sizeof message);
            bind_picture_progress(nullptr);
            changed = work.source.failure.load() < 0;
            close_picture_source(work.source);
        }
        if (read == PictureRead::FAILED && refuse_file(NOT_A_PICTURE)) return false;
        if (read == PictureRead::FAILED) {
            report_state().report_argument = picture_failure_text(file_name, message);
            report_state().report_subject = file_name;
            report_state().report_problem = changed ? SOURCE_CHANGED : NOT_A_PICTURE;
        }
        verify(read != PictureRead::FAILED);
        if (read == PictureRead::STOPPED || provisional) {
            release_work();
            loading->loading_in_progress = false;
            return true;
        }
        width = work.picture.width;
        height = work.picture.height;
    }
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    if (stride > INT32_MAX && refuse_file(TOO_LARGE_PICTURE)) return false;
    verify(stride <= INT32_MAX);

    PreviewImage& image = loading->loading_preview;
    lay_out_preview(*loading, width, height);
    if ((largest_box(width, image.preview_width) > LARGEST_BOX ||
         largest_box(height, image.preview_height) > LARGEST_BOX) &&
        refuse_file(TOO_LARGE_PICTURE))
        return false;
    verify(largest_box(width, image.preview_width) <= LARGEST_BOX &&
           largest_box(height, image.preview_height) <= LARGEST_BOX);
    allocate_load_work(image);
    loading->loading_proposal = Proposal{};
    // Without the memory or a thread for it the picture loads without a proposal.
    if (work.stored.stored) {
        adopt_ahead(file_name, work.file);
        if (work.proposal == nullptr) {
            work.proposal = loading->proposal_measured ? proposal_start(width, height, 3, proposal_workers()) : nullptr;
            work.feed = start_feed(work.proposal, GetFileDescriptor(work.file), work.stored);
            if (work.feed == nullptr) {
                proposal_stop(work.proposal);
                work.proposal = nullptr;
            }
        }
        if (!reduce_rows_side_by_side(image)) return false;
    } else {
        work.proposal = loading->proposal_measured ? proposal_start(width, height, 3, proposal_workers()) : nullptr;
        reduce_rows(image);
    }

    // The last bands and the search finish on the workers; the window is served meanwhile. A
    // feed that could not read every row (the file cut short since) gives no proposal.
    const auto feed_failed = [] {
        return work.feed != nullptr && work.feed->done.load(std::memory_order_acquire) && !work.feed->complete;
    };
    while (!shell_state().quit_requested && !feed_failed() && !proposal_wait(work.proposal, 1))
        dispatch_pending_messages();
    if (shell_state().quit_requested) {
        release_preview(loading->loading_preview);
    } else if (!feed_failed()) {
        loading->loading_proposal = proposal_for(proposal_angles(work.proposal), calibration_tilt);
        // The measured job's threads and memory are given back beside the picture's showing.
        stop_feed(work.feed);
        work.feed = nullptr;
        retire_proposal(work.proposal);
        work.proposal = nullptr;
    }
    release_work();
    if (work.file != INVALID_HANDLE_VALUE) verify(CloseHandle(work.file));
    work.file = INVALID_HANDLE_VALUE;
    loading->loading_in_progress = false;
    return true;
}

}  // namespace

bool load_refused(const PreviewLoad& load) { return load.load_problem[0] != 0; }

void load_preview(PreviewLoad& load, const char* file_name, double calibration_tilt) {
    load_preview_of(load, file_name, true, calibration_tilt);
}

void load_full_preview(PreviewLoad& load, const char* file_name, double calibration_tilt) {
    load_preview_of(load, file_name, false, calibration_tilt);
}

void propose_ahead(const char* file_name) {
    static bool dropped_at_exit = false;
    if (!dropped_at_exit) dropped_at_exit = atexit(drop_ahead) == 0;
    drop_ahead();
    const DWORD error = GetLastError();
    HANDLE file = CreateFileA(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    uint8_t headers[STORED_ROWS_HEAD_BYTES];
    DWORD got = 0;
    BY_HANDLE_FILE_INFORMATION identity;
    PictureRowSource stored;
    if (file != INVALID_HANDLE_VALUE && ReadFile(file, headers, sizeof headers, &got, nullptr) &&
        picture_rows_stored(headers, got, stored) && GetFileInformationByHandle(file, &identity)) {
        ProposalJob* job = proposal_start(stored.picture.width, stored.picture.height, 3, proposal_workers());
        RowFeed* feed = start_feed(job, GetFileDescriptor(file), stored);
        if (feed != nullptr) {
            ahead.name = file_name;
            ahead.file = file;
            ahead.identity = identity;
            ahead.job = job;
            ahead.feed = feed;
            file = INVALID_HANDLE_VALUE;
        } else {
            proposal_stop(job);
        }
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    SetLastError(error);
}

void drop_proposal_ahead() { drop_ahead(); }
