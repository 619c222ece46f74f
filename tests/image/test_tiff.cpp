// TIFF: copies of many strips, LZW copies of odd shapes, palettes of every depth, the library's
// messages per thread.
#include "image/codec/picture.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/render/render.h"
#include "image/render/render_channels.h"
#include "image/render/render_picture.h"
#include "image_files.h"
#include "picture_files.h"
#include "text/annotation.h"
#include "tiff_tags.h"

#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it

using namespace image_test;
using namespace picture_files;

namespace {

// ---------------------------------------------------------------- copies of many strips

// A larger TIFF, whose copy has many strips compressed side by side: each compression gives
// the samples of the plain description, in strips a reader takes one after another.
TEST_F(ImageTest, TiffCopiesOfManyStripsHoldThePlainSamples) {
    const int width = 1200, height = 200;
    struct Case {
        int compression, predictor;
        bool bilevel;
    };
    for (const Case c : {Case{COMPRESSION_LZW, PREDICTOR_HORIZONTAL, false}, Case{COMPRESSION_ADOBE_DEFLATE, 1, false},
                         Case{COMPRESSION_PACKBITS, 1, false}, Case{COMPRESSION_CCITTFAX4, 1, true},
                         Case{COMPRESSION_CCITTFAX3, 1, true}}) {
        Samples s;
        s.width = width, s.height = height, s.channels = c.bilevel ? 1 : 3, s.depth = 8, s.bilevel = c.bilevel;
        s.v.resize((size_t)width * height * s.channels);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < s.channels; ++k) {
                    const uint32_t v = (uint32_t)(wave(x / 3, y / 3, k) * 255);
                    s.at(x, y, k) = c.bilevel ? (v >= 128 ? 255 : 0) : v;
                }
        const std::string name = annotated("strips", -2.75, 0.8, "tif");
        TIFF* tiff = TIFFOpen(dir.file(name).c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, c.bilevel ? 1 : 8);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, s.channels);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, c.bilevel ? PHOTOMETRIC_MINISWHITE : PHOTOMETRIC_RGB);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, c.compression);
        if (c.predictor != 1) TIFFSetField(tiff, TIFFTAG_PREDICTOR, c.predictor);
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 16);
        std::vector<uint8_t> row((size_t)width * 3);
        for (int y = 0; y < height; ++y) {
            std::fill(row.begin(), row.end(), 0);
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < s.channels; ++k) {
                    if (c.bilevel) {
                        if (s.at(x, y, 0) < 128) row[x / 8] |= (uint8_t)(0x80 >> (x % 8));
                    } else {
                        row[3 * x + k] = (uint8_t)s.at(x, y, k);
                    }
                }
            ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
        }
        TIFFClose(tiff);
        render(dir.file(name));
        const std::string copy = dir.file("strips (gedreht).tif");
        TIFF* written = TIFFOpen(copy.c_str(), "r");
        ASSERT_NE(written, nullptr);
        uint16_t compression = 0;
        TIFFGetField(written, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(compression, c.compression);
        EXPECT_GT(TIFFNumberOfStrips(written), 1u) << c.compression;
        TIFFClose(written);
        Picture out = read_ok(copy);
        const Difference d = difference(samples_of(out), plain_straightened(s, -2.75, 0.8));
        EXPECT_EQ(d.largest, 0u) << "compression " << c.compression << ", mean difference " << d.mean;
        release_picture(out);
        dir.clear();
    }
}

// LZW copies of odd shapes, with and without the predictor: one pixel, widths that are a multiple
// of nothing, 16 bits, grey, alpha, strips that end short. libtiff reads each copy back to the
// samples of the plain description, exactly.
TEST_F(ImageTest, TiffLzwCopiesOfOddShapesReadBackExactly) {
    struct Case {
        const char* what;
        int width, height, channels, depth;
        bool predictor;
    };
    const Case cases[] = {
        {"one pixel", 1, 1, 3, 8, false},
        {"one pixel, predicted", 1, 1, 1, 16, true},
        {"one column", 1, 301, 3, 8, true},
        {"one row", 2479, 1, 3, 8, true},
        {"grey, odd", 613, 97, 1, 8, true},
        {"grey, 16 bits", 331, 211, 1, 16, true},
        {"grey and alpha", 257, 129, 2, 8, true},
        {"grey and alpha, 16 bits", 129, 67, 2, 16, true},
        {"colour, 16 bits", 997, 131, 3, 16, true},
        {"colour and alpha", 1001, 151, 4, 8, true},
        {"colour and alpha, 16 bits", 303, 89, 4, 16, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Samples s;
        s.width = c.width, s.height = c.height, s.channels = c.channels, s.depth = c.depth;
        s.v.resize((size_t)c.width * c.height * c.channels);
        const double full = c.depth == 16 ? 65535 : 255;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                for (int k = 0; k < c.channels; ++k)
                    s.at(x, y, k) = (uint32_t)(wave(x, y, k) * full) ^ (uint32_t)((x * 7 + y * 13 + k) % 5);
        const std::string name = annotated("odd", 1.75, -0.4, "tif");
        TIFF* tiff = TIFFOpen(dir.file(name).c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        set_lzw_tags(tiff, c.width, c.height, c.depth, c.channels, c.predictor, 7);
        const size_t samples = (size_t)c.width * c.channels;
        std::vector<uint8_t> row(samples * (c.depth / 8));
        for (int y = 0; y < c.height; ++y) {
            for (size_t i = 0; i < samples; ++i) {
                if (c.depth == 16) ((uint16_t*)row.data())[i] = (uint16_t)s.v[(size_t)y * samples + i];
                else row[i] = (uint8_t)s.v[(size_t)y * samples + i];
            }
            ASSERT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
        }
        TIFFClose(tiff);
        render(dir.file(name));

        TIFF* written = TIFFOpen(dir.file("odd (gedreht).tif").c_str(), "r");
        ASSERT_NE(written, nullptr);
        uint16_t compression = 0, predictor = 0, bits = 0, channels = 0;
        uint32_t width = 0, height = 0;
        TIFFGetField(written, TIFFTAG_COMPRESSION, &compression);
        TIFFGetFieldDefaulted(written, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(written, TIFFTAG_BITSPERSAMPLE, &bits);
        TIFFGetField(written, TIFFTAG_SAMPLESPERPIXEL, &channels);
        TIFFGetField(written, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(written, TIFFTAG_IMAGELENGTH, &height);
        EXPECT_EQ(compression, COMPRESSION_LZW);
        EXPECT_EQ(predictor, c.predictor ? PREDICTOR_HORIZONTAL : 1);
        ASSERT_EQ(bits, c.depth);
        ASSERT_EQ(channels, c.channels);
        ASSERT_EQ(width, (uint32_t)c.width);
        ASSERT_EQ(height, (uint32_t)c.height);
        Samples back = s;
        std::vector<uint8_t> line((size_t)TIFFScanlineSize(written));
        ASSERT_GE(line.size(), row.size());
        for (int y = 0; y < c.height; ++y) {
            ASSERT_GE(TIFFReadScanline(written, line.data(), (uint32_t)y, 0), 0) << "row " << y;
            for (size_t i = 0; i < samples; ++i)
                back.v[(size_t)y * samples + i] = c.depth == 16 ? ((const uint16_t*)line.data())[i] : line[i];
        }
        TIFFClose(written);
        const Difference d = difference(back, plain_straightened(s, 1.75, -0.4));
        EXPECT_EQ(d.largest, 0u) << "mean difference " << d.mean;
        dir.clear();
    }
}

// ---------------------------------------------------------------- palettes, and the library's messages

// A little-endian palette TIFF of 4 x 2 pixels of `bits` bits per sample, with a colour map of
// `entries` values per channel.
std::vector<uint8_t> palette_tiff(int bits, uint32_t entries) {
    std::vector<uint8_t> b = {'I', 'I', 42, 0};
    auto u16 = [&](uint32_t v) { b.push_back((uint8_t)v), b.push_back((uint8_t)(v >> 8)); };
    auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
    const uint32_t pixels_at = 8, pixel_bytes = (uint32_t)((4 * (uint64_t)bits + 7) / 8 * 2);
    const uint32_t map_at = pixels_at + pixel_bytes + (pixel_bytes & 1);
    u32(map_at + 6 * entries);
    b.resize(map_at, 0x11);
    for (uint32_t i = 0; i < 3 * entries; ++i) u16(i * 997);
    const uint32_t tags[][4] = {{256, 3, 1, 4},
                                {257, 3, 1, 2},
                                {258, 3, 1, (uint32_t)bits},
                                {259, 3, 1, 1},
                                {262, 3, 1, 3},
                                {273, 4, 1, pixels_at},
                                {277, 3, 1, 1},
                                {278, 3, 1, 2},
                                {279, 4, 1, pixel_bytes},
                                {320, 3, 3 * entries, map_at}};
    u16(sizeof tags / sizeof tags[0]);
    for (const auto& t : tags) u16(t[0]), u16(t[1]), u32(t[2]), u32(t[3]);
    u32(0);
    return b;
}

// Palette pictures of more bits than a palette picture can have, with a colour map of the full
// size or a short one: libtiff refuses them or reads them as grey (a map it cannot use is
// left out), and nothing is read beyond the map.
TEST(PalettePictures, OfManyBitsAreRefusedOrReadWithoutTheirMap) {
    struct Case {
        int bits;
        uint32_t entries;
    } cases[] = {{16, 1u << 16}, {20, 1u << 20}, {16, 256}, {24, 256}, {31, 256},
                 {32, 256},      {33, 256},      {48, 256}, {64, 16}};
    for (const Case& c : cases) {
        const std::vector<uint8_t> file = palette_tiff(c.bits, c.entries);
        Picture p;
        char message[512] = "";
        const PictureRead read = read_picture(file.data(), file.size(), p, message, sizeof message);
        if (read == PictureRead::READ) {
            EXPECT_EQ(p.width, 4) << c.bits;
            EXPECT_EQ(p.channels, 1) << c.bits;
        } else {
            EXPECT_EQ(read, PictureRead::FAILED) << c.bits;
            EXPECT_EQ(std::string(message).rfind("TIFF: ", 0), 0u) << c.bits << ": " << message;
            EXPECT_EQ(p.pixels, nullptr);
        }
        release_picture(p);
    }
    // The same layout of 8 bits is read in colour: the fixture is a palette picture.
    const std::vector<uint8_t> file = palette_tiff(8, 256);
    Picture p;
    char message[512] = "";
    ASSERT_EQ(read_picture(file.data(), file.size(), p, message, sizeof message), PictureRead::READ) << message;
    EXPECT_EQ(p.width, 4);
    EXPECT_EQ(p.channels, 3);
    release_picture(p);
}

// libtiff's words belong to the thread whose read failed: pictures damaged in different ways,
// read side by side on two threads over and over, each get the message they get alone.
TEST(TiffMessages, BelongToTheThreadWhoseReadFailed) {
    const std::vector<uint8_t> files[2] = {
        cut(tiff_file(make_samples(3, 8), TiffOptions{COMPRESSION_LZW}, damage_scratch), 0.5), palette_tiff(32, 256)};
    unlink(damage_scratch.c_str());
    std::string alone[2];
    for (int k = 0; k < 2; ++k) {
        Picture p;
        char message[512] = "";
        ASSERT_EQ(read_picture(files[k].data(), files[k].size(), p, message, sizeof message), PictureRead::FAILED);
        alone[k] = message;
    }
    ASSERT_NE(alone[0], alone[1]);
    std::atomic<int> wrong[2] = {{0}, {0}};
    auto reads = [&](int k) {
        for (int i = 0; i < 3000; ++i) {
            Picture p;
            char message[512] = "";
            read_picture(files[k].data(), files[k].size(), p, message, sizeof message);
            if (alone[k] != message) wrong[k].fetch_add(1);
        }
    };
    std::thread other(reads, 1);
    reads(0);
    other.join();
    EXPECT_EQ(wrong[0].load(), 0) << alone[0];
    EXPECT_EQ(wrong[1].load(), 0) << alone[1];
}

}  // namespace
