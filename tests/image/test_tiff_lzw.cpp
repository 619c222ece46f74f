// The LZW strips of a copy: byte for byte what libtiff writes for the same rows, whatever the
// table does (fills and starts again, slips in its ratio and starts again), and read back by
// libtiff to the same rows.
#include "image/codec/tiff_lzw.h"
#include "tiff_tags.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

struct Rows {
    const char* what;
    uint32_t width, height;
    int channels, depth;
    bool predictor;
    std::vector<uint8_t> bytes;  // height rows of width * channels samples
};

size_t row_bytes(const Rows& r) { return (size_t)r.width * r.channels * (r.depth / 8); }

// Rows of several kinds: noise fills the table many times over, a constant strip makes long
// strings, a photo-like gradient with noise lets the ratio slip after a while, text-like
// rows of paper and ink repeat; paper then noise makes the ratio slip.
std::vector<Rows> cases() {
    std::vector<Rows> all;
    std::mt19937 random(7);
    auto make = [&](const char* what, uint32_t width, uint32_t height, int channels, int depth, bool predictor,
                    int kind) {
        Rows r{what, width, height, channels, depth, predictor, {}};
        r.bytes.resize(row_bytes(r) * height);
        const size_t samples = (size_t)width * channels;
        for (uint32_t y = 0; y < height; ++y)
            for (size_t i = 0; i < samples; ++i) {
                const uint32_t x = (uint32_t)(i / channels);
                uint32_t v = 0;
                if (kind == 0) v = random();
                if (kind == 1) v = 0xC8C8;
                if (kind == 2) v = (x * 3 + y * 5 + (i % channels) * 40) * 97 + random() % 9 * 300;
                if (kind == 3) v = (x / 7 + y / 11) % 5 == 0 && random() % 4 != 0 ? 0x2020 : 0xF0F0;
                if (kind == 4) v = (uint32_t)(x * 0x10000 / width) * (y < height / 2 ? 1 : 3) + (random() % 2048);
                if (kind == 5) v = y < height / 2 ? 0x8080 : random();
                if (depth == 16) ((uint16_t*)r.bytes.data())[y * samples + i] = (uint16_t)v;
                else r.bytes[y * samples + i] = (uint8_t)(v >> 8);
            }
        all.push_back(std::move(r));
    };
    make("one byte", 1, 1, 1, 8, false, 0);
    make("two bytes", 2, 1, 1, 8, false, 2);
    make("noise, one row", 2480, 1, 3, 8, true, 0);
    make("noise, many rows", 2480, 40, 3, 8, false, 0);
    make("constant", 4000, 30, 3, 8, true, 1);
    make("gradient", 2480, 60, 3, 8, true, 2);
    make("gradient, no predictor", 2480, 60, 3, 8, false, 2);
    make("text", 5000, 80, 1, 8, true, 3);
    make("text with alpha", 1000, 50, 4, 8, true, 3);
    make("ramps with noise", 3000, 120, 3, 8, true, 4);
    make("paper, then noise", 3000, 40, 3, 8, false, 5);
    make("16 bits", 1500, 20, 3, 16, true, 2);
    make("16 bits of noise", 1500, 10, 1, 16, true, 0);
    return all;
}

// libtiff's strip of the rows, through a file of one strip.
std::vector<uint8_t> libtiff_strip(const Rows& r, const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    set_lzw_tags(tiff, r.width, r.height, r.depth, r.channels, r.predictor, r.height);
    std::vector<uint8_t> rows = r.bytes;
    EXPECT_GE(TIFFWriteEncodedStrip(tiff, 0, rows.data(), (tmsize_t)rows.size()), 0);
    TIFFClose(tiff);
    tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    const uint64_t size = TIFFGetStrileByteCount(tiff, 0);
    std::vector<uint8_t> raw(size);
    EXPECT_EQ(TIFFReadRawStrip(tiff, 0, raw.data(), (tmsize_t)size), (tmsize_t)size);
    TIFFClose(tiff);
    return raw;
}

std::vector<uint8_t> our_strip(const Rows& r, TiffLzwEncoder& lzw) {
    std::vector<uint8_t> rows = r.bytes, out;
    if (r.predictor)
        for (uint32_t y = 0; y < r.height; ++y)
            tiff_predict_row(rows.data() + y * row_bytes(r), (int64_t)r.width * r.channels, r.channels, r.depth);
    lzw.encode(rows.data(), rows.size(), out);
    return out;
}

std::string scratch_file(const char* name) {
    const char* folder = getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != 0 ? folder : "/tmp") + "/zg_lzw_" + std::to_string(getpid()) +
           "_" + name;
}

TEST(TiffLzw, StripsAreLibtiffsBytes) {
    const std::string path = scratch_file("strip.tif");
    TiffLzwEncoder lzw;  // one encoder for every case: nothing of one strip stays for the next
    for (const Rows& r : cases()) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> theirs = libtiff_strip(r, path);
        const std::vector<uint8_t> ours = our_strip(r, lzw);
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(ours.size(), theirs.size());
        EXPECT_TRUE(ours == theirs);
    }
    remove(path.c_str());
}

// Our strip in a file that libtiff reads: the rows come back as they were.
TEST(TiffLzw, StripsReadBackToTheirRows) {
    const std::string path = scratch_file("back.tif");
    TiffLzwEncoder lzw;
    for (const Rows& r : cases()) {
        SCOPED_TRACE(r.what);
        const std::vector<uint8_t> strip = our_strip(r, lzw);
        TIFF* tiff = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tiff, nullptr);
        set_lzw_tags(tiff, r.width, r.height, r.depth, r.channels, r.predictor, r.height);
        ASSERT_GE(TIFFWriteRawStrip(tiff, 0, (void*)strip.data(), (tmsize_t)strip.size()), 0);
        TIFFClose(tiff);
        tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr);
        std::vector<uint8_t> back(r.bytes.size());
        EXPECT_EQ(TIFFReadEncodedStrip(tiff, 0, back.data(), (tmsize_t)back.size()), (tmsize_t)back.size());
        TIFFClose(tiff);
        EXPECT_TRUE(back == r.bytes);
    }
    remove(path.c_str());
}

}  // namespace
