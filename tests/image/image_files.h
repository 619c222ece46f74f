// What the loader and renderer tests share: BMP files made byte by byte, a scratch folder,
// the headless window whose destruction sets quit_requested, and the line of a check.
#pragma once

#include "image/load/preview.h"
#include "image/render/render.h"
#include "image/shell.h"
#include "image/workers.h"
#include "platform/headless.h"
#include "platform/win32.h"
#include "report/verify.h"
#include "text/string.h"
#include "tests/folder_files.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace image_test {

inline int64_t stride_of(int64_t width) { return (3 * width + 3) & ~(int64_t)3; }

// A 24-bit bottom-up BMP as bytes; pixel(x, stored row, byte) gives the pixel bytes, and the
// fill bytes get 0xEE so that nothing can pass by copying them.
struct Bmp {
    std::vector<uint8_t> bytes;

    void put16(size_t at, uint16_t v) { memcpy(&bytes[at], &v, 2); }
    void put32(size_t at, uint32_t v) { memcpy(&bytes[at], &v, 4); }
    uint8_t& at(int width, int x, int row, int k) { return bytes[54 + row * stride_of(width) + 3 * x + k]; }
};

inline Bmp make_bmp(int width, int height, const std::function<uint8_t(int, int, int)>& pixel) {
    Bmp bmp;
    const int64_t stride = stride_of(width);
    bmp.bytes.assign(54 + stride * height, 0xEE);
    memset(bmp.bytes.data(), 0, 54);
    bmp.bytes[0] = 'B';
    bmp.bytes[1] = 'M';
    bmp.put32(2, (uint32_t)bmp.bytes.size());
    bmp.put32(10, 54);
    bmp.put32(14, 40);
    bmp.put32(18, (uint32_t)width);
    bmp.put32(22, (uint32_t)height);
    bmp.put16(26, 1);
    bmp.put16(28, 24);
    bmp.put32(34, (uint32_t)(stride * height));
    bmp.put32(38, 23622);  // 600 dpi, which the output must keep
    bmp.put32(42, 23622);
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k) bmp.at(width, x, row, k) = pixel(x, row, k);
    return bmp;
}

// Bytes that show every mistake of position: a different value for each pixel and byte.
inline uint8_t pattern(int x, int row, int k) { return (uint8_t)(x * 37 + row * 101 + k * 59 + (x * row) % 13); }

inline void write_file(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    if (!bytes.empty()) {
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    }
    fclose(f);
}

using folder_files::read_file;

// An uncompressed RGB TIFF of one strip with its directory before the rows (as scanners write
// them), so that a file cut short keeps its directory and loses rows. Its samples: byte(y, i).
inline std::vector<uint8_t> plain_tiff(uint32_t width, uint32_t height,
                                       const std::function<uint8_t(uint32_t, size_t)>& byte) {
    std::vector<uint8_t> out(8 + 2 + 9 * 12 + 4 + 6);
    auto put16 = [&](size_t at, uint32_t v) { out[at] = (uint8_t)v, out[at + 1] = (uint8_t)(v >> 8); };
    auto put32 = [&](size_t at, uint32_t v) { put16(at, v & 0xFFFF), put16(at + 2, v >> 16); };
    memcpy(out.data(), "II*\0", 4);
    put32(4, 8);
    put16(8, 9);
    const size_t bits_at = out.size() - 6, rows_at = out.size();
    const uint64_t row_bytes = 3 * (uint64_t)width;
    const uint32_t entries[9][3] = {{256, 4, width}, {257, 4, height}, {258, 3, (uint32_t)bits_at},
                                    {259, 3, 1},     {262, 3, 2},      {273, 4, (uint32_t)rows_at},
                                    {277, 3, 3},     {278, 4, height}, {279, 4, (uint32_t)(row_bytes * height)}};
    for (int e = 0; e < 9; ++e) {
        const size_t at = 10 + 12 * (size_t)e;
        put16(at, entries[e][0]);
        put16(at + 2, entries[e][1]);
        put32(at + 4, entries[e][0] == 258 ? 3 : 1);
        if (entries[e][1] == 3 && entries[e][0] != 258) put16(at + 8, entries[e][2]);
        else put32(at + 8, entries[e][2]);
    }
    put32(10 + 9 * 12, 0);
    for (int k = 0; k < 3; ++k) put16(bits_at + 2 * k, 8);
    out.resize(rows_at + row_bytes * height);
    for (uint32_t y = 0; y < height; ++y)
        for (size_t i = 0; i < row_bytes; ++i) out[rows_at + y * row_bytes + i] = byte(y, i);
    return out;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

inline int64_t file_size(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The folder of the running test (tests/scratch_folder.h).
using ScratchDir = folder_files::TestFolder;

// The output being written, under its temporary name in dir; empty when there is none.
inline std::string unfinished_output(const ScratchDir& dir) {
    for (const std::string& n : dir.names())
        if (n.rfind(".zeilgrad-", 0) == 0 && n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0)
            return dir.file(n);
    return "";
}

// The ids of this process's threads that /proc lists now.
inline std::set<std::string> listed_threads() {
    std::set<std::string> ids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ids.insert(entry->d_name);
        closedir(dir);
    }
    return ids;
}

// Threads of this process, by id, before some work whose threads must all end. A thread is
// started and ended first, so that a helper thread a sanitizer starts with the first thread
// of the process is already there. The list may still hold threads joined a moment ago (the
// kernel drops a finished thread from /proc shortly after pthread_join returns), which is why
// threads are told apart by id rather than counted.
inline std::set<std::string> threads_of_this_process() {
    pthread_t settle;
    if (pthread_create(
            &settle, nullptr, [](void*) -> void* { return nullptr; }, nullptr) == 0)
        pthread_join(settle, nullptr);
    return listed_threads();
}

// How many threads that `before` did not hold are still listed once those joined a moment ago
// are gone: the list is read again until none is or ten seconds have passed. Threads of
// `before` that ended meanwhile do not count either way, nor do the worker pool's idle threads
// (kept for the next job; one still at work counts).
inline int threads_started_since(const std::set<std::string>& before) {
    int started = 0;
    for (int tries = 0; tries < 2000; ++tries) {
        if (tries > 0) usleep(5000);
        started = 0;
        std::set<std::string> idle;
        for (const int id : pool_idle_threads()) idle.insert(std::to_string(id));
        for (const std::string& id : listed_threads()) started += before.count(id) == 0 && idle.count(id) == 0;
        if (started == 0) break;
    }
    return started;
}

// Descriptors of this process open on the file at path, to show that nothing is left open.
inline int descriptors_on(const std::string& path) {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir)) {
            char target[4096];
            const std::string link = std::string("/proc/self/fd/") + entry->d_name;
            const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
            if (length > 0 && std::string(target, length) == path) ++count;
        }
        closedir(dir);
    }
    return count;
}

// The death-test pattern of a failed check in the source file named (e.g. "loader.cpp"), in a
// report that goes on to name argument (a regular expression).
inline std::string failure_in(const std::string& file_name, const std::string& argument) {
    std::string quoted;
    for (char c : file_name) {
        if (c == '.') quoted += '\\';
        quoted += c;
    }
    return "verify\\(\\) failed in " + quoted + " line [0-9]+[^0-9](.|\n)*" + argument;
}

// The headless display with one window whose destruction sets quit_requested, as the
// program's window procedure does.
// on_destroy runs first, while the window goes.
inline std::function<void()> on_destroy;

inline LRESULT CALLBACK quitting_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        if (on_destroy) on_destroy();
        shell_state().quit_requested = true;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

inline void use_headless() {
    static bool done = false;
    if (!done) headless::use();
    done = true;
}

// The window open_window made last, closed by the fixture's end.
inline HWND& opened_window() {
    static HWND window = nullptr;
    return window;
}

inline HWND open_window() {
    // Registered each time: a reset of the display may forget the classes. A second
    // registration of a class that is still known just fails.
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = quitting_procedure;
    window_class.lpszClassName = "ZeilgradImageTest";
    RegisterClassA(&window_class);
    HWND window = CreateWindowExA(0, "ZeilgradImageTest", "test", WS_CAPTION | WS_SYSMENU, 0, 0, 400, 300, nullptr,
                                  nullptr, nullptr, nullptr);
    opened_window() = window;
    return window;
}

// A test of the loader or the renderer: a scratch folder and the headless display, with the
// program's state around a load or a render set back before and after.
class ImageTest : public ::testing::Test {
protected:
    ScratchDir dir;
    // The test's own record of its loads.
    PreviewLoad load{};

    void SetUp() override {
        testing::FLAGS_gtest_death_test_style = "threadsafe";
        use_headless();
        headless::reset();
        shell_state() = ShellState{};
        on_destroy = nullptr;
    }
    void TearDown() override {
        headless::set_poll_hook(nullptr);
        on_destroy = nullptr;
        release_preview(load.loading_preview);
        if (opened_window() != nullptr && IsWindow(opened_window())) DestroyWindow(opened_window());
        opened_window() = nullptr;
        shell_state() = ShellState{};
        headless::reset();  // a signal taken in the test does not end the test's process
    }

    // The render of path under the scanner's calibration tilt (degrees).
    static void render(const std::string& path, double calibration_tilt = 0) {
        render_file(String::format("%s", path.c_str()), calibration_tilt);
    }
};

}  // namespace image_test
