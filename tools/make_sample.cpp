// make_sample: writes a sample scan for trying and measuring Zeilgrad, an uncompressed
// 24-bit bottom-up BMP of a page of text-like lines inside a frame, turned and sheared by
// known angles on a white-ish paper background. The output depends only on the arguments.
//
//   make_sample OUTPUT [WIDTH HEIGHT [ROTATION [SHEAR]]]
//
// Defaults: 1240 x 1754 pixels (A4 at 150 dpi), rotation 1.5 degrees, shear 0.4 degrees;
// 4960 7016 gives a full A4 page at 600 dpi. Positive rotation turns the page clockwise as
// seen on screen (its horizontal lines fall to the right by the rotation angle); positive
// shear leans its vertical lines, bottom to the right, by the shear angle away from the
// perpendicular of its horizontal lines. Rows are computed and written one at a time.

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <vector>

#include <unistd.h>

namespace {

const double PI = 3.14159265358979323846;
const long MIN_SIDE = 64;
const long MAX_SIDE = 40000;
const double MAX_ANGLE = 30.0;
// The file's sizes are 32-bit fields: stay well inside them.
const uint64_t MAX_PIXEL_BYTES = 0x7FFFFFFFu - 54;

// Paper and ink, in the BMP's blue, green, red order.
const int PAPER[3] = {238, 243, 246};
const int INK[3] = {62, 58, 56};

struct Word {
    double left, right;
};

struct Line {
    double top, bottom;       // ink extent, page pixels
    std::vector<Word> words;  // left to right
};

// The page before it is turned, in page pixels with the origin at its top-left corner.
struct Page {
    double frame_left, frame_top, frame_right, frame_bottom;  // outer edge of the frame
    double frame_width;
    double text_top, pitch;  // line i occupies [text_top + i*pitch, text_top + (i+1)*pitch)
    std::vector<Line> lines;
};

// Small fixed-seed generator, so that every run draws the same page.
struct Random {
    uint64_t state = 0x9E3779B97F4A7C15u;
    double next() {  // in [0, 1)
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return double(state >> 11) / 9007199254740992.0;
    }
    double between(double low, double high) { return low + (high - low) * next(); }
};

Page make_page(double width, double height) {
    Page page;
    page.frame_left = width * 0.07;
    page.frame_right = width * 0.93;
    page.frame_top = height * 0.06;
    page.frame_bottom = height * 0.94;
    page.frame_width = std::fmax(2.0, width / 320.0);

    double inset = width * 0.035;
    double text_left = page.frame_left + inset;
    double text_right = page.frame_right - inset;
    page.text_top = page.frame_top + inset;
    page.pitch = std::fmax(6.0, width / 42.0);
    double text_bottom = page.frame_bottom - inset;
    int line_count = int((text_bottom - page.text_top) / page.pitch);

    Random random;
    double gap = width * 0.011;
    int left_in_paragraph = 0;
    bool heading = true;
    for (int i = 0; i < line_count; ++i) {
        Line line;
        double line_top = page.text_top + i * page.pitch;
        if (heading) {
            line.top = line_top + page.pitch * 0.15;
            line.bottom = line_top + page.pitch * 0.8;
        } else {
            line.top = line_top + page.pitch * 0.3;
            line.bottom = line_top + page.pitch * 0.72;
        }
        if (!heading && left_in_paragraph == 0) {
            // A blank line between paragraphs, then a new paragraph of 3 to 9 lines.
            left_in_paragraph = 3 + int(random.next() * 7);
            page.lines.push_back(line);
            continue;
        }
        double end = text_right;
        if (heading) {
            end = text_left + (text_right - text_left) * 0.55;
        } else if (left_in_paragraph == 1) {
            end = text_left + (text_right - text_left) * random.between(0.2, 0.8);
        }
        double x = text_left +
                   ((!heading && left_in_paragraph > 0 && page.lines.size() > 0 && page.lines.back().words.empty())
                        ? width * 0.03  // indented first line
                        : 0.0);
        while (true) {
            double length = width * random.between(0.018, 0.1);
            if (x + length > end) break;
            line.words.push_back({x, x + length});
            x += length + gap;
        }
        page.lines.push_back(line);
        if (heading) {
            heading = false;
        } else {
            --left_in_paragraph;
        }
    }
    return page;
}

// True where the page has ink at page point (u, v).
bool ink_at(const Page& page, double u, double v) {
    if (u >= page.frame_left && u < page.frame_right && v >= page.frame_top && v < page.frame_bottom) {
        double w = page.frame_width;
        if (u < page.frame_left + w || u >= page.frame_right - w || v < page.frame_top + w ||
            v >= page.frame_bottom - w)
            return true;
    } else {
        return false;
    }
    double row = std::floor((v - page.text_top) / page.pitch);
    if (row < 0 || row >= double(page.lines.size())) return false;
    const Line& line = page.lines[size_t(row)];
    if (v < line.top || v >= line.bottom) return false;
    // The last word that starts at or before u.
    size_t low = 0, high = line.words.size();
    while (low < high) {
        size_t middle = (low + high) / 2;
        if (line.words[middle].left <= u) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return low > 0 && u < line.words[low - 1].right;
}

// A small, fixed grain of the paper.
int grain(uint32_t x, uint32_t y) {
    uint32_t h = x * 0x8DA6B343u ^ y * 0xD8163841u;
    h ^= h >> 15;
    h *= 0x2C1B3C6Du;
    h ^= h >> 12;
    return int(h % 7) - 3;
}

bool parse_long(const char* text, long* out) {
    char* end = nullptr;
    errno = 0;
    long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0') return false;
    *out = value;
    return true;
}

bool parse_angle(const char* text, double* out) {
    char* end = nullptr;
    errno = 0;
    double value = strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(value) || std::fabs(value) > MAX_ANGLE)
        return false;
    *out = value;
    return true;
}

void put16(unsigned char* at, uint32_t value) {
    at[0] = (unsigned char)(value & 0xFF);
    at[1] = (unsigned char)((value >> 8) & 0xFF);
}

void put32(unsigned char* at, uint32_t value) {
    put16(at, value & 0xFFFF);
    put16(at + 2, value >> 16);
}

int usage() {
    fprintf(stderr,
            "usage: make_sample OUTPUT [WIDTH HEIGHT [ROTATION [SHEAR]]]\n"
            "  WIDTH, HEIGHT in pixels (%ld to %ld; default 1240 1754, A4 at 150 dpi; 4960 7016 for 600 dpi)\n"
            "  ROTATION, SHEAR in degrees (at most %g either way; default 1.5 and 0.4)\n",
            MIN_SIDE, MAX_SIDE, MAX_ANGLE);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4 && argc != 5 && argc != 6) return usage();
    const char* output = argv[1];
    long width = 1240, height = 1754;
    double rotation = 1.5, shear = 0.4;
    if (argc >= 4 && (!parse_long(argv[2], &width) || !parse_long(argv[3], &height))) return usage();
    if (argc >= 5 && !parse_angle(argv[4], &rotation)) return usage();
    if (argc >= 6 && !parse_angle(argv[5], &shear)) return usage();
    if (width < MIN_SIDE || width > MAX_SIDE || height < MIN_SIDE || height > MAX_SIDE) return usage();
    uint64_t stride = (uint64_t(width) * 3 + 3) / 4 * 4;
    uint64_t pixel_bytes = stride * uint64_t(height);
    if (pixel_bytes > MAX_PIXEL_BYTES) {
        fprintf(stderr, "make_sample: %ld x %ld is too large for a BMP file\n", width, height);
        return 2;
    }

    unsigned char header[54] = {0};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, uint32_t(54 + pixel_bytes));  // bfSize
    put32(header + 10, 54);                         // bfOffBits
    put32(header + 14, 40);                         // biSize
    put32(header + 18, uint32_t(width));
    put32(header + 22, uint32_t(height));  // positive: bottom-up rows
    put16(header + 26, 1);                 // planes
    put16(header + 28, 24);                // bits per pixel
    put32(header + 30, 0);                 // BI_RGB, uncompressed
    put32(header + 34, uint32_t(pixel_bytes));
    uint32_t pixels_per_metre = uint32_t(std::lround(double(width) / 0.210));  // as if A4 wide
    put32(header + 38, pixels_per_metre);
    put32(header + 42, pixels_per_metre);

    FILE* file = fopen(output, "wb");
    if (!file) {
        fprintf(stderr, "make_sample: cannot create %s: %s\n", output, strerror(errno));
        return 1;
    }
    static char file_buffer[1 << 20];
    setvbuf(file, file_buffer, _IOFBF, sizeof file_buffer);
    bool ok = fwrite(header, 1, sizeof header, file) == sizeof header;

    Page page = make_page(double(width), double(height));
    // Image space: pixel centres at (x + 0.5, y + 0.5), y down, origin top-left. The page is
    // turned about the image centre: image = R(rotation) * S(shear) * page, so each image
    // point is taken back to the page by the inverse, S(-shear) * R(-rotation).
    double a = rotation * PI / 180.0, t = std::tan(shear * PI / 180.0);
    double ca = std::cos(a), sa = std::sin(a);
    double cx = width / 2.0, cy = height / 2.0;
    // Page steps per image step in x, for a half-pixel subsample step.
    double du_dx = (ca - t * -sa) * 0.5, dv_dx = -sa * 0.5;

    std::vector<unsigned char> row((size_t)stride, 0);
    std::vector<int> coverage((size_t)width);
    for (long file_row = 0; ok && file_row < height; ++file_row) {
        long y = height - 1 - file_row;  // bottom-up
        std::fill(coverage.begin(), coverage.end(), 0);
        for (int sub_y = 0; sub_y < 2; ++sub_y) {
            // Image point of the first subsample of this sub-row, relative to the centre.
            double dx = 0.25 - cx, dy = y + 0.25 + 0.5 * sub_y - cy;
            // R(-rotation), then S(-shear), then back to page coordinates.
            double ru = ca * dx + sa * dy, rv = -sa * dx + ca * dy;
            double u = ru - t * rv + cx, v = rv + cy;
            for (long x = 0; x < width; ++x) {
                coverage[size_t(x)] += ink_at(page, u, v);
                u += du_dx;
                v += dv_dx;
                coverage[size_t(x)] += ink_at(page, u, v);
                u += du_dx;
                v += dv_dx;
            }
        }
        for (long x = 0; x < width; ++x) {
            int c = coverage[size_t(x)];
            int noise = grain(uint32_t(x), uint32_t(y));
            for (int k = 0; k < 3; ++k) {
                int value = (PAPER[k] * (4 - c) + INK[k] * c) / 4 + noise;
                row[size_t(x) * 3 + size_t(k)] = (unsigned char)(value < 0 ? 0 : value > 255 ? 255 : value);
            }
        }
        ok = fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    if (fclose(file) != 0) ok = false;
    if (!ok) {
        fprintf(stderr, "make_sample: cannot write %s: %s\n", output, strerror(errno));
        unlink(output);
        return 1;
    }
    return 0;
}
