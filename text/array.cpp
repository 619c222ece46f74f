// Array: a growable array of String values whose block carries the same header word as a
// String's, just in front of the first element.
#include "array.h"

#include <cstdlib>
#include <cstring>

#include "../report/verify.h"

namespace {

constexpr uint32_t CAPACITY_BITS = 0x0FFFFFFFu;
constexpr uint32_t SHARE_BITS = 0xF0000000u;
constexpr uint32_t ONE_HOLDER = 0x10000000u;
constexpr uint64_t CAPACITY_LIMIT = uint64_t(1) << 28;
// The header counts 8 bytes per element, as in the two-word element layout of 32-bit
// builds, so capacities and growth steps are the same on every build; the block itself
// is sized for the real element.
constexpr uint64_t ELEMENT_UNITS = 8;
constexpr int FIRST_ELEMENTS = 20;
// Room in front of the elements: the header word in its last four bytes, the elements
// aligned as String needs.
constexpr size_t PREFIX = alignof(String) > 4 ? alignof(String) : 4;

uint32_t* header_of(const String* items) {
    return reinterpret_cast<uint32_t*>(reinterpret_cast<char*>(const_cast<String*>(items)) - 4);
}

char* block_of(String* items) { return reinterpret_cast<char*>(items) - PREFIX; }

}  // namespace

Array Array::create() {
    char* block = static_cast<char*>(std::malloc(PREFIX + FIRST_ELEMENTS * sizeof(String)));
    verify(block != nullptr);
    Array a{reinterpret_cast<String*>(block + PREFIX), 0};
    *header_of(a.items) = uint32_t(FIRST_ELEMENTS * ELEMENT_UNITS) | ONE_HOLDER;
    return a;
}

int Array::capacity() const {
    if (items == nullptr) return 0;
    return int((*header_of(items) & CAPACITY_BITS) / ELEMENT_UNITS);
}

void Array::push(const String& s) {
    verify(items != nullptr);
    // Share first: s may be one of this array's own elements, which growth moves.
    String held = s.share();
    uint64_t needed = (uint64_t(count) + 1) * ELEMENT_UNITS;
    uint32_t capacity = *header_of(items) & CAPACITY_BITS;
    if (needed > capacity) {
        uint64_t grown = (needed + needed / 4 + 503) & ~uint64_t(3);
        verify(grown < CAPACITY_LIMIT);
        uint64_t bytes = PREFIX + grown / ELEMENT_UNITS * sizeof(String);
        char* block = static_cast<char*>(std::realloc(block_of(items), bytes));
        verify(block != nullptr);
        items = reinterpret_cast<String*>(block + PREFIX);
        *header_of(items) = uint32_t(grown) | ONE_HOLDER;
    }
    items[count] = held;
    count++;
}

void Array::remove(int32_t index) {
    verify(items != nullptr && index >= 0 && index < count);
    items[index].release();
    std::memmove(items + index, items + index + 1, size_t(count - index - 1) * sizeof(String));
    count--;
}

void Array::destroy() {
    if (items == nullptr) return;
    uint32_t* header = header_of(items);
    *header -= ONE_HOLDER;
    if ((*header & SHARE_BITS) == 0) {
        for (int i = 0; i < count; i++) items[i].release();
        std::free(block_of(items));
    }
    items = nullptr;
    count = 0;
}
