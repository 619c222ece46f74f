// The one way of handling a call or condition that must not fail: verify(condition).
// A failed check shows the failure report (standard error and a message box) and ends
// the process with exit status 255.
#pragma once

#include "../platform/win32.h"

#include <cstddef>

// What a failure report says beyond the check itself. Every member is set by the code about to
// run the checks it explains; none is owned here.
struct ReportState {
    // The text the program is working on; the failure report shows it.
    const char* report_argument;
    // What went wrong, for the report's first sentence: German, with "%s" where the name in
    // report_argument goes. Set (with the last error cleared) before the checks it explains and
    // cleared after them; it is used only when the last error is 0, and otherwise (or when null)
    // the sentence follows from the last error.
    const char* report_problem;
    // The name that sentence gives, when report_argument holds more than the name (such as a
    // reader's message after it); null: report_argument.
    const char* report_subject;
    // A file still being written under a temporary name, or null: a failed check removes it
    // before the report is shown, so that no unfinished file is left behind.
    const char* unfinished_file;
};

// The one report state of the process (all members null at start). Process-wide on purpose: a
// check fails in any layer, also in code that knows no session, and the report is shown from
// a signal handler (a mapped file cut short) and the exit path, which take no arguments.
ReportState& report_state();

[[noreturn]] void verify_failed(const char* source_path, int line);

#define verify(condition) ((condition) ? (void)0 : verify_failed(__FILE__, __LINE__))

// The German sentence of a failed system call's error about a name ("%s" where the name goes),
// as the report's first sentence gives it.
const char* error_sentence(DWORD error);
// sentence with its "%s" replaced by name, a long name cut after whole characters and marked
// with an ellipsis, into out (always terminated, cut at size).
void fill_sentence(char* out, size_t size, const char* sentence, const char* name);

// Path of the program's folder (a folder named debug or release counts as the one above),
// with a trailing '/', followed by name; in a static buffer valid until the next call.
// Never cut: null (error ENAMETOOLONG) when the path is longer than the system takes or the
// program's folder cannot be known.
char* program_dir_path(const char* name);

// Reads the next line of an open _lopen file into destination without going beyond limit;
// returns the position just behind the line's text (trailing blanks and line ends removed).
char* read_report_line(int file, char* destination, char* limit);

// For tests and fuzzers: called with the finished report instead of showing it and ending
// the process. The hook must not return (it may longjmp or exit); if it does, the process ends.
typedef void (*FailureHook)(const char* caption, const char* text);
void set_failure_hook(FailureHook hook);
