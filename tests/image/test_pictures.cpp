// Pictures of every format and kind: each read back, reviewed and straightened, and compared
// with what the 24-bit BMP path makes of the same pixels; the copies written as they come;
// damaged files of each format; pictures read from their file; the copy's names for every
// extension. What one format alone does is in test_jpeg.cpp and test_tiff.cpp.
#include "image/codec/picture.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/render/render.h"
#include "image/render/render_channels.h"
#include "image/render/render_picture.h"
#include "image_files.h"
#include "picture_files.h"
#include "text/annotation.h"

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

Samples bilevel_samples() {
    Samples s = make_samples(1, 8, [](uint32_t v, int) { return v >= 128 ? 255u : 0u; });
    s.bilevel = true;
    return s;
}

// ---------------------------------------------------------------- files made with the libraries

void png_to_vector(png_structp png, png_bytep data, png_size_t n) {
    auto* out = (std::vector<uint8_t>*)png_get_io_ptr(png);
    out->insert(out->end(), data, data + n);
}

struct PngOptions {
    int bit_depth;
    bool interlace = false;
    bool palette = false;  // indices in channel 0, palette below
    std::vector<png_color> colours = {};
    bool with_metadata = false;
};

std::vector<uint8_t> png_file(const Samples& s, const PngOptions& o) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        ADD_FAILURE() << "libpng refused the test picture";
        return {};
    }
    png_set_write_fn(png, &out, png_to_vector, nullptr);
    const int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                          PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, W, H, o.bit_depth, o.palette ? PNG_COLOR_TYPE_PALETTE : types[s.channels],
                 o.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, 0, 0);
    if (o.palette) png_set_PLTE(png, info, o.colours.data(), (int)o.colours.size());
    if (o.with_metadata) {
        png_set_pHYs(png, info, 11811, 11811, PNG_RESOLUTION_METER);  // 300 dpi
        const std::vector<uint8_t> icc = make_icc(s.channels <= 2);
        png_set_iCCP(png, info, "test", 0, icc.data(), (png_uint_32)icc.size());
    }
    png_write_info(png, info);
    std::vector<std::vector<uint8_t>> rows(H);
    std::vector<png_bytep> pointers(H);
    const int samples = o.palette ? 1 : s.channels;
    for (int y = 0; y < H; ++y) {
        std::vector<uint8_t>& row = rows[y];
        row.assign((size_t)W * samples * 2 + 8, 0);
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < samples; ++k) {
                const uint32_t v = o.palette ? s.at(x, y, 3) : s.at(x, y, k);  // indices ride in a fourth channel
                const int i = x * samples + k;
                if (o.bit_depth == 16) row[2 * i] = (uint8_t)(v >> 8), row[2 * i + 1] = (uint8_t)v;
                else if (o.bit_depth == 8) row[i] = (uint8_t)v;
                else {
                    const uint32_t packed = o.palette ? v : v >> (8 - o.bit_depth);
                    row[i * o.bit_depth / 8] |= (uint8_t)(packed << (8 - o.bit_depth - (i * o.bit_depth) % 8));
                }
            }
        pointers[y] = row.data();
    }
    png_write_image(png, pointers.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// What libtiff's RGBA reading makes of a colour TIFF.
Samples tiff_decoded(const std::vector<uint8_t>& file, const std::string& path) {
    write_file(path, file);
    Samples s = make_samples(3, 8);
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    std::vector<uint32_t> rgba((size_t)W * H);
    EXPECT_TRUE(tiff != nullptr && TIFFReadRGBAImageOriented(tiff, W, H, rgba.data(), ORIENTATION_TOPLEFT, 0));
    if (tiff != nullptr) TIFFClose(tiff);
    unlink(path.c_str());
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t v = rgba[(size_t)y * W + x];
            s.at(x, y, 0) = TIFFGetR(v), s.at(x, y, 1) = TIFFGetG(v), s.at(x, y, 2) = TIFFGetB(v);
        }
    return s;
}

// The palette TIFF's samples: an index in a fourth channel, its colours in the first three.
Samples tiff_palette_samples() {
    Samples s = make_samples(4, 8, [](uint32_t v, int) { return v; });
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t index = s.at(x, y, 0);
            s.at(x, y, 3) = index;
            for (int k = 0; k < 3; ++k) s.at(x, y, k) = (index * (k + 1) * 37) & 255;
        }
    return s;
}

std::vector<uint8_t> pnm_file(const Samples& s, int type, int maxval) {
    std::string header = "P" + std::to_string(type) + "\n# made by the test\n" + std::to_string(W) + " " +
                         std::to_string(H) + "\n";
    if (type != 1 && type != 4) header += std::to_string(maxval) + "\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    for (int y = 0; y < H; ++y) {
        std::vector<uint8_t> packed((W + 7) / 8, 0);
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < s.channels; ++k) {
                const uint32_t v = s.at(x, y, k);
                if (type == 1) out.push_back(v < 128 ? '1' : '0'), out.push_back(' ');
                else if (type == 4) packed[x / 8] |= (uint8_t)(v < 128 ? 0x80 >> (x % 8) : 0);
                else if (type <= 3) {
                    const std::string text = std::to_string(v) + " ";
                    out.insert(out.end(), text.begin(), text.end());
                } else if (maxval > 255) out.push_back((uint8_t)(v >> 8)), out.push_back((uint8_t)v);
                else out.push_back((uint8_t)v);
            }
        if (type == 4) out.insert(out.end(), packed.begin(), packed.end());
        if (type <= 3) out.push_back('\n');
    }
    return out;
}

// BMP of a given kind, byte by byte.
struct BmpOptions {
    int bits = 24;
    uint32_t info = 40;
    uint32_t compression = 0;
    bool top_down = false;
    uint32_t gap = 0;                                  // bytes between palette and pixels
    std::vector<uint32_t> masks = {};                  // written after the 40 bytes or inside a larger header
    std::vector<std::array<uint8_t, 3>> palette = {};  // R, G, B
    bool with_profile = false;
};

std::vector<uint8_t> bmp_file(const Samples& s, const BmpOptions& o) {
    std::vector<uint8_t> b(14 + o.info, 0);
    auto put = [&](size_t at, uint32_t v, int n) {
        for (int k = 0; k < n; ++k) b[at + k] = (uint8_t)(v >> 8 * k);
    };
    b[0] = 'B', b[1] = 'M';
    put(14, o.info, 4);
    if (o.info == 12) {
        put(18, W, 2), put(20, H, 2), put(22, 1, 2), put(24, o.bits, 2);
    } else {
        put(18, W, 4), put(22, o.top_down ? (uint32_t)-H : H, 4), put(26, 1, 2), put(28, o.bits, 2);
        put(30, o.compression, 4);
        put(38, 11811, 4), put(42, 11811, 4);
        put(46, (uint32_t)o.palette.size(), 4);
        if (o.info == 40)
            for (uint32_t m : o.masks) b.resize(b.size() + 4), put(b.size() - 4, m, 4);
        else
            for (size_t k = 0; k < o.masks.size(); ++k) put(54 + 4 * k, o.masks[k], 4);
    }
    for (const auto& c : o.palette) {
        b.push_back(c[2]), b.push_back(c[1]), b.push_back(c[0]);
        if (o.info != 12) b.push_back(0);
    }
    b.resize(b.size() + o.gap, 0x55);
    put(10, (uint32_t)b.size(), 4);
    const int channels = s.channels;
    auto value = [&](int x, int y) -> uint32_t {
        // The stored value of a pixel: palette index (fourth channel), or packed bit fields.
        if (o.bits <= 8)
            return s.bilevel ? (s.at(x, y, 0) ? 1u : 0u) : s.at(x, y, channels == 4 ? 3 : channels == 2 ? 1 : 0);
        return 0;
    };
    for (int row = 0; row < H; ++row) {
        const int y = o.top_down ? row : H - 1 - row;
        if (o.compression == 1) {
            // An absolute run of three, then runs of one, an end of line (end of picture last).
            b.insert(b.end(), {0, 3, (uint8_t)value(0, y), (uint8_t)value(1, y), (uint8_t)value(2, y), 0});
            for (int x = 3; x < W; ++x) b.push_back(1), b.push_back((uint8_t)value(x, y));
            b.push_back(0), b.push_back(row + 1 == H ? 1 : 0);
            continue;
        }
        if (o.compression == 2) {
            for (int x = 0; x < W; x += 2) {
                const bool two = x + 1 < W;
                b.push_back(two ? 2 : 1);
                b.push_back((uint8_t)(value(x, y) << 4 | (two ? value(x + 1, y) : 0)));
            }
            b.push_back(0), b.push_back(row + 1 == H ? 1 : 0);
            continue;
        }
        std::vector<uint8_t> r(((size_t)W * o.bits + 31) / 32 * 4, 0);
        for (int x = 0; x < W; ++x) {
            if (o.bits <= 8) {
                r[x * o.bits / 8] |= (uint8_t)(value(x, y) << (8 - o.bits - (x * o.bits) % 8));
            } else if (o.bits == 24) {
                r[3 * x] = (uint8_t)s.at(x, y, 2), r[3 * x + 1] = (uint8_t)s.at(x, y, 1),
                      r[3 * x + 2] = (uint8_t)s.at(x, y, 0);
            } else {
                // Raw field values ride in channels 4.. (see bmp_fields_samples).
                uint32_t pixel = 0;
                for (size_t k = 0; k < o.masks.size() || k < 3; ++k) {
                    const uint32_t mask = k < o.masks.size()
                                              ? o.masks[k]
                                              : (o.bits == 16 ? (0x7C00u >> 5 * k) : (0xFF0000u >> 8 * k));
                    if (mask == 0) continue;
                    int shift = 0;
                    while (!(mask >> shift & 1)) ++shift;
                    pixel |= s.at(x, y, (int)k) << shift & mask;
                }
                for (int k = 0; k < o.bits / 8; ++k) r[(size_t)x * (o.bits / 8) + k] = (uint8_t)(pixel >> 8 * k);
            }
        }
        b.insert(b.end(), r.begin(), r.end());
    }
    if (o.with_profile) {
        const std::vector<uint8_t> icc = make_icc(false);
        put(14 + 56, 0x4D424544, 4);
        put(14 + 112, (uint32_t)(b.size() - 14), 4);
        put(14 + 116, (uint32_t)icc.size(), 4);
        b.insert(b.end(), icc.begin(), icc.end());
    }
    put(2, (uint32_t)b.size(), 4);
    return b;
}

// Samples of a palette picture: the index in channel 3 (or 1 for grey), colours from the palette.
Samples palette_samples(int count, bool grey, std::vector<std::array<uint8_t, 3>>& palette) {
    palette.clear();
    for (int i = 0; i < count; ++i) {
        const uint8_t v = (uint8_t)(i * 255 / (count - 1));
        if (grey) palette.push_back({v, v, v});
        else palette.push_back({v, (uint8_t)(255 - (i * 73) % 256), (uint8_t)((i * 37) % 256)});
    }
    Samples s = make_samples(grey ? 2 : 4, 8);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint32_t index = s.at(x, y, 0) * count / 256;
            s.at(x, y, grey ? 1 : 3) = index;
            for (int k = 0; k < (grey ? 1 : 3); ++k) s.at(x, y, k) = palette[index][k];
        }
    return s;
}

// Samples held as raw bit-field values; what the reader gives is each scaled to 8 bits.
Samples bmp_fields_samples(const std::vector<uint32_t>& masks, Samples& decoded) {
    Samples raw = make_samples((int)masks.size(), 8);
    decoded = raw;
    for (size_t k = 0; k < masks.size(); ++k) {
        int shift = 0;
        while (!(masks[k] >> shift & 1)) ++shift;
        const uint32_t largest = masks[k] >> shift;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint32_t v = raw.at(x, y, (int)k) * largest / 255;
                raw.at(x, y, (int)k) = v;
                decoded.at(x, y, (int)k) = (v * 255 + largest / 2) / largest;
            }
    }
    return raw;
}

// ---------------------------------------------------------------- the cases

struct KindCase {
    std::string name;
    std::string extension;
    PictureFormat format;
    Samples decoded;  // what the file holds, as the reader must give it
    std::vector<uint8_t> file;
    bool lossy_copy = false;  // the copy is re-encoded lossily (JPEG)
    bool metadata = false;    // the file carries 300 or 600 dpi and an ICC profile
};

std::vector<KindCase> kind_cases() {
    std::vector<KindCase> cases;
    const std::string scratch = "/tmp/zg_picture_cases_" + std::to_string(getpid()) + ".tif";
    auto add = [&](std::string name, std::string extension, PictureFormat format, Samples decoded,
                   std::vector<uint8_t> file, bool lossy = false, bool metadata = false) {
        cases.push_back(KindCase{name, extension, format, decoded, file, lossy, metadata});
    };
    auto only = [](Samples s, int channels) {  // the first channels of s
        Samples t = s;
        t.channels = channels;
        t.v.clear();
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < channels; ++k) t.v.push_back(s.at(x, y, k));
        return t;
    };
    // PNG
    {
        Samples bw = bilevel_samples();
        add("PngBlackAndWhite", "png", PictureFormat::PNG, bw, png_file(bw, {1}));
        Samples grey4 = make_samples(1, 8, [](uint32_t v, int) { return (v >> 4) * 17; });
        add("PngGrey4", "png", PictureFormat::PNG, grey4, png_file(grey4, {4}));
        for (int channels : {1, 2, 3, 4})
            for (int depth : {8, 16}) {
                Samples s = make_samples(channels, depth);
                add("PngChannels" + std::to_string(channels) + "Bits" + std::to_string(depth), "png",
                    PictureFormat::PNG, s, png_file(s, {depth, false, false, {}, channels == 3 && depth == 8}), false,
                    channels == 3 && depth == 8);
            }
        Samples s = make_samples(3, 8);
        add("PngInterlaced", "PNG", PictureFormat::PNG, s, png_file(s, {8, true}));
        std::vector<std::array<uint8_t, 3>> palette;
        Samples colour = palette_samples(16, false, palette);
        PngOptions o{4, false, true, {}};
        for (const auto& c : palette) o.colours.push_back(png_color{c[0], c[1], c[2]});
        add("PngPalette4", "png", PictureFormat::PNG, only(colour, 3), png_file(colour, o));
        Samples grey = palette_samples(256, true, palette);
        for (auto& v : grey.v) (void)v;
        Samples grey_as_four = make_samples(4, 8);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) grey_as_four.at(x, y, 3) = grey.at(x, y, 1);
        PngOptions g{8, false, true, {}};
        for (const auto& c : palette) g.colours.push_back(png_color{c[0], c[1], c[2]});
        add("PngGreyPalette", "png", PictureFormat::PNG, only(grey, 1), png_file(grey_as_four, g));
    }
    // TIFF
    {
        Samples bw = bilevel_samples();
        TiffOptions g4{COMPRESSION_CCITTFAX4, PHOTOMETRIC_MINISWHITE};
        add("TiffG4", "tif", PictureFormat::TIFF, bw, tiff_file(bw, g4, scratch));
        TiffOptions g3{COMPRESSION_CCITTFAX3, PHOTOMETRIC_MINISWHITE};
        add("TiffG3", "tif", PictureFormat::TIFF, bw, tiff_file(bw, g3, scratch));
        TiffOptions bw_plain{COMPRESSION_NONE, PHOTOMETRIC_MINISBLACK};
        add("TiffBlackAndWhiteUncompressed", "tiff", PictureFormat::TIFF, bw, tiff_file(bw, bw_plain, scratch));
        Samples grey8 = make_samples(1, 8), grey16 = make_samples(1, 16), rgb8 = make_samples(3, 8),
                rgb16 = make_samples(3, 16), rgba8 = make_samples(4, 8);
        TiffOptions lzw{COMPRESSION_LZW};
        add("TiffGrey8Lzw", "tif", PictureFormat::TIFF, grey8, tiff_file(grey8, lzw, scratch));
        TiffOptions none{COMPRESSION_NONE};
        add("TiffGrey16", "tif", PictureFormat::TIFF, grey16, tiff_file(grey16, none, scratch));
        TiffOptions meta{COMPRESSION_NONE};
        meta.with_metadata = true;
        add("TiffColour8WithProfile", "tif", PictureFormat::TIFF, rgb8, tiff_file(rgb8, meta, scratch), false, true);
        TiffOptions predicted{COMPRESSION_LZW, -1, PREDICTOR_HORIZONTAL};
        add("TiffColour8LzwPredictor", "tif", PictureFormat::TIFF, rgb8, tiff_file(rgb8, predicted, scratch));
        TiffOptions deflate{COMPRESSION_ADOBE_DEFLATE};
        add("TiffColour16Deflate", "tif", PictureFormat::TIFF, rgb16, tiff_file(rgb16, deflate, scratch));
        TiffOptions packbits{COMPRESSION_PACKBITS};
        add("TiffColour8PackBits", "tif", PictureFormat::TIFF, rgb8, tiff_file(rgb8, packbits, scratch));
        add("TiffColourAlphaLzw", "tif", PictureFormat::TIFF, rgba8, tiff_file(rgba8, lzw, scratch));
        TiffOptions tiled{COMPRESSION_LZW};
        tiled.tiled = true;
        add("TiffColour8TiledLzw", "tif", PictureFormat::TIFF, rgb8, tiff_file(rgb8, tiled, scratch));
        // JPEG inside TIFF: what libtiff decodes is what the file holds.
        TiffOptions jpeg{COMPRESSION_JPEG, PHOTOMETRIC_RGB};
        const std::vector<uint8_t> jpeg_tiff = tiff_file(rgb8, jpeg, scratch);
        add("TiffColourJpeg", "tif", PictureFormat::TIFF, tiff_decoded(jpeg_tiff, scratch), jpeg_tiff, true);
        TiffOptions ycbcr{COMPRESSION_JPEG, PHOTOMETRIC_YCBCR};
        const std::vector<uint8_t> ycbcr_tiff = tiff_file(rgb8, ycbcr, scratch);
        add("TiffColourJpegYCbCr", "tif", PictureFormat::TIFF, tiff_decoded(ycbcr_tiff, scratch), ycbcr_tiff, true);
        TiffOptions palette{COMPRESSION_NONE};
        palette.palette = true;
        add("TiffPalette", "tif", PictureFormat::TIFF, only(tiff_palette_samples(), 3),
            tiff_file(tiff_palette_samples(), palette, scratch));
        // Tiles wider than 16 pixels: a colour palette's row is three bytes a pixel.
        TiffOptions palette_tiled = palette;
        palette_tiled.tiled = true;
        palette_tiled.tile = 32;
        add("TiffPaletteTiled32", "tif", PictureFormat::TIFF, only(tiff_palette_samples(), 3),
            tiff_file(tiff_palette_samples(), palette_tiled, scratch));
    }
    // JPEG: what TurboJPEG decodes is what the file holds.
    {
        const std::vector<uint8_t> grey = jpeg_file(make_samples(1, 8), TJSAMP_GRAY, 90, false);
        add("JpegGrey", "jpg", PictureFormat::JPEG, jpeg_decoded(grey, 1), grey, true);
        const std::vector<uint8_t> colour = jpeg_file(make_samples(3, 8), TJSAMP_420, 85, false);
        add("JpegColour420", "jpeg", PictureFormat::JPEG, jpeg_decoded(colour, 3), colour, true);
        const std::vector<uint8_t> progressive = jpeg_file(make_samples(3, 8), TJSAMP_444, 95, true);
        add("JpegProgressive444", "JPG", PictureFormat::JPEG, jpeg_decoded(progressive, 3), progressive, true);
    }
    // PNM
    {
        Samples bw = bilevel_samples();
        add("PbmPlain", "pbm", PictureFormat::PNM, bw, pnm_file(bw, 1, 1));
        add("PbmRaw", "pbm", PictureFormat::PNM, bw, pnm_file(bw, 4, 1));
        Samples grey8 = make_samples(1, 8), rgb8 = make_samples(3, 8), grey16 = make_samples(1, 16);
        add("PgmPlain", "pgm", PictureFormat::PNM, grey8, pnm_file(grey8, 2, 255));
        add("PgmRaw", "pgm", PictureFormat::PNM, grey8, pnm_file(grey8, 5, 255));
        add("PgmRaw16", "pgm", PictureFormat::PNM, grey16, pnm_file(grey16, 5, 65535));
        add("PpmPlain", "ppm", PictureFormat::PNM, rgb8, pnm_file(rgb8, 3, 255));
        add("PpmRaw", "pnm", PictureFormat::PNM, rgb8, pnm_file(rgb8, 6, 255));
    }
    // BMP of every other kind
    {
        std::vector<std::array<uint8_t, 3>> palette;
        Samples bw = bilevel_samples();
        BmpOptions one{1};
        one.palette = {{0, 0, 0}, {255, 255, 255}};
        add("Bmp1Bit", "bmp", PictureFormat::BMP, bw, bmp_file(bw, one));
        Samples c16 = palette_samples(16, false, palette);
        BmpOptions four{4};
        four.palette = palette;
        add("Bmp4BitPalette", "bmp", PictureFormat::BMP, only(c16, 3), bmp_file(c16, four));
        BmpOptions rle4{4, 40, 2};
        rle4.palette = palette;
        add("BmpRle4", "bmp", PictureFormat::BMP, only(c16, 3), bmp_file(c16, rle4));
        Samples c256 = palette_samples(256, false, palette);
        BmpOptions eight{8};
        eight.palette = palette;
        eight.gap = 10;
        add("Bmp8BitPaletteWithGap", "bmp", PictureFormat::BMP, only(c256, 3), bmp_file(c256, eight));
        BmpOptions os2{8, 12};
        os2.palette = palette;
        add("BmpOs2Palette", "bmp", PictureFormat::BMP, only(c256, 3), bmp_file(c256, os2));
        Samples grey = palette_samples(256, true, palette);
        BmpOptions rle8{8, 40, 1};
        rle8.palette = palette;
        add("BmpRle8Grey", "bmp", PictureFormat::BMP, only(grey, 1), bmp_file(grey, rle8));
        BmpOptions grey8{8};
        grey8.palette = palette;
        add("Bmp8BitGrey", "bmp", PictureFormat::BMP, only(grey, 1), bmp_file(grey, grey8));
        Samples decoded;
        Samples raw555 = bmp_fields_samples({0x7C00, 0x03E0, 0x001F}, decoded);
        add("Bmp16Bit555", "bmp", PictureFormat::BMP, decoded, bmp_file(raw555, BmpOptions{16}));
        Samples raw565 = bmp_fields_samples({0xF800, 0x07E0, 0x001F}, decoded);
        BmpOptions b565{16, 40, 3};
        b565.masks = {0xF800, 0x07E0, 0x001F};
        add("Bmp16Bit565Bitfields", "bmp", PictureFormat::BMP, decoded, bmp_file(raw565, b565));
        Samples rgb = make_samples(3, 8);
        add("Bmp32Bit", "bmp", PictureFormat::BMP, rgb, bmp_file(rgb, BmpOptions{32}));
        Samples rgba = make_samples(4, 8);
        BmpOptions v5{32, 124, 3};
        v5.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000u};
        v5.with_profile = true;
        add("BmpV5AlphaWithProfile", "bmp", PictureFormat::BMP, rgba, bmp_file(rgba, v5));
        BmpOptions top{24};
        top.top_down = true;
        add("Bmp24TopDown", "bmp", PictureFormat::BMP, rgb, bmp_file(rgb, top));
        BmpOptions v4{24, 108};
        v4.gap = 6;
        add("Bmp24V4WithGap", "BMP", PictureFormat::BMP, rgb, bmp_file(rgb, v4));
    }
    return cases;
}

const std::vector<KindCase>& all_cases() {
    static const std::vector<KindCase> cases = kind_cases();
    return cases;
}

// ---------------------------------------------------------------- references

// A 24-bit BMP of three of the channels of s (grey repeated), as the 24-bit path reads it.
Bmp bmp24_of(const Samples& s, int first) {
    return make_bmp(s.width, s.height, [&](int x, int row, int k) {
        const int y = s.height - 1 - row;
        const int channel = s.channels >= 3 && first == 0 ? 2 - k : first;
        return (uint8_t)s.at(x, y, channel);
    });
}

// The same picture at 8 bits, as the review shows 16-bit samples.
Samples eight_bits(const Samples& s) {
    Samples e = s;
    e.depth = 8;
    if (s.depth == 16)
        for (auto& v : e.v) v = (v * 255 + 32767) / 65535;
    return e;
}

class PictureKinds : public ImageTest, public ::testing::WithParamInterface<size_t> {
protected:
    const KindCase& kind() const { return all_cases()[GetParam()]; }
};

// The reader gives exactly the samples the file holds, in their kind.
TEST_P(PictureKinds, ReadsTheSamplesTheFileHolds) {
    const KindCase& c = kind();
    const std::string path = dir.file("picture." + c.extension);
    write_file(path, c.file);
    Picture p = read_ok(path);
    EXPECT_EQ(p.format, c.format);
    const Samples got = samples_of(p);
    EXPECT_EQ(got.channels, c.decoded.channels);
    EXPECT_EQ(got.depth, c.decoded.depth);
    EXPECT_EQ(got.bilevel, c.decoded.bilevel);
    EXPECT_EQ(difference(got, c.decoded).largest, 0u);
    if (c.metadata) {
        EXPECT_GT(p.dpi_x, 299.9);
        EXPECT_EQ(p.icc, make_icc(c.decoded.channels <= 2));
    }
    release_picture(p);
}

// The review of any kind is the review of the same picture as a 24-bit BMP.
TEST_P(PictureKinds, ReviewLooksAsThe24BitBmpOfTheSamePicture) {
    const KindCase& c = kind();
    headless::set_metrics(0, 0, 0);
    headless::set_work_area(RECT{0, 0, 100, 180});  // a preview smaller than the picture
    const std::string path = dir.file("picture." + c.extension);
    write_file(path, c.file);
    const std::string reference = dir.file("reference.bmp");
    write_file(reference, bmp24_of(eight_bits(c.decoded), 0).bytes);
    load_preview(load, reference.c_str(), 0);
    const PreviewImage want = load.loading_preview;
    load.loading_preview = PreviewImage{};
    load_preview(load, path.c_str(), 0);
    if (c.format == PictureFormat::JPEG) {
        // A JPEG is shown first from its scaled decode; the review then works on the
        // reductions of its full decode, which are the ones compared here.
        ASSERT_TRUE(load.loading_preview.provisional);
        release_preview(load.loading_preview);
        load_full_preview(load, path.c_str(), 0);
    }
    const PreviewImage& got = load.loading_preview;
    EXPECT_FALSE(got.provisional);
    ASSERT_EQ(got.source_width, want.source_width);
    ASSERT_EQ(got.source_height, want.source_height);
    ASSERT_EQ(got.preview_width, want.preview_width);
    ASSERT_EQ(got.preview_height, want.preview_height);
    ASSERT_LT(got.preview_width, W);
    for (int row = 0; row < H; ++row)
        EXPECT_EQ(memcmp(got.width_reduced + row * got.preview_stride, want.width_reduced + row * want.preview_stride,
                         3 * (size_t)got.preview_width),
                  0)
            << "row " << row;
    EXPECT_EQ(memcmp(got.height_reduced, want.height_reduced, (size_t)got.preview_height * 3 * W), 0);
    PreviewImage copy = want;
    release_preview(copy);
}

// The straightened copy: the source's format and kind under "<name> (gedreht).<extension>",
// the source back under its plain name; the samples those of the plain description, and for
// 8-bit channels exactly the bytes the 24-bit path gives for the same values.
TEST_P(PictureKinds, StraightensAsThe24BitPathInTheSourcesKind) {
    const KindCase& c = kind();
    const double rotation = 3.25, tilt = -1.5;
    const std::string source = dir.file(annotated("scan", rotation, tilt, c.extension));
    write_file(source, c.file);
    render(source);
    const std::string output = dir.file("scan (gedreht)." + c.extension);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"scan (gedreht)." + c.extension, "scan." + c.extension}));
    EXPECT_EQ(read_file(dir.file("scan." + c.extension)), c.file);
    Picture out = read_ok(output);
    EXPECT_EQ(out.format, c.format);
    const Samples got = samples_of(out);
    EXPECT_EQ(got.channels, c.decoded.channels);
    EXPECT_EQ(got.depth, c.decoded.depth);
    EXPECT_EQ(got.bilevel, c.decoded.bilevel);
    if (c.metadata) {
        EXPECT_NEAR(out.dpi_x, c.format == PictureFormat::TIFF ? 600 : 300, 0.01);
        EXPECT_EQ(out.icc, make_icc(c.decoded.channels <= 2));
    }
    const Samples want = plain_straightened(c.decoded, rotation, tilt);
    const Difference d = difference(got, want);
    if (c.lossy_copy) {
        EXPECT_LT(d.mean, 6.0) << "largest difference " << d.largest;
    } else {
        EXPECT_EQ(d.largest, 0u) << "mean difference " << d.mean;
    }
    release_picture(out);

    // The 24-bit path on the colour (or grey) channels of the same picture.
    if (c.decoded.depth == 8 && !c.lossy_copy && !c.decoded.bilevel) {
        dir.clear();
        const std::string bmp = dir.file(annotated("same", rotation, tilt, "bmp"));
        write_file(bmp, bmp24_of(c.decoded, 0).bytes);
        render(bmp);
        Picture path24 = read_ok(dir.file("same (gedreht).bmp"));
        const Samples by24 = samples_of(path24);
        release_picture(path24);
        const int colours = c.decoded.channels >= 3 ? 3 : 1;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < colours; ++k)
                    ASSERT_EQ(got.at(x, y, k), by24.at(x, y, k)) << "pixel " << x << ", " << y << " channel " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Table, PictureKinds, ::testing::Range((size_t)0, all_cases().size()),
                         [](const testing::TestParamInfo<size_t>& info) { return all_cases()[info.param].name; });

// ---------------------------------------------------------------- one row against the 24-bit path

// For 8-bit channels the row of any kind is byte for byte the 24-bit path's, channel by
// channel, at angles where positions fall between pixels and off the picture.
TEST(ChannelRow, EightBitChannelsGiveThe24BitPathsBytes) {
    const int w = 29, h = 17;
    std::vector<uint8_t> pixels((size_t)w * 3 * h);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)(i * 37 + i / 7);
    const RenderSource source{pixels.data(), w, h, 3 * w};
    const ChannelSource channels{pixels.data(), 3 * w, w, h, 3, 8};
    for (double angle : {0.0, 1.25, -7.5, 33.3, 90.0}) {
        const RowJob job = row_job(source, angle, -0.75, 0.35);
        double x = job.start_x, y = job.start_y;
        for (int j = 0; j < h; ++j) {
            std::vector<uint8_t> want(3 * w), got(3 * w);
            render_row_portable(source, x, y, job.step_x, job.step_y, want.data());
            render_channel_row(channels, x, y, job.step_x, job.step_y, got.data());
            ASSERT_EQ(got, want) << "angle " << angle << " row " << j;
            x += job.row_step_x;
            y += job.row_step_y;
        }
    }
}

// ---------------------------------------------------------------- rows computed while decoding

// A tall colour picture of its own size, for renders whose rows start while the decode is
// still going on.
Samples tall_samples(int width, int height) {
    Samples s;
    s.width = width, s.height = height, s.channels = 3, s.depth = 8;
    s.v.resize((size_t)width * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k)
                s.at(x, y, k) = (uint32_t)(wave(x / 2, y / 2, k) * 255) ^ (uint32_t)((x + y) & 7);
    return s;
}

// An 8-bit RGB PNG of width x height pixels whose bytes byte(y, i) gives (i along the row).
std::vector<uint8_t> rgb_png(int width, int height, const std::function<uint8_t(int, size_t)>& byte) {
    std::vector<uint8_t> out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return {};
    }
    png_set_write_fn(png, &out, png_to_vector, nullptr);
    png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, 0, 0);
    png_write_info(png, info);
    std::vector<uint8_t> row(3 * (size_t)width);
    for (int y = 0; y < height; ++y) {
        for (size_t i = 0; i < row.size(); ++i) row[i] = byte(y, i);
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> tall_png(const Samples& s) {
    const size_t row_bytes = 3 * (size_t)s.width;
    return rgb_png(s.width, s.height, [&](int y, size_t i) { return (uint8_t)s.v[(size_t)y * row_bytes + i]; });
}

// A TIFF of s (LZW unless told) in strips of 8 rows, or in tiles of 16 x 16.
std::vector<uint8_t> tall_tiff(const Samples& s, bool tiles, const std::string& path,
                               int compression = COMPRESSION_LZW) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, s.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, s.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    if (tiles) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        std::vector<uint8_t> tile(16 * 16 * 3);
        for (int ty = 0; ty < s.height; ty += 16)
            for (int tx = 0; tx < s.width; tx += 16) {
                std::fill(tile.begin(), tile.end(), 0);
                for (int y = ty; y < s.height && y < ty + 16; ++y)
                    for (int x = tx; x < s.width && x < tx + 16; ++x)
                        for (int k = 0; k < 3; ++k) tile[((y - ty) * 16 + (x - tx)) * 3 + k] = (uint8_t)s.at(x, y, k);
                EXPECT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
            }
    } else {
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 8);
        std::vector<uint8_t> row(3 * (size_t)s.width);
        for (int y = 0; y < s.height; ++y) {
            for (size_t i = 0; i < row.size(); ++i) row[i] = (uint8_t)s.v[(size_t)y * row.size() + i];
            EXPECT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
        }
    }
    TIFFClose(tiff);
    std::vector<uint8_t> bytes = read_file(path);
    unlink(path.c_str());
    return bytes;
}

// The render computes a row as soon as the source rows it reaches are decoded: at angles
// whose rows reach far up and down a tall picture, and straight, every byte of the copy is
// the whole picture's straightening, as is the 24-bit path's of the same pixels.
TEST_F(ImageTest, RowsComputedWhileDecodingAreThoseOfTheWholePicture) {
    const Samples s = tall_samples(230, 1100);
    const std::string scratch = "/tmp/zg_picture_tall_" + std::to_string(getpid()) + ".tif";
    struct Case {
        const char* what;
        const char* extension;
        std::vector<uint8_t> file;
    };
    const Case cases[] = {{"PNG", "png", tall_png(s)},
                          {"TIFF in strips", "tif", tall_tiff(s, false, scratch)},
                          {"TIFF in tiles", "tif", tall_tiff(s, true, scratch)}};
    struct Angles {
        double rotation, tilt;
    };
    for (const Angles a : {Angles{0, 0}, Angles{27.5, -3.0}, Angles{-41.0, 2.5}, Angles{1.25, -0.5}}) {
        dir.clear();
        const std::string bmp = dir.file(annotated("same", a.rotation, a.tilt, "bmp"));
        write_file(bmp, bmp24_of(s, 0).bytes);
        render(bmp);
        Picture path24 = read_ok(dir.file("same (gedreht).bmp"));
        const Samples by24 = samples_of(path24);
        release_picture(path24);
        const Difference plain = difference(by24, plain_straightened(s, a.rotation, a.tilt));
        EXPECT_EQ(plain.largest, 0u) << "24-bit path at " << a.rotation;
        // With the ring of rows ahead of the writer as it is, and as small as it can be, so
        // that the rows go round it many times; the rows passed given back a page at a time
        // then, so that a row given back too soon would read as zeros.
        const int64_t ring = picture_limits().picture_ring_bytes, release = picture_limits().picture_release_bytes;
        for (const int64_t ring_bytes : {ring, (int64_t)1}) {
            picture_limits().picture_ring_bytes = ring_bytes;
            picture_limits().picture_release_bytes = ring_bytes == 1 ? 1 : release;
            for (const Case& c : cases) {
                ASSERT_FALSE(c.file.empty()) << c.what;
                dir.clear();
                const std::string name = annotated("tall", a.rotation, a.tilt, c.extension);
                write_file(dir.file(name), c.file);
                render(dir.file(name));
                Picture out = read_ok(dir.file(std::string("tall (gedreht).") + c.extension));
                const Difference d = difference(samples_of(out), by24);
                EXPECT_EQ(d.largest, 0u) << c.what << " at " << a.rotation << ", " << a.tilt << ": mean " << d.mean
                                         << ", ring of " << ring_bytes << " bytes";
                release_picture(out);
            }
        }
        picture_limits().picture_ring_bytes = ring;
        picture_limits().picture_release_bytes = release;
    }
}

// ---------------------------------------------------------------- the copy as it is written

// Pictures large enough to be written in several PNG bands, TIFF strip groups and JPEG bands,
// each in the source's format and kind, written by our own writer with every row in place.
struct LargeCase {
    const char* name;
    PictureFormat format;
    int channels, depth;
    bool bilevel;
    std::function<void(Picture&)> kind;
};

std::vector<LargeCase> large_cases() {
    return {
        {"PngColour", PictureFormat::PNG, 3, 8, false, [](Picture&) {}},
        {"PngGreyAlpha16", PictureFormat::PNG, 2, 16, false, [](Picture&) {}},
        {"PngBilevel", PictureFormat::PNG, 1, 8, true, [](Picture&) {}},
        {"TiffLzwPredictor", PictureFormat::TIFF, 3, 8, false,
         [](Picture& p) { p.kind.tiff_compression = COMPRESSION_LZW, p.kind.tiff_predictor = PREDICTOR_HORIZONTAL; }},
        {"TiffDeflate16Alpha", PictureFormat::TIFF, 4, 16, false,
         [](Picture& p) { p.kind.tiff_compression = COMPRESSION_ADOBE_DEFLATE; }},
        {"TiffG4", PictureFormat::TIFF, 1, 8, true,
         [](Picture& p) {
             p.kind.tiff_compression = COMPRESSION_CCITTFAX4, p.kind.tiff_photometric = PHOTOMETRIC_MINISWHITE;
         }},
        {"TiffJpeg", PictureFormat::TIFF, 3, 8, false, [](Picture& p) { p.kind.tiff_compression = COMPRESSION_JPEG; }},
        {"JpegBaseline420", PictureFormat::JPEG, 3, 8, false,
         [](Picture& p) { p.kind.jpeg_subsampling = TJSAMP_420, p.kind.jpeg_quality = 90; }},
        {"JpegProgressiveGrey", PictureFormat::JPEG, 1, 8, false, [](Picture& p) { p.kind.jpeg_progressive = true; }},
        {"PnmPlain", PictureFormat::PNM, 3, 8, false, [](Picture& p) { p.kind.pnm_type = 3, p.kind.pnm_maxval = 255; }},
        {"PnmRaw16", PictureFormat::PNM, 1, 16, false,
         [](Picture& p) { p.kind.pnm_type = 5, p.kind.pnm_maxval = 65535; }},
        {"BmpRle8", PictureFormat::BMP, 1, 8, false, [](Picture& p) { p.kind.bmp_rle8 = true, p.bottom_up = true; }},
        {"BmpAlpha", PictureFormat::BMP, 4, 8, false, [](Picture& p) { p.icc = make_icc(false); }},
    };
}

// A picture of the case's kind, its samples a smooth wave with fine steps (and runs of one
// value, for RLE), in file order.
Picture large_picture(const LargeCase& c, int width, int height) {
    Picture p;
    p.format = c.format;
    p.width = width, p.height = height, p.channels = c.channels, p.depth = c.depth, p.bilevel = c.bilevel;
    p.dpi_x = p.dpi_y = 300;
    c.kind(p);
    char message[256];
    EXPECT_TRUE(allocate_pixels(p, message, sizeof message)) << message;
    std::vector<double> across((size_t)width * 4), down((size_t)height * 4);
    for (int x = 0; x < width; ++x)
        for (int k = 0; k < 4; ++k) across[(size_t)x * 4 + k] = sin(x * 0.031 + k * 1.7);
    for (int y = 0; y < height; ++y)
        for (int k = 0; k < 4; ++k) down[(size_t)y * 4 + k] = cos(y * 0.023 + k * 0.9);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < c.channels; ++k) {
                const double v = 0.5 + 0.45 * across[(size_t)x * 4 + k] * down[(size_t)y * 4 + k];
                const size_t i = ((size_t)y * width + x) * c.channels + k;
                if (c.bilevel) p.pixels[i] = v >= 0.5 ? 255 : 0;
                else if (c.depth == 16) ((uint16_t*)p.pixels)[i] = (uint16_t)(v * 65535) ^ (uint16_t)(x & 3);
                else p.pixels[i] = (uint8_t)(v * 255) ^ (uint8_t)((x / 7 + y) & 1);
            }
    return p;
}

struct GivenRows {
    const Picture* picture;
    std::vector<uint8_t> row;  // the last row given; spoilt when the next is asked for
    int32_t expected = 0;      // the row to be asked for next
    bool in_order = true;
};

const uint8_t* row_in_place(void* context, int32_t file_row) { return ((GivenRows*)context)->picture->row(file_row); }

const uint8_t* row_until_the_next(void* context, int32_t file_row) {
    GivenRows& g = *(GivenRows*)context;
    g.in_order = g.in_order && file_row == g.expected++;
    std::fill(g.row.begin(), g.row.end(), 0xA5);
    memcpy(g.row.data(), g.picture->row(file_row), (size_t)g.picture->stride);
    return g.row.data();
}

// Every writer takes each row once, in order, and is done with it when it asks for the next:
// the copy is byte for byte the one written from every row in place, for the table's small
// kinds and for large pictures of several bands, strip groups and JPEG bands.
TEST(PictureWriters, TakeEachRowOnlyUntilTheNext) {
    std::vector<std::pair<std::string, Picture>> pictures;
    for (const KindCase& c : all_cases()) {
        Picture p;
        char message[512] = "";
        ASSERT_EQ(read_picture(c.file.data(), c.file.size(), p, message, sizeof message), PictureRead::READ) << c.name;
        pictures.push_back({c.name, p});
    }
    for (const LargeCase& c : large_cases()) pictures.push_back({c.name, large_picture(c, 1300, 1900)});
    for (auto& [name, p] : pictures) {
        GivenRows in_place{&p, {}}, one_by_one{&p, std::vector<uint8_t>((size_t)p.stride)};
        std::vector<uint8_t> whole, given;
        char message[512] = "";
        ASSERT_EQ(write_picture(p, row_in_place, &in_place, whole, message, sizeof message), PictureWrite::WRITTEN)
            << name << ": " << message;
        ASSERT_EQ(write_picture(p, row_until_the_next, &one_by_one, given, message, sizeof message),
                  PictureWrite::WRITTEN)
            << name << ": " << message;
        EXPECT_TRUE(one_by_one.in_order) << name;
        EXPECT_EQ(one_by_one.expected, p.height) << name;
        EXPECT_TRUE(whole == given) << name << ": " << whole.size() << " and " << given.size() << " bytes";
        release_picture(p);
    }
}

// The disk fills in the middle of a copy (a file-size limit with SIGXFSZ ignored, as a full
// disk looks to the writer) of each format as its bytes are written: the report names the
// copy with the system's words; nothing is left on disk, the source keeps its annotated name
// and its bytes; the next render writes the whole copy.
class CopyWrittenAsItComes : public ImageTest, public ::testing::WithParamInterface<LargeCase> {};

TEST_P(CopyWrittenAsItComes, ADiskFullInTheMiddleLeavesNothing) {
    const LargeCase& c = GetParam();
    Picture p = large_picture(c, 700, 800);
    std::vector<uint8_t> file;
    char message[512] = "";
    GivenRows rows{&p, {}};
    ASSERT_EQ(write_picture(p, row_in_place, &rows, file, message, sizeof message), PictureWrite::WRITTEN) << message;
    release_picture(p);
    const std::string extension = c.format == PictureFormat::PNG    ? "png"
                                  : c.format == PictureFormat::TIFF ? "tif"
                                  : c.format == PictureFormat::JPEG ? "jpg"
                                  : c.format == PictureFormat::PNM  ? "pnm"
                                                                    : "bmp";
    const std::string name = annotated("full", 1.25, -0.5, extension);
    const std::string copy = "full (gedreht)." + extension;
    // The copy's size, from a render without a limit.
    write_file(dir.file(name), file);
    ASSERT_NE(open_window(), nullptr);
    render(dir.file(name));
    ASSERT_EQ(dir.names(), (std::vector<std::string>{copy, "full." + extension}));
    const int64_t size = file_size(dir.file(copy));
    dir.clear();
    write_file(dir.file(name), file);
    const rlim_t limit = (rlim_t)size / 2;
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            signal(SIGXFSZ, SIG_IGN);
            rlimit size_limit;
            size_limit.rlim_cur = size_limit.rlim_max = limit;
            setrlimit(RLIMIT_FSIZE, &size_limit);
            render(dir.file(name));
            _exit(0);
        },
        testing::ExitedWithCode(255),
        failure_in("render_picture.cpp", "GetLastError\\(\\) = 27: File too large(.|\n)*S = \"" + dir.path +
                                             "/full \\(gedreht\\)\\." + extension + "\""));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(dir.file(name)), file);
    ASSERT_NE(open_window(), nullptr);
    render(dir.file(name));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{copy, "full." + extension}));
    EXPECT_EQ(file_size(dir.file(copy)), size);
}

// A folder the user may not write: the copy's file cannot be made, which is known before its
// first byte (the decode perhaps still going on, which is ended first); the report names the
// copy with the system's words and nothing changes. Run as another user when run as root.
TEST_F(ImageTest, AFolderThatCannotBeWrittenIsReportedBeforeTheCopysFirstByte) {
    Picture p = large_picture(large_cases()[0], 700, 800);
    std::vector<uint8_t> file;
    char message[512] = "";
    GivenRows rows{&p, {}};
    ASSERT_EQ(write_picture(p, row_in_place, &rows, file, message, sizeof message), PictureWrite::WRITTEN) << message;
    release_picture(p);
    const std::string name = annotated("locked", 1.25, -0.5, "png");
    write_file(dir.file(name), file);
    ASSERT_EQ(chmod(dir.file(name).c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            if (open_window() == nullptr) _exit(4);
            render(dir.file(name));
            _exit(0);
        },
        testing::ExitedWithCode(255),
        failure_in("render_picture.cpp", "GetLastError\\(\\) = 13: Permission denied(.|\n)*S = \"" + dir.path +
                                             "/locked \\(gedreht\\)\\.png\""));
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(dir.file(name)), file);
}

INSTANTIATE_TEST_SUITE_P(Formats, CopyWrittenAsItComes, ::testing::ValuesIn(large_cases()),
                         [](const testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- closing the window

// Closing the window while a PNG is decoded, straightened or encoded stops the render: no
// copy and no unfinished file is left, the source keeps its annotated name and its bytes,
// and no worker is left running: closed at the first pause of the decode, at a later one, or
// among the rows of the copy.
// A colour PNG of width x height pixels, large enough that its render takes many polls.
std::vector<uint8_t> large_png(int width, int height) {
    return rgb_png(width, height, [](int y, size_t i) { return (uint8_t)(i * 7 + y * 13 + (i * y) % 11); });
}

// The window closed after each of the given numbers of polls during a render of file (a
// picture of this extension): the render stops, its workers end, and the folder holds the
// source alone, unchanged.
void expect_closing_during_render_leaves_nothing(const ScratchDir& dir, const std::vector<uint8_t>& file,
                                                 const char* extension, std::initializer_list<int> afters) {
    headless::consult_every_call(true);  // polled at every pause, however fast the work goes
    for (int after : afters) {
        shell_state().quit_requested = false;
        HWND window = open_window();
        const std::string name = annotated("closed", 2.5, 0.5, extension);
        write_file(dir.file(name), file);
        int polls = 0;
        headless::set_poll_hook([&] {
            if (++polls == after && IsWindow(window)) headless::close_button(window);
        });
        const std::set<std::string> threads_before = threads_of_this_process();
        render_file(String::format("%s", dir.file(name).c_str()), 0);
        headless::set_poll_hook(nullptr);
        EXPECT_TRUE(shell_state().quit_requested) << after;
        EXPECT_FALSE(render_under_way());
        EXPECT_EQ(threads_started_since(threads_before), 0) << "a worker of the render is still running";
        EXPECT_EQ(dir.names(), std::vector<std::string>{name}) << "closed after " << after << " polls";
        EXPECT_EQ(read_file(dir.file(name)), file);
        dir.clear();
    }
    headless::consult_every_call(false);
}

TEST_F(ImageTest, ClosingTheWindowDuringARenderOfAPngLeavesNothing) {
    const std::vector<uint8_t> file = large_png(2000, 1500);
    expect_closing_during_render_leaves_nothing(dir, file, "png", {1, 3, 40});
}

// The same for a baseline JPEG, whose rows are decoded and whose bands are compressed while
// the render goes on: closed during the decode, the rows or the compression of the bands.
TEST_F(ImageTest, ClosingTheWindowDuringARenderOfAJpegLeavesNothing) {
    const int width = 2000, height = 1500;
    std::vector<uint8_t> pixels((size_t)width * height * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)(i * 7 + i / 6000 * 13);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
    tjDestroy(tj);
    const std::vector<uint8_t> file(jpeg, jpeg + size);
    tjFree(jpeg);
    expect_closing_during_render_leaves_nothing(dir, file, "jpg", {1, 3, 20, 60});
}

// A file already under the source's plain name is never replaced: the finished copy stays,
// the source keeps its annotated name, and the report names the plain name, in both
// renderers (the plain 24-bit BMP streamed, any other picture decoded whole).
TEST_F(ImageTest, APlainNameTakenMeanwhileIsReportedAndKept) {
    const struct {
        const char* extension;
        std::vector<uint8_t> file;
    } cases[] = {{"bmp", make_bmp(9, 6, pattern).bytes}, {"png", large_png(40, 30)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        const std::string name = annotated("taken", 2.5, 0.5, c.extension);
        const std::string plain = std::string("taken.") + c.extension;
        const std::string copy = std::string("taken (gedreht).") + c.extension;
        write_file(dir.file(name), c.file);
        const std::vector<uint8_t> other = {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'};
        write_file(dir.file(plain), other);
        EXPECT_EXIT(render(dir.file(name)), testing::ExitedWithCode(255),
                    failure_in("render_job.cpp", "GetLastError\\(\\) = 17: File exists(.|\n)*" + dir.file(plain)));
        EXPECT_EQ(dir.names(), (std::vector<std::string>{name, copy, plain}));
        EXPECT_EQ(read_file(dir.file(name)), c.file);
        EXPECT_EQ(read_file(dir.file(plain)), other);
        dir.clear();
    }
}

// A name that gives no copy's name other than itself (no annotation), and a copy's name that is
// a link to the source, are refused with the sentence that says so, in both renderers; nothing
// is created, renamed or changed.
TEST_F(ImageTest, ANameThatWouldMakeTheCopyTheSourceIsRefusedWithItsSentence) {
    const struct {
        const char* extension;
        const char* renderer;
        std::vector<uint8_t> file;
    } kinds[] = {{"bmp", "render.cpp", make_bmp(9, 6, pattern).bytes},
                 {"png", "render_picture.cpp", large_png(40, 30)}};
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.extension);
        const std::string plain = dir.file(std::string("plain.") + k.extension);
        write_file(plain, k.file);
        EXPECT_EXIT(render(plain), testing::ExitedWithCode(255),
                    failure_in(k.renderer, "Der Name .+" + plain + ".+ tr.+gt keine Winkelangabe"));
        EXPECT_EQ(dir.names(), std::vector<std::string>{std::string("plain.") + k.extension});
        EXPECT_EQ(read_file(plain), k.file);
        dir.clear();

        const std::string name = annotated("linked", 1.25, -0.5, k.extension);
        const std::string copy = std::string("linked (gedreht).") + k.extension;
        write_file(dir.file(name), k.file);
        ASSERT_EQ(link(dir.file(name).c_str(), dir.file(copy).c_str()), 0);
        EXPECT_EXIT(render(dir.file(name)), testing::ExitedWithCode(255),
                    failure_in(k.renderer, "Unter dem Namen der gedrehten Kopie .+" + dir.file("linked \\(gedreht\\)") +
                                               "\\." + k.extension + ".+ steht die Quelldatei"));
        EXPECT_EQ(dir.names(), (std::vector<std::string>{name, copy}));
        EXPECT_EQ(read_file(dir.file(name)), k.file);
        dir.clear();
    }
}

// Closing the window while a PNG is loaded for review leaves no picture behind.
TEST_F(ImageTest, ClosingTheWindowDuringALoadOfAPngLeavesItEmpty) {
    const std::string path = dir.file("large.png");
    write_file(path, large_png(2000, 1500));
    headless::consult_every_call(true);  // polled at every pause, however fast the work goes
    for (int after : {1, 2, 40}) {
        shell_state().quit_requested = false;
        HWND window = open_window();
        int polls = 0;
        headless::set_poll_hook([&] {
            if (++polls == after && IsWindow(window)) headless::close_button(window);
        });
        load_preview(load, path.c_str(), 0);
        headless::set_poll_hook(nullptr);
        EXPECT_TRUE(shell_state().quit_requested) << after;
        EXPECT_FALSE(load.loading_in_progress);
        EXPECT_EQ(load.loading_preview.width_reduced, nullptr) << "closed after " << after << " polls";
        EXPECT_EQ(load.loading_preview.height_reduced, nullptr);
        EXPECT_EQ(load.loading_preview.source_width, 0);
        EXPECT_EQ(descriptors_on(path), 0);
    }
    headless::consult_every_call(false);
}

// ---------------------------------------------------------------- damaged files

struct DamageCase {
    const char* name;
    const char* extension;
    std::function<std::vector<uint8_t>()> file;
    const char* message;  // what the report says after the file's name (a pattern)
};

class DamagedPicture : public ImageTest, public ::testing::WithParamInterface<DamageCase> {};

// A damaged file ends in the failure report naming it, with the reader's words; review and
// render alike, and nothing on disk changes.
TEST_P(DamagedPicture, EndsInTheReportNamingTheFileAndChangesNothing) {
    const DamageCase& c = GetParam();
    const std::vector<uint8_t> bytes = c.file();
    const std::string path = dir.file(std::string("damaged.") + c.extension);
    write_file(path, bytes);
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255),
                failure_in("loader.cpp", path + ": " + c.message));
    const std::string name = annotated("damaged", 1.25, -0.5, c.extension);
    dir.clear();
    write_file(dir.file(name), bytes);
    EXPECT_EXIT(render(dir.file(name)), testing::ExitedWithCode(255),
                failure_in("render_picture.cpp", dir.path + "/damaged .*: " + c.message));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(dir.file(name)), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedPicture,
    ::testing::Values(
        DamageCase{"PngCut", "png", [] { return cut(png_file(make_samples(3, 8), {8}), 0.6); }, "PNG: "},
        DamageCase{"PngBadChecksum", "png",
                   [] {
                       std::vector<uint8_t> b = png_file(make_samples(3, 8), {8});
                       b[b.size() / 2] ^= 0x5A;
                       return b;
                   },
                   "PNG: .*(CRC|data|invalid)"},
        DamageCase{"TiffCut", "tif",
                   [] { return cut(tiff_file(make_samples(3, 8), TiffOptions{COMPRESSION_LZW}, damage_scratch), 0.5); },
                   "TIFF: "},
        // Cut where many rows were decoded and computed already.
        DamageCase{"PngCutAfterManyRows", "png", [] { return cut(tall_png(tall_samples(230, 1100)), 0.8); }, "PNG: "},
        DamageCase{"TiffStripsCutAfterManyRows", "tif",
                   [] { return cut(tall_tiff(tall_samples(230, 1100), false, damage_scratch), 0.8); }, "TIFF: "},
        DamageCase{"TiffSeveralPages", "tif",
                   [] {
                       TiffOptions o{COMPRESSION_NONE};
                       o.pages = 2;
                       return tiff_file(make_samples(1, 8), o, damage_scratch);
                   },
                   "TIFF with several pages"},
        DamageCase{"JpegCut", "jpg", [] { return cut(jpeg_file(make_samples(3, 8), TJSAMP_420, 90, false), 0.5); },
                   "JPEG: "},
        DamageCase{"JpegCmyk", "jpg",
                   [] {
                       std::vector<uint8_t> cmyk((size_t)W * H * 4, 99);
                       tjhandle tj = tjInitCompress();
                       unsigned char* jpeg = nullptr;
                       unsigned long size = 0;
                       tjCompress2(tj, cmyk.data(), W, 0, H, TJPF_CMYK, &jpeg, &size, TJSAMP_444, 90, 0);
                       std::vector<uint8_t> out(jpeg, jpeg + size);
                       tjFree(jpeg);
                       tjDestroy(tj);
                       return out;
                   },
                   "JPEG in CMYK is not read"},
        DamageCase{"PnmCut", "ppm", [] { return cut(pnm_file(make_samples(3, 8), 6, 255), 0.7); },
                   "PNM: pixel rows cut short"},
        DamageCase{"PnmPlainGarbage", "pgm",
                   [] {
                       std::vector<uint8_t> b = pnm_file(make_samples(1, 8), 2, 255);
                       b[b.size() / 2] = 'x';
                       return b;
                   },
                   "PNM: plain sample missing"},
        // A header alone that claims a gigabyte of pixels is refused before anything is allocated.
        DamageCase{"PnmHugeHeaderOnly", "pbm",
                   [] {
                       const std::string header = "P4 4402824 2118\n";
                       return std::vector<uint8_t>(header.begin(), header.end());
                   },
                   "PNM: pixel rows cut short"},
        DamageCase{"PnmNoSize", "pbm",
                   [] {
                       return std::vector<uint8_t>{'P', '4', '\n', 'x'};
                   },
                   "PNM: picture size missing"},
        DamageCase{"BmpRleCut", "bmp",
                   [] {
                       std::vector<std::array<uint8_t, 3>> palette;
                       Samples grey = palette_samples(256, true, palette);
                       BmpOptions o{8, 40, 1};
                       o.palette = palette;
                       return cut(bmp_file(grey, o), 0.7);
                   },
                   "BMP RLE data cut short"},
        // A 52-byte header with alpha bit fields ends where the file does: its three masks
        // are all there is to read.
        DamageCase{"BmpAlphaFieldsHeaderOnly", "bmp",
                   [] {
                       std::vector<uint8_t> b(66, 0);
                       auto put32 = [&](size_t at, uint32_t v) {
                           for (int k = 0; k < 4; ++k) b[at + k] = (uint8_t)(v >> 8 * k);
                       };
                       b[0] = 'B', b[1] = 'M';
                       put32(2, 66), put32(10, 66), put32(14, 52), put32(18, 1), put32(22, 1);
                       b[26] = 1, b[28] = 32;
                       put32(30, 6), put32(54, 0xFF0000), put32(58, 0xFF00), put32(62, 0xFF);
                       return b;
                   },
                   "BMP pixel rows cut short"},
        DamageCase{"Unknown", "png", [] { return std::vector<uint8_t>{'G', 'I', 'F', '8', '9', 'a', 0, 0}; },
                   "not a picture of a known format"}),
    [](const testing::TestParamInfo<DamageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- pictures read from their file

// A raw PPM of noise, far larger than the reader's buffer, its rows not a multiple of it.
std::vector<uint8_t> noise_ppm(int width, int height) {
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    std::vector<uint8_t> out(header.begin(), header.end());
    uint32_t noise = 7;
    for (size_t i = 0; i < (size_t)width * height * 3; ++i)
        out.push_back((uint8_t)((noise = noise * 1103515245u + 12345u) >> 24));
    return out;
}

struct SourceCase {
    const char* name;
    const char* extension;
    std::function<std::vector<uint8_t>()> file;
};

const std::string source_scratch = "/tmp/zg_picture_source_" + std::to_string(getpid()) + ".tif";

std::vector<SourceCase> source_cases() {
    return {
        {"PngOfManyBuffers", "png", [] { return tall_png(tall_samples(700, 900)); }},
        {"PngInterlaced", "png",
         [] {
             return png_file(make_samples(3, 16), {16, true});
         }},
        {"TiffLzwStrips", "tif", [] { return tall_tiff(tall_samples(300, 700), false, source_scratch); }},
        {"TiffLzwTiles", "tif", [] { return tall_tiff(tall_samples(300, 700), true, source_scratch); }},
        // Rows of 27000 bytes, each read by libtiff as a strip of its own.
        {"TiffPlainWideStrips", "tif",
         [] { return tall_tiff(tall_samples(9000, 40), false, source_scratch, COMPRESSION_NONE); }},
        {"TiffDirectoryFirst", "tif",
         [] { return plain_tiff(9000, 20, [](uint32_t y, size_t i) { return (uint8_t)(i * 3 + y); }); }},
        {"TiffPlainTiles", "tif",
         [] { return tall_tiff(tall_samples(300, 700), true, source_scratch, COMPRESSION_NONE); }},
        {"JpegIntervalsSideBySide", "jpg", [] { return restart_jpeg(1000, 1300, 3, 2, 2, 1, 0); }},
        {"JpegInOnePiece", "jpg", [] { return restart_jpeg(1000, 1300, 3, 2, 2, 0, 0); }},
        {"JpegProgressive", "jpg", [] { return jpeg_file(make_samples(3, 8), TJSAMP_420, 90, true); }},
        {"JpegHeadersLargerThanTheFirstLook", "jpg",
         [] {
             std::vector<uint8_t> icc;
             return jpeg_with_large_profile(icc);
         }},
        {"PnmRawOfManyBuffers", "ppm", [] { return noise_ppm(333, 250); }},
        {"PnmPlain", "pgm", [] { return pnm_file(make_samples(1, 8), 2, 255); }},
        {"BmpPalette", "bmp",
         [] {
             std::vector<std::array<uint8_t, 3>> palette;
             const Samples s = palette_samples(256, false, palette);
             BmpOptions eight{8};
             eight.palette = palette;
             return bmp_file(s, eight);
         }},
    };
}

class PictureFromFile : public ImageTest, public ::testing::WithParamInterface<SourceCase> {};

// A picture read from its file in pieces is the picture read from its whole content in memory:
// every sample, its layout and what the copy keeps of it.
TEST_P(PictureFromFile, IsThePictureOfItsContentInMemory) {
    const SourceCase& c = GetParam();
    const std::vector<uint8_t> file = c.file();
    ASSERT_FALSE(file.empty());
    const std::string path = dir.file(std::string("picture.") + c.extension);
    write_file(path, file);
    Picture whole, pieces;
    char message[512] = "";
    ASSERT_EQ(read_picture(file.data(), file.size(), whole, message, sizeof message), PictureRead::READ) << message;
    ASSERT_EQ(read_picture_file(path.c_str(), pieces, message, sizeof message), PictureRead::READ) << message;
    EXPECT_EQ(pieces.format, whole.format);
    ASSERT_EQ(pieces.width, whole.width);
    ASSERT_EQ(pieces.height, whole.height);
    ASSERT_EQ(pieces.stride, whole.stride);
    EXPECT_EQ(pieces.channels, whole.channels);
    EXPECT_EQ(pieces.depth, whole.depth);
    EXPECT_EQ(pieces.bottom_up, whole.bottom_up);
    EXPECT_EQ(pieces.dpi_x, whole.dpi_x);
    EXPECT_EQ(pieces.icc, whole.icc);
    EXPECT_EQ(pieces.kind.jpeg_quality, whole.kind.jpeg_quality);
    EXPECT_EQ(pieces.kind.jpeg_subsampling, whole.kind.jpeg_subsampling);
    EXPECT_EQ(pieces.kind.jpeg_progressive, whole.kind.jpeg_progressive);
    EXPECT_EQ(pieces.kind.tiff_compression, whole.kind.tiff_compression);
    EXPECT_EQ(pieces.kind.pnm_type, whole.kind.pnm_type);
    int differing_rows = 0;
    for (int32_t y = 0; y < whole.height; ++y)
        differing_rows += memcmp(pieces.row(y), whole.row(y), (size_t)whole.stride) != 0;
    EXPECT_EQ(differing_rows, 0);
    release_picture(whole);
    release_picture(pieces);
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureFromFile, ::testing::ValuesIn(source_cases()),
                         [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

// A file that becomes shorter or longer after it was opened, before or while it is read, fails
// the read with words that say so, and leaves no picture; whichever format and reader.
TEST_F(ImageTest, AFileThatChangesWhileReadFailsTheRead) {
    struct Change {
        const char* name;
        double keep;   // the part of the file kept (1: all of it)
        size_t added;  // bytes added at its end
    };
    const Change changes[] = {{"cut to a half", 0.5, 0}, {"cut by one byte", -1, 0}, {"grown", 1, 1000}};
    for (const SourceCase& c : source_cases()) {
        const std::vector<uint8_t> file = c.file();
        for (const Change& change : changes) {
            SCOPED_TRACE(std::string(c.name) + ", " + change.name);
            const std::string path = dir.file(std::string("changing.") + c.extension);
            write_file(path, file);
            PictureSource source;
            char message[512] = "";
            ASSERT_TRUE(open_picture_source(path.c_str(), source, message, sizeof message)) << message;
            const off_t size = change.keep < 0 ? (off_t)file.size() - 1
                                               : (off_t)(file.size() * change.keep) + (off_t)change.added;
            ASSERT_EQ(truncate(path.c_str(), size), 0);
            Picture p;
            EXPECT_EQ(read_picture(source, p, message, sizeof message), PictureRead::FAILED);
            EXPECT_STREQ(message, "changed while it was read");
            EXPECT_EQ(p.pixels, nullptr);
            if (c.extension == std::string("jpg")) {
                Picture small;
                EXPECT_EQ(read_jpeg_scaled(source, 1, small, message, sizeof message), PictureRead::FAILED);
                EXPECT_STREQ(message, "changed while it was read");
                EXPECT_EQ(small.pixels, nullptr);
            }
            close_picture_source(source);
        }
    }
}

// What cannot be opened as a picture's file says why, as the system says it.
TEST_F(ImageTest, WhatIsNoFileOfAPictureIsNotOpened) {
    mkfifo(dir.file("pipe.png").c_str(), 0600);
    const std::pair<std::string, std::string> cases[] = {
        {dir.file("missing.png"), "cannot be opened: No such file or directory"},
        {dir.path, "cannot be opened: Is a directory"},
        {dir.file("pipe.png"), "cannot be opened: Invalid argument"},  // at once: no writer is waited for
    };
    for (const auto& c : cases) {
        Picture p;
        char message[512] = "";
        EXPECT_EQ(read_picture_file(c.first.c_str(), p, message, sizeof message), PictureRead::FAILED) << c.first;
        EXPECT_EQ(std::string(message), c.second) << c.first;
    }
}

// ---------------------------------------------------------------- names for every extension

// The names protocol is the same whatever the extension: the annotation goes before it, the
// copy keeps it, the plain name comes back.
TEST(PictureNames, EveryExtensionKeepsItsPlaceInTheNames) {
    for (const char* extension :
         {"bmp", "BMP", "png", "PNG", "tif", "tiff", "TIF", "jpg", "jpeg", "JPG", "pbm", "pgm", "ppm", "pnm"}) {
        String name = String::format("/scans/page 1.%s", extension);
        String annotated_ = annotated_name(name, 1.25, -0.5);
        String output = output_name(annotated_);
        String plain = plain_name(annotated_);
        const std::string want = annotated("/scans/page 1", 1.25, -0.5, extension);
        EXPECT_EQ(std::string(annotated_.text), want) << extension;
        EXPECT_TRUE(is_annotated(annotated_)) << extension;
        EXPECT_EQ(std::string(output.text), std::string("/scans/page 1 (gedreht).") + extension);
        EXPECT_EQ(std::string(plain.text), std::string("/scans/page 1.") + extension);
        for (String* owned : {&plain, &output, &annotated_, &name}) owned->release();
    }
}

}  // namespace
