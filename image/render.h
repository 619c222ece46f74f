// The full-resolution renderer: inverse mapping with bilinear interpolation, grey 192
// outside the picture, written row by row as a new BMP beside the source.
#pragma once

#include "../text/string.h"

extern bool render_busy;

// name: the annotated source name, a holding of the caller's that this call releases.
void render_file(String name);
