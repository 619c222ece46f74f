// Taking over a loaded picture: the state reset, the window sized for the picture and
// centred in the work area, and the checks on the two records.
#include "view_support.h"

#include "image/shell.h"
#include "platform/headless.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Hands loaded or hand-built preview records to show_preview and compares the review state, the
// headless window and some painted pixels with values worked out separately. The call moves the
// two reduced pixel blocks from review.load.loading_preview to review.picture and needs the first
// filled and the second empty. Tests that show several pictures therefore release the current
// record between two calls. Work area and frame metrics are set before loading, because the layout
// depends on them.
class ShowPreviewTest : public ViewTest {};

// The window size the loader's layout gives, worked out here from the layout rules.
struct Layout {
    // The strip size counts once in each direction; the window sizes include frame and caption,
    // the preview sizes do not.
    int strip, preview_width, preview_height, window_width, window_height;
};

// Takes caption and frame off the work area, then the strip and two separator lines, and fits the
// picture into the rest. For 1000 x 1400 on 1920 x 1040 without a frame the strip is 1040 / 8 =
// 130, leaving 1788 x 908. The height decides with a scale of about 0.6486, so the preview is 648
// wide and the window 648 + 130 + 2 = 780.
Layout expected_layout(RECT area, int caption, int dlgframe, int width, int height) {
    Layout l;
    int frame = 2 * dlgframe;
    int usable = (area.bottom - area.top) - caption - frame;
    l.strip = usable / 8 <= 80 ? 80 : usable / 8;
    int available_height = usable - l.strip - 2;
    int available_width = (area.right - area.left) - frame - l.strip - 2;
    double width_ratio = (double)available_width / width;
    double height_ratio = (double)available_height / height;
    // The limit of 1.0 keeps small pictures at their own size instead of enlarging them.
    double scale = std::min(std::min(width_ratio, height_ratio), 1.0);
    // The cast drops the fraction, so a very narrow picture can end up with a preview width of 0.
    l.preview_width = (int)(scale * width);
    l.preview_height = (int)(scale * height);
    l.window_width = l.preview_width + l.strip + frame + 2;
    l.window_height = l.preview_height + l.strip + caption + frame + 2;
    return l;
}

// The process id keeps test processes running at the same time from overwriting each other's
// files.
std::string temp_path(const char* name) {
    return testing::TempDir() + "zg_view_" + std::to_string(getpid()) + "_" + name;
}

TEST_F(ShowPreviewTest, WindowHasTheLayoutSizeAndIsCentred) {
    const struct {
        const char* name;
        RECT area;
        int caption, dlgframe;
        int width, height;
    } cases[] = {
        {"portrait page, no frame", {0, 0, 1920, 1040}, 0, 0, 1000, 1400},
        {"portrait page, frame and caption", {0, 0, 1920, 1040}, 23, 3, 1000, 1400},
        {"wide picture on an offset work area", {100, 40, 1380, 1000}, 20, 2, 1500, 300},
        {"small picture unscaled", {0, 0, 1920, 1040}, 18, 1, 301, 217},
    };
    // Large enough for the widest and the tallest case, so each case can cut its picture from the
    // top left corner.
    Picture big = make_picture(1500, 1400, 21);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before load_preview, which works out strip and window size from these
        // settings.
        headless::set_work_area(c.area);
        headless::set_metrics(c.caption, c.dlgframe, c.dlgframe);
        Picture picture;
        picture.width = c.width;
        picture.height = c.height;
        picture.pixels.resize((size_t)c.width * c.height);
        for (int y = 0; y < c.height; ++y)
            std::copy_n(&big.pixels[(size_t)y * big.width], c.width, &picture.pixels[(size_t)y * c.width]);
        std::string path = temp_path("seite.bmp");
        ASSERT_NO_FATAL_FAILURE(write_bmp(path, picture));

        // Values other than zero make the reset by show_preview visible.
        review.view_state.rotation = 3;
        review.view_state.tilt = -2;
        load_preview(review.load, path.c_str(), 0);
        ASSERT_NE(review.load.loading_preview.width_reduced, nullptr);
        // Kept to prove below that the blocks themselves change hands and are not copied.
        uint8_t* width_block = review.load.loading_preview.width_reduced;
        uint8_t* height_block = review.load.loading_preview.height_reduced;
        show_preview(review, path.c_str());
        settle();
        unlink(path.c_str());

        Layout l = expected_layout(c.area, c.caption, c.dlgframe, c.width, c.height);
        EXPECT_EQ(review.load.strip_size, l.strip);
        EXPECT_EQ(review.picture.window_width, l.window_width);
        EXPECT_EQ(review.picture.window_height, l.window_height);
        RECT rect;
        rect = headless::window_rect(window);
        // The middle of the area and half the window are rounded separately. On the offset area
        // the middle is (740, 520), not half of its width and height.
        int left = (c.area.left + c.area.right) / 2 - l.window_width / 2;
        int top = (c.area.top + c.area.bottom) / 2 - l.window_height / 2;
        EXPECT_EQ(rect.left, left);
        EXPECT_EQ(rect.top, top);
        EXPECT_EQ(rect.right - rect.left, l.window_width);
        EXPECT_EQ(rect.bottom - rect.top, l.window_height);
        EXPECT_GE(rect.left, c.area.left);
        EXPECT_GE(rect.top, c.area.top);
        EXPECT_LE(rect.right, c.area.right);
        EXPECT_LE(rect.bottom, c.area.bottom);
        EXPECT_EQ(headless::client_width(window), l.strip + 2 + l.preview_width);
        EXPECT_EQ(headless::client_height(window), l.strip + 2 + l.preview_height);

        EXPECT_EQ(headless::title(window), path);
        EXPECT_EQ(review.picture.width_reduced, width_block);
        EXPECT_EQ(review.picture.height_reduced, height_block);
        // The loading record must let go of the blocks, or both records would own them and a later
        // release would free them twice.
        EXPECT_EQ(review.load.loading_preview.width_reduced, nullptr);
        EXPECT_EQ(review.load.loading_preview.height_reduced, nullptr);
        EXPECT_EQ(review.load.loading_preview.source_width, 0);
        EXPECT_EQ(review.load.loading_preview.window_height, 0);

        EXPECT_EQ(review.view_state.rotation, 0);
        EXPECT_EQ(review.view_state.tilt, 0);
        EXPECT_EQ(review.view_state.centre_x, c.width / 2);
        EXPECT_EQ(review.view_state.centre_y, c.height / 2);

        // The paint at this size puts the bars where the layout says.
        repaint();
        // The first separator takes pixel strip and the preview starts one further on, so the
        // second follows at strip + 1 plus the preview size. The small picture has a strip of 127,
        // which puts its right-hand bar in column 127 + 1 + 301 = 429.
        EXPECT_EQ(pixel(l.strip + 1, l.strip + 1 + l.preview_height), GREY_SEPARATOR);
        EXPECT_EQ(pixel(l.strip + 1 + l.preview_width, l.strip), GREY_SEPARATOR);
        // The next round's show_preview refuses to start while the current record still holds
        // blocks.
        release_preview(review.picture);
    }
}

// Where the vertical frame differs from the horizontal one, the window still gets a client
// area of exactly the layout, still centred.
TEST_F(ShowPreviewTest, UnequalFramesKeepTheClientLayout) {
    // The vertical frame is 3 thicker than the horizontal one on each side, so the window must
    // become 6 rows higher than the record says to keep its client area.
    headless::set_metrics(20, 2, 5);
    Picture picture = make_picture(120, 90, 22);
    const int s = 80;
    review.load.strip_size = s;
    review.load.loading_preview = reduce_unscaled(picture, s);
    review.load.loading_preview.window_width += 2 * 2;
    review.load.loading_preview.window_height += 20 + 2 * 2;  // as the loader sizes it: horizontal frame both ways
    show_preview(review, "bild.bmp");
    settle();
    EXPECT_EQ(headless::client_width(window), s + 2 + 120);
    EXPECT_EQ(headless::client_height(window), s + 2 + 90);
    RECT rect;
    rect = headless::window_rect(window);
    // The size is read back from the window because its height no longer equals the record's
    // window_height.
    EXPECT_EQ(rect.left, 400 - (rect.right - rect.left) / 2);
    EXPECT_EQ(rect.top, 300 - (rect.bottom - rect.top) / 2);
}

TEST_F(ShowPreviewTest, StateStartsAtTheCentreWithOneThirdPixelSteps) {
    const struct {
        // The centre is the size halved and rounded down: 999 gives 499 and 1 gives 0.
        int width, height, centre_x, centre_y;
    } cases[] = {{1000, 1400, 500, 700}, {999, 1, 499, 0}, {1, 1, 0, 0}, {640, 200, 320, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        release_preview(review.picture);
        // Every field starts out wrong, so one that is not set again shows up in each round.
        review.view_state = ViewState{5, 6, 7, 8, 9, 10};
        review.load.strip_size = 80;
        review.load.loading_preview = reduce_unscaled(make_picture(c.width, c.height, 23), 80);
        show_preview(review, "bild.bmp");
        EXPECT_EQ(review.view_state.rotation, 0);
        EXPECT_EQ(review.view_state.tilt, 0);
        EXPECT_EQ(review.view_state.centre_x, c.centre_x);
        EXPECT_EQ(review.view_state.centre_y, c.centre_y);
        // The step is the angle that moves a point at the larger centre distance by a third of a
        // pixel. With two arguments atan2 also copes with the 1 x 1 picture, where the distance is
        // 0 and the step becomes 90 degrees.
        EXPECT_EQ(review.view_state.rotation_step,
                  std::atan2(1.0 / 3, (double)std::max(c.centre_x, c.centre_y)) * DEGREES_PER_RADIAN);
        EXPECT_EQ(review.view_state.tilt_step, std::atan2(1.0 / 3, (double)c.centre_x) * DEGREES_PER_RADIAN);
    }
    // The example values: one third of a pixel at 700 and at 500 pixels from the centre.
    release_preview(review.picture);
    review.load.loading_preview = reduce_unscaled(make_picture(1000, 1400, 24), 80);
    show_preview(review, "bild.bmp");
    // Fixed numbers catch a mistake that the formula above and the code might share.
    EXPECT_NEAR(review.view_state.rotation_step, 0.027284, 1e-6);
    EXPECT_NEAR(review.view_state.tilt_step, 0.038197, 1e-6);
}

// The two records must be in the expected state; anything else ends the program with
// the failure report naming this source.
TEST_F(ShowPreviewTest, RefusesRecordsInTheWrongState) {
    // This style starts the test program afresh for each death check instead of only forking,
    // which matters if other threads are running.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    enum Fault { CURRENT_WIDTH, CURRENT_HEIGHT, LOADING_WIDTH, LOADING_HEIGHT };
    // Each round begins with a valid pair, current empty and loading filled, and then spoils
    // exactly one of the four pointers.
    for (Fault fault : {CURRENT_WIDTH, CURRENT_HEIGHT, LOADING_WIDTH, LOADING_HEIGHT}) {
        SCOPED_TRACE(fault);
        release_preview(review.picture);
        release_preview(review.load.loading_preview);
        Picture picture = make_picture(20, 10, 25);
        review.load.loading_preview = reduce_unscaled(picture, 80);
        PreviewImage other = reduce_unscaled(picture, 80);
        // A reference to the pointer itself, so the assignments below change the record and not a
        // local copy.
        uint8_t*& block = fault == CURRENT_WIDTH    ? review.picture.width_reduced
                          : fault == CURRENT_HEIGHT ? review.picture.height_reduced
                          : fault == LOADING_WIDTH  ? review.load.loading_preview.width_reduced
                                                    : review.load.loading_preview.height_reduced;
        if (fault == LOADING_WIDTH || fault == LOADING_HEIGHT) {
            // Freed before it is cleared, since no record would point to the block afterwards.
            free(block);
            block = nullptr;
        } else {
            block = other.width_reduced;
            // The block now belongs to the current record; left in other as well, it would be
            // freed by the next line and again at the start of the next round.
            other.width_reduced = nullptr;
        }
        release_preview(other);
        EXPECT_EXIT(show_preview(review, "bild.bmp"), testing::ExitedWithCode(255), "view\\.cpp");
    }
}

}  // namespace

namespace {

// A picture so narrow (or so low) for its size that its preview has no columns (rows)
// still gets a window, bars and strips.
TEST_F(ShowPreviewTest, EmptyPreviewDirectionStillPaints) {
    // On this work area the scale for 3000 pixels is well below 1, and that scale times 1 is cut
    // to 0.
    const struct { int width, height; } cases[] = {{1, 3000}, {3000, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        headless::set_work_area({0, 0, 1920, 1040});
        std::string path = temp_path("schmal.bmp");
        ASSERT_NO_FATAL_FAILURE(write_bmp(path, make_picture(c.width, c.height, 26)));
        load_preview(review.load, path.c_str(), 0);
        unlink(path.c_str());
        ASSERT_TRUE(review.load.loading_preview.preview_width == 0 || review.load.loading_preview.preview_height == 0);
        show_preview(review, "schmal.bmp");
        repaint();
        const int s = review.load.strip_size;
        EXPECT_EQ(pixel(s, s), GREY_SEPARATOR);
        // With no preview rows this bar lies at s + 1, directly beside the first one at s.
        EXPECT_EQ(pixel(s + 1, s + 1 + review.picture.preview_height), GREY_SEPARATOR);
        EXPECT_EQ(pixel(s + 1 + review.picture.preview_width, s + 1), GREY_SEPARATOR);
        release_preview(review.picture);
    }
}

}  // namespace
