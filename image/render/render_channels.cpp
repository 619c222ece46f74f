// Sampling for pictures of any kind, channel by channel. The operations and their order are
// those of render_core's sample(): for 8-bit channels every byte is the one the 24-bit path
// gives for the same values.
//
// Spaces as in render_core: (x, y) continuous source position, y growing with the row counted
// from the bottom; (ix, iy, fx, fy) the truncated pixel and the bilinear weights.
#include "render_channels.h"

#include <cstring>

namespace {

template <typename Sample>
void row_of(const ChannelSource& s, double x, double y, double step_x, double step_y, Sample* out) {
    const int n = s.channels;
    const Sample fill = sizeof(Sample) == 1 ? 192 : 49344;
    const Sample opaque = sizeof(Sample) == 1 ? 255 : 65535;
    const bool alpha = n == 2 || n == 4;
    // A picture one pixel wide or high has no pixel with a right or upper neighbour: all fill.
    const bool inside_exists = s.width >= 2 && s.height >= 2;
    const double right = (double)(s.width - 1), top = (double)(s.height - 1);
    for (int32_t i = 0; i < s.width; ++i, out += n) {
        if (inside_exists && x > -1.0 && x < right && y > -1.0 && y < top) {
            const int64_t ix = (int32_t)x, iy = (int32_t)y;
            const double fx = x - (double)ix;
            const double fy = y - (double)iy;
            const double gx = 1 - fx;
            const double gy = 1 - fy;
            const Sample* low = (const Sample*)(s.bottom + iy * s.step) + n * ix;
            const Sample* high = (const Sample*)(s.bottom + (iy + 1) * s.step) + n * ix;
            for (int k = 0; k < n; ++k) {
                const double value = fy * (gx * (double)high[k] + fx * (double)high[k + n]) +
                                     gy * (gx * (double)low[k] + fx * (double)low[k + n]);
                out[k] = (Sample)(int32_t)value;  // the low 8 or 16 bits of the truncated value
            }
        } else {
            for (int k = 0; k < n; ++k) out[k] = fill;
            if (alpha) out[n - 1] = opaque;
        }
        x += step_x;
        y += step_y;
    }
}

}  // namespace

void render_channel_row(const ChannelSource& source, double x, double y, double step_x, double step_y, uint8_t* out) {
    if (source.depth == 16) row_of(source, x, y, step_x, step_y, (uint16_t*)out);
    else row_of(source, x, y, step_x, step_y, out);
}
