// OpenCV doing the work of the loader and the renderer on a page, for comparison: imread +
// resize with INTER_AREA to the preview size; imread + warpAffine (INTER_LINEAR, constant
// border 192) with the renderer's mapping + imwrite; and the warp alone in memory.
#pragma once

#include <opencv2/core.hpp>

#include <string>

class OpencvWork {
public:
    // The renderer's map of an output pixel (i, j), file row j, to the source position
    // (x0 + i dx_i + j dx_j, y0 + i dy_i + j dy_j), y counted in file rows.
    struct Mapping {
        double x0, y0, dx_i, dy_i, dx_j, dy_j;
    };
    // False from ready() when OpenCV cannot read the page.
    OpencvWork(const std::string& page, cv::Size preview, const Mapping& mapping, const std::string& output);
    bool ready() const { return !picture_.empty(); }

    void warp();     // in memory, into an output picture made once
    void preview();  // imread + resize
    void render();   // imread + warpAffine + imwrite

    // 1: one thread; 0: OpenCV's default.
    static void use_threads(int threads);
    static int default_threads();

private:
    std::string page_, output_;
    cv::Size preview_;
    cv::Mat map_, picture_, warped_;
};
