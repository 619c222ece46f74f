// Array: a growable array of String values with the same header-word scheme; elements
// are only appended, and growth moves the element storage.
#pragma once

#include "string.h"

struct Array {
    String* items;
    int32_t count;

    static Array create();
    void push(const String& s);
    void destroy();
    int capacity() const;  // in elements
};
