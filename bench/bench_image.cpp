// Loading and rendering of a scanned A4 page at 600 dpi (tools/make_page): load_preview from
// the page cache and render_file file to file, then the peak resident memory of a load and
// of a render, each measured in a fresh process of its own.
//
//   bench_image [benchmark options]     page from $ZG_BENCH_PAGE, else bench-data/page.bmp
#include "image/preview.h"
#include "image/render.h"
#include "image/shell.h"
#include "platform/headless.h"
#include "text/string.h"

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern char** environ;

namespace {

// The rotation, tilt and calibration of the render benchmark.
const char* const ANNOTATION = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";
constexpr double CALIBRATION = -0.35;

std::string page_path() {
    const char* path = getenv("ZG_BENCH_PAGE");
    return path != nullptr ? path : "bench-data/page.bmp";
}

// The page's name with the annotation before its extension.
std::string annotated_path() {
    std::string page = page_path();
    return page.substr(0, page.size() - 4) + ANNOTATION + ".bmp";
}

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
BENCHMARK(BM_render_file)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime();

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

    const double render_limit = source + 32 * 1024;
    printf("peak resident memory (MiB): idle process %.1f\n", mib(peaks.idle));
    printf("peak resident memory (MiB): load %.1f = idle + %.1f; reduced images, one row and the column sums: %.1f\n",
           mib(peaks.load), mib(peaks.load - peaks.idle), mib(images));
    printf("peak resident memory (MiB): render %.1f = idle + %.1f; source %.1f, limit source + 32 = %.1f: %s\n",
           mib(peaks.render), mib(peaks.render - peaks.idle), mib(source), mib(render_limit),
           peaks.render > 0 && peaks.render <= render_limit ? "within" : "EXCEEDED");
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
    return 0;
}
