// String: a counted, NUL-terminated byte string whose heap block is shared by copies
// through a share count in the block's header word; bit 31 of length marks a literal.
// Also the pattern engine (compile_pattern, match_at) and find, extract, replace.
// An all-zero String holds nothing: sharing or releasing it does nothing.
#pragma once

#include <cstdint>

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
    String extract(const char* pattern) const;
    String replace(const char* pattern, const char* replacement) const;
};

// Pattern engine state and entry points.
enum : uint8_t { FLAG_NOCASE = 1, FLAG_GLOBAL = 2, FLAG_REPORT_END = 4 };
enum : uint8_t { CLASS_WORD = 1, CLASS_NUMBER = 2, CLASS_SPACE = 4 };
extern uint8_t pattern_flags;
extern uint8_t lower_map[256];
extern uint8_t char_class[256];
extern const char* subject_start;
extern const char* match_start;
extern const char* match_end;
// Bytes of the compiled form of the current pattern; a pattern needing more than 4096
// is refused through the failure report.
extern int pattern_size;
void compile_pattern(const char* pattern);
bool match_at(const char* position);
