// A new file written under a temporary name beside its final name and put under the final
// name only when it is whole and on the disk: an unfinished file never carries the final name,
// and an earlier file of that name is replaced, not emptied (so its other names keep it).
#pragma once

#include "../../platform/win32.h"
#include "../../text/string.h"

struct OutputFile {
    HANDLE handle = INVALID_HANDLE_VALUE;  // open for writing while the file is unfinished
    String temporary{};                    // owned; empty when nothing is unfinished
    uint64_t started = 0;                  // bytes from the start whose writing out has begun
    int descriptor = -1;                   // for a writing thread: the handle's descriptor
};

// Creates the temporary file in final_name's folder: a name of its own that did not exist,
// never reached through a link. While it is unfinished a failed check removes it. False with
// the last error set when it cannot be created.
bool output_file_create(OutputFile& file, const String& final_name);
// Has the file system set aside the blocks of a file of `size` bytes before it is written:
// ext4 then writes a new file's pages noticeably faster. Where it cannot (no room, or a file
// system without it), the file is written as before and the writes report a full disk.
void output_file_reserve(OutputFile& file, uint64_t size);
// Starts writing the first `end` bytes written so far out to the disk, whole steps of a few MiB,
// without waiting: the disk then works while later bytes are computed, and the commit has little
// left to wait for. A failure to start is left to the commit's flush to report. A thread that
// writes the file may call this (it uses no handle); no other thread may touch the file meanwhile.
void output_file_written(OutputFile& file, uint64_t end);
// Writes size bytes at offset `at` of the file (its end or before it), then starts writing out
// what lies before the end reached, as output_file_written does. False with the last error set.
bool output_file_write(OutputFile& file, uint64_t at, const void* bytes, size_t size);
// Writes the file's data to the disk (a few MiB at a time, the window served between),
// closes it and puts it under final_name, replacing an earlier file of that name; the folder
// is synced too. False with the last error set (the
// temporary file is then left for output_file_discard or the failure report to remove).
bool output_file_commit(OutputFile& file, const String& final_name);
// Closes and removes an unfinished file; nothing when there is none.
void output_file_discard(OutputFile& file);
