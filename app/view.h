// The review view: its adjustment state, showing a loaded picture, painting, and the
// magnifier strips with the angle read-out.
#pragma once

#include "../platform/win32.h"
#include "angle_entry.h"
#include "help.h"
#include "straightened.h"
#include "../image/load/preview.h"
#include "../image/proposal/proposal.h"

#include <cstddef>
#include <cstdint>

struct ViewState {
    double rotation;   // degrees
    double tilt;       // degrees
    int32_t centre_x;  // source pixels from the left
    int32_t centre_y;  // source pixels from the top
    double rotation_step;
    double tilt_step;
};

// What the review view shows and how: the adjustment state of the picture under review and
// the panels it shows over the preview.
struct ReviewView {
    // The window the view is shown in: the session's main window.
    HWND window;
    // The scanner's calibration tilt (degrees, from the settings): shown in the read-out, and
    // the strips and the straightened preview tilt by it as the render does.
    double calibration_tilt;
    // The [Review] Proposal=1 setting: a picture opens at its angle proposal.
    bool open_at_proposal;
    // The review's loads: the picture loaded (under review next, or ahead of it) with its
    // proposal until show_preview takes them over, the strip size of the layout, and whether a
    // load is under way.
    PreviewLoad load;
    // The picture under review and its angle proposal (show_preview takes over the load's);
    // empty while none is shown.
    PreviewImage picture;
    Proposal proposal;
    ViewState view_state;
    // Counts the pictures show_preview has shown, so that what is computed from one picture is
    // never taken for the next one's (their images may come to lie at the same addresses).
    uint64_t pictures_shown;
    // Whether the help panel (F1) is shown, and what it says about the work (the shell keeps
    // that current); kept from picture to picture.
    bool help_shown;
    HelpFacts help_facts;
    // Whether the preview shows the picture straightened (R); kept from picture to picture.
    bool straightened_shown;
    // While no picture is shown: the sentence of a file that could not be read, shown in the
    // picture's place instead of the waiting text (the shell owns it); null otherwise.
    const char* unreadable_text;
    // The typed angles (W), open over the preview or closed.
    AngleEntry angle_entry;
    // The picture reduced to its preview size for the straightened preview (R).
    StraightenedCache straightened;

    ~ReviewView() { release_preview(picture); }
};
// ReviewView{} shows nothing; the session that makes one keeps it. Its end frees its picture.

// The header of every image transfer of the view: a bottom-up 24-bit RGB bitmap of
// width x height pixels.
BITMAPINFO blit_header(int32_t width, int32_t height);

// Makes the complete picture of view.load the picture under review: title, ViewState reset,
// window sized for the picture and centred in the work area.
void show_preview(ReviewView& view, const char* file_name);
// The picture under review shown from a scaled decode (picture.provisional) gets the
// reductions of its full-resolution pixels and its proposal, loaded with the window served;
// the view opens at the proposal (open_at_proposal) when its angles are still untouched.
// Nothing changes when the review of that picture ends before the load does.
void refine_preview(ReviewView& view, const char* file_name);
// The whole handling of WM_PAINT: the picture with bars and strips, or the waiting text.
void paint_view(HWND window, ReviewView& view);
// Rounds the angles to four decimals, then draws the read-out and both magnifier strips
// through a device context of its own. Only while the view holds a picture.
void draw_strips(ReviewView& view);
// The review's state as the corner square shows it below the read-out, in three lines: the
// picture's place in the review, the angle proposal's state (whether there is one, whether the
// angles are its angles, and when there is none or it is doubtful why), and whether the
// preview is shown straightened (R). Valid until the next call.
const char* review_state_text(const ReviewView& view);
// An angle in degrees rounded to the four decimals of the read-out, as draw_strips stores it:
// halves upward; a negative value that rounds to zero becomes +0.
double round_angle(double degrees);

// One line of a magnifier strip, the work of both strips: count output pixels of three
// bytes, out_step bytes apart; output pixel k shows source sample
// base + floor((floor(3 v) + k) / 3), found at source + sample * sample_step, when
// 0 <= sample < sample_count, and grey 192 otherwise (also for an infinite or NaN v).
void fill_strip_line(uint8_t* out, ptrdiff_t out_step, int32_t count, const uint8_t* source, ptrdiff_t sample_step,
                     int32_t sample_count, double base, double v);
