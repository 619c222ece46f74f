// The renderer's row work on its own: both paths (vector and portable) against a plain
// evaluation of one row, on positions chosen to fall on the edges of the bounds test, on
// negative weights, on NaN and on positions far outside, in sources allocated to their last
// byte so that a read beyond them is caught by the address sanitizer.
#include "image/cpu_features.h"
#include "image/render/render_core.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

int64_t stride_of(int64_t width) { return (3 * width + 3) & ~(int64_t)3; }

// The row as described: truncate, test the truncation against 0 .. W - 2 and 0 .. H - 2,
// interpolate in double, keep the low 8 bits; the position advances by addition only.
std::vector<uint8_t> plain_row(const std::vector<uint8_t>& pixels, int width, int height, double x, double y,
                               double step_x, double step_y) {
    std::vector<uint8_t> out(3 * (size_t)width);
    const int64_t stride = stride_of(width);
    for (int i = 0; i < width; ++i) {
        const double tx = std::trunc(x), ty = std::trunc(y);
        if (tx >= 0 && tx <= width - 2 && ty >= 0 && ty <= height - 2) {
            const int64_t ix = (int64_t)tx, iy = (int64_t)ty;
            const double fx = x - tx, fy = y - ty;
            for (int k = 0; k < 3; ++k) {
                auto p = [&](int64_t a, int64_t b) -> double { return pixels[b * stride + 3 * a + k]; };
                const double value = fy * ((1 - fx) * p(ix, iy + 1) + fx * p(ix + 1, iy + 1)) +
                                     (1 - fy) * ((1 - fx) * p(ix, iy) + fx * p(ix + 1, iy));
                out[3 * i + k] = (uint8_t)((int64_t)value & 0xFF);
            }
        } else {
            out[3 * i] = out[3 * i + 1] = out[3 * i + 2] = 192;
        }
        x += step_x;
        y += step_y;
    }
    return out;
}

struct RowCase {
    const char* name;
    int width, height;
    double x, y, step_x, step_y;
};

using RowFunction = void (*)(const RenderSource&, double, double, double, double, uint8_t*);

// Every byte of the source differs from its neighbours; the fill bytes too. Or, flat: blocks of
// 4 x 4 equal pixels, where a mean of equal values lands on an integer or just below it, so
// that the truncation shows any change in the order of the operations.
std::vector<uint8_t> source_bytes(int width, int height, bool flat = false) {
    const int64_t stride = stride_of(width);
    std::vector<uint8_t> bytes((size_t)(stride * height));
    uint32_t noise = 99;
    for (size_t i = 0; i < bytes.size(); ++i) {
        noise = noise * 1664525u + 1013904223u;
        const int64_t row = (int64_t)i / stride, x = ((int64_t)i % stride) / 3, k = ((int64_t)i % stride) % 3;
        bytes[i] = flat ? (uint8_t)((x / 4) * 53 + (row / 4) * 29 + k * 71) : (uint8_t)(noise >> 24);
    }
    return bytes;
}

void check(RowFunction render, const char* path, const RowCase& c, bool flat) {
    const std::vector<uint8_t> bytes = source_bytes(c.width, c.height, flat);
    // A block of exactly the source's size: nothing may be read beyond it.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    const RenderSource source{exact.get(), c.width, c.height, stride_of(c.width)};
    const std::vector<uint8_t> expected = plain_row(bytes, c.width, c.height, c.x, c.y, c.step_x, c.step_y);
    std::vector<uint8_t> row(expected.size() + 8, 0x5A);
    render(source, c.x, c.y, c.step_x, c.step_y, row.data());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(row[i], expected[i]) << path << ": pixel " << i / 3 << " byte " << i % 3;
    for (size_t i = expected.size(); i < row.size(); ++i) ASSERT_EQ(row[i], 0x5A) << path << ": beyond the row";
}

void check_both(const RowCase& c, bool flat = false) {
    ASSERT_NO_FATAL_FAILURE(check(render_row_portable, "portable", c, flat));
    ASSERT_NO_FATAL_FAILURE(check(render_row, render_row_uses_avx2() ? "vector" : "portable (no AVX2)", c, flat));
}

// Four rows side by side from the case's start, each next one a row step on, against the
// plain evaluation of each.
void check_four(const RowCase& c, bool flat) {
    const std::vector<uint8_t> bytes = source_bytes(c.width, c.height, flat);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    const RenderSource source{exact.get(), c.width, c.height, stride_of(c.width)};
    double xs[4], ys[4];
    std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(3 * (size_t)c.width + 8, 0x5A));
    uint8_t* pointers[4];
    for (int r = 0; r < 4; ++r) {
        // A row step across the row direction, as a turn gives; one lane may start elsewhere.
        xs[r] = c.x - 0.0371 * r * c.step_y * 3;
        ys[r] = c.y + 0.9993 * r;
        pointers[r] = rows[r].data();
    }
    render_four_rows(source, xs, ys, c.step_x, c.step_y, pointers);
    for (int r = 0; r < 4; ++r) {
        const std::vector<uint8_t> expected = plain_row(bytes, c.width, c.height, xs[r], ys[r], c.step_x, c.step_y);
        for (size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(rows[r][i], expected[i]) << "four rows: row " << r << " pixel " << i / 3 << " byte " << i % 3;
        for (size_t i = expected.size(); i < rows[r].size(); ++i) ASSERT_EQ(rows[r][i], 0x5A) << "beyond row " << r;
    }
}

class RenderRow : public ::testing::TestWithParam<RowCase> {};

TEST_P(RenderRow, FourRowsAtOnceGiveThePlainBytes) {
    check_four(GetParam(), false);
    check_four(GetParam(), true);
}

TEST_P(RenderRow, BothPathsGiveThePlainBytes) {
    check_both(GetParam());
    check_both(GetParam(), true);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderRow,
    ::testing::Values(
        // Straight across: ix runs up to W - 2 (the last two pixels take the careful path).
        RowCase{"Straight", 37, 5, 0, 1, 1, 0}, RowCase{"StraightHalf", 37, 5, 0.5, 1.5, 1, 0},
        // From left of the picture into it and out at the right, slightly rising.
        RowCase{"Across", 64, 9, -3.75, 0.25, 1.0003, 0.0871}, RowCase{"AcrossWide", 1001, 3, -2.2, 0.9, 1.002, 0.0007},
        // -1 < x < 0 and -1 < y < 0 are inside, with negative weights.
        RowCase{"NegativeWeights", 16, 4, -0.999, -0.5, 0.0625, 0.03125},
        // Positions exactly on W - 2, W - 1, H - 2 and H - 1.
        RowCase{"OnTheEdges", 8, 4, 5, 2, 0.5, 0.25}, RowCase{"DownTheLastRows", 8, 6, 0, 3, 1, 0.5},
        // Two-pixel pictures: the only pixel with neighbours is (0, 0).
        RowCase{"TwoByTwo", 2, 2, -0.5, -0.5, 0.75, 0.75}, RowCase{"TwoWide", 2, 7, 0.25, 0, 0, 1.7},
        RowCase{"ThreeWide", 3, 3, -0.3, 0.6, 0.4, 0.2},
        // Backwards and steep.
        RowCase{"Backwards", 40, 40, 39.5, 38.9, -0.99, -0.03}, RowCase{"Steep", 40, 40, 20, -3, 0.01, 1.13},
        // Far outside, NaN and infinite positions: grey without a conversion out of range.
        RowCase{"FarOutside", 20, 20, 1e300, -1e300, -1e290, 1e290}, RowCase{"BeyondInt64", 20, 20, 9.3e18, 3, 0, 0},
        RowCase{"NaN", 20, 20, NaN, 3, 1, 0}, RowCase{"InfiniteStep", 20, 20, 1, 1, INF, 0},
        RowCase{"OneWide", 1, 5, 0, 0, 0, 1}, RowCase{"OneHigh", 9, 1, 0, 0, 1, 0},
        RowCase{"FourWide", 4, 4, -0.5, 0.3, 0.9, 0.6},
        // The narrowest pictures of the vector path, runs ending at ix = W - 6 and beyond.
        RowCase{"EightWide", 8, 3, 0, 0.5, 1, 0}, RowCase{"NineWideHalf", 9, 3, 0.5, 0.25, 1, 0.01},
        RowCase{"TwelveWide", 12, 4, -0.25, 1.5, 1, 0},
        // -1 < x < 0 truncates to 0 like 0 <= x < 1: the first four pixels are no run.
        RowCase{"NegativeStart", 40, 4, -0.75, 0.5, 1, 0}, RowCase{"NegativeBoth", 40, 4, -0.75, -0.5, 1, 0.02},
        // Whole-number positions, weights exactly 0 and 1.
        RowCase{"WholeSteps", 40, 4, 0, 1, 1, 0},
        // Runs across blocks of columns, the last block partial, rising through source rows.
        RowCase{"ThreeBlocks", 600, 20, -1.5, 0.3, 0.99976, 0.0218}, RowCase{"BlockBoundary", 257, 6, 0, 0, 1, 0.0187},
        RowCase{"OneBlock", 256, 6, 0.5, 4.7, 1.00013, -0.0217},
        // A row entering through the bottom edge and leaving through the right one.
        RowCase{"ThroughACorner", 300, 12, 250.5, -2.5, 1.0002, 0.09},
        // Positions of no more than a few denormal units off a pixel, and steps of a few units.
        RowCase{"TinyOffsets", 40, 4, 1e-310, 1e-310, 1, 4.9e-324}),
    [](const testing::TestParamInfo<RowCase>& info) { return std::string(info.param.name); });

// Many random rows through a small picture, each starting near or inside it: every byte of the
// vector path equals the portable path's and the plain evaluation's.
// The renderer's choice of path follows the probe that the loader shares, so both take the
// vector path on the same processors.
TEST(RenderRowPath, VectorPathExactlyWhereTheSharedProbeFindsAvx2) {
    EXPECT_EQ(render_row_uses_avx2(), cpu_has_avx2());
}

TEST(RenderRowRandom, ManyRowsAgree) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int n = 0; n < 400; ++n) {
        const int width = 2 + (int)(random() % 90), height = 2 + (int)(random() % 30);
        const double angle = unit(random) * 6.283185307;
        const double scale = 0.5 + unit(random);
        RowCase c{"random",
                  width,
                  height,
                  unit(random) * (width + 4) - 2,
                  unit(random) * (height + 4) - 2,
                  scale * cos(angle),
                  scale * sin(angle)};
        ASSERT_NO_FATAL_FAILURE(check_both(c)) << "row " << n;
        ASSERT_NO_FATAL_FAILURE(check_four(c, false)) << "rows " << n;
    }
}

// Rows at small angles through flat blocks, as over the paper of a scan: means of equal values
// whose exact result is an integer, where a value one below comes from the rounding alone.
TEST(RenderRowRandom, FlatAreasAgree) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int n = 0; n < 400; ++n) {
        const int width = 40 + (int)(random() % 200), height = 8 + (int)(random() % 30);
        const double angle = (unit(random) - 0.5) * 0.2;
        RowCase c{"flat", width, height, unit(random) * 3 - 1, unit(random) * (height - 2), cos(angle), sin(angle)};
        ASSERT_NO_FATAL_FAILURE(check_both(c, true)) << "row " << n;
        ASSERT_NO_FATAL_FAILURE(check_four(c, true)) << "rows " << n;
    }
}

// Small angles over pictures of several blocks of columns, as in a scan: long runs along one
// source row, broken where the row crosses into the next source row or a column repeats,
// starting anywhere from outside the picture to its last columns.
TEST(RenderRowRandom, SmallAnglesOverWidePicturesAgree) {
    std::mt19937_64 random(13);
    std::uniform_real_distribution<double> unit(0, 1);
    for (int n = 0; n < 150; ++n) {
        const int width = 8 + (int)(random() % 800), height = 2 + (int)(random() % 40);
        const double angle = (unit(random) - 0.5) * 0.08;
        const double scale = 0.998 + 0.004 * unit(random);
        RowCase c{"small angle",
                  width,
                  height,
                  unit(random) * (width + 4) - 3,
                  unit(random) * (height + 2) - 1.5,
                  scale * cos(angle),
                  scale * sin(angle)};
        const bool flat = n % 2 == 1;
        ASSERT_NO_FATAL_FAILURE(check_both(c, flat)) << "row " << n;
        ASSERT_NO_FATAL_FAILURE(check_four(c, flat)) << "rows " << n;
    }
}

// Four rows of which some lie wholly outside the picture or at NaN, beside rows inside it.
TEST(RenderFourRows, RowsOutsideBesideRowsInside) {
    const int width = 300, height = 12;
    const std::vector<uint8_t> bytes = source_bytes(width, height);
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    memcpy(exact.get(), bytes.data(), bytes.size());
    const RenderSource source{exact.get(), width, height, stride_of(width)};
    const double step_x = 0.9998, step_y = 0.0211;
    const double xs[4] = {-0.4, -2e9, NaN, 3.25};
    const double ys[4] = {1.5, 3.5, 2.5, 20};  // the last row leaves the picture at the top
    const double ys_inside[4] = {1.5, 3.5, 2.5, 6.75};
    for (const double* y : {ys, ys_inside}) {
        std::vector<std::vector<uint8_t>> rows(4, std::vector<uint8_t>(3 * (size_t)width + 8, 0x5A));
        uint8_t* pointers[4] = {rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data()};
        render_four_rows(source, xs, y, step_x, step_y, pointers);
        for (int r = 0; r < 4; ++r) {
            const std::vector<uint8_t> expected = plain_row(bytes, width, height, xs[r], y[r], step_x, step_y);
            for (size_t i = 0; i < expected.size(); ++i)
                ASSERT_EQ(rows[r][i], expected[i]) << "row " << r << " pixel " << i / 3 << " byte " << i % 3;
            for (size_t i = expected.size(); i < rows[r].size(); ++i) ASSERT_EQ(rows[r][i], 0x5A) << "beyond row " << r;
        }
    }
}

}  // namespace
