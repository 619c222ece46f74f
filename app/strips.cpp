// The magnifier strips and the angle read-out of the review view.
//
// Spaces: a strip line is one output column of the top strip (one output row of the left
// strip); along it run strip_size output pixels, three per source sample. The top strip
// samples stored rows of width_reduced (counted from the bottom), the left strip source
// columns of height_reduced. v, the offset of a strip line in source samples, is a double
// and may be huge, infinite or NaN for steep angles: it is tested against the image
// before anything becomes an integer, and whatever lies outside shows grey.
#include "view.h"

#include "../image/load/preview.h"
#include "../image/proposal/proposal.h"
#include "../image/shell.h"
#include "../report/verify.h"
#include "../text/string.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static const uint8_t OUTSIDE_GREY = 192;

void fill_strip_line(uint8_t* out, ptrdiff_t out_step, int32_t count, const uint8_t* source, ptrdiff_t sample_step,
                     int32_t sample_count, double base, double v) {
    // Source space: the first sample and the third of it at which output pixel 0 starts.
    double whole = floor(v);
    double thirds = 3 * (v - whole);
    int phase = 0;
    double first = base + whole;
    if (thirds == 3) {
        // v just below a whole number: v - whole rounded up to 1, so this line starts at
        // the first third of the next sample.
        first += 1;
    } else if (thirds >= 0 && thirds < 3) {
        phase = (int)thirds;
    } else {
        first = NAN;  // v infinite or NaN
    }

    // Samples from first to first + (phase + count - 1) / 3; test them in doubles, so that
    // only a line that meets the image is converted to integers.
    double last = first + (double)((phase + (int64_t)count - 1) / 3);
    if (!(first < (double)sample_count && last >= 0)) {
        for (int32_t k = 0; k < count; ++k, out += out_step) memset(out, OUTSIDE_GREY, 3);
        return;
    }

    // Output space: k counts output pixels; sample steps up every third of them.
    int64_t sample = (int64_t)first;
    for (int32_t k = 0; k < count; ++k, out += out_step) {
        if (sample >= 0 && sample < sample_count) {
            memcpy(out, source + sample * sample_step, 3);
        } else {
            memset(out, OUTSIDE_GREY, 3);
        }
        if (++phase == 3) {
            phase = 0;
            ++sample;
        }
    }
}

// Black or white from the signed line index, alternating every two lines.
static inline uint8_t marker_value(int64_t index) { return (uint8_t)(-((index >> 2) & 1)); }

double round_angle(double degrees) { return floor(degrees * 10000 + 0.5) * 0.0001; }

const char* review_state_text(const ReviewView& shown) {
    static char text[512];
    const Proposal& proposal = shown.proposal;
    const ViewState& state = shown.view_state;
    const bool at_proposal = proposal.present && round_angle(proposal.rotation) == state.rotation &&
                             round_angle(proposal.tilt) == state.tilt;
    const bool doubtful = proposal.present && (proposal.confidence < PROPOSAL_SURE || proposal.doubt[0] != 0);
    char about_proposal[320];
    if (shown.picture.provisional) snprintf(about_proposal, sizeof about_proposal, "Vorschlag wird gemessen");
    else if (!proposal.present)
        snprintf(about_proposal, sizeof about_proposal, "kein Vorschlag%s%s", proposal.doubt[0] != 0 ? ": " : "",
                 proposal.doubt);
    else
        // A doubtful one says why in brackets (its phrase, or "unsicher" where it has none).
        snprintf(about_proposal, sizeof about_proposal, "%s%s%s%s",
                 at_proposal ? "Vorschlag \xC3\xBC"
                               "bernommen"
                             : "Vorschlag mit V",
                 doubtful ? " (" : "", doubtful ? (proposal.doubt[0] != 0 ? proposal.doubt : "unsicher") : "",
                 doubtful ? ")" : "");
    snprintf(text, sizeof text, "Seite %d von %d\n%s\nGerade (R): %s", shown.help_facts.picture,
             shown.help_facts.pictures, about_proposal, shown.straightened_shown ? "an" : "aus");
    return text;
}

// The review's state below the read-out, in the corner square: in the largest of a few small
// sizes at which it fits, cut at the square's edge where even the smallest does not.
static void draw_review_state(HDC dc, int readout_height, const ReviewView& view) {
    const int32_t s = view.load.strip_size;
    if (s <= 0) return;
    const int top = std::min<int>(std::max(readout_height, 0), s);
    RECT room = {0, top, s, s};
    verify(FillRect(dc, &room, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1)) != 0);
    const char* text = review_state_text(view);
    static const int SIZES[] = {10, 9, 8, 7};
    HFONT font = nullptr;
    for (int size : SIZES) {
        if (font != nullptr) verify(DeleteObject(font));
        font = CreateFontA(-size, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
        verify(font != nullptr);
        HGDIOBJ before = SelectObject(dc, font);
        verify(before != nullptr);
        RECT measure = room;
        const int height = DrawTextA(dc, text, -1, &measure, DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        verify(SelectObject(dc, before) != nullptr);
        if (height <= s - top) break;
    }
    HGDIOBJ before = SelectObject(dc, font);
    verify(before != nullptr);
    DrawTextA(dc, text, -1, &room, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    verify(SelectObject(dc, before) != nullptr);
    verify(DeleteObject(font));
}

static void draw_top_strip(HDC dc, double slope, const ReviewView& view) {
    const PreviewImage& picture = view.picture;
    const ViewState& state = view.view_state;
    const int32_t s = view.load.strip_size;
    const int32_t w = picture.preview_width;
    const int64_t stride = picture.preview_stride;

    uint8_t* image = (uint8_t*)malloc((size_t)(stride * s) + 1);
    verify(image != nullptr);

    double factor = slope * picture.source_width / picture.preview_width * 0.5;
    double base = (double)((int64_t)picture.source_height - s / 6 - state.centre_y);
    for (int32_t x = 0; x < w; ++x) {
        int64_t i = 2 * (int64_t)x - w;
        fill_strip_line(image + 3 * (ptrdiff_t)x, stride, s, picture.width_reduced + 3 * (ptrdiff_t)x, stride,
                        picture.source_height, base, (double)i * factor);
        if (s > 0) memset(image + (s / 2) * stride + 3 * (ptrdiff_t)x, marker_value(i), 3);
    }

    if (w > 0 && s > 0) {  // an empty bitmap is no valid argument
        const BITMAPINFO header = blit_header(w, s);
        verify(SetDIBitsToDevice(dc, s + 2, 0, w, s, 0, 0, 0, s, image, &header, DIB_RGB_COLORS) != (int)GDI_ERROR);
    }
    free(image);
}

static void draw_left_strip(HDC dc, double slope, const ReviewView& view) {
    const PreviewImage& picture = view.picture;
    const ViewState& state = view.view_state;
    const int32_t s = view.load.strip_size;
    const int32_t h = picture.preview_height;
    const int64_t stride = (3 * (int64_t)s + 3) & ~(int64_t)3;
    const ptrdiff_t column_length = 3 * (ptrdiff_t)picture.preview_height;

    uint8_t* image = (uint8_t*)malloc((size_t)(stride * h) + 1);
    verify(image != nullptr);

    double factor = slope * picture.source_height / picture.preview_height * 0.5;
    double base = (double)((int64_t)state.centre_x - s / 6);
    for (int32_t m = 0; m < h; ++m) {
        int64_t j = 2 * (int64_t)m - h;
        uint8_t* line = image + m * stride;
        fill_strip_line(line, 3, s, picture.height_reduced + 3 * (ptrdiff_t)m, column_length, picture.source_width,
                        base, (double)j * factor);
        if (s > 0) memset(line + 3 * (s / 2), marker_value(j), 3);
    }

    if (h > 0 && s > 0) {
        const BITMAPINFO header = blit_header(s, h);
        verify(SetDIBitsToDevice(dc, 0, s + 2, s, h, 0, 0, 0, h, image, &header, DIB_RGB_COLORS) != (int)GDI_ERROR);
    }
    free(image);
}

void draw_strips(ReviewView& view) {
    ViewState& state = view.view_state;
    state.rotation = round_angle(state.rotation);
    state.tilt = round_angle(state.tilt);

    double r = state.rotation * RADIANS_PER_DEGREE;
    double c = view.calibration_tilt * RADIANS_PER_DEGREE;
    double t = state.tilt * RADIANS_PER_DEGREE;
    double tan_c = tan(c);
    double tan_t = tan(t);
    double sin_r = sin(r);
    double cos_r = cos(r);

    HDC dc = GetDC(view.window);
    verify(dc != nullptr);

    String readout = String::format(" %+.4f   \nDrehen[A/S]\n %+.4f   \nKippen[Bild]\n %+.4f   ", view.calibration_tilt,
                                    state.rotation, state.tilt);
    const int32_t s = view.load.strip_size;
    RECT corner = {0, 0, s, s};
    const int readout_height = DrawTextA(dc, readout.text, readout.size(), &corner,
                                         DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    draw_review_state(dc, readout_height, view);

    // The picture's horizontal direction turned by calibration and rotation, plus the
    // shear of the tilt; its vertical direction turned by the rotation alone.
    draw_top_strip(dc, (sin_r + tan_c * cos_r) / (cos_r - tan_c * sin_r) + tan_t, view);
    draw_left_strip(dc, -sin_r / cos_r, view);

    verify(ReleaseDC(view.window, dc) != 0);
    readout.release();
}
