// The one reading of BMP headers, for the loader, the renderer and the BMP picture reader:
// the file header and any of the info headers (OS/2 12 and 64 bytes, 40, 52, 56, 108, 124),
// the bit fields and the palette's place.
#pragma once

#include <cstddef>
#include <cstdint>

struct BmpHeader {
    uint32_t pixel_offset;  // bfOffBits
    uint32_t info_size;     // biSize
    int32_t width;
    int32_t height;                         // rows, always positive
    bool top_down;                          // the stored height was negative
    int bits;                               // 1, 2, 4, 8, 16, 24 or 32
    uint32_t compression;                   // 0 none, 1 RLE8, 2 RLE4, 3 bit fields, 6 bit fields with alpha
    uint32_t masks[4];                      // red, green, blue, alpha: the bit fields in effect (0: none)
    uint32_t palette_offset;                // where the palette begins in the file
    uint32_t palette_entry;                 // bytes per palette entry: 3 (OS/2 1.x) or 4
    uint32_t palette_count;                 // entries the pixels may refer to
    int32_t ppm_x, ppm_y;                   // pixels per metre, 0 when not given
    uint32_t profile_offset, profile_size;  // an embedded ICC profile (V5), within the file
    int64_t stride;                         // bytes per stored row of the uncompressed pixels
};

// Reads the headers in the first size bytes of a file (at least the file header and the info
// header must be there; more is used for masks and profile bounds). False with problem set
// when they describe no BMP that can be read.
bool parse_bmp_header(const uint8_t* bytes, size_t size, uint64_t file_size, BmpHeader& header, const char** problem);

// The plain 24-bit kind's headers (14 + 40 bytes); its rows follow them directly.
constexpr int64_t PLAIN_BMP24_HEADER_BYTES = 54;

// Whether the first bytes (14 + 40 of them) are the plain 24-bit kind, whose rows the BMP
// reader hands out stored (bmp_rows_stored).
bool is_plain_bmp24(const uint8_t* bytes, size_t size);
