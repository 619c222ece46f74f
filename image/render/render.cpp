// Renders one annotated picture at full resolution, from its rows as its reader hands them out
// (PictureRowSource): every output pixel is mapped back into the source (render_job.cpp) and
// interpolated bilinearly. Rows the file stores as the copy writes them (8-bit blue, green, red
// from the bottom up) are read where they lie in its read-only mapping, by the fast row core on
// the ring of render_rows.cpp, and written behind the source's own headers as computed; any
// other picture is decoded and written by its writer in render_picture.cpp.
#include "render.h"

#include "../codec/output_file.h"
#include "../codec/picture.h"

#include "../../platform/win32.h"
#include "../../report/verify.h"
#include "../../text/annotation.h"
#include "render_job.h"
#include "render_picture.h"
#include "../file_identity.h"
#include "../report_sentences.h"
#include "render_rows.h"
#include "../shell.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

// What a render holds open; kept here so that a render cut off by a failed check can be
// cleaned up by a resuming failure hook.
struct RenderWork {
    HANDLE source = INVALID_HANDLE_VALUE;
    HANDLE mapping = nullptr;
    const uint8_t* view = nullptr;
    OutputFile output;                      // the new output, under a temporary name until it is whole
    HANDLE earlier = INVALID_HANDLE_VALUE;  // an earlier output being emptied
    RowRing* rows = nullptr;
};
RenderWork work;

// What the codecs' pauses report to during a render.
PictureProgress serving;

// Names the problem of a check that is about to fail without a failing system call.
void set_problem(const char* sentence) {
    SetLastError(0);
    report_state().report_problem = sentence;
}

bool same_text(const String& a, const String& b) {
    return a.size() == b.size() && memcmp(a.text, b.text, (size_t)a.size()) == 0;
}

// Bytes freed per step when an earlier output is emptied: well under a millisecond of file
// system work.
constexpr int64_t EMPTYING_STEP = 4 << 20;

// An earlier output of the output's name that is a file of its own (no other names) is emptied
// from its end in steps, with the window served between them, before the new output is renamed
// over it: freeing all its blocks in the rename would keep the window waiting for tens to
// hundreds of milliseconds. A file with other names is left whole: the rename takes only this
// name from it, and its other names keep their content.
void empty_earlier_output(const String& output, const BY_HANDLE_FILE_INFORMATION& source_info) {
    work.earlier = CreateFileA(output.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (work.earlier == INVALID_HANDLE_VALUE) return;
    // The name may have come to mean the source since it was checked.
    BY_HANDLE_FILE_INFORMATION earlier_info;
    verify(GetFileInformationByHandle(work.earlier, &earlier_info));
    verify(!same_file(source_info, earlier_info));
    if (earlier_info.nNumberOfLinks == 1) {
        int64_t size = (int64_t)((uint64_t)earlier_info.nFileSizeHigh << 32 | earlier_info.nFileSizeLow);
        bool cutting = true;
        while (cutting && size > 0) {
            size = size > EMPTYING_STEP ? size - EMPTYING_STEP : 0;
            LONG position_high = (LONG)(size >> 32);
            SetLastError(0);
            const bool placed = SetFilePointer(work.earlier, (LONG)(uint32_t)size, &position_high, FILE_BEGIN) !=
                                    INVALID_SET_FILE_POINTER ||
                                GetLastError() == 0;
            cutting = placed && SetEndOfFile(work.earlier);
            dispatch_pending_messages();
        }
    }
    const HANDLE earlier = work.earlier;
    work.earlier = INVALID_HANDLE_VALUE;
    verify(CloseHandle(earlier));
}

// What the writer thread needs to put a batch of rows into the output, and what it found when
// it could not. The window thread reads the findings only once the writer has failed.
struct RowOutput {
    OutputFile* output;
    const uint8_t* view;
    uint64_t file_size;
    uint64_t rows_at;  // the headers' bytes, before the rows
    int64_t stride;
    bool source_cut;  // another process cut the source short while it was mapped
    DWORD error;      // the writer's last error when it failed
};

// The writer thread's sink: a batch of rows into the output after the header, and its writing
// out started behind it. A source cut short meanwhile reads as zeros where its pages were
// lost, so nothing computed from it is written.
bool write_rows(void* context, const uint8_t* bytes, int64_t size, int32_t end) {
    RowOutput& out = *static_cast<RowOutput*>(context);
    if (IsBadReadPtr(out.view, (UINT_PTR)out.file_size)) {
        out.source_cut = true;
        out.error = GetLastError();
        return false;
    }
    if (!WriteDescriptor(out.output->descriptor, bytes, (DWORD)size)) {
        out.error = GetLastError();
        return false;
    }
    output_file_written(*out.output, out.rows_at + (uint64_t)((int64_t)end * out.stride));
    return true;
}

// The source's view, mapping and handle go, each closed as it must be.
void close_source() {
    verify(UnmapViewOfFile(work.view));
    work.view = nullptr;
    verify(CloseHandle(work.mapping));
    work.mapping = nullptr;
    verify(CloseHandle(work.source));
    work.source = INVALID_HANDLE_VALUE;
}

}  // namespace

void abandon_interrupted_render() {
    bind_picture_progress(nullptr);
    rows_stop(work.rows);
    output_file_discard(work.output);
    if (work.earlier != INVALID_HANDLE_VALUE) CloseHandle(work.earlier);
    if (work.view != nullptr) UnmapViewOfFile(work.view);
    if (work.mapping != nullptr) CloseHandle(work.mapping);
    if (work.source != INVALID_HANDLE_VALUE) CloseHandle(work.source);
    work = RenderWork{};
    abandon_interrupted_picture_render();
    mark_render_abandoned();
}

namespace {

// Whether the rows a reader gave are those the fast row core reads and the copy writes
// unchanged: stored in the file as 8-bit blue, green, red from the bottom row up.
bool rows_need_no_conversion(const PictureRowSource& rows) {
    const Picture& p = rows.picture;
    return rows.stored && p.channels == 3 && p.depth == 8 && p.bottom_up;
}

void render_stored_rows(String name, PictureRowSource& rows, uint64_t file_size, double calibration_tilt);

// The one render path: the source opened and mapped, its reader asked how it gives its rows,
// and the render that fits them chosen.
void render_source(String name, double calibration_tilt) {
    verify(!render_under_way());
    mark_render_begun();

    report_state().report_argument = name.text;
    work.source = CreateFileA(name.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    verify(work.source != INVALID_HANDLE_VALUE);
    // The size is taken before mapping and the mapping made of exactly that size, so that
    // the size checked below is the size mapped even if the file changes meanwhile.
    DWORD size_high = 0;
    SetLastError(0);
    const DWORD size_low = GetFileSize(work.source, &size_high);
    verify(size_low != INVALID_FILE_SIZE || GetLastError() == 0);
    const uint64_t file_size = (uint64_t)size_high << 32 | size_low;
    work.mapping = CreateFileMappingA(work.source, nullptr, PAGE_READONLY, size_high, size_low, nullptr);
    verify(work.mapping != nullptr);
    work.view = (const uint8_t*)MapViewOfFile(work.mapping, FILE_MAP_READ, 0, 0, 0);
    verify(work.view != nullptr);

    // Rows that need converting are decoded whole by the picture's reader and rendered there. A
    // file handed over already annotated never passed the loader: the reader checks it.
    PictureRowSource rows;
    const size_t head = (size_t)(file_size < STORED_ROWS_HEAD_BYTES ? file_size : STORED_ROWS_HEAD_BYTES);
    if (!picture_rows_stored(work.view, head, rows) || !rows_need_no_conversion(rows)) {
        close_source();
        render_picture(name, calibration_tilt);
        return;
    }
    render_stored_rows(name, rows, file_size, calibration_tilt);
}

// The stored rows streamed from the mapping through the ring.
void render_stored_rows(String name, PictureRowSource& rows, uint64_t file_size, double calibration_tilt) {
    // The source must hold every row before a single byte of it is read.
    SetLastError(0);
    report_state().report_problem = SHORT_PICTURE;
    const int32_t width = rows.picture.width;
    const int32_t height = rows.picture.height;
    const int64_t stride = rows.picture.stride;
    const uint64_t rows_at = rows.stored_at;
    verify(stride <= INT32_MAX);
    verify(use_mapped_rows(rows, work.view, file_size));
    report_state().report_problem = nullptr;

    // The name is read once: the output name, the plain name and both angles come from its
    // annotation. The output must never be the source: a name without one would give itself.
    NameParts parts = parse_name(name);
    const String& output = parts.output;
    if (same_text(output, name)) set_problem(NO_ANNOTATION);
    verify(!same_text(output, name));

    report_state().report_argument = output.text;
    // An existing file of the output's name that is the source itself (a hard or symbolic link
    // to it) refuses the render before anything changes.
    HANDLE existing = CreateFileA(output.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (existing != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION source_info, existing_info;
        const bool known = GetFileInformationByHandle(work.source, &source_info) &&
                           GetFileInformationByHandle(existing, &existing_info);
        verify(CloseHandle(existing));
        verify(known);
        if (same_file(source_info, existing_info)) set_problem(OUTPUT_IS_SOURCE);
        verify(!same_file(source_info, existing_info));
        report_state().report_problem = nullptr;
    }
    // So does one that this user could not write to, or that is a symbolic link: as before the
    // output was written under a name of its own, such a file is never replaced.
    HANDLE replaceable = CreateFileA(output.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    verify(replaceable != INVALID_HANDLE_VALUE || GetLastError() == ERROR_FILE_NOT_FOUND);
    if (replaceable != INVALID_HANDLE_VALUE) verify(CloseHandle(replaceable));
    // The output is written under a temporary name beside it and takes its name only when whole.
    verify(output_file_create(work.output, output));
    output_file_reserve(work.output, rows.stored_end());
    // The copy keeps the source's headers as they are: the file header, then the rest.
    DWORD written = 0;
    verify(WriteFile(work.output.handle, work.view, 14, &written, nullptr) && written == 14);
    const DWORD rest = (DWORD)(rows_at - 14);
    verify(WriteFile(work.output.handle, work.view + 14, rest, &written, nullptr) && written == rest);

    const RowJob job = row_job(RenderSource{rows.picture.pixels, width, height, stride}, parts.rotation, parts.tilt,
                               calibration_tilt);

    // The rows are computed ahead by workers into a ring (its fill bytes are zero) and written
    // by a writer thread in file order, a batch of rows per write, so that writing the output
    // and serving the window do not take turns on one thread. This thread serves the window
    // in slices of a millisecond until the rows are all written, the window is closed, or the
    // writing fails, computing the next few rows between while there are any. The writer is
    // held while the window is served (only when there is something to serve), so that no row
    // is written once it is closed.
    RowOutput out{&work.output, work.view, file_size, rows_at, stride, false, 0};
    work.rows = rows_start_writing(job, stride, render_workers_for(width, height), true, RowSink{write_rows, &out});
    // The ring does without threads it cannot have; it fails only for want of memory.
    if (work.rows == nullptr) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    verify(work.rows != nullptr);
    int32_t rows_out = 0;
    bool stopped = false;
    while ((rows_out = rows_written(work.rows, 1)) >= 0 && rows_out < height) {
        if (!messages_waiting()) continue;
        rows_pause(work.rows);
        dispatch_pending_messages();
        if (shell_state().quit_requested) {
            stopped = true;  // the rows not yet written are not written
            break;
        }
        rows_resume(work.rows);
    }
    // Every thread of the render ends before a failure is reported.
    rows_stop(work.rows);
    work.rows = nullptr;
    if (rows_out < 0) {
        if (out.source_cut) report_state().report_argument = name.text;
        SetLastError(out.error);
        verify(!out.source_cut);
        verify(rows_out >= 0);
    }

    if (!stopped) {
        // The name must still be the file that was rendered: a file put under it meanwhile
        // was never rendered and keeps the name.
        report_state().report_argument = name.text;
        HANDLE now = CreateFileA(name.text, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        verify(now != INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION rendered_info, now_info;
        const bool known = GetFileInformationByHandle(work.source, &rendered_info) &&
                           GetFileInformationByHandle(now, &now_info);
        verify(CloseHandle(now));
        verify(known);
        if (!same_file(rendered_info, now_info)) set_problem(SOURCE_REPLACED);
        verify(same_file(rendered_info, now_info));
        report_state().report_problem = nullptr;
        report_state().report_argument = output.text;
        // On the disk before it takes the output's name, and so before the source gets its
        // plain name back: a power cut then leaves the job to do or done, never a torn output.
        empty_earlier_output(output, rendered_info);
        verify(output_file_commit(work.output, output));
    } else {
        output_file_discard(work.output);
    }

    close_source();
    finish_render(stopped, parts, name);
}

}  // namespace

void render_file(String name, double calibration_tilt) {
    // The render runs on the window thread: the writers' pauses and the flush's steps serve it.
    serving.pause = serve_window_pause;
    bind_picture_progress(&serving);
    render_source(name, calibration_tilt);
    bind_picture_progress(nullptr);
}
