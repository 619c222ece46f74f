// PNG through libpng: every colour type, 1 to 16 bits, interlaced or not. Palettes become
// colour (grey when the palette is grey; alpha when it has transparency), grey of 2 or 4
// bits becomes 8 bits, grey of 1 bit stays black and white. Written without interlace, with
// the source's resolution and ICC profile; the image data deflated in bands side by side, by
// ISA-L's deflate (several times zlib's speed at its fastest, in files a little larger).
#include "picture.h"

#include "../workers.h"
#include "huge_pages.h"

#include <isa-l/igzip_lib.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// The most bytes deflate can make of one: a match of 258 bytes coded in two bits.
constexpr uint64_t DEFLATE_MOST = 1032;

struct PngFailure {
    char* message;
    size_t message_size;
};

void png_failed(png_structp png, png_const_charp text) {
    PngFailure* failure = (PngFailure*)png_get_error_ptr(png);
    snprintf(failure->message, failure->message_size, "PNG: %s", text);
    png_longjmp(png, 1);
}

void png_warned(png_structp, png_const_charp) {}

void read_source(png_structp png, png_bytep to, png_size_t count) {
    SourceStream* in = (SourceStream*)png_get_io_ptr(png);
    if (in->take(to, count) != count) png_error(png, "file cut short");
}

// The copy's bytes go to the sink as libpng gives them; a failed write ends the write.
void write_sink(png_structp png, png_bytep from, png_size_t count) {
    PictureSink* sink = (PictureSink*)png_get_io_ptr(png);
    if (!sink->append(from, count)) png_error(png, "the copy cannot be written");
}

void flush_sink(png_structp) {}

// The parts of a read that must outlive a longjmp from libpng.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool grey_palette = false;
    uint8_t* rgb_row = nullptr;
};

// Stays apart from read_png so that no object with a destructor lies between setjmp and
// libpng's longjmp.
PictureRead decode(PngRead& r, SourceStream& in, Picture& p, char* message, size_t message_size) {
    if (setjmp(png_jmpbuf(r.png))) return PictureRead::FAILED;
    png_set_read_fn(r.png, &in, read_source);
    png_set_user_limits(r.png, 0x7FFFFFFF, 0x7FFFFFFF);
    // No chunk is given more memory than the file could hold deflated at its best, nor than
    // 8 MiB in a small file: a chunk that claims gigabytes in a few bytes is refused unread.
    const uint64_t chunk_most = std::max<uint64_t>(8 << 20,
                                                   std::min<uint64_t>(in.source.size * DEFLATE_MOST, 0x7FFFFFFF));
    png_set_chunk_malloc_max(r.png, (png_alloc_size_t)chunk_most);
    // Chunks the picture is not read by are passed over a KiB at a time, never held: libpng
    // gives a text chunk the memory its length declares even when that length is too large.
    static const png_byte UNUSED_CHUNKS[] =
        "bKGD\0cHRM\0eXIf\0gAMA\0hIST\0iTXt\0oFFs\0pCAL\0sCAL\0sBIT\0sPLT\0sRGB\0"
        "tEXt\0tIME\0zTXt";
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, UNUSED_CHUNKS, (int)(sizeof UNUSED_CHUNKS / 5));
    png_read_info(r.png, r.info);
    png_uint_32 width, height;
    int bit_depth, colour_type, interlace;
    png_get_IHDR(r.png, r.info, &width, &height, &bit_depth, &colour_type, &interlace, nullptr, nullptr);
    // The filtered rows, deflated at their best, must fit in the file before any row is given
    // memory.
    const uint64_t row_bytes = ((uint64_t)width * png_get_channels(r.png, r.info) * bit_depth + 7) / 8;
    if ((unsigned __int128)height * (row_bytes + 1) / DEFLATE_MOST > in.source.size) {  // 128 bits: no overflow
        snprintf(message, message_size, "PNG: the file is too short for a picture of %u x %u pixels", (unsigned)width,
                 (unsigned)height);
        return PictureRead::FAILED;
    }
    p.format = PictureFormat::PNG;
    p.width = (int32_t)width;
    p.height = (int32_t)height;
    p.bottom_up = false;
    png_uint_32 res_x, res_y;
    int unit;
    if (png_get_pHYs(r.png, r.info, &res_x, &res_y, &unit) && unit == PNG_RESOLUTION_METER) {
        p.dpi_x = res_x * 0.0254;
        p.dpi_y = res_y * 0.0254;
    }
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 profile_size;
    if (png_get_iCCP(r.png, r.info, &name, &compression, &profile, &profile_size) && profile_size > 0) {
        p.icc.assign(profile, profile + profile_size);
        p.kind.png_profile_name.assign(name, name + strlen(name) + 1);
    }
    const bool transparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    if (colour_type == PNG_COLOR_TYPE_PALETTE) {
        png_colorp palette;
        int count = 0;
        png_get_PLTE(r.png, r.info, &palette, &count);
        r.grey_palette = !transparency;
        for (int i = 0; i < count; ++i)
            r.grey_palette = r.grey_palette && palette[i].red == palette[i].green &&
                             palette[i].green == palette[i].blue;
        png_set_palette_to_rgb(r.png);
        if (transparency) png_set_tRNS_to_alpha(r.png);
        p.channels = r.grey_palette ? 1 : transparency ? 4 : 3;
        p.depth = 8;
    } else {
        p.bilevel = bit_depth == 1 && colour_type == PNG_COLOR_TYPE_GRAY && !transparency;
        if (colour_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(r.png);
        if (transparency) png_set_tRNS_to_alpha(r.png);
        const bool colour = colour_type & PNG_COLOR_MASK_COLOR;
        const bool alpha = (colour_type & PNG_COLOR_MASK_ALPHA) || transparency;
        p.channels = (colour ? 3 : 1) + (alpha ? 1 : 0);
        p.depth = bit_depth == 16 ? 16 : 8;
        if (bit_depth == 16) png_set_swap(r.png);  // native order on this little-endian host
    }
    const int passes = png_set_interlace_handling(r.png);
    png_read_update_info(r.png, r.info);
    if (!allocate_pixels(p, message, message_size)) return PictureRead::FAILED;
    ask_for_huge_pages(p.pixels, (size_t)(p.stride * p.height));
    if (r.grey_palette) {
        r.rgb_row = (uint8_t*)malloc((size_t)p.width * 3);
        if (r.rgb_row == nullptr) {
            snprintf(message, message_size, "no memory for a PNG row");
            return PictureRead::FAILED;
        }
    }
    for (int pass = 0; pass < passes; ++pass) {
        for (int32_t y = 0; y < p.height; ++y) {
            if (y % 64 == 63 && picture_pause()) return PictureRead::STOPPED;
            if (r.grey_palette) {
                // Interlaced passes fill in what earlier ones wrote: the row is built up in RGB
                // from the grey already there.
                uint8_t* grey = p.row(y);
                for (int32_t x = 0; x < p.width; ++x)
                    r.rgb_row[3 * x] = r.rgb_row[3 * x + 1] = r.rgb_row[3 * x + 2] = grey[x];
                png_read_row(r.png, r.rgb_row, nullptr);
                for (int32_t x = 0; x < p.width; ++x) grey[x] = r.rgb_row[3 * x];
            } else {
                png_read_row(r.png, p.row(y), nullptr);
            }
            // Rows of a picture in one pass are final as read.
            if (passes == 1 && y % 64 == 63) picture_rows_final(y + 1);
        }
    }
    png_read_end(r.png, nullptr);
    return PictureRead::READ;
}

}  // namespace

PictureRead read_png(const PictureSource& source, Picture& p, char* message, size_t message_size) {
    PngFailure failure{message, message_size};
    PngRead r;
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
    if (r.png != nullptr) r.info = png_create_info_struct(r.png);
    if (r.info == nullptr) {
        png_destroy_read_struct(&r.png, nullptr, nullptr);
        snprintf(message, message_size, "PNG: no memory for the reader");
        return PictureRead::FAILED;
    }
    SourceStream in(source, 0);
    const PictureRead result = decode(r, in, p, message, message_size);
    free(r.rgb_row);
    png_destroy_read_struct(&r.png, &r.info, nullptr);
    return result;
}

namespace {

struct PngWrite {
    png_structp png = nullptr;
    png_infop info = nullptr;
};

// One band of rows filtered and deflated on its own (raw deflate, ended by a sync flush, the
// last band by the stream's end), so that bands are compressed side by side and their outputs
// laid one after another make one zlib stream. The Adler-32 of the band's filtered bytes is
// combined after. The rows are copied in as they are given (bits packed, 16-bit samples
// big-endian); the filter and the deflate are the band's thread's.
struct Band {
    const Picture* picture;
    size_t count;
    bool last;
    uint8_t* filtered;  // count lines of a filter byte and the row's bytes
    size_t size;        // filtered bytes
    uint8_t* out;       // the deflated bytes (malloc)
    size_t out_size;
    uLong adler;
    bool ok;
    Role role;  // the pool's thread deflating it, while it does
};

size_t png_row_bytes(const Picture& p) {
    return p.bilevel ? ((size_t)p.width + 7) / 8 : (size_t)p.width * p.pixel_bytes();
}

// A row as the file holds it, before its filter, after the filter byte at f.
void copy_row(const Picture& p, const uint8_t* row, uint8_t* f) {
    const size_t row_bytes = png_row_bytes(p);
    f[0] = 1;
    uint8_t* raw = f + 1;
    if (p.bilevel) {
        memset(raw, 0, row_bytes);
        for (int32_t x = 0; x < p.width; ++x)
            if (row[x] >= 128) raw[x / 8] |= (uint8_t)(0x80 >> (x % 8));
    } else if (p.depth == 16) {
        for (size_t i = 0; i + 1 < row_bytes; i += 2) raw[i] = row[i + 1], raw[i + 1] = row[i];
    } else {
        memcpy(raw, row, row_bytes);
    }
}

// ISA-L's level of the bands: near zlib's fastest in size (some 9 % larger on scanned pages),
// five to ten times its speed.
constexpr uint32_t DEFLATE_LEVEL = 2;

// The band's filtered bytes deflated into b.out; the last band ends the stream, every other
// one ends on a sync flush (an empty stored block) at a byte's end, so that the next band's
// blocks may follow.
bool deflate_isal(Band& b) {
    std::unique_ptr<isal_zstream> z(new (std::nothrow) isal_zstream);
    std::unique_ptr<uint8_t[]> level(new (std::nothrow) uint8_t[ISAL_DEF_LVL2_DEFAULT]);
    if (z == nullptr || level == nullptr) return false;
    isal_deflate_init(z.get());
    z->level = DEFLATE_LEVEL;
    z->level_buf = level.get();
    z->level_buf_size = ISAL_DEF_LVL2_DEFAULT;
    z->gzip_flag = IGZIP_DEFLATE;
    z->end_of_stream = b.last ? 1 : 0;
    z->flush = b.last ? NO_FLUSH : SYNC_FLUSH;
    // Room for bytes that do not shrink, and more where even that is short.
    size_t capacity = b.size + b.size / 8 + 4096;
    b.out = (uint8_t*)malloc(capacity);
    if (b.out == nullptr) return false;
    z->next_in = b.filtered;
    z->avail_in = (uint32_t)b.size;  // a band is some MiB
    z->next_out = b.out;
    z->avail_out = (uint32_t)capacity;
    for (;;) {
        const uint32_t in_before = z->total_in, out_before = z->total_out;
        if (isal_deflate(z.get()) != COMP_OK) return false;
        const int state = z->internal_state.state;
        if (z->avail_in == 0 && state == (b.last ? ZSTATE_END : ZSTATE_NEW_HDR)) break;
        if (z->avail_out == 0) {
            const size_t larger = capacity * 2;
            uint8_t* grown = (uint8_t*)realloc(b.out, larger);
            if (grown == nullptr) return false;
            b.out = grown;
            z->next_out = b.out + z->total_out;
            z->avail_out = (uint32_t)(larger - z->total_out);
            capacity = larger;
        } else if (z->total_in == in_before && z->total_out == out_before) {
            return false;  // no way on
        }
    }
    b.out_size = z->total_out;
    return true;
}

void deflate_band(void* argument) {
    Band& b = *(Band*)argument;
    const Picture& p = *b.picture;
    const size_t row_bytes = png_row_bytes(p);
    const size_t step = p.bilevel ? 1 : (size_t)p.pixel_bytes();
    const size_t line = row_bytes + 1;
    uint8_t* filtered = b.filtered;
    // Each row filtered by its left neighbour (filter 1).
    for (size_t r = 0; r < b.count; ++r) {
        uint8_t* raw = filtered + line * r + 1;
        for (size_t i = row_bytes; i-- > step;) raw[i] = (uint8_t)(raw[i] - raw[i - step]);
    }
    b.adler = isal_adler32(1, filtered, b.size);
    b.ok = deflate_isal(b);
    free(b.filtered);
    b.filtered = nullptr;
}

// Bytes of filtered rows per band: large enough that splitting costs almost nothing in size.
constexpr size_t BAND_BYTES = 4 << 20;

void write_idat(png_structp png, const uint8_t* data, size_t size) {
    png_write_chunk_start(png, (png_const_bytep) "IDAT", (png_uint_32)size);
    png_write_chunk_data(png, data, size);
    png_write_chunk_end(png);
}

// The bands of a write, each freed as it is written or when the write ends early.
struct PngBands {
    std::vector<Band> bands;
    size_t written = 0;  // bands before it are written and their threads joined
    void join(size_t b) { role_join(bands[b].role); }
    ~PngBands() {
        for (size_t b = 0; b < bands.size(); ++b) {
            join(b);
            free(bands[b].filtered);
            free(bands[b].out);
        }
    }
};

PictureWrite encode(PngWrite& w, const Picture& p, PictureRows rows, void* context, PictureSink& sink, PngBands& work) {
    if (setjmp(png_jmpbuf(w.png))) return PictureWrite::FAILED;
    png_set_write_fn(w.png, &sink, write_sink, flush_sink);
    const int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                          PNG_COLOR_TYPE_RGB_ALPHA};
    const int bit_depth = p.bilevel ? 1 : p.depth;
    png_set_IHDR(w.png, w.info, (png_uint_32)p.width, (png_uint_32)p.height, bit_depth, types[p.channels],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (p.dpi_x > 0 && p.dpi_y > 0)
        png_set_pHYs(w.png, w.info, (png_uint_32)lround(p.dpi_x / 0.0254), (png_uint_32)lround(p.dpi_y / 0.0254),
                     PNG_RESOLUTION_METER);
    if (!p.icc.empty())
        png_set_iCCP(w.png, w.info, p.kind.png_profile_name.empty() ? "ICC profile" : p.kind.png_profile_name.data(),
                     PNG_COMPRESSION_TYPE_BASE, p.icc.data(), (png_uint_32)p.icc.size());
    png_write_info(w.png, w.info);

    // The image data is written here rather than by libpng's row writer, to deflate it on
    // several processors, fast: an IDAT chunk per band. Each band is deflated on a pool thread
    // of its own as soon as its rows are given, at most a group at a time, and the bands are
    // written in order as they are done.
    const size_t line = png_row_bytes(p) + 1;
    const size_t band_rows = BAND_BYTES / line + 1;
    std::vector<Band>& bands = work.bands;
    for (size_t first = 0; first < (size_t)p.height; first += band_rows) {
        const size_t count = std::min(band_rows, (size_t)p.height - first);
        bands.push_back(
            Band{&p, count, first + count == (size_t)p.height, nullptr, line * count, nullptr, 0, 0, false, Role{}});
    }
    const uint8_t header[2] = {0x78, 0x01};
    write_idat(w.png, header, 2);
    uLong adler = adler32(0, nullptr, 0);
    const size_t group = (size_t)render_workers() + 1;
    auto write_band = [&](size_t k) {
        work.join(k);
        Band& band = bands[k];
        if (!band.ok) png_error(w.png, "deflate failed");
        write_idat(w.png, band.out, band.out_size);
        adler = adler32_combine(adler, band.adler, (z_off_t)band.size);
        free(band.out);
        band.out = nullptr;
        work.written = k + 1;
    };
    int32_t y = 0;
    for (size_t b = 0; b < bands.size(); ++b) {
        Band& band = bands[b];
        band.filtered = (uint8_t*)malloc(band.size);
        if (band.filtered == nullptr) png_error(w.png, "no memory for the rows");
        for (size_t r = 0; r < band.count; ++r, ++y) {
            const uint8_t* row = rows(context, y);
            if (row == nullptr) return PictureWrite::STOPPED;
            copy_row(p, row, band.filtered + line * r);
        }
        while (b - work.written + 1 > group) {
            write_band(work.written);
            if (picture_pause()) return PictureWrite::STOPPED;
        }
        if (!role_start(band.role, deflate_band, &band)) deflate_band(&band);
    }
    while (work.written < bands.size()) write_band(work.written);
    uint8_t check[4];
    for (int k = 0; k < 4; ++k) check[k] = (uint8_t)(adler >> (24 - 8 * k));
    write_idat(w.png, check, 4);
    png_write_chunk(w.png, (png_const_bytep) "IEND", nullptr, 0);
    return PictureWrite::WRITTEN;
}

}  // namespace

PictureWrite write_png(const Picture& p, PictureRows rows, void* context, PictureSink& sink, char* message,
                       size_t message_size) {
    PngFailure failure{message, message_size};
    PngWrite w;
    w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &failure, png_failed, png_warned);
    if (w.png != nullptr) w.info = png_create_info_struct(w.png);
    if (w.info == nullptr) {
        png_destroy_write_struct(&w.png, nullptr);
        snprintf(message, message_size, "PNG: no memory for the writer");
        return PictureWrite::FAILED;
    }
    PictureWrite result;
    {
        PngBands bands;
        result = encode(w, p, rows, context, sink, bands);
    }
    png_destroy_write_struct(&w.png, &w.info);
    if (sink.failed) return sink_failure(sink, message, message_size);
    return result;
}
