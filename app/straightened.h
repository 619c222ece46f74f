// The preview as the render will straighten it (R in the review): the renderer's mapping for
// the current angles, scaled to the reduced picture, grey outside, in place of the preview.
#pragma once

#include "../platform/win32.h"

#include <cstdint>
#include <cstdlib>

struct ReviewView;

// The picture reduced to its preview size, kept while it is shown: the angles change, the
// reduction does not. Owned by the review view; freed with it.
struct StraightenedCache {
    uint64_t picture = 0;  // the view's pictures_shown when it was made
    const uint8_t* source = nullptr;
    uint8_t* pixels = nullptr;

    StraightenedCache() = default;
    StraightenedCache(const StraightenedCache&) = delete;
    StraightenedCache& operator=(const StraightenedCache&) = delete;
    ~StraightenedCache() { free(pixels); }
};

// The view's picture reduced to its preview size (preview_width x preview_height,
// bottom row first, rows of preview_stride bytes) and straightened with the view's angles and
// the calibration tilt as the render would do it: at scale 1, byte for byte the render's rows.
// Null for an empty preview; the caller frees the block.
uint8_t* straighten_preview(ReviewView& view);

// Draws straighten_preview() into the preview region of the layout.
void draw_straightened(HDC dc, ReviewView& view);
