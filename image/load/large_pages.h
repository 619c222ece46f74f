// Large blocks whose first writes fault in a few 2 MiB pages instead of thousands of 4 KiB ones.
#pragma once

#include <cstdint>

// A standard heap block of size bytes (released with free), aligned and marked for the
// processor's large pages where the system has them; null for a size that is negative or
// cannot be addressed, a present block for 0 bytes.
uint8_t* allocate_large_pages(int64_t size);
