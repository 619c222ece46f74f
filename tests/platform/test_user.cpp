// Windows and the message queue on the headless display.
#include "platform/headless.h"
#include "platform/internal.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Exercises a small Win32 emulation on the headless display: window creation, the message queue,
// painting, timers, key state and per-window values. Most cases use a fixture that resets the
// display and registers a window class whose procedure appends each call to a shared list. A case
// then posts messages or simulates input, pumps the queue, and compares what was retrieved or
// recorded with an exact sequence. Showing a window leaves a paint pending, so cases drain or
// validate first and then clear the list. Some cases read window fields directly, and so depend on
// the emulation's internal layout.
struct Seen {
    HWND window;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};

// Lives outside the fixture because a window procedure is a plain function with no test object to
// write into. Creating, showing and destroying windows may add entries too, so a case clears it
// just before the step it measures.
std::vector<Seen> seen;
// What the recording procedure does with WM_PAINT: leave it to the default (which validates) or not.
bool paint_by_default = true;

// Records the call before handling it, so messages sent from inside the default handling land
// after the one that caused them. Closing a window therefore reads WM_CLOSE, then WM_DESTROY.
LRESULT CALLBACK recording_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back({window, message, wparam, lparam});
    if (message == WM_PAINT && !paint_by_default) return 0;
    return DefWindowProcA(window, message, wparam, lparam);
}

// Gives each case a fresh headless display and the "UserTest" class. The helpers differ in one
// important way: drain runs the window procedure, while validate just drops a pending paint
// without dispatching anything.
class UserTest : public ::testing::Test {
protected:
    // The headless display has to be selected before it is reset, and the class is registered
    // after the reset. A failed registration stops the case here, before its body runs.
    void SetUp() override {
        headless::use();
        headless::reset();
        seen.clear();
        paint_by_default = true;
        WNDCLASSA c{};
        c.lpfnWndProc = recording_procedure;
        c.lpszClassName = "UserTest";
        c.hCursor = LoadCursorA(nullptr, IDC_CROSS);
        ASSERT_NE(RegisterClassA(&c), 0);
    }
    void TearDown() override { headless::reset(); }

    // With show left true the new window has a paint pending, which would turn up among a case's
    // own messages. Pass false for a window that must stay hidden. A failed creation is reported
    // but still returns null to the caller.
    HWND make(int width = 200, int height = 100, bool show = true) {
        HWND w = CreateWindowExA(0, "UserTest", "title", WS_CAPTION | WS_SYSMENU, 10, 20, width, height, nullptr,
                                 nullptr, nullptr, nullptr);
        EXPECT_NE(w, nullptr);
        if (show) ShowWindow(w, SW_SHOW);
        return w;
    }

    // Everything waiting, as dispatch_pending_messages takes it (the first call always consults).
    static std::vector<MSG> drain(int limit = 100) {
        std::vector<MSG> out;
        MSG msg;
        // The limit ends the loop even when a window does not validate in WM_PAINT, since such a
        // window would be offered another paint on every pass. Messages posted by a handler during
        // dispatch are collected in the same call.
        while ((int)out.size() < limit && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            out.push_back(msg);
            DispatchMessageA(&msg);
        }
        return out;
    }

    // Forgets the window's update region, so that no WM_PAINT comes between the messages a case posts.
    static void validate(HWND w) {
        // Both fields are cleared together: the flag alone would stop the paint, but a leftover
        // erase request would still show in a later check of that field.
        w->has_invalid = false;
        w->erase = false;
    }

    // Reduces the records to message numbers, so that a whole sequence can be compared with one
    // vector and a missing, extra or misplaced message fails alike.
    static std::vector<UINT> messages_of(const std::vector<Seen>& list) {
        std::vector<UINT> out;
        for (auto& s : list) out.push_back(s.message);
        return out;
    }
};

TEST_F(UserTest, PostedMessagesArriveInOrderForAnyWindowAndTheThread) {
    HWND a = make(), b = make();
    validate(a);
    validate(b);
    ASSERT_TRUE(PostMessageA(a, WM_USER + 1, 1, 10));
    // A null window posts to the thread itself. The message keeps its place between those for a
    // and b, and comes back with a null hwnd because the retrieval does not filter by window.
    ASSERT_TRUE(PostMessageA(nullptr, WM_USER + 2, 2, 20));
    ASSERT_TRUE(PostMessageA(b, WM_USER + 3, 3, 30));
    ASSERT_TRUE(PostMessageA(a, WM_USER + 4, 4, 40));
    MSG msg;
    struct Expected {
        HWND window;
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
    } expected[] = {
        {a, WM_USER + 1, 1, 10}, {nullptr, WM_USER + 2, 2, 20}, {b, WM_USER + 3, 3, 30}, {a, WM_USER + 4, 4, 40}};
    for (auto& e : expected) {
        ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
        EXPECT_EQ(msg.hwnd, e.window);
        EXPECT_EQ(msg.message, e.message);
        EXPECT_EQ(msg.wParam, e.wparam);
        EXPECT_EQ(msg.lParam, e.lparam);
    }
    // Shows that the four retrievals took exactly what was posted and that validate really
    // suppressed the paints of both windows.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
}

TEST_F(UserTest, PeekWithoutRemovalLeavesTheMessageAndFiltersSelect) {
    HWND a = make(), b = make();
    validate(a);
    validate(b);
    PostMessageA(a, WM_USER, 0, 0);
    PostMessageA(b, WM_KEYDOWN, VK_LEFT, 0);
    MSG msg;
    // PM_NOREMOVE leaves the WM_USER message at the head of the queue; the last peek of this case
    // finds it again.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, WM_USER);
    // The message for b lies behind the one for a. A filter has to skip non-matching entries and
    // leave them in place, not give up at the head of the queue.
    ASSERT_TRUE(PeekMessageA(&msg, b, 0, 0, PM_REMOVE));  // by window
    EXPECT_EQ(msg.message, (UINT)WM_KEYDOWN);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, WM_KEYDOWN, WM_KEYUP, PM_REMOVE));  // by range: none left
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, WM_USER);
}

TEST_F(UserTest, QuitIsTheNextRetrievalAndOnlyOnce) {
    HWND w = make();
    validate(w);
    PostMessageA(w, WM_USER, 0, 0);
    PostQuitMessage(7);
    MSG msg;
    // WM_USER was posted before the quit, yet the quit is reported first. Peeking without removal
    // must not use it up, because GetMessageA still has to return FALSE for it on the next call.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_QUIT);
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), FALSE);
    EXPECT_EQ(msg.message, (UINT)WM_QUIT);
    EXPECT_EQ(msg.wParam, 7u);
    // Once retrieved, the quit request is gone and the older message becomes reachable. Were the
    // request kept, this call would return FALSE again.
    EXPECT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER);
}

TEST_F(UserTest, PaintComesOnlyWhenNothingElseWaits) {
    HWND w = make();
    drain();  // the first paint of the shown window
    seen.clear();
    // Invalidated before anything is posted, so a paint queued like an ordinary message would come
    // first. The expected order puts it last, while the simulated key keeps its place between the
    // two posted messages.
    InvalidateRect(w, nullptr, TRUE);
    PostMessageA(w, WM_USER + 1, 0, 0);
    headless::key_down(w, 'A');
    PostMessageA(w, WM_USER + 2, 0, 0);
    std::vector<MSG> got = drain();
    std::vector<UINT> order;
    for (auto& m : got) order.push_back(m.message);
    EXPECT_EQ(order, (std::vector<UINT>{WM_USER + 1, WM_KEYDOWN, WM_USER + 2, WM_PAINT}));
}

TEST_F(UserTest, PaintRepeatsUntilValidatedAndTheDefaultValidates) {
    HWND w = make();
    paint_by_default = false;
    MSG msg;
    // Each round removes a WM_PAINT, but the procedure returns without validating, so the update
    // region survives and yields the next one. Removing the message is not what ends painting.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
        EXPECT_EQ(msg.message, (UINT)WM_PAINT);
        DispatchMessageA(&msg);
    }
    paint_by_default = true;
    // This time the procedure passes WM_PAINT to the default handling, which clears the update
    // region; the next peek therefore finds nothing.
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    DispatchMessageA(&msg);
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_FALSE(w->has_invalid);
}

TEST_F(UserTest, HiddenWindowsGetNoPaint) {
    HWND w = make(200, 100, false);
    MSG msg;
    // No paint is offered while the window is hidden. Showing it is enough to bring one, without
    // any call to InvalidateRect.
    EXPECT_FALSE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    ShowWindow(w, SW_SHOW);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_PAINT);
    EXPECT_EQ(msg.hwnd, w);
}

TEST_F(UserTest, CloseDestroysTheWindowWhichGetsDestroyAndLosesItsMessages) {
    HWND w = make();
    drain();
    seen.clear();
    // The simulated button results in a WM_CLOSE that is handled once the queue is pumped, so the
    // window still exists when the next line posts to it.
    headless::close_button(w);
    PostMessageA(w, WM_USER, 0, 0);  // behind WM_CLOSE: gone with the window
    drain();
    EXPECT_EQ(messages_of(seen), (std::vector<UINT>{WM_CLOSE, WM_DESTROY}));
    EXPECT_FALSE(IsWindow(w));
    // A handle to a destroyed window must stay harmless to use: posting and destroying report
    // failure, and sending returns 0 without reaching the procedure.
    EXPECT_FALSE(PostMessageA(w, WM_USER, 0, 0));
    EXPECT_EQ(SendMessageA(w, WM_USER, 0, 0), 0);
    EXPECT_FALSE(DestroyWindow(w));
}

// Turns the destruction of the window into the end of the message loop. The chain is WM_CLOSE,
// default handling, WM_DESTROY, then the quit request that makes GetMessageA return FALSE.
LRESULT CALLBACK quitting_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

TEST_F(UserTest, MessageLoopEndsAfterClose) {
    WNDCLASSA c{};
    c.lpfnWndProc = quitting_procedure;
    c.lpszClassName = "Quitting";
    ASSERT_NE(RegisterClassA(&c), 0);
    HWND w = CreateWindowExA(0, "Quitting", "", 0, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(w, SW_SHOW);
    PostMessageA(w, WM_CLOSE, 0, 0);
    MSG msg;
    int dispatched = 0;
    while (GetMessageA(&msg, nullptr, 0, 0)) {
        DispatchMessageA(&msg);
        // Bounds the loop, so that a window that keeps producing messages fails the case instead
        // of spinning forever.
        ASSERT_LT(++dispatched, 10);
    }
    EXPECT_EQ(msg.message, (UINT)WM_QUIT);
    EXPECT_FALSE(IsWindow(w));
}

TEST_F(UserTest, SendMessageCallsTheProcedureAtOnce) {
    HWND w = make();
    // Stays in the queue throughout. The single record expected below proves that sending goes
    // straight to the procedure and does not pump what was posted earlier.
    PostMessageA(w, WM_USER + 1, 0, 0);
    seen.clear();
    SendMessageA(w, WM_USER + 2, 5, 6);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].message, WM_USER + 2);
    EXPECT_EQ(seen[0].wparam, 5u);
    EXPECT_EQ(seen[0].lparam, 6);
}

TEST_F(UserTest, InputBecomesMessagesWithTheDocumentedParameters) {
    HWND w = make();
    drain();
    seen.clear();
    // The count of 3 stands for a held key and gives three WM_KEYDOWN messages. The first has
    // lparam 1; the two repeats add bit 30, which says that the key was already down.
    headless::key_down(w, VK_NEXT, 3);
    headless::key_up(w, VK_NEXT);
    // The point packs x into the low 16 bits and y into the high ones: 300 and 7 give 300 + 7 *
    // 65536 = 459052. An x of 300 lies beyond the 200 wide window and must arrive unclipped.
    headless::button_down(w, MK_LBUTTON, 300, 7, MK_LBUTTON);
    headless::mouse_move(w, 301, 8, MK_LBUTTON);
    headless::button_down(w, MK_RBUTTON, 302, 9, MK_LBUTTON | MK_RBUTTON);
    // The button mask describes the state after the event, so a release leaves out the button that
    // went up: here just MK_RBUTTON remains, and after the next release 0.
    headless::button_up(w, MK_LBUTTON, 302, 9, MK_RBUTTON);
    headless::button_up(w, MK_RBUTTON, 302, 9, 0);
    drain();
    struct Expected {
        UINT message;
        WPARAM wparam;
        LPARAM lparam;
    } expected[] = {
        {WM_KEYDOWN, VK_NEXT, 1},
        {WM_KEYDOWN, VK_NEXT, 1 | 1 << 30},  // auto-repeat: the key was down before
        {WM_KEYDOWN, VK_NEXT, 1 | 1 << 30},
        {WM_KEYUP, VK_NEXT, (LPARAM)(1u | 1u << 30 | 1u << 31)},
        {WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(300, 7)},
        {WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(301, 8)},
        {WM_RBUTTONDOWN, MK_LBUTTON | MK_RBUTTON, MAKELPARAM(302, 9)},
        {WM_LBUTTONUP, MK_RBUTTON, MAKELPARAM(302, 9)},
        {WM_RBUTTONUP, 0, MAKELPARAM(302, 9)},
    };
    // Must be fatal: the loop below indexes expected by the position in seen, and a longer list
    // would read past its end.
    ASSERT_EQ(seen.size(), std::size(expected));
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].window, w);
        EXPECT_EQ(seen[i].message, expected[i].message);
        EXPECT_EQ(seen[i].wparam, expected[i].wparam);
        EXPECT_EQ(seen[i].lparam, expected[i].lparam);
    }
}

// The Ctrl key as a window procedure sees it: down from its own key message on, up from its
// release on, whatever is still waiting in the queue.
TEST_F(UserTest, KeyStateFollowsTheKeyMessagesAsTheyAreRetrieved) {
    HWND w = make();
    drain();
    headless::key_down(w, VK_CONTROL);
    headless::key_down(w, 'S');
    headless::key_up(w, VK_CONTROL);
    headless::key_down(w, 'S');
    // Key state belongs to the retrieved messages, not to the simulated keyboard: four key events
    // are waiting and Ctrl still reads as up.
    EXPECT_EQ(GetKeyState(VK_CONTROL), 0) << "nothing is retrieved yet";
    std::vector<SHORT> control_at_s;
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE))
        if (msg.message == WM_KEYDOWN && msg.wParam == 'S') control_at_s.push_back(GetKeyState(VK_CONTROL));
    ASSERT_EQ(control_at_s.size(), 2u);
    // GetKeyState sets the high bit of a SHORT for a key that is down, which makes the value
    // negative. The first S was retrieved between Ctrl down and Ctrl up, the second after the
    // release.
    EXPECT_LT(control_at_s[0], 0);
    EXPECT_EQ(control_at_s[1], 0);
    EXPECT_EQ(GetKeyState('S'), (SHORT)-0x8000) << "S was never released";
    // Codes outside 0 to 255 must read as up and not index beyond the key table.
    EXPECT_EQ(GetKeyState(-1), 0);
    EXPECT_EQ(GetKeyState(256), 0);
    headless::reset();
    EXPECT_EQ(GetKeyState('S'), 0) << "a reset forgets every key";
}

TEST_F(UserTest, WaitingMovesMergeIntoTheNewestButNotAcrossOtherInput) {
    HWND w = make();
    drain();
    seen.clear();
    // Three waiting moves become one at (3, 3). The button press ends that run, so the moves to
    // (4, 4) and (5, 5) merge with each other but not with the earlier one, which would put the
    // press at the wrong position.
    headless::mouse_move(w, 1, 1, 0);
    headless::mouse_move(w, 2, 2, 0);
    headless::mouse_move(w, 3, 3, 0);
    headless::button_down(w, MK_LBUTTON, 3, 3, MK_LBUTTON);
    headless::mouse_move(w, 4, 4, MK_LBUTTON);
    headless::mouse_move(w, 5, 5, MK_LBUTTON);
    drain();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].lparam, MAKELPARAM(3, 3));
    EXPECT_EQ(seen[1].message, (UINT)WM_LBUTTONDOWN);
    EXPECT_EQ(seen[2].lparam, MAKELPARAM(5, 5));
}

TEST_F(UserTest, ClientSizeFollowsTheFrameMetrics) {
    // Client width is the width less two side frames, and client height the height less the
    // caption and two frames, neither below 0. The second case gives 773 - 2 * 3 = 767 and 1040 -
    // 23 - 2 * 3 = 1011.
    struct Case {
        int caption, frame_x, frame_y, width, height, client_width, client_height;
    } cases[] = {
        {0, 0, 0, 773, 1040, 773, 1040},
        {23, 3, 3, 773, 1040, 767, 1011},
        {19, 4, 2, 100, 60, 92, 37},
        {30, 10, 10, 10, 10, 0, 0},  // the frame is larger than the window
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.width);
        // Metrics are set before the window is created, since its client area is worked out from
        // them. They apply here even though the window style is 0.
        headless::set_metrics(c.caption, c.frame_x, c.frame_y);
        EXPECT_EQ(GetSystemMetrics(SM_CYCAPTION), c.caption);
        EXPECT_EQ(GetSystemMetrics(SM_CXDLGFRAME), c.frame_x);
        EXPECT_EQ(GetSystemMetrics(SM_CYDLGFRAME), c.frame_y);
        HWND w = CreateWindowExA(0, "UserTest", "", 0, 5, 6, c.width, c.height, nullptr, nullptr, nullptr, nullptr);
        RECT r;
        ASSERT_TRUE(GetClientRect(w, &r));
        EXPECT_EQ(r.right, c.client_width);
        EXPECT_EQ(r.bottom, c.client_height);
        EXPECT_EQ(headless::client_width(w), c.client_width);
        // The framebuffer holds one element per client pixel, without row padding, and is empty
        // when the frame swallows the window.
        EXPECT_EQ(w->framebuffer.size(), (size_t)c.client_width * c.client_height);
        r = headless::window_rect(w);
        EXPECT_EQ(r.left, 5);
        EXPECT_EQ(r.top, 6);
        EXPECT_EQ(r.right, 5 + c.width);
        EXPECT_EQ(r.bottom, 6 + c.height);
        ASSERT_TRUE(MoveWindow(w, 1, 2, c.width + 10, c.height + 20, TRUE));
        ASSERT_TRUE(GetClientRect(w, &r));
        // A client width clamped to 0 has lost how far it fell short, so adding 10 to it would be
        // wrong in general. The last case is computed afresh: 20 - 2 * 10 = 0.
        EXPECT_EQ(r.right, c.client_width > 0 ? c.client_width + 10 : std::max(0, c.width + 10 - 2 * c.frame_x));
        r = headless::window_rect(w);
        EXPECT_EQ(r.right - r.left, c.width + 10);
        EXPECT_EQ(r.bottom - r.top, c.height + 20);
        DestroyWindow(w);
    }
}

TEST_F(UserTest, WorkAreaAndScreenComeFromTheDisplay) {
    RECT area{};
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.right, 1920);
    EXPECT_EQ(area.bottom, 1040);
    // The work area is given by its edges, not as a position and a size, and is set independently
    // of the screen size.
    headless::set_work_area({10, 20, 800, 580});
    headless::set_screen(800, 600);
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.left, 10);
    EXPECT_EQ(area.top, 20);
    EXPECT_EQ(area.right, 800);
    EXPECT_EQ(area.bottom, 580);
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 800);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 600);
    EXPECT_FALSE(SystemParametersInfoA(SPI_GETWORKAREA, 0, nullptr, 0));
}

TEST_F(UserTest, InvalidationIsClippedUnitedAndRemembersErasing) {
    HWND w = make(200, 100);
    validate(w);
    RECT outside{300, 300, 400, 400};
    // A rectangle that clips to nothing must leave no trace: neither an update region nor, as the
    // next erase check shows, its request to erase.
    InvalidateRect(w, &outside, TRUE);
    EXPECT_FALSE(w->has_invalid);
    RECT a{-5, 10, 20, 30}, b{100, 50, 250, 60};
    InvalidateRect(w, &a, FALSE);
    EXPECT_FALSE(w->erase);
    // The regions unite into their bounding box after clipping: left -5 becomes 0, right 250
    // becomes 200, top is the smaller of 10 and 50, bottom the larger of 30 and 60. One request to
    // erase is enough to set it for the whole.
    InvalidateRect(w, &b, TRUE);
    EXPECT_TRUE(w->erase);
    EXPECT_EQ(w->invalid.left, 0);
    EXPECT_EQ(w->invalid.top, 10);
    EXPECT_EQ(w->invalid.right, 200);
    EXPECT_EQ(w->invalid.bottom, 60);
}

TEST_F(UserTest, TitlesAreKept) {
    HWND w = make();
    ASSERT_TRUE(SetWindowTextA(w, "lade bild \xC2\xB0.bmp"));
    EXPECT_EQ(w->title, "lade bild \xC2\xB0.bmp");
    // A null title counts as an empty one. It is also recorded as a change of its own, while the
    // title given at creation does not appear in the list.
    ASSERT_TRUE(SetWindowTextA(w, nullptr));
    EXPECT_EQ(w->title, "");
    EXPECT_EQ(headless::titles(w), (std::vector<std::string>{"lade bild \xC2\xB0.bmp", ""}));
}

TEST_F(UserTest, PixelsShowWhatWasPresented) {
    HWND w = make(20, 10);
    drain();
    // Row 3, column 4 of a 20 pixel wide client area. Writing here changes the window's own
    // buffer, whereas headless::pixel reads what was last presented.
    w->framebuffer[3 * 20 + 4] = 0x00123456;
    EXPECT_EQ(headless::pixel(w, 4, 3), 0u);  // drawn, not yet shown
    // Right and bottom are exclusive, so this marks exactly one pixel. Marking does not present
    // it; that waits until the queue is found empty.
    platform_mark_dirty(w, RECT{4, 3, 5, 4});
    EXPECT_EQ(headless::pixel(w, 4, 3), 0u);
    drain();  // an empty queue shows what was drawn
    EXPECT_EQ(headless::pixel(w, 4, 3), 0x00123456u);
    // Coordinates outside the window read as 0, on either side.
    EXPECT_EQ(headless::pixel(w, 40, 3), 0u);
    EXPECT_EQ(headless::pixel(w, -1, 3), 0u);
}

TEST_F(UserTest, ClassesAndCreationFailuresAreReported) {
    WNDCLASSA c{};
    c.lpfnWndProc = recording_procedure;
    c.lpszClassName = "usertest";  // class names ignore letter case
    EXPECT_EQ(RegisterClassA(&c), 0);
    c.lpszClassName = nullptr;
    EXPECT_EQ(RegisterClassA(&c), 0);
    EXPECT_EQ(CreateWindowExA(0, "NoSuchClass", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(CreateWindowExA(0, "USERTEST", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_NE(LoadIconA(nullptr, IDI_APPLICATION), nullptr);
    EXPECT_NE(LoadCursorA(nullptr, IDC_CROSS), nullptr);
}

// Returning -1 from WM_CREATE vetoes the window: CreateWindowExA must then return null and leave
// nothing behind in the window list.
LRESULT CALLBACK refusing_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_CREATE) return -1;
    return DefWindowProcA(window, message, wparam, lparam);
}

TEST_F(UserTest, WindowRefusingCreationIsNotMade) {
    WNDCLASSA c{};
    c.lpfnWndProc = refusing_procedure;
    c.lpszClassName = "Refusing";
    ASSERT_NE(RegisterClassA(&c), 0);
    EXPECT_EQ(CreateWindowExA(0, "Refusing", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(platform_windows().empty());
}

// A handler that pumps, as the long operations do: later messages are handled inside it, once each.
LRESULT CALLBACK pumping_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back({window, message, wparam, lparam});
    if (message == WM_USER + 1) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

TEST_F(UserTest, NestedPumpingHandlesEachMessageOnceInOrder) {
    WNDCLASSA c{};
    c.lpfnWndProc = pumping_procedure;
    c.lpszClassName = "Pumping";
    ASSERT_NE(RegisterClassA(&c), 0);
    HWND w = CreateWindowExA(0, "Pumping", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
    // Posting does not call the procedure, so clearing the list afterwards removes what creation
    // recorded and keeps all five messages. The first handler then pumps 2 to 5 itself, and the
    // outer drain finds the queue empty.
    for (UINT m = 1; m <= 5; ++m) PostMessageA(w, WM_USER + m, 0, 0);
    seen.clear();
    drain();
    EXPECT_EQ(messages_of(seen), (std::vector<UINT>{WM_USER + 1, WM_USER + 2, WM_USER + 3, WM_USER + 4, WM_USER + 5}));
}

TEST_F(UserTest, GetMessageConsultsThePollHookWhileWaiting) {
    HWND w = make();
    drain();
    int polls = 0;
    // The key arrives on the fifth poll, and the exact count shows that GetMessageA returns
    // without polling again. The lambda refers to locals of this case, so it must not be called
    // after the body ends.
    headless::set_poll_hook([&] {
        if (++polls == 5) headless::key_down(w, VK_ESCAPE);
    });
    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, (UINT)WM_KEYDOWN);
    EXPECT_EQ(msg.wParam, (WPARAM)VK_ESCAPE);
    EXPECT_EQ(polls, 5);
}

TEST_F(UserTest, MessageBoxesAreRecordedAndAnsweredOk) {
    EXPECT_EQ(MessageBoxA(nullptr, "Die Registrierung", "Zeilgrad", MB_OK | MB_ICONINFORMATION), IDOK);
    EXPECT_EQ(headless::message_box_count(), 1);
    EXPECT_EQ(headless::last_message_box_text(), "Die Registrierung");
    EXPECT_EQ(headless::last_message_box_caption(), "Zeilgrad");
}

TEST_F(UserTest, TimersComeAfterPostedMessagesAndPaintAndRepeatUntilKilled) {
    HWND w = make();
    drain();
    ASSERT_EQ(SetTimer(w, 7, 10, nullptr), (UINT_PTR)7);
    ASSERT_EQ(SetTimer(w, 8, 600000, nullptr), (UINT_PTR)8);  // never due while the test runs
    PostMessageA(w, WM_USER + 1, 0, 0);
    // Both the posted message and the paint are ready alongside timer 7, so the order of the next
    // three retrievals is decided by priority and not by waiting.
    InvalidateRect(w, nullptr, FALSE);
    usleep(20000);  // timer 7 is due now
    MSG msg;
    std::vector<MSG> got;
    // Three passes are exactly what is expected. Pumping until empty could pick up a further tick
    // of the 10 ms timer on a slow run.
    for (int i = 0; i < 3 && PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE); ++i) {
        got.push_back(msg);
        DispatchMessageA(&msg);
    }
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].message, WM_USER + 1);
    EXPECT_EQ(got[1].message, (UINT)WM_PAINT);
    EXPECT_EQ(got[2].message, (UINT)WM_TIMER);
    EXPECT_EQ(got[2].wParam, (WPARAM)7);
    EXPECT_EQ(got[2].hwnd, w);
    // It comes again one interval later: GetMessageA waits for it.
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(msg.wParam, (WPARAM)7);
    EXPECT_TRUE(KillTimer(w, 7));
    // Killing the same timer twice reports failure the second time, which shows that the first
    // call removed it.
    EXPECT_FALSE(KillTimer(w, 7));
    usleep(20000);
    bool timer_seen = false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) timer_seen |= msg.message == WM_TIMER;
    EXPECT_FALSE(timer_seen);
}

// A test display can hold its timers: a timer long due does not come while they are held, and
// comes at once when they are released; GetMessageA does not wake for a held timer.
TEST_F(UserTest, HeldTimersComeDueOnlyOnceReleased) {
    HWND w = make();
    drain();
    headless::hold_timers(true);
    ASSERT_EQ(SetTimer(w, 5, 10, nullptr), (UINT_PTR)5);
    usleep(30000);  // due three times over
    MSG msg;
    bool timer_seen = false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) timer_seen |= msg.message == WM_TIMER;
    EXPECT_FALSE(timer_seen);
    // With a timer overdue but held, the posted message is what lets GetMessageA return.
    PostMessageA(w, WM_USER + 2, 0, 0);
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, (UINT)(WM_USER + 2));
    headless::hold_timers(false);
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    EXPECT_EQ(msg.wParam, (WPARAM)5);
    EXPECT_TRUE(KillTimer(w, 5));
}

TEST_F(UserTest, TimersAreRefusedWithAProcedureOrWithoutAWindowAndEndWithTheirWindow) {
    HWND w = make();
    drain();
    // Refusal is reported as 0, which is why an identifier of 0 cannot be accepted either: success
    // returns the identifier itself.
    EXPECT_EQ(SetTimer(nullptr, 1, 10, nullptr), (UINT_PTR)0);
    EXPECT_EQ(SetTimer(w, 0, 10, nullptr), (UINT_PTR)0);
    EXPECT_EQ(SetTimer(w, 1, 10, [](HWND, UINT, UINT_PTR, DWORD) {}), (UINT_PTR)0);
    ASSERT_EQ(SetTimer(w, 2, 10, nullptr), (UINT_PTR)2);
    // Destroying the window ends timer 2 without KillTimer. The wait of two intervals gives a
    // surviving timer time to show itself.
    DestroyWindow(w);
    usleep(20000);
    MSG msg;
    bool timer_seen = false;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) timer_seen |= msg.message == WM_TIMER;
    EXPECT_FALSE(timer_seen);
    EXPECT_FALSE(KillTimer(w, 2));
}

// A hidden window made before any display was chosen: nothing done with it chooses one
// until it is shown (here, with no display named, the choice is the headless display).
TEST(UserLaterDisplay, AHiddenWindowStartsNoDisplayUntilItIsShown) {
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY"};
    std::string saved[2];
    bool had[2];
    for (int i = 0; i < 2; ++i) {
        had[i] = getenv(names[i]) != nullptr;
        // Copied into a string because the pointer from getenv need not stay valid once the
        // variable is removed.
        if (had[i]) saved[i] = getenv(names[i]);
        unsetenv(names[i]);
    }
    headless::use();
    headless::reset();
    // Prepared on the headless display before the choice is withdrawn. The client size checked
    // after ShowWindow depends on these values.
    headless::set_metrics(20, 3, 4);
    platform_set_display(nullptr);
    seen.clear();
    WNDCLASSA c{};
    c.lpfnWndProc = recording_procedure;
    c.lpszClassName = "Later";
    ASSERT_NE(RegisterClassA(&c), 0);
    HWND w = CreateWindowExA(0, "Later", "first", WS_CAPTION, 10, 20, 200, 100, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    // Without a display there is no frame yet: the whole window is client area.
    EXPECT_EQ(w->client_width, 200);
    EXPECT_EQ(w->client_height, 100);
    SetWindowTextA(w, "second");
    MoveWindow(w, 30, 40, 300, 200, TRUE);
    InvalidateRect(w, nullptr, TRUE);
    ASSERT_EQ(SetTimer(w, 3, 10, nullptr), (UINT_PTR)3);
    PostMessageA(w, WM_USER + 1, 0, 0);
    MSG msg;
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);
    EXPECT_EQ(msg.message, WM_USER + 1);
    ASSERT_EQ(GetMessageA(&msg, nullptr, 0, 0), TRUE);  // no paint for the hidden window: the timer
    EXPECT_EQ(msg.message, (UINT)WM_TIMER);
    KillTimer(w, 3);
    // Retitling, moving, invalidating, timers and pumping have all happened by now, and none of
    // them may have started a display.
    EXPECT_EQ(platform_display_started(), nullptr);

    ShowWindow(w, SW_SHOW);
    Display* chosen = platform_display_started();
    EXPECT_NE(chosen, nullptr);
    // On the display now, with its frame: the client area follows the frame metrics.
    EXPECT_EQ(headless::client_width(w), 300 - 2 * 3);
    // The size from MoveWindow was kept while hidden and the frame is taken off when shown: 200 -
    // 20 - 2 * 4 = 172 high, and 300 - 2 * 3 = 294 wide.
    EXPECT_EQ(headless::client_height(w), 200 - 20 - 2 * 4);
    EXPECT_EQ(headless::title(w), "second");
    ASSERT_TRUE(PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE));
    EXPECT_EQ(msg.message, (UINT)WM_PAINT);
    DispatchMessageA(&msg);

    // Clears the window state of this case and selects the headless display again before the
    // environment variables return, leaving the following cases a known start.
    platform_user_reset();
    headless::use();
    headless::reset();
    for (int i = 0; i < 2; ++i)
        if (had[i]) setenv(names[i], saved[i].c_str(), 1);
}

TEST(CharLowerBuffA, LowersAsciiLettersOnly) {
    // The tail tests the edges of the range: '[' directly follows 'Z' in ASCII and '@' directly
    // precedes 'A', so a bound that is off by one would change them. The bytes above 0x7F must
    // pass through untouched.
    char text[] = "ABC xyz \xC3\x84\xC2\xB0 Z[@";
    EXPECT_EQ(CharLowerBuffA(text, 8), 8u);  // only the first eight bytes
    EXPECT_STREQ(text, "abc xyz \xC3\x84\xC2\xB0 Z[@");
    EXPECT_EQ(CharLowerBuffA(text, (DWORD)strlen(text)), (DWORD)strlen(text));
    EXPECT_STREQ(text, "abc xyz \xC3\x84\xC2\xB0 z[@");
}

TEST(HeadlessDisplay, GetMessageEndsATestThatWouldWaitForever) {
    // The threadsafe style runs the test binary again for the child process, so the child does not
    // inherit the display state of earlier cases.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    EXPECT_DEATH(
        {
            headless::use();
            headless::reset();
            MSG msg;
            GetMessageA(&msg, nullptr, 0, 0);
        },
        "no message arrived for 10000 ms");
}

}  // namespace

TEST_F(UserTest, AWindowKeepsItsOwnValueUntilItIsGone) {
    HWND first = make();
    HWND second = make();
    int a = 0, b = 0;
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), 0);
    // SetWindowLongPtrA returns the previous value, so 0 can mean either success or failure. The
    // last error tells them apart: it stays 0 here and is set for a refused index or a dead
    // window.
    EXPECT_EQ(SetWindowLongPtrA(first, GWLP_USERDATA, (LONG_PTR)&a), 0);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(SetWindowLongPtrA(second, GWLP_USERDATA, (LONG_PTR)&b), 0);
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), (LONG_PTR)&a);
    EXPECT_EQ(SetWindowLongPtrA(first, GWLP_USERDATA, 7), (LONG_PTR)&a);
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), 7);
    EXPECT_EQ(GetWindowLongPtrA(second, GWLP_USERDATA), (LONG_PTR)&b);
    // Another index is refused and changes nothing.
    EXPECT_EQ(SetWindowLongPtrA(first, -4, 9), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(GetWindowLongPtrA(first, -4), 0);
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), 7);
    ASSERT_TRUE(DestroyWindow(first));
    EXPECT_EQ(GetWindowLongPtrA(first, GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(SetWindowLongPtrA(nullptr, GWLP_USERDATA, 1), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}
