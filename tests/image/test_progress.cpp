// The codecs' pause: it reports to the progress its caller bound to the thread, and without
// one it neither serves the window nor stops the work.
#include "image/codec/picture.h"
#include "image/shell.h"
#include "image_files.h"

#include <gtest/gtest.h>

using namespace image_test;

namespace {

using PictureProgressTest = ImageTest;

TEST_F(PictureProgressTest, TheCodecsPauseThroughTheProgressTheirCallerBinds) {
    HWND window = open_window();
    ASSERT_NE(window, nullptr);
    // Nothing bound: a close waiting in the queue stays there, and the work goes on.
    ASSERT_TRUE(PostMessageA(window, WM_CLOSE, 0, 0));
    EXPECT_FALSE(picture_pause());
    EXPECT_TRUE(IsWindow(window));
    EXPECT_FALSE(shell_state().quit_requested);

    // A decode on a thread of its own: only the caller's stop counts.
    PictureProgress decode;
    bind_picture_progress(&decode);
    EXPECT_FALSE(picture_pause());
    decode.stop.store(true);
    EXPECT_TRUE(picture_pause());
    EXPECT_TRUE(IsWindow(window));

    // Work on the window thread: its pause serves the window, and the close stops the work.
    PictureProgress served;
    served.pause = serve_window_pause;
    bind_picture_progress(&served);
    EXPECT_TRUE(picture_pause());
    EXPECT_FALSE(IsWindow(window));
    EXPECT_TRUE(shell_state().quit_requested);
    bind_picture_progress(nullptr);
    EXPECT_FALSE(picture_pause());
}

}  // namespace
