// What the 24-bit renderer (render.cpp) and the renderer of every other picture
// (render_picture.cpp) share: the rows' place in the source, whether a render is under way,
// and the ending.
#pragma once

#include "../../text/annotation.h"
#include "../../text/string.h"
#include "render_rows.h"

// Whether a render is under way. One render at a time per process, whoever starts it: its work
// under way lives in its file so that a failure hook that resumes can clean it up
// (abandon_interrupted_render). Only the renderers change it.
bool render_under_way();

// The renderers' own: a render begins (after checking that none is under way), or ends without
// finish_render (abandoned after a failed check).
void mark_render_begun();
void mark_render_abandoned();

// The rows of source turned by rotation and tilted by tilt under the calibration tilt (all in
// degrees): where column 0 of row 0 falls in the source and the steps per column and per row.
RowJob row_job(const RenderSource& source, double rotation, double tilt, double calibration);

// How both renderers end, their output committed or discarded and their source closed: unless
// stopped, the source back under its plain name (a failure reports that name); then the names
// released and the render no longer under way.
void finish_render(bool stopped, NameParts& parts, String& name);
