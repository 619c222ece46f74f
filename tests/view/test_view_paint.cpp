// Painting the review view on the headless display: the layout of preview, bars and
// strips, the angle read-out in the corner square, and the waiting text.
#include "view_support.h"

#include "image/shell.h"
#include "platform/headless.h"

#include <cmath>

namespace {

class ViewPaintTest : public ViewTest {};

// Every client pixel belongs to one region of the layout; the preview shows the picture
// unchanged and the bars are grey 153 exactly on their rectangles.
TEST_F(ViewPaintTest, PreviewAndBarsFollowTheLayout) {
    const struct { int width, height, strip; } sizes[] = {{200, 150, 80}, {37, 211, 80}, {123, 45, 96}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << ", strip " << size.strip);
        release_preview(review.picture);
        Picture picture = make_picture(size.width, size.height, (uint32_t)size.width);
        ASSERT_NO_FATAL_FAILURE(show(picture, size.strip));
        repaint();
        const int s = size.strip, w = size.width, h = size.height;
        int wrong = 0;
        for (int y = 0; y < s + 2 + h; ++y) {
            for (int x = 0; x < s + 2 + w; ++x) {
                bool bar = (y >= s && y < s + 2 && x < s + w + 2) || (x >= s && x < s + 2 && y < s + h + 2);
                uint32_t got = pixel(x, y);
                if (bar) {
                    if (got != GREY_SEPARATOR && ++wrong < 5) ADD_FAILURE() << "bar at " << x << ", " << y;
                } else if (x >= s + 2 && y >= s + 2) {
                    if (got != picture.at(x - s - 2, y - s - 2) && ++wrong < 5)
                        ADD_FAILURE() << "preview at " << x << ", " << y;
                } else if (got == GREY_SEPARATOR && !(x < s && y < s) && ++wrong < 5) {
                    // Strips hold picture pixels, grey 192 and the marker; the bar grey
                    // would only turn up there by a misplaced bar.
                    ADD_FAILURE() << "bar grey in a strip at " << x << ", " << y;
                }
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

// A paint fills the corner square before the read-out, so it holds exactly the text that
// a fresh rendering of the five lines gives.
TEST_F(ViewPaintTest, CornerSquareShowsTheReadout) {
    Picture picture = make_picture(160, 120, 2);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    review.calibration_tilt = -0.25;
    review.view_state.rotation = 1.5;
    review.view_state.tilt = -0.0417;
    repaint();
    const std::string text = readout_text(-0.25, 1.5, -0.0417);
    std::vector<uint32_t> painted = region(0, 0, strip, readout_rows(text));
    uint32_t background = window_colour(window);
    int ink = 0;
    for (uint32_t p : painted) ink += p != background;
    EXPECT_GT(ink, 100) << "no text in the corner square";
    EXPECT_EQ(painted, corner_with_text(text));
}

// Key presses redraw only the strips and the read-out, over the old text: the new text
// must leave nothing of the old one behind.
TEST_F(ViewPaintTest, NewReadoutLeavesNoTraceOfTheOld) {
    Picture picture = make_picture(160, 120, 4);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    const double step = review.view_state.rotation_step;
    const struct {
        const char* name;
        double rotation_before, tilt_before, rotation_after, tilt_after;
    } changes[] = {
        {"one rotation step", 0, 0, step, 0},    {"rotation sign change", step / 2, 0, -step / 2, 0},
        {"tilt back to zero", 0, -0.0042, 0, 0}, {"one digit fewer", 10.0133, 0, 10.0133 - step * 2, 0},
        {"minus to plus", -3.5, -3.5, 3.5, 3.5},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        review.view_state.rotation = change.rotation_before;
        review.view_state.tilt = change.tilt_before;
        repaint();
        review.view_state.rotation = change.rotation_after;
        review.view_state.tilt = change.tilt_after;
        draw_strips(review);
        settle();
        const std::string text = readout_text(0, review.view_state.rotation, review.view_state.tilt);
        std::vector<uint32_t> redrawn = region(0, 0, strip, readout_rows(text));
        EXPECT_EQ(redrawn, corner_with_text(text));
    }
}

// The rounding to four decimals is stored back and is what the read-out shows.
TEST_F(ViewPaintTest, AnglesAreRoundedToFourDecimals) {
    const struct {
        double value;
        double stored;
        const char* shown;
    } cases[] = {
        {0.00005, 1 * 0.0001, "+0.0001"},      {-0.00005, 0.0, "+0.0000"}, {0.12345, 1235 * 0.0001, "+0.1235"},
        {-0.99995, -9999 * 0.0001, "-0.9999"}, {-0.0, 0.0, "+0.0000"},     {2.00004999, 20000 * 0.0001, "+2.0000"},
    };
    Picture picture = make_picture(100, 90, 6);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value);
        review.view_state.rotation = c.value;
        review.view_state.tilt = -c.value;
        double tilt_stored = std::floor(-c.value * 10000 + 0.5) * 0.0001;
        repaint();
        EXPECT_EQ(review.view_state.rotation, c.stored);
        EXPECT_FALSE(std::signbit(review.view_state.rotation) && review.view_state.rotation == 0)
            << "minus zero stored";
        EXPECT_EQ(review.view_state.tilt, tilt_stored);
        char shown[16];
        snprintf(shown, sizeof shown, "%+.4f", review.view_state.rotation);
        EXPECT_STREQ(shown, c.shown);
        const std::string text = readout_text(0, c.stored, tilt_stored);
        std::vector<uint32_t> painted = region(0, 0, strip, readout_rows(text));
        EXPECT_EQ(painted, corner_with_text(text));
    }
}

// Rounding twice changes nothing: the stored angles are those shown.
TEST_F(ViewPaintTest, RoundingIsStable) {
    Picture picture = make_picture(50, 40, 8);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    for (double value : {0.12345, -0.99995, 1e-7, 123.45675, -45.00005}) {
        review.view_state.rotation = value;
        draw_strips(review);
        double once = review.view_state.rotation;
        draw_strips(review);
        EXPECT_EQ(review.view_state.rotation, once) << value;
    }
}

// Bounding box of the pixels that differ from the background.
struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

Box ink_box(HWND window, uint32_t background) {
    Box box;
    for (int y = 0; y < headless::client_height(window); ++y) {
        for (int x = 0; x < headless::client_width(window); ++x) {
            if (headless::pixel(window, x, y) == background) continue;
            box.left = std::min(box.left, x);
            box.right = std::max(box.right, x + 1);
            box.top = std::min(box.top, y);
            box.bottom = std::max(box.bottom, y + 1);
        }
    }
    return box;
}

// Without a picture the whole client area is window colour with "Bitte warten ..."
// centred in it, also after a picture was shown and released.
TEST_F(ViewPaintTest, WaitingTextWhileNoPictureIsReady) {
    for (bool after_picture : {false, true}) {
        SCOPED_TRACE(after_picture ? "after a picture" : "before any picture");
        if (after_picture) {
            ASSERT_NO_FATAL_FAILURE(show(make_picture(300, 200, 10)));
            repaint();
            release_preview(review.picture);
        }
        repaint();
        uint32_t background = window_colour(window);
        repaint();
        int cw = headless::client_width(window), ch = headless::client_height(window);
        Box box = ink_box(window, background);
        ASSERT_GE(box.right, 0) << "no text";
        EXPECT_LE(std::abs((box.left + box.right) - cw), 2) << box.left << ".." << box.right << " of " << cw;
        EXPECT_LE(std::abs((box.top + box.bottom) - ch), 3) << box.top << ".." << box.bottom << " of " << ch;
        EXPECT_LT(box.bottom - box.top, 40) << "more than one line";
        EXPECT_GT(box.right - box.left, 40) << "too short for the text";
        // Nothing of the picture, the strips or the bars is left.
        for (int y = 0; y < ch; ++y) {
            for (int x = 0; x < cw; ++x) {
                if (x >= box.left && x < box.right && y >= box.top && y < box.bottom) continue;
                ASSERT_EQ(pixel(x, y), background) << x << ", " << y;
            }
        }
    }
}

}  // namespace
