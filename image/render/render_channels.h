// The renderer's pixel work for pictures of any kind: 1 to 4 channels of 8 or 16 bits, each
// channel sampled with the arithmetic of the 24-bit path (render_core), grey 192 of 255
// outside (49344 at 16 bits; alpha there is opaque).
#pragma once

#include <cstdint>

// Source rows counted from the picture's bottom: row b starts at bottom + b * step (step is
// negative for pictures stored top row first).
struct ChannelSource {
    const uint8_t* bottom;
    int64_t step;
    int32_t width, height;
    int channels;
    int depth;  // 8 or 16
};

// One output row of width pixels into out (channels samples each): column 0 at (x, y) in the
// source, (step_x, step_y) added after every pixel.
void render_channel_row(const ChannelSource& source, double x, double y, double step_x, double step_y, uint8_t* out);
