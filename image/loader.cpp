// Reads an uncompressed 24-bit bottom-up BMP in one sequential pass into the preview's two
// one-directional reductions, and lays out the preview, the strips and the window.
#include "preview.h"

#include "bmp_header.h"
#include "cpu_features.h"
#include "picture.h"
#include "proposal.h"
#include "report_sentences.h"

#include "../platform/win32.h"
#include "../report/verify.h"
#include "shell.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#if defined(__linux__)
#include <sys/mman.h>
#endif

static PreviewState previews;

PreviewState& preview_state() { return previews; }

namespace {

// The open file and the work memory of the load in progress. Kept here rather than on the
// stack so that a load cut off by a failed check can be cleaned up by a resuming failure hook.
struct LoadWork {
    HANDLE file = INVALID_HANDLE_VALUE;
    uint8_t* row_buffer = nullptr;
    int32_t* column_sums = nullptr;  // three sums per source column, 16 or 32 bits each
    int32_t* box_end = nullptr;      // where each width box ends
    uint8_t* staged = nullptr;       // the last few closed height boxes, before they go out
    Picture picture;                 // a picture of another kind, decoded whole (or a JPEG scaled)
    uint8_t* content = nullptr;      // the file's content while such a picture is decoded
    ProposalJob* proposal = nullptr; // the angles measured from the rows as they are read
};
LoadWork work;

// Bytes of the row buffer beyond the row, read and dropped by the width reduction (its last
// group of eight pixels reads 24 bytes from up to one pixel before the row's end).
constexpr int64_t ROW_SLACK = 32;

// Closed height boxes kept before they are written into their columns.
constexpr int64_t STAGED_BOXES = 16;

// The box sums are 32-bit: no box may hold more bytes than INT32_MAX / 255.
constexpr int64_t LARGEST_BOX = INT32_MAX / 255;

// malloc for a size computed in 64 bits: null for a size that is negative or cannot be
// addressed; a present block for 0 bytes.
uint8_t* allocate(int64_t size) {
    if (size < 0 || (uint64_t)size > (uint64_t)PTRDIFF_MAX) return nullptr;
    return (uint8_t*)malloc(size > 0 ? (size_t)size : 1);
}

// Elements in the largest box when s elements are reduced to t (one counter scheme below).
int64_t largest_box(int64_t s, int64_t t) {
    return t >= 1 ? (s + t - 1) / t : s;
}

// One of the two reduced images: a standard heap block (released with free), aligned and marked
// for the processor's large pages where the system has them, so that the first writes fault in
// a few 2 MiB pages instead of thousands of 4 KiB ones.
uint8_t* allocate_image(int64_t size) {
#if defined(__linux__)
    constexpr int64_t LARGE_PAGE = 2 << 20;
    if (size >= LARGE_PAGE && (uint64_t)size <= (uint64_t)PTRDIFF_MAX - LARGE_PAGE) {
        const size_t rounded = (size_t)((size + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1));
        void* block = aligned_alloc((size_t)LARGE_PAGE, rounded);
        if (block != nullptr) madvise(block, rounded, MADV_HUGEPAGE);  // a hint; refused is fine
        return (uint8_t*)block;
    }
#endif
    return allocate(size);
}

void release_work() {
    proposal_stop(work.proposal);
    work.proposal = nullptr;
    free(work.staged);
    work.staged = nullptr;
    free(work.box_end);
    work.box_end = nullptr;
    free(work.column_sums);
    free(work.row_buffer);
    release_picture(work.picture);
    free(work.content);
    work.content = nullptr;
    work.column_sums = nullptr;
    work.row_buffer = nullptr;
}

// Exact division by a box's element count without a divide instruction: for a count d up to
// EXACT_DIVISOR and a sum n of at most 255 * d bytes, n / d = (n * m) >> 32 with
// m = 2^32 / d + 1. (n * m / 2^32 exceeds n / d by less than n / 2^32 < 1 / d, and the
// fraction of n / d is at most 1 - 1 / d, so the floor does not change.) Larger counts divide.
constexpr uint32_t EXACT_DIVISOR = 4096;

struct Divider {
    uint64_t multiplier;  // 0: divide
    uint32_t divisor;
};

Divider divider_for(uint32_t divisor) {
    return Divider{divisor <= EXACT_DIVISOR ? (uint64_t{1} << 32) / divisor + 1 : 0, divisor};
}

inline uint8_t mean(uint32_t sum, const Divider& by) {
    return (uint8_t)(by.multiplier != 0 ? (uint32_t)((sum * by.multiplier) >> 32) : sum / by.divisor);
}

// The width boxes, the same for every row: box o covers source pixels box_end[o - 1] (0 for
// the first) .. box_end[o] - 1. The counter starts at s - t, loses t per pixel and, on turning
// negative, closes a box and gains s.
void find_width_boxes(int32_t width, int32_t preview_width, int32_t* box_end) {
    int32_t rest = width - preview_width;
    int32_t box = 0;
    for (int32_t x = 0; x < width; ++x) {
        rest -= preview_width;
        if (rest < 0) {
            box_end[box++] = x + 1;
            rest += width;
        }
    }
}

// One stored row into row r of width_reduced: each box's three channel sums, divided.
// The boxes hold floor(s / t) pixels or one more, so the work per box is the same for every
// box, and no branch depends on which kind a box is. Reads go up to 8 bytes beyond the
// last box: the row buffer has that many more bytes (ROW_SLACK).
void reduce_width(const uint8_t* row, const int32_t* box_end, int32_t preview_width, const Divider& smaller,
                  const Divider& larger, uint8_t* reduced) {
    const uint32_t pixels = smaller.divisor;
    const uint8_t* p = row;
    int32_t start = 0;
#if defined(__SSE2__)
    // Two pixels per 8-byte load, widened to 16-bit lanes: lanes 0-2 sum the first pixel of
    // each pair, lanes 3-5 the second. Then a pair of which only the box's remaining pixels
    // (none, one or two) are kept. 16-bit lanes hold up to 257 pixels of 255 each.
    if (pixels + 1 <= 2 * 257) {
        const uint32_t pairs = pixels / 2;
        const __m128i zero = _mm_setzero_si128();
        const __m128i first_pixel = _mm_set_epi16(0, 0, 0, 0, 0, -1, -1, -1);
        const __m128i both_pixels = _mm_set_epi16(0, 0, -1, -1, -1, -1, -1, -1);
        // Which kind a box is follows no pattern a branch predictor learns: the kind picks its
        // mask and divider from small tables instead.
        const __m128i keeps[3] = {zero, first_pixel, both_pixels};
        const Divider* const dividers[2] = {&smaller, &larger};
        for (int32_t box = 0; box < preview_width; ++box, reduced += 3) {
            const int32_t end = box_end[box];
            const uint32_t longer = (uint32_t)(end - start) != pixels ? 1 : 0;
            __m128i sums = zero;
            for (uint32_t n = 0; n < pairs; ++n, p += 6)
                sums = _mm_add_epi16(sums, _mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), zero));
            const uint32_t remaining = (pixels & 1) + longer;  // 0, 1 or 2 pixels
            sums = _mm_add_epi16(
                sums, _mm_and_si128(_mm_unpacklo_epi8(_mm_loadl_epi64((const __m128i*)p), zero), keeps[remaining]));
            p += 3 * remaining;
            sums = _mm_add_epi16(sums, _mm_srli_si128(sums, 6));  // second pixels onto first
            const uint64_t three = (uint64_t)_mm_cvtsi128_si64(sums);
            const Divider& by = *dividers[longer];
            reduced[0] = mean((uint32_t)(three & 0xFFFF), by);
            reduced[1] = mean((uint32_t)(three >> 16 & 0xFFFF), by);
            reduced[2] = mean((uint32_t)(three >> 32 & 0xFFFF), by);
            start = end;
        }
        return;
    }
#endif
    for (int32_t box = 0; box < preview_width; ++box, reduced += 3) {
        const int32_t end = box_end[box];
        uint32_t sum0 = 0, sum1 = 0, sum2 = 0;
        for (uint32_t n = 0; n < pixels; ++n, p += 3) {
            sum0 += p[0];
            sum1 += p[1];
            sum2 += p[2];
        }
        const bool longer = (uint32_t)(end - start) != pixels;
        const uint32_t keep = 0u - (uint32_t)longer;
        sum0 += p[0] & keep;
        sum1 += p[1] & keep;
        sum2 += p[2] & keep;
        p += longer ? 3 : 0;
        const Divider& by = longer ? larger : smaller;
        reduced[0] = mean(sum0, by);
        reduced[1] = mean(sum1, by);
        reduced[2] = mean(sum2, by);
        start = end;
    }
}

// The 16-bit multiplier m with n / d = (n * m) >> 16 for every sum n of d bytes, or 0 where
// no such multiplier exists (d = 1, or d too large for this precision): tried on every n.
uint32_t short_multiplier(uint32_t d) {
    if (d < 2 || d > 256) return 0;
    const uint32_t m = 65536 / d + 1;
    for (uint32_t n = 0; n <= 255 * d; ++n)
        if ((n * m) >> 16 != n / d) return 0;
    return m;
}

#if defined(__x86_64__)
// reduce_width for boxes whose means fit the 16-bit multipliers, on processors with SSSE3:
// a box is taken eight pixels (24 bytes) at a time, its bytes picked by channel into the
// halves of two vectors, each half summed by one sum of absolute differences against zero.

// The picks for the first m pixels (1 .. 8) of 24 bytes read as 16 bytes (a) and 8 (b):
// sums01 gathers channel 0 into the low half and channel 1 into the high half, sums2
// channel 2 into the low half. Pixel k's byte goes to byte k of its half; 0x80 picks zero.
struct ChunkPicks {
    __m128i a01, b01, a2, b2;
};

struct WidthPicks {
    ChunkPicks chunk[9];  // by pixels in the chunk; 0 unused
    __m128i put;          // the three means, from 16-bit lanes 0, 4 and 1, to bytes 0, 1 and 2
};

WidthPicks make_width_picks() {
    WidthPicks picks;
    for (int m = 1; m <= 8; ++m) {
        alignas(16) uint8_t a01[16], b01[16], a2[16], b2[16];
        memset(a01, 0x80, 16);
        memset(b01, 0x80, 16);
        memset(a2, 0x80, 16);
        memset(b2, 0x80, 16);
        for (int k = 0; k < m; ++k)
            for (int channel = 0; channel < 3; ++channel) {
                const int at = 3 * k + channel;
                const int slot = channel == 1 ? 8 + k : k;
                uint8_t* const from_a = channel == 2 ? a2 : a01;
                uint8_t* const from_b = channel == 2 ? b2 : b01;
                if (at < 16)
                    from_a[slot] = (uint8_t)at;
                else
                    from_b[slot] = (uint8_t)(at - 16);
            }
        ChunkPicks& c = picks.chunk[m];
        c.a01 = _mm_load_si128((const __m128i*)a01);
        c.b01 = _mm_load_si128((const __m128i*)b01);
        c.a2 = _mm_load_si128((const __m128i*)a2);
        c.b2 = _mm_load_si128((const __m128i*)b2);
    }
    picks.put = _mm_setr_epi8(0, 8, 2, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80,
                              (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80, (char)0x80);
    return picks;
}

const WidthPicks width_picks = make_width_picks();

const bool have_ssse3 = cpu_has_ssse3();
const bool have_avx2 = cpu_has_avx2();

// A box kind: whole chunks of eight pixels before the last one, the last chunk's picks, and
// the 16-bit multiplier of its pixel count.
struct PickedBox {
    int32_t whole_chunks;
    const ChunkPicks* last;
    __m128i multiplier;
};

PickedBox picked_box(uint32_t pixels, uint32_t multiplier) {
    const uint32_t whole = (pixels - 1) / 8;
    return PickedBox{(int32_t)whole, &width_picks.chunk[pixels - 8 * whole], _mm_set1_epi16((short)multiplier)};
}

__attribute__((target("ssse3"), always_inline)) inline void add_chunk(const uint8_t* p, const ChunkPicks& c, __m128i& sums01,
                                                        __m128i& sums2) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i a = _mm_loadu_si128((const __m128i*)p);
    const __m128i b = _mm_loadl_epi64((const __m128i*)(p + 16));
    sums01 = _mm_add_epi64(sums01, _mm_sad_epu8(_mm_or_si128(_mm_shuffle_epi8(a, c.a01), _mm_shuffle_epi8(b, c.b01)), zero));
    sums2 = _mm_add_epi64(sums2, _mm_sad_epu8(_mm_or_si128(_mm_shuffle_epi8(a, c.a2), _mm_shuffle_epi8(b, c.b2)), zero));
}

// Each box but a row's last is stored with one 4-byte write whose fourth byte the next box
// overwrites. Needs both multipliers (boxes of 2 to 256 pixels). SHORT: every box is one
// chunk (at most eight pixels), the common case, without the loop over whole chunks.
template <bool SHORT>
__attribute__((target("ssse3"), always_inline)) inline void reduce_width_picked_body(
    const uint8_t* row, const int32_t* box_end, int32_t preview_width, uint32_t pixels, uint32_t smaller_multiplier,
    uint32_t larger_multiplier, uint8_t* reduced) {
    const PickedBox kinds[2] = {picked_box(pixels, smaller_multiplier), picked_box(pixels + 1, larger_multiplier)};
    const ChunkPicks& whole = width_picks.chunk[8];
    const __m128i put = width_picks.put;
    int32_t start = 0;
    for (int32_t box = 0; box < preview_width; ++box, reduced += 3) {
        const int32_t end = box_end[box];
        const PickedBox& kind = kinds[(uint32_t)(end - start) != pixels ? 1 : 0];
        const uint8_t* p = row + 3 * (int64_t)start;
        __m128i sums01 = _mm_setzero_si128(), sums2 = _mm_setzero_si128();
        if (!SHORT)
            for (int32_t n = 0; n < kind.whole_chunks; ++n, p += 24) add_chunk(p, whole, sums01, sums2);
        add_chunk(p, *kind.last, sums01, sums2);
        // 16-bit lanes 0, 4 and 1: the sums of channels 0, 1 and 2 (each below 2^16).
        const __m128i sums = _mm_or_si128(sums01, _mm_slli_si128(sums2, 2));
        const __m128i means = _mm_mulhi_epu16(sums, kind.multiplier);
        const uint32_t three = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi8(means, put));
        if (box + 1 < preview_width)
            memcpy(reduced, &three, 4);
        else
            memcpy(reduced, &three, 3);  // the row's completing bytes stay unwritten
        start = end;
    }
}

// The same compiled for AVX2 as well: three-operand instructions without the register copies.
template <bool SHORT>
__attribute__((target("ssse3"))) void reduce_width_picked(const uint8_t* row, const int32_t* box_end,
                                                          int32_t preview_width, uint32_t pixels, uint32_t smaller,
                                                          uint32_t larger, uint8_t* reduced) {
    reduce_width_picked_body<SHORT>(row, box_end, preview_width, pixels, smaller, larger, reduced);
}
template <bool SHORT>
__attribute__((target("avx2"))) void reduce_width_picked_avx2(const uint8_t* row, const int32_t* box_end,
                                                              int32_t preview_width, uint32_t pixels, uint32_t smaller,
                                                              uint32_t larger, uint8_t* reduced) {
    reduce_width_picked_body<SHORT>(row, box_end, preview_width, pixels, smaller, larger, reduced);
}

// The one-chunk case on AVX2, two boxes at once: the first box in the low half of each
// vector, the next in the high half, with the picks and multiplier of both kinds.
__attribute__((target("avx2"))) void reduce_width_pairs_avx2(const uint8_t* row, const int32_t* box_end,
                                                             int32_t preview_width, uint32_t pixels,
                                                             uint32_t smaller_multiplier, uint32_t larger_multiplier,
                                                             uint8_t* reduced) {
    const PickedBox kinds[2] = {picked_box(pixels, smaller_multiplier), picked_box(pixels + 1, larger_multiplier)};
    struct PairPicks {
        __m256i a01, b01, a2, b2, multiplier;
    };
    PairPicks pairs[4];  // by kind of the first box + 2 * kind of the second
    for (int k = 0; k < 4; ++k) {
        const PickedBox& first = kinds[k & 1];
        const PickedBox& second = kinds[k >> 1];
        pairs[k].a01 = _mm256_set_m128i(second.last->a01, first.last->a01);
        pairs[k].b01 = _mm256_set_m128i(second.last->b01, first.last->b01);
        pairs[k].a2 = _mm256_set_m128i(second.last->a2, first.last->a2);
        pairs[k].b2 = _mm256_set_m128i(second.last->b2, first.last->b2);
        pairs[k].multiplier = _mm256_set_m128i(second.multiplier, first.multiplier);
    }
    const __m256i put = _mm256_broadcastsi128_si256(width_picks.put);
    const __m256i zero = _mm256_setzero_si256();
    int32_t start = 0;
    int32_t box = 0;
    for (; box + 2 <= preview_width; box += 2, reduced += 6) {
        const int32_t middle = box_end[box];
        const int32_t end = box_end[box + 1];
        const PairPicks& k =
            pairs[((uint32_t)(middle - start) != pixels ? 1 : 0) + ((uint32_t)(end - middle) != pixels ? 2 : 0)];
        const uint8_t* const p = row + 3 * (int64_t)start;
        const uint8_t* const q = row + 3 * (int64_t)middle;
        const __m256i a = _mm256_loadu2_m128i((const __m128i*)q, (const __m128i*)p);
        const __m256i b = _mm256_loadu2_m128i((const __m128i*)(q + 16), (const __m128i*)(p + 16));
        const __m256i sums01 =
            _mm256_sad_epu8(_mm256_or_si256(_mm256_shuffle_epi8(a, k.a01), _mm256_shuffle_epi8(b, k.b01)), zero);
        const __m256i sums2 =
            _mm256_sad_epu8(_mm256_or_si256(_mm256_shuffle_epi8(a, k.a2), _mm256_shuffle_epi8(b, k.b2)), zero);
        const __m256i means = _mm256_mulhi_epu16(_mm256_or_si256(sums01, _mm256_slli_si256(sums2, 2)), k.multiplier);
        const __m256i bytes = _mm256_shuffle_epi8(means, put);
        const uint32_t first = (uint32_t)_mm256_cvtsi256_si32(bytes);
        const uint32_t second = (uint32_t)_mm_cvtsi128_si32(_mm256_extracti128_si256(bytes, 1));
        memcpy(reduced, &first, 4);  // its fourth byte is the second box's first
        if (box + 2 < preview_width)
            memcpy(reduced + 3, &second, 4);
        else
            memcpy(reduced + 3, &second, 3);  // the row's completing bytes stay unwritten
        start = end;
    }
    if (box < preview_width) {
        const PickedBox& kind = kinds[(uint32_t)(box_end[box] - start) != pixels ? 1 : 0];
        __m128i sums01 = _mm_setzero_si128(), sums2 = _mm_setzero_si128();
        add_chunk(row + 3 * (int64_t)start, *kind.last, sums01, sums2);
        const __m128i means = _mm_mulhi_epu16(_mm_or_si128(sums01, _mm_slli_si128(sums2, 2)), kind.multiplier);
        const uint32_t three = (uint32_t)_mm_cvtsi128_si32(_mm_shuffle_epi8(means, width_picks.put));
        memcpy(reduced, &three, 3);
    }
}

using PickedReduction = void (*)(const uint8_t*, const int32_t*, int32_t, uint32_t, uint32_t, uint32_t, uint8_t*);
// add_to_short_columns (below) thirty-two bytes at a time.
__attribute__((target("avx2"))) void add_to_short_columns_avx2(const uint8_t* row, int64_t bytes, uint16_t* sums) {
    int64_t i = 0;
    for (; i + 32 <= bytes; i += 32) {
        __m256i* s = (__m256i*)(sums + i);
        const __m256i low = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(row + i)));
        const __m256i high = _mm256_cvtepu8_epi16(_mm_loadu_si128((const __m128i*)(row + i + 16)));
        _mm256_storeu_si256(s, _mm256_add_epi16(_mm256_loadu_si256(s), low));
        _mm256_storeu_si256(s + 1, _mm256_add_epi16(_mm256_loadu_si256(s + 1), high));
    }
    for (; i < bytes; ++i) sums[i] = (uint16_t)(sums[i] + row[i]);
}
#endif

// Each byte of the row onto the sum of its column and channel, sixteen at a time.
void add_to_columns(const uint8_t* row, int64_t bytes, int32_t* sums) {
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= bytes; i += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i*)(row + i));
        const __m128i low = _mm_unpacklo_epi8(b, zero);
        const __m128i high = _mm_unpackhi_epi8(b, zero);
        __m128i* s = (__m128i*)(sums + i);
        _mm_storeu_si128(s, _mm_add_epi32(_mm_loadu_si128(s), _mm_unpacklo_epi16(low, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi32(_mm_loadu_si128(s + 1), _mm_unpackhi_epi16(low, zero)));
        _mm_storeu_si128(s + 2, _mm_add_epi32(_mm_loadu_si128(s + 2), _mm_unpacklo_epi16(high, zero)));
        _mm_storeu_si128(s + 3, _mm_add_epi32(_mm_loadu_si128(s + 3), _mm_unpackhi_epi16(high, zero)));
    }
#endif
    for (; i < bytes; ++i) sums[i] += row[i];
}

// The same into 16-bit sums, for boxes of at most SHORT_BOX rows: half the memory to pass
// over per row, and sixteen bytes in two additions.
constexpr int64_t SHORT_BOX = 257;  // 257 * 255 = 65535

void add_to_short_columns(const uint8_t* row, int64_t bytes, uint16_t* sums) {
#if defined(__x86_64__)
    if (have_avx2) {
        add_to_short_columns_avx2(row, bytes, sums);
        return;
    }
#endif
    int64_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= bytes; i += 16) {
        const __m128i b = _mm_loadu_si128((const __m128i*)(row + i));
        __m128i* s = (__m128i*)(sums + i);
        _mm_storeu_si128(s, _mm_add_epi16(_mm_loadu_si128(s), _mm_unpacklo_epi8(b, zero)));
        _mm_storeu_si128(s + 1, _mm_add_epi16(_mm_loadu_si128(s + 1), _mm_unpackhi_epi8(b, zero)));
    }
#endif
    for (; i < bytes; ++i) sums[i] = (uint16_t)(sums[i] + row[i]);
}

#if defined(__SSE2__)
// (n * m) >> 32 of four 32-bit lanes: the means of four sums, while m fits 32 bits.
inline __m128i means_of_four(__m128i n, __m128i m) {
    const __m128i even = _mm_srli_epi64(_mm_mul_epu32(n, m), 32);
    const __m128i odd = _mm_and_si128(_mm_mul_epu32(_mm_srli_epi64(n, 32), m), _mm_set_epi32(-1, 0, -1, 0));
    return _mm_or_si128(even, odd);
}
#endif

#if defined(__x86_64__)
// close_short_height_box (below) for a box whose means the 16-bit multiplier m gives:
// thirty-two sums at a time.
__attribute__((target("avx2"))) int64_t close_short_height_box_avx2(uint16_t* sums, int64_t count, uint32_t m,
                                                                     uint8_t* staged) {
    const __m256i multiplier = _mm256_set1_epi16((short)m);
    const __m256i zero = _mm256_setzero_si256();
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m256i* s = (__m256i*)(sums + i);
        const __m256i low = _mm256_mulhi_epu16(_mm256_loadu_si256(s), multiplier);
        const __m256i high = _mm256_mulhi_epu16(_mm256_loadu_si256(s + 1), multiplier);
        // The pack works within halves: the quarters go back into order.
        _mm256_storeu_si256((__m256i*)(staged + i), _mm256_permute4x64_epi64(_mm256_packus_epi16(low, high), 0xD8));
        _mm256_storeu_si256(s, zero);
        _mm256_storeu_si256(s + 1, zero);
    }
    return i;
}
#endif

// A closed height box from 16-bit sums, as close_height_box below. short_m: the box's 16-bit
// multiplier, or 0.
void close_short_height_box(uint16_t* sums, int32_t width, const Divider& by, uint32_t short_m, uint8_t* staged) {
    int64_t i = 0;
#if defined(__x86_64__)
    if (have_avx2 && short_m != 0) i = close_short_height_box_avx2(sums, 3 * (int64_t)width, short_m, staged);
#endif
#if defined(__SSE2__)
    if (by.multiplier != 0 && by.multiplier <= UINT32_MAX) {
        const __m128i m = _mm_set1_epi32((int)(uint32_t)by.multiplier);
        const __m128i zero = _mm_setzero_si128();
        for (; i + 16 <= 3 * (int64_t)width; i += 16) {
            __m128i* s = (__m128i*)(sums + i);
            const __m128i a = _mm_loadu_si128(s);
            const __m128i b = _mm_loadu_si128(s + 1);
            // Each mean is at most 255, so the saturating packs keep it.
            const __m128i low = _mm_packs_epi32(means_of_four(_mm_unpacklo_epi16(a, zero), m),
                                                means_of_four(_mm_unpackhi_epi16(a, zero), m));
            const __m128i high = _mm_packs_epi32(means_of_four(_mm_unpacklo_epi16(b, zero), m),
                                                 means_of_four(_mm_unpackhi_epi16(b, zero), m));
            _mm_storeu_si128((__m128i*)(staged + i), _mm_packus_epi16(low, high));
            _mm_storeu_si128(s, zero);
            _mm_storeu_si128(s + 1, zero);
        }
    }
#endif
    for (; i < 3 * (int64_t)width; ++i) {
        staged[i] = mean(sums[i], by);
        sums[i] = 0;
    }
}

// A closed height box: its sample of every column, the column sums divided, into one row of
// the staging block (column after column, as the sums lie); the sums start over.
void close_height_box(int32_t* sums, int32_t width, const Divider& by, uint8_t* staged) {
    int64_t i = 0;
#if defined(__SSE2__)
    // Four sums at a time while the multiplier fits 32 bits (every count but 1).
    if (by.multiplier != 0 && by.multiplier <= UINT32_MAX) {
        const __m128i m = _mm_set1_epi32((int)(uint32_t)by.multiplier);
        const __m128i zero = _mm_setzero_si128();
        auto means = [&](const int32_t* at) { return means_of_four(_mm_loadu_si128((const __m128i*)at), m); };
        for (; i + 16 <= 3 * (int64_t)width; i += 16) {
            // Each mean is at most 255, so the saturating packs keep it.
            const __m128i low = _mm_packs_epi32(means(sums + i), means(sums + i + 4));
            const __m128i high = _mm_packs_epi32(means(sums + i + 8), means(sums + i + 12));
            _mm_storeu_si128((__m128i*)(staged + i), _mm_packus_epi16(low, high));
            for (int k = 0; k < 16; k += 4) _mm_storeu_si128((__m128i*)(sums + i + k), zero);
        }
    }
#endif
    for (; i < 3 * (int64_t)width; ++i) {
        staged[i] = mean((uint32_t)sums[i], by);
        sums[i] = 0;
    }
}

#if defined(__x86_64__)
// flush_height_samples (below) for a full staging block, four columns at a time: the block's
// sixteen rows of four pixels each transposed, by their 4-byte groups, into four runs of
// sixteen samples. Each 16-byte store reaches four bytes past its twelve, which the next
// store, or the next block of the column, writes; so the column's last block goes the plain
// way. Returns the columns done.
__attribute__((target("ssse3"))) int32_t flush_full_block(const uint8_t* staged, int64_t staged_bytes, int32_t width,
                                                          int64_t first, int64_t column_bytes, uint8_t* height_reduced) {
    static_assert(STAGED_BOXES == 16, "sixteen samples: four transposes of four");
    const char z = (char)0x80;
    const __m128i spread = _mm_setr_epi8(0, 1, 2, z, 3, 4, 5, z, 6, 7, 8, z, 9, 10, 11, z);
    const __m128i squeeze = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, z, z, z, z);
    int32_t x = 0;
    for (; x + 4 <= width; x += 4) {
        uint8_t* const column = height_reduced + (int64_t)x * column_bytes + first * 3;
        _mm_prefetch((const char*)(column + 8 * column_bytes), _MM_HINT_T0);
        _mm_prefetch((const char*)(column + 9 * column_bytes), _MM_HINT_T0);
        _mm_prefetch((const char*)(column + 10 * column_bytes), _MM_HINT_T0);
        _mm_prefetch((const char*)(column + 11 * column_bytes), _MM_HINT_T0);
        const uint8_t* const block = staged + 3 * (int64_t)x;
        for (int quarter = 0; quarter < 4; ++quarter) {
            // Samples 4 q .. 4 q + 3 of the four columns; lane c of row k holds column c's pixel.
            __m128i r[4];
            for (int k = 0; k < 4; ++k)
                r[k] = _mm_shuffle_epi8(
                    _mm_loadu_si128((const __m128i*)(block + (4 * quarter + k) * staged_bytes)), spread);
            const __m128i t0 = _mm_unpacklo_epi32(r[0], r[1]), t1 = _mm_unpackhi_epi32(r[0], r[1]);
            const __m128i t2 = _mm_unpacklo_epi32(r[2], r[3]), t3 = _mm_unpackhi_epi32(r[2], r[3]);
            const __m128i runs[4] = {_mm_unpacklo_epi64(t0, t2), _mm_unpackhi_epi64(t0, t2),
                                     _mm_unpacklo_epi64(t1, t3), _mm_unpackhi_epi64(t1, t3)};
            for (int c = 0; c < 4; ++c)
                _mm_storeu_si128((__m128i*)(column + c * column_bytes + 12 * quarter),
                                 _mm_shuffle_epi8(runs[c], squeeze));
        }
    }
    return x;
}
#endif

// The staged samples first .. first + count - 1 into their columns of height_reduced, where
// the samples of a column follow each other: one pass over the columns writes each column's
// run at once, rather than one scattered write per column for every box.
void flush_height_samples(const uint8_t* staged, int64_t staged_bytes, int32_t width, int64_t first,
                          int64_t count, int64_t column_bytes, uint8_t* height_reduced) {
    int32_t x = 0;
#if defined(__x86_64__)
    // Each store reaches four bytes past its samples: they must be the column's own.
    if (have_ssse3 && count == STAGED_BOXES && 3 * (first + count) + 4 <= column_bytes)
        x = flush_full_block(staged, staged_bytes, width, first, column_bytes, height_reduced);
#endif
    uint8_t* column = height_reduced + (int64_t)x * column_bytes + first * 3;
    for (; x < width; ++x, column += column_bytes) {
#if defined(__SSE2__)
        // The columns lie far apart: their memory is asked for a few columns ahead.
        if (x + 8 < width) {
            _mm_prefetch((const char*)(column + 8 * column_bytes), _MM_HINT_T0);
            _mm_prefetch((const char*)(column + 8 * column_bytes + 3 * count - 1), _MM_HINT_T0);  // the run's end
        }
#endif
        // Four bytes at a time, the fourth overwritten by the next sample; the run's last
        // sample takes three, to leave the next column alone.
        const uint8_t* sample = staged + 3 * (int64_t)x;
        uint8_t* to = column;
        for (int64_t g = 1; g < count; ++g, sample += staged_bytes, to += 3) {
            uint32_t four;
            memcpy(&four, sample, 4);
            memcpy(to, &four, 4);
        }
        memcpy(to, sample, 3);
    }
}

}  // namespace

void release_preview(PreviewImage& image) {
    free(image.width_reduced);
    free(image.height_reduced);
    image = PreviewImage{};
}

void abandon_interrupted_load() {
    release_preview(preview_state().loading_preview);
    proposal_state().loading_proposal = Proposal{};
    release_work();
    if (work.file != INVALID_HANDLE_VALUE) CloseHandle(work.file);
    work.file = INVALID_HANDLE_VALUE;
    preview_state().loading_in_progress = false;
}

void lay_out_preview(PreviewImage& image, int32_t width, int32_t height) {
    // In window pixels: the preview fits beside and below the strips in the work area.
    RECT area;
    verify(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    const int32_t frame = 2 * GetSystemMetrics(SM_CXDLGFRAME);
    const int32_t caption = GetSystemMetrics(SM_CYCAPTION);
    const int32_t usable_height = (area.bottom - area.top) - caption - frame;
    preview_state().strip_size = usable_height / 8;
    if (preview_state().strip_size <= 80) preview_state().strip_size = 80;
    const int32_t available_height = usable_height - preview_state().strip_size - 2;
    const int32_t available_width = (area.right - area.left) - frame - preview_state().strip_size - 2;
    const double width_ratio = (double)available_width / width;
    const double height_ratio = (double)available_height / height;
    double scale = height_ratio < width_ratio ? height_ratio : width_ratio;
    if (scale > 1) scale = 1;
    // scale is at most 1, so both products stay within the picture's own sizes.
    const int32_t preview_width = (int32_t)(scale * width);
    const int32_t preview_height = (int32_t)(scale * height);
    const int64_t preview_stride = (3 * (int64_t)preview_width + 3) & ~(int64_t)3;
    image.source_width = width;
    image.source_height = height;
    image.source_stride = (int32_t)((3 * (int64_t)width + 3) & ~(int64_t)3);
    image.preview_width = preview_width;
    image.preview_height = preview_height;
    image.preview_stride = (int32_t)preview_stride;
    image.window_width = preview_width + preview_state().strip_size + frame + 2;
    image.window_height = preview_height + preview_state().strip_size + caption + frame + 2;
}

namespace {

// The scaled picture's span [first, end) that full-resolution span [from, to) of size full
// covers, scaled size part: at least one element.
void scaled_span(int64_t from, int64_t to, int64_t full, int64_t part, int64_t& first, int64_t& end) {
    first = from * part / full;
    if (first > part - 1) first = part - 1;
    end = (to * part + full - 1) / full;
    if (end > part) end = part;
    if (end <= first) end = first + 1;
}

// loading_preview's two reductions from the scaled picture in work.picture: a stored row of
// width_reduced is the reduced scaled row it falls in, a column of height_reduced the reduced
// scaled column it falls in, over the same boxes as the full-resolution reductions (their
// means rounded down, as there).
void fill_from_scaled(PreviewImage& image) {
    const Picture& small = work.picture;
    const int64_t sw = small.width, sh = small.height;
    const int64_t W = image.source_width, H = image.source_height;
    const int32_t pw = image.preview_width, ph = image.preview_height;
    const int64_t small_row = 3 * sw, column_bytes = 3 * (int64_t)ph;
    uint8_t* const bgr = allocate(small_row * sh);
    uint8_t* const reduced = allocate(3 * (int64_t)pw * sh);
    uint8_t* const columns = allocate(column_bytes * sw);
    uint8_t* const staged = allocate(STAGED_BOXES * small_row);
    uint32_t* const sums = (uint32_t*)allocate(small_row * (int64_t)sizeof(uint32_t));
    int32_t* const box_end = (int32_t*)allocate(4 * (int64_t)(pw > ph ? pw : ph));
    int64_t* const spans = (int64_t*)allocate(16 * (int64_t)(pw > ph ? pw : ph));
    verify(bgr != nullptr && reduced != nullptr && columns != nullptr && staged != nullptr && sums != nullptr &&
           box_end != nullptr && spans != nullptr);
    for (int32_t j = 0; j < sh; ++j) picture_bgr_row(small, j, bgr + j * small_row);
    // A span holds at most every scaled row or column; its divider by its length.
    std::vector<Divider> dividers((size_t)(sw > sh ? sw : sh) + 1, Divider{0, 1});
    for (size_t n = 1; n < dividers.size(); ++n) dividers[n] = divider_for((uint32_t)n);

    // The width boxes over each scaled row, each box the mean of the scaled columns it covers.
    find_width_boxes((int32_t)W, pw, box_end);
    for (int32_t o = 0; o < pw; ++o) scaled_span(o > 0 ? box_end[o - 1] : 0, box_end[o], W, sw, spans[2 * o], spans[2 * o + 1]);
    for (int64_t j = 0; j < sh; ++j) {
        const uint8_t* const row = bgr + j * small_row;
        uint8_t* out = reduced + j * 3 * pw;
        for (int32_t o = 0; o < pw; ++o, out += 3) {
            const int64_t first = spans[2 * o], end = spans[2 * o + 1];
            const Divider& by = dividers[end - first];
            uint32_t s0 = 0, s1 = 0, s2 = 0;
            for (const uint8_t* p = row + 3 * first; p < row + 3 * end; p += 3) s0 += p[0], s1 += p[1], s2 += p[2];
            out[0] = mean(s0, by);
            out[1] = mean(s1, by);
            out[2] = mean(s2, by);
        }
    }
    for (int64_t r = 0; r < H; ++r)
        memcpy(image.width_reduced + r * image.preview_stride, reduced + (r * sh / H) * 3 * pw, 3 * (size_t)pw);

    // The height boxes down each scaled column, staged a few at a time and written into the
    // scaled columns as runs; then each source column is the scaled column it falls in.
    find_width_boxes((int32_t)H, ph, box_end);
    for (int32_t m0 = 0; m0 < ph; m0 += (int32_t)STAGED_BOXES) {
        const int32_t boxes = ph - m0 < (int32_t)STAGED_BOXES ? ph - m0 : (int32_t)STAGED_BOXES;
        for (int32_t k = 0; k < boxes; ++k) {
            const int32_t m = m0 + k;
            int64_t first, end;
            scaled_span(m > 0 ? box_end[m - 1] : 0, box_end[m], H, sh, first, end);
            memset(sums, 0, (size_t)small_row * sizeof *sums);
            for (int64_t j = first; j < end; ++j)
                for (int64_t i = 0; i < small_row; ++i) sums[i] += bgr[j * small_row + i];
            const Divider& by = dividers[end - first];
            uint8_t* const means = staged + k * small_row;
            for (int64_t i = 0; i < small_row; ++i) means[i] = mean(sums[i], by);
        }
        for (int64_t x = 0; x < sw; ++x) {
            uint8_t* to = columns + x * column_bytes + 3 * (int64_t)m0;
            for (int32_t k = 0; k < boxes; ++k, to += 3) memcpy(to, staged + k * small_row + 3 * x, 3);
        }
    }
    for (int64_t x = 0; x < W; ++x)
        memcpy(image.height_reduced + x * column_bytes, columns + (x * sw / W) * column_bytes, (size_t)column_bytes);
    free(spans);
    free(box_end);
    free(sums);
    free(staged);
    free(columns);
    free(reduced);
    free(bgr);
}

// The eighths (1, 2 or 4) at which a JPEG of stored sizes w x h (shown turned when turned)
// gives the preview's pixels in both directions, the fewest of them, or nearly: a decode a few
// pixels short (at least 15/16 of the preview's) is stretched a little in the provisional
// preview rather than decoded at twice the size (a 600 dpi A4 page needs 908 rows on a
// 1920 x 1040 work area, an eighth gives 877). 8 when the preview needs more than half the
// picture, where a scaled decode would save little.
int preview_eighths(int32_t w, int32_t h, bool turned, int32_t preview_width, int32_t preview_height) {
    for (int eighths = 1; eighths <= 4; eighths *= 2) {
        const int64_t sw = ((int64_t)w * eighths + 7) / 8, sh = ((int64_t)h * eighths + 7) / 8;
        if (16 * (turned ? sh : sw) >= 15 * (int64_t)preview_width && 16 * (turned ? sw : sh) >= 15 * (int64_t)preview_height)
            return eighths;
    }
    return 8;
}

struct Touch {
    uint8_t* first;
    int64_t first_size;
    uint8_t* second;
    int64_t second_size;
};

void* touch_images(void* argument) {
    const Touch& t = *(const Touch*)argument;
    memset(t.first, 0, (size_t)t.first_size);
    memset(t.second, 0, (size_t)t.second_size);
    return nullptr;
}

// The provisional preview of a JPEG from its content (work.content) decoded scaled, without
// a proposal; false when the picture is to be loaded whole instead (a preview needing more
// than half the picture, a header the full decode is to report on). read: how the decode
// ended; loading_preview stays empty unless READ.
bool load_scaled_preview(size_t size, PictureRead& read, char* message, size_t message_size) {
    int32_t stored_width, stored_height;
    bool turned;
    if (!jpeg_stored_size(work.content, size, stored_width, stored_height, turned)) return false;
    const int32_t width = turned ? stored_height : stored_width, height = turned ? stored_width : stored_height;
    if ((3 * (int64_t)width + 3) > INT32_MAX) return false;
    PreviewImage& image = preview_state().loading_preview;
    lay_out_preview(image, width, height);
    const int eighths = preview_eighths(stored_width, stored_height, turned, image.preview_width, image.preview_height);
    if (eighths == 8 || image.preview_width <= 0 || image.preview_height <= 0) {
        image = PreviewImage{};
        return false;
    }
    image.width_reduced = allocate_image((int64_t)image.preview_stride * height);
    image.height_reduced = allocate_image((int64_t)image.preview_height * 3 * width);
    verify(image.width_reduced != nullptr && image.height_reduced != nullptr);
    // The images' memory is met for the first time on another thread while the decode runs.
    Touch touch{image.width_reduced, (int64_t)image.preview_stride * height, image.height_reduced,
                (int64_t)image.preview_height * 3 * width};
    pthread_t toucher;
    const bool touching = pthread_create(&toucher, nullptr, touch_images, &touch) == 0;
    read = read_jpeg_scaled(work.content, size, eighths, work.picture, message, message_size);
    if (touching) pthread_join(toucher, nullptr);
    if (read != PictureRead::READ) {
        release_preview(image);
        return true;
    }
    fill_from_scaled(image);
    image.provisional = true;
    proposal_state().loading_proposal = Proposal{};
    return true;
}

// scaled: a JPEG may be shown first from a scaled decode (see load_preview).
void load_preview_of(const char* file_name, bool scaled) {
    verify(!preview_state().loading_in_progress);
    verify(preview_state().loading_preview.width_reduced == nullptr);
    verify(preview_state().loading_preview.height_reduced == nullptr);
    preview_state().loading_in_progress = true;
    report_state().report_argument = file_name;

    work.file = CreateFileA(file_name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    verify(work.file != INVALID_HANDLE_VALUE);

    // The plain 24-bit BMP is read row by row straight from the file (its rows follow the
    // headers directly); every other kind and format is decoded whole by its reader, and its
    // rows are taken from there as the same picture's 24-bit rows.
    uint8_t headers[54];
    DWORD got = 0;
    verify(ReadFile(work.file, headers, 54, &got, nullptr));
    int32_t width, height;
    if (is_plain_bmp24(headers, got)) {
        BITMAPINFOHEADER info_header;
        memcpy(&info_header, headers + 14, 40);
        width = info_header.biWidth;
        height = info_header.biHeight;
    } else {
        verify(CloseHandle(work.file));
        work.file = INVALID_HANDLE_VALUE;
        char message[512];
        size_t size = 0;
        PictureRead read = PictureRead::FAILED;
        bool provisional = false;
        if (read_file_content(file_name, work.content, size, message, sizeof message)) {
            provisional = scaled && picture_format(headers, got) == PictureFormat::JPEG &&
                          load_scaled_preview(size, read, message, sizeof message);
            if (!provisional) read = read_picture(work.content, size, work.picture, message, sizeof message);
            free(work.content);
            work.content = nullptr;
        }
        if (read == PictureRead::FAILED) {
            report_state().report_argument = picture_failure_text(file_name, message);
            report_state().report_subject = file_name;
            report_state().report_problem = NOT_A_PICTURE;
        }
        verify(read != PictureRead::FAILED);
        if (read == PictureRead::STOPPED || provisional) {
            release_work();
            preview_state().loading_in_progress = false;
            return;
        }
        width = work.picture.width;
        height = work.picture.height;
    }
    const int64_t stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    verify(stride <= INT32_MAX);

    PreviewImage& image = preview_state().loading_preview;
    lay_out_preview(image, width, height);
    const int32_t preview_width = image.preview_width;
    const int32_t preview_height = image.preview_height;
    const int64_t preview_stride = image.preview_stride;
    verify(largest_box(width, preview_width) <= LARGEST_BOX &&
           largest_box(height, preview_height) <= LARGEST_BOX);

    // A negative preview size (a work area too small for the strips) fails here.
    image.width_reduced = allocate_image(preview_stride * height);
    verify(image.width_reduced != nullptr);
    image.height_reduced = allocate_image((int64_t)preview_height * 3 * width);
    verify(image.height_reduced != nullptr);
    work.row_buffer = allocate(stride + ROW_SLACK);
    verify(work.row_buffer != nullptr);
    memset(work.row_buffer + stride, 0, ROW_SLACK);
    work.column_sums = (int32_t*)allocate(12 * (int64_t)width);
    verify(work.column_sums != nullptr);
    memset(work.column_sums, 0, 12 * (size_t)width);
    work.box_end = (int32_t*)allocate(4 * (int64_t)preview_width);
    verify(work.box_end != nullptr);
    find_width_boxes(width, preview_width, work.box_end);
    const Divider smaller_width_box = divider_for(preview_width > 0 ? (uint32_t)(width / preview_width) : 1);
    const Divider larger_width_box = divider_for(smaller_width_box.divisor + 1);
#if defined(__x86_64__)
    const uint32_t smaller_short = short_multiplier(smaller_width_box.divisor);
    const uint32_t larger_short = short_multiplier(larger_width_box.divisor);
    // Boxes of 2 to 256 pixels on processors with SSSE3; else the plain reduction.
    PickedReduction picked_reduction = nullptr;
    if (smaller_short != 0 && larger_short != 0 && have_ssse3) {
        const bool one_chunk = larger_width_box.divisor <= 8;
        if (have_avx2)
            picked_reduction = one_chunk ? reduce_width_pairs_avx2 : reduce_width_picked_avx2<false>;
        else
            picked_reduction = one_chunk ? reduce_width_picked<true> : reduce_width_picked<false>;
    }
#endif
    // + 16: the flush reads sixteen bytes from the last row's last four pixels.
    work.staged = allocate(STAGED_BOXES * 3 * (int64_t)width + 16);
    verify(work.staged != nullptr);
    proposal_state().loading_proposal = Proposal{};
    // Without the memory for it the picture loads without a proposal.
    work.proposal = proposal_start(width, height, 3, proposal_workers());

    // Rows in file order, bottom row first. The height counter runs once across all rows.
    int32_t vertical_rest = height - preview_height;
    int32_t rows_in_box = 0;
    int64_t sample = 0;
    const bool short_boxes = largest_box(height, preview_height) <= SHORT_BOX;
    // The two height box sizes and their 16-bit multipliers (0 where there is none).
    const uint32_t smaller_height_box = preview_height > 0 ? (uint32_t)(height / preview_height) : 1;
    const uint32_t short_height_multiplier[2] = {
        short_boxes ? short_multiplier(smaller_height_box) : 0, short_boxes ? short_multiplier(smaller_height_box + 1) : 0};
    const int64_t column_bytes = (int64_t)preview_height * 3;
    // The first flush writes into every column of height_reduced, so it would meet every page
    // of that image for the first time at once (thousands of page faults where large pages are
    // not to be had). The image is touched instead a slice per row over the rows before it.
    const int64_t height_bytes = (int64_t)preview_height * 3 * width;
    const int64_t first_flush_boxes = preview_height < STAGED_BOXES ? preview_height : STAGED_BOXES;
    const int64_t rows_before_flush = preview_height > 0 ? first_flush_boxes * height / preview_height : height;
    const int64_t touch_slice = height_bytes / (rows_before_flush > 1 ? rows_before_flush - 1 : 1) + 4096;
    int64_t touched = 0;
    for (int32_t row = 0; row < height; ++row) {
        dispatch_pending_messages();
        // Never after the first flush: its samples must not be overwritten.
        if (touched < height_bytes && sample < first_flush_boxes) {
            const int64_t slice = height_bytes - touched < touch_slice ? height_bytes - touched : touch_slice;
            memset(image.height_reduced + touched, 0, (size_t)slice);
            touched += slice;
        }
        if (shell_state().quit_requested) {
            release_preview(preview_state().loading_preview);
            break;
        }
        if (work.picture.pixels != nullptr) {
            picture_bgr_row(work.picture, row, work.row_buffer);
        } else {
            SetLastError(0);
            verify(ReadFile(work.file, work.row_buffer, (DWORD)stride, &got, nullptr));
            if (got != (DWORD)stride) report_state().report_problem = SHORT_PICTURE;
            verify(got == (DWORD)stride);
        }
        proposal_add_row(work.proposal, work.row_buffer);
        uint8_t* const reduced_row = image.width_reduced + row * preview_stride;
#if defined(__x86_64__)
        if (picked_reduction != nullptr)
            picked_reduction(work.row_buffer, work.box_end, preview_width, smaller_width_box.divisor, smaller_short,
                            larger_short, reduced_row);
        else
#endif
            reduce_width(work.row_buffer, work.box_end, preview_width, smaller_width_box, larger_width_box,
                         reduced_row);
        if (short_boxes)
            add_to_short_columns(work.row_buffer, 3 * (int64_t)width, (uint16_t*)work.column_sums);
        else
            add_to_columns(work.row_buffer, 3 * (int64_t)width, work.column_sums);
        ++rows_in_box;
        vertical_rest -= preview_height;
        if (vertical_rest < 0) {
            vertical_rest += height;
            const int64_t staged_bytes = 3 * (int64_t)width;
            uint8_t* const staged = work.staged + (sample % STAGED_BOXES) * staged_bytes;
            if (short_boxes)
                close_short_height_box((uint16_t*)work.column_sums, width, divider_for((uint32_t)rows_in_box),
                                       short_height_multiplier[(uint32_t)rows_in_box != smaller_height_box],
                                       staged);
            else
                close_height_box(work.column_sums, width, divider_for((uint32_t)rows_in_box), staged);
            rows_in_box = 0;
            ++sample;
            if (sample % STAGED_BOXES == 0 || sample == preview_height) {
                const int64_t first = (sample - 1) / STAGED_BOXES * STAGED_BOXES;
                flush_height_samples(work.staged, staged_bytes, width, first, sample - first, column_bytes,
                                     image.height_reduced);
            }
        }
    }

    // The last bands and the search finish on the workers; the window is served meanwhile.
    while (!shell_state().quit_requested && !proposal_wait(work.proposal, 1)) dispatch_pending_messages();
    if (shell_state().quit_requested) {
        release_preview(preview_state().loading_preview);
    } else {
        proposal_state().loading_proposal = proposal_for(proposal_angles(work.proposal), shell_state().calibration_tilt);
    }
    release_work();
    if (work.file != INVALID_HANDLE_VALUE) verify(CloseHandle(work.file));
    work.file = INVALID_HANDLE_VALUE;
    preview_state().loading_in_progress = false;
}

}  // namespace

void load_preview(const char* file_name) {
    // A picture loaded ahead while another is under review is loaded whole: nobody waits.
    load_preview_of(file_name, preview_state().current_preview.width_reduced == nullptr);
}

void load_full_preview(const char* file_name) { load_preview_of(file_name, false); }
