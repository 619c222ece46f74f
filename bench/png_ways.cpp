// Ways of writing a page as a PNG, in turns in one process: the program's writer (the image data
// filtered by its left neighbour and deflated by ISA-L at level 2 in bands on several threads,
// the bands' raw streams laid one after another in one zlib stream), libpng's own row writer at
// zlib levels 1, 3 and 6 with the same filter, and libdeflate at level 1 over the whole image
// data in one call. Every copy is read back and its pixels compared with the page's. Prints per
// way the median time, its spread (smallest and largest), the median of the rounds' ratios to the
// program's writer, and the file's size.
//
//   png_ways PAGE.bmp [ROUNDS]      (PAGE from tools/make_page)
#include "image/codec/picture.h"
#include "image/workers.h"

#include <libdeflate.h>
#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

const uint8_t* rows_of(void* context, int32_t file_row) { return ((const Picture*)context)->row(file_row); }

void append(png_structp png, png_bytep bytes, png_size_t size) {
    auto* out = (std::vector<uint8_t>*)png_get_io_ptr(png);
    out->insert(out->end(), bytes, bytes + size);
}
void no_flush(png_structp) {}
void failed(png_structp png, png_const_charp text) {
    fprintf(stderr, "libpng: %s\n", text);
    png_longjmp(png, 1);
}

// The header chunks as the program's writer puts them: the same IHDR and pHYs.
void start(png_structp png, png_infop info, const Picture& p) {
    png_set_IHDR(png, info, (png_uint_32)p.width, (png_uint_32)p.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_pHYs(png, info, 23622, 23622, PNG_RESOLUTION_METER);
    png_write_info(png, info);
}

// libpng's row writer: every row given to png_write_row, deflated by libpng's zlib stream.
bool libpng_rows(const Picture& p, int level, std::vector<uint8_t>& out) {
    out.clear();
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failed, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append, no_flush);
    png_set_compression_level(png, level);
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
    start(png, info, p);
    for (int32_t y = 0; y < p.height; ++y) png_write_row(png, p.row(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

// libdeflate over the whole filtered image data at once, written as one IDAT chunk.
bool libdeflate_whole(const Picture& p, std::vector<uint8_t>& out) {
    out.clear();
    const size_t row_bytes = (size_t)p.width * 3, line = row_bytes + 1;
    std::vector<uint8_t> filtered(line * (size_t)p.height);
    for (int32_t y = 0; y < p.height; ++y) {
        uint8_t* f = filtered.data() + line * (size_t)y;
        const uint8_t* row = p.row(y);
        f[0] = 1;
        f[1] = row[0], f[2] = row[1], f[3] = row[2];
        for (size_t i = 3; i < row_bytes; ++i) f[1 + i] = (uint8_t)(row[i] - row[i - 3]);
    }
    libdeflate_compressor* c = libdeflate_alloc_compressor(1);
    if (c == nullptr) return false;
    std::vector<uint8_t> deflated(libdeflate_zlib_compress_bound(c, filtered.size()));
    const size_t size = libdeflate_zlib_compress(c, filtered.data(), filtered.size(), deflated.data(), deflated.size());
    libdeflate_free_compressor(c);
    if (size == 0) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, failed, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, &out, append, no_flush);
    start(png, info, p);
    png_write_chunk(png, (png_const_bytep) "IDAT", deflated.data(), size);
    png_write_chunk(png, (png_const_bytep) "IEND", nullptr, 0);
    png_destroy_write_struct(&png, &info);
    return true;
}

bool ours(const Picture& p, std::vector<uint8_t>& out) {
    char message[256];
    return write_picture(p, rows_of, (void*)&p, out, message, sizeof message) == PictureWrite::WRITTEN;
}

// Whether the copy decodes to the page's pixels.
bool same_pixels(const Picture& page, const std::vector<uint8_t>& file) {
    Picture back;
    char message[256];
    if (read_picture(file.data(), file.size(), back, message, sizeof message) != PictureRead::READ) return false;
    bool same = back.width == page.width && back.height == page.height && back.channels == 3 && back.depth == 8;
    for (int32_t y = 0; same && y < page.height; ++y)
        same = memcmp(back.row(y), page.row(y), (size_t)page.width * 3) == 0;
    free(back.pixels);
    return same;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        fprintf(stderr, "usage: png_ways PAGE.bmp [ROUNDS]\n");
        return 2;
    }
    const int rounds = argc == 3 ? atoi(argv[2]) : 9;
    Picture page;
    char message[256];
    if (read_picture_file(argv[1], page, message, sizeof message) != PictureRead::READ) {
        fprintf(stderr, "png_ways: %s\n", message);
        return 1;
    }
    // The writers take rows top first: the page's rows turned over into a picture of its own.
    Picture p = page;
    p.pixels = nullptr;
    if (!allocate_pixels(p, message, sizeof message)) return 1;
    for (int32_t y = 0; y < page.height; ++y)
        memcpy(p.row(y), page.row(page.bottom_up ? page.height - 1 - y : y), (size_t)page.width * 3);
    p.bottom_up = false;
    p.format = PictureFormat::PNG;
    p.dpi_x = p.dpi_y = 600;
    free(page.pixels);
    page.pixels = nullptr;

    struct Way {
        const char* name;
        std::function<bool(std::vector<uint8_t>&)> write;
        std::vector<uint8_t> out;
        std::vector<double> times;
        std::vector<double> ratios;
    } ways[] = {
        {"the program's writer (ISA-L level 2, bands on threads)",
         [&](std::vector<uint8_t>& o) { return ours(p, o); },
         {},
         {},
         {}},
        {"libpng rows, zlib level 1", [&](std::vector<uint8_t>& o) { return libpng_rows(p, 1, o); }, {}, {}, {}},
        {"libpng rows, zlib level 3", [&](std::vector<uint8_t>& o) { return libpng_rows(p, 3, o); }, {}, {}, {}},
        {"libpng rows, zlib level 6", [&](std::vector<uint8_t>& o) { return libpng_rows(p, 6, o); }, {}, {}, {}},
        {"libdeflate level 1, whole image",
         [&](std::vector<uint8_t>& o) { return libdeflate_whole(p, o); },
         {},
         {},
         {}},
    };
    const int n = (int)(sizeof ways / sizeof ways[0]);
    for (Way& w : ways) {
        if (!w.write(w.out) || !same_pixels(p, w.out)) {
            fprintf(stderr, "png_ways: %s wrote no copy of the page's pixels\n", w.name);
            return 1;
        }
    }
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> t(n);
        for (int k = 0; k < n; ++k) {
            Way& w = ways[(k + round) % n];
            const auto begin = std::chrono::steady_clock::now();
            if (!w.write(w.out)) return 1;
            t[(k + round) % n] =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count();
        }
        for (int k = 0; k < n; ++k) {
            ways[k].times.push_back(t[k]);
            ways[k].ratios.push_back(t[k] / t[0]);
        }
    }
    printf("PNG of %d x %d pixels, %d rounds, %d workers\n\n", p.width, p.height, rounds, render_workers());
    printf("| way | ms | ratio to the program's writer | bytes |\n|---|---:|---:|---:|\n");
    for (Way& w : ways) {
        printf("| %s | %.1f (%.1f\xE2\x80\x93%.1f) | %.2f | %zu |\n", w.name, median(w.times),
               *std::min_element(w.times.begin(), w.times.end()), *std::max_element(w.times.begin(), w.times.end()),
               median(w.ratios), w.out.size());
    }
    free(p.pixels);
    return 0;
}
