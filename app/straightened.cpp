// The straightened preview.
//
// Spaces: full space is the picture's own (columns, stored rows), where the renderer's mapping
// lives; reduced space is the preview's (preview columns, preview stored rows). Reduced pixel p
// covers full pixels from p / a to (p + 1) / a, a = preview size / picture size per axis, so its
// middle lies at full position (p + 0.5) / a - 0.5. An output pixel of the preview is taken to
// full space, mapped there by the renderer's row job, and the source position brought back to
// reduced space, where it is sampled as the renderer samples the picture. All three steps are
// linear, so one start and two steps describe them, as in the renderer.
#include "straightened.h"

#include "../image/load/preview.h"
#include "../image/render/render.h"
#include "../image/render/render_core.h"
#include "../image/shell.h"
#include "view.h"
#include "../report/verify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// width_reduced with its height reduced to the preview's by the area average that the view's
// halftone transfer makes of it: screen row d takes the stored rows under source-rectangle rows
// d * H / h up to (d + 1) * H / h rounded up, and each mean is rounded.
void reduce_height(const PreviewImage& picture, uint8_t* out) {
    const int64_t w = picture.preview_width, h = picture.preview_height, height = picture.source_height;
    const int64_t stride = picture.preview_stride;
    uint32_t* sums = (uint32_t*)calloc((size_t)(3 * w) + 1, sizeof(uint32_t));
    verify(sums != nullptr);
    for (int64_t d = 0; d < h; ++d) {
        const int64_t lo = d * height / h, hi = ((d + 1) * height + h - 1) / h;
        memset(sums, 0, (size_t)(3 * w) * sizeof(uint32_t));
        // Screen rows run downwards, stored rows upwards.
        for (int64_t stored = height - hi; stored < height - lo; ++stored) {
            const uint8_t* row = picture.width_reduced + stored * stride;
            for (int64_t k = 0; k < 3 * w; ++k) sums[k] += row[k];
        }
        const uint32_t count = (uint32_t)(hi - lo);
        uint8_t* target = out + (h - 1 - d) * stride;
        for (int64_t k = 0; k < 3 * w; ++k) target[k] = (uint8_t)((sums[k] + count / 2) / count);
    }
    free(sums);
}

// An angle as the render will read it from the file's name: four decimals, written and read back.
double as_in_name(double degrees) {
    char text[64];
    snprintf(text, sizeof text, "%.4f", degrees);
    return atof(text);
}

const uint8_t* reduced_preview(ReviewView& view) {
    StraightenedCache& reduced = view.straightened;
    const PreviewImage& picture = view.picture;
    if (reduced.pixels != nullptr && reduced.picture == view.pictures_shown && reduced.source == picture.width_reduced)
        return reduced.pixels;
    free(reduced.pixels);
    reduced.pixels = (uint8_t*)malloc((size_t)((int64_t)picture.preview_stride * picture.preview_height) + 1);
    verify(reduced.pixels != nullptr);
    reduce_height(picture, reduced.pixels);
    reduced.picture = view.pictures_shown;
    reduced.source = picture.width_reduced;
    return reduced.pixels;
}

}  // namespace

uint8_t* straighten_preview(ReviewView& view) {
    const PreviewImage& picture = view.picture;
    const int32_t w = picture.preview_width, h = picture.preview_height;
    if (w <= 0 || h <= 0) return nullptr;
    const int64_t stride = picture.preview_stride;
    uint8_t* out = (uint8_t*)calloc((size_t)(stride * h) + 1, 1);
    verify(out != nullptr);

    // Full space: the renderer's start and steps for the picture at its own size.
    const RenderSource full{nullptr, picture.source_width, picture.source_height, picture.source_stride};
    const ViewState& state = view.view_state;
    const RowJob job = row_job(full, as_in_name(state.rotation), as_in_name(state.tilt), view.calibration_tilt);
    const double ax = (double)w / picture.source_width, ay = (double)h / picture.source_height;

    // Output pixel (0, 0) of the preview in full space, and its source position there.
    const double i0 = 0.5 / ax - 0.5, j0 = 0.5 / ay - 0.5;
    const double full_x = job.start_x + i0 * job.step_x + j0 * job.row_step_x;
    const double full_y = job.start_y + i0 * job.step_y + j0 * job.row_step_y;
    // Reduced space. Written so that at scale 1 every value is the renderer's own.
    double row_x = ax * full_x + (0.5 * ax - 0.5);
    double row_y = ay * full_y + (0.5 * ay - 0.5);
    const double step_x = ax * (job.step_x / ax), step_y = ay * (job.step_y / ax);
    const double row_step_x = ax * (job.row_step_x / ay), row_step_y = ay * (job.row_step_y / ay);

    const RenderSource source{reduced_preview(view), w, h, stride};
    for (int32_t j = 0; j < h; ++j) {
        render_row(source, row_x, row_y, step_x, step_y, out + j * stride);
        row_x += row_step_x;  // by addition, row after row, as the renderer steps
        row_y += row_step_y;
    }
    return out;
}

void draw_straightened(HDC dc, ReviewView& view) {
    uint8_t* image = straighten_preview(view);
    if (image == nullptr) return;
    const PreviewImage& picture = view.picture;
    const int32_t s = preview_state().strip_size;
    const BITMAPINFO header = blit_header(picture.preview_width, picture.preview_height);
    verify(SetDIBitsToDevice(dc, s + 2, s + 2, picture.preview_width, picture.preview_height, 0, 0, 0,
                             picture.preview_height, image, &header, DIB_RGB_COLORS) != (int)GDI_ERROR);
    free(image);
}
