// batch_peer_opencv OUTPUT_FOLDER FILE...: the deskew pipeline as it is commonly written with
// OpenCV, one picture after another: imread, greyscale, a half-size copy, Otsu (ink white),
// the projection-profile search (the variance of the row sums of the turned binary picture):
// coarse over +-8 degrees in steps of 0.2 on a quarter-size copy, then fine over +-0.2 in steps
// of 0.01 on the half-size one; the colour picture turned by the angle found with warpAffine
// (bilinear, grey 192 outside), imwrite under the same name in OUTPUT_FOLDER. Prints
// "FILE ANGLE" per picture, the angle positive when the lines rise to the right.
#include "opencv_profile.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <string>

namespace {

double best_angle(const cv::Mat& binary, double from, double step, int steps) {
    double best = from, best_score = -1;
    for (int i = 0; i <= steps; ++i) {
        const double angle = from + i * step;
        const double score = profile_score(binary, angle);
        if (score > best_score) best_score = score, best = angle;
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: batch_peer_opencv OUTPUT_FOLDER FILE...\n");
        return 2;
    }
    cv::setNumThreads(1);  // one process per processor
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string path = argv[i];
        const cv::Mat colour = cv::imread(path, cv::IMREAD_COLOR);
        if (colour.empty()) {
            fprintf(stderr, "%s: cannot be read\n", path.c_str());
            status = 1;
            continue;
        }
        cv::Mat grey, half, binary, quarter;
        cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
        cv::resize(grey, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        cv::threshold(half, binary, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
        cv::resize(binary, quarter, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
        const double coarse = best_angle(quarter, -8, 0.2, 80);
        const double angle = best_angle(binary, coarse - 0.2, 0.01, 40);
        const cv::Point2f centre(colour.cols / 2.0f, colour.rows / 2.0f);
        cv::Mat straight;
        cv::warpAffine(colour, straight, cv::getRotationMatrix2D(centre, -angle, 1.0), colour.size(), cv::INTER_LINEAR,
                       cv::BORDER_CONSTANT, cv::Scalar(192, 192, 192));
        const size_t slash = path.rfind('/');
        const std::string out = std::string(argv[1]) + "/" +
                                (slash == std::string::npos ? path : path.substr(slash + 1));
        if (!cv::imwrite(out, straight)) {
            fprintf(stderr, "%s: cannot be written\n", out.c_str());
            status = 1;
        }
        printf("%s %.4f\n", path.c_str(), angle);
    }
    return status;
}
