// Loading and rendering of a scanned page (tools/make_page; A4 at 600 dpi unless told): the
// render core in memory on one thread and with the workers, load_preview and render_file from
// the page cache, and what bounds them (reading the page once; reading it and writing as many
// bytes to a new file). Then the peak resident memory of a load and of a render, each in a
// fresh process of its own, and the longest gap between two dispatched messages during each.
//
//   bench_image [benchmark options]     page from $ZG_BENCH_PAGE, else bench-data/page.bmp
#include "image/preview.h"
#include "image/render.h"
#include "image/render_rows.h"
#include "image/shell.h"
#include "platform/headless.h"
#include "text/string.h"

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

// The rotation, tilt and calibration of the render benchmarks (the same in opencv_compare).
const char* const ANNOTATION = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";
constexpr double ROTATION = 1.25, TILT = -0.5, CALIBRATION = -0.35;

std::string page_path() {
    const char* path = getenv("ZG_BENCH_PAGE");
    return path != nullptr ? path : "bench-data/page.bmp";
}

// The page's name with the annotation before its extension.
std::string annotated_path() {
    std::string page = page_path();
    return page.substr(0, page.size() - 4) + ANNOTATION + ".bmp";
}

std::string scratch_path() { return page_path() + ".copy"; }

int64_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// A full-HD work area with a caption and a dialog frame, as on a common desktop.
void set_up_display() {
    headless::use();
    headless::reset();
    headless::set_work_area(RECT{0, 0, 1920, 1040});
    headless::set_metrics(23, 3, 3);
}

void load_once() {
    load_preview(page_path().c_str());
    release_preview(loading_preview);
}

// The render takes the annotated name and gives the page its plain name back.
void render_once() {
    const std::string annotated = annotated_path();
    if (rename(page_path().c_str(), annotated.c_str()) != 0) {
        perror(annotated.c_str());
        exit(1);
    }
    calibration_tilt = CALIBRATION;
    render_file(String::format("%s", annotated.c_str()));
}

// ---------------------------------------------------------------- the render core in memory

// The page in memory and the renderer's start and steps for it, as render_file sets them up.
struct Page {
    std::vector<uint8_t> bytes;
    RowJob job;
    int64_t stride = 0;
};

Page& page() {
    static Page p;
    if (!p.bytes.empty()) return p;
    FILE* f = fopen(page_path().c_str(), "rb");
    if (f == nullptr) exit(1);
    p.bytes.resize((size_t)size_of(page_path()));
    if (fread(p.bytes.data(), 1, p.bytes.size(), f) != p.bytes.size()) exit(1);
    fclose(f);
    int32_t w, h;
    memcpy(&w, &p.bytes[18], 4);
    memcpy(&h, &p.bytes[22], 4);
    p.stride = (3 * (int64_t)w + 3) & ~(int64_t)3;
    const double rad = 3.1415926535 / 180;
    const double c = cos(ROTATION * rad), s = sin(ROTATION * rad), t = tan(TILT * rad), k = tan(CALIBRATION * rad);
    const int hw = w / 2, hh = h / 2;
    auto map = [&](double u, double v, double& x_out, double& y_out) {
        const double q = v + t * u;
        const double x = c * u - s * q;
        const double y = s * u + c * q;
        x_out = x + hw;
        y_out = y + k * x + hh;
    };
    double x0, y0, x1, y1, x2, y2;
    map(-hw, -hh, x0, y0);
    map(w - hw, -hh, x1, y1);
    map(-hw, h - hh, x2, y2);
    p.job.source = RenderSource{p.bytes.data() + 54, w, h, p.stride};
    p.job.start_x = x0;
    p.job.start_y = y0;
    p.job.step_x = (x1 - x0) / w;
    p.job.step_y = (y1 - y0) / w;
    p.job.row_step_x = (x2 - x0) / h;
    p.job.row_step_y = (y2 - y0) / h;
    return p;
}

// One thread: every row into a whole output picture, as warpAffine writes one.
void BM_render_core_1_thread(benchmark::State& state) {
    Page& p = page();
    std::vector<uint8_t> out((size_t)(p.stride * p.job.source.height), 0);
    for (auto _ : state) {
        // Four rows side by side, as the workers take them; the row starts summed in order.
        double x = p.job.start_x, y = p.job.start_y;
        for (int32_t j = 0; j < p.job.source.height; j += 4) {
            double xs[4], ys[4];
            uint8_t* rows[4];
            const int32_t count = p.job.source.height - j < 4 ? p.job.source.height - j : 4;
            for (int32_t r = 0; r < count; ++r) {
                xs[r] = x;
                ys[r] = y;
                rows[r] = out.data() + (j + r) * p.stride;
                x += p.job.row_step_x;
                y += p.job.row_step_y;
            }
            if (count == 4) {
                render_four_rows(p.job.source, xs, ys, p.job.step_x, p.job.step_y, rows);
            } else {
                for (int32_t r = 0; r < count; ++r)
                    render_row(p.job.source, xs[r], ys[r], p.job.step_x, p.job.step_y, rows[r]);
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_render_core_1_thread)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// The workers of a render: every row computed into the ring and handed over in file order,
// as render_file takes them (without writing them anywhere).
void BM_render_core_threads(benchmark::State& state) {
    Page& p = page();
    for (auto _ : state) {
        RowRing* ring = rows_start(p.job, p.stride, render_workers());
        const int32_t batch = rows_batch(ring);
        for (int32_t j = 0; j < p.job.source.height; ++j) {
            while (rows_wait(ring, j, 1) == nullptr) {
            }
            if ((j + 1) % batch == 0 || j + 1 == p.job.source.height) rows_done(ring, j + 1);
        }
        rows_stop(ring);
    }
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
    for (auto _ : state) {
        state.PauseTiming();
        const std::string annotated = annotated_path();
        rename(page_path().c_str(), annotated.c_str());
        calibration_tilt = CALIBRATION;
        state.ResumeTiming();
        render_file(String::format("%s", annotated.c_str()));
    }
    state.SetBytesProcessed(state.iterations() * size_of(page_path()));
}
BENCHMARK(BM_render_file)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// The page read once from the page cache, a stored row per read as the loader reads it.
void BM_read_once(benchmark::State& state) {
    const int64_t stride = page().stride;
    std::vector<uint8_t> row((size_t)stride);
    for (auto _ : state) {
        const int fd = open(page_path().c_str(), O_RDONLY);
        while (read(fd, row.data(), row.size()) > 0) {
        }
        close(fd);
    }
}
BENCHMARK(BM_read_once)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(7)->UseRealTime();

// The page read and as many bytes written to a new file, a mebibyte at a time: the least a
// render from file to file has to do.
void BM_read_and_write(benchmark::State& state) {
    std::vector<uint8_t> block(1 << 20);
    for (auto _ : state) {
        const int in = open(page_path().c_str(), O_RDONLY);
        const int out = open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ssize_t got;
        while ((got = read(in, block.data(), block.size())) > 0)
            if (write(out, block.data(), (size_t)got) != got) exit(1);
        close(out);
        close(in);
    }
    unlink(scratch_path().c_str());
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

    load_preview(page_path().c_str());
    const PreviewImage& p = loading_preview;
    const double images = ((double)p.preview_stride * p.source_height + (double)p.preview_height * 3 * p.source_width +
                           p.source_stride + 12.0 * p.source_width) / 1024;
    printf("preview %d x %d of %d x %d\n", p.preview_width, p.preview_height, p.source_width, p.source_height);
    release_preview(loading_preview);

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
        probe_window = CreateWindowExA(0, "ZeilgradBenchProbe", "probe", WS_CAPTION, 0, 0, 100, 100, nullptr,
                                       nullptr, nullptr, nullptr);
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
    const std::string page = page_path();
    unlink((page.substr(0, page.size() - 4) + " (gedreht).bmp").c_str());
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
