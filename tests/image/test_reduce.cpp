// The preview's reductions on their own: every vector version this processor runs, byte for
// byte against the plain one (and the plain one against the means written out), on box sizes
// at the edges of each version's range, with random bytes behind each row that must be
// dropped and guard bytes behind each output that must stay.
#include "image/cpu_features.h"
#include "image/reduce/reduce.h"
#include "image/reduce/reduce_variants.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint8_t GUARD = 0x5A;

std::vector<uint8_t> random_bytes(size_t count, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> bytes(count);
    for (uint8_t& b : bytes) b = (uint8_t)random();
    return bytes;
}

struct WidthCase {
    int32_t width, preview_width;
};

class WidthReductions : public ::testing::TestWithParam<WidthCase> {};

TEST_P(WidthReductions, EveryVersionGivesThePlainBytes) {
    const WidthCase c = GetParam();
    std::vector<int32_t> box_end((size_t)c.preview_width);
    find_width_boxes(c.width, c.preview_width, box_end.data());
    ASSERT_EQ(box_end.back(), c.width);
    const WidthBoxes boxes = width_boxes_for(c.width, c.preview_width);
    // Rows of saturated bytes (the largest sums), of random bytes, and of both in stripes.
    for (int kind = 0; kind < 3; ++kind) {
        std::vector<uint8_t> row = random_bytes(3 * (size_t)c.width + ROW_SLACK, 7 + kind);
        for (size_t i = 0; i < 3 * (size_t)c.width; ++i)
            if (kind == 0 || (kind == 2 && i / 3 % 5 < 2)) row[i] = 255;
        const size_t out = 3 * (size_t)c.preview_width;

        // The plain version against the means written out.
        std::vector<uint8_t> plain(out + 8, GUARD);
        reduce_width_plain(row.data(), box_end.data(), c.preview_width, boxes, plain.data());
        int32_t start = 0;
        for (int32_t box = 0; box < c.preview_width; ++box) {
            const int32_t end = box_end[box];
            for (int k = 0; k < 3; ++k) {
                uint32_t sum = 0;
                for (int32_t x = start; x < end; ++x) sum += row[3 * (size_t)x + k];
                ASSERT_EQ(plain[3 * (size_t)box + k], sum / (uint32_t)(end - start)) << "box " << box;
            }
            start = end;
        }
        for (size_t i = out; i < plain.size(); ++i) ASSERT_EQ(plain[i], GUARD) << "plain: beyond the row";

        struct Version {
            const char* name;
            WidthReduction run;
            bool applies;
        };
        std::vector<Version> versions = {{"chosen", choose_width_reduction(boxes), true}};
#if defined(__SSE2__)
        versions.push_back({"sse2", reduce_width_sse2, boxes.smaller.divisor + 1 <= 2 * 257});
#endif
#if defined(__x86_64__)
        const bool picked = boxes.smaller_short != 0 && boxes.larger_short != 0;
        const bool one_chunk = boxes.larger.divisor <= 8;
        versions.push_back({"picked ssse3", reduce_width_picked_ssse3, picked && cpu_has_ssse3()});
        versions.push_back({"one chunk ssse3", reduce_width_one_chunk_ssse3, picked && one_chunk && cpu_has_ssse3()});
        versions.push_back({"picked avx2", reduce_width_picked_avx2, picked && cpu_has_avx2()});
        versions.push_back({"pairs avx2", reduce_width_pairs_avx2, picked && one_chunk && cpu_has_avx2()});
#endif
        for (const Version& v : versions) {
            if (!v.applies) continue;
            std::vector<uint8_t> got(out + 8, GUARD);
            v.run(row.data(), box_end.data(), c.preview_width, boxes, got.data());
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], plain[i]) << v.name << ", row kind " << kind << ": byte " << i;
        }
    }
}

// Boxes of one pixel (no 16-bit multiplier), of two to eight (one chunk), across the chunk
// edge (8 and 9), up to 256 and just beyond (257 has no 16-bit multiplier), more than a 16-bit
// sum holds (258 to 513 pixels, the two-pixel version's), beyond that version's range (more
// than 513); odd and even counts of boxes.
INSTANTIATE_TEST_SUITE_P(Sizes, WidthReductions,
                         ::testing::Values(WidthCase{1, 1}, WidthCase{5, 5}, WidthCase{9, 9}, WidthCase{7, 3},
                                           WidthCase{16, 8}, WidthCase{17, 8}, WidthCase{23, 3}, WidthCase{24, 3},
                                           WidthCase{25, 3}, WidthCase{27, 3}, WidthCase{100, 13}, WidthCase{101, 1},
                                           WidthCase{641, 5}, WidthCase{1279, 5}, WidthCase{1280, 5},
                                           WidthCase{1026, 2}, WidthCase{1030, 2}, WidthCase{3001, 7},
                                           WidthCase{5000, 1}));

// ---------------------------------------------------------------- column sums

struct ColumnCase {
    int32_t width;      // pixels of the row
    uint32_t box_rows;  // rows in the height box that closes
};

class ColumnReductions : public ::testing::TestWithParam<ColumnCase> {};

// Each row added onto every sum; a vector version adds its part and leaves the rest.
TEST_P(ColumnReductions, RowsAddOntoTheirSums) {
    const int64_t bytes = 3 * (int64_t)GetParam().width;
    const std::vector<uint8_t> row = random_bytes((size_t)bytes, 3);
    const std::vector<uint8_t> before = random_bytes((size_t)bytes, 4);
    std::vector<int32_t> sums(before.begin(), before.end());
    std::vector<uint16_t> short_sums(before.begin(), before.end());
    add_to_columns(row.data(), bytes, sums.data());
    add_to_short_columns(row.data(), bytes, short_sums.data());
    for (int64_t i = 0; i < bytes; ++i) {
        ASSERT_EQ(sums[i], before[i] + row[i]) << i;
        ASSERT_EQ(short_sums[i], before[i] + row[i]) << i;
    }
    struct Part {
        const char* name;
        int64_t (*run)(const uint8_t*, int64_t, uint16_t*);
        bool applies;
    };
    std::vector<Part> parts;
#if defined(__SSE2__)
    std::vector<int32_t> wide(before.begin(), before.end());
    const int64_t done = add_to_columns_sse2(row.data(), bytes, wide.data());
    EXPECT_EQ(done, bytes / 16 * 16);
    for (int64_t i = 0; i < bytes; ++i) ASSERT_EQ(wide[i], before[i] + (i < done ? row[i] : 0)) << "sse2: " << i;
    parts.push_back({"sse2", add_to_short_columns_sse2, true});
#endif
#if defined(__x86_64__)
    parts.push_back({"avx2", add_to_short_columns_avx2, cpu_has_avx2()});
#endif
    for (const Part& part : parts) {
        if (!part.applies) continue;
        std::vector<uint16_t> got(before.begin(), before.end());
        const int64_t part_done = part.run(row.data(), bytes, got.data());
        EXPECT_LE(part_done, bytes) << part.name;
        EXPECT_GT(part_done, bytes - 32) << part.name;
        for (int64_t i = 0; i < bytes; ++i)
            ASSERT_EQ(got[i], before[i] + (i < part_done ? row[i] : 0)) << part.name << ": " << i;
    }
}

// A closed box gives each sum divided by the box's rows, and its sums start over; the
// 16-bit sums the same, with and without their 16-bit multiplier.
TEST_P(ColumnReductions, ClosedBoxesGiveTheTruncatedMeans) {
    const ColumnCase c = GetParam();
    const int64_t count = 3 * (int64_t)c.width;
    std::mt19937 random(11);
    std::vector<int32_t> sums((size_t)count);
    for (int64_t i = 0; i < count; ++i)
        sums[i] = i % 7 == 0 ? (int32_t)(255 * c.box_rows) : (int32_t)(random() % (255 * c.box_rows + 1));
    const Divider by = divider_for(c.box_rows);
    const auto expect_means = [&](const std::vector<uint8_t>& staged, int64_t upto, const char* name) {
        for (int64_t i = 0; i < upto; ++i) ASSERT_EQ(staged[i], (uint32_t)sums[i] / c.box_rows) << name << ": " << i;
        for (int64_t i = count; i < count + 8; ++i) ASSERT_EQ(staged[i], GUARD) << name << ": beyond";
    };

    std::vector<int32_t> wide = sums;
    std::vector<uint8_t> staged((size_t)count + 8, GUARD);
    close_height_box(wide.data(), c.width, by, staged.data());
    expect_means(staged, count, "32-bit");
    for (int64_t i = 0; i < count; ++i) ASSERT_EQ(wide[i], 0);
    if (c.box_rows > SHORT_BOX) return;

    const uint32_t short_m = short_multiplier(c.box_rows);
    for (const uint32_t m : {short_m, 0u}) {
        std::vector<uint16_t> narrow(sums.begin(), sums.end());
        std::vector<uint8_t> out((size_t)count + 8, GUARD);
        close_short_height_box(narrow.data(), c.width, by, m, out.data());
        expect_means(out, count, m != 0 ? "16-bit with multiplier" : "16-bit");
        for (int64_t i = 0; i < count; ++i) ASSERT_EQ(narrow[i], 0);
    }
#if defined(__SSE2__)
    {
        std::vector<uint16_t> narrow(sums.begin(), sums.end());
        std::vector<uint8_t> out((size_t)count + 8, GUARD);
        const int64_t done = close_short_height_box_sse2(narrow.data(), 0, count, by, out.data());
        expect_means(out, done, "16-bit sse2");
        for (int64_t i = done; i < count; ++i) ASSERT_EQ(narrow[i], sums[i]) << "left for the plain loop";
    }
#endif
#if defined(__x86_64__)
    if (cpu_has_avx2() && short_m != 0) {
        std::vector<uint16_t> narrow(sums.begin(), sums.end());
        std::vector<uint8_t> out((size_t)count + 8, GUARD);
        const int64_t done = close_short_height_box_avx2(narrow.data(), count, short_m, out.data());
        EXPECT_EQ(done, count / 32 * 32);
        expect_means(out, done, "16-bit avx2");
        for (int64_t i = done; i < count; ++i) ASSERT_EQ(narrow[i], sums[i]) << "left for the plain loop";
    }
#endif
}

// Boxes of one row (the multiplier beyond 32 bits), a few, the largest 16-bit box, the largest
// exact multiplier and beyond it (a divide); rows shorter than a vector and a few vectors long.
INSTANTIATE_TEST_SUITE_P(Sizes, ColumnReductions,
                         ::testing::Values(ColumnCase{1, 1}, ColumnCase{5, 2}, ColumnCase{6, 3}, ColumnCase{11, 7},
                                           ColumnCase{32, 16}, ColumnCase{37, 100}, ColumnCase{43, 256},
                                           ColumnCase{64, 257}, ColumnCase{21, 4096}, ColumnCase{22, 5000}));

// ---------------------------------------------------------------- staged samples into columns

struct FlushCase {
    int32_t width;
    int64_t first, count, column_samples;
};

class FlushSamples : public ::testing::TestWithParam<FlushCase> {};

// Each staged sample lands at its place in its column. Nothing else of the columns changes but,
// where the column has them, the four bytes after the run, which the column's next block owns.
void expect_flushed(const FlushCase& c, const std::vector<uint8_t>& staged, const std::vector<uint8_t>& columns,
                    int32_t columns_done, const char* name) {
    const int64_t staged_bytes = 3 * (int64_t)c.width;
    const int64_t column_bytes = 3 * c.column_samples;
    const int64_t run_start = 3 * c.first, run_end = 3 * (c.first + c.count);
    for (int32_t x = 0; x < columns_done; ++x)
        for (int64_t i = 0; i < column_bytes; ++i) {
            const uint8_t got = columns[(size_t)(x * column_bytes + i)];
            if (i >= run_start && i < run_end) {
                ASSERT_EQ(got, staged[(size_t)((i / 3 - c.first) * staged_bytes + 3 * x + i % 3)])
                    << name << ": column " << x << " sample " << i / 3;
            } else if (i < run_start || i >= run_end + 4) {
                ASSERT_EQ(got, GUARD) << name << ": column " << x << " byte " << i;
            }
        }
    for (size_t i = (size_t)(columns_done * column_bytes); i < columns.size(); ++i)
        ASSERT_EQ(columns[i], GUARD) << name << ": beyond the columns done";
}

TEST_P(FlushSamples, SamplesLandInTheirColumns) {
    const FlushCase c = GetParam();
    const int64_t staged_bytes = 3 * (int64_t)c.width;
    const int64_t column_bytes = 3 * c.column_samples;
    const std::vector<uint8_t> staged = random_bytes((size_t)(STAGED_BOXES * staged_bytes + 16), 5);
    std::vector<uint8_t> columns((size_t)(column_bytes * c.width), GUARD);
    flush_height_samples(staged.data(), staged_bytes, c.width, c.first, c.count, column_bytes, columns.data());
    ASSERT_NO_FATAL_FAILURE(expect_flushed(c, staged, columns, c.width, "chosen"));
    // A column's last run is written exactly: nothing follows it.
    if (3 * (c.first + c.count) + 4 > column_bytes) {
        for (int32_t x = 0; x < c.width; ++x)
            for (int64_t i = 3 * (c.first + c.count); i < column_bytes; ++i)
                ASSERT_EQ(columns[(size_t)(x * column_bytes + i)], GUARD) << "column " << x << " byte " << i;
    }
#if defined(__x86_64__)
    if (cpu_has_ssse3() && c.count == STAGED_BOXES && 3 * (c.first + c.count) + 4 <= column_bytes) {
        std::vector<uint8_t> block((size_t)(column_bytes * c.width), GUARD);
        const int32_t done = flush_full_block_ssse3(staged.data(), staged_bytes, c.width, c.first, column_bytes,
                                                    block.data());
        EXPECT_EQ(done, c.width / 4 * 4);
        ASSERT_NO_FATAL_FAILURE(expect_flushed(c, staged, block, done, "ssse3"));
    }
#endif
}

// A full block with room behind it (the vector version), a column's last block and a part
// block (the plain way), narrow and wide staging rows.
INSTANTIATE_TEST_SUITE_P(Blocks, FlushSamples,
                         ::testing::Values(FlushCase{4, 0, 16, 40}, FlushCase{9, 16, 16, 40}, FlushCase{13, 16, 16, 32},
                                           FlushCase{3, 32, 5, 37}, FlushCase{1, 0, 16, 16}, FlushCase{30, 0, 16, 33},
                                           FlushCase{17, 0, 1, 1}));

}  // namespace
