/*
 * Takes blocks of 2 MiB or more from aligned_alloc on Linux and other valid sizes from malloc, so
 * free releases either.
 */
#include "large_pages.h"

#include <cstdlib>

#if defined(__linux__)
#include <sys/mman.h>
#endif

uint8_t* allocate_large_pages(int64_t size) {
    if (size < 0 || (uint64_t)size > (uint64_t)PTRDIFF_MAX) return nullptr;
#if defined(__linux__)
    constexpr int64_t LARGE_PAGE = 2 << 20;
    if (size >= LARGE_PAGE && (uint64_t)size <= (uint64_t)PTRDIFF_MAX - LARGE_PAGE) {
        // Rounded up to a multiple of the alignment, 3 MiB becoming 4 MiB; the bound above keeps
        // the sum from overflowing.
        const size_t rounded = (size_t)((size + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1));
        void* block = aligned_alloc((size_t)LARGE_PAGE, rounded);
        if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);  // a hint; refused is fine
        return (uint8_t*)block;
    }
#endif
    return (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
}
