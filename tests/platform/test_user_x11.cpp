// The SDL display on a real X server, looked at from outside with xdotool, xprop and import.
// Runs only under the private X server of tests/x11/test_user_display.sh, which sets
// ZEILGRAD_X11_TEST: on a desktop other windows and other tests would get in the way.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

// Xlib's Display would clash with the display interface: here it is called X11Display.
#define Display X11Display
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Display

#include "platform/internal.h"
#include "platform/win32.h"

namespace {

// One message as the window procedure got it. The window itself isn't kept, so messages of every
// window of the test class end up in one list.
struct Seen {
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
};
// Filled by recording_procedure while messages are dispatched and emptied in SetUp, so a message
// left from an earlier test can't satisfy saw().
std::vector<Seen> seen;

// Records first and then hands the message on, since the close test counts on the default handling
// that turns WM_CLOSE into the destruction of the window.
LRESULT CALLBACK recording_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    seen.push_back({message, wparam, lparam});
    return DefWindowProcA(window, message, wparam, lparam);
}

// The steady clock keeps the time limits right when the system time is changed.
int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Waits for a condition that dispatching brings about: nothing enters the list of seen messages
// unless this loop runs. It empties the queue, checks the limit and asks again; false means the
// time ran out. A condition that already holds returns true without touching the queue.
bool pump_until(const std::function<bool()>& done, int limit_ms = 10000) {
    int64_t start = now_ms();
    while (!done()) {
        MSG msg;
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
        if (now_ms() - start > limit_ms) return false;
        // A millisecond of sleep between rounds keeps the wait from taking a whole processor.
        usleep(1000);
    }
    return true;
}

// The condition is never true, so this pumps for the full time. It serves where no message tells
// that the work is done, such as drawing that has to reach the screen.
void settle(int ms = 300) {
    pump_until([] { return false; }, ms);
}

// Returns the command's standard output; its exit status is dropped, and a pipe that can't be
// opened gives an empty string, so callers judge by the text. The call blocks and dispatches
// nothing meanwhile: input made by xdotool is handled only in the next pump_until.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
    pclose(p);
    return out;
}

// Both values must match exactly. For a button release, wparam 0 therefore also says that no
// button or modifier key was still held.
bool saw(UINT message, WPARAM wparam) {
    for (const Seen& s : seen)
        if (s.message == message && s.wparam == wparam) return true;
    return false;
}

// The whole screen as 0x00RRGGBB, through ImageMagick's import.
struct Screenshot {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;
    // False when import gave nothing, a different format or too few bytes; the pixels may be read
    // only after true.
    bool take() {
        std::string ppm = run("import -window root -depth 8 ppm:-");
        // Takes the number of characters read up to the end of the maximum value; %n doesn't count
        // in sscanf's result, hence the 3 below.
        int max = 0, used = 0;
        if (sscanf(ppm.c_str(), "P6 %d %d %d%n", &width, &height, &max, &used) != 3 || max != 255) return false;
        // One whitespace byte separates header and pixels. For "P6", "640 480" and "255" on three
        // lines, used is 14 and the pixels begin at 15.
        size_t at = (size_t)used + 1;
        if (ppm.size() < at + (size_t)width * height * 3) return false;
        pixels.resize((size_t)width * height);
        for (size_t i = 0; i < pixels.size(); ++i) {
            // Unsigned, because a signed byte of 0x80 or more would spread its sign over the other
            // colours.
            const unsigned char* p = (const unsigned char*)ppm.data() + at + 3 * i;
            pixels[i] = (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        }
        return true;
    }
    // Rows lie one after another from the top. Nothing is checked here, so x and y must be on the
    // screen.
    uint32_t at(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

// A green square of 40 by 40 within the red left part, and blue from x = 160 on. The layout is
// lopsided, so a shifted or mirrored picture or swapped colours show up at the tested spots.
uint32_t pattern(int x, int y) {
    if (x >= 100 && x < 140 && y >= 50 && y < 90) return 0x0000FF00;
    return x < 160 ? 0x00FF0000 : 0x000000FF;
}

class UserX11 : public ::testing::Test {
protected:
    HWND window = nullptr;
    std::string id;  // the X window id, as xdotool prints it

    void SetUp() override {
        // After a skip the test body doesn't run but TearDown does, with window still null.
        if (getenv("ZEILGRAD_X11_TEST") == nullptr || getenv("DISPLAY") == nullptr)
            GTEST_SKIP() << "runs under tests/x11/test_user_display.sh";
        Display* sdl = platform_sdl_display();
        ASSERT_NE(sdl, nullptr) << "SDL could not open the display";
        platform_user_reset();
        platform_set_display(sdl);
        // Emptied before the window exists, so the list also holds the messages of its creation;
        // the tests pick out those they need.
        seen.clear();
        WNDCLASSA c{};
        c.lpfnWndProc = recording_procedure;
        c.lpszClassName = "Zeilgrad";
        c.hCursor = LoadCursorA(nullptr, IDC_CROSS);
        ASSERT_NE(RegisterClassA(&c), 0);
        // Position and size are those of the outer rectangle, frame and caption included; the
        // client area is what remains.
        window = CreateWindowExA(0, "Zeilgrad", "", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 50, 60, 320, 240, nullptr,
                                 nullptr, nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        // The two bytes are the degree sign in UTF-8, so the title test also covers text beyond
        // ASCII.
        ASSERT_TRUE(SetWindowTextA(window, "bild \xC2\xB0 1.bmp"));
        ShowWindow(window, SW_SHOW);
        for (int y = 0; y < window->client_height; ++y)
            for (int x = 0; x < window->client_width; ++x)
                window->framebuffer[(size_t)y * window->client_width + x] = pattern(x, y);
        // The pixels were written straight into the framebuffer, so the changed area has to be
        // reported for them to be shown.
        platform_mark_dirty(window, RECT{0, 0, window->client_width, window->client_height});
        settle();
        // Waits for the window to be found, for 5 seconds at most. The line end is stripped below
        // because the id is put in the middle of later command lines.
        id = run("timeout 5 xdotool search --sync --class Zeilgrad | head -n 1");
        while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
        ASSERT_FALSE(id.empty()) << "no window of class Zeilgrad";
    }

    // Only whether the variable is set counts, not its value. It chooses between the expectations
    // with and without a window frame.
    static bool window_manager() { return getenv("ZEILGRAD_X11_WM") != nullptr; }

    // Where the client area lies on the screen.
    POINT client_origin() {
        std::string info = run("xwininfo -id " + id);
        POINT p{-1, -1};
        size_t x = info.find("Absolute upper-left X:"), y = info.find("Absolute upper-left Y:");
        // The label is 22 characters long, and atoi skips the blanks after it. A label that isn't
        // found leaves -1, which no test expects.
        if (x != std::string::npos) p.x = atoi(info.c_str() + x + 22);
        if (y != std::string::npos) p.y = atoi(info.c_str() + y + 22);
        return p;
    }

    void TearDown() override {
        // The close test has already destroyed its window by now.
        if (IsWindow(window)) DestroyWindow(window);
        platform_user_reset();
    }
};

TEST_F(UserX11, WindowIsFoundByClassWithItsTitleAndAFixedSize) {
    // With a UTF-8 locale xprop prints the degree sign as its bytes, which the comparisons below
    // look for.
    std::string properties = run("LC_ALL=C.UTF-8 xprop -id " + id + " WM_CLASS WM_NAME _NET_WM_NAME WM_NORMAL_HINTS");
    EXPECT_NE(properties.find("WM_CLASS(STRING) = \"Zeilgrad\", \"Zeilgrad\""), std::string::npos) << properties;
    EXPECT_NE(properties.find("_NET_WM_NAME(UTF8_STRING) = \"bild \xC2\xB0 1.bmp\""), std::string::npos) << properties;
    EXPECT_NE(properties.find("WM_NAME(STRING) = \"bild \xC2\xB0 1.bmp\""), std::string::npos) << properties;
    // The client area's size (the whole window without a window manager), fixed.
    std::string size = std::to_string(window->client_width) + " by " + std::to_string(window->client_height);
    EXPECT_NE(properties.find("minimum size: " + size), std::string::npos) << properties;
    EXPECT_NE(properties.find("maximum size: " + size), std::string::npos) << properties;
    if (window_manager()) {
        std::string actions = run("xprop -id " + id + " _NET_WM_ALLOWED_ACTIONS");
        EXPECT_NE(actions.find("_NET_WM_ACTION_CLOSE"), std::string::npos) << actions;
        EXPECT_NE(actions.find("_NET_WM_ACTION_MINIMIZE"), std::string::npos) << actions;
        // Searched as part of a name, so the separate horizontal and vertical maximize actions are
        // ruled out as well.
        EXPECT_EQ(actions.find("_NET_WM_ACTION_MAXIMIZE"), std::string::npos) << actions;
        EXPECT_EQ(actions.find("_NET_WM_ACTION_RESIZE"), std::string::npos) << actions;
    }
}

TEST_F(UserX11, FrameMetricsComeFromTheWindowManagerAndTheOuterRectangleStays) {
    RECT area;
    ASSERT_TRUE(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    EXPECT_EQ(area.left, 0);
    EXPECT_EQ(area.top, 0);
    EXPECT_EQ(area.right, GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(area.bottom, GetSystemMetrics(SM_CYSCREEN));
    EXPECT_GT(area.right, 0);
    int caption = GetSystemMetrics(SM_CYCAPTION), frame_x = GetSystemMetrics(SM_CXDLGFRAME),
        frame_y = GetSystemMetrics(SM_CYDLGFRAME);
    if (window_manager()) {
        EXPECT_GT(caption, 0);
        // The sum, so that a frame with thickness in only one direction is accepted.
        EXPECT_GT(frame_x + frame_y, 0);
    } else {
        EXPECT_EQ(caption, 0);
        EXPECT_EQ(frame_x, 0);
        EXPECT_EQ(frame_y, 0);
    }
    RECT outer;
    outer = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
    EXPECT_EQ(outer.left, 50);
    EXPECT_EQ(outer.top, 60);
    EXPECT_EQ(outer.right, 370);
    EXPECT_EQ(outer.bottom, 300);
    EXPECT_EQ(window->client_width, 320 - 2 * frame_x);
    // The caption counts once, the frame at top and bottom. With a caption of 20 and a frame of 4,
    // the client height is 240 - 20 - 8 = 212 and the client area starts at y = 60 + 20 + 4 = 84.
    EXPECT_EQ(window->client_height, 240 - caption - 2 * frame_y);
    POINT origin = client_origin();
    EXPECT_EQ(origin.x, 50 + frame_x);
    EXPECT_EQ(origin.y, 60 + caption + frame_y);
    std::string geometry = run("xwininfo -id " + id);
    EXPECT_NE(geometry.find("Width: " + std::to_string(window->client_width)), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: " + std::to_string(window->client_height)), std::string::npos) << geometry;
    // Sized and placed anew, as each picture is.
    ASSERT_TRUE(MoveWindow(window, 200, 100, 500, 400, TRUE));
    settle();
    outer = RECT{window->x, window->y, window->x + window->width, window->y + window->height};
    EXPECT_EQ(outer.left, 200);
    EXPECT_EQ(outer.top, 100);
    EXPECT_EQ(window->client_width, 500 - 2 * frame_x);
    EXPECT_EQ(window->client_height, 400 - caption - 2 * frame_y);
    origin = client_origin();
    EXPECT_EQ(origin.x, 200 + frame_x);
    EXPECT_EQ(origin.y, 100 + caption + frame_y);
    geometry = run("xwininfo -id " + id);
    EXPECT_NE(geometry.find("Width: " + std::to_string(window->client_width)), std::string::npos) << geometry;
    EXPECT_NE(geometry.find("Height: " + std::to_string(window->client_height)), std::string::npos) << geometry;
}

TEST_F(UserX11, KeysArriveAsVirtualKeyCodes) {
    run("timeout 5 xdotool windowfocus --sync " + id);
    // Z is typed with Shift, whose own key message is left out below. Letters arrive as upper-case
    // codes whether or not Shift is held.
    run("xdotool key --delay 20 Return Escape Prior Next Home Left Up Right Down a s Z 7");
    struct {
        const char* name;
        int key;
    } keys[] = {{"Return", VK_RETURN},
                {"Escape", VK_ESCAPE},
                {"Prior", VK_PRIOR},
                {"Next", VK_NEXT},
                {"Home", VK_HOME},
                {"Left", VK_LEFT},
                {"Up", VK_UP},
                {"Right", VK_RIGHT},
                {"Down", VK_DOWN},
                {"a", 'A'},
                {"s", 'S'},
                {"Z", 'Z'},
                {"7", '7'}};
    // 7 is the last key sent, so its release means that the keys before it have arrived.
    ASSERT_TRUE(pump_until([] { return saw(WM_KEYUP, '7'); }));
    std::vector<int> downs;
    for (const Seen& s : seen)
        if (s.message == WM_KEYDOWN && s.wparam != VK_SHIFT) downs.push_back((int)s.wparam);
    std::vector<int> expected;
    for (auto& k : keys) expected.push_back(k.key);
    // Order and number both count: a key reported twice fails too.
    EXPECT_EQ(downs, expected);
}

TEST_F(UserX11, AHeldKeyRepeats) {
    run("timeout 5 xdotool windowfocus --sync " + id);
    run("xdotool keydown Next sleep 1.2 keyup Next");
    ASSERT_TRUE(pump_until([] { return saw(WM_KEYUP, VK_NEXT); }));
    int downs = 0, repeats = 0;
    for (const Seen& s : seen) {
        if (s.message != WM_KEYDOWN || s.wparam != VK_NEXT) continue;
        ++downs;
        // Bit 30 tells that the key was already down before this message. Only the first press
        // lacks it, so five presses give four repeats.
        if (s.lparam & (1 << 30)) ++repeats;
    }
    EXPECT_GE(downs, 3);
    EXPECT_EQ(repeats, downs - 1);
}

TEST_F(UserX11, ClicksArriveWithButtonStateAndClientPosition) {
    run("timeout 5 xdotool mousemove --sync --window " + id + " 30 40 click 1");
    ASSERT_TRUE(pump_until([] { return saw(WM_LBUTTONUP, 0); }));
    run("timeout 5 xdotool mousemove --sync --window " + id + " 200 100 click 3");
    ASSERT_TRUE(pump_until([] { return saw(WM_RBUTTONUP, 0); }));
    std::vector<Seen> buttons;
    // This range takes in the left, right and middle buttons and leaves out mouse moves, whose
    // number isn't fixed.
    for (const Seen& s : seen)
        if (s.message >= WM_LBUTTONDOWN && s.message <= WM_MBUTTONUP) buttons.push_back(s);
    ASSERT_EQ(buttons.size(), 4u);
    EXPECT_EQ(buttons[0].message, (UINT)WM_LBUTTONDOWN);
    EXPECT_EQ(buttons[0].wparam, (WPARAM)MK_LBUTTON);
    // x is in the low word and y in the high word: 40 * 65536 + 30 = 2621470.
    EXPECT_EQ(buttons[0].lparam, MAKELPARAM(30, 40));
    EXPECT_EQ(buttons[1].message, (UINT)WM_LBUTTONUP);
    EXPECT_EQ(buttons[2].message, (UINT)WM_RBUTTONDOWN);
    EXPECT_EQ(buttons[2].wparam, (WPARAM)MK_RBUTTON);
    EXPECT_EQ(buttons[2].lparam, MAKELPARAM(200, 100));
    EXPECT_EQ(buttons[3].message, (UINT)WM_RBUTTONUP);
}

TEST_F(UserX11, TheFramebufferIsOnTheScreenAndComesBackAfterExposure) {
    Screenshot shot;
    ASSERT_TRUE(shot.take());
    POINT o = client_origin();
    // Spots on both sides of the pattern's edges. The lowest is at y = 210 and the rightmost at x
    // = 300, so caption and frame together may take at most 29 rows and 19 columns of the outer
    // 240 by 320.
    struct {
        int x, y;
    } spots[] = {{0, 0}, {99, 49}, {100, 50}, {139, 89}, {140, 90}, {159, 200}, {160, 0}, {300, 210}};
    for (auto& s : spots) EXPECT_EQ(shot.at(o.x + s.x, o.y + s.y), pattern(s.x, s.y)) << s.x << "," << s.y;
    // Another window over it, then gone: what was under it is drawn again from the framebuffer.
    HWND cover = CreateWindowExA(0, "Zeilgrad", "cover", 0, 80, 90, 200, 150, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(cover, SW_SHOW);
    std::fill(cover->framebuffer.begin(), cover->framebuffer.end(), 0x00000000u);
    platform_mark_dirty(cover, RECT{0, 0, cover->client_width, cover->client_height});
    settle();
    ASSERT_TRUE(shot.take());
    // This spot is green in the pattern, so black can only be the covering window.
    EXPECT_EQ(shot.at(o.x + 120, o.y + 70), 0u);
    DestroyWindow(cover);
    settle(500);
    ASSERT_TRUE(shot.take());
    for (auto& s : spots) EXPECT_EQ(shot.at(o.x + s.x, o.y + s.y), pattern(s.x, s.y)) << s.x << "," << s.y;
    // Nothing has filled the framebuffer or marked it dirty since the cover went, so the green
    // must come from the handling of the exposure.
    EXPECT_EQ(shot.at(o.x + 120, o.y + 70), pattern(120, 70));
}

TEST_F(UserX11, TheCloseRequestOfTheWindowManagerIsWmClose) {
    // What a window manager sends when its close button is pressed.
    X11Display* x = XOpenDisplay(nullptr);
    ASSERT_NE(x, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window)strtoul(id.c_str(), nullptr, 10);
    e.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long)XInternAtom(x, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the X server sends the event to the client that created the window,
    // whatever events that client selected.
    XSendEvent(x, e.xclient.window, False, NoEventMask, &e);
    // Closing also sends what Xlib still holds in its buffer; until then the event may not have
    // left this process.
    XCloseDisplay(x);
    // WM_DESTROY follows WM_CLOSE, so waiting for it covers both.
    ASSERT_TRUE(pump_until([] { return saw(WM_DESTROY, 0); }));
    EXPECT_TRUE(saw(WM_CLOSE, 0));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(run("xdotool search --class Zeilgrad"), "");
}

TEST_F(UserX11, MessageBoxIsShownWithItsCaptionAndClosedByReturn) {
    // Someone presses Return in the box once it is there.
    std::string found = "/tmp/zg-box-" + std::to_string(getpid());
    // Bounded at about a minute, and tried again until the box is gone: on a busy machine the
    // box can come late, and a focus that timed out would leave it open with nobody to close it.
    std::string command =
        "(seen=; for i in $(seq 600); do id=$(xwininfo -root -tree | grep '\"Zeilgrad Fehler\"' | "
        "awk '{print $1}' | head -n 1); if [ -n \"$id\" ]; then seen=1; echo $id >> " +
        found +
        "; timeout 5 xdotool windowfocus --sync $id key Return; "
        "elif [ -n \"$seen\" ]; then exit; fi; sleep 0.1; done) >/dev/null 2>&1 &";
    // Started before the box and in the background, because MessageBoxA doesn't return until the
    // box is closed. The status 0 only says that the shell could start the loop.
    ASSERT_EQ(system(command.c_str()), 0);
    EXPECT_EQ(MessageBoxA(nullptr, "Etwas ging schief.", "Zeilgrad Fehler", MB_ICONERROR), IDOK);
    // The loop adds a line each time it finds the box, so any content proves that the box was on
    // the screen under its caption.
    std::string ids = run("cat " + found);
    unlink(found.c_str());
    EXPECT_FALSE(ids.empty()) << "the box never appeared";
}

}  // namespace
