// What the JPEG reader takes from a file's header: the quality its luminance table shows, the
// JFIF resolution, progressive mode, the ICC profile put together from its chunks, and the EXIF
// block with its orientation, as libjpeg writes them.
#include "image/codec/picture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it

namespace {

// A 16 x 8 colour JPEG of a gradient, written by libjpeg: set_up changes the parameters,
// markers writes markers of its own after the header.
std::vector<uint8_t> jpeg_file(const std::function<void(jpeg_compress_struct&)>& set_up,
                               const std::function<void(jpeg_compress_struct&)>& markers) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = 16;
    c.image_height = 8;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    if (set_up) set_up(c);
    jpeg_start_compress(&c, TRUE);
    if (markers) markers(c);
    uint8_t row[16 * 3];
    while (c.next_scanline < c.image_height) {
        for (int i = 0; i < 16 * 3; ++i) row[i] = (uint8_t)(i * 5 + c.next_scanline * 20);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> file(out, out + size);
    free(out);
    return file;
}

std::vector<uint8_t> noise(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = 5;
    for (uint8_t& b : bytes) b = (uint8_t)((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

// An APP2 chunk of an ICC profile: sequence number, count, then the chunk's bytes.
void icc_chunk(jpeg_compress_struct& c, int sequence, int count, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> data = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, (uint8_t)sequence, (uint8_t)count};
    data.insert(data.end(), bytes.begin(), bytes.end());
    jpeg_write_marker(&c, JPEG_APP0 + 2, data.data(), (unsigned)data.size());
}

// An EXIF block in Intel byte order whose first directory holds the orientation: the value's
// place in the block is 6 (the "Exif\0\0") + 8 (the TIFF header) + 2 (the count) + 8.
std::vector<uint8_t> exif_block(int orientation) {
    return {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0,
            (uint8_t)orientation, 0, 0, 0, 0, 0, 0, 0};
}

struct HeaderCase {
    const char* what;
    std::function<void(jpeg_compress_struct&)> set_up;
    std::function<void(jpeg_compress_struct&)> markers;
    int quality;
    bool progressive;
    double dpi_x, dpi_y;
    std::vector<uint8_t> icc;
    int orientation_at;  // where the orientation is in the EXIF block, -1: no EXIF block
    bool turned;         // the picture comes turned by a quarter (8 x 16)
};

TEST(JpegHeader, TheReaderTakesWhatTheHeaderSays) {
    const std::vector<uint8_t> profile = noise(150000);  // three chunks
    const std::vector<uint8_t> small = noise(1000);
    const std::vector<uint8_t> none;
    const auto quality = [](int q) { return [q](jpeg_compress_struct& c) { jpeg_set_quality(&c, q, TRUE); }; };
    const HeaderCase cases[] = {
        {"quality 37", quality(37), nullptr, 37, false, 0, 0, none, -1, false},
        {"quality 90, progressive", [](jpeg_compress_struct& c) {
             jpeg_set_quality(&c, 90, TRUE);
             jpeg_simple_progression(&c);
         }, nullptr, 90, true, 0, 0, none, -1, false},
        {"dots per inch", [](jpeg_compress_struct& c) {
             c.density_unit = 1, c.X_density = 300, c.Y_density = 150;
         }, nullptr, 75, false, 300, 150, none, -1, false},
        {"dots per centimetre", [](jpeg_compress_struct& c) {
             c.density_unit = 2, c.X_density = 118, c.Y_density = 236;
         }, nullptr, 75, false, 118 * 2.54, 236 * 2.54, none, -1, false},
        {"an aspect ratio only", [](jpeg_compress_struct& c) {
             c.density_unit = 0, c.X_density = 2, c.Y_density = 1;
         }, nullptr, 75, false, 0, 0, none, -1, false},
        {"no JFIF marker", [](jpeg_compress_struct& c) {
             c.write_JFIF_header = FALSE, c.density_unit = 1, c.X_density = 300, c.Y_density = 300;
         }, nullptr, 75, false, 0, 0, none, -1, false},
        {"a profile in three chunks", nullptr, [&](jpeg_compress_struct& c) {
             jpeg_write_icc_profile(&c, profile.data(), (unsigned)profile.size());
         }, 75, false, 0, 0, profile, -1, false},
        {"a profile's chunks out of order", nullptr, [&](jpeg_compress_struct& c) {
             icc_chunk(c, 2, 2, std::vector<uint8_t>(small.begin() + 500, small.end()));
             icc_chunk(c, 1, 2, std::vector<uint8_t>(small.begin(), small.begin() + 500));
         }, 75, false, 0, 0, small, -1, false},
        {"a profile with a chunk missing", nullptr, [&](jpeg_compress_struct& c) {
             icc_chunk(c, 1, 3, small);
             icc_chunk(c, 3, 3, small);
         }, 75, false, 0, 0, none, -1, false},
        {"EXIF turned a quarter", nullptr, [](jpeg_compress_struct& c) {
             const std::vector<uint8_t> exif = exif_block(6);
             jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
         }, 75, false, 0, 0, none, 24, true},
        {"EXIF after an XMP block", nullptr, [](jpeg_compress_struct& c) {
             const char xmp[] = "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>";
             jpeg_write_marker(&c, JPEG_APP0 + 1, (const JOCTET*)xmp, sizeof xmp);
             const std::vector<uint8_t> exif = exif_block(8);
             jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
         }, 75, false, 0, 0, none, 24, true},
        {"EXIF upright", nullptr, [](jpeg_compress_struct& c) {
             const std::vector<uint8_t> exif = exif_block(1);
             jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
         }, 75, false, 0, 0, none, 24, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = jpeg_file(c.set_up, c.markers);
        Picture p;
        char message[256] = "";
        ASSERT_EQ(read_picture(file.data(), file.size(), p, message, sizeof message), PictureRead::READ) << message;
        EXPECT_EQ(p.format, PictureFormat::JPEG);
        EXPECT_EQ(p.kind.jpeg_quality, c.quality);
        EXPECT_EQ(p.kind.jpeg_progressive, c.progressive);
        EXPECT_NEAR(p.dpi_x, c.dpi_x, 1e-9);
        EXPECT_NEAR(p.dpi_y, c.dpi_y, 1e-9);
        EXPECT_EQ(p.icc, c.icc);
        EXPECT_EQ(p.kind.jpeg_orientation_at, c.orientation_at);
        if (c.orientation_at >= 0) {
            ASSERT_GT(p.kind.jpeg_exif.size(), (size_t)c.orientation_at);
            EXPECT_EQ(memcmp(p.kind.jpeg_exif.data(), "Exif\0\0", 6), 0);
        } else {
            EXPECT_TRUE(p.kind.jpeg_exif.empty());
        }
        EXPECT_EQ(p.width, c.turned ? 8 : 16);
        EXPECT_EQ(p.height, c.turned ? 16 : 8);
        free(p.pixels);
    }
}

}  // namespace
