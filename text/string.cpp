// String: counted text shared through a header word, and printf-style formatting.
// The pattern operations find, extract and replace are in pattern.cpp.
#include "string.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../platform/win32.h"
#include "../report/verify.h"

// ------------------------------------------------------------------ the header word

namespace {

// A header word packs both values of a block: create(5) stores 0x10000008, capacity 8 with one
// holder, and a second holder makes it 0x20000008. Adding or subtracting ONE_HOLDER leaves the
// capacity bits alone.
constexpr uint32_t CAPACITY_BITS = 0x0FFFFFFFu;
constexpr uint32_t SHARE_BITS = 0xF0000000u;
constexpr uint32_t ONE_HOLDER = 0x10000000u;

// Valid only for owned, non-null text, since a literal has no header in front of it; callers test
// for that first.
uint32_t* header_of(const char* text) { return reinterpret_cast<uint32_t*>(const_cast<char*>(text) - 4); }

}  // namespace

String String::literal(const char* text) {
    size_t n = std::strlen(text);
    // A longer text would run into bit 31, which marks the literal.
    verify(n < LITERAL);
    return String{const_cast<char*>(text), uint32_t(n) | LITERAL};
}

String String::literal(const char* text, int length) {
    verify(length >= 0);
    return String{const_cast<char*>(text), uint32_t(length) | LITERAL};
}

String String::create(int n) {
    verify(n >= 0);
    // Rounds up to a multiple of 4 that leaves room for the closing NUL: n = 3 gives 4, n = 4
    // gives 8. The header's own 4 bytes are not counted.
    uint64_t capacity = (uint64_t(n) + 4) & ~uint64_t(3);
    verify(capacity < CAPACITY_LIMIT);
    char* block = static_cast<char*>(std::malloc(capacity + 4));
    verify(block != nullptr);
    // The length starts at 0 whatever n is; n only reserves room, and append or set_length sets
    // the length later.
    String s{block + 4, 0};
    *header_of(s.text) = uint32_t(capacity) | ONE_HOLDER;
    s.text[0] = 0;
    return s;
}

String String::share() const {
    if (is_literal() || text == nullptr) return *this;
    uint32_t* header = header_of(text);
    // The count has four bits: a sixteenth holder gets its own copy instead.
    if ((*header & SHARE_BITS) == SHARE_BITS) return clone();
    *header += ONE_HOLDER;
    return *this;
}

void String::release() {
    if (!is_literal() && text != nullptr) {
        uint32_t* header = header_of(text);
        *header -= ONE_HOLDER;
        if ((*header & SHARE_BITS) == 0) std::free(header);
    }
    // Literals and null values are emptied too, so a second release of the same String does
    // nothing.
    text = nullptr;
    length = 0;
}

int String::capacity() const {
    if (is_literal() || text == nullptr) return 0;
    return int(*header_of(text) & CAPACITY_BITS);
}

int String::share_count() const {
    if (is_literal() || text == nullptr) return 0;
    return int(*header_of(text) >> 28);
}

String& String::append(const char* chars, int n) {
    if (n <= 0) return *this;
    // Other holders would see their text change, or be left with a stale pointer after growth, so
    // the block must have exactly one.
    verify(!is_literal() && text != nullptr && share_count() == 1);
    uint32_t capacity = *header_of(text) & CAPACITY_BITS;
    // The bytes must not come from this block: growth may move it.
    uintptr_t block_begin = uintptr_t(text) - 4, block_end = uintptr_t(text) + capacity;
    verify(uintptr_t(chars) + uintptr_t(n) <= block_begin || uintptr_t(chars) >= block_end);
    uint64_t needed = uint64_t(size()) + uint64_t(n) + 1;
    if (needed > capacity) {
        // Adds a quarter plus about 500 bytes so that repeated small appends seldom reallocate:
        // needed = 261 gives 261 + 65 + 503 = 829, rounded down to 828.
        uint64_t grown = (needed + needed / 4 + 503) & ~uint64_t(3);
        verify(grown < CAPACITY_LIMIT);
        char* block = static_cast<char*>(std::realloc(text - 4, grown + 4));
        verify(block != nullptr);
        text = block + 4;
        *header_of(text) = uint32_t(grown) | ONE_HOLDER;
    }
    // length still has its old value here, so the new bytes start on the old NUL.
    std::memcpy(text + size(), chars, size_t(n));
    length += uint32_t(n);
    text[size()] = 0;
    return *this;
}

void String::set_length(int n) {
    verify(!is_literal() && text != nullptr && share_count() == 1);
    // n must stay below the capacity because the NUL goes at text[n].
    verify(n >= 0 && n < capacity());
    length = uint32_t(n);
    text[n] = 0;
}

String String::clone() const {
    // Works for literals and empty values as well; the result is always an owned block with one
    // holder.
    int n = size();
    String copy = create(n);
    if (n > 0) std::memcpy(copy.text, text, size_t(n));
    copy.set_length(n);
    return copy;
}

String String::concat(int k, ...) {
    va_list arguments;
    va_start(arguments, k);
    uint64_t total = 0;
    va_list measure;
    // The arguments are walked twice, first to add up the sizes and then to copy, so the first
    // pass uses its own list.
    va_copy(measure, arguments);
    for (int i = 0; i < k; i++) total += uint64_t(va_arg(measure, const String*)->size());
    va_end(measure);
    verify(total < CAPACITY_LIMIT);
    String result = create(int(total));
    char* end = result.text;
    for (int i = 0; i < k; i++) {
        const String* part = va_arg(arguments, const String*);
        if (part->size() > 0) std::memcpy(end, part->text, size_t(part->size()));
        end += part->size();
    }
    va_end(arguments);
    result.set_length(int(total));
    return result;
}

String String::concat_pair(const String& a, const String& b) { return concat(2, &a, &b); }

String String::format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // First 256 characters, then eight times more per attempt; an output that fits the
    // trial exactly (no room for more) still counts as fitting.
    for (int trial = 256;; trial *= 8) {
        String result = create(trial);
        va_list attempt;
        // vsnprintf uses up the list it is given, so each attempt needs a fresh copy.
        va_copy(attempt, arguments);
        int written = std::vsnprintf(result.text, size_t(trial) + 1, format, attempt);
        va_end(attempt);
        // A formatting error would otherwise be retried for ever.
        verify(written >= 0);
        // vsnprintf returns the full length even when it cuts the output short: 256 fits the first
        // trial, 257 goes on to 2048.
        if (written <= trial) {
            va_end(arguments);
            result.set_length(written);
            return result;
        }
        result.release();
    }
}
