// PNM: PBM, PGM and PPM, raw and plain, largest values up to 65535. Samples are brought to
// the full range of 8 bits (largest value below 256) or 16 bits, and back on writing.
#include "picture.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// The file read from front to back: the header's numbers and a plain file's samples a
// character at a time, a raw file's a row at a time.
struct Reader {
    // Header and pixels come from this one stream, so each read has to leave it exactly where the
    // next one begins.
    SourceStream in;

    // Looks before it takes, so the first character that is neither blank nor comment stays in the
    // stream. A comment stops before its line end, which the next turn takes as a blank.
    void skip_space() {
        for (int c; (c = in.peek()) >= 0;) {
            if (c == '#') {
                while ((c = in.peek()) >= 0 && c != '\n' && c != '\r') in.get();
            } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
                in.get();
            } else {
                return;
            }
        }
    }
    // A decimal number after blanks and comments; -1 when there is none or it is too large.
    int64_t number() {
        // The character after the digits is left unread: read_pnm takes the single blank after a
        // raw header itself, and eating it here would shift the pixels by a byte.
        skip_space();
        int c = in.peek();
        if (c < '0' || c > '9') return -1;
        int64_t v = 0;
        while ((c = in.peek()) >= '0' && c <= '9') {
            in.get();
            v = v * 10 + (c - '0');
            // Tested after each digit, so v is at most INT32_MAX before the next multiplication
            // and cannot overflow 64 bits.
            if (v > INT32_MAX) return -1;
        }
        return v;
    }
};

PictureRead failed(char* message, size_t message_size, const char* why) {
    snprintf(message, message_size, "PNM: %s", why);
    return PictureRead::FAILED;
}

}  // namespace

PictureRead read_pnm(const PictureSource& source, Picture& p, char* message, size_t message_size) {
    Reader r{SourceStream(source, 0, 64 << 10)};
    r.in.get();
    // The digit in the second byte decides the layout: 1 and 4 are bitmaps, 3 and 6 have three
    // channels, and up to 3 the samples are text.
    const int type = r.in.get() - '0';
    const uint64_t size = source.size;
    const bool bitmap = type == 1 || type == 4, plain = type <= 3;
    const int64_t width = r.number(), height = r.number();
    // A bitmap's header has no largest value; reading one would eat into its pixels.
    const int64_t maxval = bitmap ? 1 : r.number();
    if (width < 1 || height < 1) return failed(message, message_size, "picture size missing or impossible");
    if (maxval < 1 || maxval > 65535) return failed(message, message_size, "largest value missing or not 1 to 65535");
    if (!plain) {
        // One blank ends the header of a raw file.
        if (r.in.get() < 0) return failed(message, message_size, "file cut short");
    }
    p.format = PictureFormat::PNM;
    p.width = (int32_t)width;
    p.height = (int32_t)height;
    p.bottom_up = false;
    p.channels = type == 3 || type == 6 ? 3 : 1;
    p.depth = maxval > 255 ? 16 : 8;
    p.bilevel = bitmap;
    p.kind.pnm_type = type;
    p.kind.pnm_maxval = (int)maxval;
    const int64_t samples = width * p.channels;
    const uint32_t full = p.depth == 16 ? 65535 : 255;
    // Bitmap rows are padded to whole bytes: 10 pixels take 2 bytes.
    const int64_t raw_row = bitmap ? (width + 7) / 8 : samples * (p.depth / 8);
    // Checked before the pixels are allocated: a header alone must not claim gigabytes. A plain
    // file needs at least one byte per sample.
    const uint64_t least_per_row = (uint64_t)(plain ? samples : raw_row);
    // With 100 bytes left and 30 rows, the division gives 3, so rows needing 4 bytes are refused.
    if (least_per_row > (size - r.in.offset()) / (uint64_t)height)  // by division: no product to overflow
        return failed(message, message_size, "pixel rows cut short");
    // The allocation is given only the picture, so its size, channels and depth must be set by
    // now.
    if (!allocate_pixels(p, message, message_size)) return PictureRead::FAILED;
    // A raw row as the file holds it (within the file's size, checked above).
    std::vector<uint8_t> raw(plain ? 0 : (size_t)raw_row);
    const uint8_t* const bytes = raw.data();
    for (int32_t y = 0; y < p.height; ++y) {
        if (y % 64 == 63 && picture_pause()) return PictureRead::STOPPED;
        if (!plain && r.in.take(raw.data(), raw.size()) != raw.size())
            return failed(message, message_size, "pixel rows cut short");
        uint8_t* out = p.row(y);
        for (int64_t i = 0; i < samples; ++i) {
            uint32_t v;
            if (type == 4) {
                // The leftmost pixel is the highest bit: pixel 10 is byte 1 shifted right by 5.
                v = bytes[i / 8] >> (7 - i % 8) & 1;
            } else if (type == 1) {
                // Digits of a plain bitmap may stand without blanks between them, so they are
                // taken singly; number() would read 0110 as one value.
                r.skip_space();
                const int c = r.in.get();
                if (c != '0' && c != '1')
                    return failed(message, message_size, "plain bitmap cut short or not of 0 and 1");
                v = (uint32_t)(c - '0');
            } else if (plain) {
                const int64_t n = r.number();
                if (n < 0 || n > maxval) return failed(message, message_size, "plain sample missing or too large");
                v = (uint32_t)n;
            } else if (p.depth == 16) {
                v = (uint32_t)bytes[2 * i] << 8 | bytes[2 * i + 1];
            } else {
                v = bytes[i];
            }
            // A raw sample above the largest value is cut to it, which keeps the scaled value
            // within full. With a largest value of 15, 20 becomes 15 and then 255, while 7 becomes
            // (7 * 255 + 7) / 15 = 119.
            if (!plain && !bitmap && v > maxval) v = (uint32_t)maxval;
            // A bitmap's 1 is black.
            const uint32_t value = bitmap ? (v ? 0 : 255) : (uint32_t)((v * (uint64_t)full + maxval / 2) / maxval);
            if (p.depth == 16) ((uint16_t*)out)[i] = (uint16_t)value;
            else out[i] = (uint8_t)value;
        }
    }
    return PictureRead::READ;
}

PictureWrite write_pnm(const Picture& p, PictureRows rows, void* context, PictureSink& sink, char* message,
                       size_t message_size) {
    const int type = p.kind.pnm_type;
    const bool bitmap = p.bilevel, plain = type >= 1 && type <= 3;
    // The kept type only chooses between plain and raw; bitmap, grey or colour follows from the
    // picture as it is now.
    const int magic = bitmap ? (plain ? 1 : 4) : p.channels >= 3 ? (plain ? 3 : 6) : (plain ? 2 : 5);
    const uint32_t maxval = bitmap ? 1 : (uint32_t)p.kind.pnm_maxval;
    const uint32_t full = p.depth == 16 ? 65535 : 255;
    char header[64];
    const int length = bitmap ? snprintf(header, sizeof header, "P%d\n%d %d\n", magic, (int)p.width, (int)p.height)
                              : snprintf(header, sizeof header, "P%d\n%d %d\n%u\n", magic, (int)p.width, (int)p.height,
                                         maxval);
    SinkBuffer buffer(sink);
    std::vector<uint8_t>& out = buffer.bytes;
    out.assign(header, header + length);
    const int64_t samples = (int64_t)p.width * p.channels;
    std::vector<uint8_t> packed;
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = rows(context, y);
        if (row == nullptr) return PictureWrite::STOPPED;
        // Cleared for every row, since bits are only ever set below; the padding bits stay 0.
        if (bitmap && !plain) packed.assign(((size_t)p.width + 7) / 8, 0);
        int on_line = 0;
        for (int64_t i = 0; i < samples; ++i) {
            const uint32_t value = p.depth == 16 ? ((const uint16_t*)row)[i] : row[i];
            if (bitmap) {
                const bool black = value < 128;
                if (!plain) {
                    if (black) packed[(size_t)i / 8] |= (uint8_t)(0x80 >> (i % 8));
                } else {
                    out.push_back(black ? '1' : '0');
                    if (++on_line == 70) out.push_back('\n'), on_line = 0;
                }
                continue;
            }
            // The reader's scaling turned round, again to the nearest: for a largest value of 15,
            // 119 gives (119 * 15 + 127) / 255 = 7.
            const uint32_t v = (uint32_t)((value * (uint64_t)maxval + full / 2) / full);
            if (plain) {
                char text[16];
                const int n = snprintf(text, sizeof text, "%u", v);
                // Keeps lines within 70 characters: at 66 a space and three digits still fit, at
                // 67 the line breaks first. The line break then stands in for the space.
                if (on_line + n + 1 > 70) out.push_back('\n'), on_line = 0;
                else if (on_line > 0) out.push_back(' '), ++on_line;
                out.insert(out.end(), text, text + n);
                on_line += n;
            } else if (maxval > 255) {
                // High byte first, as read_pnm expects; the largest value, not the picture's
                // depth, decides on two bytes.
                out.push_back((uint8_t)(v >> 8));
                out.push_back((uint8_t)v);
            } else {
                out.push_back((uint8_t)v);
            }
        }
        if (bitmap && !plain) out.insert(out.end(), packed.begin(), packed.end());
        // Also parts this row's last number from the next row's first, which gets no space because
        // on_line starts again at 0.
        if (plain) out.push_back('\n');
        if (!buffer.flush_when_full()) return sink_failure(sink, message, message_size);
    }
    // Writes out what the flushes between rows left in the buffer; without it the end of the
    // picture could be missing.
    if (!buffer.flush()) return sink_failure(sink, message, message_size);
    return PictureWrite::WRITTEN;
}
