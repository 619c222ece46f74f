// The fastest plain peer of a render from file to file: OpenCV's warpAffine (INTER_LINEAR,
// constant border 192, OpenCV's default threads) over the source mapped read-only, the output
// written with write(). It maps every output pixel where the renderer maps it and writes a BMP
// of the same size; it opens no window and makes none of the renderer's checks.
//
//   warp_peer SOURCE OUTPUT ROTATION TILT CALIBRATION     (angles in degrees)
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const double RADIANS = 3.1415926535 / 180;

bool write_all(int fd, const uint8_t* bytes, size_t count) {
    while (count > 0) {
        const ssize_t done = write(fd, bytes, count);
        if (done <= 0) return false;
        bytes += done;
        count -= (size_t)done;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: warp_peer SOURCE OUTPUT ROTATION TILT CALIBRATION\n");
        return 2;
    }
    const int in = open(argv[1], O_RDONLY);
    struct stat st;
    if (in < 0 || fstat(in, &st) != 0 || st.st_size < 54) {
        fprintf(stderr, "warp_peer: cannot read %s\n", argv[1]);
        return 1;
    }
    const uint8_t* file = (const uint8_t*)mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED, in, 0);
    if (file == MAP_FAILED) return 1;
    int32_t width, height;
    memcpy(&width, file + 18, 4);
    memcpy(&height, file + 22, 4);
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    if (width < 1 || height < 1 || 54 + stride * height > st.st_size) return 1;

    // The renderer's mapping in file rows: (i, j) -> (x0 + i dx_i + j dx_j, y0 + i dy_i + j dy_j).
    const double t = tan(atof(argv[4]) * RADIANS), c = cos(atof(argv[3]) * RADIANS),
                 s = sin(atof(argv[3]) * RADIANS), k = tan(atof(argv[5]) * RADIANS);
    const double hw = width / 2, hh = height / 2;
    auto map = [&](double u, double v, double& x, double& y) {
        const double q = v + t * u;
        const double a = c * u - s * q, b = s * u + c * q;
        x = a + hw;
        y = b + k * a + hh;
    };
    double x0, y0, xw, yw, xh, yh;
    map(-hw, -hh, x0, y0);
    map(width - hw, -hh, xw, yw);
    map(-hw, height - hh, xh, yh);
    const cv::Mat inverse = (cv::Mat_<double>(2, 3) << (xw - x0) / width, (xh - x0) / height, x0,
                             (yw - y0) / width, (yh - y0) / height, y0);

    const cv::Mat source(height, width, CV_8UC3, const_cast<uint8_t*>(file + 54), (size_t)stride);
    std::vector<uint8_t> out((size_t)(54 + stride * height));  // fill bytes zero
    memcpy(out.data(), file, 54);
    cv::Mat turned(height, width, CV_8UC3, out.data() + 54, (size_t)stride);
    cv::warpAffine(source, turned, inverse, turned.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                   cv::BORDER_CONSTANT, cv::Scalar(192, 192, 192));

    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || !write_all(fd, out.data(), out.size()) || close(fd) != 0) {
        fprintf(stderr, "warp_peer: cannot write %s\n", argv[2]);
        return 1;
    }
    munmap((void*)file, (size_t)st.st_size);
    close(in);
    return 0;
}
