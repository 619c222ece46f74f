// The render of a picture whose reader decodes its rows: render_file hands every source over
// here whose rows are not stored as the copy writes them.
#pragma once

#include "../../platform/win32.h"
#include "../codec/picture.h"
#include "../../text/string.h"

// As render_file, render_busy already set: name is released, render_busy cleared at the end.
// A source that cannot be read ends in the failure report naming it and the reader's message.
void render_picture(String name, double calibration_tilt);

// A picture decoded from the file of this identity before its render (the batch mode measures
// its angles from the same pixels): the next render_picture of that file renders it instead of
// decoding the file again. The render owns it from here on; a render of another file frees it.
void adopt_decoded_picture(Picture& picture, const BY_HANDLE_FILE_INFORMATION& identity);

// For a failure hook that resumes after a failed check inside render_picture.
void abandon_interrupted_picture_render();
