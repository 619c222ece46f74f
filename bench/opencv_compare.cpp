// The work of the loader and the renderer done by OpenCV, for comparison: imread + resize
// with INTER_AREA to the preview size; imread + warpAffine (INTER_LINEAR, constant border 192)
// with the renderer's mapping + imwrite; and the warp alone in memory. Each single-threaded
// and with OpenCV's default threads; prints the median milliseconds as "NAME MILLISECONDS".
//
//   opencv_compare PAGE PREVIEW_WIDTH PREVIEW_HEIGHT ROTATION TILT CALIBRATION OUTPUT [REPETITIONS]
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// The renderer's map from output pixels to source positions, in OpenCV's top-down rows:
// file row j is image row H - 1 - j.
cv::Mat inverse_map(int width, int height, double rotation, double tilt, double calibration) {
    const double rad = 3.1415926535 / 180;
    const double c = cos(rotation * rad), s = sin(rotation * rad), t = tan(tilt * rad), k = tan(calibration * rad);
    const double hw = width / 2, hh = height / 2;
    auto map = [&](double u, double v, double& x_out, double& y_out) {
        double q = v + t * u;
        double x = c * u - s * q;
        double y = s * u + c * q;
        x_out = x + hw;
        y_out = y + k * x + hh;
    };
    double x0, y0, x1, y1, x2, y2;
    map(-hw, -hh, x0, y0);
    map(width - hw, -hh, x1, y1);
    map(-hw, height - hh, x2, y2);
    const double dxx = (x1 - x0) / width, dxy = (y1 - y0) / width;
    const double dyx = (x2 - x0) / height, dyy = (y2 - y0) / height;
    const double last = height - 1;
    // X = dxx i + dyx j + x0 and Y = dxy i + dyy j + y0 with j = last - r, Y' = last - Y.
    cv::Mat m = (cv::Mat_<double>(2, 3) << dxx, -dyx, dyx * last + x0, -dxy, dyy, last - dyy * last - y0);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8 && argc != 9) {
        fprintf(stderr, "usage: opencv_compare PAGE PREVIEW_WIDTH PREVIEW_HEIGHT ROTATION TILT CALIBRATION OUTPUT "
                        "[REPETITIONS]\n");
        return 2;
    }
    const char* page = argv[1];
    const cv::Size preview(atoi(argv[2]), atoi(argv[3]));
    const double rotation = atof(argv[4]), tilt = atof(argv[5]), calibration = atof(argv[6]);
    const char* output = argv[7];
    const int repetitions = argc == 9 ? atoi(argv[8]) : 5;

    cv::Mat probe = cv::imread(page, cv::IMREAD_COLOR);
    if (probe.empty()) {
        fprintf(stderr, "opencv_compare: cannot read %s\n", page);
        return 1;
    }
    const cv::Mat m = inverse_map(probe.cols, probe.rows, rotation, tilt, calibration);
    probe.release();

    auto preview_work = [&] {
        cv::Mat picture = cv::imread(page, cv::IMREAD_COLOR), reduced;
        cv::resize(picture, reduced, preview, 0, 0, cv::INTER_AREA);
    };
    auto render_work = [&] {
        cv::Mat picture = cv::imread(page, cv::IMREAD_COLOR), turned;
        cv::warpAffine(picture, turned, m, picture.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(192, 192, 192));
        cv::imwrite(output, turned);
    };

    // The warp alone, in memory, into an output picture made once.
    const cv::Mat picture = cv::imread(page, cv::IMREAD_COLOR);
    cv::Mat warped(picture.size(), picture.type());
    auto warp_work = [&] {
        cv::warpAffine(picture, warped, m, picture.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(192, 192, 192));
    };

    const int default_threads = cv::getNumThreads();
    cv::setNumThreads(0);
    printf("opencv_warp_1_thread %.3f\n", median_ms(repetitions, warp_work));
    printf("opencv_preview_1_thread %.3f\n", median_ms(repetitions, preview_work));
    printf("opencv_render_1_thread %.3f\n", median_ms(repetitions, render_work));
    cv::setNumThreads(-1);
    printf("opencv_threads %d\n", default_threads);
    printf("opencv_warp_default_threads %.3f\n", median_ms(repetitions, warp_work));
    printf("opencv_preview_default_threads %.3f\n", median_ms(repetitions, preview_work));
    printf("opencv_render_default_threads %.3f\n", median_ms(repetitions, render_work));
    return 0;
}
