#include "opencv_work.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

// The mapping in OpenCV's top-down rows: file row j is image row H - 1 - j, so with
// j = last - r, X = x0 + dx_i i + dx_j (last - r) and Y' = last - (y0 + dy_i i + dy_j (last - r)).
cv::Mat inverse_map(const OpencvWork::Mapping& m, int height) {
    const double last = height - 1;
    return (cv::Mat_<double>(2, 3) << m.dx_i, -m.dx_j, m.dx_j * last + m.x0, -m.dy_i, m.dy_j,
            last - m.dy_j * last - m.y0);
}

const int opencv_default_threads = cv::getNumThreads();

}  // namespace

OpencvWork::OpencvWork(const std::string& page, cv::Size preview, const Mapping& mapping, const std::string& output)
    : page_(page), output_(output), preview_(preview) {
    picture_ = cv::imread(page, cv::IMREAD_COLOR);
    if (picture_.empty()) return;
    map_ = inverse_map(mapping, picture_.rows);
    warped_.create(picture_.size(), picture_.type());
}

void OpencvWork::warp() {
    cv::warpAffine(picture_, warped_, map_, picture_.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(192, 192, 192));
}

void OpencvWork::preview() {
    cv::Mat picture = cv::imread(page_, cv::IMREAD_COLOR), reduced;
    cv::resize(picture, reduced, preview_, 0, 0, cv::INTER_AREA);
}

void OpencvWork::render() {
    cv::Mat picture = cv::imread(page_, cv::IMREAD_COLOR), turned;
    cv::warpAffine(picture, turned, map_, picture.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                   cv::Scalar(192, 192, 192));
    cv::imwrite(output_, turned);
}

void OpencvWork::use_threads(int threads) { cv::setNumThreads(threads == 1 ? 0 : -1); }

int OpencvWork::default_threads() { return opencv_default_threads; }
