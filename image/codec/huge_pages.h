// Large blocks that are filled once from start to end (a decoded picture, a band of rows)
// asked for in huge pages where the system gives them on request: a 2 MiB page is faulted in
// once instead of 512 small ones, which is a good part of a page's time in the batch.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

inline void ask_for_huge_pages(void* block, size_t size) {
    constexpr uintptr_t HUGE_PAGE = (uintptr_t)2 << 20;
    if (block == nullptr || size < 2 * HUGE_PAGE) return;
    // The whole small pages inside the block: madvise takes page-aligned ranges only.
    const uintptr_t page = 4096, from = ((uintptr_t)block + page - 1) & ~(page - 1),
                    to = ((uintptr_t)block + size) & ~(page - 1);
    if (to > from) madvise((void*)from, to - from, MADV_HUGEPAGE);  // a hint: where refused, small pages serve
}
