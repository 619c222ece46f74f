#include "tiff_lzw.h"

#include <cstring>

namespace {

constexpr uint32_t CODE_CLEAR = 256, CODE_END = 257, CODE_FIRST = 258;
constexpr int BITS_LEAST = 9, BITS_MOST = 12;
// The table is full, and a Clear follows, when the next free code would be this.
constexpr uint32_t CODE_FULL = (1u << BITS_MOST) - 2;
// Input bytes between two looks at the compression ratio: a strip whose ratio slips starts
// its table again.
constexpr uint64_t RATIO_GAP = 10000;

// Bits gathered most significant first and written out a byte at a time.
struct BitWriter {
    uint8_t* at;
    uint64_t pending = 0;
    int count = 0;
    void put(uint32_t code, int width) {
        pending = pending << width | code;
        count += width;
        while (count >= 8) {
            count -= 8;
            *at++ = (uint8_t)(pending >> count);
        }
    }
    void finish() {
        if (count > 0) *at++ = (uint8_t)(pending << (8 - count));
        count = 0;
    }
};

}  // namespace

void tiff_predict_row(uint8_t* row, int64_t count, int step, int depth) {
    if (depth == 16) {
        uint16_t* samples = (uint16_t*)row;
        for (int64_t i = count; i-- > step;) samples[i] = (uint16_t)(samples[i] - samples[i - step]);
        return;
    }
    for (int64_t i = count; i-- > step;) row[i] = (uint8_t)(row[i] - row[i - step]);
}

TiffLzwEncoder::TiffLzwEncoder() : slots_((size_t)1 << SLOT_BITS, 0), used_(CODE_FULL, 0) {}

void TiffLzwEncoder::clear_table() {
    for (size_t i = 0; i < used_count_; ++i) slots_[used_[i]] = 0;
    used_count_ = 0;
}

void TiffLzwEncoder::encode(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
    // Each code stands for at least one byte and takes at most 12 bits: 1.5 bytes an input
    // byte at most, the Clears and the end beside.
    const size_t most = size + size / 2 + size / 1024 + 32;
    if (bytes_.size() < most) bytes_.resize(most);
    BitWriter bits{bytes_.data()};
    uint32_t* const slots = slots_.data();
    constexpr uint32_t SLOT_MASK = (1u << SLOT_BITS) - 1;
    int width = BITS_LEAST;
    uint32_t largest = (1u << BITS_LEAST) - 1;  // the largest code of the width
    uint32_t next = CODE_FIRST;
    uint64_t in_count = 0, out_bits = 0, checkpoint = RATIO_GAP, ratio = 0;
    auto put = [&](uint32_t code) {
        bits.put(code, width);
        out_bits += (uint64_t)width;
    };
    auto start_again = [&] {
        clear_table();
        ratio = 0;
        in_count = 0;
        out_bits = 0;
        next = CODE_FIRST;
        put(CODE_CLEAR);
        width = BITS_LEAST;
        largest = (1u << BITS_LEAST) - 1;
    };
    clear_table();
    if (size > 0) {
        put(CODE_CLEAR);
        uint32_t prefix = data[0];
        in_count = 1;
        for (size_t i = 1; i < size; ++i) {
            const uint32_t key = (uint32_t)data[i] << 12 | prefix;
            ++in_count;
            // A slot holds key << 12 | code; codes from 258 on make it nonzero.
            uint32_t slot = (key * 2654435761u) >> (32 - SLOT_BITS), held;
            while ((held = slots[slot]) != 0 && held >> 12 != key) slot = (slot + 1) & SLOT_MASK;
            if (held != 0) {
                prefix = held & 0xFFF;
                continue;
            }
            put(prefix);
            prefix = data[i];
            slots[slot] = key << 12 | next;
            used_[used_count_++] = (uint16_t)slot;
            ++next;
            if (next == CODE_FULL) {
                start_again();
            } else if (next > largest) {
                ++width;
                largest = (1u << width) - 1;
            } else if (in_count >= checkpoint) {
                // The ratio as a number with 8 fractional bits, of input bytes to output bits.
                checkpoint = in_count + RATIO_GAP;
                uint64_t now;
                if (in_count > 0x007fffff) {
                    const uint64_t shifted = out_bits >> 8;
                    now = shifted == 0 ? 0x7fffffff : in_count / shifted;
                } else {
                    now = (in_count << 8) / out_bits;
                }
                if (now <= ratio) start_again();
                else ratio = now;
            }
        }
        // The last code, and the width the reader will have after it has taken it in.
        put(prefix);
        ++next;
        if (next == CODE_FULL) {
            put(CODE_CLEAR);
            width = BITS_LEAST;
        } else if (next > largest) {
            ++width;
        }
    }
    put(CODE_END);
    bits.finish();
    out.assign(bytes_.data(), bits.at);
}
