// String: a counted, NUL-terminated byte string whose heap block is shared by copies
// through a share count in the block's header word; bit 31 of length marks a literal.
// Its pattern operations find, extract and replace run the pattern engine (pattern.h).
// An all-zero String holds nothing: sharing or releasing it does nothing.
#pragma once

#include "pattern.h"

#include <cstdint>

struct String {
    char* text;
    uint32_t length;  // bits 0-30: characters; bit 31: not owned (literal)

    static constexpr uint32_t LITERAL = 0x80000000u;
    // Owned text always holds fewer bytes than this (the header word's capacity bits).
    static constexpr uint64_t CAPACITY_LIMIT = uint64_t(1) << 28;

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
