// Runs the whole program in a forked test process on the headless display, driven by a
// script of (condition, action) steps from the display's poll hook.
#pragma once

#include "app/zeilgrad.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/render/render.h"
#include "image/shell.h"
#include "app/view.h"
#include "platform/headless.h"
#include "platform/win32.h"
#include "report/verify.h"
#include "tests/folder_files.h"
#include "tests/image/synthetic_page.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>
#include <turbojpeg.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

namespace harness {

// The folder of the running test (tests/scratch_folder.h).
using TempDir = folder_files::ScratchFolder;

using folder_files::read_file;

inline bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// The bytes as a file's whole content.
inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << path;
    ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
    ASSERT_EQ(fclose(out), 0);
}

// A generated page's rows as a 24-bit BMP (bottom row first, padded to four bytes).
inline std::vector<uint8_t> bmp_of(const synthetic::Picture& page) {
    std::vector<uint8_t> bytes(54, 0);
    bytes[0] = 'B';
    bytes[1] = 'M';
    bytes[10] = 54;
    bytes[14] = 40;
    memcpy(&bytes[18], &page.width, 4);
    memcpy(&bytes[22], &page.height, 4);
    bytes[26] = 1;
    bytes[28] = 24;
    bytes.insert(bytes.end(), page.pixels.begin(), page.pixels.end());
    const uint32_t size = (uint32_t)bytes.size();
    memcpy(&bytes[2], &size, 4);
    return bytes;
}

// A generated page as a JPEG of quality 95 without chroma subsampling.
inline std::vector<uint8_t> jpeg_of(const synthetic::Picture& page) {
    tjhandle tj = tjInitCompress();
    unsigned char* data = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, page.pixels.data(), page.width, (int)page.stride, page.height, TJPF_BGR, &data, &size,
                          TJSAMP_444, 95, TJFLAG_BOTTOMUP),
              0);
    tjDestroy(tj);
    std::vector<uint8_t> bytes(data, data + size);
    tjFree(data);
    return bytes;
}

// A 24-bit bottom-up BMP with a deterministic pattern.
inline void write_bmp(const std::string& path, int width, int height, int seed = 1) {
    int stride = (3 * width + 3) & ~3;
    std::vector<uint8_t> file(54 + (size_t)stride * height, 0);
    auto put32 = [&](int at, uint32_t v) { memcpy(&file[at], &v, 4); };
    auto put16 = [&](int at, uint16_t v) { memcpy(&file[at], &v, 2); };
    file[0] = 'B';
    file[1] = 'M';
    put32(2, (uint32_t)file.size());
    put32(10, 54);
    put32(14, 40);
    put32(18, (uint32_t)width);
    put32(22, (uint32_t)height);
    put16(26, 1);
    put16(28, 24);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k)
                file[54 + (size_t)y * stride + 3 * x + k] = (uint8_t)((x * 7 + y * 13 + k * 50 + seed * 31) ^
                                                                      (x / 5 + y / 3));
    FILE* f = fopen(path.c_str(), "wb");
    fwrite(file.data(), 1, file.size(), f);
    fclose(f);
}

// The main window of the run or the window fixture under test, for the tests' keys and checks:
// a run sets it once its window is made, a window fixture when it opens one.
inline HWND& window_under_test() {
    static HWND window = nullptr;
    return window;
}

inline std::string title() { return headless::title(window_under_test()); }

// Hands a name over as another instance would.
inline LRESULT hand_over(const std::string& name) {
    COPYDATASTRUCT data{MSG_ADD_FILE, (DWORD)name.size() + 1, (void*)name.c_str()};
    return SendMessageA(window_under_test(), WM_COPYDATA, 0, (LPARAM)&data);
}

// Standard output goes to a file while the program runs; text() ends that and gives it.
struct CapturedOutput {
    std::string path;
    int saved = -1;
    explicit CapturedOutput(const std::string& file) : path(file) {
        fflush(stdout);
        saved = dup(1);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, 1);
        close(fd);
    }
    std::string text() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        std::vector<uint8_t> bytes = read_file(path);
        return std::string(bytes.begin(), bytes.end());
    }
};

struct Step {
    std::function<bool()> when;
    std::function<void()> act;
};

// The records the image code keeps for the whole process (the shell's values, what a failure
// report says), as a start finds them: set so before each run, so that runs one after another
// in one test process begin alike. (The loads' record is the session's own.)
inline void fresh_image_records() {
    shell_state() = ShellState{};
    report_state().report_argument = nullptr;
    report_state().report_problem = nullptr;
}

// One run of the program on a session of its own, with what it did.
struct ProgramRun {
    // The program's state for this run: what the job lists, the review and the counts hold
    // during the run and after it.
    ::Session app;
    // What the run left in the process-wide records goes with it (tests check them before).
    ~ProgramRun() { fresh_image_records(); }
    std::deque<Step> steps;
    std::vector<std::string> titles;  // after the run: every title the window had, in order
    std::function<void()> every_poll;
    int result = -1;
    // Whether the start finds a display named (DISPLAY): a render-only start then shows its
    // window only once its work has lasted a moment. Unnamed, every start shows it at once.
    bool display_named = false;
    // No timer of the program comes due (so a render-only start never shows its window of its
    // own): what a test checks before that moment then holds however slow the machine is.
    bool timers_held = false;

    void then(std::function<bool()> when, std::function<void()> act) { steps.push_back({when, act}); }

    void poll() {
        window_under_test() = app.view.window;
        if (every_poll) every_poll();
        if (!steps.empty() && steps.front().when()) {
            Step step = steps.front();
            steps.pop_front();
            step.act();
        }
    }

    TempDir runtime;
    // The settings of the run: Zeilgrad.ini "beside the program" is this folder's, and the
    // user's configuration folder ($XDG_CONFIG_HOME) is config_home, by default a folder in
    // it; so no run reads the settings of the user running the tests, nor another test's.
    TempDir settings;
    std::string config_home;

    // Runs the program on the files with `folder` as the current folder, so relative names
    // mean its files; the runtime folder is private to the test.
    void start(const TempDir& folder, std::vector<std::string> files) {
        fresh_image_records();
        char before[4096];
        const bool known = getcwd(before, sizeof before) != nullptr;
        if (chdir(folder.path.c_str()) != 0) ADD_FAILURE() << "cannot enter " << folder.path;
        setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
        app.settings_folder = settings.path;
        setenv("XDG_CONFIG_HOME", (config_home.empty() ? settings.file("config") : config_home).c_str(), 1);
        unsetenv("WAYLAND_DISPLAY");
        if (display_named) setenv("DISPLAY", ":0", 1);
        else unsetenv("DISPLAY");
        headless::use();
        headless::reset();
        headless::set_poll_hook([this] { poll(); });
        headless::hold_timers(timers_held);
        std::vector<char*> argv;
        static char program[] = "zeilgrad";
        argv.push_back(program);
        for (auto& f : files) argv.push_back(&f[0]);
        argv.push_back(nullptr);
        result = run_zeilgrad(app, (int)argv.size() - 1, argv.data());
        // Every title the window had, repeats folded.
        titles.clear();
        window_under_test() = app.view.window;
        for (const std::string& t : headless::titles(app.view.window))
            if (titles.empty() || titles.back() != t) titles.push_back(t);
        if (known && chdir(before) != 0) ADD_FAILURE() << "cannot go back to " << before;
    }
};

// A test of the app's window procedure on pictures read by the real loader: the headless
// display, the main window working for the test's own session (job lists, review view), all
// gone again at the end; keys arrive through the message queue.
class ReviewWindowTest : public ::testing::Test {
protected:
    // The display set back, then the main window of a class of this name, shown.
    void open_main_window(const char* class_name) {
        WNDCLASSA wc{};
        wc.lpfnWndProc = window_procedure;
        wc.lpszClassName = class_name;
        ASSERT_NE(RegisterClassA(&wc), 0);
        HWND& window = session.view.window;
        window = CreateWindowExA(0, class_name, "", WS_CAPTION | WS_SYSMENU, 0, 0, 600, 600, nullptr, nullptr, nullptr,
                                 nullptr);
        ASSERT_NE(window, nullptr);
        ShowWindow(window, SW_SHOW);
        attach_session(window, &session);
        window_under_test() = window;
    }
    // The main window on a fresh headless display with a wide work area, the shell's state
    // fresh, and pictures opened at 0 / 0 rather than at their proposal (the session's setting).
    void open_wide_window(const char* class_name) {
        headless::use();
        headless::reset();
        headless::set_work_area(RECT{0, 0, 1900, 1000});
        shell_state() = ShellState{};
        open_main_window(class_name);
    }
    void TearDown() override {
        release_preview(session.view.picture);
        release_preview(session.view.load.loading_preview);
        DestroyWindow(session.view.window);
        window_under_test() = nullptr;
        shell_state() = ShellState{};
    }

    // The picture at name loaded and put under review as the driver does.
    void load_and_show() {
        load_preview(session.view.load, name.c_str(), session.view.calibration_tilt);
        ASSERT_NE(session.view.load.loading_preview.width_reduced, nullptr);
        show_preview(session.view, name.c_str());
        settle();
    }

    void settle() { dispatch_pending_messages(); }
    void key(int vk, bool control = false) {
        const HWND window = session.view.window;
        if (control) headless::key_down(window, VK_CONTROL);
        headless::key_down(window, vk);
        headless::key_up(window, vk);
        if (control) headless::key_up(window, VK_CONTROL);
        settle();
    }

    ::Session session;
    TempDir dir;
    std::string name;
};

// The picture under review in the session the window under test works for (found as the
// window procedure finds it); empty when there is none.
inline const PreviewImage& shown_picture() {
    static const PreviewImage none{};
    const ::Session* session = session_of(window_under_test());
    return session != nullptr ? session->view.picture : none;
}
inline bool picture_shown() { return shown_picture().width_reduced != nullptr; }
// The record of the review's loads in the same session (empty when there is none).
inline const PreviewLoad& review_load() {
    static const PreviewLoad none{};
    const ::Session* session = session_of(window_under_test());
    return session != nullptr ? session->view.load : none;
}
inline bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// The annotated name the program gives to dir/base.bmp for these angles.
inline std::string annotated(const std::string& stem, double rotation, double tilt) {
    char text[512];
    snprintf(text, sizeof text, "%s (drehen um %.4f\xC2\xB0 und kippen um %.4f\xC2\xB0).bmp", stem.c_str(), rotation,
             tilt);
    return text;
}

}  // namespace harness

// Runs body in a child process; the test fails when the child reports a failure. The
// child's failures are caught and written to standard error, where the death test shows them.
inline void in_child(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
            ::testing::TestPartResultArray results;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
                body();
            }
            int failed = 0;
            for (int i = 0; i < results.size(); ++i) {
                const ::testing::TestPartResult& r = results.GetTestPartResult(i);
                if (!r.failed()) continue;
                ++failed;
                fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?", r.line_number(), r.message());
            }
            _exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}
