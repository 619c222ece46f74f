// The failure report: what failed where, the last system error, the source around the check
// (when the source lies next to the program), the argument worked on and both directories.
// It uses no heap: both buffers are on the stack and every call writes into them, so a report
// after a failed allocation works too. No step writes beyond the text's 8190 characters.
#include "verify.h"

#include "../platform/win32.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <unistd.h>

static ReportState report;

ReportState& report_state() { return report; }

static FailureHook failure_hook = nullptr;

void set_failure_hook(FailureHook hook) { failure_hook = hook; }

// ---------------------------------------------------------------- program directory

// The longest path the system takes, with its terminating NUL.
static const int PROGRAM_PATH_SIZE = 4096;
static char program_path[PROGRAM_PATH_SIZE];
static char* program_dir_end = nullptr;
static bool program_dir_known = false;

// The directory part of the program's path, computed once. A program in a folder named
// debug or release (any case) counts as lying in the folder above.
static void find_program_dir() {
    // The whole path first, so that the directory is found even when it is too long to keep.
    char module[4097];
    DWORD length = GetModuleFileNameA(nullptr, module, sizeof module);
    size_t n = length < sizeof module ? length : 0;
    while (n > 0 && module[n - 1] != '/') --n;
    if (n >= 7 && strncasecmp(module + n - 7, "/debug", 6) == 0) n -= 6;
    else if (n >= 9 && strncasecmp(module + n - 9, "/release", 8) == 0) n -= 8;
    // A directory that is unknown (a module path too long to read) or too long to keep is never
    // cut: a cut path would name some other file.
    program_dir_known = n > 0 && n < (size_t)PROGRAM_PATH_SIZE;
    if (!program_dir_known) n = 0;
    memcpy(program_path, module, n);
    program_dir_end = program_path + n;
}

char* program_dir_path(const char* name) {
    if (program_dir_end == nullptr) find_program_dir();
    size_t room = static_cast<size_t>(program_path + PROGRAM_PATH_SIZE - 1 - program_dir_end);
    size_t length = name != nullptr ? strnlen(name, room + 1) : 0;
    if (!program_dir_known || length > room) {
        SetLastError(ENAMETOOLONG);
        return nullptr;
    }
    memcpy(program_dir_end, name, length);
    program_dir_end[length] = 0;
    return program_path;
}

// ---------------------------------------------------------------- reading the source

// Reads a line as read_report_line does; *at_end tells that nothing was left to read.
static char* read_line(int file, char* destination, char* limit, bool* at_end) {
    *at_end = true;
    if (limit <= destination) return destination;
    UINT got = _lread(file, destination, static_cast<UINT>(limit - destination));
    if (got == static_cast<UINT>(HFILE_ERROR) || got == 0) return destination;
    *at_end = false;
    char* read_end = destination + got;
    char* line_feed = static_cast<char*>(memchr(destination, '\n', got));
    char* line_end = line_feed != nullptr ? line_feed + 1 : read_end;
    // The next read starts at the next line.
    if (read_end > line_end) _llseek(file, -static_cast<LONG>(read_end - line_end), FILE_CURRENT);
    while (line_end > destination &&
           (line_end[-1] == ' ' || line_end[-1] == '\t' || line_end[-1] == '\r' || line_end[-1] == '\n'))
        --line_end;
    return line_end;
}

char* read_report_line(int file, char* destination, char* limit) {
    bool at_end;
    return read_line(file, destination, limit, &at_end);
}

// ---------------------------------------------------------------- the report

// Appends formatted text, cut at limit; the text stays terminated (a NUL may stand at limit).
static char* append(char* position, char* limit, const char* format, ...) {
    if (position >= limit) return limit;
    va_list arguments;
    va_start(arguments, format);
    int written = vsnprintf(position, static_cast<size_t>(limit - position) + 1, format, arguments);
    va_end(arguments);
    if (written < 0) {
        *position = 0;
        return position;
    }
    return written < limit - position ? position + written : limit;
}

// The length of the valid UTF-8 character at text (of at most left bytes), 0 for none.
static size_t utf8_length(const unsigned char* text, size_t left) {
    const unsigned char c = text[0];
    size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (length == 0 || length > left || (length == 2 && c < 0xC2) || c > 0xF4) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((text[k] >> 6) != 2) return 0;
    if (length == 3 && ((c == 0xE0 && text[1] < 0xA0) || (c == 0xED && text[1] >= 0xA0))) return 0;
    if (length == 4 && ((c == 0xF0 && text[1] < 0x90) || (c == 0xF4 && text[1] >= 0x90))) return 0;
    return length;
}

// Appends a user's text (a file name, a value from a file) as UTF-8 text: its valid UTF-8 as it
// is, and every byte that is no part of it as U+FFFD, as file managers and the window's title
// show such a name, so that a terminal, a log or the box never meet a stray byte.
static char* append_text(char* position, char* limit, const char* text, size_t length) {
    const unsigned char* c = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* const end = c + length;
    while (c < end && position < limit) {
        const size_t valid = utf8_length(c, static_cast<size_t>(end - c));
        const char* bytes = valid > 0 ? reinterpret_cast<const char*>(c) : "\xEF\xBF\xBD";
        const size_t size = valid > 0 ? valid : 3;
        if (static_cast<size_t>(limit - position) < size) break;  // never half a character
        memcpy(position, bytes, size);
        position += size;
        c += valid > 0 ? valid : 1;
    }
    *position = 0;
    return position;
}

// Longest name shown in the report's first sentence; the whole one stands in the details.
static const size_t SENTENCE_NAME_BYTES = 240;

// Appends sentence with its "%s" (if any) replaced by argument, a long one cut after whole
// characters and marked with an ellipsis.
static char* append_sentence(char* position, char* limit, const char* sentence, const char* argument) {
    const char* mark = strstr(sentence, "%s");
    if (mark == nullptr) return append(position, limit, "%s", sentence);
    if (argument == nullptr) argument = "";
    size_t length = strnlen(argument, SENTENCE_NAME_BYTES + 1);
    const bool cut = length > SENTENCE_NAME_BYTES;
    if (cut) {
        length = SENTENCE_NAME_BYTES;
        while (length > 0 && (static_cast<unsigned char>(argument[length]) & 0xC0) == 0x80) --length;
    }
    position = append(position, limit, "%.*s", static_cast<int>(mark - sentence), sentence);
    position = append_text(position, limit, argument, length);
    position = append(position, limit, "%s", cut ? "\xE2\x80\xA6" : "");
    return append(position, limit, "%s", mark + 2);
}

// The sentence of a failure that no check explained, from its error: with the name worked on,
// and without one.
struct ErrorSentence {
    DWORD error;
    const char* with_name;
    const char* without_name;
};

#define Q_OPEN "\xE2\x80\x9E"
#define Q_CLOSE "\xE2\x80\x9C"

static const ErrorSentence ERROR_SENTENCES[] = {
    {ENOSPC, "Auf dem Datentr\xC3\xA4ger ist kein Platz mehr f\xC3\xBCr " Q_OPEN "%s" Q_CLOSE ".",
     "Auf dem Datentr\xC3\xA4ger ist kein Platz mehr."},
    {EFBIG,
     "Auf dem Datentr\xC3\xA4ger ist kein Platz mehr f\xC3\xBCr " Q_OPEN "%s" Q_CLOSE
     " (die Datei w\xC3\xBCrde gr\xC3\xB6\xC3\x9F"
     "er, als erlaubt ist).",
     "Auf dem Datentr\xC3\xA4ger ist kein Platz mehr."},
    {EDQUOT, "Auf dem Datentr\xC3\xA4ger ist kein Platz mehr f\xC3\xBCr " Q_OPEN "%s" Q_CLOSE " (Kontingent erreicht).",
     "Auf dem Datentr\xC3\xA4ger ist kein Platz mehr."},
    {EACCES, "Keine Berechtigung f\xC3\xBCr " Q_OPEN "%s" Q_CLOSE ".", "Keine Berechtigung."},
    {EPERM, "Keine Berechtigung f\xC3\xBCr " Q_OPEN "%s" Q_CLOSE ".", "Keine Berechtigung."},
    {EROFS,
     "Keine Berechtigung f\xC3\xBCr " Q_OPEN "%s" Q_CLOSE ": der Datentr\xC3\xA4ger ist schreibgesch\xC3\xBCtzt.",
     "Der Datentr\xC3\xA4ger ist schreibgesch\xC3\xBCtzt."},
    {ENOENT, "Die Datei " Q_OPEN "%s" Q_CLOSE " gibt es nicht.", "Eine Datei fehlt."},
    {EISDIR, Q_OPEN "%s" Q_CLOSE " ist ein Ordner, keine Datei.", "Ein Ordner steht, wo eine Datei sein sollte."},
    {ENAMETOOLONG, "Der Name " Q_OPEN "%s" Q_CLOSE " ist zu lang.", "Ein Name ist zu lang."},
    {EEXIST, "Den Namen " Q_OPEN "%s" Q_CLOSE " tr\xC3\xA4gt schon eine andere Datei; sie bleibt, wie sie ist.",
     "Ein Name ist schon vergeben."},
    {ELOOP, Q_OPEN "%s" Q_CLOSE " ist eine symbolische Verkn\xC3\xBCpfung; Zeilgrad schreibt nicht durch sie hindurch.",
     "Zeilgrad schreibt nicht durch eine symbolische Verkn\xC3\xBCpfung hindurch."},
    {EIO,
     "Die Datei " Q_OPEN "%s" Q_CLOSE " lie\xC3\x9F sich nicht lesen oder schreiben (der Datentr\xC3\xA4ger meldet "
     "einen Fehler, oder ein anderes Programm hat sie gek\xC3\xBCrzt).",
     "Der Datentr\xC3\xA4ger meldet einen Fehler."},
    {ETIMEDOUT, "Auf " Q_OPEN "%s" Q_CLOSE " kam keine Antwort in der erwarteten Zeit.",
     "Eine Antwort kam nicht in der erwarteten Zeit."},
    {ENOMEM, "Der Arbeitsspeicher reicht nicht aus, um " Q_OPEN "%s" Q_CLOSE " zu bearbeiten.",
     "Der Arbeitsspeicher reicht nicht aus."},
};

static const char* sentence_of(DWORD error, bool has_name);

const char* error_sentence(DWORD error) { return sentence_of(error, true); }

void fill_sentence(char* out, size_t size, const char* sentence, const char* name) {
    if (size == 0) return;
    out[0] = 0;
    if (size < 2) return;
    append_sentence(out, out + size - 2, sentence, name);
}

static const char* sentence_of(DWORD error, bool has_name) {
    for (const ErrorSentence& s : ERROR_SENTENCES)
        if (s.error == error) return has_name ? s.with_name : s.without_name;
    return has_name ? "Bei der Arbeit an " Q_OPEN "%s" Q_CLOSE
                      " ist ein Fehler aufgetreten, mit dem Zeilgrad nicht rechnet."
                    : "Zeilgrad ist auf einen Fehler gesto\xC3\x9F"
                      "en, mit dem es nicht rechnet.";
}

static void write_stderr(const char* text) {
    size_t length = strlen(text);
    while (length > 0) {
        ssize_t put = write(2, text, length);
        if (put <= 0) return;
        text += put;
        length -= static_cast<size_t>(put);
    }
}

void verify_failed(const char* source_path, int line) {
    // Taken first: every call below may change it.
    DWORD error = GetLastError();
    if (report.unfinished_file != nullptr) {
        DeleteFileA(report.unfinished_file);
        report.unfinished_file = nullptr;
    }
    // A check that fails while the report is shown (the box runs a message loop) ends at once.
    static bool reporting = false;
    bool nested = reporting;
    reporting = true;

    const char* short_name = source_path != nullptr ? source_path : "";
    if (const char* slash = strrchr(short_name, '/')) short_name = slash + 1;

    char caption[300];
    snprintf(caption, sizeof caption, "verify() failed in %s line %d", short_name, line);

    char text[8192];
    char* const limit = text + 8190;
    char* p = text;
    *p = 0;
    // First what went wrong, in a sentence; then the details.
    // A problem named by the code explains a check that made no failing system call (the last
    // error is cleared before such checks); a failed call is explained by its error.
    const char* subject = report.report_subject != nullptr ? report.report_subject : report.report_argument;
    const char* sentence = report.report_problem != nullptr && error == 0 ? report.report_problem
                                                                          : sentence_of(error, subject != nullptr);
    p = append_sentence(p, limit, sentence, subject);
    report.report_problem = nullptr;  // they explain this failure only
    report.report_subject = nullptr;
    p = append(p, limit, "\n\n");
    p = append(p, limit, "GetLastError() = %d: ", static_cast<int>(error));
    p += FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, error, LANG_USER_DEFAULT, p, static_cast<DWORD>(limit - p),
                        nullptr);
    while (p > text && (p[-1] == ' ' || p[-1] == '\r' || p[-1] == '\n')) --p;
    *p = 0;

    const char* source_path_here = program_dir_path(short_name);
    HFILE source = source_path_here != nullptr ? _lopen(source_path_here, OF_READ) : HFILE_ERROR;
    if (source != HFILE_ERROR) {
        // 64 bits: the line numbers around any int line can be formed.
        long long first = static_cast<long long>(line) - 6;
        if (first < 1) first = 1;
        bool at_end = false;
        for (long long i = 1; i < first && !at_end; ++i) read_line(source, p, limit, &at_end);
        p = append(p, limit, "\n");
        for (long long i = first; i <= static_cast<long long>(line) + 2; ++i) {
            p = append(p, limit, i == line ? "\n>%lld  " : "\n  %lld  ", i);
            p = read_line(source, p, limit, &at_end);
            *p = 0;
        }
        _lclose(source);
    }

    p = append(p, limit, "\n\nFunction Arguments: S = ");
    if (report.report_argument != nullptr) {
        p = append(p, limit, "\"");
        p = append_text(p, limit, report.report_argument, strlen(report.report_argument));
        p = append(p, limit, "\"");
    } else p = append(p, limit, "NULL");

    p = append(p, limit, "\n\nCurrent Directory: ");
    if (p < limit) {
        DWORD room = static_cast<DWORD>(limit - p);
        DWORD length = GetCurrentDirectoryA(room, p);
        if (length > 0 && length < room) {
            p += length;
        } else if (length >= room) {
            // Too long for the room that is left: the directory is cut.
            char directory[4097];
            DWORD full = GetCurrentDirectoryA(sizeof directory, directory);
            if (full > 0 && full < sizeof directory) p = append(p, limit, "%s", directory);
        }
        *p = 0;
    }
    const char* program_directory = program_dir_path("");
    p = append(p, limit, "\nProgram Directory: %s", program_directory != nullptr ? program_directory : "?");
    *p = 0;

    if (failure_hook != nullptr && !nested) {
        // The hook may leave by longjmp; a later failure is then a report of its own.
        reporting = false;
        failure_hook(caption, text);
        ExitProcess(static_cast<UINT>(-1));
    }
    // The work has ended: while the report is shown, a signal to end ends the process at once
    // instead of closing windows that nothing serves any more.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    write_stderr(caption);
    write_stderr("\n");
    write_stderr(text);
    write_stderr("\n");
    // Without a screen the report stands on standard error alone.
    if (!nested && GetSystemMetrics(SM_CXSCREEN) > 0) MessageBoxA(nullptr, text, caption, MB_ICONERROR);
    ExitProcess(static_cast<UINT>(-1));
}
