// The render of every kind of picture other than the plain 24-bit BMP, which render_file
// streams itself; render_file hands such a source over here.
#pragma once

#include "../../text/string.h"

// As render_file, render_busy already set: name is released, render_busy cleared at the end.
// A source that cannot be read ends in the failure report naming it and the reader's message.
void render_picture(String name);

// For a failure hook that resumes after a failed check inside render_picture.
void abandon_interrupted_picture_render();
