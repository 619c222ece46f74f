// Pictures of every format written with the libraries (BMP byte by byte) for the tests of the
// readers, the review and the renderer, and the references they are compared with.
#pragma once

#include "image/codec/picture.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/render/render.h"
#include "image/render/render_channels.h"
#include "image/render/render_picture.h"
#include "image_files.h"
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

namespace picture_files {

using namespace image_test;

// The degree sign as its two UTF-8 bytes; annotated() puts it into file names after each angle.
inline const std::string DEGREE = "\xC2\xB0";

// Neither size is a multiple of 8 or 16, so the last strip, tile and JPEG block are only partly
// filled. The TIFF and TurboJPEG writers below take these constants, not Samples::width and
// height, so samples handed to them must have this size.
constexpr int W = 37, H = 23;

// Decoded samples, visual row 0 at the top, channels interleaved, 8 or 16 bits in uint32_t.
struct Samples {
    int width = W, height = H, channels = 3, depth = 8;
    // Samples stay one per entry, not packed; tiff_file() splits them at 128 and packs the bits
    // itself.
    bool bilevel = false;
    std::vector<uint32_t> v;
    // No bounds are checked. At 37 wide with 3 channels, at(2, 1, 0) is entry (1 * 37 + 2) * 3 =
    // 117.
    uint32_t& at(int x, int y, int k) { return v[((size_t)y * width + x) * channels + k]; }
    uint32_t at(int x, int y, int k) const { return v[((size_t)y * width + x) * channels + k]; }
};

// A smooth picture with a different wave in each channel (JPEG keeps it well), and fine
// steps at 16 bits so that the low byte matters.
inline double wave(int x, int y, int k) {
    // The result lies between 0.05 and 0.95, so scaling needs no clamp: at 8 bits the samples run
    // from 12 to 242.
    return 0.5 + 0.4 * sin(x * 0.31 + k * 1.7) * cos(y * 0.23 + k * 0.9) + 0.05 * sin((x + 2 * y) * 0.9 + k);
}

// shape, when given, maps each wave value and its channel number to the sample stored; its result
// is kept unmasked, so it must fit the depth itself.
inline Samples make_samples(int channels, int depth, const std::function<uint32_t(uint32_t, int)>& shape = nullptr) {
    Samples s;
    s.channels = channels;
    s.depth = depth;
    s.v.resize((size_t)W * H * channels);
    const double full = depth == 16 ? 65535 : 255;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < channels; ++k) {
                const uint32_t v = (uint32_t)(wave(x, y, k) * full);
                s.at(x, y, k) = shape ? shape(v, k) : v;
            }
    return s;
}

// A small ICC profile that libpng accepts: header, one tag, and bytes that do not compress to
// almost nothing (libpng refuses an iCCP chunk shorter than its first read).
inline std::vector<uint8_t> make_icc(bool grey) {
    std::vector<uint8_t> p(256, 0);
    // Numbers in an ICC profile are big-endian, so bytes 0 to 3 read 0x00000100. The size must
    // agree with the length of the vector.
    p[2] = 1;  // 256 bytes
    p[8] = 2, p[9] = 0x10;
    memcpy(&p[12], "mntr", 4);
    memcpy(&p[16], grey ? "GRAY" : "RGB ", 4);
    memcpy(&p[20], "XYZ ", 4);
    memcpy(&p[36], "acsp", 4);
    const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
    memcpy(&p[68], d50, 12);
    p[131] = 1;  // one tag: 'desc' at 144, 16 bytes
    memcpy(&p[132], "desc", 4);
    p[139] = 144, p[143] = 16;
    memcpy(&p[144], "desc", 4);
    // The tag's data ends at 144 + 16 = 160, so this filler touches neither the header nor the
    // tag.
    for (int i = 160; i < 256; ++i) p[i] = (uint8_t)(i * 73 + i * i);
    return p;
}

// How tiff_file() writes its samples. The defaults give a single uncompressed page in strips,
// without resolution or profile.
struct TiffOptions {
    int compression = COMPRESSION_NONE;
    int photometric = -1;  // -1: from the channels
    // 1 means no prediction, and then the tag is not set at all: libtiff knows it only for codecs
    // that support it, such as LZW and Deflate.
    int predictor = 1;
    bool tiled = false;
    bool with_metadata = false;
    int pages = 1;
    // Writes one 8-bit index per pixel, taken from channel 3 of the samples, so these must have
    // four channels; channels 0 to 2 are ignored.
    bool palette = false;
    int tile = 16;  // tile width and length when tiled
};

// Lets libtiff write to path, reads the file back and deletes it, so whatever was at path is lost.
// If the file cannot be opened, the test is marked failed and the result is empty.
inline std::vector<uint8_t> tiff_file(const Samples& s, const TiffOptions& o, const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return {};
    // Every page holds the same picture. All tags are set again in each pass because a new
    // directory starts without them.
    for (int page = 0; page < o.pages; ++page) {
        const int bits = s.bilevel ? 1 : o.palette ? 8 : s.depth;
        const int samples = o.palette ? 1 : s.channels;
        const int photometric = o.photometric >= 0 ? o.photometric
                                : o.palette        ? PHOTOMETRIC_PALETTE
                                : s.channels <= 2  ? PHOTOMETRIC_MINISBLACK
                                                   : PHOTOMETRIC_RGB;
        TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, W);
        TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, H);
        TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
        TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
        TIFFSetField(tiff, TIFFTAG_COMPRESSION, o.compression);
        if (o.predictor != 1) TIFFSetField(tiff, TIFFTAG_PREDICTOR, o.predictor);
        // The last of 2 or 4 samples is declared as alpha not multiplied into the colours. The
        // test uses the samples written, not s.channels, so a palette picture made from four
        // channels gets no such tag.
        if (samples == 2 || samples == 4) {
            const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
            TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
        }
        std::vector<uint16_t> map[3];
        if (o.palette) {
            for (int k = 0; k < 3; ++k) {
                map[k].resize(256);
                // Multiplying by 257 repeats the byte in both halves of the 16-bit entry. Index 10
                // gives 114, 228 and 86 for red, green and blue, and 114 is stored as 29298
                // (0x7272).
                for (int i = 0; i < 256; ++i) map[k][i] = (uint16_t)(((i * (k + 1) * 37) & 255) * 257);
            }
            // libtiff reads 1 << bits entries from each array, so the bits per sample must be set
            // before this.
            TIFFSetField(tiff, TIFFTAG_COLORMAP, map[0].data(), map[1].data(), map[2].data());
        }
        // This setting and the colour mode below belong to libtiff's JPEG codec and exist only
        // once the compression tag has selected it.
        if (o.compression == COMPRESSION_JPEG) TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 90);
        // Makes libtiff convert between RGB and YCbCr itself, so raw_row can hand over RGB samples
        // here too.
        if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (o.with_metadata) {
            TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
            TIFFSetField(tiff, TIFFTAG_XRESOLUTION, 600.0f);
            TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 600.0f);
            // The profile's colour space has to match the picture: up to two channels count as
            // grey, with or without alpha.
            const std::vector<uint8_t> icc = make_icc(s.channels <= 2);
            TIFFSetField(tiff, TIFFTAG_ICCPROFILE, (uint32_t)icc.size(), icc.data());
        }
        // Builds visual row y in the layout libtiff expects: packed bits, 16-bit samples in host
        // order, or bytes. The buffer has room for 16 bits per sample and is cleared each time,
        // because the bilevel branch only ever sets bits.
        auto raw_row = [&](int y, std::vector<uint8_t>& row) {
            row.assign((size_t)W * samples * 2 + 8, 0);
            for (int x = 0; x < W; ++x)
                for (int k = 0; k < samples; ++k) {
                    uint32_t v = o.palette ? s.at(x, y, 3) : s.at(x, y, k);
                    const int i = x * samples + k;
                    if (s.bilevel) {
                        // With MINISWHITE a set bit means black, so the dark samples set it;
                        // otherwise the light ones do.
                        const bool bit = photometric == PHOTOMETRIC_MINISWHITE ? v < 128 : v >= 128;
                        // The leftmost pixel is the highest bit: sample 10 goes to byte 1 under
                        // the mask 0x20.
                        if (bit) row[i / 8] |= (uint8_t)(0x80 >> (i % 8));
                    } else if (bits == 16) {
                        // Copies the first two bytes of the 32-bit value, which are its low half
                        // on a little-endian machine.
                        memcpy(&row[2 * i], &v, 2);
                    } else {
                        row[i] = (uint8_t)v;
                    }
                }
        };
        std::vector<uint8_t> row;
        if (o.tiled) {
            const int t = o.tile;
            TIFFSetField(tiff, TIFFTAG_TILEWIDTH, t);
            TIFFSetField(tiff, TIFFTAG_TILELENGTH, t);
            const int pixel = samples * bits / 8;
            std::vector<uint8_t> tile((size_t)t * t * pixel);
            for (int ty = 0; ty < H; ty += t)
                for (int tx = 0; tx < W; tx += t) {
                    // Tiles are always written whole, so the part beyond the picture must not keep
                    // the previous tile's pixels. With 16 x 16 tiles the last column of tiles
                    // holds 5 picture columns and the last row of tiles 7 rows.
                    std::fill(tile.begin(), tile.end(), 0);
                    for (int y = ty; y < H && y < ty + t; ++y) {
                        raw_row(y, row);
                        // Pixel (34, 17) of an 8-bit RGB picture goes to row 1, column 2 of the
                        // tile at (32, 16): from byte 102 of the row to byte 54 of the tile.
                        for (int x = tx; x < W && x < tx + t; ++x)
                            memcpy(&tile[((y - ty) * t + (x - tx)) * pixel], &row[x * pixel], pixel);
                    }
                    EXPECT_GE(TIFFWriteTile(tiff, tile.data(), tx, ty, 0, 0), 0);
                }
        } else {
            // JPEG strips must be a whole number of MCU rows high, up to 16 lines with halved
            // chroma. The 23 rows make strips of 16 and 7 here, otherwise of 8, 8 and 7.
            TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, o.compression == COMPRESSION_JPEG ? 16 : 8);
            for (int y = 0; y < H; ++y) {
                raw_row(y, row);
                EXPECT_GE(TIFFWriteScanline(tiff, row.data(), y, 0), 0);
            }
        }
        TIFFWriteDirectory(tiff);
    }
    TIFFClose(tiff);
    // Only after TIFFClose is everything in the file, so it cannot be read earlier.
    std::vector<uint8_t> bytes = read_file(path);
    unlink(path.c_str());
    return bytes;
}

// Takes 1 or 3 channels of 8-bit samples; higher bits are dropped. For grey the subsampling
// argument is ignored.
inline std::vector<uint8_t> jpeg_file(const Samples& s, int subsampling, int quality, bool progressive) {
    std::vector<uint8_t> pixels((size_t)W * H * s.channels);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)s.v[i];
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    // With a null buffer and size 0 TurboJPEG allocates the output itself, which is why tjFree
    // must release it after the copy. The pitch of 0 means rows without padding.
    EXPECT_EQ(tjCompress2(tj, pixels.data(), W, 0, H, s.channels == 1 ? TJPF_GRAY : TJPF_RGB, &jpeg, &size,
                          s.channels == 1 ? TJSAMP_GRAY : subsampling, quality, progressive ? TJFLAG_PROGRESSIVE : 0),
              0);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    return out;
}

// What TurboJPEG itself decodes from a file: the samples a JPEG holds.
inline Samples jpeg_decoded(const std::vector<uint8_t>& file, int channels) {
    // Called only for the size and layout; every sample is replaced below. The file must hold a W
    // x H picture.
    Samples s = make_samples(channels, 8);
    std::vector<uint8_t> pixels((size_t)W * H * channels);
    tjhandle tj = tjInitDecompress();
    EXPECT_EQ(
        tjDecompress2(tj, file.data(), file.size(), pixels.data(), W, 0, H, channels == 1 ? TJPF_GRAY : TJPF_RGB, 0),
        0);
    tjDestroy(tj);
    for (size_t i = 0; i < pixels.size(); ++i) s.v[i] = pixels[i];
    return s;
}

// The straightened samples by the plain description at any depth: positions stepped by
// addition from three mapped points, rows counted from the bottom, fill 192 (49344), alpha
// opaque in the fill.
inline Samples plain_straightened(const Samples& s, double rotation, double tilt) {
    // The copy supplies size, depth and the bilevel flag; the loops then overwrite every sample.
    Samples out = s;
    const double rad = 3.1415926535 / 180;
    const double c = cos(rotation * rad), sn = sin(rotation * rad), shear = tan(tilt * rad);
    const int w = s.width, h = s.height, hw = w / 2, hh = h / 2;
    // Maps an output position, relative to the centre, to a source position: the tilt first shifts
    // v in proportion to u, then the result is rotated. At rotation 90 and tilt 0, (1, 0) lands
    // one row above the centre.
    auto map = [&](double u, double v, double& xo, double& yo) {
        const double q = v + shear * u;
        const double x = c * u - sn * q, y = sn * u + c * q;
        xo = x + hw;
        yo = y + hh;
    };
    double x0, y0, x1, y1, x2, y2;
    map(-hw, -hh, x0, y0);
    map(w - hw, -hh, x1, y1);
    map(-hw, h - hh, x2, y2);
    // The mapping is linear, so one step right or up is a constant difference. The mapped corners
    // lie w and h steps apart, not w - 1 and h - 1; without rotation and tilt dxx and dyy are
    // exactly 1.
    const double dxx = (x1 - x0) / w, dxy = (y1 - y0) / w, dyx = (x2 - x0) / h, dyy = (y2 - y0) / h;
    // 49344 is 192 * 257, the same grey at both depths.
    const uint32_t fill = s.depth == 16 ? 49344 : 192, opaque = s.depth == 16 ? 65535 : 255;
    const bool alpha = s.channels == 2 || s.channels == 4;
    // Source rows are counted from the bottom here while Samples starts at the top, so b = 0 reads
    // visual row h - 1.
    auto p = [&](int64_t a, int64_t b, int k) -> double { return s.at((int)a, h - 1 - (int)b, k); };
    double row_x = x0, row_y = y0;
    for (int j = 0; j < h; ++j) {
        double x = row_x, y = row_y;
        for (int i = 0; i < w; ++i) {
            // Truncation goes towards zero, so a position between -1 and 0 passes the test below
            // as column or row 0, with a negative fraction.
            const double tx = std::trunc(x), ty = std::trunc(y);
            for (int k = 0; k < s.channels; ++k) {
                uint32_t& o = out.at(i, h - 1 - j, k);
                // The blend also reads ix + 1 and iy + 1, hence the limit of size - 2. Even at
                // rotation 0 and tilt 0 the last column and visual row 0 therefore become fill.
                if (tx >= 0 && tx <= w - 2 && ty >= 0 && ty <= h - 2) {
                    const int64_t ix = (int64_t)tx, iy = (int64_t)ty;
                    const double fx = x - tx, fy = y - ty;
                    const double value = fy * ((1 - fx) * p(ix, iy + 1, k) + fx * p(ix + 1, iy + 1, k)) +
                                         (1 - fy) * ((1 - fx) * p(ix, iy, k) + fx * p(ix + 1, iy, k));
                    // The fraction is cut off, not rounded, and the mask keeps the low bits of a
                    // value outside the range. At x = -0.4 between samples 10 and 200 the blend is
                    // -66, which is stored as 190.
                    o = (uint32_t)((int64_t)value & (s.depth == 16 ? 0xFFFF : 0xFF));
                } else {
                    o = alpha && k == s.channels - 1 ? opaque : fill;
                }
                // Applied after blending and to the fill as well, so the grey 192 becomes white.
                if (s.bilevel) o = o >= 128 ? 255 : 0;
            }
            x += dxx;
            y += dxy;
        }
        row_x += dyx;
        row_y += dyy;
    }
    return out;
}

// A decoded picture as samples, visual row 0 at the top.
inline Samples samples_of(const Picture& p) {
    Samples s;
    s.width = p.width, s.height = p.height, s.channels = p.channels, s.depth = p.depth, s.bilevel = p.bilevel;
    s.v.resize((size_t)p.width * p.height * p.channels);
    for (int y = 0; y < p.height; ++y) {
        // Picture::row() is given the stored row: in a bottom-up picture 23 rows high, visual row
        // 0 is stored row 22. Any depth but 16 is read as one byte per sample, bilevel included.
        const uint8_t* row = p.row(p.bottom_up ? p.height - 1 - y : y);
        for (int x = 0; x < p.width; ++x)
            for (int k = 0; k < p.channels; ++k)
                s.at(x, y, k) = p.depth == 16 ? ((const uint16_t*)row)[x * p.channels + k] : row[x * p.channels + k];
    }
    return s;
}

// A failed read marks the test as failed but does not stop it; the caller still gets the picture
// as the reader left it.
inline Picture read_ok(const std::string& path) {
    Picture p;
    char message[512] = {};
    EXPECT_EQ(read_picture_file(path.c_str(), p, message, sizeof message), PictureRead::READ)
        << path << ": " << message;
    return p;
}

// annotated("a", 1.25, -0.5, "tif") gives "a (drehen um 1.2500° und kippen um -0.5000°).tif";
// angles always carry four decimals.
inline std::string annotated(const std::string& base, double rotation, double tilt, const std::string& extension) {
    char text[200];
    snprintf(text, sizeof text, " (drehen um %.4f%s und kippen um %.4f%s)", rotation, DEGREE.c_str(), tilt,
             DEGREE.c_str());
    return base + text + "." + extension;
}

// Differences between two sample sets: the largest and the mean.
struct Difference {
    uint32_t largest = 0;
    double mean = 0;
};

inline Difference difference(const Samples& a, const Samples& b) {
    Difference d;
    // Sets of different length count as hugely different, so no tolerance lets them pass. Only the
    // number of samples is compared, not width and height.
    if (a.v.size() != b.v.size()) return Difference{UINT32_MAX, 1e9};
    double sum = 0;
    for (size_t i = 0; i < a.v.size(); ++i) {
        // The samples are unsigned, so the smaller is taken from the larger to avoid wrapping.
        const uint32_t e = a.v[i] > b.v[i] ? a.v[i] - b.v[i] : b.v[i] - a.v[i];
        d.largest = std::max(d.largest, e);
        sum += e;
    }
    d.mean = a.v.empty() ? 0 : sum / a.v.size();
    return d;
}

// A w x h JPEG written by libjpeg with its defaults: set_up changes the settings before the
// compression starts, after_start may write markers, fill_row gives row y's samples.
inline std::vector<uint8_t> libjpeg_file(int w, int h, int channels,
                                         const std::function<void(jpeg_compress_struct&)>& set_up,
                                         const std::function<void(jpeg_compress_struct&)>& after_start,
                                         const std::function<void(int y, uint8_t* row)>& fill_row) {
    jpeg_compress_struct c;
    jpeg_error_mgr errors;
    // The error manager must be in place before the compressor is created. The standard one ends
    // the process on a fatal error, so wrong settings stop the whole test program.
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // libjpeg allocates and enlarges this buffer with malloc; out and size are final only after
    // jpeg_finish_compress, and the caller releases it with free.
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = channels;
    c.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults depend on the input colour space, so that is set first, and set_up runs
    // afterwards so that its changes are not overwritten.
    jpeg_set_defaults(&c);
    if (set_up) set_up(c);
    jpeg_start_compress(&c, TRUE);
    // Extra markers are allowed only between the start of compression and the first row.
    if (after_start) after_start(c);
    std::vector<uint8_t> row((size_t)w * channels);
    while (c.next_scanline < c.image_height) {
        fill_row((int)c.next_scanline, row.data());
        JSAMPROW rows[1] = {row.data()};
        jpeg_write_scanlines(&c, rows, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    std::vector<uint8_t> file(out, out + size);
    free(out);
    return file;
}

// A noisy w x h picture as a baseline JPEG written by libjpeg with restart markers every
// restart_rows rows of MCUs (or every restart_mcus MCUs; none when both are 0), luminance
// sampled h_samp x v_samp. Rows from blank_from to blank_end are plain white (as a page's
// margin: intervals there hold far less data than the others).
inline std::vector<uint8_t> restart_jpeg(int w, int h, int channels, int h_samp, int v_samp, int restart_rows,
                                         int restart_mcus, int blank_from = 0, int blank_end = 0) {
    // A fixed seed makes the file the same in every run.
    uint32_t noise = 12345;
    return libjpeg_file(
        w, h, channels,
        [&](jpeg_compress_struct& c) {
            jpeg_set_quality(&c, 90, TRUE);
            // Grey has a single component, so the sampling factors are applied to colour only; the
            // chroma components keep their default of 1 x 1.
            if (channels == 3) {
                c.comp_info[0].h_samp_factor = h_samp;
                c.comp_info[0].v_samp_factor = v_samp;
            }
            // When restart_in_rows is above 0, libjpeg computes the interval from it and
            // restart_mcus has no effect.
            c.restart_in_rows = restart_rows;
            c.restart_interval = (unsigned)restart_mcus;
        },
        nullptr,
        [&](int y, uint8_t* row) {
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < channels; ++k) {
                    // Advanced for blank rows too, so the rows below a blank band are the same as
                    // in a picture without one.
                    noise = noise * 1103515245u + 12345u;
                    // The wave gives 48 to 208 and the noise, the top five bits less 16, adds -16
                    // to 15. The sum stays within 32 to 223 and the cast never wraps.
                    row[(size_t)x * channels + k] = y >= blank_from && y < blank_end
                                                        ? 255
                                                        : (uint8_t)(128 + 80 * sin(x * 0.02 + k) * cos(y * 0.015) +
                                                                    (int)(noise >> 27) - 16);
                }
        });
}

// Works on its own copy, keeping the leading part of the bytes: 101 bytes at 0.5 leave 50. part is
// meant to lie between 0 and 1.
inline std::vector<uint8_t> cut(std::vector<uint8_t> bytes, double part) {
    bytes.resize((size_t)(bytes.size() * part));
    return bytes;
}

// The process id keeps test processes running side by side from sharing the file; within one
// process the name is always the same.
inline const std::string damage_scratch = "/tmp/zg_picture_damage_" + std::to_string(getpid()) + ".tif";

// A JPEG whose headers are larger than the first bytes its header is looked for in: an ICC
// profile of 300 kB in many APP2 segments before the frame.
inline std::vector<uint8_t> jpeg_with_large_profile(std::vector<uint8_t>& profile) {
    // Handed back to the caller for comparison. These 307200 bytes need five APP2 segments, as
    // each carries at most 65519 bytes of profile.
    profile.resize(300 << 10);
    uint32_t noise = 99;
    for (uint8_t& b : profile) b = (uint8_t)((noise = noise * 1103515245u + 12345u) >> 24);
    return libjpeg_file(
        300, 200, 3, nullptr,
        [&](jpeg_compress_struct& c) { jpeg_write_icc_profile(&c, profile.data(), (unsigned)profile.size()); },
        [](int y, uint8_t* row) {
            // 900 is the row length in bytes, 300 pixels of 3 channels, and must follow the width
            // passed above.
            for (size_t i = 0; i < 900; ++i) row[i] = (uint8_t)(i * 7 + (size_t)y * 3);
        });
}

}  // namespace picture_files
