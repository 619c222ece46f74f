// PNG copies whose image data is deflated in several bands side by side: the bands make one
// whole zlib stream with its checksum, which libpng reads back to the very samples written,
// whatever the bands hold (noise that does not shrink, a constant, a page-like mix) and however
// many there are.
#include "image/codec/picture.h"

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct Case {
    const char* what;
    int32_t width, height;
    int channels, depth;
    bool bilevel;
    int kind;  // 0 noise, 1 constant, 2 paper and ink with a little noise
};

Picture make(const Case& c) {
    Picture p;
    p.format = PictureFormat::PNG;
    p.width = c.width, p.height = c.height, p.channels = c.channels, p.depth = c.depth, p.bilevel = c.bilevel;
    p.dpi_x = p.dpi_y = 300;
    char message[256];
    EXPECT_TRUE(allocate_pixels(p, message, sizeof message)) << message;
    std::mt19937 random(11);
    const int64_t samples = (int64_t)c.width * c.channels;
    for (int32_t y = 0; y < c.height; ++y) {
        uint8_t* row = p.row(y);
        for (int64_t i = 0; i < samples; ++i) {
            const int32_t x = (int32_t)(i / c.channels);
            uint32_t v = 0;
            if (c.kind == 0) v = random();
            if (c.kind == 1) v = 0xE1E1;
            if (c.kind == 2) v = ((x / 9 + y / 13) % 7 == 0 ? 0x3030 : 0xEAEA) + random() % 0x600;
            if (c.bilevel) v = v >= 0x8000 ? 0xFFFF : 0;
            if (c.depth == 16) ((uint16_t*)row)[i] = (uint16_t)v;
            else row[i] = (uint8_t)(v >> 8);
        }
    }
    return p;
}

const uint8_t* row_of(void* context, int32_t y) { return ((const Picture*)context)->row(y); }

uint32_t big32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The image data of a PNG file, its IDAT chunks' bytes one after another.
std::vector<uint8_t> image_data(const std::vector<uint8_t>& file) {
    std::vector<uint8_t> data;
    for (size_t at = 8; at + 12 <= file.size();) {
        const uint32_t length = big32(&file[at]);
        if (memcmp(&file[at + 4], "IDAT", 4) == 0) data.insert(data.end(), &file[at + 8], &file[at + 8] + length);
        at += 12 + (size_t)length;
    }
    return data;
}

// zlib's inflate over the whole stream, to its end: the end is only reached when the stream is
// whole and its Adler-32 is right. The bytes it makes, or an empty vector.
std::vector<uint8_t> inflate_all(const std::vector<uint8_t>& data, size_t expected) {
    std::vector<uint8_t> out(expected + 1);
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return {};
    z.next_in = (Bytef*)data.data();
    z.avail_in = (uInt)data.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    const int result = inflate(&z, Z_FINISH);
    out.resize(z.total_out);
    inflateEnd(&z);
    return result == Z_STREAM_END && z.avail_in == 0 ? out : std::vector<uint8_t>();
}

TEST(PngBands, ReadBackToTheSamplesWritten) {
    // A band is 4 MiB of filtered rows: one band, two, and many.
    const Case cases[] = {
        {"small colour", 300, 200, 3, 8, false, 2},
        {"two bands of noise", 1500, 1000, 3, 8, false, 0},
        {"a page of colour", 2480, 3508, 3, 8, false, 2},
        {"a constant page", 2480, 3508, 3, 8, false, 1},
        {"grey and alpha of 16 bits", 1800, 1400, 2, 16, false, 2},
        {"colour and alpha, noise", 1600, 1700, 4, 8, false, 0},
        {"black and white", 9000, 9000, 1, 8, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Picture p = make(c);
        std::vector<uint8_t> file;
        char message[512] = "";
        ASSERT_EQ(write_picture(p, row_of, &p, file, message, sizeof message), PictureWrite::WRITTEN) << message;

        // One zlib stream to its end, checksum and all, of a filter byte and the row's bytes a row.
        const size_t row_bytes = c.bilevel ? ((size_t)c.width + 7) / 8 : (size_t)c.width * c.channels * c.depth / 8;
        EXPECT_EQ(inflate_all(image_data(file), (row_bytes + 1) * c.height).size(), (row_bytes + 1) * c.height);

        // libpng's own simplified reader.
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
        EXPECT_EQ((int32_t)image.width, c.width);
        EXPECT_EQ((int32_t)image.height, c.height);
        image.format = c.channels == 1 ? PNG_FORMAT_GRAY : PNG_FORMAT_RGBA;
        if (c.depth == 16) image.format |= PNG_FORMAT_FLAG_LINEAR;
        std::vector<uint8_t> back(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, back.data(), 0, nullptr)) << image.message;

        // And our reader: the samples as written.
        Picture read;
        ASSERT_EQ(read_picture(file.data(), file.size(), read, message, sizeof message), PictureRead::READ) << message;
        ASSERT_EQ(read.channels, p.channels);
        ASSERT_EQ(read.depth, p.depth);
        bool same = true;
        for (int32_t y = 0; y < c.height && same; ++y) same = memcmp(read.row(y), p.row(y), (size_t)p.stride) == 0;
        EXPECT_TRUE(same);
        release_picture(read);
        release_picture(p);
    }
}

}  // namespace
