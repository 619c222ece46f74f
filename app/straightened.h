// The preview as the render will straighten it (R in the review): the renderer's mapping for
// the current angles, scaled to the reduced picture, grey outside, in place of the preview.
#pragma once

#include "../platform/win32.h"

#include <cstdint>

// The picture of current_preview reduced to its preview size (preview_width x preview_height,
// bottom row first, rows of preview_stride bytes) and straightened with the view's angles and
// the calibration tilt as the render would do it: at scale 1, byte for byte the render's rows.
// Null for an empty preview; the caller frees the block.
uint8_t* straighten_preview();

// Draws straighten_preview() into the preview region of the layout.
void draw_straightened(HDC dc);
