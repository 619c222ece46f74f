// Array: a growable array of String values with the same header-word scheme; elements
// are appended (and removed only where the program withdraws one), and growth moves the
// element storage.
#pragma once

#include "string.h"

struct Array {
    String* items;
    int32_t count;

    static Array create();
    void push(const String& s);
    // Releases the element at index; those after it move down by one. Only for an index
    // below count.
    void remove(int32_t index);
    void destroy();
    int capacity() const;  // in elements
};
