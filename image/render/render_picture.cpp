// The render of a decoded picture (every one whose rows its reader does not hand out stored):
// the picture decoded by its reader on a thread of its own, each output row computed channel by channel by workers as soon as the
// source rows it reaches are decoded, into a ring of rows a little ahead of the writer, and the
// copy encoded in the source's format and kind as its writer takes the rows, its bytes written
// as they come under a temporary name beside the source that it leaves for its own only when
// whole. A failure leaves nothing on disk.
//
// Coordinate spaces are render_job.cpp's, with rows counted from the picture's
// bottom, as a BMP stores them: so a picture straightens the same whatever its row order.
#include "render_picture.h"

#include "../../platform/win32.h"
#include "../../report/verify.h"
#include "../../text/annotation.h"
#include "../codec/output_file.h"
#include "../codec/picture.h"
#include "render_job.h"
#include "render_channels.h"
#include "render_rows.h"
#include "../file_identity.h"
#include "../report_sentences.h"
#include "../shell.h"
#include "../workers.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

struct PictureRenderWork {
    Picture picture;            // written by the decode until it ends
    Picture header;             // its layout and metadata once known, without pixels: for the writer
    double* start_x = nullptr;  // where each output row (from the bottom) starts in the source
    double* start_y = nullptr;
    int32_t* need = nullptr;           // per output row (from the bottom): the source's file rows it waits for
    int32_t* first_needed = nullptr;   // per file row k of the output: the lowest source file row rows k on reach
    uint8_t* source_pixels = nullptr;  // the decode's block, once laid out
    int64_t given_back = 0;            // its bytes from the start given back to the system
    uint8_t* done = nullptr;           // per file row of the output: computed (read and set atomically)
    uint8_t* rows = nullptr;           // the ring of output rows: file row k in slot k % ring_rows
    int32_t ring_rows = 0;
    OutputFile output;  // the copy, under a temporary name until it is whole
};
PictureRenderWork work;

// The decode, on a thread of its own so that rows are computed and encoded while it goes on.
struct Decode {
    const char* name = nullptr;
    char message[512];
    PictureRead result = PictureRead::FAILED;
    PictureFailure why;  // the decode thread's error is its own: the report takes it from here
    PictureProgress progress;
    std::atomic<bool> finished{true};  // no decode under way: a render that failed before one began waits for none
    Role role;
    bool threaded = false;
};
Decode decode;

// A picture decoded before its render, and the file it came from (adopt_decoded_picture).
Picture adopted;
BY_HANDLE_FILE_INFORMATION adopted_identity{};

void decode_thread(void*) {
    bind_picture_progress(&decode.progress);
    decode.result = read_picture_file(decode.name, work.picture, decode.message, sizeof decode.message, &decode.why);
    if (decode.result == PictureRead::READ) decode.progress.ready.store(work.picture.height);
    bind_picture_progress(nullptr);
    decode.finished.store(true);
}

// Serves the window while the decode goes on; a closed window stops the decode.
void serve_window() {
    dispatch_pending_messages();
    if (shell_state().quit_requested) decode.progress.stop.store(true);
}

// Waits for the decode's end, the window served meanwhile.
void finish_decode() {
    while (!decode.finished.load()) {
        serve_window();
        usleep(200);
    }
    if (decode.threaded) role_join(decode.role);
    decode.threaded = false;
}

struct RowContext {
    ChannelSource source;
    double step_x, step_y;
};

// The output rows, computed by worker threads into the ring as soon as the source rows they
// reach are decoded and their slot is free: the writer keeps the row it was given last, so rows
// up to ring_rows - 1 beyond it may be computed. The workers touch the source, the row tables
// and the ring, nothing else; the window thread takes a row too while it waits for one.
struct RowWorkers {
    RowContext context;
    int32_t height;
    bool bottom_up;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> asked{0};  // the file row the writer was given last (0 before the first)
    std::atomic<bool> stop{false};
    std::vector<Role> threads;
    int32_t own = -1;  // the window thread's row waiting for its source rows
};
RowWorkers row_workers;
RowWorkers* workers = nullptr;  // &row_workers while its threads may run

// Computes output file row k when its source rows are there: 1 done, 0 not yet, -1 never
// (the decode failed or stopped and its pixels are going).
int try_row(RowWorkers& w, int32_t k) {
    const int32_t j = w.bottom_up ? k : w.height - 1 - k;
    if (decode.progress.ready.load() < work.need[j] || k >= w.asked.load() + work.ring_rows)
        return decode.progress.failed.load() ? -1 : 0;
    decode.progress.readers.fetch_add(1);
    if (decode.progress.failed.load()) {
        decode.progress.readers.fetch_sub(1);
        return -1;
    }
    const RowContext& c = w.context;
    render_channel_row(c.source, work.start_x[j], work.start_y[j], c.step_x, c.step_y,
                       work.rows + (int64_t)(k % work.ring_rows) * work.header.stride);
    decode.progress.readers.fetch_sub(1);
    __atomic_store_n(&work.done[k], 1, __ATOMIC_RELEASE);
    return 1;
}

void row_worker(void* argument) {
    RowWorkers& w = *(RowWorkers*)argument;
    for (;;) {
        const int32_t k = w.next.fetch_add(1);
        if (k >= w.height) break;
        int state;
        while ((state = try_row(w, k)) == 0) {
            if (w.stop.load()) return;
            usleep(500);
        }
        if (state < 0) break;
    }
}

// The source's samples, freed on a thread of their own once the last row is given: handing a
// page's hundred megabytes back to the system takes a while, and the copy's last bands and its
// write need not wait for it. Joined when the render's work is released.
Role pixel_release;

void free_pixels(void* pixels) { free(pixels); }

void release_pixels_aside(uint8_t* pixels) {
    if (!role_start(pixel_release, free_pixels, pixels)) free(pixels);
}

void finish_pixel_release() { role_join(pixel_release); }

void stop_workers() {
    if (workers == nullptr) return;
    workers->stop.store(true);
    for (Role& thread : workers->threads) role_join(thread);
    workers->threads.clear();
    workers = nullptr;
}

// The decoded rows that no output row from file_row on reaches (all before it are computed),
// given back to the system a MiB or so at a time: the decode's block then holds only the rows
// still to be read. Those rows are never read again, so the copy's bytes stay the same.
void give_back_passed_rows(int32_t file_row) {
    const int64_t stride = work.header.stride;
    const int32_t ready = decode.progress.ready.load();
    const int32_t passed = std::min(work.first_needed[file_row], ready);
    static const int64_t page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
    const uintptr_t start = ((uintptr_t)work.source_pixels + work.given_back + page - 1) & ~(uintptr_t)(page - 1);
    const uintptr_t end = ((uintptr_t)work.source_pixels + passed * stride) & ~(uintptr_t)(page - 1);
    if (end <= start || (int64_t)(end - start) < picture_limits().picture_release_bytes) return;
    // As a reader of the block: a decode that fails meanwhile frees it only after.
    decode.progress.readers.fetch_add(1);
    if (!decode.progress.failed.load()) madvise((void*)start, end - start, MADV_DONTNEED);
    decode.progress.readers.fetch_sub(1);
    work.given_back = (int64_t)(end - (uintptr_t)work.source_pixels);
}

// The writer's rows: each waits for its computation, the window served meanwhile; asking for
// one gives the slot of the one before back to the workers. When the last is given, the
// source's samples are done with and freed beside the write (after the decode's end).
const uint8_t* next_row(void*, int32_t file_row) {
    RowWorkers& w = *workers;
    w.asked.store(file_row);
    for (;;) {
        serve_window();
        if (shell_state().quit_requested) return nullptr;
        if (__atomic_load_n(&work.done[file_row], __ATOMIC_ACQUIRE)) break;
        if (w.own < 0) {
            const int32_t k = w.next.fetch_add(1);
            if (k < w.height) w.own = k;
        }
        const int state = w.own >= 0 ? try_row(w, w.own) : 0;
        if (state != 0) w.own = -1;
        if (state < 0 || (decode.finished.load() && decode.result != PictureRead::READ)) return nullptr;
        if (state == 0) usleep(100);
    }
    if (file_row == w.height - 1) {
        finish_decode();
        if (decode.result != PictureRead::READ) return nullptr;
        stop_workers();
        release_pixels_aside(work.picture.pixels);
        work.picture.pixels = nullptr;
    } else {
        give_back_passed_rows(file_row);
    }
    return work.rows + (int64_t)(file_row % work.ring_rows) * work.header.stride;
}

void release_work() {
    stop_workers();
    finish_decode();
    finish_pixel_release();
    release_picture(work.picture);
    release_picture(work.header);
    free(work.start_x);
    free(work.start_y);
    free(work.need);
    free(work.first_needed);
    free(work.done);
    free(work.rows);
    work.start_x = work.start_y = nullptr;
    work.need = nullptr;
    work.first_needed = nullptr;
    work.source_pixels = nullptr;
    work.given_back = 0;
    work.done = nullptr;
    work.rows = nullptr;
    work.ring_rows = 0;
}

// Whether the file at name is the file at other (a link to it); false when either is missing.
bool names_same_file(const char* name, const char* other) {
    HANDLE a = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (a == INVALID_HANDLE_VALUE) return false;
    HANDLE b = CreateFileA(other, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    BY_HANDLE_FILE_INFORMATION ia, ib;
    const bool same = b != INVALID_HANDLE_VALUE && GetFileInformationByHandle(a, &ia) &&
                      GetFileInformationByHandle(b, &ib) && same_file(ia, ib);
    CloseHandle(a);
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    return same;
}

// Which file a name means now; false when it cannot be opened.
bool identity_of(const char* name, BY_HANDLE_FILE_INFORMATION& info) {
    HANDLE file = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = GetFileInformationByHandle(file, &info);
    CloseHandle(file);
    return known;
}

// The copy's bytes into its temporary file as the writer makes them.
// Bytes that follow one another are gathered up to a MiB before they are written, so that a
// writer giving many small pieces (TIFF strips, PNG chunk headers) costs few system calls.
struct OutputSink {
    OutputFile* file;
    std::vector<uint8_t> pending;  // bytes from pending_at not yet written
    uint64_t pending_at = 0;
};
constexpr size_t GATHERED_BYTES = 1 << 20;

bool write_pending(OutputSink& out) {
    const bool ok = out.pending.empty() ||
                    output_file_write(*out.file, out.pending_at, out.pending.data(), out.pending.size());
    out.pending_at += out.pending.size();
    out.pending.clear();
    return ok;
}

bool put_output(void* context, uint64_t at, const uint8_t* bytes, size_t size, uint32_t& error) {
    OutputSink& out = *(OutputSink*)context;
    bool ok = true;
    if (at != out.pending_at + out.pending.size() || out.pending.size() + size > GATHERED_BYTES) {
        ok = write_pending(out);
        out.pending_at = at;
    }
    if (ok && size >= GATHERED_BYTES) {
        ok = output_file_write(*out.file, at, bytes, size);
        out.pending_at = at + size;
    } else if (ok) {
        out.pending.insert(out.pending.end(), bytes, bytes + size);
    }
    if (!ok) error = GetLastError();
    return ok;
}

// Ends the decode before a failed check's report, with the check's error kept.
void stop_decode_keeping_error() {
    const DWORD error = GetLastError();
    decode.progress.stop.store(true);
    finish_decode();
    SetLastError(error);
}

}  // namespace

void adopt_decoded_picture(Picture& picture, const BY_HANDLE_FILE_INFORMATION& identity) {
    release_picture(adopted);
    adopted = picture;
    adopted_identity = identity;
    picture = Picture{};
}

void abandon_interrupted_picture_render() {
    output_file_discard(work.output);
    release_work();
}

void render_picture(String name, double calibration_tilt) {
    report_state().report_argument = name.text;
    BY_HANDLE_FILE_INFORMATION rendered_info{};
    const bool rendered_known = identity_of(name.text, rendered_info);
    // The name is read once: the output name, the plain name and both angles come from its
    // annotation. The output must never be the source: a name without one would give itself.
    NameParts parts = parse_name(name);
    const String& output = parts.output;
    decode.name = name.text;
    decode.result = PictureRead::FAILED;
    decode.message[0] = 0;
    decode.progress.ready.store(-1);
    decode.progress.stop.store(false);
    decode.progress.failed.store(false);
    decode.progress.readers.store(0);
    decode.finished.store(false);
    decode.threaded = false;
    if (adopted.pixels != nullptr && rendered_known && same_file(adopted_identity, rendered_info)) {
        // Decoded already, from this very file.
        work.picture = adopted;
        adopted = Picture{};
        decode.result = PictureRead::READ;
        decode.progress.ready.store(work.picture.height);
        decode.finished.store(true);
    } else {
        release_picture(adopted);
        decode.threaded = role_start(decode.role, decode_thread, nullptr);
    }
    if (!decode.threaded && !decode.finished.load()) {
        // Without a thread the decode serves the window itself.
        decode.result = read_picture_file(name.text, work.picture, decode.message, sizeof decode.message, &decode.why);
        if (decode.result == PictureRead::READ) decode.progress.ready.store(work.picture.height);
        decode.finished.store(true);
    }
    // The picture's layout, once the decode has it.
    while (decode.progress.ready.load() < 0 && !decode.finished.load()) {
        serve_window();
        usleep(200);
    }
    char message[512];
    PictureWrite written = PictureWrite::STOPPED;
    bool sink_failed = false;
    uint32_t sink_error = 0;
    // Taken as a reader of the picture: a decode that fails meanwhile frees it only after.
    bool laid_out = false;
    const uint8_t* pixels = nullptr;
    decode.progress.readers.fetch_add(1);
    if (decode.progress.ready.load() >= 0 && !decode.progress.failed.load()) {
        work.header = work.picture;
        work.header.pixels = nullptr;
        pixels = work.picture.pixels;
        laid_out = true;
    }
    decode.progress.readers.fetch_sub(1);
    if (laid_out) {
        const Picture& p = work.header;
        const RowJob job = row_job(RenderSource{nullptr, p.width, p.height, p.stride}, parts.rotation, parts.tilt,
                                   calibration_tilt);
        work.start_x = (double*)malloc(sizeof(double) * (size_t)p.height);
        work.start_y = (double*)malloc(sizeof(double) * (size_t)p.height);
        work.need = (int32_t*)malloc(sizeof(int32_t) * (size_t)p.height);
        work.first_needed = (int32_t*)malloc(sizeof(int32_t) * (size_t)p.height);
        work.source_pixels = const_cast<uint8_t*>(pixels);
        work.given_back = 0;
        work.done = (uint8_t*)calloc((size_t)p.height, 1);
        const int64_t ring_rows = std::max<int64_t>(picture_limits().picture_ring_bytes / p.stride,
                                                    4 * ((int64_t)render_workers() + 1));
        work.ring_rows = (int32_t)std::min<int64_t>(ring_rows, p.height);
        work.rows = (uint8_t*)malloc((size_t)(p.stride * work.ring_rows));
        workers = &row_workers;
        workers->next.store(0);
        workers->asked.store(0);
        workers->stop.store(false);
        workers->own = -1;
        if (work.start_x == nullptr || work.start_y == nullptr || work.need == nullptr || work.done == nullptr ||
            work.rows == nullptr || work.first_needed == nullptr) {
            decode.progress.stop.store(true);
            finish_decode();
            verify(false);
        }
        // Row starts summed in row order, as the 24-bit path sums them. A row reaches the
        // source rows between its ends' heights (a row and a pixel more on either side).
        const double last = (double)(p.width - 1);
        double x = job.start_x, y = job.start_y;
        for (int32_t j = 0; j < p.height; ++j) {
            work.start_x[j] = x;
            work.start_y[j] = y;
            const double end_y = y + job.step_y * last;
            const double low = std::floor(std::min(y, end_y)) - 2, high = std::floor(std::max(y, end_y)) + 2;
            // Written so that positions that are not numbers (a NaN calibration) need every row.
            const int32_t lowest = !(low >= 0) ? 0 : low > p.height - 1 ? p.height - 1 : (int32_t)low;
            const int32_t highest = !(high <= p.height - 1) ? p.height - 1 : high < 0 ? 0 : (int32_t)high;
            work.need[j] = p.bottom_up ? highest + 1 : p.height - lowest;
            work.first_needed[p.bottom_up ? j : p.height - 1 - j] = p.bottom_up ? lowest : p.height - 1 - highest;
            x += job.row_step_x;
            y += job.row_step_y;
        }
        for (int32_t k = p.height - 1; k > 0; --k)
            work.first_needed[k - 1] = std::min(work.first_needed[k - 1], work.first_needed[k]);
        RowWorkers& w = *workers;
        RowContext& context = w.context;
        context.source.bottom = p.bottom_up ? pixels : pixels + (p.height - 1) * p.stride;
        context.source.step = p.bottom_up ? p.stride : -p.stride;
        context.source.width = p.width;
        context.source.height = p.height;
        context.source.channels = p.channels;
        context.source.depth = p.depth;
        context.step_x = job.step_x;
        context.step_y = job.step_y;
        w.height = p.height;
        w.bottom_up = p.bottom_up;
        // The copy's file is made before its first byte: an existing file of the output's name
        // that is the source itself, that this user could not write to, or that is a symbolic
        // link, is never replaced. The output must never be the source: a name without an
        // annotation would give itself.
        report_state().report_argument = output.text;
        const bool same_name = output.size() == name.size() && memcmp(output.text, name.text, (size_t)name.size()) == 0;
        if (same_name || names_same_file(output.text, name.text)) {
            stop_decode_keeping_error();
            SetLastError(0);
            report_state().report_problem = same_name ? NO_ANNOTATION : OUTPUT_IS_SOURCE;
            verify(!same_name);
            verify(!names_same_file(output.text, name.text));
        }
        HANDLE replaceable = CreateFileA(output.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                         nullptr);
        if (replaceable == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_NOT_FOUND) {
            stop_decode_keeping_error();
            verify(replaceable != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_NOT_FOUND);
        }
        if (replaceable != INVALID_HANDLE_VALUE) verify(CloseHandle(replaceable));
        // Written under a temporary name beside it; the copy takes its name only when whole.
        const bool created = output_file_create(work.output, output);
        if (!created) stop_decode_keeping_error();
        verify(created);
        const int wanted = render_workers();
        w.threads.reserve((size_t)wanted);
        for (int k = 0; k < wanted; ++k) {
            Role role;
            if (!role_start(role, row_worker, &w)) break;
            w.threads.push_back(role);
        }
        OutputSink out{&work.output, {}, 0};
        out.pending.reserve(GATHERED_BYTES);
        PictureSink sink;
        sink.put = put_output;
        sink.context = &out;
        written = write_picture(p, next_row, nullptr, sink, message, sizeof message);
        stop_workers();
        if (written == PictureWrite::WRITTEN && !write_pending(out)) {
            sink.failed = true;
            sink.error = GetLastError();
            written = PictureWrite::FAILED;
        }
        sink_failed = sink.failed;
        sink_error = sink.error;
    }
    finish_decode();
    const PictureRead read = decode.result;
    if (read == PictureRead::FAILED) {
        report_state().report_argument = picture_failure_text(name.text, decode.message);
        report_state().report_subject = name.text;
        // The decode's own error (its thread's, not this one's): a file cut short or grown by
        // another program says so, a failed read says what the system said.
        SetLastError(decode.why.error);
        report_state().report_problem = decode.why.changed ? SOURCE_CHANGED : NOT_A_PICTURE;
        verify(read != PictureRead::FAILED);
    }
    if (sink_failed) {
        // The disk is full or the file cannot be written: reported as the system says it.
        report_state().report_argument = output.text;
        SetLastError(sink_error);
        verify(!sink_failed);
    }
    if (written == PictureWrite::FAILED) {
        report_state().report_argument = picture_failure_text(output.text, message);
        verify(written != PictureWrite::FAILED);
    }
    const bool stopped = read == PictureRead::STOPPED || written == PictureWrite::STOPPED ||
                         shell_state().quit_requested;
    if (stopped) {
        output_file_discard(work.output);
    } else {
        // The name must still be the file that was read: a file put under it meanwhile was
        // never rendered and keeps the name.
        BY_HANDLE_FILE_INFORMATION now_info;
        report_state().report_argument = name.text;
        const bool now_known = identity_of(name.text, now_info);
        if (rendered_known && now_known && !same_file(rendered_info, now_info)) {
            SetLastError(0);
            report_state().report_problem = SOURCE_REPLACED;
        }
        verify(rendered_known && now_known && same_file(rendered_info, now_info));
        report_state().report_problem = nullptr;
        report_state().report_argument = output.text;
        verify(output_file_commit(work.output, output));
    }
    release_work();
    finish_render(stopped, parts, name);
}
