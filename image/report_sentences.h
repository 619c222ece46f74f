// The failure report's first sentences for pictures the readers cannot take (German, "%s"
// where the file's name goes; see report_problem).
#pragma once

extern const char* const NOT_A_PICTURE;  // no picture of a kind Zeilgrad reads, or damaged
extern const char* const SHORT_PICTURE;  // shorter than its header says
extern const char* const SOURCE_CHANGED;  // cut short or grown by another program while it was read
extern const char* const SOURCE_REPLACED;  // another file put under its name while it was worked on
