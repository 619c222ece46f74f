// Cost of the message pump that the long operations call once per picture row, and how
// quickly a message from another process is answered while such a row loop runs.
//   bench_pump                      headless display
//   DISPLAY=:0 bench_pump           also the SDL display (a small window opens)
#include "image/shell.h"
#include "platform/headless.h"
#include "platform/internal.h"
#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int ROWS = 7000;  // rows of a tall picture: one pump each

LRESULT CALLBACK quiet_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    return DefWindowProcA(window, message, wparam, lparam);
}

// A runtime folder of the benchmark's own, removed at the end (the windows take their sockets along).
std::string runtime_dir;
struct RemoveRuntimeDir {
    ~RemoveRuntimeDir() {
        if (!runtime_dir.empty()) rmdir(runtime_dir.c_str());
    }
} remove_runtime_dir;

HWND open_window(Display* display) {
    if (runtime_dir.empty()) {
        char name[] = "/tmp/zg-bench-pump.XXXXXX";
        runtime_dir = mkdtemp(name);
        setenv("XDG_RUNTIME_DIR", runtime_dir.c_str(), 1);
    }
    platform_user_reset();
    platform_set_display(display);
    WNDCLASSA c{};
    c.lpfnWndProc = quiet_procedure;
    c.lpszClassName = "BenchPump";
    RegisterClassA(&c);
    HWND w = CreateWindowExA(0, "BenchPump", "bench", WS_CAPTION, 0, 0, 200, 150, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(w, SW_SHOW);
    dispatch_pending_messages();
    return w;
}

void pump_rows(benchmark::State& state) {
    for (auto _ : state)
        for (int row = 0; row < ROWS; ++row) dispatch_pending_messages();
    state.SetItemsProcessed(state.iterations() * ROWS);  // rows per second
}

void BM_EmptyPumpHeadless(benchmark::State& state) {
    headless::use();
    headless::reset();
    HWND w = open_window(platform_headless_display());
    pump_rows(state);
    DestroyWindow(w);
}
BENCHMARK(BM_EmptyPumpHeadless)->Unit(benchmark::kMicrosecond);

void BM_EmptyPumpSdl(benchmark::State& state) {
    Display* sdl = getenv("DISPLAY") ? platform_sdl_display() : nullptr;
    if (sdl == nullptr) {
        state.SkipWithError("no display (set DISPLAY)");
        return;
    }
    HWND w = open_window(sdl);
    pump_rows(state);
    DestroyWindow(w);
}
BENCHMARK(BM_EmptyPumpSdl)->Unit(benchmark::kMicrosecond);

// One look at the display and the hand-off sockets, as PeekMessageA makes at most once a millisecond.
void BM_OneConsultation(benchmark::State& state) {
    Display* display = state.range(0) ? (getenv("DISPLAY") ? platform_sdl_display() : nullptr)
                                      : platform_headless_display();
    if (display == nullptr) {
        state.SkipWithError("no display (set DISPLAY)");
        return;
    }
    if (!state.range(0)) headless::use();
    HWND w = open_window(display);
    for (auto _ : state) {
        display->pump();
        handoff_service();
        platform_present_dirty();
    }
    DestroyWindow(w);
}
BENCHMARK(BM_OneConsultation)->ArgName("sdl")->Arg(0)->Arg(1);

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// Another process sends a file name every 3 ms and measures the time to its answer, while
// this one works through rows of about 20 microseconds each, pumping before every row.
void BM_HandoffAnswerDuringRows(benchmark::State& state) {
    headless::use();
    headless::reset();
    int stop[2], results[2];
    if (pipe(stop) != 0 || pipe(results) != 0) {
        state.SkipWithError("pipe");
        return;
    }
    pid_t child = fork();
    if (child == 0) {
        close(stop[1]);
        close(results[0]);
        HWND target = nullptr;
        for (int i = 0; i < 2000 && target == nullptr; ++i) {
            target = FindWindowA("BenchPump", nullptr);
            if (target == nullptr) usleep(1000);
        }
        std::vector<int64_t> waits;
        pollfd p{stop[0], POLLIN, 0};
        while (target != nullptr && poll(&p, 1, 3) == 0) {
            const char name[] = "/tmp/picture.bmp";
            COPYDATASTRUCT copy{1024, sizeof name, (void*)name};
            int64_t start = now_us();
            if (SendMessageA(target, WM_COPYDATA, 0, (LPARAM)&copy) != 0) break;
            waits.push_back(now_us() - start);
        }
        size_t bytes = waits.size() * sizeof(int64_t);
        if (write(results[1], waits.data(), bytes) != (ssize_t)bytes) _exit(1);
        _exit(0);
    }
    close(stop[0]);
    close(results[1]);
    HWND w = open_window(platform_headless_display());
    volatile double sink = 0;
    for (auto _ : state) {
        for (int row = 0; row < ROWS; ++row) {
            dispatch_pending_messages();
            int64_t until = now_us() + 20;
            while (now_us() < until) sink = sink + 1;
        }
    }
    close(stop[1]);
    int status;
    while (waitpid(child, &status, WNOHANG) == 0) dispatch_pending_messages();
    std::vector<int64_t> waits;
    int64_t value;
    while (read(results[0], &value, sizeof value) == (ssize_t)sizeof value) waits.push_back(value);
    close(results[0]);
    DestroyWindow(w);
    if (waits.empty()) {
        state.SkipWithError("no answers measured");
        return;
    }
    std::sort(waits.begin(), waits.end());
    state.counters["answers"] = (double)waits.size();
    state.counters["answer_median_us"] = (double)waits[waits.size() / 2];
    state.counters["answer_p99_us"] = (double)waits[waits.size() * 99 / 100];
    state.counters["answer_max_us"] = (double)waits.back();
}
BENCHMARK(BM_HandoffAnswerDuringRows)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
