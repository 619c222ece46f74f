// make_page: writes the benchmark page, an uncompressed 24-bit bottom-up BMP of a scanned
// A4 page: paper-coloured noise with dark text-like bars, written one row at a time. The
// bytes depend only on the arguments.
//
//   make_page OUTPUT [WIDTH HEIGHT]      (default 4960 x 7016, A4 at 600 dpi)

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void put16(uint8_t* at, uint16_t v) { memcpy(at, &v, 2); }
void put32(uint8_t* at, uint32_t v) { memcpy(at, &v, 4); }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 4) {
        fprintf(stderr, "usage: make_page OUTPUT [WIDTH HEIGHT]\n");
        return 2;
    }
    const long width = argc == 4 ? strtol(argv[2], nullptr, 10) : 4960;
    const long height = argc == 4 ? strtol(argv[3], nullptr, 10) : 7016;
    if (width < 1 || height < 1 || width > 40000 || height > 40000) {
        fprintf(stderr, "make_page: sides must lie in 1 .. 40000\n");
        return 2;
    }
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    put32(header + 2, (uint32_t)(54 + stride * height));
    put32(header + 10, 54);
    put32(header + 14, 40);
    put32(header + 18, (uint32_t)width);
    put32(header + 22, (uint32_t)height);
    put16(header + 26, 1);
    put16(header + 28, 24);
    put32(header + 34, (uint32_t)(stride * height));
    put32(header + 38, 23622);
    put32(header + 42, 23622);

    FILE* out = fopen(argv[1], "wb");
    if (out == nullptr) {
        perror(argv[1]);
        return 1;
    }
    fwrite(header, 1, 54, out);
    std::vector<uint8_t> row((size_t)stride, 0);
    uint32_t noise = 12345;
    const long line_pitch = height / 60 > 4 ? height / 60 : 4;
    for (long y = 0; y < height; ++y) {
        const bool text_row = (y % line_pitch) < line_pitch / 3 && y > height / 12 && y < height - height / 12;
        for (long x = 0; x < width; ++x) {
            noise = noise * 1664525u + 1013904223u;
            int base = 235 + (int)((noise >> 24) & 15) - 8;
            // Words: runs of dark columns inside the margins on text rows.
            if (text_row && x > width / 10 && x < width - width / 10 && ((x / 37 + y / line_pitch) % 5) != 0 &&
                ((noise >> 8) & 7) != 0)
                base = 30 + (int)((noise >> 16) & 31);
            row[3 * x] = (uint8_t)(base - 6);
            row[3 * x + 1] = (uint8_t)(base - 2);
            row[3 * x + 2] = (uint8_t)base;
        }
        if (fwrite(row.data(), 1, row.size(), out) != row.size()) {
            perror(argv[1]);
            return 1;
        }
    }
    if (fclose(out) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
