// JPEG through libjpeg-turbo: baseline and progressive, grey and colour, its header read by
// TurboJPEG and its rows decoded by the library's scanline interface, so that a render can
// take them as they come (TurboJPEG decodes only whole pictures); a file whose restart
// intervals hold whole rows of MCUs is decoded interval by interval on threads side by side,
// and any file can be decoded scaled for a preview. The EXIF orientation is
// applied on reading, so the picture is what image viewers show. Written at the quality the
// source's luminance table shows (95 when there is none), with its chroma subsampling and
// progressive mode, its resolution, ICC profile and EXIF block (orientation set to 1); a
// baseline copy compressed in bands side by side.
#include "picture.h"

#include "../workers.h"

#include <turbojpeg.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it
#include <jerror.h>

namespace {

// The luminance table of the JPEG standard (annex K), row by row.
const int STANDARD_LUMINANCE[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};

// The quality whose scaled standard table (libjpeg's scaling) is nearest to the file's (both
// in the natural order of the coefficients).
int quality_of(const int* table) {
    int best = 95;
    long best_distance = -1;
    for (int q = 1; q <= 100; ++q) {
        const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
        long distance = 0;
        for (int k = 0; k < 64; ++k) {
            long v = (STANDARD_LUMINANCE[k] * scale + 50) / 100;
            v = v < 1 ? 1 : v > 255 ? 255 : v;
            distance += labs(v - table[k]);
        }
        if (best_distance < 0 || distance < best_distance) best_distance = distance, best = q;
    }
    return best;
}

uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

// The picture turned as EXIF orientation o says (2 to 8) into a new block.
bool orient(Picture& p, int o, char* message, size_t message_size) {
    Picture turned;
    turned.width = o >= 5 ? p.height : p.width;
    turned.height = o >= 5 ? p.width : p.height;
    turned.channels = p.channels;
    turned.depth = p.depth;
    if (!allocate_pixels(turned, message, message_size)) return false;
    const int64_t n = p.pixel_bytes();
    const int32_t w = p.width, h = p.height;
    for (int32_t y = 0; y < turned.height; ++y) {
        uint8_t* out = turned.row(y);
        for (int32_t x = 0; x < turned.width; ++x, out += n) {
            int32_t sx = x, sy = y;
            switch (o) {
            case 2: sx = w - 1 - x; break;
            case 3: sx = w - 1 - x, sy = h - 1 - y; break;
            case 4: sy = h - 1 - y; break;
            case 5: sx = y, sy = x; break;
            case 6: sx = y, sy = h - 1 - x; break;
            case 7: sx = w - 1 - y, sy = h - 1 - x; break;
            case 8: sx = w - 1 - y, sy = x; break;
            }
            memcpy(out, p.row(sy) + sx * n, (size_t)n);
        }
    }
    free(p.pixels);
    p.pixels = turned.pixels;
    p.width = turned.width;
    p.height = turned.height;
    p.stride = turned.stride;
    if (o >= 5) std::swap(p.dpi_x, p.dpi_y);
    return true;
}

// libjpeg's errors end the decode through a jump; its warnings (corrupt or missing data,
// which it papers over) fail the picture at the end, as TurboJPEG's decode does.
struct JpegErrors {
    jpeg_error_mgr base;
    jmp_buf jump;
    bool warned;
    char text[JMSG_LENGTH_MAX];
};

void jpeg_failed(j_common_ptr decoder) {
    JpegErrors& e = *(JpegErrors*)decoder->err;
    (*decoder->err->format_message)(decoder, e.text);
    longjmp(e.jump, 1);
}

void jpeg_message(j_common_ptr decoder, int level) {
    JpegErrors& e = *(JpegErrors*)decoder->err;
    if (level < 0 && !e.warned) {
        (*decoder->err->format_message)(decoder, e.text);
        e.warned = true;
    }
}

// The error manager of a decode: a failure jumps back to errors.jump with the library's words in
// errors.text; the first warning is kept there and noted in errors.warned.
jpeg_error_mgr* decode_errors(JpegErrors& errors) {
    jpeg_error_mgr* base = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpeg_failed;
    errors.base.emit_message = jpeg_message;
    errors.warned = false;
    errors.text[0] = 0;
    return base;
}

// libjpeg's own memory (a progressive file's coefficients: two bytes a sample) is bounded by
// the largest picture accepted.
void bound_library_memory(j_decompress_ptr decoder) {
    const uint64_t most = 2 * (uint64_t)picture_limits().picture_byte_limit + (64 << 20);
    decoder->mem->max_memory_to_use = (long)std::min<uint64_t>(most, LONG_MAX);
}

// What the markers before the scan tell: density, profile, EXIF and its orientation, the
// luminance table, progressive mode.
struct Markers {
    int density_unit = 0, density_x = 0, density_y = 0;
    int orientation = 1;
    int luminance[64];  // in the natural order of the coefficients
    bool have_luminance = false;
    bool progressive = false;
};

// A header read by libjpeg, with the APP1 (EXIF) and APP2 (ICC profile) markers kept, and the
// profile put together from its chunks.
struct HeaderRead {
    jpeg_decompress_struct decoder{};
    JpegErrors errors;
    JOCTET* icc = nullptr;  // malloc'd by libjpeg
    unsigned int icc_size = 0;
};

// Stays apart from read_markers so that no object with a destructor lies between setjmp and
// libjpeg's longjmp. False when libjpeg cannot read the header.
bool read_header(HeaderRead& h, const uint8_t* b, size_t size) {
    h.decoder.err = decode_errors(h.errors);
    if (setjmp(h.errors.jump)) return false;
    jpeg_create_decompress(&h.decoder);
    jpeg_mem_src(&h.decoder, b, (unsigned long)size);
    jpeg_save_markers(&h.decoder, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&h.decoder, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&h.decoder, TRUE);
    if (!jpeg_read_icc_profile(&h.decoder, &h.icc, &h.icc_size)) h.icc = nullptr, h.icc_size = 0;
    return true;
}

// The markers of the header in the first size bytes (through the first scan header); a header
// libjpeg cannot read tells nothing. The EXIF block is the first one; its orientation is read
// from its first directory.
void read_markers(const uint8_t* b, size_t size, Markers& m, Picture& p) {
    HeaderRead h;
    if (read_header(h, b, size)) {
        const jpeg_decompress_struct& d = h.decoder;
        m.progressive = d.progressive_mode;
        if (d.saw_JFIF_marker) {
            m.density_unit = d.density_unit;
            m.density_x = d.X_density;
            m.density_y = d.Y_density;
        }
        if (d.quant_tbl_ptrs[0] != nullptr) {
            for (int k = 0; k < 64; ++k) m.luminance[k] = d.quant_tbl_ptrs[0]->quantval[k];
            m.have_luminance = true;
        }
        if (h.icc != nullptr) p.icc.assign(h.icc, h.icc + h.icc_size);
        for (jpeg_saved_marker_ptr marker = d.marker_list; marker != nullptr; marker = marker->next) {
            const uint8_t* const e = marker->data;
            const size_t n = marker->data_length;
            if (marker->marker != JPEG_APP0 + 1 || n <= 14 || memcmp(e, "Exif\0\0", 6) != 0) continue;
            p.kind.jpeg_exif.assign(e, e + n);
            const uint8_t* t = e + 6;
            const size_t tn = n - 6;
            const bool little = t[0] == 'I';
            auto get16 = [&](size_t o) { return little ? (uint32_t)t[o] | (uint32_t)t[o + 1] << 8 : be16(t + o); };
            auto get32 = [&](size_t o) {
                return little ? get16(o) | get16(o + 2) << 16 : get16(o) << 16 | get16(o + 2);
            };
            const size_t ifd = tn >= 8 ? get32(4) : tn;
            if (ifd + 2 <= tn) {
                const uint32_t entries = get16(ifd);
                for (uint32_t k = 0; k < entries && ifd + 2 + 12 * (k + 1) <= tn; ++k) {
                    const size_t entry = ifd + 2 + 12 * k;
                    if (get16(entry) == 0x0112) {
                        m.orientation = (int)get16(entry + 8);
                        p.kind.jpeg_orientation_at = (int64_t)(6 + entry + 8);
                    }
                }
            }
            break;
        }
    }
    free(h.icc);
    jpeg_destroy_decompress(&h.decoder);
}

// A file made of pieces for libjpeg's source (below): here, the whole source read in order.
struct Pieces;
Pieces* whole_source(const PictureSource& source);
void use_pieces(j_decompress_ptr decoder, Pieces& pieces);
void drop_pieces(Pieces* pieces);

// The rows of p (its sizes and channels known from the header) in file order, those done
// published every 64 rows when publish is set, the window served between.
// eighths: the rows decoded at eighths / 8 of the picture's sizes (8: whole).
PictureRead decode_rows(const PictureSource& source, Picture& p, bool publish, int eighths, char* message,
                        size_t message_size) {
    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = decode_errors(errors);
    Pieces* const file = whole_source(source);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&decoder);
        drop_pieces(file);
        snprintf(message, message_size, "JPEG: %s", errors.text);
        return PictureRead::FAILED;
    }
    jpeg_create_decompress(&decoder);
    bound_library_memory(&decoder);
    use_pieces(&decoder, *file);
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
    decoder.scale_num = (unsigned)eighths;
    decoder.scale_denom = 8;
    jpeg_start_decompress(&decoder);
    if ((int32_t)decoder.output_width != p.width || (int32_t)decoder.output_height != p.height ||
        decoder.output_components != p.channels) {
        jpeg_destroy_decompress(&decoder);
        drop_pieces(file);
        snprintf(message, message_size, "JPEG: sizes differ between header and data");
        return PictureRead::FAILED;
    }
    // Up to 16 rows a call: an MCU row of 4:2:0 at a time, taken straight into the picture.
    JSAMPROW rows[16];
    while (decoder.output_scanline < decoder.output_height) {
        const JDIMENSION first = decoder.output_scanline;
        const JDIMENSION count = decoder.output_height - first < 16 ? decoder.output_height - first : 16;
        for (JDIMENSION k = 0; k < count; ++k) rows[k] = p.row((int32_t)(first + k));
        jpeg_read_scanlines(&decoder, rows, count);
        // A warning fails the read (below): the rows after a file's early end are not decoded.
        if (errors.warned) break;
        if (decoder.output_scanline % 64 < first % 64 || decoder.output_scanline == decoder.output_height) {
            if (publish && !errors.warned) picture_rows_final((int32_t)decoder.output_scanline);
            if (picture_pause()) {
                jpeg_destroy_decompress(&decoder);
                drop_pieces(file);
                return PictureRead::STOPPED;
            }
        }
    }
    if (!errors.warned) jpeg_finish_decompress(&decoder);
    jpeg_destroy_decompress(&decoder);
    drop_pieces(file);
    if (errors.warned) {
        snprintf(message, message_size, "JPEG: %s", errors.text);
        return PictureRead::FAILED;
    }
    return PictureRead::READ;
}

// A baseline file whose restart intervals each hold whole rows of MCUs (as the bands of our
// own copies do, and many cameras' files): each interval decodes on its own, as its DC
// predictions start afresh.
struct Intervals {
    size_t sof = 0;              // where the frame header's marker is
    size_t data = 0;             // where the first interval's entropy-coded data begins
    size_t dri = 0;              // where the restart interval is defined
    std::vector<size_t> starts;  // per interval: where its data begins
    std::vector<size_t> ends;    // and where it ends (at its restart or end marker)
    int32_t rows = 0;            // picture rows per interval
    int32_t height = 0;
    uint32_t hmax = 1, vmax = 1;  // the largest sampling factors
    std::vector<uint32_t> h, v;   // each component's
};

// Whether a decode at eighths / 8 interpolates some component's samples between rows, so that
// a part's first rows need the last rows of the interval before it: as libjpeg scales each
// component, a chroma component's inverse transform is scaled up as far as it goes, and what
// is left is upsampling.
bool rows_interpolated(const Intervals& in, int eighths) {
    for (size_t c = 0; c < in.h.size(); ++c) {
        uint32_t size = (uint32_t)eighths;
        while (size < 8 && in.hmax * eighths % (in.h[c] * size * 2) == 0 &&
               in.vmax * eighths % (in.v[c] * size * 2) == 0)
            size *= 2;
        if (in.vmax * eighths > in.v[c] * size) return true;
    }
    return false;
}

// head: the file's first head_size bytes, through its scan header at least.
bool find_intervals(const PictureSource& source, const uint8_t* b, size_t head_size, Intervals& in) {
    size_t at = 2;
    const size_t size = head_size;
    uint32_t restart = 0, width = 0, height = 0, components = 0, hmax = 1, vmax = 1;
    bool frame = false;
    while (in.data == 0) {
        if (at + 4 > size || b[at] != 0xFF) return false;
        const uint8_t marker = b[at + 1];
        if (marker == 0xFF) {
            ++at;
            continue;
        }
        const size_t length = be16(b + at + 2);
        if (length < 2 || at + 2 + length > size) return false;
        const uint8_t* d = b + at + 4;
        if (marker == 0xC0 || marker == 0xC1) {
            if (length < 8) return false;
            height = be16(d + 1);
            width = be16(d + 3);
            components = d[5];
            if (frame || components < 1 || length < 8 + 3 * (size_t)components) return false;
            for (uint32_t c = 0; c < components; ++c) {
                in.h.push_back(d[7 + 3 * c] >> 4);
                in.v.push_back(d[7 + 3 * c] & 15);
                if (in.h.back() < 1 || in.h.back() > 4 || in.v.back() < 1 || in.v.back() > 4) return false;
                hmax = std::max(hmax, in.h.back());
                vmax = std::max(vmax, in.v.back());
            }
            in.hmax = hmax;
            in.vmax = vmax;
            in.sof = at;
            frame = true;
        } else if (marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
            return false;  // progressive, lossless or arithmetic coding
        } else if (marker == 0xDD) {
            if (length != 4) return false;
            restart = be16(d);
            in.dri = at;
        } else if (marker == 0xDA) {
            // One scan of all components.
            if (!frame || restart == 0 || height == 0 || width == 0 || length < 3 || d[0] != components) return false;
            in.data = at + 2 + length;
        }
        at += 2 + length;
    }
    // A scan of one component has MCUs of one block.
    const uint32_t mcu_width = components == 1 ? 8 : 8 * hmax, mcu_height = components == 1 ? 8 : 8 * vmax;
    const uint32_t across = (width + mcu_width - 1) / mcu_width;
    if (restart % across != 0) return false;
    in.rows = (int32_t)(restart / across * mcu_height);
    in.height = (int32_t)height;
    // The intervals' ends: restart markers in order, then the end of the picture; anything
    // else (another scan, a marker of lines) leaves the file to the plain decode.
    // The entropy-coded data is read through in order, a buffer at a time.
    SourceStream data(source, in.data, 1 << 20);
    size_t p = in.data;
    int next = 0;
    in.starts.push_back(p);
    for (;;) {
        const uint8_t* f = nullptr;
        while (f == nullptr) {
            if (data.left == 0 && !data.fill()) return false;
            f = (const uint8_t*)memchr(data.next, 0xFF, data.left);
            if (f == nullptr) data.skip(data.left);
        }
        data.skip((uint64_t)(f - data.next));
        const size_t q = (size_t)data.offset();
        data.get();
        int m = data.get();
        while (m == 0xFF) m = data.get();
        if (m < 0) return false;
        p = (size_t)data.offset();
        if (m == 0x00) continue;
        if (m == 0xD0 + next) {
            next = (next + 1) & 7;
            in.ends.push_back(q);
            in.starts.push_back(p);
            if ((int64_t)in.ends.size() * in.rows >= (int64_t)height) return false;  // more intervals than rows
            continue;
        }
        if (m != 0xD9) return false;
        in.ends.push_back(q);
        break;
    }
    return (int64_t)in.ends.size() * in.rows >= (int64_t)height;
}

// A file made of pieces lying elsewhere, read by libjpeg in turn: bytes in memory (headers,
// markers), or ranges of the source, taken in place from a memory source and read a buffer
// at a time from a file.
struct Pieces {
    jpeg_source_mgr source;  // first: libjpeg's pointer to it is one to the whole
    struct Part {
        const uint8_t* bytes;  // in memory; null: the source's bytes from at
        uint64_t at;
        size_t size;
    };
    const PictureSource* from = nullptr;
    std::vector<Part> parts;
    size_t next = 0;
    size_t done = 0;  // bytes of parts[next] given so far
    std::vector<uint8_t> buffer;
};

const JOCTET END_OF_PICTURE[2] = {0xFF, 0xD9};

void pieces_start(j_decompress_ptr) {}
void pieces_end(j_decompress_ptr) {}

boolean pieces_fill(j_decompress_ptr decoder) {
    Pieces& pieces = *(Pieces*)decoder->src;
    while (pieces.next < pieces.parts.size()) {
        const Pieces::Part& part = pieces.parts[pieces.next];
        if (part.bytes != nullptr && part.size > 0) {
            pieces.source.next_input_byte = part.bytes;
            pieces.source.bytes_in_buffer = part.size;
            ++pieces.next;
            return TRUE;
        }
        if (part.bytes == nullptr && pieces.done < part.size) {
            if (pieces.buffer.empty() && pieces.from->bytes == nullptr) pieces.buffer.resize(256 << 10);
            size_t count = std::min(pieces.buffer.size(), part.size - pieces.done);
            const uint8_t* bytes = pieces.from->view(part.at + pieces.done, count, pieces.buffer.data());
            if (bytes == nullptr) {  // a failed read: the file ends here
                pieces.next = pieces.parts.size();
                break;
            }
            count = std::min(count, part.size - pieces.done);
            pieces.done += count;
            pieces.source.next_input_byte = bytes;
            pieces.source.bytes_in_buffer = count;
            return TRUE;
        }
        ++pieces.next;
        pieces.done = 0;
    }
    {
        // Past the end, as libjpeg's own memory source does: a warning and an end marker.
        WARNMS(decoder, JWRN_JPEG_EOF);
        pieces.source.next_input_byte = END_OF_PICTURE;
        pieces.source.bytes_in_buffer = 2;
    }
    return TRUE;
}

void pieces_skip(j_decompress_ptr decoder, long count) {
    Pieces& pieces = *(Pieces*)decoder->src;
    while (count > 0) {
        if (pieces.source.bytes_in_buffer == 0) pieces_fill(decoder);
        const size_t step = std::min((size_t)count, pieces.source.bytes_in_buffer);
        pieces.source.next_input_byte += step;
        pieces.source.bytes_in_buffer -= step;
        count -= (long)step;
    }
}

void use_pieces(j_decompress_ptr decoder, Pieces& pieces) {
    pieces.source.init_source = pieces_start;
    pieces.source.fill_input_buffer = pieces_fill;
    pieces.source.skip_input_data = pieces_skip;
    pieces.source.resync_to_restart = jpeg_resync_to_restart;
    pieces.source.term_source = pieces_end;
    pieces.source.next_input_byte = nullptr;
    pieces.source.bytes_in_buffer = 0;
    pieces.next = 0;
    pieces.done = 0;
    decoder->src = &pieces.source;
}

Pieces* whole_source(const PictureSource& source) {
    Pieces* pieces = new Pieces;
    pieces->from = &source;
    pieces->parts.push_back(Pieces::Part{nullptr, 0, (size_t)source.size});
    return pieces;
}

void drop_pieces(Pieces* pieces) { delete pieces; }

const JOCTET RESTART_MARKERS[8][2] = {{0xFF, 0xD0}, {0xFF, 0xD1}, {0xFF, 0xD2}, {0xFF, 0xD3},
                                      {0xFF, 0xD4}, {0xFF, 0xD5}, {0xFF, 0xD6}, {0xFF, 0xD7}};

// Intervals [first, end) of a file decoded into their rows of p on a thread of their own, from
// a file of their own (pieces of the whole): the headers with the part's height, the interval
// before (its last rows are the context of the first ones kept) and the one after (for the
// last), restart markers numbered afresh.
struct Chunk {
    const PictureSource* source;
    const uint8_t* head;  // the file's first bytes, through the scan header
    const Intervals* in;
    Picture* p;
    int eighths;
    int first, end;
    bool context;  // the intervals before and after decoded too, so that the seams are the whole decode's
    const std::atomic<bool>* stop;
    // Rows in the chunk's file, at the decode's scale: the first kept and the end of those
    // kept; the picture's row of the first kept and the end of those.
    int64_t keep_from = 0, keep_end = 0, picture_from = 0, picture_end = 0;
    std::vector<uint8_t> headers;
    Pieces file;
    bool ok = false;
};

void decode_chunk_rows(Chunk& c);

void* decode_chunk(void* argument) {
    Chunk& c = *(Chunk*)argument;
    const Intervals& in = *c.in;
    const int count = (int)in.ends.size();
    const int from = c.first > 0 && c.context ? c.first - 1 : c.first,
              to = c.end < count && c.context ? c.end + 1 : c.end;
    const int64_t top = (int64_t)from * in.rows;
    const int64_t height = std::min<int64_t>(in.height, (int64_t)to * in.rows) - top;
    c.headers.assign(c.head, c.head + in.data);
    c.headers[in.sof + 5] = (uint8_t)(height >> 8);
    c.headers[in.sof + 6] = (uint8_t)height;
    // A file of one interval has no restarts: libjpeg then takes its faster entropy decoding.
    if (to - from == 1) c.headers[in.dri + 4] = c.headers[in.dri + 5] = 0;
    c.file.from = c.source;
    std::vector<Pieces::Part>& parts = c.file.parts;
    parts.clear();
    parts.push_back(Pieces::Part{c.headers.data(), 0, c.headers.size()});
    for (int i = from; i < to; ++i) {
        if (i > from) parts.push_back(Pieces::Part{RESTART_MARKERS[(i - from - 1) % 8], 0, 2});
        parts.push_back(Pieces::Part{nullptr, in.starts[(size_t)i], in.ends[(size_t)i] - in.starts[(size_t)i]});
    }
    parts.push_back(Pieces::Part{END_OF_PICTURE, 0, 2});
    const int64_t e = c.eighths;
    c.keep_from = ((int64_t)c.first * in.rows - top) * e / 8;
    c.picture_end = c.end < count ? (int64_t)c.end * in.rows * e / 8 : c.p->height;
    c.keep_end = c.picture_end - top * e / 8;
    c.picture_from = (int64_t)c.first * in.rows * e / 8;
    decode_chunk_rows(c);
    return nullptr;
}

// The chunk's rows from its file; c.ok tells whether all were decoded without a warning.
void decode_chunk_rows(Chunk& c) {
    c.ok = false;

    jpeg_decompress_struct decoder;
    JpegErrors errors;
    decoder.err = decode_errors(errors);
    // Rows decoded only as the context of those kept (none without the interval before).
    std::vector<uint8_t> scratch(c.keep_from > 0 ? (size_t)(16 * c.p->stride) : 0);
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&decoder);
        return;
    }
    jpeg_create_decompress(&decoder);
    bound_library_memory(&decoder);
    use_pieces(&decoder, c.file);
    jpeg_read_header(&decoder, TRUE);
    decoder.out_color_space = c.p->channels == 1 ? JCS_GRAYSCALE : JCS_EXT_RGB;
    decoder.scale_num = (unsigned)c.eighths;
    decoder.scale_denom = 8;
    jpeg_start_decompress(&decoder);
    if ((int32_t)decoder.output_width == c.p->width && decoder.output_components == c.p->channels &&
        (int64_t)decoder.output_height >= c.keep_end && c.picture_end <= c.p->height) {
        JSAMPROW rows[16];
        while ((int64_t)decoder.output_scanline < c.keep_end && !c.stop->load() && !errors.warned) {
            const int64_t s = decoder.output_scanline;
            const int64_t n = std::min<int64_t>(16, c.keep_end - s);
            for (int64_t k = 0; k < n; ++k)
                rows[k] = s + k >= c.keep_from ? c.p->row((int32_t)(c.picture_from + s + k - c.keep_from))
                                               : scratch.data() + k * c.p->stride;
            jpeg_read_scanlines(&decoder, rows, (JDIMENSION)n);
        }
        c.ok = !errors.warned && (int64_t)decoder.output_scanline >= c.keep_end;
    }
    jpeg_destroy_decompress(&decoder);
}

// The rows of p decoded interval by interval on threads side by side, when the file is made
// so (see Intervals) and large enough to gain from it: READ, or STOPPED; FAILED when it is not
// so or any part of it fails (the plain decode then runs and says what is wrong).
PictureRead decode_intervals(const PictureSource& source, const uint8_t* head, size_t head_size, Picture& p,
                             int eighths) {
    const int threads = render_workers() + 1;
    Intervals in;
    if (threads < 2 || (int64_t)p.height * 8 / eighths < 1024 || !find_intervals(source, head, head_size, in))
        return PictureRead::FAILED;
    const int count = (int)in.ends.size();
    const int chunks = std::min(count, threads);
    if (chunks < 2 || (int64_t)in.rows * eighths % 8 != 0) return PictureRead::FAILED;
    // A part whose first and last rows are interpolated with the rows beyond it decodes the
    // intervals before and after it too (its rows are then exactly those of the whole decode).
    const bool context = rows_interpolated(in, eighths);
    // An interval's work is its entropy-coded data and the samples it gives (a white margin
    // decodes far faster than a page of text).
    const double sample_work = 1.0 / 16 * p.width * p.channels * ((double)in.rows * eighths / 8);
    std::vector<double> work((size_t)count), work_before((size_t)count + 1, 0);
    for (int i = 0; i < count; ++i) {
        work[(size_t)i] = (double)(in.ends[(size_t)i] - in.starts[(size_t)i]) + sample_work;
        work_before[(size_t)i + 1] = work_before[(size_t)i] + work[(size_t)i];
    }
    // A part's work: its intervals, and for the seams the one before it and the first rows of
    // the one after it.
    auto part_work = [&](int first, int end) {
        return (first > 0 && context ? work[(size_t)first - 1] : 0) + work_before[(size_t)end] -
               work_before[(size_t)first] + (end < count && context ? work[(size_t)end] / 8 : 0);
    };
    // Parts of at most `most` work each, as few as may be, cut where they end; false when more
    // than `limit` would be needed.
    std::vector<int> cut;
    auto cut_at_most = [&](double most, int limit) {
        cut.assign(1, 0);
        while (cut.back() < count) {
            const int first = cut.back();
            int end = first + 1;
            while (end < count && part_work(first, end + 1) <= most) ++end;
            cut.push_back(end);
            if ((int)cut.size() - 1 > limit) return false;
        }
        return true;
    };
    if (context) {
        // One part a thread, as even as may be: each more part decodes one more interval twice.
        double low = 0, high = part_work(0, count);
        for (int i = 0; i < count; ++i) low = std::max(low, part_work(i, i + 1));
        if (!cut_at_most(low, chunks)) {
            for (int step = 0; step < 24 && high - low > 1; ++step) {
                const double middle = (low + high) / 2;
                if (cut_at_most(middle, chunks)) high = middle;
                else low = middle;
            }
            cut_at_most(high, chunks);
        }
    } else if (count <= 8 * threads) {
        // Each interval a part, taken in turn, which evens out the threads' work.
        cut.resize((size_t)count + 1);
        for (int i = 0; i <= count; ++i) cut[(size_t)i] = i;
    } else {
        // Many short intervals: a few parts a thread.
        cut_at_most(work_before[(size_t)count] / (4.0 * threads), count);
    }
    const int parts_count = (int)cut.size() - 1;
    std::atomic<bool> stop{false};
    std::vector<Chunk> parts((size_t)parts_count);
    for (int k = 0; k < parts_count; ++k) {
        Chunk& c = parts[(size_t)k];
        c.source = &source;
        c.head = head;
        c.in = &in;
        c.p = &p;
        c.eighths = eighths;
        c.first = cut[(size_t)k];
        c.end = cut[(size_t)k + 1];
        c.context = context;
        c.stop = &stop;
    }
    // This thread takes parts too, the window served between them; the helpers begin no part
    // once it says stop.
    const bool stopped = !parallel_for(
        parts_count, render_workers(), [&](int64_t k) { decode_chunk(&parts[(size_t)k]); },
        [&] {
            if (!picture_pause()) return false;
            stop.store(true);
            return true;
        });
    if (stopped || picture_pause()) return PictureRead::STOPPED;
    for (const Chunk& c : parts)
        if (!c.ok) return PictureRead::FAILED;
    return PictureRead::READ;
}

// A marker segment of the header: its marker, its data after the length, and the length as
// written (which counts its own two bytes).
struct Segment {
    uint8_t marker = 0;
    const uint8_t* data = nullptr;
    size_t length = 0;
};

// The next marker segment from at within size bytes, one after another as read_markers walks
// them: the markers that stand alone (start of picture, TEM, fill bytes, restarts) are passed
// over, at is left past the segment. False where the markers stop or a segment does not fit.
bool next_segment(const uint8_t* b, size_t size, size_t& at, Segment& segment) {
    while (at + 4 <= size && b[at] == 0xFF) {
        const uint8_t marker = b[at + 1];
        if (marker == 0xD8 || marker == 0x01 || marker == 0xFF || (marker >= 0xD0 && marker <= 0xD7)) {
            at += marker == 0xFF ? 1 : 2;
            continue;
        }
        const size_t length = be16(b + at + 2);
        if (length < 2 || at + 2 + length > size) return false;
        segment.marker = marker;
        segment.data = b + at + 4;
        segment.length = length;
        at += 2 + length;
        return true;
    }
    return false;
}

// The fewest bytes of coded data that a frame of Huffman-coded blocks can be held in: in a
// sequential file every block of a scanned component takes a DC code and an end of block, a
// bit each at the least; in a progressive one its first DC scan gives every block a bit. Some
// component must be scanned, so the one of fewest blocks counts. 0 for arithmetic coding,
// which can hold a plain picture of any size in a few bytes, and for what is not understood.
uint64_t least_coded_bytes(const uint8_t* b, size_t size) {
    Segment s;
    for (size_t at = 2; next_segment(b, size, at, s);) {
        const uint8_t marker = s.marker;
        if (marker == 0xDA || marker == 0xD9) return 0;
        const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (!frame) continue;
        if (marker != 0xC0 && marker != 0xC1 && marker != 0xC2) return 0;
        const uint8_t* d = s.data;
        const size_t length = s.length;
        if (length < 8 || length < 8 + 3 * (size_t)d[5] || d[5] == 0) return 0;
        const uint64_t height = be16(d + 1), width = be16(d + 3);
        uint32_t hmax = 1, vmax = 1;
        for (uint32_t c = 0; c < d[5]; ++c) {
            hmax = std::max<uint32_t>(hmax, d[7 + 3 * c] >> 4);
            vmax = std::max<uint32_t>(vmax, d[7 + 3 * c] & 15);
        }
        uint64_t fewest = UINT64_MAX;
        for (uint32_t c = 0; c < d[5]; ++c) {
            const uint32_t h = d[7 + 3 * c] >> 4, v = d[7 + 3 * c] & 15;
            if (h < 1 || v < 1) return 0;
            const uint64_t columns = (width * h + hmax - 1) / hmax, rows = (height * v + vmax - 1) / vmax;
            fewest = std::min(fewest, ((columns + 7) / 8) * ((rows + 7) / 8));
        }
        const uint64_t bits_per_block = marker == 0xC2 ? 1 : 2;
        return fewest * bits_per_block / 8;
    }
    return 0;
}

// Whether the markers from the start reach through a scan header within size bytes.
bool reaches_scan(const uint8_t* b, size_t size) {
    Segment s;
    for (size_t at = 2; next_segment(b, size, at, s);) {
        if (s.marker == 0xD9) return false;
        if (s.marker == 0xDA) return true;
    }
    return false;
}

// The file's first bytes, through its first scan header: all that its header is read from,
// without the entropy-coded data. A memory source's whole content in place; from a file, a
// growing prefix (the whole file when its markers cannot be walked to a scan).
struct Head {
    std::vector<uint8_t> copy;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
};

bool read_head(const PictureSource& source, Head& head) {
    if (source.bytes != nullptr) {
        head.bytes = source.bytes;
        head.size = (size_t)source.size;
        return true;
    }
    for (uint64_t n = 64 << 10;; n *= 2) {
        if (n > source.size) n = source.size;
        head.copy.resize((size_t)n);
        if (!source.read(0, head.copy.data(), (size_t)n)) return false;
        head.bytes = head.copy.data();
        head.size = (size_t)n;
        if (n == source.size || reaches_scan(head.bytes, head.size)) return true;
    }
}

// The picture at eighths / 8 of its stored sizes (rounded up, as libjpeg does), then turned as
// its EXIF orientation says.
PictureRead read_jpeg_at(const PictureSource& source, int eighths, Picture& p, char* message, size_t message_size) {
    Head head;
    if (!read_head(source, head)) {
        snprintf(message, message_size, "JPEG: file cut short");
        return PictureRead::FAILED;
    }
    const uint8_t* const bytes = head.bytes;
    const size_t size = head.size;
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) {
        snprintf(message, message_size, "JPEG: %s", tjGetErrorStr2(nullptr));
        return PictureRead::FAILED;
    }
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    if (tjDecompressHeader3(tj, bytes, (unsigned long)size, &width, &height, &subsampling, &colourspace) != 0) {
        snprintf(message, message_size, "JPEG: %s", tjGetErrorStr2(tj));
        tjDestroy(tj);
        return PictureRead::FAILED;
    }
    if (colourspace == TJCS_CMYK || colourspace == TJCS_YCCK) {
        snprintf(message, message_size, "JPEG in CMYK is not read");
        tjDestroy(tj);
        return PictureRead::FAILED;
    }
    // A file too short for the blocks its frame declares is refused before the picture is given
    // memory (and before its missing rows would be decoded as grey).
    if (least_coded_bytes(bytes, size) > source.size) {
        snprintf(message, message_size, "JPEG: the file is too short for a picture of %d x %d pixels", width, height);
        tjDestroy(tj);
        return PictureRead::FAILED;
    }
    Markers m;
    read_markers(bytes, size, m, p);
    p.format = PictureFormat::JPEG;
    p.width = (int32_t)(((int64_t)width * eighths + 7) / 8);
    p.height = (int32_t)(((int64_t)height * eighths + 7) / 8);
    p.bottom_up = false;
    p.depth = 8;
    p.channels = colourspace == TJCS_GRAY ? 1 : 3;
    p.kind.jpeg_subsampling = subsampling;
    p.kind.jpeg_progressive = m.progressive;
    p.kind.jpeg_quality = m.have_luminance ? quality_of(m.luminance) : 95;
    if (m.density_unit == 1 || m.density_unit == 2) {
        const double per_inch = m.density_unit == 2 ? 2.54 : 1;
        p.dpi_x = m.density_x * per_inch;
        p.dpi_y = m.density_y * per_inch;
    }
    if (!allocate_pixels(p, message, message_size)) {
        tjDestroy(tj);
        return PictureRead::FAILED;
    }
    tjDestroy(tj);
    // Rows that are turned afterwards are not final as decoded.
    const bool turned = m.orientation >= 2 && m.orientation <= 8;
    PictureRead rows = decode_intervals(source, bytes, size, p, eighths);
    if (rows == PictureRead::READ && !turned) picture_rows_final(p.height);
    if (rows == PictureRead::FAILED) rows = decode_rows(source, p, !turned, eighths, message, message_size);
    if (rows != PictureRead::READ) return rows;
    if (picture_pause()) return PictureRead::STOPPED;
    if (m.orientation >= 2 && m.orientation <= 8 && !orient(p, m.orientation, message, message_size))
        return PictureRead::FAILED;
    return PictureRead::READ;
}

}  // namespace

PictureRead read_jpeg(const PictureSource& source, Picture& p, char* message, size_t message_size) {
    return read_jpeg_at(source, 8, p, message, message_size);
}

PictureRead read_jpeg_scaled(const PictureSource& source, int eighths, Picture& p, char* message, size_t message_size) {
    if (eighths != 1 && eighths != 2 && eighths != 4 && eighths != 8) {
        snprintf(message, message_size, "JPEG: no decode at %d eighths", eighths);
        return PictureRead::FAILED;
    }
    const PictureRead read = checked_source_read(source, read_jpeg_at(source, eighths, p, message, message_size),
                                                 message, message_size);
    if (read != PictureRead::READ) release_picture(p);
    return read;
}

PictureRead read_jpeg_scaled(const uint8_t* bytes, size_t size, int eighths, Picture& p, char* message,
                             size_t message_size) {
    PictureSource source;
    use_memory_source(source, bytes, size);
    return read_jpeg_scaled(source, eighths, p, message, message_size);
}

bool jpeg_stored_size(const PictureSource& source, int32_t& width, int32_t& height, bool& turned) {
    uint8_t magic[3];
    if (!source.read(0, magic, sizeof magic) || picture_format(magic, sizeof magic) != PictureFormat::JPEG)
        return false;
    Head head;
    if (!read_head(source, head)) return false;
    const uint8_t* const bytes = head.bytes;
    const size_t size = head.size;
    if (picture_format(bytes, size) != PictureFormat::JPEG) return false;
    tjhandle tj = tjInitDecompress();
    if (tj == nullptr) return false;
    int w = 0, h = 0, subsampling = 0, colourspace = 0;
    const bool known = tjDecompressHeader3(tj, bytes, (unsigned long)size, &w, &h, &subsampling, &colourspace) == 0;
    tjDestroy(tj);
    if (!known) return false;
    Markers m;
    Picture scratch;
    read_markers(bytes, size, m, scratch);
    width = w;
    height = h;
    turned = m.orientation >= 5 && m.orientation <= 8;
    return true;
}

namespace {

// Bands of rows compressed side by side, each by TurboJPEG on its own, joined into one
// baseline JPEG: the first band's headers (its height made the whole picture's, a restart
// interval of one band), then each band's entropy-coded data, a restart marker between
// them. The bands have the same tables, as every band is coded at the same quality and
// subsampling with the standard Huffman tables.
struct JpegBand {
    const uint8_t* pixels;
    int width, pitch, height, format, subsampling, quality;
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    bool ok = false;
    std::atomic<bool>* compressed = nullptr;  // set when ok and jpeg are final
};

void compress_band(void* argument) {
    JpegBand& b = *(JpegBand*)argument;
    tjhandle tj = tjInitCompress();
    b.ok = tj != nullptr && tjCompress2(tj, b.pixels, b.width, b.pitch, b.height, b.format, &b.jpeg, &b.size,
                                        b.subsampling, b.quality, 0) == 0;
    if (tj != nullptr) tjDestroy(tj);
    if (b.compressed != nullptr) b.compressed->store(true, std::memory_order_release);
}

// Where a band's scan header ends (its entropy-coded data begins) and where its frame header
// is; false when the markers are not where a baseline file of TurboJPEG has them.
bool find_scan(const unsigned char* b, unsigned long size, unsigned long& frame, unsigned long& scan,
               unsigned long& data) {
    frame = scan = 0;
    for (unsigned long at = 2; at + 4 <= size && b[at] == 0xFF;) {
        const unsigned long length = be16(b + at + 2);
        if (b[at + 1] == 0xC0) frame = at;
        if (b[at + 1] == 0xDA) {
            scan = at;
            data = at + 2 + length;
            return frame != 0 && data + 2 <= size;
        }
        at += 2 + length;
    }
    return false;
}

// How a baseline copy is cut into bands; false when it is compressed in one piece.
struct BandPlan {
    long mcus_across, mcu_rows;
    int band_rows, count, workers;
};

bool plan_bands(const Picture& p, int subsampling, BandPlan& plan) {
    const int mcu_width = tjMCUWidth[subsampling], mcu_height = tjMCUHeight[subsampling];
    plan.mcus_across = (p.width + mcu_width - 1) / mcu_width;
    plan.workers = render_workers();
    if (plan.workers < 1 || plan.mcus_across > 65535) return false;
    plan.mcu_rows = ((long)p.height / mcu_height) / (2 * (plan.workers + 1));
    if (plan.mcu_rows > 65535 / plan.mcus_across) plan.mcu_rows = 65535 / plan.mcus_across;
    if (plan.mcu_rows < 1) return false;
    plan.band_rows = (int)(plan.mcu_rows * mcu_height);
    plan.count = (p.height + plan.band_rows - 1) / plan.band_rows;
    return plan.count >= 2;
}

enum class Bands { WRITTEN, FAILED, STOPPED };

// Where what TurboJPEG or libjpeg wrote after its SOI and JFIF header begins.
unsigned long after_jfif(const unsigned char* jpeg, unsigned long size) {
    unsigned long at = 2;
    if (size >= 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0) at = 4 + be16(jpeg + 4);
    if (at > size) at = 2;
    return at;
}

// The bands of a write: each freed as it is written, or when the write ends early.
struct JpegBands {
    std::vector<JpegBand> bands;
    std::vector<uint8_t*> copies;
    std::vector<Role> threads;  // roles of the worker pool
    std::vector<char> threaded;
    std::unique_ptr<std::atomic<bool>[]> compressed;
    void finish(int b) {
        if (threaded[b]) role_join(threads[b]);
        threaded[b] = 0;
        free(copies[b]);
        copies[b] = nullptr;
    }
    void release(int b) {
        finish(b);
        tjFree(bands[b].jpeg);
        bands[b].jpeg = nullptr;
    }
    ~JpegBands() {
        for (size_t b = 0; b < bands.size(); ++b) release((int)b);
    }
};

// The joined JPEG, written as its bands are done. Each band's rows are copied as they are
// given and the band compressed on a thread of its own as soon as it has them, so the
// compression goes on while later rows are still coming; at most plan.workers bands at a time,
// each written (our headers first) and freed as soon as it and those before it are done,
// between the rows that are still coming, so that little is left to write after the last.
Bands compress_in_bands(const Picture& p, const BandPlan& plan, PictureRows rows, void* context, int format,
                        int subsampling, const std::vector<uint8_t>& headers, PictureSink& sink, char* message,
                        size_t message_size) {
    const int count = plan.count, band_rows = plan.band_rows;
    const long mcus_across = plan.mcus_across, mcu_rows = plan.mcu_rows;
    JpegBands work;
    work.bands.resize(count);
    work.copies.assign(count, nullptr);
    work.threads.resize(count);
    work.threaded.assign(count, 0);
    work.compressed.reset(new (std::nothrow) std::atomic<bool>[count]);
    if (work.compressed == nullptr) {
        snprintf(message, message_size, "JPEG: no memory for the rows");
        return Bands::FAILED;
    }
    for (int b = 0; b < count; ++b) work.compressed[b].store(false);
    int written = 0;  // bands before it are written and freed
    // Band b's bytes to the sink; false when they are not as expected or cannot be written.
    auto write_band = [&](int b) {
        work.finish(b);
        JpegBand& band = work.bands[b];
        unsigned long frame, scan, data;
        if (!band.ok || !find_scan(band.jpeg, band.size, frame, scan, data)) {
            snprintf(message, message_size, "JPEG: a band cannot be compressed");
            return false;
        }
        bool ok = true;
        if (b == 0) {
            // Our headers where TurboJPEG's were, its height made the whole picture's, then
            // a restart interval of one band.
            const unsigned long at = after_jfif(band.jpeg, band.size);
            std::vector<uint8_t> start = headers;
            start.insert(start.end(), band.jpeg + at, band.jpeg + scan);
            const size_t frame_at = headers.size() + (frame - at);
            start[frame_at + 5] = (uint8_t)(p.height >> 8);
            start[frame_at + 6] = (uint8_t)p.height;
            const unsigned interval = (unsigned)(mcus_across * mcu_rows);
            start.insert(start.end(), {0xFF, 0xDD, 0, 4, (uint8_t)(interval >> 8), (uint8_t)interval});
            start.insert(start.end(), band.jpeg + scan, band.jpeg + data);
            ok = sink.append(start.data(), start.size());
        } else {
            const uint8_t marker[2] = {0xFF, (uint8_t)(0xD0 + (b - 1) % 8)};
            ok = sink.append(marker, 2);
        }
        ok = ok && sink.append(band.jpeg + data, band.size - 2 - data);  // without its end marker
        work.release(b);
        written = b + 1;
        if (!ok) sink_failure(sink, message, message_size);
        return ok;
    };
    for (int b = 0; b < count; ++b) {
        JpegBand& band = work.bands[b];
        const int first = b * band_rows;
        band.height = std::min(band_rows, p.height - first);
        work.copies[b] = (uint8_t*)malloc((size_t)(p.stride * band.height));
        if (work.copies[b] == nullptr) {
            snprintf(message, message_size, "JPEG: no memory for the rows");
            return Bands::FAILED;
        }
        for (int y = 0; y < band.height; ++y) {
            const uint8_t* row = rows(context, first + y);
            if (row == nullptr) return Bands::STOPPED;
            memcpy(work.copies[b] + y * p.stride, row, (size_t)p.stride);
            while (written < b && work.compressed[written].load(std::memory_order_acquire))
                if (!write_band(written)) return Bands::FAILED;
        }
        band.pixels = work.copies[b];
        band.width = p.width;
        band.pitch = (int)p.stride;
        band.format = format;
        band.subsampling = subsampling;
        band.quality = p.kind.jpeg_quality;
        band.compressed = &work.compressed[b];
        while (written < b - plan.workers + 1)
            if (!write_band(written)) return Bands::FAILED;
        work.threaded[b] = role_start(work.threads[b], compress_band, &band);
        if (!work.threaded[b]) compress_band(&band);
    }
    while (written < count)
        if (!write_band(written)) return Bands::FAILED;
    const uint8_t end[2] = {0xFF, 0xD9};
    if (!sink.append(end, 2)) {
        sink_failure(sink, message, message_size);
        return Bands::FAILED;
    }
    return Bands::WRITTEN;
}

// libjpeg's output passed on to a sink, less the SOI it starts with (our headers carry one).
struct SinkDestination {
    jpeg_destination_mgr base;
    PictureSink* sink;
    JOCTET buffer[1 << 16];
    size_t skip;  // of libjpeg's first bytes, those still to leave out
};

void pass_on(j_compress_ptr encoder, size_t count) {
    SinkDestination& d = *(SinkDestination*)encoder->dest;
    const size_t skipped = std::min(d.skip, count);
    d.skip -= skipped;
    if (!d.sink->append(d.buffer + skipped, count - skipped)) ERREXIT(encoder, JERR_FILE_WRITE);
    d.base.next_output_byte = d.buffer;
    d.base.free_in_buffer = sizeof d.buffer;
}

void destination_start(j_compress_ptr encoder) {
    SinkDestination& d = *(SinkDestination*)encoder->dest;
    d.base.next_output_byte = d.buffer;
    d.base.free_in_buffer = sizeof d.buffer;
}

boolean destination_full(j_compress_ptr encoder) {
    pass_on(encoder, sizeof((SinkDestination*)encoder->dest)->buffer);
    return TRUE;
}

void destination_end(j_compress_ptr encoder) {
    SinkDestination& d = *(SinkDestination*)encoder->dest;
    pass_on(encoder, sizeof d.buffer - d.base.free_in_buffer);
}

// The copy in one piece through libjpeg's scanline interface, with the settings TurboJPEG's
// compression makes (so a copy is the same whichever way it was made): rows compressed as
// they are given, the bytes passed on as they come. A progressive copy's coefficients are held
// by libjpeg until the end.
PictureWrite compress_whole(const Picture& p, PictureRows rows, void* context, int subsampling, PictureSink& sink,
                            char* message, size_t message_size) {
    jpeg_compress_struct encoder;
    JpegErrors errors;
    SinkDestination* destination = (SinkDestination*)malloc(sizeof(SinkDestination));
    if (destination == nullptr) {
        snprintf(message, message_size, "JPEG: no memory for the writer");
        return PictureWrite::FAILED;
    }
    encoder.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = jpeg_failed;
    errors.warned = false;
    errors.text[0] = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&encoder);
        free(destination);
        if (sink.failed) return sink_failure(sink, message, message_size);
        snprintf(message, message_size, "JPEG: %s", errors.text);
        return PictureWrite::FAILED;
    }
    jpeg_create_compress(&encoder);
    destination->base.init_destination = destination_start;
    destination->base.empty_output_buffer = destination_full;
    destination->base.term_destination = destination_end;
    destination->sink = &sink;
    destination->skip = 2;
    encoder.dest = &destination->base;
    encoder.image_width = (JDIMENSION)p.width;
    encoder.image_height = (JDIMENSION)p.height;
    encoder.in_color_space = p.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    encoder.input_components = p.channels;
    jpeg_set_defaults(&encoder);
    const int quality = p.kind.jpeg_quality;
    jpeg_set_quality(&encoder, quality, TRUE);
    encoder.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    jpeg_set_colorspace(&encoder, subsampling == TJSAMP_GRAY ? JCS_GRAYSCALE : JCS_YCbCr);
    if (p.kind.jpeg_progressive) jpeg_simple_progression(&encoder);
    encoder.comp_info[0].h_samp_factor = tjMCUWidth[subsampling] / 8;
    encoder.comp_info[0].v_samp_factor = tjMCUHeight[subsampling] / 8;
    for (int k = 1; k < encoder.num_components; ++k) {
        encoder.comp_info[k].h_samp_factor = 1;
        encoder.comp_info[k].v_samp_factor = 1;
    }
    encoder.write_JFIF_header = FALSE;  // ours is written before
    encoder.write_Adobe_marker = FALSE;
    jpeg_start_compress(&encoder, TRUE);
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* given = rows(context, y);
        if (given == nullptr) {
            jpeg_destroy_compress(&encoder);
            free(destination);
            return PictureWrite::STOPPED;
        }
        JSAMPROW row = (JSAMPROW)given;
        jpeg_write_scanlines(&encoder, &row, 1);
    }
    jpeg_finish_compress(&encoder);
    jpeg_destroy_compress(&encoder);
    free(destination);
    return PictureWrite::WRITTEN;
}

// SOI, our JFIF header with the density, the EXIF block, the profile in chunks: what a copy
// starts with, before what the encoder writes after its own SOI and JFIF header.
std::vector<uint8_t> copy_headers(const Picture& p) {
    std::vector<uint8_t> out = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1};
    const bool dense = p.dpi_x > 0 && p.dpi_y > 0 && p.dpi_x < 65536 && p.dpi_y < 65536;
    const int dx = dense ? (int)lround(p.dpi_x) : 1, dy = dense ? (int)lround(p.dpi_y) : 1;
    out.insert(out.end(),
               {(uint8_t)(dense ? 1 : 0), (uint8_t)(dx >> 8), (uint8_t)dx, (uint8_t)(dy >> 8), (uint8_t)dy, 0, 0});
    if (!p.kind.jpeg_exif.empty() && p.kind.jpeg_exif.size() + 2 <= 65535) {
        std::vector<uint8_t> exif = p.kind.jpeg_exif;
        const int64_t at = p.kind.jpeg_orientation_at;
        if (at >= 6 && at + 2 <= (int64_t)exif.size()) {
            const bool little = exif[6] == 'I';
            exif[(size_t)at] = little ? 1 : 0;
            exif[(size_t)at + 1] = little ? 0 : 1;
        }
        const size_t length = exif.size() + 2;
        out.insert(out.end(), {0xFF, 0xE1, (uint8_t)(length >> 8), (uint8_t)length});
        out.insert(out.end(), exif.begin(), exif.end());
    }
    const size_t chunk = 65519;
    const size_t chunks = (p.icc.size() + chunk - 1) / chunk;
    for (size_t c = 0; c < chunks && chunks <= 255; ++c) {
        const size_t begin = c * chunk, end = begin + chunk < p.icc.size() ? begin + chunk : p.icc.size();
        const size_t length = 2 + 14 + (end - begin);
        out.insert(out.end(), {0xFF, 0xE2, (uint8_t)(length >> 8), (uint8_t)length});
        const char* tag = "ICC_PROFILE";
        out.insert(out.end(), tag, tag + 12);
        out.push_back((uint8_t)(c + 1));
        out.push_back((uint8_t)chunks);
        out.insert(out.end(), p.icc.begin() + begin, p.icc.begin() + end);
    }
    return out;
}

}  // namespace

PictureWrite write_jpeg(const Picture& p, PictureRows rows, void* context, PictureSink& sink, char* message,
                        size_t message_size) {
    const int source_subsampling = p.kind.jpeg_subsampling;
    const bool colour_subsampling = source_subsampling >= 0 && source_subsampling < TJ_NUMSAMP &&
                                    source_subsampling != TJSAMP_GRAY;
    const int subsampling = p.channels == 1 ? TJSAMP_GRAY : colour_subsampling ? source_subsampling : TJSAMP_444;
    const int format = p.channels == 1 ? TJPF_GRAY : TJPF_RGB;
    const std::vector<uint8_t> headers = copy_headers(p);
    BandPlan plan;
    if (!p.kind.jpeg_progressive && plan_bands(p, subsampling, plan)) {
        const Bands bands = compress_in_bands(p, plan, rows, context, format, subsampling, headers, sink, message,
                                              message_size);
        return bands == Bands::WRITTEN   ? PictureWrite::WRITTEN
               : bands == Bands::STOPPED ? PictureWrite::STOPPED
                                         : PictureWrite::FAILED;
    }
    if (!sink.append(headers.data(), headers.size())) return sink_failure(sink, message, message_size);
    return compress_whole(p, rows, context, subsampling, sink, message, message_size);
}
