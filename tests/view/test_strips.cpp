// The magnifier strips on the headless display, pixel for pixel against the reference
// samplers, including steep and non-finite angles and the whole-number rounding of v.
#include "view_support.h"

#include "image/shell.h"
#include "platform/headless.h"

#include <cmath>
#include <limits>

namespace {

struct StripCase {
    const char* name;
    int width, height;
    double rotation, tilt, calibration;
    // Centre as an offset from the picture's middle, or absolute.
    int centre_x, centre_y;
    bool absolute_centre;
};

void PrintTo(const StripCase& c, std::ostream* os) { *os << c.name; }

const StripCase STRIP_CASES[] = {
    {"all_angles_zero", 200, 150, 0, 0, 0, 0, 0, false},
    {"all_angles_zero_odd_size", 201, 151, 0, 0, 0, 0, 0, false},
    {"rotation_with_calibration", 200, 150, 3.25, 0, 1.5, 0, 0, false},
    {"negative_rotation_with_calibration", 201, 150, -2.7183, 0, -0.75, 7, -5, false},
    {"tilt", 200, 150, 0, 2.5, 0, 0, 0, false},
    {"tilt_rotation_and_calibration", 200, 151, 1.1, -1.9, 0.3, -20, 11, false},
    {"steep_rotation", 200, 150, 35, 0, 0, 0, 0, false},
    {"centre_near_top", 200, 150, 0, 0, 0, 100, 3, true},
    {"centre_near_bottom", 200, 150, 0, 0, 0, 100, 146, true},
    {"centre_near_left", 200, 150, 0, 0, 0, 2, 75, true},
    {"centre_near_right", 200, 150, 0, 0, 0, 197, 75, true},
    {"centre_near_corner_rotated", 200, 150, 4, 1, 0.5, 5, 4, true},
    {"centre_outside", 200, 150, 0, 0, 0, -100, 400, true},
    {"one_pixel_high", 90, 1, 2, 1, 0.5, 0, 0, false},
    {"one_pixel_wide", 1, 90, 2, 1, 0.5, 0, 0, false},
    // Rotation plus calibration at 90 degrees: a slope of about 2e10 rows per column.
    {"calibration_at_right_angle", 200, 150, 0, 0, 90, 0, 0, false},
    {"rotation_at_right_angle", 200, 150, 90, 0, 0, 0, 0, false},
    {"rotation_and_calibration_at_270", 200, 150, 300, 0, -30, 0, 0, false},
    // Slopes beyond any 64-bit offset and NaN ones.
    {"calibration_huge", 200, 150, 0, 0, 1e300, 0, 0, false},
    {"tilt_near_right_angle", 200, 150, 0, 89.9999, 0, 0, 0, false},
};

class StripTest : public ViewTest, public testing::WithParamInterface<StripCase> {};

TEST_P(StripTest, StripsEqualTheReferenceSampling) {
    const StripCase& c = GetParam();
    Picture picture = make_picture(c.width, c.height, 7);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    review.calibration_tilt = c.calibration;
    review.view_state.rotation = c.rotation;
    review.view_state.tilt = c.tilt;
    review.view_state.centre_x = c.absolute_centre ? c.centre_x : c.width / 2 + c.centre_x;
    review.view_state.centre_y = c.absolute_centre ? c.centre_y : c.height / 2 + c.centre_y;
    repaint();

    StripState state = {review.view_state.rotation, review.view_state.tilt, review.calibration_tilt,
                        review.view_state.centre_x, review.view_state.centre_y};
    std::vector<uint32_t> top = reference_top_strip(picture, state, strip);
    std::vector<uint32_t> left = reference_left_strip(picture, state, strip);
    int wrong_top = 0, wrong_left = 0;
    for (int y = 0; y < strip; ++y) {
        for (int x = 0; x < c.width; ++x) {
            uint32_t want = top[(size_t)y * c.width + x];
            uint32_t got = pixel(strip + 2 + x, y);
            if (got != want && ++wrong_top <= 5) {
                ADD_FAILURE() << "top strip (" << x << ", " << y << "): " << std::hex << got << " want " << want;
            }
        }
    }
    for (int y = 0; y < c.height; ++y) {
        for (int k = 0; k < strip; ++k) {
            uint32_t want = left[(size_t)y * strip + k];
            uint32_t got = pixel(k, strip + 2 + y);
            if (got != want && ++wrong_left <= 5) {
                ADD_FAILURE() << "left strip (" << k << ", " << y << "): " << std::hex << got << " want " << want;
            }
        }
    }
    EXPECT_EQ(wrong_top, 0);
    EXPECT_EQ(wrong_left, 0);

    // A centre near an edge takes that side of the band out of the picture.
    const std::string name = c.name;
    if (name == "centre_near_top") {
        EXPECT_EQ(pixel(strip + 2, 0), GREY_OUTSIDE);
    }
    if (name == "centre_near_bottom") {
        EXPECT_EQ(pixel(strip + 2, strip - 1), GREY_OUTSIDE);
    }
    if (name == "centre_near_left") {
        EXPECT_EQ(pixel(0, strip + 2), GREY_OUTSIDE);
    }
    if (name == "centre_near_right") {
        EXPECT_EQ(pixel(strip - 1, strip + 2), GREY_OUTSIDE);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StripTest, testing::ValuesIn(STRIP_CASES),
                         [](const testing::TestParamInfo<StripCase>& info) { return std::string(info.param.name); });

int count_colour(const std::vector<uint32_t>& pixels, uint32_t colour) {
    int n = 0;
    for (uint32_t p : pixels) n += p == colour;
    return n;
}

class StripShapeTest : public ViewTest {};

// With no angle every top-strip column shows the stored rows base to base + 26, three
// output rows each, and the marker row lies in the middle of the rows of stored row
// source_height - centre_y (picture row centre_y - 1); the left strip's marker lies in the
// middle of the pixels of column centre_x.
TEST_F(StripShapeTest, ZeroAnglesShowTheBandAroundTheCentre) {
    Picture picture = make_picture(120, 100, 3);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    repaint();
    const int cx = 60, cy = 50;
    ASSERT_EQ(review.view_state.centre_x, cx);
    ASSERT_EQ(review.view_state.centre_y, cy);
    for (int x = 0; x < picture.width; ++x) {
        for (int k = 0; k < strip; ++k) {
            if (k == 40) continue;
            int picture_row = cy - 1 - (k / 3 - 13);
            ASSERT_EQ(pixel(strip + 2 + x, strip - 1 - k), picture.at(x, picture_row)) << x << " " << k;
        }
        // The marker's neighbours show picture row centre_y - 1.
        EXPECT_EQ(pixel(strip + 2 + x, strip - 1 - 39), picture.at(x, cy - 1));
        EXPECT_EQ(pixel(strip + 2 + x, strip - 1 - 41), picture.at(x, cy - 1));
    }
    for (int y = 0; y < picture.height; ++y) {
        EXPECT_EQ(pixel(39, strip + 2 + y), picture.at(cx, y));
        EXPECT_EQ(pixel(41, strip + 2 + y), picture.at(cx, y));
        EXPECT_EQ(pixel(39 - 3, strip + 2 + y), picture.at(cx - 1, y));
    }
}

// The marker dashes: for an even width, output columns with i = 0 and 2 are black,
// -4, -2, 4 and 6 white, period four columns; the left strip likewise along its rows.
TEST_F(StripShapeTest, MarkerDashesAlternateEveryTwoLines) {
    Picture picture = make_picture(40, 24, 5);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    repaint();
    struct Dash {
        int index;
        uint32_t colour;
    };
    const Dash dashes[] = {{-12, WHITE}, {-10, WHITE}, {-8, BLACK}, {-6, BLACK}, {-4, WHITE}, {-2, WHITE},
                           {0, BLACK},   {2, BLACK},   {4, WHITE},  {6, WHITE},  {8, BLACK},  {10, BLACK}};
    const int marker_y_top = strip - 1 - strip / 2;
    for (const Dash& d : dashes) {
        int x = (d.index + picture.width) / 2;
        EXPECT_EQ(pixel(strip + 2 + x, marker_y_top), d.colour) << "top strip i = " << d.index;
        int m = (d.index + picture.height) / 2;
        EXPECT_EQ(pixel(strip / 2, strip + 2 + picture.height - 1 - m), d.colour) << "left strip j = " << d.index;
    }
    // The whole marker line holds nothing but the two colours, half of each.
    std::vector<uint32_t> line = region(strip + 2, marker_y_top, picture.width, 1);
    EXPECT_EQ(count_colour(line, BLACK), picture.width / 2);
    EXPECT_EQ(count_colour(line, WHITE), picture.width / 2);
}

// The calibration tilt and the tilt change only the top strip; the rotation both.
TEST_F(StripShapeTest, EachAngleChangesItsStrips) {
    Picture picture = make_picture(160, 120, 9);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    repaint();
    std::vector<uint32_t> top0 = region(strip + 2, 0, picture.width, strip);
    std::vector<uint32_t> left0 = region(0, strip + 2, strip, picture.height);

    struct Change {
        const char* name;
        double calibration, rotation, tilt;
        bool top_changes, left_changes;
    };
    const Change changes[] = {
        {"calibration", 1.5, 0, 0, true, false},
        {"tilt", 0, 0, 1.5, true, false},
        {"rotation", 0, 1.5, 0, true, true},
    };
    for (const Change& change : changes) {
        review.calibration_tilt = change.calibration;
        review.view_state.rotation = change.rotation;
        review.view_state.tilt = change.tilt;
        draw_strips(review);
        settle();
        EXPECT_EQ(region(strip + 2, 0, picture.width, strip) != top0, change.top_changes) << change.name;
        EXPECT_EQ(region(0, strip + 2, strip, picture.height) != left0, change.left_changes) << change.name;
    }
}

// A calibration tilt that is not a number (the INI file may say "nan" or "inf") leaves
// the top strip grey apart from its marker; the left strip does not depend on it.
TEST_F(StripShapeTest, NonFiniteCalibrationGivesAGreyTopStrip) {
    const double values[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity()};
    Picture picture = make_picture(64, 48, 11);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    repaint();
    std::vector<uint32_t> left0 = region(0, strip + 2, strip, picture.height);
    for (double value : values) {
        review.calibration_tilt = value;
        draw_strips(review);
        settle();
        std::vector<uint32_t> top = region(strip + 2, 0, picture.width, strip);
        EXPECT_EQ(count_colour(top, GREY_OUTSIDE), picture.width * (strip - 1)) << value;
        EXPECT_EQ(region(0, strip + 2, strip, picture.height), left0) << value;
    }
}

// A tiny non-zero slope puts v just below a whole number on half of the columns, where
// 3 x (v - floor(v)) comes out as 3. Each source row must still fill three output rows:
// those columns show the same band as with no angle at all.
TEST_F(StripShapeTest, PhaseRoundedUpToThreeStartsTheNextRow) {
    Picture picture = make_picture(400, 60, 13);
    ASSERT_NO_FATAL_FAILURE(show(picture));
    review.calibration_tilt = 0.5;
    review.view_state.rotation = -0.5;
    repaint();

    StripState state = {-0.5, 0, 0.5, review.view_state.centre_x, review.view_state.centre_y};
    double r = state.rotation * RADIANS_PER_DEGREE;
    double c = state.calibration * RADIANS_PER_DEGREE;
    double slope = (std::sin(r) + std::tan(c) * std::cos(r)) / (std::cos(r) - std::tan(c) * std::sin(r));
    ASSERT_NE(slope, 0) << "the case needs a tiny non-zero slope";
    ASSERT_LT(std::fabs(slope), 1e-15);
    double factor = slope * picture.width / picture.width * 0.5;
    int affected = 0;
    for (int x = 0; x < picture.width; ++x) {
        double v = (double)(2 * x - picture.width) * factor;
        if (!rounds_up_to_whole(v)) continue;
        ++affected;
        for (int k = 0; k < strip; ++k) {
            if (k == strip / 2) continue;
            ASSERT_EQ(pixel(strip + 2 + x, strip - 1 - k), picture.at(x, review.view_state.centre_y - 1 - (k / 3 - 13)))
                << "column " << x << " output row " << k;
        }
    }
    EXPECT_GT(affected, 0) << "no column exercised the rounding";

    std::vector<uint32_t> top = reference_top_strip(picture, state, strip);
    EXPECT_EQ(region(strip + 2, 0, picture.width, strip), top);
}

// ---------------------------------------------------------------- one strip line

// A strip line laid out as either strip lays it out: the top strip steps through a
// column of rows, the left strip along one row.
struct LineLayout {
    const char* name;
    ptrdiff_t out_step;
    ptrdiff_t sample_step;
};

struct LineCase {
    const char* name;
    double base;
    double v;
    int first_sample;  // sample of output pixel 0 (may lie outside)
    int first_run;     // output pixels that show it (3 - phase)
    bool all_grey;
};

const double JUST_BELOW_ZERO = -1e-18;

const LineCase LINE_CASES[] = {
    {"zero", 5, 0.0, 5, 3, false},
    {"negative_zero", 5, -0.0, 5, 3, false},
    {"one_third", 5, 1.0 / 3 + 1e-12, 5, 2, false},
    {"two_thirds", 5, 2.0 / 3 + 1e-12, 5, 1, false},
    {"just_below_zero_rounds_to_next_row", 5, JUST_BELOW_ZERO, 5, 3, false},
    {"just_below_two", 5, std::nextafter(2.0, 0.0), 6, 1, false},
    {"negative_offset", 5, -2.5, 2, 2, false},
    {"partly_below_the_samples", 0, -3.0, -3, 3, false},
    {"partly_beyond_the_samples", 30, 0.0, 30, 3, false},
    {"entirely_beyond", 0, 1e6, 0, 0, true},
    {"beyond_32_bits", 0, 3e10, 0, 0, true},
    {"beyond_64_bits", 0, -1e300, 0, 0, true},
    {"infinite", 0, std::numeric_limits<double>::infinity(), 0, 0, true},
    {"minus_infinite", 0, -std::numeric_limits<double>::infinity(), 0, 0, true},
    {"not_a_number", 0, std::numeric_limits<double>::quiet_NaN(), 0, 0, true},
};

TEST(StripLine, SamplesThreeOutputPixelsPerSourceSample) {
    const LineLayout layouts[] = {{"top", 100, 64}, {"left", 3, 12}};
    const int samples = 40;
    const int count = 80;
    for (const LineLayout& layout : layouts) {
        // Sample n holds the bytes n, n + 1, n + 2 plus 100; grey 192 is not among them.
        std::vector<uint8_t> source((size_t)samples * layout.sample_step, 0);
        for (int n = 0; n < samples; ++n) {
            for (int b = 0; b < 3; ++b) source[(size_t)n * layout.sample_step + b] = (uint8_t)(n + b + 100);
        }
        for (const LineCase& c : LINE_CASES) {
            SCOPED_TRACE(std::string(layout.name) + " " + c.name);
            std::vector<uint8_t> out((size_t)count * layout.out_step, 0xEE);
            fill_strip_line(out.data(), layout.out_step, count, source.data(), layout.sample_step, samples, c.base,
                            c.v);
            for (int k = 0; k < count; ++k) {
                const uint8_t* px = &out[(size_t)k * layout.out_step];
                int sample = c.first_sample + (k + 3 - c.first_run) / 3;
                bool inside = !c.all_grey && sample >= 0 && sample < samples;
                for (int b = 0; b < 3; ++b) {
                    int want = inside ? sample + b + 100 : 192;
                    ASSERT_EQ(px[b], want) << "output pixel " << k << " byte " << b;
                }
                // Nothing between the pixels is written.
                for (ptrdiff_t gap = 3; gap < layout.out_step && k + 1 < count; ++gap) ASSERT_EQ(px[gap], 0xEE);
            }
        }
    }
}

// The rounding the line must absorb does happen for such a v.
TEST(StripLine, JustBelowZeroRoundsUpInDoublePrecision) { EXPECT_TRUE(rounds_up_to_whole(JUST_BELOW_ZERO)); }

}  // namespace
