// TIFF through libtiff, one page only: strips or tiles; no compression, LZW, Deflate,
// PackBits, CCITT G3 and G4, JPEG; black and white, grey and colour of 8 and 16 bits, with or
// without alpha; palettes (to colour, or grey when the palette is grey). Other layouts come
// through libtiff's RGBA reading as 8-bit colour. Written in strips with the source's
// compression, predictor and photometric interpretation, resolution and ICC profile; the
// strips compressed side by side (but JPEG's, which share their tables).
#include "picture.h"

#include "../workers.h"
#include "huge_pages.h"
#include "tiff_lzw.h"

#include <pthread.h>
#include <tiffio.h>

#include <algorithm>
#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// libtiff reports through process-wide handlers, on the thread whose call failed: the last
// error is kept per thread for the report (decodes, writes and strips run side by side).
thread_local char tiff_error[512];

void tiff_failed(const char* module, const char* format, va_list arguments) {
    char text[400];
    vsnprintf(text, sizeof text, format, arguments);
    snprintf(tiff_error, sizeof tiff_error, "TIFF: %s%s%s", module ? module : "", module ? ": " : "", text);
}

void tiff_warned(const char*, const char*, va_list) {}

void set_handlers() {
    TIFFSetErrorHandler(tiff_failed);
    TIFFSetWarningHandler(tiff_warned);
}

void take_handlers() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, set_handlers);
    tiff_error[0] = 0;
}

// A file for TIFFClientOpen: read from a source (in memory, or the file read by offset as
// libtiff asks), or written into out (a strip's file of its own) or into a sink (the copy).
struct Stream {
    const PictureSource* source;
    std::vector<uint8_t>* out;
    uint64_t size, at;
    PictureSink* sink = nullptr;
};

tmsize_t stream_read(thandle_t h, void* to, tmsize_t count) {
    Stream* s = (Stream*)h;
    if (s->sink != nullptr) return 0;  // a copy being written is not read back
    const uint64_t size = s->out ? s->out->size() : s->size;
    if (count <= 0 || s->at >= size) return 0;
    uint64_t n = (uint64_t)count < size - s->at ? (uint64_t)count : size - s->at;
    // A file that comes short gives the bytes it still had, never -1: libtiff 4.5 adds what a
    // read returns to its count of bytes read, so -1 made it write before its buffer. The
    // source keeps the failure, and the read is refused by it afterwards.
    if (s->out != nullptr) memcpy(to, s->out->data() + s->at, n);
    else n = s->source->read_some(s->at, to, (size_t)n);
    s->at += n;
    return (tmsize_t)n;
}

tmsize_t stream_write(thandle_t h, void* from, tmsize_t count) {
    Stream* s = (Stream*)h;
    if ((s->out == nullptr && s->sink == nullptr) || count < 0) return -1;
    if (count == 0) return 0;  // libtiff writes empty strips from a null pointer
    if (s->sink != nullptr) {
        if (!s->sink->write(s->at, (const uint8_t*)from, (size_t)count)) return -1;
    } else {
        if (s->at + count > s->out->size()) s->out->resize(s->at + count);
        memcpy(s->out->data() + s->at, from, (size_t)count);
    }
    s->at += count;
    return count;
}

uint64_t stream_end(const Stream* s) { return s->sink ? s->sink->end : s->out ? s->out->size() : s->size; }

toff_t stream_seek(thandle_t h, toff_t offset, int whence) {
    Stream* s = (Stream*)h;
    const uint64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->at : stream_end(s);
    s->at = base + offset;
    return s->at;
}

int stream_close(thandle_t) { return 0; }

toff_t stream_size(thandle_t h) { return stream_end((Stream*)h); }

int no_map(thandle_t, void**, toff_t*) { return 0; }
void no_unmap(thandle_t, void*, toff_t) {}

PictureRead tiff_failure(char* message, size_t message_size, const char* what) {
    if (tiff_error[0] != 0) snprintf(message, message_size, "%s", tiff_error);
    else snprintf(message, message_size, "TIFF: %s", what);
    return PictureRead::FAILED;
}

// One raw row of contig samples (bits each, MSB first below 8 bits) into the picture's row.
void unpack(const uint8_t* raw, int bits, int samples, int32_t width, bool invert, const uint16_t* const* colours,
            bool grey_colours, const Picture& p, uint8_t* out) {
    const int64_t count = (int64_t)width * samples;
    if (colours != nullptr) {
        for (int32_t x = 0; x < width; ++x) {
            const int64_t bit = (int64_t)x * bits;  // 64 bits: a row may be wider than 2^31 bits
            const uint32_t index = bits == 8 ? raw[x] : raw[bit / 8] >> (8 - bits - bit % 8) & ((1u << bits) - 1);
            if (grey_colours) out[x] = (uint8_t)(colours[0][index] >> 8);
            else
                for (int k = 0; k < 3; ++k) out[3 * (int64_t)x + k] = (uint8_t)(colours[k][index] >> 8);
        }
        return;
    }
    if (bits == 16) {
        const uint16_t* in = (const uint16_t*)raw;
        uint16_t* to = (uint16_t*)out;
        for (int64_t i = 0; i < count; ++i) to[i] = invert && i % samples == 0 ? (uint16_t)(65535 - in[i]) : in[i];
        return;
    }
    // The common kinds without the general loop's per-sample arithmetic: 8-bit samples as
    // they are, and black and white eight pixels per byte.
    if (bits == 8 && !invert) {
        memcpy(out, raw, (size_t)count);
        return;
    }
    if (bits == 1 && samples == 1) {
        const uint8_t on = invert ? 0 : 255, off = invert ? 255 : 0;
        int64_t i = 0;
        for (; i + 8 <= count; i += 8) {
            const uint32_t byte = raw[i / 8];
            for (int k = 0; k < 8; ++k) out[i + k] = byte >> (7 - k) & 1 ? on : off;
        }
        for (; i < count; ++i) out[i] = raw[i / 8] >> (7 - i % 8) & 1 ? on : off;
        return;
    }
    const uint32_t largest = (1u << bits) - 1;
    for (int64_t i = 0; i < count; ++i) {
        uint32_t v = bits == 8 ? raw[i] : raw[i * bits / 8] >> (8 - bits - (i * bits) % 8) & largest;
        v = v * 255 / largest;
        out[i] = (uint8_t)(invert && i % samples == 0 ? 255 - v : v);
    }
    (void)p;
}

// The most bytes of raw rows one stored byte can stand for under a compression, in that
// method's best case; 0 where there is no useful bound (a blank row of CCITT G4 takes a bit
// however wide it is; JPEG and the rest).
uint64_t most_per_byte(int compression) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // a run of 128 bytes in 2
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;  // 258 bytes in a code of 2 bits
    case COMPRESSION_LZW: return 4096;      // a code of 9 to 12 bits stands for fewer than 4000 bytes
    default: return 0;
    }
}

// Whether the strips or tiles, as far as they lie in the file, can hold raw_bytes of rows at
// the compression's best: a few bytes that claim a huge picture are refused before it is
// given memory.
bool holds_its_rows(TIFF* tiff, int compression, uint64_t file_size, uint64_t raw_bytes) {
    const uint64_t most = most_per_byte(compression);
    if (most == 0) return true;
    const uint64_t needed = raw_bytes / most + (raw_bytes % most != 0);
    uint64_t stored = 0;
    const uint32_t pieces = TIFFIsTiled(tiff) ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
    for (uint32_t k = 0; k < pieces && stored < needed; ++k) {
        const uint64_t at = TIFFGetStrileOffset(tiff, k), count = TIFFGetStrileByteCount(tiff, k);
        if (at < file_size) stored += std::min(count, file_size - at);
    }
    return stored >= needed;
}

PictureRead decode(TIFF* tiff, uint64_t file_size, Picture& p, char* message, size_t message_size) {
    if (TIFFNumberOfDirectories(tiff) > 1) {
        snprintf(message, message_size, "TIFF with several pages: one picture per file is straightened");
        return PictureRead::FAILED;
    }
    uint32_t width = 0, height = 0;
    uint16_t bits = 1, samples = 1, photometric = 0, planar = 1, compression = 1, predictor = 1, unit = 2;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = PHOTOMETRIC_MINISWHITE;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PREDICTOR, &predictor);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit);
    if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX)
        return tiff_failure(message, message_size, "picture size missing or impossible");
    p.format = PictureFormat::TIFF;
    p.width = (int32_t)width;
    p.height = (int32_t)height;
    p.bottom_up = false;
    p.kind.tiff_compression = compression;
    p.kind.tiff_predictor = predictor;
    float res_x = 0, res_y = 0;
    const double per_inch = unit == RESUNIT_CENTIMETER ? 2.54 : unit == RESUNIT_INCH ? 1 : 0;
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &res_x)) p.dpi_x = res_x * per_inch;
    if (TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &res_y)) p.dpi_y = res_y * per_inch;
    uint32_t profile_size = 0;
    void* profile = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_size, &profile) && profile_size > 0)
        p.icc.assign((const uint8_t*)profile, (const uint8_t*)profile + profile_size);

    const bool grey = photometric == PHOTOMETRIC_MINISWHITE || photometric == PHOTOMETRIC_MINISBLACK;
    const bool rgb = photometric == PHOTOMETRIC_RGB ||
                     (photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG);
    const bool palette = photometric == PHOTOMETRIC_PALETTE;
    const int colours = grey || palette ? 1 : 3;
    const bool direct = planar == PLANARCONFIG_CONTIG && (grey || rgb || palette) &&
                        (bits == 1 || bits == 2 || bits == 4 || bits == 8 || (bits == 16 && !palette)) &&
                        (samples == colours || (samples == colours + 1 && !palette)) && (!rgb || bits >= 8);
    // Subsampled YCbCr stores fewer chroma samples: its brightness alone is counted.
    const uint64_t stored_samples = photometric == PHOTOMETRIC_YCBCR ? 1 : samples;
    // In 128 bits (the tags' sizes can reach 2^80), then held to 64.
    const unsigned __int128 raw_bytes = ((unsigned __int128)width * bits * stored_samples + 7) / 8 * height;
    if (!holds_its_rows(tiff, compression, file_size, raw_bytes > UINT64_MAX ? UINT64_MAX : (uint64_t)raw_bytes)) {
        snprintf(message, message_size, "TIFF: the file is too short for a picture of %u x %u pixels", width, height);
        return PictureRead::FAILED;
    }
    uint16_t* map[3] = {};
    bool grey_palette = false;
    if (palette) {
        if (!TIFFGetField(tiff, TIFFTAG_COLORMAP, &map[0], &map[1], &map[2]))
            return tiff_failure(message, message_size, "palette picture without a colour map");
        grey_palette = true;
        for (uint32_t i = 0; i < (1u << bits); ++i)
            grey_palette = grey_palette && map[0][i] == map[1][i] && map[1][i] == map[2][i];
    }
    if (!direct) {
        // Any other layout: libtiff's RGBA reading, 8-bit colour with alpha when there is any.
        uint16_t extra = 0;
        uint16_t* extra_types = nullptr;
        TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &extra_types);
        p.channels = extra > 0 ? 4 : 3;
        p.depth = 8;
        p.kind.tiff_photometric = PHOTOMETRIC_RGB;
        if (compression == COMPRESSION_JPEG || compression == COMPRESSION_CCITTFAX3 ||
            compression == COMPRESSION_CCITTFAX4 || compression == COMPRESSION_CCITTRLE)
            p.kind.tiff_compression = COMPRESSION_LZW;
        if (!allocate_pixels(p, message, message_size)) return PictureRead::FAILED;
        ask_for_huge_pages(p.pixels, (size_t)(p.stride * p.height));
        uint32_t* rgba = (uint32_t*)malloc((size_t)width * height * 4);
        if (rgba == nullptr) return tiff_failure(message, message_size, "no memory for the picture");
        if (!TIFFReadRGBAImageOriented(tiff, width, height, rgba, ORIENTATION_TOPLEFT, 0)) {
            free(rgba);
            return tiff_failure(message, message_size, "picture data cannot be read");
        }
        for (uint32_t y = 0; y < height; ++y) {
            uint8_t* out = p.row((int32_t)y);
            for (uint32_t x = 0; x < width; ++x, out += p.channels) {
                const uint32_t v = rgba[(size_t)y * width + x];
                out[0] = (uint8_t)TIFFGetR(v), out[1] = (uint8_t)TIFFGetG(v), out[2] = (uint8_t)TIFFGetB(v);
                if (p.channels == 4) out[3] = (uint8_t)TIFFGetA(v);
            }
        }
        free(rgba);
        return PictureRead::READ;
    }
    if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    p.channels = palette ? (grey_palette ? 1 : 3) : samples;
    p.depth = bits == 16 ? 16 : 8;
    p.bilevel = grey && bits == 1 && samples == 1;
    p.kind.tiff_photometric = palette ? (grey_palette ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)
                              : photometric == PHOTOMETRIC_YCBCR ? PHOTOMETRIC_YCBCR
                                                                 : photometric;
    if (palette && (compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
                    compression == COMPRESSION_CCITTRLE))
        p.kind.tiff_compression = COMPRESSION_LZW;
    if (!allocate_pixels(p, message, message_size)) return PictureRead::FAILED;
    ask_for_huge_pages(p.pixels, (size_t)(p.stride * p.height));
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    const uint16_t* const* colour_map = palette ? (const uint16_t* const*)map : nullptr;

    if (TIFFIsTiled(tiff)) {
        uint32_t tile_width = 0, tile_height = 0;
        TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &tile_width);
        TIFFGetField(tiff, TIFFTAG_TILELENGTH, &tile_height);
        const tmsize_t tile_bytes = TIFFTileSize(tiff);
        const tmsize_t tile_row = TIFFTileRowSize(tiff);
        if (tile_width == 0 || tile_height == 0 || tile_bytes <= 0 || tile_row <= 0 ||
            (uint64_t)tile_row * 8 < (uint64_t)tile_width * bits * samples)
            return tiff_failure(message, message_size, "tile sizes missing or impossible");
        uint8_t* tile = (uint8_t*)malloc((size_t)tile_bytes);
        uint8_t* row = (uint8_t*)malloc((size_t)tile_width * p.pixel_bytes() +
                                        16);  // a palette's colour: 3 bytes a pixel
        if (tile == nullptr || row == nullptr) {
            free(tile), free(row);
            return tiff_failure(message, message_size, "no memory for a tile");
        }
        for (uint32_t ty = 0; ty < height; ty += tile_height) {
            if (picture_pause()) {
                free(tile), free(row);
                return PictureRead::STOPPED;
            }
            for (uint32_t tx = 0; tx < width; tx += tile_width) {
                if (TIFFReadTile(tiff, tile, tx, ty, 0, 0) < 0) {
                    free(tile), free(row);
                    return tiff_failure(message, message_size, "tile cannot be read");
                }
                const uint32_t columns = width - tx < tile_width ? width - tx : tile_width;
                for (uint32_t y = ty; y < height && y < ty + tile_height; ++y) {
                    unpack(tile + (y - ty) * tile_row, bits, samples, (int32_t)columns, invert, colour_map,
                           grey_palette, p, row);
                    memcpy(p.row((int32_t)y) + tx * p.pixel_bytes(), row, columns * p.pixel_bytes());
                }
            }
            picture_rows_final((int32_t)(height - ty < tile_height ? height : ty + tile_height));
        }
        free(tile), free(row);
        return PictureRead::READ;
    }
    const tmsize_t line = TIFFScanlineSize(tiff);
    if (line <= 0 || (uint64_t)line * 8 < (uint64_t)width * bits * samples)
        return tiff_failure(message, message_size, "row size impossible");
    uint8_t* raw = (uint8_t*)malloc((size_t)line);
    if (raw == nullptr) return tiff_failure(message, message_size, "no memory for a row");
    for (uint32_t y = 0; y < height; ++y) {
        if (y % 64 == 63 && picture_pause()) {
            free(raw);
            return PictureRead::STOPPED;
        }
        if (TIFFReadScanline(tiff, raw, y, 0) < 0) {
            free(raw);
            return tiff_failure(message, message_size, "row cannot be read");
        }
        unpack(raw, bits, samples, (int32_t)width, invert, colour_map, grey_palette, p, p.row((int32_t)y));
        if (y % 64 == 63) picture_rows_final((int32_t)y + 1);
    }
    free(raw);
    return PictureRead::READ;
}

}  // namespace

PictureRead read_tiff(const PictureSource& source, Picture& p, char* message, size_t message_size) {
    take_handlers();
    Stream stream{&source, nullptr, source.size, 0};
    // libtiff's own blocks (tag arrays, a strip's bytes, a strip decoded whole for its RGBA
    // reading) are bounded by the file: none larger than twice the file and 256 MiB. The
    // picture's block is ours, checked against what the strips can hold.
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    if (options == nullptr) return tiff_failure(message, message_size, "no memory for the reader");
    const uint64_t most = 2 * source.size + (256 << 20);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, (tmsize_t)std::min<uint64_t>(most, INT64_MAX));
    TIFF* tiff = TIFFClientOpenExt("picture", "rm", &stream, stream_read, stream_write, stream_seek, stream_close,
                                   stream_size, no_map, no_unmap, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) return tiff_failure(message, message_size, "not a readable TIFF");
    const PictureRead result = decode(tiff, source.size, p, message, message_size);
    TIFFClose(tiff);
    return result;
}

namespace {

// The tags of a copy of p (height rows of it, in strips of strip_rows).
void set_tags(TIFF* tiff, const Picture& p, int photometric, int compression, uint32_t height, uint32_t strip_rows) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, (uint32_t)p.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, p.bilevel ? 1 : p.depth);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, p.channels);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    if (p.channels == 2 || p.channels == 4) {
        const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &extra);
    }
    if ((compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
         compression == COMPRESSION_DEFLATE) &&
        p.kind.tiff_predictor == PREDICTOR_HORIZONTAL && !p.bilevel)
        TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (compression == COMPRESSION_JPEG) {
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, 95);
        if (photometric == PHOTOMETRIC_YCBCR) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, strip_rows != 0 ? strip_rows : TIFFDefaultStripSize(tiff, 0));
}

// Rows gathered per group of strips compressed side by side.
constexpr uint64_t GROUP_BYTES = 16 << 20;

// Strips compressed side by side: each by libtiff in a one-strip file of its own in memory,
// whose compressed bytes are then written as the strip of the copy.
struct StripWork {
    const Picture* picture;
    int photometric, compression;
    const uint8_t* lines;  // the group's prepared rows, row_bytes each
    int64_t row_bytes;
    uint32_t strip_rows;
    uint32_t first, strips;                         // the group's strips: [first, strips)
    std::vector<std::vector<uint8_t>>* compressed;  // the group's, from its first
    std::atomic<bool> failed{false};
};

// An LZW strip by our own encoder, which makes libtiff's bytes without a file of its own for
// each strip: the rows copied, each predicted when the copy has the predictor, then encoded.
void compress_lzw_strip(StripWork& w, uint32_t s, uint32_t first, uint32_t count, TiffLzwEncoder& lzw,
                        std::vector<uint8_t>& rows) {
    const Picture& p = *w.picture;
    const size_t bytes = (size_t)count * (size_t)w.row_bytes;
    const uint8_t* held = w.lines + (int64_t)(first - w.first * w.strip_rows) * w.row_bytes;
    rows.assign(held, held + bytes);
    if (p.kind.tiff_predictor == PREDICTOR_HORIZONTAL && !p.bilevel) {
        const int64_t samples = (int64_t)p.width * p.channels;
        for (uint32_t r = 0; r < count; ++r)
            tiff_predict_row(rows.data() + r * w.row_bytes, samples, p.channels, p.depth);
    }
    lzw.encode(rows.data(), bytes, (*w.compressed)[s - w.first]);
}

void compress_strip(StripWork& w, uint32_t s, TiffLzwEncoder& lzw, std::vector<uint8_t>& scratch) {
    const Picture& p = *w.picture;
    const uint32_t first = s * w.strip_rows;
    const uint32_t count = std::min(w.strip_rows, (uint32_t)p.height - first);
    if (w.compression == COMPRESSION_LZW) {
        compress_lzw_strip(w, s, first, count, lzw, scratch);
        return;
    }
    std::vector<uint8_t> file;
    Stream stream{nullptr, &file, 0, 0};
    TIFF* tiff = TIFFClientOpen("strip", "w", &stream, stream_read, stream_write, stream_seek, stream_close,
                                stream_size, no_map, no_unmap);
    if (tiff == nullptr) {
        w.failed = true;
        return;
    }
    set_tags(tiff, p, w.photometric, w.compression, count, count);
    const tmsize_t bytes = (tmsize_t)(count * w.row_bytes);
    // libtiff may change the bytes it is given (the predictor works in place): a copy.
    const uint8_t* held = w.lines + (int64_t)(first - w.first * w.strip_rows) * w.row_bytes;
    std::vector<uint8_t> rows(held, held + bytes);
    if (TIFFWriteEncodedStrip(tiff, 0, rows.data(), bytes) < 0 || !TIFFFlushData(tiff)) {
        w.failed = true;
    } else {
        const uint64_t at = TIFFGetStrileOffset(tiff, 0), length = TIFFGetStrileByteCount(tiff, 0);
        if (at + length <= file.size())
            (*w.compressed)[s - w.first].assign(file.begin() + at, file.begin() + at + length);
        else w.failed = true;
    }
    TIFFClose(tiff);
}

}  // namespace

PictureWrite write_tiff(const Picture& p, PictureRows rows, void* context, PictureSink& sink, char* message,
                        size_t message_size) {
    take_handlers();
    Stream stream{nullptr, nullptr, 0, 0, &sink};
    TIFF* tiff = TIFFClientOpen("copy", "w", &stream, stream_read, stream_write, stream_seek, stream_close, stream_size,
                                no_map, no_unmap);
    auto fail = [&](const char* what) {
        if (sink.failed) return sink_failure(sink, message, message_size);
        if (tiff_error[0] != 0) snprintf(message, message_size, "%s", tiff_error);
        else snprintf(message, message_size, "TIFF: %s", what);
        return PictureWrite::FAILED;
    };
    if (tiff == nullptr) return fail("the writer cannot start");
    const int compression = p.kind.tiff_compression;
    const bool ccitt = compression == COMPRESSION_CCITTFAX3 || compression == COMPRESSION_CCITTFAX4 ||
                       compression == COMPRESSION_CCITTRLE;
    const int used = ccitt && !p.bilevel ? COMPRESSION_LZW : compression;
    const bool grey = p.channels <= 2;
    int photometric = p.kind.tiff_photometric;
    if (grey && photometric != PHOTOMETRIC_MINISWHITE) photometric = PHOTOMETRIC_MINISBLACK;
    if (!grey && !(photometric == PHOTOMETRIC_YCBCR && compression == COMPRESSION_JPEG)) photometric = PHOTOMETRIC_RGB;
    const bool invert = photometric == PHOTOMETRIC_MINISWHITE;
    set_tags(tiff, p, photometric, used, (uint32_t)p.height, 0);
    if (p.dpi_x > 0 && p.dpi_y > 0) {
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, (float)p.dpi_x);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, (float)p.dpi_y);
    }
    if (!p.icc.empty()) TIFFSetField(tiff, TIFFTAG_ICCPROFILE, (uint32_t)p.icc.size(), p.icc.data());
    // JPEG strips share their tables with the file: written row by row, in one piece. Other
    // strips are compressed side by side a group of them at a time, the group's rows gathered
    // first, and written in order.
    const bool side_by_side = used != COMPRESSION_JPEG;
    const int64_t row_bytes = p.bilevel ? (p.width + 7) / 8 : (int64_t)p.width * p.pixel_bytes();
    uint32_t strip_rows = (uint32_t)p.height;
    if (side_by_side) {
        TIFFGetField(tiff, TIFFTAG_ROWSPERSTRIP, &strip_rows);
        if (strip_rows == 0 || strip_rows > (uint32_t)p.height) strip_rows = (uint32_t)p.height;
    }
    const uint32_t strips = (uint32_t)((p.height + strip_rows - 1) / strip_rows);
    // Strips per group: some MiB of rows, at least one strip.
    const uint64_t group_rows_wanted = std::max<uint64_t>(1, (GROUP_BYTES / (uint64_t)row_bytes) / strip_rows) *
                                       strip_rows;
    const uint32_t group_strips = side_by_side ? (uint32_t)std::min<uint64_t>(strips, group_rows_wanted / strip_rows)
                                               : 1;
    const int64_t held_rows = side_by_side ? (int64_t)group_strips * strip_rows : 1;
    const size_t lines_size = (size_t)(row_bytes * std::min<int64_t>(held_rows, p.height));
    uint8_t* lines = (uint8_t*)malloc(lines_size);
    ask_for_huge_pages(lines, lines_size);
    if (lines == nullptr) {
        TIFFClose(tiff);
        return fail("no memory for the rows");
    }
    std::vector<std::vector<uint8_t>> compressed(side_by_side ? group_strips : 0);
    PictureWrite result = PictureWrite::WRITTEN;
    uint32_t group_first = 0;  // the group's first strip
    for (int32_t y = 0; y < p.height && result == PictureWrite::WRITTEN; ++y) {
        const uint8_t* row = rows(context, y);
        if (row == nullptr) {
            result = PictureWrite::STOPPED;
            break;
        }
        const int64_t at = side_by_side ? y - (int64_t)group_first * strip_rows : 0;
        uint8_t* line = lines + at * row_bytes;
        if (p.bilevel) {
            memset(line, 0, (size_t)row_bytes);
            for (int32_t x = 0; x < p.width; ++x)
                if ((row[x] >= 128) != invert) line[x / 8] |= (uint8_t)(0x80 >> (x % 8));
        } else if (invert) {
            const int64_t count = (int64_t)p.width * p.channels;
            for (int64_t i = 0; i < count; ++i) {
                const bool first = i % p.channels == 0;
                if (p.depth == 16)
                    ((uint16_t*)line)[i] = first ? (uint16_t)(65535 - ((const uint16_t*)row)[i])
                                                 : ((const uint16_t*)row)[i];
                else line[i] = first ? (uint8_t)(255 - row[i]) : row[i];
            }
        } else {
            memcpy(line, row, (size_t)row_bytes);
        }
        if (!side_by_side) {
            if (TIFFWriteScanline(tiff, line, (uint32_t)y, 0) < 0) result = fail("row cannot be written");
            continue;
        }
        if (at + 1 != held_rows && y + 1 != p.height) continue;
        // The group's rows are all here: its strips compressed side by side and written.
        const uint32_t count = std::min(group_strips, strips - group_first);
        StripWork w;
        w.picture = &p;
        w.photometric = photometric;
        w.compression = used;
        w.lines = lines;
        w.row_bytes = row_bytes;
        w.strip_rows = strip_rows;
        w.first = group_first;
        w.strips = group_first + count;
        w.compressed = &compressed;
        // The pool's threads and this one take the strips in turn; this one asks between its
        // strips whether to stop, serving the window. Each thread keeps its encoder.
        bool stopped = false;
        parallel_for((int64_t)count, render_workers(),
                     [&](int64_t k) {
                         thread_local TiffLzwEncoder lzw;
                         thread_local std::vector<uint8_t> scratch;
                         if (!w.failed) compress_strip(w, group_first + (uint32_t)k, lzw, scratch);
                     },
                     [&] {
                         if (!w.failed && picture_pause()) stopped = true;
                         return stopped || w.failed;
                     });
        if (stopped) result = PictureWrite::STOPPED;
        else if (w.failed) result = fail("a strip cannot be compressed");
        for (uint32_t s = 0; s < count && result == PictureWrite::WRITTEN; ++s) {
            std::vector<uint8_t>& strip = compressed[s];
            if (TIFFWriteRawStrip(tiff, group_first + s, strip.data(), (tmsize_t)strip.size()) < 0)
                result = fail("a strip cannot be written");
            std::vector<uint8_t>().swap(strip);
        }
        group_first += count;
    }
    free(lines);
    if (result == PictureWrite::WRITTEN && !TIFFWriteDirectory(tiff)) result = fail("the picture cannot be finished");
    TIFFClose(tiff);
    if (result == PictureWrite::FAILED && sink.failed) result = sink_failure(sink, message, message_size);
    return result;
}
