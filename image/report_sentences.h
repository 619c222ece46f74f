// The failure report's first sentences for pictures the readers cannot take (German, "%s"
// where the file's name goes; see report_problem).
#pragma once

extern const char* const NOT_A_PICTURE;      // no picture of a kind Zeilgrad reads, or damaged
extern const char* const SHORT_PICTURE;      // shorter than its header says
extern const char* const TOO_LARGE_PICTURE;  // larger than Zeilgrad can show
extern const char* const NOT_A_FILE;         // a pipe, a device or a socket under the name
// Closes each of them in the review, which goes on without the file (after a semicolon).
extern const char* const UNTOUCHED;
extern const char* const SOURCE_CHANGED;   // cut short or grown by another program while it was read
extern const char* const SOURCE_REPLACED;  // another file put under its name while it was worked on
// The render's checks of a name that make no system call.
extern const char* const NO_ANNOTATION;     // no angles in the name to make the copy's name from
extern const char* const OUTPUT_IS_SOURCE;  // the copy's name is a link to the source itself
