// The work of the loader and the renderer done by OpenCV, for comparison: imread + resize
// with INTER_AREA to the preview size; imread + warpAffine (INTER_LINEAR, constant border 192)
// with the renderer's mapping + imwrite; and the warp alone in memory. Each single-threaded
// and with OpenCV's default threads; prints the median milliseconds as "NAME MILLISECONDS".
//
//   opencv_compare PREVIEW_WIDTH PREVIEW_HEIGHT OUTPUT [REPETITIONS]
//
// The page from $ZG_BENCH_PAGE with the renderer's mapping for the angles of bench_image.
#include "bench/opencv_work.h"
#include "bench/page_work.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace {

double median_ms(int repetitions, const std::function<void()>& work) {
    std::vector<double> times;
    for (int i = 0; i < repetitions; ++i) {
        auto start = std::chrono::steady_clock::now();
        work();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: opencv_compare PREVIEW_WIDTH PREVIEW_HEIGHT OUTPUT [REPETITIONS]\n");
        return 2;
    }
    const cv::Size preview(atoi(argv[1]), atoi(argv[2]));
    const char* output = argv[3];
    const int repetitions = argc == 5 ? atoi(argv[4]) : 5;
    if (size_of(page_path()) < 54) {
        fprintf(stderr, "opencv_compare: no page at %s\n", page_path().c_str());
        return 1;
    }
    const RowJob& job = page().job;
    OpencvWork work(page_path(), preview,
                    {job.start_x, job.start_y, job.step_x, job.step_y, job.row_step_x, job.row_step_y}, output);
    if (!work.ready()) {
        fprintf(stderr, "opencv_compare: cannot read %s\n", page_path().c_str());
        return 1;
    }
    OpencvWork::use_threads(1);
    printf("opencv_warp_1_thread %.3f\n", median_ms(repetitions, [&] { work.warp(); }));
    printf("opencv_preview_1_thread %.3f\n", median_ms(repetitions, [&] { work.preview(); }));
    printf("opencv_render_1_thread %.3f\n", median_ms(repetitions, [&] { work.render(); }));
    OpencvWork::use_threads(0);
    printf("opencv_threads %d\n", OpencvWork::default_threads());
    printf("opencv_warp_default_threads %.3f\n", median_ms(repetitions, [&] { work.warp(); }));
    printf("opencv_preview_default_threads %.3f\n", median_ms(repetitions, [&] { work.preview(); }));
    printf("opencv_render_default_threads %.3f\n", median_ms(repetitions, [&] { work.render(); }));
    return 0;
}
