// The full-resolution renderer: inverse mapping with bilinear interpolation, grey 192
// outside the picture, written row by row as a copy in the source's format beside it.
#pragma once

#include "../../text/string.h"
#include "render_job.h"

// name: the annotated source name, a holding of the caller's that this call releases.
// Renders it under a temporary name, which replaces the output name only when the output is
// whole and on the disk, and then gives the source its plain name back; when the window is
// closed meanwhile (quit_requested) or a check fails, the temporary file is removed, an earlier
// output stays as it was and the source keeps its name. A source that its reader refuses,
// or shorter than its rows, ends in the failure report before any output exists. The fill bytes at the end of each output row are zero.
// calibration_tilt: the scanner's (degrees), under which the name's angles are applied.
void render_file(String name, double calibration_tilt);

// For tests and fuzzers whose failure hook resumes after a failed check inside a render:
// closes the files and the mapping, frees the row, clears render_busy.
void abandon_interrupted_render();
