// Compiles arbitrary pattern bytes and runs find, extract and replace with them on an
// arbitrary subject. Input: pattern, a zero byte, subject, optionally a zero byte and the
// replacement. Syntax errors end in the failure report, caught here through the hook.
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "report/verify.h"
#include "text/string.h"

namespace {

jmp_buf recovery;

void on_failure(const char*, const char*) { longjmp(recovery, 1); }

// Backtracking is exponential in the number of quantifiers: each can multiply the work by
// the number of positions, so (n + 2)^(q + 2) is kept small by cutting the subject, and a
// pattern with too many quantifiers is only compiled. Returns -1 for "do not run".
long subject_limit(const char* pattern) {
    int quantifiers = 0;
    for (const char* p = pattern; *p != 0; p++) quantifiers += (*p == '?' || *p == '*' || *p == '+');
    for (long limit = 4096;; limit = limit * 3 / 4) {
        double work = 1;
        for (int i = 0; i < quantifiers + 2 && work <= 4e6; i++) work *= double(limit + 2);
        if (work <= 4e6) return limit;
        if (limit == 0) return -1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool hooked = (set_failure_hook(on_failure), true);
    (void)hooked;

    const char* bytes = reinterpret_cast<const char*>(data);
    const char* split = static_cast<const char*>(std::memchr(bytes, 0, size));
    size_t pattern_length = split ? size_t(split - bytes) : size;
    char* pattern = static_cast<char*>(std::malloc(pattern_length + 1));
    std::memcpy(pattern, bytes, pattern_length);
    pattern[pattern_length] = 0;

    const char* rest = split ? split + 1 : bytes + size;
    size_t rest_length = size_t(bytes + size - rest);
    const char* second = static_cast<const char*>(std::memchr(rest, 0, rest_length));
    size_t subject_length = second ? size_t(second - rest) : rest_length;
    const char* replacement = "<->";
    char* replacement_copy = nullptr;
    if (second) {
        size_t n = size_t(bytes + size - second - 1);
        replacement_copy = static_cast<char*>(std::malloc(n + 1));
        std::memcpy(replacement_copy, second + 1, n);
        replacement_copy[n] = 0;
        replacement = replacement_copy;
    }
    long limit = subject_limit(pattern);
    bool run = limit >= 0;
    if (limit < 0) limit = 0;
    if (subject_length > size_t(limit)) subject_length = size_t(limit);
    // Exactly as long as the subject, so that a read behind its zero is caught.
    char* subject_text = static_cast<char*>(std::malloc(subject_length + 1));
    std::memcpy(subject_text, rest, subject_length);
    subject_text[subject_length] = 0;
    String subject = String::literal(subject_text, int(subject_length));

    if (setjmp(recovery) != 0) {
        // a syntax error: reported through the hook
    } else if (!run) {
        compile_pattern(pattern);
    } else {
        int offset = int(size % (subject_length + 1));
        int found = subject.find(pattern, offset);
        if (found < -1 || found > int(subject_length)) __builtin_trap();
        MatchRegion region = subject.find_region(pattern, offset);
        if (region.found != (found >= 0)) __builtin_trap();
        if (region.found && (region.start < 0 || region.end < 0 || region.start > int(subject_length) ||
                             region.end > int(subject_length) || (found != region.start && found != region.end)))
            __builtin_trap();
        String extracted = subject.extract(pattern);
        if (std::strlen(extracted.text) > size_t(extracted.size())) __builtin_trap();
        extracted.release();
        String replaced = subject.replace(pattern, replacement);
        if (found < 0 && offset == 0 && std::memcmp(replaced.text, subject_text, subject_length + 1) != 0)
            __builtin_trap();  // no match: the copy equals the subject
        replaced.release();
    }
    report_state().report_argument = nullptr;

    std::free(subject_text);
    std::free(replacement_copy);
    std::free(pattern);
    return 0;
}
