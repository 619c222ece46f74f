// Telling files apart by what they are on the disk, not by their names.
#pragma once

#include "../platform/win32.h"

// Whether two files' information describes the same file (the same volume and file index):
// two names of one file, or one name that still means the file it meant.
bool same_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);

// Whether it is the same file, and unchanged: also the same size and time of the last write.
bool same_unchanged_file(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b);
