// BMP of every kind: the plain 24-bit one's rows handed out where they lie in the file (see
// PictureRowSource), every other decoded: palettes of 1, 2, 4 and 8 bits, RLE4 and RLE8, 16 and 32 bits with and without bit fields,
// the OS/2 headers, V4 and V5 headers with an embedded profile, top-down rows.
// Written: black and white as 1 bit, grey as 8 bits with a grey palette (RLE8 when the
// source was), colour as 24 bits, colour with alpha as 32 bits with a V5 header.
#include "bmp_header.h"
#include "picture.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Reads BMP bytes into a Picture and writes a Picture out as BMP. bmp_rows_stored only describes
// where plain rows lie, while read_bmp takes the fields from parse_bmp_header, allocates the
// pixels, expands RLE data to palette indices first, and converts each row to R, G, B, A order.
// Rows stay in file order in both directions, with bottom_up telling which way they run. write_bmp
// pulls rows through a callback and streams them through a SinkBuffer, then rewrites the header at
// position 0, so the sink must accept a write there after appends.
uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

PictureRead failed(char* message, size_t message_size, const char* why) {
    snprintf(message, message_size, "%s", why);
    return PictureRead::FAILED;
}

// One bit field: where it starts and its largest value.
struct Field {
    int shift = 0;
    // 0 marks a channel the file does not have.
    uint64_t largest = 0;
};

// A zero mask must return before the loop, which looks for the lowest set bit and would find none.
// Mask 0x7E0 gives shift 5 and largest 63.
Field field_of(uint32_t mask) {
    Field f;
    if (mask == 0) return f;
    while (!(mask >> f.shift & 1)) ++f.shift;
    f.largest = mask >> f.shift;
    return f;
}

// Stretches a field to 0..255, rounding to nearest: 16 of a 5-bit field gives (16 * 255 + 15) / 31
// = 132. The product needs 64 bits because a mask may be up to 32 bits wide.
inline uint8_t scaled(uint32_t pixel, uint32_t mask, const Field& f) {
    if (f.largest == 0) return 0;
    const uint64_t v = (pixel & mask) >> f.shift;
    return (uint8_t)((v * 255 + f.largest / 2) / f.largest);
}

// RLE8 or RLE4 into one palette index per pixel, rows in file order. Pixels the data skips
// keep index 0. False when the data ends before its end-of-picture code.
bool decode_rle(const uint8_t* data, size_t size, const BmpHeader& h, uint8_t* indices) {
    const bool four = h.compression == 2;
    int64_t x = 0, y = 0;
    size_t at = 0;
    auto put = [&](uint8_t index) {
        // Pixels past the right edge or the last row are dropped, yet x still advances: a run that
        // is too long never wraps into the next row.
        if (x < h.width && y < h.height) indices[y * h.width + x] = index;
        ++x;
    };
    while (at + 2 <= size) {
        const uint8_t count = data[at], value = data[at + 1];
        at += 2;
        if (count > 0) {
            // An RLE4 run alternates the two nibbles, high one first: count 5 with value 0x3A
            // gives 3, 10, 3, 10, 3.
            for (int k = 0; k < count; ++k) put(four ? (uint8_t)(k & 1 ? value & 15 : value >> 4) : value);
        } else if (value == 0) {
            x = 0;
            ++y;
        } else if (value == 1) {
            return true;
        } else if (value == 2) {
            if (at + 2 > size) return false;
            // A jump right and down; it may leave the picture, which put then catches.
            x += data[at];
            y += data[at + 1];
            at += 2;
        } else {
            // A literal run of value pixels, at least 3 as smaller codes are escapes. RLE4 packs
            // two in a byte, so 5 pixels take 3 bytes.
            const size_t bytes = four ? (value + 1) / 2 : value;
            if (at + bytes > size) return false;
            for (int k = 0; k < value; ++k)
                put(four ? (uint8_t)(k & 1 ? data[at + k / 2] & 15 : data[at + k / 2] >> 4) : data[at + k]);
            // Literal runs are padded to an even length, so 3 bytes advance by 4. Without padding
            // at the very end this lands one past size, and the loop condition ends the decode.
            at += (bytes + 1) & ~(size_t)1;
        }
        // Data whose last row has its end-of-line code counts as complete even without an
        // end-of-picture code.
        if (y >= h.height) return true;
    }
    return y >= h.height;
}

}  // namespace

// Leaves rows untouched when it returns false; on success all its earlier content is replaced.
bool bmp_rows_stored(const uint8_t* bytes, size_t size, PictureRowSource& rows) {
    // Its fields read as they stand: nothing beyond the test of its kind may turn it away.
    if (!is_plain_bmp24(bytes, size)) return false;
    const int32_t ppm_x = (int32_t)u32(bytes + 38), ppm_y = (int32_t)u32(bytes + 42);
    rows = PictureRowSource{};
    rows.stored = true;
    rows.stored_at = PLAIN_BMP24_HEADER_BYTES;
    Picture& p = rows.picture;
    p.format = PictureFormat::BMP;
    p.width = (int32_t)u32(bytes + 18);
    p.height = (int32_t)u32(bytes + 22);
    p.channels = 3;
    p.depth = 8;
    p.bottom_up = true;
    // Rows are padded to a multiple of 4 bytes: width 5 needs 15 bytes and takes 16.
    p.stride = (3 * (int64_t)p.width + 3) & ~(int64_t)3;
    p.kind.bmp_bits = 24;
    // The file holds pixels per metre, and 0.0254 metres make an inch: 2835 becomes about 72 dpi.
    // Zero or negative leaves the default.
    if (ppm_x > 0) p.dpi_x = ppm_x * 0.0254;
    if (ppm_y > 0) p.dpi_y = ppm_y * 0.0254;
    return true;
}

// When this returns FAILED or STOPPED, p may be partly filled and its pixels are not freed here.
PictureRead read_bmp(const uint8_t* bytes, size_t size, Picture& p, char* message, size_t message_size) {
    BmpHeader h;
    const char* problem = nullptr;
    if (!parse_bmp_header(bytes, size, size, h, &problem)) return failed(message, message_size, problem);
    p.format = PictureFormat::BMP;
    p.width = h.width;
    p.height = h.height;
    p.bottom_up = !h.top_down;
    p.depth = 8;
    p.kind.bmp_bits = h.bits;
    p.kind.bmp_rle8 = h.compression == 1;
    if (h.ppm_x > 0) p.dpi_x = h.ppm_x * 0.0254;
    if (h.ppm_y > 0) p.dpi_y = h.ppm_y * 0.0254;
    if (h.profile_size > 0) p.icc.assign(bytes + h.profile_offset, bytes + h.profile_offset + h.profile_size);

    // The palette as R, G, B; grey when every entry is, black and white when 1 bit of those two.
    uint8_t palette[256][3] = {};
    bool grey = true, black_white = h.bits == 1;
    if (h.bits <= 8) {
        for (uint32_t i = 0; i < h.palette_count; ++i) {
            const uint8_t* e = bytes + h.palette_offset + i * h.palette_entry;
            // Entries lie in the file as blue, green, red; their spacing depends on the header,
            // hence palette_entry.
            palette[i][0] = e[2], palette[i][1] = e[1], palette[i][2] = e[0];
            grey = grey && e[0] == e[1] && e[1] == e[2];
            // Testing one component is enough, since bilevel also requires grey, which makes all
            // three equal.
            black_white = black_white && (e[0] == 0 || e[0] == 255);
        }
        p.channels = grey ? 1 : 3;
        p.bilevel = grey && black_white;
    } else {
        p.channels = h.masks[3] != 0 ? 4 : 3;
    }
    const uint8_t* pixels = bytes + h.pixel_offset;
    const size_t available = size - h.pixel_offset;
    const bool rle = h.compression == 1 || h.compression == 2;
    // Only uncompressed rows have a length known beforehand; decode_rle finds short RLE data
    // itself. Testing before allocate_pixels spares the memory for a file cut short.
    if (!rle && (uint64_t)h.stride * h.height > available)
        return failed(message, message_size, "BMP pixel rows cut short");
    if (!allocate_pixels(p, message, message_size)) return PictureRead::FAILED;

    // Stays null for uncompressed data, which is how the row loop below tells the two apart.
    uint8_t* indices = nullptr;
    if (rle) {
        indices = (uint8_t*)calloc((size_t)h.width * h.height, 1);
        if (indices == nullptr) return failed(message, message_size, "no memory for the BMP's palette indices");
        if (!decode_rle(pixels, available, h, indices)) {
            free(indices);
            return failed(message, message_size, "BMP RLE data cut short");
        }
    }

    const Field fields[4] = {field_of(h.masks[0]), field_of(h.masks[1]), field_of(h.masks[2]), field_of(h.masks[3])};
    for (int32_t y = 0; y < h.height; ++y) {
        // Asked once every 64 rows, first at row 63; true means the read is to stop.
        if (y % 64 == 63 && picture_pause()) {
            free(indices);
            return PictureRead::STOPPED;
        }
        uint8_t* out = p.row(y);
        // RLE rows have no fixed place in the file, so with indices this pointer is not read from.
        const uint8_t* in = pixels + (indices ? 0 : y * h.stride);
        for (int32_t x = 0; x < h.width; ++x, out += p.channels) {
            if (h.bits <= 8) {
                uint32_t index;
                if (indices) index = indices[(int64_t)y * h.width + x];
                else if (h.bits == 8) index = in[x];
                else {
                    const int64_t bit = (int64_t)x * h.bits;  // 64 bits: a row may be wider than 2^31 bits
                    // The leftmost pixel sits in the highest bits: at 4 bits, x = 3 starts at bit
                    // 12, so byte 1 is shifted by 0 and gives its low nibble.
                    index = in[bit / 8] >> (8 - h.bits - bit % 8) & ((1u << h.bits) - 1);
                }
                // An index beyond the palette takes entry 0, which is black if the file has no
                // entries.
                const uint8_t* colour = palette[index < h.palette_count ? index : 0];
                if (grey) out[0] = colour[0];
                else out[0] = colour[0], out[1] = colour[1], out[2] = colour[2];
            } else if (h.bits == 24) {
                out[0] = in[3 * x + 2], out[1] = in[3 * x + 1], out[2] = in[3 * x];
            } else {
                const uint32_t pixel = h.bits == 16 ? (uint32_t)in[2 * x] | (uint32_t)in[2 * x + 1] << 8
                                                    : u32(in + 4 * x);
                for (int k = 0; k < p.channels; ++k) out[k] = scaled(pixel, h.masks[k], fields[k]);
            }
        }
    }
    free(indices);
    return PictureRead::READ;
}

namespace {

// Like put32, overwrites bytes that out must already hold; it does not grow the vector.
void put16(std::vector<uint8_t>& out, size_t at, uint32_t v) { out[at] = (uint8_t)v, out[at + 1] = (uint8_t)(v >> 8); }
void put32(std::vector<uint8_t>& out, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = (uint8_t)(v >> 8 * k);
}

}  // namespace

// Asks for each row once, in ascending order, and uses it before asking for the next. A null row
// ends the write as STOPPED, with whatever was already flushed left in the sink.
PictureWrite write_bmp(const Picture& p, PictureRows rows, void* context, PictureSink& sink, char* message,
                       size_t message_size) {
    const bool alpha = p.channels == 4;
    const int bits = p.bilevel ? 1 : p.channels <= 2 ? 8 : alpha ? 32 : 24;
    // BMP allows no compression of top-down pictures, so those are written plain.
    const bool rle = bits == 8 && p.kind.bmp_rle8 && p.bottom_up;
    const bool v5 = alpha || !p.icc.empty();
    const uint32_t info = v5 ? 124 : 40;
    const uint32_t palette = bits == 1 ? 2 : bits == 8 ? 256 : 0;
    const uint32_t offset = 14 + info + 4 * palette;
    // Bits rounded up to whole 32-bit words: 10 pixels at 1 bit take 4 bytes.
    const int64_t stride = ((int64_t)p.width * bits + 31) / 32 * 4;
    // The header is written again at the end, when the sizes it holds are known.
    std::vector<uint8_t> out(offset, 0);
    out[0] = 'B', out[1] = 'M';
    put32(out, 10, offset);
    put32(out, 14, info);
    put32(out, 18, (uint32_t)p.width);
    // A negative height marks top-down rows.
    put32(out, 22, (uint32_t)(p.bottom_up ? p.height : -p.height));
    put16(out, 26, 1);
    put16(out, 28, (uint32_t)bits);
    put32(out, 30, rle ? 1 : alpha ? 3 : 0);
    put32(out, 38, p.dpi_x > 0 ? (uint32_t)lround(p.dpi_x / 0.0254) : 0);
    put32(out, 42, p.dpi_y > 0 ? (uint32_t)lround(p.dpi_y / 0.0254) : 0);
    put32(out, 46, palette);
    if (v5) {
        if (alpha) {
            put32(out, 54, 0xFF0000), put32(out, 58, 0xFF00), put32(out, 62, 0xFF), put32(out, 66, 0xFF000000u);
        }
        put32(out, 70, p.icc.empty() ? 0x73524742 : 0x4D424544);  // 'sRGB' or 'MBED'
        put32(out, 14 + 108, 4);                                  // rendering intent: pictures
    }
    for (uint32_t i = 0; i < palette; ++i) {
        // Index 1 is white in the 1-bit palette; in the 8-bit one each index is its own grey, so
        // samples are stored unchanged.
        const uint8_t v = (uint8_t)(bits == 1 ? i * 255 : i);
        out[14 + info + 4 * i] = out[14 + info + 4 * i + 1] = out[14 + info + 4 * i + 2] = v;
    }
    SinkBuffer buffer(sink);
    // A copy, so that out can still be patched after the buffer's first bytes have gone to the
    // sink.
    buffer.bytes = out;
    std::vector<uint8_t>& pixels = buffer.bytes;
    std::vector<uint8_t> row((size_t)stride, 0);
    for (int32_t y = 0; y < p.height; ++y) {
        if (!buffer.flush_when_full()) return sink_failure(sink, message, message_size);
        const uint8_t* in = rows(context, y);
        if (in == nullptr) return PictureWrite::STOPPED;
        // The 1-bit case only sets bits, and the padding is not written below, so both rely on
        // this clearing.
        std::fill(row.begin(), row.end(), 0);
        for (int32_t x = 0; x < p.width; ++x) {
            const uint8_t* s = in + (int64_t)x * p.channels;
            if (bits == 1) {
                // Samples from 128 up become white; x = 10 sets bit 0x20 of byte 1.
                if (s[0] >= 128) row[x / 8] |= (uint8_t)(0x80 >> (x % 8));
            } else if (bits == 8) {
                row[x] = s[0];
            } else {
                uint8_t* d = &row[(size_t)x * (bits / 8)];
                d[0] = s[2], d[1] = s[1], d[2] = s[0];
                if (alpha) d[3] = s[3];
            }
        }
        if (!rle) {
            pixels.insert(pixels.end(), row.begin(), row.end());
            continue;
        }
        // Runs stop at 255, the most a count byte holds: 300 equal pixels become 255 and 45. Going
        // by width rather than stride keeps the padding out.
        for (int32_t x = 0; x < p.width;) {
            int32_t run = 1;
            while (x + run < p.width && run < 255 && row[x + run] == row[x]) ++run;
            pixels.push_back((uint8_t)run);
            pixels.push_back(row[x]);
            x += run;
        }
        pixels.push_back(0);
        // The last row gets the end-of-picture code in place of an end of line.
        pixels.push_back(y + 1 == p.height ? 1 : 0);
    }
    if (!p.icc.empty()) {
        // The profile's offset counts from the info header, 14 bytes into the file, and must be
        // taken before the profile is appended.
        put32(out, 14 + 112, (uint32_t)(buffer.end() - 14));
        put32(out, 14 + 116, (uint32_t)p.icc.size());
        pixels.insert(pixels.end(), p.icc.begin(), p.icc.end());
    }
    const uint64_t size = buffer.end();
    put32(out, 2, (uint32_t)size);
    // The image size leaves out both the headers and the profile.
    put32(out, 34, (uint32_t)(size - offset - p.icc.size()));
    // The flush comes first, so the completed header replaces the provisional one already sent.
    if (!buffer.flush() || !sink.write(0, out.data(), out.size())) return sink_failure(sink, message, message_size);
    return PictureWrite::WRITTEN;
}
