// Reads an uncompressed 24-bit bottom-up BMP in one sequential pass into the preview's two
// one-directional reductions, and lays out the preview, the strips and the window.
#include "preview.h"

#include "../platform/win32.h"
#include "../report/verify.h"
#include "shell.h"

#include <cstdlib>
#include <cstring>

PreviewImage loading_preview;
PreviewImage current_preview;
int32_t strip_size;
bool loading_in_progress;

namespace {

// The open file and the work memory of the load in progress. Kept here rather than on the
// stack so that a load cut off by a failed check can be cleaned up by a resuming failure hook.
struct LoadWork {
    HANDLE file = INVALID_HANDLE_VALUE;
    uint8_t* row_buffer = nullptr;
    int32_t* column_sums = nullptr;  // three sums per source column
};
LoadWork work;

// The box sums are 32-bit: no box may hold more bytes than INT32_MAX / 255.
constexpr int64_t LARGEST_BOX = INT32_MAX / 255;

// malloc for a size computed in 64 bits: null for a size that is negative or cannot be
// addressed; a present block for 0 bytes.
uint8_t* allocate(int64_t size) {
    if (size < 0 || (uint64_t)size > (uint64_t)PTRDIFF_MAX) return nullptr;
    return (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
}

// Elements in the largest box when s elements are reduced to t (one counter scheme below).
int64_t largest_box(int64_t s, int64_t t) {
    return t >= 1 ? (s + t - 1) / t : s;
}

void release_work() {
    free(work.column_sums);
    free(work.row_buffer);
    work.column_sums = nullptr;
    work.row_buffer = nullptr;
}

// One stored row into row r of width_reduced and into the column sums. The width counter
// starts at s - t, loses t per pixel and, on turning negative, closes a box and gains s.
void reduce_row(const uint8_t* row, int32_t width, int32_t preview_width, uint8_t* reduced,
                int32_t* column_sums) {
    int32_t rest = width - preview_width;
    int32_t sum0 = 0, sum1 = 0, sum2 = 0, count = 0;
    for (int32_t x = 0; x < width; ++x, row += 3, column_sums += 3) {
        sum0 += row[0];
        sum1 += row[1];
        sum2 += row[2];
        ++count;
        column_sums[0] += row[0];
        column_sums[1] += row[1];
        column_sums[2] += row[2];
        rest -= preview_width;
        if (rest < 0) {
            reduced[0] = (uint8_t)(sum0 / count);
            reduced[1] = (uint8_t)(sum1 / count);
            reduced[2] = (uint8_t)(sum2 / count);
            reduced += 3;
            rest += width;
            sum0 = sum1 = sum2 = count = 0;
        }
    }
}

}  // namespace

void release_preview(PreviewImage& image) {
    free(image.width_reduced);
    free(image.height_reduced);
    image = PreviewImage{};
}

void abandon_interrupted_load() {
    release_preview(loading_preview);
    release_work();
    if (work.file != INVALID_HANDLE_VALUE) CloseHandle(work.file);
    work.file = INVALID_HANDLE_VALUE;
    loading_in_progress = false;
}

void load_preview(const char* file_name) {
    verify(!loading_in_progress);
    verify(loading_preview.width_reduced == nullptr);
    verify(loading_preview.height_reduced == nullptr);
    loading_in_progress = true;
    report_argument = file_name;

    work.file = CreateFileA(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    verify(work.file != INVALID_HANDLE_VALUE);

    // Headers, checked in this order; the rows follow them directly (bfOffBits is 54).
    BITMAPFILEHEADER file_header;
    BITMAPINFOHEADER info_header;
    DWORD got = 0;
    verify(ReadFile(work.file, &file_header, 14, &got, nullptr));
    verify(got == 14);
    verify(file_header.bfType == 19778);
    verify(ReadFile(work.file, &info_header, 40, &got, nullptr));
    verify(got == 40);
    verify(info_header.biSize == 40);
    verify(info_header.biPlanes == 1);
    verify(info_header.biBitCount == 24);
    verify(info_header.biCompression == 0);
    verify(info_header.biHeight >= 1);
    verify(file_header.bfOffBits == 54);
    verify(info_header.biWidth >= 1);
    const int32_t width = info_header.biWidth;
    const int32_t height = info_header.biHeight;
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    verify(stride <= INT32_MAX);

    // Layout, in window pixels: the preview fits beside and below the strips in the work area.
    RECT area;
    verify(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    const int32_t frame = 2 * GetSystemMetrics(SM_CXDLGFRAME);
    const int32_t caption = GetSystemMetrics(SM_CYCAPTION);
    const int32_t usable_height = (area.bottom - area.top) - caption - frame;
    strip_size = usable_height / 8;
    if (strip_size <= 80) strip_size = 80;
    const int32_t available_height = usable_height - strip_size - 2;
    const int32_t available_width = (area.right - area.left) - frame - strip_size - 2;
    const double width_ratio = (double)available_width / width;
    const double height_ratio = (double)available_height / height;
    double scale = height_ratio < width_ratio ? height_ratio : width_ratio;
    if (scale > 1) scale = 1;
    // scale is at most 1, so both products stay within the picture's own sizes.
    const int32_t preview_width = (int32_t)(scale * width);
    const int32_t preview_height = (int32_t)(scale * height);
    const int64_t preview_stride = (3 * (int64_t)preview_width + 3) & ~(int64_t)3;
    verify(largest_box(width, preview_width) <= LARGEST_BOX &&
           largest_box(height, preview_height) <= LARGEST_BOX);

    PreviewImage& image = loading_preview;
    image.source_width = width;
    image.source_height = height;
    image.source_stride = (int32_t)stride;
    image.preview_width = preview_width;
    image.preview_height = preview_height;
    image.preview_stride = (int32_t)preview_stride;
    image.window_width = preview_width + strip_size + frame + 2;
    image.window_height = preview_height + strip_size + caption + frame + 2;

    // A negative preview size (a work area too small for the strips) fails here.
    image.width_reduced = allocate(preview_stride * height);
    verify(image.width_reduced != nullptr);
    image.height_reduced = allocate((int64_t)preview_height * 3 * width);
    verify(image.height_reduced != nullptr);
    work.row_buffer = allocate(stride);
    verify(work.row_buffer != nullptr);
    work.column_sums = (int32_t*)allocate(12 * (int64_t)width);
    verify(work.column_sums != nullptr);
    memset(work.column_sums, 0, 12 * (size_t)width);

    // Rows in file order, bottom row first. The height counter runs once across all rows.
    int32_t vertical_rest = height - preview_height;
    int32_t rows_in_box = 0;
    int64_t sample = 0;
    const int64_t column_bytes = (int64_t)preview_height * 3;
    for (int32_t row = 0; row < height; ++row) {
        dispatch_pending_messages();
        if (quit_requested) {
            release_preview(loading_preview);
            break;
        }
        verify(ReadFile(work.file, work.row_buffer, (DWORD)stride, &got, nullptr));
        verify(got == (DWORD)stride);
        reduce_row(work.row_buffer, width, preview_width, image.width_reduced + row * preview_stride,
                   work.column_sums);
        ++rows_in_box;
        vertical_rest -= preview_height;
        if (vertical_rest < 0) {
            vertical_rest += height;
            uint8_t* out = image.height_reduced + sample * 3;
            for (int32_t x = 0; x < width; ++x, out += column_bytes) {
                const int32_t* sums = work.column_sums + 3 * (int64_t)x;
                out[0] = (uint8_t)(sums[0] / rows_in_box);
                out[1] = (uint8_t)(sums[1] / rows_in_box);
                out[2] = (uint8_t)(sums[2] / rows_in_box);
            }
            memset(work.column_sums, 0, 12 * (size_t)width);
            rows_in_box = 0;
            ++sample;
        }
    }

    release_work();
    verify(CloseHandle(work.file));
    work.file = INVALID_HANDLE_VALUE;
    loading_in_progress = false;
}
