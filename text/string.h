// String: a counted, NUL-terminated byte string whose heap block is shared by copies
// through a share count in the block's header word; bit 31 of length marks a literal.
// Also the pattern engine (compile_pattern) and find, extract, replace on top of it.
// An all-zero String holds nothing: sharing or releasing it does nothing.
#pragma once

#include <cstdint>

// Where a match lies in its subject: the offsets of the marks {<} and {>} where the pattern
// sets them, else where the run began and where it stopped (so end may lie before start).
struct MatchRegion {
    bool found;  // false: no match, and start and end are -1
    int start;
    int end;
};

struct String {
    char* text;
    uint32_t length;  // bits 0-30: characters; bit 31: not owned (literal)

    static constexpr uint32_t LITERAL = 0x80000000u;

    // A literal over text the caller keeps alive.
    static String literal(const char* text);
    static String literal(const char* text, int length);
    static String create(int n);
    static String concat(int k, ...);  // k pointers to const String
    static String concat_pair(const String& a, const String& b);
    static String format(const char* format, ...) __attribute__((format(printf, 1, 2)));

    int size() const { return (int)(length & ~LITERAL); }
    bool is_literal() const { return (length & LITERAL) != 0; }
    // A copy that shares the text; a block that already has 15 holders is copied instead.
    String share() const;
    // Ends this holding (the value is emptied); the block is freed with its last holder.
    void release();
    // In place, only on a String just made by create (owned, one holder).
    String& append(const char* chars, int n);
    void set_length(int n);
    String clone() const;
    int capacity() const;     // owned text only
    int share_count() const;  // owned text only

    // Pattern operations: the first match (or all with "g") of a pattern of the language.
    int find(const char* pattern, int offset) const;
    // The match find gives, with both ends of its region.
    MatchRegion find_region(const char* pattern, int offset) const;
    String extract(const char* pattern) const;
    String replace(const char* pattern, const char* replacement) const;
};

// Compiles a pattern of the language, as each find, extract and replace does; a syntax error,
// or a pattern needing more than 4096 bytes of compiled form, is refused through the failure
// report.
void compile_pattern(const char* pattern);
