// The fastest plain peer of a render from file to file: OpenCV's warpAffine (INTER_LINEAR,
// constant border 192, OpenCV's default threads) over the source mapped read-only, the output
// written with write(). It maps every output pixel where the renderer maps it and writes a BMP
// of the same size; it opens no window and makes none of the renderer's checks. The source is
// mapped with its pages populated at once, and the output is warped and written in strips of
// about 8 MiB through one buffer, so that no page of a whole output has to be made first: the
// fastest plain form of the work.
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
    const uint8_t* file = (const uint8_t*)mmap(nullptr, (size_t)st.st_size, PROT_READ, MAP_SHARED | MAP_POPULATE, in,
                                               0);
    if (file == MAP_FAILED) return 1;
    int32_t width, height;
    memcpy(&width, file + 18, 4);
    memcpy(&height, file + 22, 4);
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    if (width < 1 || height < 1 || 54 + stride * height > st.st_size) return 1;

    // The renderer's mapping in file rows: (i, j) -> (x0 + i dx_i + j dx_j, y0 + i dy_i + j dy_j).
    const double t = tan(atof(argv[4]) * RADIANS), c = cos(atof(argv[3]) * RADIANS), s = sin(atof(argv[3]) * RADIANS),
                 k = tan(atof(argv[5]) * RADIANS);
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
    const double dx_i = (xw - x0) / width, dx_j = (xh - x0) / height;
    const double dy_i = (yw - y0) / width, dy_j = (yh - y0) / height;

    const cv::Mat source(height, width, CV_8UC3, const_cast<uint8_t*>(file + 54), (size_t)stride);
    int strip = (int)((8 << 20) / stride);
    if (strip < 1) strip = 1;
    std::vector<uint8_t> out((size_t)(stride * strip));  // fill bytes zero
    const int fd = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    bool written = fd >= 0 && write_all(fd, file, 54);
    for (int first = 0; written && first < height; first += strip) {
        const int rows = height - first < strip ? height - first : strip;
        const cv::Mat inverse = (cv::Mat_<double>(2, 3) << dx_i, dx_j, x0 + first * dx_j, dy_i, dy_j,
                                 y0 + first * dy_j);
        cv::Mat turned(rows, width, CV_8UC3, out.data(), (size_t)stride);
        cv::warpAffine(source, turned, inverse, turned.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                       cv::BORDER_CONSTANT, cv::Scalar(192, 192, 192));
        written = write_all(fd, out.data(), (size_t)(stride * rows));
    }
    if (!written || close(fd) != 0) {
        fprintf(stderr, "warp_peer: cannot write %s\n", argv[2]);
        return 1;
    }
    munmap((void*)file, (size_t)st.st_size);
    close(in);
    return 0;
}
