// The score of the projection-profile search as it is commonly written with OpenCV: the
// binary picture (ink white) turned by angle with warpAffine, the variance of its row sums.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

inline double profile_score(const cv::Mat& binary, double angle) {
    const cv::Point2f centre(binary.cols / 2.0f, binary.rows / 2.0f);
    const cv::Mat turn = cv::getRotationMatrix2D(centre, -angle, 1.0);
    cv::Mat turned, rows;
    cv::warpAffine(binary, turned, turn, binary.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    cv::reduce(turned, rows, 1, cv::REDUCE_SUM, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(rows, mean, deviation);
    return deviation[0] * deviation[0];
}
