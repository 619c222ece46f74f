// The render of every picture but the plain 24-bit BMP: the picture decoded whole by its
// reader, each output row computed channel by channel as its writer asks for it, the copy
// encoded in memory in the source's format and kind and only then written, under a temporary
// name beside the source that it leaves for its own only when whole. A failure leaves
// nothing on disk.
//
// Coordinate spaces are the 24-bit path's (render.cpp), with rows counted from the picture's
// bottom, as a BMP stores them: so a picture straightens the same whatever its row order.
#include "render_picture.h"

#include "../platform/win32.h"
#include "../report/verify.h"
#include "../text/annotation.h"
#include "output_file.h"
#include "picture.h"
#include "render.h"
#include "render_channels.h"
#include "render_rows.h"
#include "report_sentences.h"
#include "shell.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

struct PictureRenderWork {
    Picture picture;
    double* start_x = nullptr;  // where each output row (from the bottom) starts in the source
    double* start_y = nullptr;
    uint8_t* rows = nullptr;  // the output's rows in file order
    OutputFile output;  // the copy, under a temporary name until it is whole
    std::vector<uint8_t> encoded;
};
PictureRenderWork work;

struct RowContext {
    ChannelSource source;
    double step_x, step_y;
};

// The output rows, computed ahead by worker threads into one block in file order. The
// workers touch the source, the row starts and the block, nothing else.
struct RowWorkers {
    const RowContext* context;
    uint8_t* rows;
    int64_t stride;
    int32_t height;
    bool bottom_up;
    std::atomic<int32_t> next{0};
    std::atomic<int32_t> done{0};
    std::atomic<bool> stop{false};
};

void* row_worker(void* argument) {
    RowWorkers& w = *(RowWorkers*)argument;
    const RowContext& c = *w.context;
    for (;;) {
        const int32_t j = w.next.fetch_add(1);
        if (j >= w.height || w.stop.load()) break;
        const int32_t file_row = w.bottom_up ? j : w.height - 1 - j;
        render_channel_row(c.source, work.start_x[j], work.start_y[j], c.step_x, c.step_y, w.rows + file_row * w.stride);
        w.done.fetch_add(1);
    }
    return nullptr;
}

// Every output row into work.rows, the window served meanwhile about once a millisecond;
// false when the window was closed (the rows are then incomplete).
bool compute_rows(const RowContext& context) {
    const Picture& p = work.picture;
    RowWorkers w;
    w.context = &context;
    w.rows = work.rows;
    w.stride = p.stride;
    w.height = p.height;
    w.bottom_up = p.bottom_up;
    const int wanted = render_workers();
    std::vector<pthread_t> threads;
    for (int k = 0; k < wanted; ++k) {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, row_worker, &w) != 0) break;
        threads.push_back(thread);
    }
    // This thread takes rows too (all of them without workers), serving the window between.
    while (w.done.load() < p.height && !quit_requested) {
        const int32_t j = w.next.fetch_add(1);
        if (j < p.height) {
            const int32_t file_row = p.bottom_up ? j : p.height - 1 - j;
            render_channel_row(context.source, work.start_x[j], work.start_y[j], context.step_x, context.step_y,
                               work.rows + file_row * p.stride);
            w.done.fetch_add(1);
        } else {
            usleep(200);
        }
        dispatch_pending_messages();
    }
    w.stop.store(true);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    return !quit_requested;
}

const uint8_t* next_row(void*, int32_t file_row) {
    dispatch_pending_messages();
    return quit_requested ? nullptr : work.rows + file_row * work.picture.stride;
}

void release_work() {
    release_picture(work.picture);
    free(work.start_x);
    free(work.start_y);
    free(work.rows);
    work.start_x = work.start_y = nullptr;
    work.rows = nullptr;
    std::vector<uint8_t>().swap(work.encoded);
}

bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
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

// Bytes per write of the encoded copy, with the window served between.
constexpr DWORD WRITE_STEP = 4 << 20;

}  // namespace

void abandon_interrupted_picture_render() {
    output_file_discard(work.output);
    release_work();
}

void render_picture(String name) {
    char message[512];
    report_argument = name.text;
    BY_HANDLE_FILE_INFORMATION rendered_info{};
    const bool rendered_known = identity_of(name.text, rendered_info);
    const PictureRead read = read_picture_file(name.text, work.picture, message, sizeof message);
    if (read == PictureRead::FAILED) {
        report_argument = picture_failure_text(name.text, message);
        report_subject = name.text;
        report_problem = NOT_A_PICTURE;
        verify(read != PictureRead::FAILED);  // check: picture_read
    }
    // The name is read once: the output name, the plain name and both angles come from its
    // annotation. The output must never be the source: a name without one would give itself.
    NameParts parts = parse_name(name);
    const String& output = parts.output;
    bool stopped = read == PictureRead::STOPPED;
    if (!stopped) {
        Picture& p = work.picture;
        const RowJob job = row_job(RenderSource{nullptr, p.width, p.height, p.stride}, parts.rotation, parts.tilt,
                                   calibration_tilt);
        work.start_x = (double*)malloc(sizeof(double) * (size_t)p.height);
        work.start_y = (double*)malloc(sizeof(double) * (size_t)p.height);
        work.rows = (uint8_t*)malloc((size_t)(p.stride * p.height));
        verify(work.start_x != nullptr && work.start_y != nullptr && work.rows != nullptr);
        // Row starts summed in row order, as the 24-bit path sums them.
        double x = job.start_x, y = job.start_y;
        for (int32_t j = 0; j < p.height; ++j) {
            work.start_x[j] = x;
            work.start_y[j] = y;
            x += job.row_step_x;
            y += job.row_step_y;
        }
        RowContext context;
        context.source.bottom = p.bottom_up ? p.pixels : p.pixels + (p.height - 1) * p.stride;
        context.source.step = p.bottom_up ? p.stride : -p.stride;
        context.source.width = p.width;
        context.source.height = p.height;
        context.source.channels = p.channels;
        context.source.depth = p.depth;
        context.step_x = job.step_x;
        context.step_y = job.step_y;
        const bool computed = compute_rows(context);
        // The source's samples are done with: only the copy's rows and its encoding remain.
        free(p.pixels);
        p.pixels = nullptr;
        const PictureWrite written = computed
                                         ? write_picture(p, next_row, &context, work.encoded, message, sizeof message)
                                         : PictureWrite::STOPPED;
        if (written == PictureWrite::FAILED) {
            report_argument = picture_failure_text(output.text, message);
            verify(written != PictureWrite::FAILED);
        }
        stopped = written == PictureWrite::STOPPED;
    }
    const bool same_name = output.size() == name.size() && memcmp(output.text, name.text, (size_t)name.size()) == 0;
    if (!stopped) {
        report_argument = output.text;
        verify(!same_name);
        // An existing file of the output's name that is the source itself, that this user could
        // not write to, or that is a symbolic link, is never replaced.
        verify(!names_same_file(output.text, name.text));
        HANDLE replaceable = CreateFileA(output.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        verify(replaceable != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_NOT_FOUND);
        if (replaceable != INVALID_HANDLE_VALUE) verify(CloseHandle(replaceable));
        // The name must still be the file that was read: a file put under it meanwhile was
        // never rendered and keeps the name.
        BY_HANDLE_FILE_INFORMATION now_info;
        report_argument = name.text;
        verify(rendered_known && identity_of(name.text, now_info) && same_file(rendered_info, now_info));
        report_argument = output.text;
        // Written under a temporary name beside it; the copy takes its name only when whole.
        verify(output_file_create(work.output, output));
        for (size_t at = 0; at < work.encoded.size() && !stopped;) {
            const DWORD part = work.encoded.size() - at > WRITE_STEP ? WRITE_STEP : (DWORD)(work.encoded.size() - at);
            DWORD written = 0;
            verify(WriteFile(work.output.handle, work.encoded.data() + at, part, &written, nullptr) && written == part);
            at += part;
            dispatch_pending_messages();
            stopped = quit_requested;
        }
        if (stopped)
            output_file_discard(work.output);
        else
            verify(output_file_commit(work.output, output));
    }
    release_work();
    if (!stopped) {
        report_argument = parts.plain.text;
        verify(MoveFileA(name.text, parts.plain.text));
    }
    report_argument = nullptr;
    parts.release();
    name.release();
    render_busy = false;
}
