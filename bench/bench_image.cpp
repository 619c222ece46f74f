// Loading and rendering of a scanned page (tools/make_page; A4 at 600 dpi unless told): the
// render core in memory on one thread and with the workers, load_preview and render_file from
// the page cache, and what bounds them (reading the page once; reading it and writing as many
// bytes to a new file). Then the peak resident memory of a load and of a render, each in a
// fresh process of its own, and the longest gap between two dispatched messages during each.
//
//   bench_image [benchmark options]     page from $ZG_BENCH_PAGE, else bench-data/page.bmp
#include "bench/page_work.h"
#include "image/load/preview.h"
#include "image/render/render_rows.h"
#include "image/shell.h"
#include "platform/headless.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

// ---------------------------------------------------------------- the render core in memory

// One thread: every row into a whole output picture, as warpAffine writes one.
void BM_render_core_1_thread(benchmark::State& state) {
    std::vector<uint8_t> out;
    render_core_one_thread(out);  // the output's pages touched once
    for (auto _ : state) {
        render_core_one_thread(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_render_core_1_thread)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// The workers of a render: every row computed into the ring and handed over in file order,
// as render_file takes them (without writing them anywhere).
void BM_render_core_threads(benchmark::State& state) {
    for (auto _ : state) render_core_workers();
    state.counters["workers"] = render_workers();
}
BENCHMARK(BM_render_core_threads)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// ---------------------------------------------------------------- from and to files

void BM_load_preview(benchmark::State& state) {
    load_once();  // into the page cache
    for (auto _ : state) load_once();
    state.SetBytesProcessed(state.iterations() * size_of(page_path()));
}
BENCHMARK(BM_load_preview)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

void BM_render_file(benchmark::State& state) {
    for (auto _ : state) render_once();
    state.SetBytesProcessed(state.iterations() * size_of(page_path()));
}
BENCHMARK(BM_render_file)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

void BM_read_once(benchmark::State& state) {
    for (auto _ : state) read_once();
}
BENCHMARK(BM_read_once)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

void BM_read_and_write(benchmark::State& state) {
    for (auto _ : state) read_and_write_once();
    remove_scratch();
}
BENCHMARK(BM_read_and_write)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// ---------------------------------------------------------------- peak memory

// Peak resident memory in KiB of this program run again with "--peak-of WHAT".
long peak_of(const char* program, const char* what) {
    char* args[] = {(char*)program, (char*)"--peak-of", (char*)what, nullptr};
    pid_t pid;
    if (posix_spawn(&pid, program, nullptr, nullptr, args, environ) != 0) return -1;
    int status = 0;
    struct rusage usage;
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return usage.ru_maxrss;
}

double mib(double kib) { return kib / 1024; }

// Measured before the benchmarks run: a child's ru_maxrss starts from the size of the
// process that spawned it, so the spawning process must still be small.
struct Peaks {
    long idle, load, render;
};

Peaks measure_peaks(const char* program) {
    return Peaks{peak_of(program, "nothing"), peak_of(program, "load"), peak_of(program, "render")};
}

void report_peaks(const Peaks& peaks) {
    const double source = (double)size_of(page_path()) / 1024;  // KiB

    PreviewLoad record;
    load_preview(record, page_path().c_str(), 0);
    const PreviewImage& p = record.loading_preview;
    const double images = ((double)p.preview_stride * p.source_height + (double)p.preview_height * 3 * p.source_width +
                           p.source_stride + 12.0 * p.source_width) /
                          1024;
    printf("preview %d x %d of %d x %d\n", p.preview_width, p.preview_height, p.source_width, p.source_height);
    release_preview(record.loading_preview);

    RowRing* ring = rows_start(page().job, page().stride, render_workers());
    const double ring_kib = (double)rows_memory(ring) / 1024;
    rows_stop(ring);
    const double render_limit = source + 32 * 1024 + ring_kib;
    printf("peak resident memory (MiB): idle process %.1f\n", mib(peaks.idle));
    printf("peak resident memory (MiB): load %.1f = idle + %.1f; reduced images, one row and the column sums: %.1f\n",
           mib(peaks.load), mib(peaks.load - peaks.idle), mib(images));
    printf("peak resident memory (MiB): render %.1f = idle + %.1f; source %.1f + 32 + row ring %.1f = %.1f: %s\n",
           mib(peaks.render), mib(peaks.render - peaks.idle), mib(source), mib(ring_kib), mib(render_limit),
           peaks.render > 0 && peaks.render <= render_limit ? "within" : "EXCEEDED");
}

// ---------------------------------------------------------------- responsiveness

// A window whose procedure notes when each probe message is dispatched. Each time the
// message functions consult the display, a probe is posted, as input would arrive: the
// longest time between two dispatched probes is how long the window went unserved.
constexpr UINT PROBE = WM_USER + 77;
using Clock = std::chrono::steady_clock;
Clock::time_point last_dispatch;
double longest_gap_ms = 0;
bool probe_waiting = false;
HWND probe_window = nullptr;

LRESULT CALLBACK probe_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == PROBE) {
        const Clock::time_point now = Clock::now();
        const double gap = std::chrono::duration<double, std::milli>(now - last_dispatch).count();
        if (gap > longest_gap_ms) longest_gap_ms = gap;
        last_dispatch = now;
        probe_waiting = false;
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

double longest_gap_during(void (*work)()) {
    if (probe_window == nullptr) {
        WNDCLASSA window_class{};
        window_class.lpfnWndProc = probe_procedure;
        window_class.lpszClassName = "ZeilgradBenchProbe";
        RegisterClassA(&window_class);
        probe_window = CreateWindowExA(0, "ZeilgradBenchProbe", "probe", WS_CAPTION, 0, 0, 100, 100, nullptr, nullptr,
                                       nullptr, nullptr);
    }
    headless::set_poll_hook([] {
        if (!probe_waiting && probe_window != nullptr) {
            probe_waiting = true;
            PostMessageA(probe_window, PROBE, 0, 0);
        }
    });
    longest_gap_ms = 0;
    last_dispatch = Clock::now();
    work();
    dispatch_pending_messages();
    headless::set_poll_hook(nullptr);
    return longest_gap_ms;
}

void report_gaps() {
    const double load = longest_gap_during(load_once);
    const double replacing = longest_gap_during(render_once);
    // Without an output of an earlier render to replace, whose removal takes the file system
    // a while in one call.
    remove_render_output();
    const double fresh = longest_gap_during(render_once);
    printf("longest gap between dispatched messages (ms): load %.2f, render %.2f (replacing an earlier output %.2f)\n",
           load, fresh, replacing);
}

}  // namespace

int main(int argc, char** argv) {
    if (size_of(page_path()) < 54) {
        fprintf(stderr, "bench_image: no page at %s (make it with tools/make_page)\n", page_path().c_str());
        return 1;
    }
    if (argc == 3 && strcmp(argv[1], "--peak-of") == 0) {
        set_up_display();
        if (strcmp(argv[2], "load") == 0) load_once();
        if (strcmp(argv[2], "render") == 0) render_once();
        return 0;
    }
    char program[4096] = {};
    Peaks peaks{-1, -1, -1};
    if (readlink("/proc/self/exe", program, sizeof program - 1) > 0) peaks = measure_peaks(program);
    set_up_display();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    report_peaks(peaks);
    report_gaps();
    return 0;
}
