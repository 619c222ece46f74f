// Device contexts, DIB transfers and brushes on a window's framebuffer.
#include "test_gdi_canvas.h"

#include <climits>
#include <cstring>

using namespace gdi_test;

namespace {

// Draws through GDI calls and compares the resulting pixels with values worked out separately.
// Most tests build a Canvas and a Dib, open a ScopedDc on the canvas, make the call and expect
// UNTOUCHED wherever nothing may be drawn. DIB rows are stored bottom up while canvas rows count
// from the top, so the expected values flip the row. The last tests use real windows on the
// headless display, whose window procedure shares its answer and its records with them through
// globals. GDI_FAIL is GDI_ERROR as an int, the type the transfer calls return.
const int GDI_FAIL = static_cast<int>(GDI_ERROR);

// A DIB whose every pixel differs from its neighbours in each channel.
Dib patterned(int w, int h) {
    // The formulas must stay within a byte for the sizes in use, or one channel would spill into
    // the next. The largest picture here is 5 x 6, where red goes down to 200 - 28 - 15 = 157 and
    // green up to 110. Column 2 of stored row 1 has red 183, green 30 and blue 23.
    return Dib(w, h, [](int x, int row) {
        return (uint32_t(200 - 7 * x - 3 * row) << 16) | (uint32_t(10 + 20 * row) << 8) | uint32_t(1 + 11 * x);
    });
}

// A gradient down the picture: the pixel value follows the row, in each channel differently.
uint32_t gradient_value(int row_from_top) {
    // Row 2 gives red 74, green 10 and blue 253. The factors 37 and 5 are odd, so each channel
    // runs through all 256 values before it repeats.
    uint32_t v = static_cast<uint32_t>(row_from_top);
    return ((v * 37u % 256u) << 16) | ((v * 5u % 256u) << 8) | (255u - v % 256u);
}

// Shift 0 takes blue, 8 green and 16 red from a 0x00RRGGBB pixel.
uint32_t channel(uint32_t pixel, int shift) { return (pixel >> shift) & 0xFFu; }

// ------------------------------------------------------------------ StretchDIBits

class StretchCopy : public GdiTest, public testing::WithParamInterface<int> {};

// At equal sizes every destination pixel covers exactly one source pixel, so averaging and row
// picking must give the same picture. The parameter is the stretch mode.
TEST_P(StretchCopy, OneToOneEqualsTheSourceUprightInRgbOrder) {
    Canvas canvas(12, 9);
    Dib dib = patterned(5, 3);  // stride 16: one padding byte per row
    ScopedDc dc(canvas);
    ASSERT_NE(SetStretchBltMode(dc, GetParam()), 0);
    // The result is the number of source lines.
    EXPECT_EQ(StretchDIBits(dc, 2, 1, 5, 3, 0, 0, 5, 3, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 3);
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            // The picture covers columns 2 to 6 and rows 1 to 3. Row y = 1 expects stored row 3 -
            // 1 - 0 = 2, and y = 3 expects stored row 0.
            bool inside = x >= 2 && x < 7 && y >= 1 && y < 4;
            // The top row of the destination is the last stored row.
            uint32_t expected = inside ? dib.pixel(x - 2, 3 - 1 - (y - 1)) : UNTOUCHED;
            ASSERT_EQ(canvas.at(x, y), expected) << "at " << x << "," << y;
        }
}

TEST_P(StretchCopy, ColoursAreConvertedFromBlueGreenRed) {
    Canvas canvas(1, 1);
    // The callback's value is overwritten byte by byte below, so the test fixes the byte order in
    // memory without relying on how Dib packs a pixel.
    Dib dib(1, 1, [](int, int) { return 0x00112233u; });
    dib.bits[0] = 0x01;  // blue
    dib.bits[1] = 0x02;  // green
    dib.bits[2] = 0x03;  // red
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, GetParam());
    StretchDIBits(dc, 0, 0, 1, 1, 0, 0, 1, 1, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
    // The bytes 01 02 03 are blue, green and red, and red belongs in bits 16 to 23 of the
    // framebuffer pixel.
    EXPECT_EQ(canvas.at(0, 0), 0x00030201u);
}

INSTANTIATE_TEST_SUITE_P(BothModes, StretchCopy, testing::Values(HALFTONE, COLORONCOLOR));

// The heights of the source and the destination. The width stays the same, so only rows are
// averaged.
struct Reduction {
    int source_rows, dest_rows;
};

class HalftoneReduction : public GdiTest, public testing::WithParamInterface<Reduction> {};

// Destination row d covers source rows floor(d*s/n) .. ceil((d+1)*s/n)-1 counted from the
// top; its value is the rounded mean of theirs.
TEST_P(HalftoneReduction, EachRowIsTheRoundedMeanOfTheSourceRowsItCovers) {
    const Reduction r = GetParam();
    const int width = 3;
    Canvas canvas(width, r.dest_rows);
    // The callback counts rows from the bottom; turning the row over makes gradient_value's
    // argument the row from the top, as the loop below uses it.
    Dib dib(width, r.source_rows, [&](int, int row) { return gradient_value(r.source_rows - 1 - row); });
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, HALFTONE);
    // The result counts the source rows, not the fewer or more rows drawn.
    ASSERT_EQ(StretchDIBits(dc, 0, 0, width, r.dest_rows, 0, 0, width, r.source_rows, dib.bits.data(), &dib.info,
                            DIB_RGB_COLORS, SRCCOPY),
              r.source_rows);
    for (int d = 0; d < r.dest_rows; ++d) {
        // For 10 rows to 3, row d = 1 starts at 10 / 3 = 3 and ends at (20 + 2) / 3 - 1 = 6. Row 0
        // covers 0 to 3, so source row 3 counts in full for both. Adding dest_rows - 1 before the
        // division rounds the end upward.
        int64_t first = int64_t(d) * r.source_rows / r.dest_rows;
        int64_t last = (int64_t(d + 1) * r.source_rows + r.dest_rows - 1) / r.dest_rows - 1;
        int64_t count = last - first + 1;
        // The channels are averaged one at a time, since a sum over whole pixels would carry from
        // one channel into the next.
        for (int shift : {0, 8, 16}) {
            int64_t sum = 0;
            for (int64_t t = first; t <= last; ++t) sum += channel(gradient_value(int(t)), shift);
            // Adding half the count before the division rounds to the nearest value, with halves
            // going up: a sum of 51 over 2 rows gives 52 / 2 = 26.
            int64_t expected = (sum + count / 2) / count;
            for (int x = 0; x < width; ++x)
                ASSERT_EQ(channel(canvas.at(x, d), shift), uint32_t(expected))
                    << "row " << d << " channel " << shift << " x " << x;
        }
    }
}

// Beside reductions, the sizes include an enlargement, 2 rows to 3, where the middle row is the
// mean of both source rows, and equal heights, where each row is copied. Several thousand rows
// into one test large sums.
INSTANTIATE_TEST_SUITE_P(Sizes, HalftoneReduction,
                         testing::Values(Reduction{7016, 900}, Reduction{10, 3}, Reduction{9, 4}, Reduction{255, 7},
                                         Reduction{3, 2}, Reduction{2, 3}, Reduction{5, 5}, Reduction{1000, 1},
                                         Reduction{4095, 1}, Reduction{4096, 1}, Reduction{5000, 3}));

// Expected values written out by hand, which do not depend on the formula used in
// HalftoneReduction. The expected list needs an entry for each of dest_rows rows, because the test
// indexes it by row.
struct HandCase {
    const char* name;
    std::vector<uint8_t> rows_from_top;  // grey levels
    int dest_rows;
    std::vector<uint8_t> expected;  // grey levels, top first
};

// Runs each HandCase on a picture one pixel wide.
class HalftoneByHand : public GdiTest, public testing::WithParamInterface<HandCase> {};

TEST_P(HalftoneByHand, GreyLevels) {
    const HandCase& c = GetParam();
    const int n = int(c.rows_from_top.size());
    Canvas canvas(1, c.dest_rows);
    // Multiplying by 0x010101 puts the grey level in all three channels: 26 is 0x1A and becomes
    // 0x1A1A1A. The index n - 1 - row turns the list, written top first, into stored order.
    Dib dib(1, n, [&](int, int row) { return uint32_t(c.rows_from_top[n - 1 - row]) * 0x010101u; });
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, HALFTONE);
    StretchDIBits(dc, 0, 0, 1, c.dest_rows, 0, 0, 1, n, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
    for (int d = 0; d < c.dest_rows; ++d) EXPECT_EQ(canvas.at(0, d), c.expected[d] * 0x010101u) << "row " << d;
}

// The mean of 100 and 255 is 177.5 and gives 178; 255 over four rows is 63.75 and gives 64. Seven
// rows to three cover rows 0-2, 2-4 and 4-6, and the shared rows must not push white past 255.
INSTANTIATE_TEST_SUITE_P(Cases, HalftoneByHand,
                         testing::Values(
                             // Halves round upward: (20 + 31) / 2 = 25.5 gives 26.
                             HandCase{"halves_round_up", {0, 10, 20, 31}, 2, {5, 26}},
                             // 3 rows to 2: rows 0-1 and rows 1-2, the middle row counts for both.
                             HandCase{"shared_boundary_row", {0, 100, 255}, 2, {50, 178}},
                             HandCase{"all_into_one", {255, 0, 0, 0}, 1, {64}},
                             HandCase{"white_stays_white", {255, 255, 255, 255, 255, 255, 255}, 3, {255, 255, 255}}),
                         [](const testing::TestParamInfo<HandCase>& info) { return std::string(info.param.name); });

// Reducing both directions at once must take one mean over the whole block. Rounding first along
// rows and then along columns could give another value.
TEST_F(GdiTest, HalftoneAveragesBoxesInBothDirections) {
    Canvas canvas(2, 2);
    // Grey levels, top row first: each 2 x 2 block has its own mean.
    const uint8_t top_down[4][4] = {{0, 2, 100, 101}, {4, 6, 102, 103}, {200, 201, 50, 50}, {202, 203, 51, 52}};
    Dib dib(4, 4, [&](int x, int row) { return uint32_t(top_down[3 - row][x]) * 0x010101u; });
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, HALFTONE);
    StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 4, 4, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
    // (0 + 2 + 4 + 6) / 4 = 3 exactly.
    EXPECT_EQ(canvas.at(0, 0), 3u * 0x010101u);
    EXPECT_EQ(canvas.at(1, 0), 102u * 0x010101u);  // 406 / 4 = 101.5 rounds up
    EXPECT_EQ(canvas.at(0, 1), 202u * 0x010101u);  // 806 / 4 = 201.5 rounds up
    EXPECT_EQ(canvas.at(1, 1), 51u * 0x010101u);   // 203 / 4 = 50.75
}

// In this mode a row is picked and never mixed, so the result must be a value the source contains.
TEST_F(GdiTest, ColorOnColorTakesTheRowUnderEachPixelCentre) {
    Canvas canvas(1, 3);
    // The grey level equals the source row counted from the top, so a pixel tells directly which
    // row was taken.
    Dib dib(1, 10, [](int, int row) { return uint32_t(9 - row) * 0x010101u; });  // top row 0, bottom row 9
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, COLORONCOLOR);
    StretchDIBits(dc, 0, 0, 1, 3, 0, 0, 1, 10, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
    // Centres at 10/6, 30/6 and 50/6 source rows from the top.
    EXPECT_EQ(canvas.at(0, 0), 1u * 0x010101u);
    // 30 / 6 is exactly 5, on the edge between rows 4 and 5, and the row below the edge is taken.
    // The third centre, 50 / 6 = 8.33, lies in row 8.
    EXPECT_EQ(canvas.at(0, 1), 5u * 0x010101u);
    EXPECT_EQ(canvas.at(0, 2), 8u * 0x010101u);
}

// Where the top left corner of the destination goes on the small canvas; it may be negative or
// past the edge.
struct Offset {
    int x, y;
};

class StretchClipping : public GdiTest, public testing::WithParamInterface<std::tuple<int, Offset>> {};

// Whatever part of the destination lies outside the client area is cut off; the visible part
// is exactly what an unclipped transfer would show there.
TEST_P(StretchClipping, VisiblePartMatchesAnUnclippedTransfer) {
    const int mode = std::get<0>(GetParam());
    const Offset off = std::get<1>(GetParam());
    // 23 rows to 9 and 7 columns to 5 do not divide evenly. If clipping recomputed the scale from
    // the visible part, other source pixels would be chosen and the comparison would fail.
    Dib dib(7, 23, [](int x, int row) { return gradient_value(row * 3 + x); });
    const int dw = 5, dh = 9;
    // The reference canvas takes the 5 x 9 picture at 20,20 without cutting anything off. The
    // other canvas is small enough to cut it.
    Canvas whole(40, 40), clipped(10, 10);
    {
        ScopedDc dc(whole);
        SetStretchBltMode(dc, mode);
        StretchDIBits(dc, 20, 20, dw, dh, 0, 0, 7, 23, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY);
    }
    {
        ScopedDc dc(clipped);
        SetStretchBltMode(dc, mode);
        // All 23 source lines are reported even for offsets such as 10,0 and -5,-9, where no pixel
        // is visible.
        EXPECT_EQ(
            StretchDIBits(dc, off.x, off.y, dw, dh, 0, 0, 7, 23, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY),
            23);
    }
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) {
            // The same point of the picture on the reference canvas. With offset -3,-4 the corner
            // 0,0 maps to 23,24, which is column 3, row 4 of the picture.
            int wx = x - off.x + 20, wy = y - off.y + 20;
            bool inside = x >= off.x && x < off.x + dw && y >= off.y && y < off.y + dh;
            ASSERT_EQ(clipped.at(x, y), inside ? whole.at(wx, wy) : UNTOUCHED) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Offsets, StretchClipping,
                         testing::Combine(testing::Values(HALFTONE, COLORONCOLOR),
                                          testing::Values(Offset{-3, -4}, Offset{7, 6}, Offset{-2, 5}, Offset{8, -8},
                                                          Offset{-5, -9}, Offset{10, 0}, Offset{2, 1})));

// Source pixels that do not exist leave their destination pixels as they were, and the remaining
// ones keep their place and scale.
TEST_F(GdiTest, SourceRectangleIsClippedToTheDib) {
    Canvas canvas(4, 4);
    Dib dib = patterned(4, 4);
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, HALFTONE);
    // Columns 2..5 of which 4 and 5 do not exist; rows -2..1 from the bottom of which -2, -1 do not.
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 4, 4, 2, -2, 4, 4, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // The source rectangle ends at row -2 + 4 - 1 = 1, and that row is shown at the top.
            // From y = 2 on the row is negative and nothing is drawn. Rows 0 and 1 exist, hence
            // the result 2.
            int row = 1 - y;  // top destination row shows stored row 1
            bool inside = x < 2 && row >= 0;
            ASSERT_EQ(canvas.at(x, y), inside ? dib.pixel(x + 2, row) : UNTOUCHED) << x << "," << y;
        }
}

TEST_F(GdiTest, StretchReturnsZeroLinesForASourceOutsideTheDib) {
    Canvas canvas(4, 4);
    Dib dib = patterned(4, 4);
    ScopedDc dc(canvas);
    // The rectangle begins at row 4, just past the last row, 3. That is a valid call with nothing
    // to copy, so it gives 0 and not GDI_FAIL.
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 4, 4, 0, 4, 4, 4, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
    EXPECT_EQ(canvas.at(0, 0), UNTOUCHED);
}

// Adding a position and a size here exceeds an int, so edges computed in int would overflow.
TEST_F(GdiTest, HugeSizesAreClippedWithoutOverflow) {
    Canvas canvas(8, 8);
    Dib dib = patterned(4, 4);
    ScopedDc dc(canvas);
    SetStretchBltMode(dc, HALFTONE);
    const void* bits = dib.bits.data();
    EXPECT_EQ(StretchDIBits(dc, 0, 0, INT_MAX, INT_MAX, 0, 0, 4, 4, bits, &dib.info, DIB_RGB_COLORS, SRCCOPY), 4);
    // The right edge, INT_MAX - 2 + INT_MAX, does not fit an int. The bottom edge is INT_MIN +
    // INT_MAX = -1, above the canvas, so nothing is visible, yet the 4 source lines are reported.
    EXPECT_EQ(
        StretchDIBits(dc, INT_MAX - 2, INT_MIN, INT_MAX, INT_MAX, 0, 0, 4, 4, bits, &dib.info, DIB_RGB_COLORS, SRCCOPY),
        4);
    // The source ends at INT_MIN + INT_MAX = -1, before the first row and column of the DIB, so no
    // lines are copied.
    EXPECT_EQ(
        StretchDIBits(dc, 0, 0, 8, 8, INT_MIN, INT_MIN, INT_MAX, INT_MAX, bits, &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
    Canvas huge_source(8, 8);
    ScopedDc huge_dc(huge_source);
    SetStretchBltMode(huge_dc, HALFTONE);
    // Each destination pixel covers about 268 million source columns and rows. The 4 x 4 pixels
    // that exist sit at the bottom left of that area and all fall to one destination pixel.
    EXPECT_EQ(StretchDIBits(huge_dc, 0, 0, 8, 8, 0, 0, INT_MAX, INT_MAX, bits, &dib.info, DIB_RGB_COLORS, SRCCOPY), 4);
    // Only the bottom-left pixel covers any of the DIB: all of it, so it takes the mean of all 16.
    uint32_t sum[3] = {0, 0, 0};
    for (int row = 0; row < 4; ++row)
        for (int x = 0; x < 4; ++x)
            for (int k = 0; k < 3; ++k) sum[k] += channel(dib.pixel(x, row), 8 * k);
    // The mean is over the 16 pixels that exist, not over the whole covered area, which would give
    // nearly black. Adding 8, half of 16, rounds to the nearest value.
    EXPECT_EQ(huge_source.at(0, 7), (((sum[2] + 8) / 16) << 16) | (((sum[1] + 8) / 16) << 8) | ((sum[0] + 8) / 16));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            if (x == 0 && y == 7) continue;
            ASSERT_EQ(huge_source.at(x, y), UNTOUCHED) << x << "," << y;
        }
    SetStretchBltMode(huge_dc, COLORONCOLOR);
    // For this mode only the number of lines is checked, not the pixels.
    EXPECT_EQ(StretchDIBits(huge_dc, 0, 0, 8, 8, 0, 0, INT_MAX, INT_MAX, bits, &dib.info, DIB_RGB_COLORS, SRCCOPY), 4);
}

// One way to spoil a call that would otherwise succeed. The callback gets every argument by
// reference or pointer and changes one of them, so the failure can be put down to that change.
struct BadStretch {
    const char* name;
    std::function<void(Dib&, int* args, const void** bits, UINT* usage, DWORD* rop)> spoil;
};

class StretchBadArguments : public GdiTest, public testing::WithParamInterface<BadStretch> {};

// A refused call must not leave part of a picture behind, so the framebuffer is checked as well as
// the result.
TEST_P(StretchBadArguments, GiveGdiErrorAndDrawNothing) {
    Canvas canvas(6, 6);
    Dib dib = patterned(4, 4);
    // Unspoiled, these values copy the 4 x 4 DIB one to one onto the canvas, where it would be
    // seen.
    int args[8] = {0, 0, 4, 4, 0, 0, 4, 4};  // dest x, y, w, h, src x, y, w, h
    const void* bits = dib.bits.data();
    UINT usage = DIB_RGB_COLORS;
    DWORD rop = SRCCOPY;
    // The arguments must be spoiled before the call reads them. A case that changes the header
    // does so through dib, whose info is passed below.
    GetParam().spoil(dib, args, &bits, &usage, &rop);
    ScopedDc dc(canvas);
    EXPECT_EQ(StretchDIBits(dc, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7], bits, &dib.info,
                            usage, rop),
              GDI_FAIL);
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StretchBadArguments,
    testing::Values(
        BadStretch{"null_bits", [](Dib&, int*, const void** b, UINT*, DWORD*) { *b = nullptr; }},
        BadStretch{"bits_32", [](Dib& d, int*, const void**, UINT*, DWORD*) { d.info.bmiHeader.biBitCount = 32; }},
        BadStretch{"compressed", [](Dib& d, int*, const void**, UINT*, DWORD*) { d.info.bmiHeader.biCompression = 1; }},
        BadStretch{"top_down", [](Dib& d, int*, const void**, UINT*, DWORD*) { d.info.bmiHeader.biHeight = -4; }},
        BadStretch{"zero_width_dib", [](Dib& d, int*, const void**, UINT*, DWORD*) { d.info.bmiHeader.biWidth = 0; }},
        BadStretch{"short_header", [](Dib& d, int*, const void**, UINT*, DWORD*) { d.info.bmiHeader.biSize = 12; }},
        BadStretch{"planes", [](Dib& d, int*, const void**, UINT*, DWORD*) { d.info.bmiHeader.biPlanes = 2; }},
        BadStretch{"palette_usage", [](Dib&, int*, const void**, UINT* u, DWORD*) { *u = 1; }},
        BadStretch{"not_srccopy", [](Dib&, int*, const void**, UINT*, DWORD* r) { *r = PATCOPY; }},
        BadStretch{"negative_dest_width", [](Dib&, int* a, const void**, UINT*, DWORD*) { a[2] = -4; }},
        BadStretch{"negative_dest_height", [](Dib&, int* a, const void**, UINT*, DWORD*) { a[3] = -1; }},
        BadStretch{"negative_src_width", [](Dib&, int* a, const void**, UINT*, DWORD*) { a[6] = -4; }},
        BadStretch{"negative_src_height", [](Dib&, int* a, const void**, UINT*, DWORD*) { a[7] = INT_MIN; }}),
    [](const testing::TestParamInfo<BadStretch>& info) { return std::string(info.param.name); });

TEST_F(GdiTest, StretchWithoutInfoOrDcFails) {
    Canvas canvas(2, 2);
    Dib dib = patterned(2, 2);
    ScopedDc dc(canvas);
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 2, 2, 0, 0, 2, 2, dib.bits.data(), nullptr, DIB_RGB_COLORS, SRCCOPY), GDI_FAIL);
    EXPECT_EQ(StretchDIBits(nullptr, 0, 0, 2, 2, 0, 0, 2, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY),
              GDI_FAIL);
    // A destination of zero width is valid but empty, so the result is 0 and not GDI_FAIL.
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 0, 2, 0, 0, 2, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 0);
}

// ------------------------------------------------------------------ SetDIBitsToDevice

struct Placement {
    // Also used as the name of the generated test.
    const char* name;
    int dest_x, dest_y;
    // These are unsigned, so 0xFFFFFFFF is a size of 4294967295 and not -1.
    DWORD width, height;
    int src_x, src_y;
    // The stored row that the first supplied row stands for, counted from the bottom, and how many
    // rows are supplied.
    UINT start_scan, scan_lines;
    // The number of supplied rows that exist in the DIB, whether or not they are visible: a band
    // of 10 from row 4 of 6 gives 2, and a picture wholly outside the canvas still gives 6.
    int result;
};

// Draws a 5 x 6 DIB on a 10 x 8 canvas once for each Placement.
class DibToDevice : public GdiTest, public testing::WithParamInterface<Placement> {};

// Stored row b of the source rectangle lands on y = dest_y + (src_y + height - 1 - b) and
// column s on x = dest_x + (s - src_x); only rows of the supplied band are drawn.
TEST_P(DibToDevice, PixelsLandWhereTheyBelong) {
    const Placement p = GetParam();
    Canvas canvas(10, 8);
    Dib dib = patterned(5, 6);
    // The bits passed begin with row start_scan, not with row 0. A start of 2 skips 2 x 16 = 32
    // bytes. The limit of 6 keeps the pointer no further than the end of the data.
    const uint8_t* band = dib.bits.data() + std::min<size_t>(p.start_scan, 6) * dib.stride;
    ScopedDc dc(canvas);
    EXPECT_EQ(SetDIBitsToDevice(dc, p.dest_x, p.dest_y, p.width, p.height, p.src_x, p.src_y, p.start_scan, p.scan_lines,
                                band, &dib.info, DIB_RGB_COLORS),
              p.result);
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            // The test goes backwards, from a canvas pixel to the source pixel that belongs there.
            // For "origin_inside" the pixel 0,0 gives s = 0 - 0 + 1 = 1 and b = 2 + 2 - 1 - 0 = 3.
            int64_t s = int64_t(x) - p.dest_x + p.src_x;
            // Computed in 64 bits because of "huge_rect": at y = 0 the row is 4294967294, far
            // above the DIB, so no pixel is drawn although 6 lines are reported.
            int64_t b = int64_t(p.src_y) + p.height - 1 - (int64_t(y) - p.dest_y);
            bool in_rect = x >= p.dest_x && x < int64_t(p.dest_x) + p.width && y >= p.dest_y &&
                           y < int64_t(p.dest_y) + p.height;
            bool in_dib = s >= 0 && s < 5 && b >= 0 && b < 6;
            bool in_band = b >= p.start_scan && b < int64_t(p.start_scan) + p.scan_lines;
            // The DIB is read only after all conditions hold, since s and b can lie far outside
            // it.
            uint32_t expected = in_rect && in_dib && in_band ? dib.pixel(int(s), int(b)) : UNTOUCHED;
            ASSERT_EQ(canvas.at(x, y), expected) << x << "," << y;
        }
}

// The bands start at the bottom of the DIB, in its middle, near its top and just past it. With
// "source_origin_negative" the picture moves to the right: column 0 appears at x = 2.
INSTANTIATE_TEST_SUITE_P(Cases, DibToDevice,
                         testing::Values(Placement{"whole", 2, 1, 5, 6, 0, 0, 0, 6, 6},
                                         Placement{"origin_inside", 0, 0, 3, 2, 1, 2, 0, 6, 6},
                                         Placement{"band_in_the_middle", 1, 1, 5, 6, 0, 0, 2, 2, 2},
                                         Placement{"band_past_the_top", 1, 1, 5, 6, 0, 0, 4, 10, 2},
                                         Placement{"band_beyond_the_dib", 1, 1, 5, 6, 0, 0, 6, 3, 0},
                                         Placement{"left_and_top_outside", -2, -3, 5, 6, 0, 0, 0, 6, 6},
                                         Placement{"right_and_bottom_outside", 7, 5, 5, 6, 0, 0, 0, 6, 6},
                                         Placement{"wholly_outside", 10, 0, 5, 6, 0, 0, 0, 6, 6},
                                         Placement{"rect_larger_than_dib", 0, 0, 9, 8, 0, 0, 0, 6, 6},
                                         Placement{"source_origin_negative", 0, 0, 5, 6, -2, -1, 0, 6, 6},
                                         Placement{"huge_rect", 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0, 0, 6, 6},
                                         Placement{"huge_band", 0, 0, 5, 6, 0, 0, 0, 0xFFFFFFFFu, 6}),
                         [](const testing::TestParamInfo<Placement>& info) { return std::string(info.param.name); });

// The arguments are spoiled one at a time: the context, the bits, the header and the colour usage,
// then the pixel format.
TEST_F(GdiTest, DibToDeviceBadArgumentsGiveGdiError) {
    Canvas canvas(4, 4);
    Dib dib = patterned(2, 2);
    ScopedDc dc(canvas);
    EXPECT_EQ(SetDIBitsToDevice(nullptr, 0, 0, 2, 2, 0, 0, 0, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS), GDI_FAIL);
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 2, 2, 0, 0, 0, 2, nullptr, &dib.info, DIB_RGB_COLORS), GDI_FAIL);
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 2, 2, 0, 0, 0, 2, dib.bits.data(), nullptr, DIB_RGB_COLORS), GDI_FAIL);
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 2, 2, 0, 0, 0, 2, dib.bits.data(), &dib.info, 1), GDI_FAIL);
    // This changes the header the other calls share, so it has to come last.
    dib.info.bmiHeader.biBitCount = 8;
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 2, 2, 0, 0, 0, 2, dib.bits.data(), &dib.info, DIB_RGB_COLORS), GDI_FAIL);
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
}

// ------------------------------------------------------------------ brushes

struct FillCase {
    // Also used as the name of the generated test.
    const char* name;
    RECT rect;
};

// Runs FillRect and PatBlt on the same rectangles, so both must agree about edges and clipping.
class Fills : public GdiTest, public testing::WithParamInterface<FillCase> {};

// Left and top edges belong to the rectangle, right and bottom ones do not.
void expect_filled(const Canvas& canvas, const RECT& r, uint32_t colour) {
    // The whole canvas is checked, so a pixel too many is found as well as one too few. The
    // rectangle may reach beyond the canvas, and an empty one expects no change at all.
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            bool inside = x >= r.left && x < r.right && y >= r.top && y < r.bottom;
            ASSERT_EQ(canvas.at(x, y), inside ? colour : UNTOUCHED) << x << "," << y;
        }
}

TEST_P(Fills, FillRectCoversExactlyTheRectangle) {
    Canvas canvas(9, 7);
    ScopedDc dc(canvas);
    // RGB keeps red in the lowest byte, giving 0x00030201, while the framebuffer keeps it in bits
    // 16 to 23. The expected pixel is therefore 0x00010203.
    HBRUSH brush = CreateSolidBrush(RGB(1, 2, 3));
    EXPECT_NE(FillRect(dc, &GetParam().rect, brush), 0);
    expect_filled(canvas, GetParam().rect, 0x00010203u);
    EXPECT_TRUE(DeleteObject(brush));
}

TEST_P(Fills, PatBltCoversExactlyTheRectangle) {
    Canvas canvas(9, 7);
    ScopedDc dc(canvas);
    HBRUSH grey = CreateSolidBrush(RGB(153, 153, 153));
    // PatBlt takes no brush but paints with the one selected. The previous brush is kept to be put
    // back, since a selected brush cannot be deleted.
    HGDIOBJ previous = SelectObject(dc, grey);
    const RECT& r = GetParam().rect;
    // PatBlt takes int sizes. For "extreme" the width is 4294967295, which is cut to INT_MAX, so
    // the subtraction has to be done in 64 bits.
    int64_t width = std::min<int64_t>(INT_MAX, std::max<int64_t>(0, int64_t(r.right) - r.left));
    int64_t height = std::min<int64_t>(INT_MAX, std::max<int64_t>(0, int64_t(r.bottom) - r.top));
    EXPECT_TRUE(PatBlt(dc, r.left, r.top, int(width), int(height), PATCOPY));
    // The expected rectangle is built from the cut sizes. For "extreme" it ends at INT32_MIN +
    // INT_MAX = -1, so PatBlt paints nothing where FillRect fills the canvas.
    expect_filled(canvas, RECT{r.left, r.top, LONG(r.left + width), LONG(r.top + height)}, 0x00999999u);
    EXPECT_EQ(SelectObject(dc, previous), grey);
    EXPECT_TRUE(DeleteObject(grey));
}

// An empty rectangle and one outside the canvas still count as success for both calls; they just
// change no pixel.
INSTANTIATE_TEST_SUITE_P(Rectangles, Fills,
                         testing::Values(FillCase{"inside", {2, 1, 5, 4}}, FillCase{"one_pixel", {3, 3, 4, 4}},
                                         FillCase{"whole", {0, 0, 9, 7}}, FillCase{"over_the_top_left", {-3, -2, 2, 3}},
                                         FillCase{"over_the_bottom_right", {6, 5, 20, 20}},
                                         FillCase{"empty", {4, 4, 4, 6}}, FillCase{"outside", {9, 0, 12, 7}},
                                         FillCase{"extreme", {INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX}}),
                         [](const testing::TestParamInfo<FillCase>& info) { return std::string(info.param.name); });

// FillRect also accepts a system colour index plus one in place of a brush handle. The added one
// keeps index 0 from looking like a null handle.
TEST_F(GdiTest, SystemColourBrushes) {
    struct {
        int index;
        uint32_t pixel;
    } cases[] = {{COLOR_WINDOW, 0x00FFFFFFu}, {COLOR_WINDOWTEXT, 0x00000000u}, {COLOR_BTNFACE, 0x00F0F0F0u}};
    for (auto c : cases) {
        Canvas canvas(3, 3);
        ScopedDc dc(canvas);
        RECT r{0, 0, 2, 2};
        EXPECT_NE(FillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(c.index + 1))), 0);
        expect_filled(canvas, r, c.pixel);
    }
}

// No brush is selected first, so the colour must come from the context's initial state.
TEST_F(GdiTest, ADcStartsWithAWhiteBrush) {
    Canvas canvas(4, 4);
    ScopedDc dc(canvas);
    EXPECT_TRUE(PatBlt(dc, 1, 1, 2, 2, PATCOPY));
    expect_filled(canvas, RECT{1, 1, 3, 3}, 0x00FFFFFFu);
}

TEST_F(GdiTest, BrushSelectionAndDeletion) {
    Canvas canvas(2, 2);
    ScopedDc dc(canvas);
    HBRUSH grey = CreateSolidBrush(RGB(153, 153, 153));
    ASSERT_NE(grey, nullptr);
    // SelectObject returns the brush it replaces, here the one the context started with. It is
    // needed to free the grey brush again.
    HGDIOBJ stock = SelectObject(dc, grey);
    ASSERT_NE(stock, nullptr);
    EXPECT_FALSE(DeleteObject(grey)) << "a brush still selected is not deleted";
    // Putting the stock brush back releases the grey one, which is why the same DeleteObject call
    // succeeds next.
    EXPECT_EQ(SelectObject(dc, stock), grey);
    EXPECT_TRUE(DeleteObject(grey));
    EXPECT_FALSE(DeleteObject(grey)) << "deleted twice";
    EXPECT_EQ(SelectObject(dc, grey), nullptr) << "a deleted brush cannot be selected";
    EXPECT_TRUE(DeleteObject(stock)) << "deleting a stock brush is harmless";
    EXPECT_EQ(SelectObject(dc, stock), stock) << "and it stays usable";
    // The index form is something FillRect understands; it is no object that can be selected.
    EXPECT_EQ(SelectObject(dc, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1))), nullptr);
    EXPECT_EQ(SelectObject(nullptr, stock), nullptr);
    EXPECT_EQ(SelectObject(dc, nullptr), nullptr);
    EXPECT_FALSE(DeleteObject(nullptr));
}

TEST_F(GdiTest, BrushCallsWithBadArgumentsFail) {
    Canvas canvas(4, 4);
    ScopedDc dc(canvas);
    RECT r{0, 0, 4, 4};
    HBRUSH white = reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1));
    // The address of an int is neither null nor a colour index, so a brush handle must be
    // recognised as one before it is used.
    int not_a_brush = 0;
    EXPECT_EQ(FillRect(nullptr, &r, white), 0);
    EXPECT_EQ(FillRect(dc, nullptr, white), 0);
    EXPECT_EQ(FillRect(dc, &r, nullptr), 0);
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(&not_a_brush)), 0);
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW))), 0) << "not a system colour brush";
    EXPECT_FALSE(PatBlt(nullptr, 0, 0, 4, 4, PATCOPY));
    EXPECT_FALSE(PatBlt(dc, 0, 0, -1, 4, PATCOPY));
    EXPECT_FALSE(PatBlt(dc, 0, 0, 4, -1, PATCOPY));
    EXPECT_FALSE(PatBlt(dc, 0, 0, 4, 4, SRCCOPY));
    // This rectangle lies beyond the canvas and its far edges do not fit an int. It is valid, so
    // the call succeeds without painting.
    EXPECT_TRUE(PatBlt(dc, INT_MAX, INT_MAX, INT_MAX, INT_MAX, PATCOPY));
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
}

// ------------------------------------------------------------------ device contexts

TEST_F(GdiTest, DcSettingsReturnTheirPreviousValues) {
    Canvas canvas(2, 2);
    ScopedDc dc(canvas);
    // Each call returns the mode it replaces, so the first one shows that a new context starts
    // with COLORONCOLOR.
    EXPECT_EQ(SetStretchBltMode(dc, HALFTONE), COLORONCOLOR);
    EXPECT_EQ(SetStretchBltMode(dc, COLORONCOLOR), HALFTONE);
    EXPECT_EQ(SetStretchBltMode(dc, 0), 0);
    EXPECT_EQ(SetStretchBltMode(dc, 99), 0);
    EXPECT_EQ(SetStretchBltMode(nullptr, HALFTONE), 0);
    EXPECT_EQ(SetStretchBltMode(dc, HALFTONE), COLORONCOLOR) << "a refused mode changes nothing";

    // The starting value differs from the expected origin 0,0, so the zeros read below must have
    // been written by the call.
    POINT previous{-1, -1};
    EXPECT_TRUE(SetBrushOrgEx(dc, 3, 4, &previous));
    EXPECT_EQ(previous.x, 0);
    EXPECT_EQ(previous.y, 0);
    EXPECT_TRUE(SetBrushOrgEx(dc, 0, 0, &previous));
    EXPECT_EQ(previous.x, 3);
    EXPECT_EQ(previous.y, 4);
    // The previous origin is optional, the context is not.
    EXPECT_TRUE(SetBrushOrgEx(dc, 0, 0, nullptr));
    EXPECT_FALSE(SetBrushOrgEx(nullptr, 0, 0, &previous));
}

TEST_F(GdiTest, ReleasedDcIsRefused) {
    // The second window serves to try releasing a context through the wrong owner.
    Canvas canvas(4, 4), other(4, 4);
    EXPECT_EQ(GetDC(nullptr), nullptr);
    HDC dc = GetDC(canvas.hwnd());
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(ReleaseDC(other.hwnd(), dc), 0) << "not that window's";
    // The refused attempt above must leave the context valid, or this release would fail too.
    EXPECT_EQ(ReleaseDC(canvas.hwnd(), dc), 1);
    EXPECT_EQ(ReleaseDC(canvas.hwnd(), dc), 0) << "released twice";
    RECT r{0, 0, 4, 4};
    // The old handle is used on purpose: drawing and settings must both notice that it has been
    // released.
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1))), 0);
    EXPECT_FALSE(SetBrushOrgEx(dc, 0, 0, nullptr));
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
}

TEST_F(GdiTest, DestroyedOrForeignWindowsGiveNoDc) {
    Canvas canvas(4, 4);
    canvas.window.remote = true;
    EXPECT_EQ(GetDC(canvas.hwnd()), nullptr);
    // The flag is cleared again so that the next refusal can only come from destroyed.
    canvas.window.remote = false;
    canvas.window.destroyed = true;
    EXPECT_EQ(GetDC(canvas.hwnd()), nullptr);
    PAINTSTRUCT ps;
    EXPECT_EQ(BeginPaint(canvas.hwnd(), &ps), nullptr);
}

TEST_F(GdiTest, FramebufferOfTheWrongSizeTakesNoPixels) {
    Canvas canvas(4, 4);
    // A 4 x 4 window needs 16 pixels. Writing by the window's size would run past the end of these
    // 3.
    canvas.window.framebuffer.resize(3);  // half-way through a resize
    ScopedDc dc(canvas);
    RECT r{0, 0, 4, 4};
    // The fill reports success although no pixel is taken.
    EXPECT_NE(FillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1))), 0);
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
}

TEST_F(GdiTest, DrawingMarksTheChangedRectangleDirty) {
    Canvas canvas(10, 10);
    ScopedDc dc(canvas);
    // The rectangle begins left of the window, and its visible part is 0,2 to 4,7.
    RECT r{-5, 2, 4, 7};
    FillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1)));
    ASSERT_TRUE(canvas.window.has_dirty);
    // The comparisons are inequalities because the dirty rectangle may be larger than the change,
    // but never smaller.
    EXPECT_LE(canvas.window.dirty.left, 0);
    EXPECT_LE(canvas.window.dirty.top, 2);
    EXPECT_GE(canvas.window.dirty.right, 4);
    EXPECT_GE(canvas.window.dirty.bottom, 7);
}

// ------------------------------------------------------------------ painting

TEST_F(GdiTest, BeginPaintTakesAndValidatesTheUpdateRegion) {
    Canvas canvas(10, 8);
    // The update region is set directly in the window, without InvalidateRect, so the test
    // controls exactly what BeginPaint finds.
    canvas.window.has_invalid = true;
    canvas.window.invalid = RECT{2, 3, 6, 7};
    canvas.window.erase = true;
    PAINTSTRUCT ps;
    // Filling the structure with a pattern makes a field that BeginPaint leaves unset show up in
    // the checks below.
    std::memset(&ps, 0x5A, sizeof ps);
    HDC dc = BeginPaint(canvas.hwnd(), &ps);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(ps.hdc, dc);
    EXPECT_TRUE(ps.fErase) << "nothing erased the background";
    EXPECT_EQ(ps.rcPaint.left, 2);
    EXPECT_EQ(ps.rcPaint.top, 3);
    EXPECT_EQ(ps.rcPaint.right, 6);
    EXPECT_EQ(ps.rcPaint.bottom, 7);
    // BeginPaint itself empties the region, before anything is drawn and before EndPaint.
    EXPECT_FALSE(canvas.window.has_invalid);
    EXPECT_FALSE(canvas.window.erase);

    // Drawing is clipped to the update rectangle, whatever the call.
    RECT all{0, 0, 10, 8};
    EXPECT_NE(FillRect(dc, &all, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOWTEXT + 1))), 0);
    expect_filled(canvas, ps.rcPaint, 0x00000000u);
    Dib dib(10, 8, [](int, int) { return 0x00FF0000u; });
    // All 8 lines are reported although the clip lets through stored rows 1 to 4 only.
    EXPECT_EQ(StretchDIBits(dc, 0, 0, 10, 8, 0, 0, 10, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS, SRCCOPY), 8);
    expect_filled(canvas, ps.rcPaint, 0x00FF0000u);
    // The pixels are already red, so this call is checked by its result; the comparison after
    // PatBlt still finds drawing outside the clip.
    EXPECT_EQ(SetDIBitsToDevice(dc, 0, 0, 10, 8, 0, 0, 0, 8, dib.bits.data(), &dib.info, DIB_RGB_COLORS), 8);
    // The white comes from the brush a context starts with, and covering the red shows that PatBlt
    // did paint.
    EXPECT_TRUE(PatBlt(dc, 0, 0, 10, 8, PATCOPY));
    expect_filled(canvas, ps.rcPaint, 0x00FFFFFFu);
    EXPECT_TRUE(EndPaint(canvas.hwnd(), &ps));
    EXPECT_FALSE(SetBrushOrgEx(dc, 0, 0, nullptr)) << "EndPaint releases the paint context";
}

TEST_F(GdiTest, BeginPaintClipsTheUpdateRegionToTheClientArea) {
    Canvas canvas(10, 8);
    canvas.window.has_invalid = true;
    // Cut to the 10 x 8 client area, this becomes 0,5 to 10,8, which the painter must see in
    // rcPaint.
    canvas.window.invalid = RECT{-4, 5, 40, 50};
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(canvas.hwnd(), &ps);
    ASSERT_NE(dc, nullptr);
    EXPECT_FALSE(ps.fErase);
    EXPECT_EQ(ps.rcPaint.left, 0);
    EXPECT_EQ(ps.rcPaint.top, 5);
    EXPECT_EQ(ps.rcPaint.right, 10);
    EXPECT_EQ(ps.rcPaint.bottom, 8);
    EXPECT_EQ(ReleaseDC(canvas.hwnd(), dc), 0) << "a paint context ends with EndPaint";
    EXPECT_TRUE(EndPaint(canvas.hwnd(), &ps));
}

// Painting with nothing invalid still gives a context, but its clip is empty, so drawing succeeds
// and changes nothing.
TEST_F(GdiTest, BeginPaintWithoutUpdateRegionDrawsNothing) {
    Canvas canvas(4, 4);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(canvas.hwnd(), &ps);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(ps.rcPaint.right - ps.rcPaint.left, 0);
    RECT all{0, 0, 4, 4};
    EXPECT_NE(FillRect(dc, &all, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1))), 0);
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
    EXPECT_TRUE(EndPaint(canvas.hwnd(), &ps));
    EXPECT_EQ(BeginPaint(canvas.hwnd(), nullptr), nullptr);
    EXPECT_EQ(BeginPaint(nullptr, &ps), nullptr);
}

// ------------------------------------------------------------------ real windows on the headless display

int erase_answer = 0;
// How many WM_ERASEBKGND messages have arrived since SetUp cleared the count.
int erase_messages = 0;
// The context that came with the last such message, or 0 when there was none.
WPARAM erase_dc = 0;

// Answers WM_ERASEBKGND with what the test put in erase_answer, where nonzero means the background
// has been erased, and records the request. Other messages get the default handling. A test must
// therefore set erase_answer before the call that sends the message.
LRESULT CALLBACK erase_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_ERASEBKGND) {
        ++erase_messages;
        erase_dc = wparam;
        return erase_answer;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// Gives each test a shown window on the headless display with erase_procedure behind it. The
// display is reset before and after, so no window or class carries over to the next test.
class GdiWindowTest : public testing::Test {
protected:
    HWND window = nullptr;
    void SetUp() override {
        headless::use();
        headless::reset();
        // The counts are cleared before the window is created, so an erase request sent while it
        // is created or shown would count as well. erase_answer is not reset here.
        erase_messages = 0;
        erase_dc = 0;
        WNDCLASSA c{};
        c.lpfnWndProc = erase_procedure;
        c.lpszClassName = "GdiWindowTest";
        ASSERT_NE(RegisterClassA(&c), 0);
        window = CreateWindowExA(0, "GdiWindowTest", "gdi", WS_CAPTION | WS_SYSMENU, 0, 0, 60, 40, nullptr, nullptr,
                                 nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        ShowWindow(window, SW_SHOW);
    }
    void TearDown() override { headless::reset(); }
};

// What is asked of BeginPaint, how the window answers, and what must be seen afterwards.
struct EraseCase {
    const char* name;
    // Passed to InvalidateRect: whether the background is to be erased too.
    BOOL invalidate_erasing;
    // What the window procedure returns for WM_ERASEBKGND.
    int answer;
    // How many such messages BeginPaint must send.
    int messages;
    BOOL fErase;
};

// Combines the window set up above with one EraseCase per test.
class BeginPaintErasing : public GdiWindowTest, public testing::WithParamInterface<EraseCase> {};

// The window procedure is asked to erase with the paint context; fErase tells the painter
// whether the background is still to be erased.
TEST_P(BeginPaintErasing, AsksTheWindowAndReportsWhatIsLeftToDo) {
    const EraseCase& c = GetParam();
    erase_answer = c.answer;
    window->has_invalid = false;  // only what the case invalidates is to be painted
    window->erase = false;
    RECT r{1, 2, 30, 20};
    // Leaves 1,2 to 30,20 as the sole update region, because the region left from showing the
    // window was cleared above.
    InvalidateRect(window, &r, c.invalidate_erasing);
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(window, &ps);
    ASSERT_NE(dc, nullptr);
    EXPECT_EQ(erase_messages, c.messages);
    // Without a message erase_dc stays 0 and there is nothing to compare.
    if (c.messages) {
        EXPECT_EQ(erase_dc, reinterpret_cast<WPARAM>(dc));
    }
    EXPECT_EQ(ps.fErase, c.fErase);
    EXPECT_EQ(ps.rcPaint.left, 1);
    EXPECT_EQ(ps.rcPaint.bottom, 20);
    EXPECT_TRUE(EndPaint(window, &ps));
    // PM_NOREMOVE only looks. A region still invalid would show up here as another WM_PAINT.
    MSG msg;
    EXPECT_FALSE(PeekMessageA(&msg, window, WM_PAINT, WM_PAINT, PM_NOREMOVE)) << "the region is valid now";
}

// Zero from the window leaves the erasing to the painter, so fErase stays TRUE. In the last case
// the answer would be 1, but the window is never asked.
INSTANTIATE_TEST_SUITE_P(Cases, BeginPaintErasing,
                         testing::Values(EraseCase{"not_erased", TRUE, 0, 1, TRUE},
                                         EraseCase{"erased_by_the_window", TRUE, 1, 1, FALSE},
                                         EraseCase{"no_erasing_asked", FALSE, 1, 0, FALSE}),
                         [](const testing::TestParamInfo<EraseCase>& info) { return std::string(info.param.name); });

TEST_F(GdiWindowTest, ReleaseDcAndEndPaintShowWhatWasDrawn) {
    const int w = headless::client_width(window), h = headless::client_height(window);
    // The size must leave room for the 2 x 2 square and for a far corner outside it.
    ASSERT_GT(w, 4);
    ASSERT_GT(h, 4);
    HDC dc = GetDC(window);
    ASSERT_NE(dc, nullptr);
    HBRUSH red = CreateSolidBrush(RGB(255, 0, 0));
    RECT r{0, 0, 2, 2};
    FillRect(dc, &r, red);
    EXPECT_EQ(ReleaseDC(window, dc), 1);
    // Read after ReleaseDC, since the test is about drawing that has reached the display. Pixel
    // 1,1 is the last one inside the square.
    EXPECT_EQ(headless::pixel(window, 1, 1), 0x00FF0000u);

    // A null rectangle invalidates the whole client area, so the paint context does not clip the
    // fill below.
    InvalidateRect(window, nullptr, FALSE);
    PAINTSTRUCT ps;
    dc = BeginPaint(window, &ps);
    ASSERT_NE(dc, nullptr);
    RECT all{0, 0, w, h};
    FillRect(dc, &all, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOWTEXT + 1)));
    EndPaint(window, &ps);
    // This pixel was red before, so black shows that the second drawing has arrived as well. The
    // far corner shows that it covered the whole area.
    EXPECT_EQ(headless::pixel(window, 1, 1), 0u);
    EXPECT_EQ(headless::pixel(window, w - 1, h - 1), 0u);
    EXPECT_TRUE(DeleteObject(red));
}

TEST_F(GdiWindowTest, ADestroyedWindowsDcDrawsNothing) {
    HDC dc = GetDC(window);
    ASSERT_NE(dc, nullptr);
    // The window goes while its context is still open, so the context must notice this by itself
    // when it is used next.
    DestroyWindow(window);
    RECT r{0, 0, 10, 10};
    EXPECT_EQ(FillRect(dc, &r, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1))), 0);
    EXPECT_EQ(ReleaseDC(window, dc), 1) << "the context itself is still released";
}

}  // namespace
