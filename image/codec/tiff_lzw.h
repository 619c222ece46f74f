// LZW as TIFF stores it, for the strips of a copy: codes of 9 to 12 bits, most significant bit
// first, Clear (256) at the start and whenever the table is full, End of Information (257) at
// the end, the code width rising one code early. The codes chosen are those libtiff chooses,
// so that a strip comes out byte for byte as libtiff would write it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The horizontal predictor on one row of `count` samples, `step` samples a pixel, in place:
// each sample less its left neighbour's. depth is 8 or 16 (16-bit samples in this host's order).
void tiff_predict_row(uint8_t* row, int64_t count, int step, int depth);

// Encodes size bytes as one LZW strip; out is replaced by the strip's bytes.
class TiffLzwEncoder {
public:
    TiffLzwEncoder();
    void encode(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

private:
    // Open addressing over (prefix code, next byte) -> code, 0 an empty slot; the slots used
    // since the last Clear are listed, so that a Clear empties those alone.
    static constexpr int SLOT_BITS = 13;
    std::vector<uint32_t> slots_;
    std::vector<uint16_t> used_;
    size_t used_count_ = 0;
    std::vector<uint8_t> bytes_;  // the strip as it is coded
    void clear_table();
};
