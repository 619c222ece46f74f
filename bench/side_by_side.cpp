// Zeilgrad and what it is measured against, run in turns in one process: for each comparison,
// round after round, one run of ours and one of the other (who goes first alternates), so
// that both meet the same moment of a shared machine. Prints, per comparison, the medians of
// both and the median of the rounds' ratios (ours / other) as
// "NAME OURS_MS OTHER_MS RATIO".
//
//   side_by_side [ROUNDS]     page from $ZG_BENCH_PAGE, as bench_image
#include "bench/opencv_work.h"
#include "bench/page_work.h"
#include "image/load/preview.h"
#include "image/render/render_rows.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

double run_ms(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// after_each: tidying that is not timed (a render's output removed, for one).
void compare(
    const char* name, int rounds, const std::function<void()>& ours, const std::function<void()>& other,
    const std::function<void()>& after_each = [] {}) {
    ours();  // each once untimed: the page cache and the code warm
    after_each();
    other();
    after_each();
    std::vector<double> ours_ms, other_ms, ratios;
    for (int round = 0; round < rounds; ++round) {
        double a, b;
        if (round % 2 == 0) {
            a = run_ms(ours);
            after_each();
            b = run_ms(other);
        } else {
            b = run_ms(other);
            after_each();
            a = run_ms(ours);
        }
        after_each();
        ours_ms.push_back(a);
        other_ms.push_back(b);
        ratios.push_back(a / b);
    }
    printf("%s %.2f %.2f %.3f\n", name, median(ours_ms), median(other_ms), median(ratios));
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 9;
    if (size_of(page_path()) < 54 || rounds < 1) {
        fprintf(stderr, "usage: side_by_side [ROUNDS]   with a page at $ZG_BENCH_PAGE (tools/make_page)\n");
        return 2;
    }
    set_up_display();
    PreviewLoad record;
    load_preview(record, page_path().c_str(), 0);
    const cv::Size preview(record.loading_preview.preview_width, record.loading_preview.preview_height);
    release_preview(record.loading_preview);
    const std::string opencv_output = page_path() + ".opencv.bmp";
    const RowJob& job = page().job;
    OpencvWork opencv(page_path(), preview,
                      {job.start_x, job.start_y, job.step_x, job.step_y, job.row_step_x, job.row_step_y},
                      opencv_output);
    if (!opencv.ready()) {
        fprintf(stderr, "side_by_side: OpenCV cannot read %s\n", page_path().c_str());
        return 1;
    }
    printf("rounds %d\nworkers %d\nopencv_threads %d\n", rounds, render_workers(), OpencvWork::default_threads());

    std::vector<uint8_t> out;
    auto one_thread = [] { OpencvWork::use_threads(1); };
    auto all_threads = [] { OpencvWork::use_threads(0); };
    auto tidy = [&] {
        remove_render_output();
        remove_scratch();
        remove(opencv_output.c_str());
    };
    compare(
        "core_1_thread_vs_opencv_warp_1_thread", rounds, [&] { render_core_one_thread(out); },
        [&] {
            one_thread();
            opencv.warp();
        });
    compare("core_workers_vs_opencv_warp_default_threads", rounds, render_core_workers, [&] {
        all_threads();
        opencv.warp();
    });
    compare(
        "render_file_vs_opencv_render_default_threads", rounds, render_once,
        [&] {
            all_threads();
            opencv.render();
        },
        tidy);
    compare(
        "render_file_vs_opencv_render_1_thread", rounds, render_once,
        [&] {
            one_thread();
            opencv.render();
        },
        tidy);
    compare("render_file_vs_read_and_write", rounds, render_once, read_and_write_once, tidy);
    compare("load_preview_vs_opencv_preview_1_thread", rounds, load_once, [&] {
        one_thread();
        opencv.preview();
    });
    compare("load_preview_vs_opencv_preview_default_threads", rounds, load_once, [&] {
        all_threads();
        opencv.preview();
    });
    compare("load_preview_vs_read_once", rounds, load_once, read_once);
    return 0;
}
