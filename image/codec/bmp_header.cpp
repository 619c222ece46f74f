// BMP headers: every info header version, read field by field, little-endian.
#include "bmp_header.h"

#include <cstring>

namespace {

// Bytes are joined by shifts, so the result depends neither on the machine's byte order nor on the
// alignment of p. The caller must have checked that the bytes are there.
uint32_t u16(const uint8_t* p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }
uint32_t u32(const uint8_t* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
int32_t s32(const uint8_t* p) { return (int32_t)u32(p); }

// Always returns false, so a check can set the reason and leave in one statement. Only the pointer
// is kept, so why must outlive the call, as a string literal does.
bool refuse(const char** problem, const char* why) {
    *problem = why;
    return false;
}

}  // namespace

// A negative height (rows stored top-down) fails here, and so does a row whose padded length
// exceeds INT32_MAX: width 715827881 gives 2147483644 bytes and passes, one pixel more gives
// 2147483648 and does not.
bool is_plain_bmp24(const uint8_t* bytes, size_t size) {
    if (size < 54) return false;
    const int32_t width = s32(bytes + 18);
    return u16(bytes) == 19778 && u32(bytes + 14) == 40 && u16(bytes + 26) == 1 && u16(bytes + 28) == 24 &&
           u32(bytes + 30) == 0 && s32(bytes + 22) >= 1 && u32(bytes + 10) == 54 && width >= 1 &&
           ((3 * (int64_t)width + 3) & ~(int64_t)3) <= INT32_MAX;
}

// The header is reset first and filled as the checks go, so after a false return it may be half
// filled. On success problem is left untouched.
bool parse_bmp_header(const uint8_t* bytes, size_t size, uint64_t file_size, BmpHeader& h, const char** problem) {
    h = BmpHeader{};
    if (size < 2 || u16(bytes) != 19778) return refuse(problem, "not a BMP file");
    if (size < 18) return refuse(problem, "BMP header cut short");
    h.pixel_offset = u32(bytes + 10);
    h.info_size = u32(bytes + 14);
    const uint32_t info = h.info_size;
    if (info != 12 && info != 16 && info != 40 && info != 52 && info != 56 && info != 64 && info != 108 && info != 124)
        return refuse(problem, "unknown BMP info header size");
    // Headers longer than 40 bytes need only their first 40 here, 54 with the file header;
    // whatever lies beyond is tested against size before it is read.
    if (size < 14 + (size_t)(info < 40 ? (info == 12 ? 12 : 16) : 40)) return refuse(problem, "BMP header cut short");
    const uint8_t* p = bytes + 14;
    int32_t stored_height;
    uint32_t planes;
    if (info == 12) {  // OS/2 1.x: 16-bit sizes, palette of 3-byte entries
        h.width = (int32_t)u16(p + 4);
        stored_height = (int32_t)u16(p + 6);
        planes = u16(p + 8);
        h.bits = (int)u16(p + 10);
        h.palette_entry = 3;
    } else {
        h.width = s32(p + 4);
        stored_height = s32(p + 8);
        planes = u16(p + 12);
        h.bits = (int)u16(p + 14);
        h.palette_entry = 4;
        // A 16-byte header ends before these fields, which keep the zeros of the reset: no
        // compression, no resolution, a full palette.
        if (info >= 40) {
            h.compression = u32(p + 16);
            h.ppm_x = s32(p + 24);
            h.ppm_y = s32(p + 28);
            h.palette_count = u32(p + 32);
        } else if (info >= 20) {
            h.compression = u32(p + 16);
        }
    }
    // OS/2 2.x uses 3 and 4 for its Huffman and RLE24 codes, which are not read here.
    if (info == 16 || info == 64) {
        if (h.compression == 3 || h.compression == 4) return refuse(problem, "OS/2 Huffman or RLE24 BMP compression");
    }
    if (planes != 1) return refuse(problem, "BMP planes is not 1");
    if (h.width < 1) return refuse(problem, "BMP width is not positive");
    // INT32_MIN has no positive counterpart, so negating it below would overflow.
    if (stored_height == 0 || stored_height == INT32_MIN) return refuse(problem, "BMP height is 0");
    h.top_down = stored_height < 0;
    h.height = stored_height < 0 ? -stored_height : stored_height;
    const int b = h.bits;
    if (b != 1 && b != 2 && b != 4 && b != 8 && b != 16 && b != 24 && b != 32)
        return refuse(problem, "BMP bits per pixel not 1, 2, 4, 8, 16, 24 or 32");
    const uint32_t c = h.compression;
    if (c == 1 && b != 8) return refuse(problem, "BMP RLE8 needs 8 bits per pixel");
    if (c == 2 && b != 4) return refuse(problem, "BMP RLE4 needs 4 bits per pixel");
    if ((c == 3 || c == 6) && b != 16 && b != 32) return refuse(problem, "BMP bit fields need 16 or 32 bits per pixel");
    if (c != 0 && c != 1 && c != 2 && c != 3 && c != 6)
        return refuse(problem, "BMP compression not read (JPEG, PNG or unknown)");
    if ((c == 1 || c == 2) && h.top_down) return refuse(problem, "top-down BMP with RLE compression");

    // Bit fields: inside the info header from 52 bytes on, else right after the 40 bytes.
    uint32_t after_info = 14 + info;
    if (c == 3 || c == 6) {
        const uint32_t count = info == 52 ? 3 : c == 6 || info >= 56 ? 4 : 3;  // a 52-byte header holds three
        uint32_t at = 14 + 40;
        // Only the 40-byte header has its masks outside itself, which moves the earliest palette
        // or pixel byte from 54 to 66 with three masks, or to 70 with four.
        if (info == 40) after_info += 4 * (c == 6 ? 4 : 3);
        if (size < at + 4 * (size_t)(info >= 52 ? (info >= 56 ? 4 : 3) : count))
            return refuse(problem, "BMP bit fields cut short");
        for (uint32_t k = 0; k < count; ++k) h.masks[k] = u32(bytes + at + 4 * k);
        if (info == 52) h.masks[3] = 0;
        if (h.masks[0] == 0 && h.masks[1] == 0 && h.masks[2] == 0) return refuse(problem, "BMP bit fields all empty");
    } else if (b == 16) {
        // Without bit fields 16-bit pixels are 5-5-5, the top bit unused.
        h.masks[0] = 0x7C00, h.masks[1] = 0x03E0, h.masks[2] = 0x001F;
    } else if (b == 32) {
        h.masks[0] = 0xFF0000, h.masks[1] = 0xFF00, h.masks[2] = 0xFF;
        // A V4 or V5 header says which bits hold alpha even without bit-field compression.
        if (info >= 56 && size >= 14 + 56) h.masks[3] = u32(bytes + 14 + 52);
    }
    if (b == 16) h.masks[0] &= 0xFFFF, h.masks[1] &= 0xFFFF, h.masks[2] &= 0xFFFF, h.masks[3] &= 0xFFFF;

    if (b <= 8) {
        const uint32_t full = 1u << b;
        // A count of 0 stands for the full palette, 256 entries at 8 bits; a larger count is cut,
        // since no index can reach further.
        if (h.palette_count == 0 || h.palette_count > full) h.palette_count = full;
        h.palette_offset = after_info;
        // The palette lies between the headers and the pixels; a shorter space holds fewer
        // entries (written by some programs), none at all is refused.
        const uint64_t room = h.pixel_offset > after_info ? (h.pixel_offset - after_info) / h.palette_entry : 0;
        // With 40 header bytes and pixels at 118 there is room for (118 - 54) / 4 = 16 entries,
        // even if 256 are declared.
        if (room < h.palette_count) h.palette_count = (uint32_t)room;
        if (h.palette_count == 0) return refuse(problem, "BMP palette missing");
    }
    if (h.pixel_offset < after_info) return refuse(problem, "BMP pixels overlap the headers");
    // Only the start of the pixels is tested, not whether all rows fit in the file.
    if ((uint64_t)h.pixel_offset > file_size) return refuse(problem, "BMP pixels beyond the end of the file");

    if (info == 124 && size >= 14 + 124) {
        const uint32_t cs_type = u32(bytes + 14 + 56);
        if (cs_type == 0x4D424544) {  // 'MBED': the profile lies at an offset from the info header
            const uint64_t at = 14 + (uint64_t)u32(bytes + 14 + 112);
            const uint64_t length = u32(bytes + 14 + 116);
            // A profile that does not fit in the file is passed over and its fields stay 0; the
            // picture is still accepted. The sum is taken in 64 bits so that it cannot wrap.
            if (length > 0 && at + length <= file_size) {
                h.profile_offset = (uint32_t)at;
                h.profile_size = (uint32_t)length;
            }
        }
    }
    // Rows are padded to whole 4-byte units: 5 pixels of 24 bits are 120 bits, (120 + 31) / 32 * 4
    // = 16 bytes. The 64-bit product keeps a great width from overflowing.
    h.stride = ((int64_t)h.width * b + 31) / 32 * 4;
    return true;
}
