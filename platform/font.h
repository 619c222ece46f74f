// The one GUI font of the process (a sans face found by fontconfig, rendered by FreeType)
// as the gdi module draws text with it: metrics in whole pixels and cached glyph images.
#pragma once

#include <cstdint>
#include <vector>

// Nominal size of the default GUI font, in pixels per em.
constexpr int FONT_PIXEL_SIZE = 12;

// One rendered glyph: 8-bit coverage (0 = background, 255 = text colour), rows top first.
struct FontGlyph {
    int left = 0;  // from the pen position to the bitmap's left edge
    int top = 0;   // from the baseline up to the bitmap's top row
    int width = 0;
    int rows = 0;
    int advance = 0;                // pen step to the next glyph, whole pixels
    std::vector<uint8_t> coverage;  // width x rows
};

struct FontMetrics {
    int ascent;       // baseline below the top of a line
    int line_height;  // ascent plus descent: one line of text
};

// Starts loading the font on a thread of its own, for a process that will draw text soon;
// the functions below wait for that load. Called from the thread that draws text.
void platform_font_prepare();
// Waits for platform_font_prepare's thread where one runs, without loading anything else: a
// message box forks, and a fork must not find another thread of ours inside the allocator.
void platform_font_settle();
// Loads the font on first use; false when no usable font could be found or loaded.
bool platform_font_ready();
// Valid only when platform_font_ready() is true. Other sizes than the nominal one (pixels per
// em, from 4 to 200) are the same face rendered at that size.
FontMetrics platform_font_metrics(int pixel_size = FONT_PIXEL_SIZE);
// The glyph of a Unicode code point, rendered and cached on first use; the reference stays
// valid for the life of the process. An empty glyph when the font is not ready.
const FontGlyph& platform_font_glyph(uint32_t code_point, int pixel_size = FONT_PIXEL_SIZE);
// The sizes a font may be drawn at.
constexpr int FONT_SMALLEST_PIXEL_SIZE = 4;
constexpr int FONT_LARGEST_PIXEL_SIZE = 200;
