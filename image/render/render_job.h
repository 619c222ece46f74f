// What the 24-bit renderer (render.cpp) and the renderer of every other picture
// (render_picture.cpp) share: the rows' place in the source, the busy flag, and the ending.
#pragma once

#include "../../text/annotation.h"
#include "../../text/string.h"
#include "render_rows.h"

// RenderState{} is the state at start: no render under way.
struct RenderState {
    bool render_busy = false;  // a render is under way; starting another then is a failed check
};

// The one render state of the process. Process-wide with the render's work under way, which
// lives in its file so that a failure hook that resumes can clean it up: one render at a time
// per process, whoever starts it.
RenderState& render_state();

// The rows of source turned by rotation and tilted by tilt under the calibration tilt (all in
// degrees): where column 0 of row 0 falls in the source and the steps per column and per row.
RowJob row_job(const RenderSource& source, double rotation, double tilt, double calibration);

// How both renderers end, their output committed or discarded and their source closed: unless
// stopped, the source back under its plain name (a failure reports that name); then the names
// released and render_busy cleared.
void finish_render(bool stopped, NameParts& parts, String& name);
