// What the review keys F1, R and Ctrl do to the window's pixels: the app's window procedure on
// a picture read by the real loader, keys arriving through the message queue.

#include "harness.h"

#include "app/help.h"
#include "app/straightened.h"

using namespace harness;

namespace {

class ReviewScreen : public ReviewWindowTest {
protected:
    void SetUp() override {
        headless::use();
        headless::reset();
        shell_state() = ShellState{};
        session.view.help_shown = false;
        session.view.straightened_shown = false;
        open_main_window("ZeilgradScreenTest");
    }

    // The picture under review as the program shows it: read by the loader for this work area.
    void open(int width, int height, RECT area) {
        headless::set_work_area(area);
        name = dir.file("seite.bmp");
        write_bmp(name, width, height);
        load_and_show();
    }

    std::vector<uint32_t> screen() const {
        std::vector<uint32_t> out;
        for (int y = 0; y < headless::client_height(window_under_test()); ++y)
            for (int x = 0; x < headless::client_width(window_under_test()); ++x)
                out.push_back(headless::pixel(window_under_test(), x, y));
        return out;
    }
    // The preview region, row 0 at the top.
    std::vector<uint32_t> preview() const {
        std::vector<uint32_t> out;
        const int s = session.view.load.strip_size + 2;
        for (int y = 0; y < session.view.picture.preview_height; ++y)
            for (int x = 0; x < session.view.picture.preview_width; ++x)
                out.push_back(headless::pixel(window_under_test(), s + x, s + y));
        return out;
    }
    // straighten_preview() as the screen shows it.
    std::vector<uint32_t> straightened_pixels() {
        uint8_t* image = straighten_preview(session.view);
        const PreviewImage& p = session.view.picture;
        std::vector<uint32_t> out;
        for (int y = 0; y < p.preview_height; ++y) {
            const uint8_t* row = image + (size_t)(p.preview_height - 1 - y) * p.preview_stride;
            for (int x = 0; x < p.preview_width; ++x)
                out.push_back((uint32_t)row[3 * x + 2] << 16 | (uint32_t)row[3 * x + 1] << 8 | row[3 * x]);
        }
        free(image);
        return out;
    }

    // Large enough for a picture at scale 1, and one that makes it a quarter of its size.
    const RECT WIDE = {0, 0, 1900, 1000};
    const RECT SMALL = {0, 0, 700, 560};
};

TEST_F(ReviewScreen, ShowingAndHidingAgainLeavesTheScreenAsItWas) {
    struct Case {
        const char* what;
        std::vector<int> keys;  // pressed once to show, once more in the same order to hide
    } cases[] = {
        {"help", {VK_F1}},
        {"straightened", {'R'}},
        {"both", {VK_F1, 'R'}},
    };
    open(1600, 2000, SMALL);
    ASSERT_LT(session.view.picture.preview_width, 1600);
    for (int k : std::initializer_list<int>{'S', 'S', 'S', VK_NEXT, VK_NEXT, VK_RIGHT}) key(k);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint32_t> before = screen();
        for (int k : c.keys) key(k);
        EXPECT_NE(screen(), before);
        for (int k : c.keys) key(k);
        EXPECT_EQ(screen(), before);
        EXPECT_FALSE(session.view.help_shown);
        EXPECT_FALSE(session.view.straightened_shown);
    }
    // Held, the keys repeat; a repeat does not toggle.
    const std::vector<uint32_t> before = screen();
    headless::key_down(window_under_test(), VK_F1, 4);
    headless::key_up(window_under_test(), VK_F1);
    settle();
    EXPECT_TRUE(session.view.help_shown);
    key(VK_F1);
    EXPECT_EQ(screen(), before);
}

TEST_F(ReviewScreen, TheHelpPanelMarksTheCentreAndFollowsIt) {
    open(1800, 1800, WIDE);  // the panel leaves the preview's lower half free
    ASSERT_GT(session.view.picture.preview_height, 600);
    const std::vector<uint32_t> plain = screen();
    const int width = headless::client_width(window_under_test());
    const int s = session.view.load.strip_size + 2;
    auto at = [&](const std::vector<uint32_t>& shot, int x, int y) { return shot[(size_t)y * width + x]; };
    auto mark_of = [&](int* x, int* y) {
        *x = s + (int)((int64_t)session.view.view_state.centre_x * session.view.picture.preview_width /
                       session.view.picture.source_width);
        *y = s + (int)((int64_t)session.view.view_state.centre_y * session.view.picture.preview_height /
                       session.view.picture.source_height);
    };
    key(VK_F1);
    int x, y;
    mark_of(&x, &y);
    std::vector<uint32_t> shot = screen();
    EXPECT_EQ(at(shot, x, y), 0x000000u);
    EXPECT_EQ(at(shot, x + 5, y), 0x000000u);
    EXPECT_EQ(at(shot, x, y - 5), 0x000000u);
    EXPECT_EQ(at(shot, x + 1, y + 1), 0xFFFFFFu);                    // the white edge
    EXPECT_EQ(at(shot, x + 20, y + 20), at(plain, x + 20, y + 20));  // beyond the cross, the picture

    // A click moves the centre, and the cross with it; the picture shows where it was.
    const int click_x = s + session.view.picture.preview_width * 3 / 4,
              click_y = s + session.view.picture.preview_height * 3 / 4;
    headless::button_down(window_under_test(), MK_LBUTTON, click_x, click_y, MK_LBUTTON);
    headless::button_up(window_under_test(), MK_LBUTTON, click_x, click_y, 0);
    settle();
    int moved_x, moved_y;
    mark_of(&moved_x, &moved_y);
    EXPECT_LE(std::abs(moved_x - click_x), 1);
    EXPECT_LE(std::abs(moved_y - click_y), 1);
    shot = screen();
    EXPECT_EQ(at(shot, moved_x, moved_y), 0x000000u);
    EXPECT_EQ(at(shot, x, y), at(plain, x, y));
    EXPECT_EQ(at(shot, x + 5, y), at(plain, x + 5, y));
}

// At scale 1 the straightened preview is, pixel for pixel, the copy the render writes.
TEST_F(ReviewScreen, TheStraightenedPreviewIsTheRenderedCopy) {
    session.view.calibration_tilt = 0.35;
    open(160, 120, WIDE);
    ASSERT_EQ(session.view.picture.preview_width, 160);
    ASSERT_EQ(session.view.picture.preview_height, 120);
    for (int k : std::initializer_list<int>{'S', 'S', 'S', 'S', 'S', VK_NEXT, VK_NEXT, VK_NEXT}) key(k, true);
    key('R');
    ASSERT_GT(session.view.view_state.rotation, 1);
    const std::vector<uint32_t> shown = preview();

    std::string copy = dir.file(annotated("kopie", session.view.view_state.rotation, session.view.view_state.tilt));
    write_bmp(copy, 160, 120);
    render_file(String::literal(copy.c_str()).clone(), session.view.calibration_tilt);
    std::vector<uint8_t> rendered = read_file(dir.file("kopie (gedreht).bmp"));
    ASSERT_EQ(rendered.size(), 54u + 120u * 480u);
    int differing = 0, grey = 0;
    for (int y = 0; y < 120; ++y) {
        const uint8_t* row = rendered.data() + 54 + (size_t)(119 - y) * 480;
        for (int x = 0; x < 160; ++x) {
            uint32_t want = (uint32_t)row[3 * x + 2] << 16 | (uint32_t)row[3 * x + 1] << 8 | row[3 * x];
            differing += shown[(size_t)y * 160 + x] != want;
            grey += want == 0xC0C0C0u;
        }
    }
    EXPECT_EQ(differing, 0);
    EXPECT_GT(grey, 100) << "the angles turn part of the picture out of the frame";
}

TEST_F(ReviewScreen, AtAngleZeroTheStraightenedPreviewIsThePreview) {
    open(1600, 2000, SMALL);
    const int w = session.view.picture.preview_width, h = session.view.picture.preview_height;
    const std::vector<uint32_t> plain = preview();
    key('R');
    const std::vector<uint32_t> straight = preview();
    int far_off = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint32_t a = plain[(size_t)y * w + x], b = straight[(size_t)y * w + x];
            // The renderer greys its last column and its last stored row (the top one); the
            // scaled positions carry rounding, so they lie there or a hair before.
            if ((x == w - 1 || y == 0) && b == 0xC0C0C0u) continue;
            // Sampling positions carry rounding of the scaling, a byte's worth at most.
            for (int shift : {0, 8, 16}) far_off += std::abs((int)(a >> shift & 255) - (int)(b >> shift & 255)) > 1;
        }
    }
    EXPECT_EQ(far_off, 0);
}

TEST_F(ReviewScreen, TheStraightenedPreviewFollowsEveryChange) {
    open(1600, 2000, SMALL);
    key('R');
    struct Change {
        int key;
        bool control;
    } changes[] = {{'S', false}, {VK_NEXT, true}, {'A', true}, {VK_HOME, false}};
    std::vector<uint32_t> last = preview();
    for (const Change& c : changes) {
        SCOPED_TRACE(c.key);
        key(c.key, c.control);
        std::vector<uint32_t> now = preview();
        EXPECT_NE(now, last);
        EXPECT_EQ(now, straightened_pixels());
        last = now;
    }
    // The right button turns the picture with the pointer.
    const int s = session.view.load.strip_size + 2;
    headless::button_down(window_under_test(), MK_RBUTTON, s + session.view.picture.preview_width - 5, s + 20,
                          MK_RBUTTON);
    settle();
    EXPECT_NE(session.view.view_state.rotation, 0);
    EXPECT_EQ(preview(), straightened_pixels());
}

TEST_F(ReviewScreen, CtrlMovesByTenStepsExactlyAsTenPresses) {
    open(1600, 2000, SMALL);
    for (int k : std::initializer_list<int>{'A', 'S', VK_PRIOR, VK_NEXT}) {
        SCOPED_TRACE(k);
        key(VK_HOME);
        key(k);
        const ViewState one = session.view.view_state;
        key(VK_HOME);
        key(k, true);
        const ViewState coarse = session.view.view_state;
        const std::vector<uint32_t> coarse_screen = screen();
        key(VK_HOME);
        for (int i = 0; i < 10; ++i) key(k);
        EXPECT_EQ(session.view.view_state.rotation, coarse.rotation);
        EXPECT_EQ(session.view.view_state.tilt, coarse.tilt);
        EXPECT_EQ(screen(), coarse_screen);
        const double single = std::abs(one.rotation) + std::abs(one.tilt);
        const double ten = std::abs(coarse.rotation) + std::abs(coarse.tilt);
        EXPECT_GT(single, 0);
        EXPECT_NEAR(ten, 10 * single, 0.00051) << "ten single steps, each rounded to four decimals";
    }
}

}  // namespace
