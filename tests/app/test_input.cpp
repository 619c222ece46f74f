// Keys and mouse of the main window, on a picture put under review directly.

#include "harness.h"

#include <cmath>

namespace {

// The tests call window_procedure directly, so a message has been handled, and its answer is
// known, when mouse() or key() returns. The window and the session are made once for the suite and
// keep their state from test to test; a test therefore begins by putting up a picture, releasing
// it, or noting what is there already.
class Input : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        headless::use();
        headless::reset();
        WNDCLASSA wc{};
        wc.lpfnWndProc = window_procedure;
        wc.lpszClassName = "ZeilgradInputTest";
        RegisterClassA(&wc);
        harness::window_under_test() = CreateWindowExA(0, "ZeilgradInputTest", "", WS_CAPTION | WS_SYSMENU, 0, 0, 1000,
                                                       1000, nullptr, nullptr, nullptr, nullptr);
        session = new ::Session;
        // The link goes both ways: the session holds its window, and the window is given the
        // session, because window_procedure receives nothing but the window handle.
        session->view.window = harness::window_under_test();
        attach_session(harness::window_under_test(), session);
    }

    // The session goes with the suite, so that the suites after it in one process start clean.
    static void TearDownTestSuite() {
        // Detached before the delete, since the window itself is not destroyed here and would
        // otherwise keep a pointer to freed memory.
        attach_session(harness::window_under_test(), nullptr);
        delete session;
        session = nullptr;
    }

    static ::Session* session;

    // A picture of the given sizes under review, with the strip size given.
    void show(int source_width, int source_height, int preview_width, int preview_height, int strip) {
        // Tests call this in loops; without the release the buffers of the previous picture would
        // leak when the pointers below are overwritten.
        release_preview(session->view.picture);
        PreviewImage& p = session->view.picture;
        p.source_width = source_width;
        p.source_height = source_height;
        // Three bytes per pixel, rounded up to a multiple of four: a width of 1 gives (3 + 3) & ~3
        // = 4, a width of 0 gives 0.
        p.source_stride = (3 * source_width + 3) & ~3;
        p.preview_width = preview_width;
        p.preview_height = preview_height;
        p.preview_stride = (3 * preview_width + 3) & ~3;
        // The preview starts strip + 2 pixels from the left and top edge of the window. With a
        // strip of 80 that is the 82 which the tests add to or subtract from pointer positions.
        p.window_width = preview_width + strip + 2;
        p.window_height = preview_height + strip + 2;
        // One buffer is reduced in width and keeps the source height, the other the reverse. The
        // extra byte keeps the size above zero for a preview of width 0, as calloc may return null
        // for a size of zero.
        p.width_reduced = (uint8_t*)calloc((size_t)p.preview_stride * source_height + 1, 1);
        p.height_reduced = (uint8_t*)calloc((size_t)preview_height * 3 * source_width + 1, 1);
        session->view.load.strip_size = strip;
        // Both angles start at zero and the centre in the middle of the source, in whole pixels: a
        // width of 1 gives centre 0.
        session->view.view_state = ViewState{0, 0, source_width / 2, source_height / 2, 0.01, 0.02};
    }

    LRESULT mouse(UINT message, unsigned buttons, int x, int y) {
        return window_procedure(harness::window_under_test(), message, buttons, MAKELPARAM(x, y));
    }
    LRESULT key(int vk) { return window_procedure(harness::window_under_test(), WM_KEYDOWN, vk, 0); }
};

::Session* Input::session = nullptr;

// The offset of the pointer in the preview is scaled by source size over preview size: (382 - 82)
// * 2400 / 600 = 1200 and (482 - 82) * 3200 / 800 = 1600. A click left of the preview is not
// clamped: (50 - 82) * 4 = -128.
TEST_F(Input, LeftClickSetsTheCentreInSourcePixels) {
    struct Case {
        int source_width, preview_width, x, y;
        int centre_x, centre_y;
    } cases[] = {
        {2400, 600, 382, 482, 1200, 1600},
        {2400, 600, 50, 482, -128, 1600},
        {2500, 600, 50, 482, -133, 1600},  // -133.3 truncated toward zero
    };
    for (const Case& c : cases) {
        show(c.source_width, 3200, c.preview_width, 800, 80);
        EXPECT_EQ(mouse(WM_LBUTTONDOWN, MK_LBUTTON, c.x, c.y), 0);
        EXPECT_EQ(session->view.view_state.centre_x, c.centre_x) << c.source_width << " " << c.x;
        EXPECT_EQ(session->view.view_state.centre_y, c.centre_y);
    }
    // A drag with the left button moves the centre with the pointer; Shift does not matter.
    mouse(WM_MOUSEMOVE, MK_LBUTTON | MK_SHIFT, 86, 90);
    // The picture of the last case is still up, hence 2500 over 600: 16.67 is truncated to 16.
    EXPECT_EQ(session->view.view_state.centre_x, 16);  // (86 - 82) * 2500 / 600
}

// The angle of the line from the centre to the pointer is folded by quarter turns to within 45
// degrees of zero, so straight left, up and down all give 0. Five pixels up over a hundred across
// is atan(0.05) = 2.8624 degrees. The exact comparison holds because the result is rounded to four
// decimals.
TEST_F(Input, RightButtonTurnsTheRotationTowardsThePointer) {
    struct Case {
        int dx, dy;  // pointer relative to the centre, source pixels (preview at scale 1)
        double rotation;
    } cases[] = {
        {100, 0, 0},       {-100, 0, 0},     {0, -100, 0}, {0, 100, 0},
        {100, -5, 2.8624}, {100, -100, -45},  // up and to the right: 45.0000000013 folds to -44.9999999987
        {100, 100, 45},
    };
    for (const Case& c : cases) {
        show(600, 800, 600, 800, 80);
        int cx = 300 + 82, cy = 400 + 82;
        EXPECT_EQ(mouse(WM_RBUTTONDOWN, MK_RBUTTON, cx + c.dx, cy + c.dy), 0);
        EXPECT_EQ(session->view.view_state.rotation, c.rotation) << c.dx << "," << c.dy;
        if (c.rotation == 0) {
            // Negative zero compares equal to 0 and passes the check above, yet would be printed
            // with a minus sign.
            EXPECT_FALSE(std::signbit(session->view.view_state.rotation)) << c.dx << "," << c.dy;
        }
    }
}

TEST_F(Input, MouseStatesThatChangeNothing) {
    show(600, 800, 600, 800, 80);
    // Not zero, so that a right click on the centre, which gives no direction, would be noticed if
    // it set the rotation to 0.
    session->view.view_state.rotation = 1.5;
    ViewState before = session->view.view_state;
    mouse(WM_RBUTTONDOWN, MK_RBUTTON, 300 + 82, 400 + 82);   // on the centre itself
    mouse(WM_LBUTTONDOWN, MK_LBUTTON | MK_RBUTTON, 10, 10);  // both buttons
    mouse(WM_MOUSEMOVE, 0, 10, 10);                          // no button
    mouse(WM_MBUTTONDOWN, MK_MBUTTON, 10, 10);               // middle button
    mouse(WM_LBUTTONUP, MK_RBUTTON | MK_MBUTTON, 10, 10);    // right and middle
    EXPECT_EQ(session->view.view_state.rotation, before.rotation);
    EXPECT_EQ(session->view.view_state.centre_x, before.centre_x);
    EXPECT_EQ(session->view.view_state.centre_y, before.centre_y);
}

// Converting a pointer position divides by the preview width, which is 0 here; the arrow keys move
// the centre in source pixels and need no scale.
TEST_F(Input, APreviewWithoutWidthIgnoresTheMouseButNotTheKeys) {
    show(1, 5000, 0, 800, 80);
    int cx = session->view.view_state.centre_x;
    mouse(WM_LBUTTONDOWN, MK_LBUTTON, 300, 300);
    mouse(WM_RBUTTONDOWN, MK_RBUTTON, 300, 300);
    EXPECT_EQ(session->view.view_state.centre_x, cx);
    key(VK_RIGHT);
    EXPECT_EQ(session->view.view_state.centre_x, cx + 1);
}

TEST_F(Input, KeysChangeTheViewStateAndRoundTheAngles) {
    show(1000, 1400, 500, 700, 80);
    session->view.view_state.rotation_step = 0.0123456;
    session->view.view_state.tilt_step = 0.0456789;
    struct Case {
        int key;
        double rotation, tilt;
        int centre_x, centre_y;
    } cases[] = {
        {'S', 0.0123, 0, 500, 700},          {'S', 0.0246, 0, 500, 700},          {'A', 0.0123, 0, 500, 700},
        {VK_NEXT, 0.0123, 0.0457, 500, 700}, {VK_NEXT, 0.0123, 0.0914, 500, 700}, {VK_PRIOR, 0.0123, 0.0457, 500, 700},
        {VK_PRIOR, 0.0123, 0, 500, 700},  // 0.0000211 rounds to 0
        {VK_LEFT, 0.0123, 0, 499, 700},      {VK_UP, 0.0123, 0, 499, 699},        {VK_RIGHT, 0.0123, 0, 500, 699},
        {VK_DOWN, 0.0123, 0, 500, 700},      {'X', 0.0123, 0, 500, 700},  // unbound: a redraw only
        {VK_HOME, 0, 0, 500, 700},
    };
    for (const Case& c : cases) {
        key(c.key);
        // The tolerance allows for binary fractions but is far too small to let an unrounded angle
        // through.
        EXPECT_NEAR(session->view.view_state.rotation, c.rotation, 1e-12) << c.key;
        EXPECT_NEAR(session->view.view_state.tilt, c.tilt, 1e-12) << c.key;
        EXPECT_EQ(session->view.view_state.centre_x, c.centre_x) << c.key;
        EXPECT_EQ(session->view.view_state.centre_y, c.centre_y) << c.key;
    }
}

TEST_F(Input, WithoutAPictureKeysAndMouseChangeNothing) {
    release_preview(session->view.picture);
    session->view.view_state.rotation = 3;
    // The element type is spelled out because 'S' is a char and the key constants are ints. Home
    // would clear the rotation of 3, and Return or Escape would move the review on.
    for (int vk : std::initializer_list<int>{'S', VK_NEXT, VK_HOME, VK_RETURN, VK_ESCAPE}) key(vk);
    mouse(WM_LBUTTONDOWN, MK_LBUTTON, 200, 200);
    mouse(WM_RBUTTONDOWN, MK_RBUTTON, 100, 400);
    EXPECT_EQ(session->view.view_state.rotation, 3);
    EXPECT_EQ(session->work.review_pos, 0);
}

// A malformed hand-off is refused with an answer of its own (before: the answer of an accepted
// one, so the sender took it as done), and nothing of it is added.
TEST_F(Input, AHandOffIsTakenOnlyWhenItsTextEndsWithinItsData) {
    // The session is shared by the suite, so the list is measured against its present length.
    int before = session->work.review_list.count;
    char good[] = "x.bmp";
    char unterminated[] = {'y', '.', 'b', 'm', 'p'};
    // Just the first is valid: its six bytes include the closing zero. The others lack that zero,
    // have no length, carry a different dwData, or have no data pointer.
    COPYDATASTRUCT cases[] = {
        {MSG_ADD_FILE, sizeof good, good},
        {MSG_ADD_FILE, sizeof unterminated, unterminated},
        {MSG_ADD_FILE, 0, good},
        {7, sizeof good, good},
        {MSG_ADD_FILE, sizeof good, nullptr},
    };
    LRESULT results[5];
    for (int i = 0; i < 5; ++i)
        results[i] = window_procedure(harness::window_under_test(), WM_COPYDATA, 0, (LPARAM)&cases[i]);
    // Zero means accepted here, so a sender has to read any other answer as a refusal.
    EXPECT_EQ(results[0], 0);
    for (int i = 1; i < 5; ++i) EXPECT_NE(results[i], 0) << "case " << i;
    // An lParam of 0 means there is no structure at all, which has to be noticed before it is
    // read.
    EXPECT_NE(window_procedure(harness::window_under_test(), WM_COPYDATA, 0, 0), 0);
    EXPECT_EQ(session->work.review_list.count, before + 1);
    EXPECT_STREQ(session->work.review_list.items[session->work.review_list.count - 1].text, "x.bmp");
}

}  // namespace
