// The pattern language of the file names: compile_pattern and the region a match covers.
// The String operations find, find_region, extract and replace run it (string.h).
#pragma once

// Where a match lies in its subject: the offsets of the marks {<} and {>} where the pattern
// sets them, else where the run began and where it stopped (so end may lie before start).
struct MatchRegion {
    bool found;  // false: no match, and start and end are -1
    int start;
    int end;
};

// Compiles a pattern of the language, as each find, extract and replace does; a syntax error,
// or a pattern needing more than 4096 bytes of compiled form, is refused through the failure
// report.
void compile_pattern(const char* pattern);
