// The angle proposal on generated pages of known angles: the measured angles, the proposal in
// the review's terms on each kind of page that used to fail (its tilt, its sureness), no
// proposal where there is nothing to measure, and the rendered copy straight both ways.
#include "image/proposal/proposal.h"
#include "image/render/render.h"
#include "image/render/render_core.h"
#include "image/render/render_rows.h"
#include "image/shell.h"
#include "synthetic_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using synthetic::Kind;

// Which directions a page must show: its vertical lines may be missing where the page has
// none to speak of, but an angle that is given is within its tolerance.
enum class Verticals { REQUIRED, OPTIONAL };

struct PageCase {
    synthetic::PageRecipe page;
    double horizontal_tolerance;  // degrees
    Verticals verticals;
};

std::string case_name(const PageCase& c) {
    char text[160];
    snprintf(text, sizeof text, "%s %d dpi, h %+.3f v %+.3f, flaws %u", synthetic::kind_name(c.page.kind), c.page.dpi,
             c.page.horizontal, c.page.vertical, c.page.flaws);
    return text;
}

PageAngles measure(const synthetic::Picture& picture, int workers) {
    return measure_page(picture.pixels.data(), picture.width, picture.height, picture.stride, 3, workers);
}

class PageAnglesTable : public testing::TestWithParam<PageCase> {};

TEST_P(PageAnglesTable, AreMeasuredWithinTolerance) {
    const PageCase& c = GetParam();
    SCOPED_TRACE(case_name(c));
    const PageAngles angles = measure(synthetic::make_page(c.page), proposal_workers());
    ASSERT_TRUE(angles.horizontal_found);
    EXPECT_NEAR(angles.horizontal, c.page.horizontal, c.horizontal_tolerance);
    if (c.verticals == Verticals::REQUIRED) {
        EXPECT_TRUE(angles.vertical_found);
    }
    if (angles.vertical_found) {
        EXPECT_NEAR(angles.vertical, c.page.vertical, 0.05);
    }
}

using namespace synthetic;
constexpr double PRINTED = 0.05, SPARSE_TOLERANCE = 0.15;

INSTANTIATE_TEST_SUITE_P(
    Pages, PageAnglesTable,
    testing::Values(
        // kind x angle x shear
        PageCase{{Kind::TEXT, 150, 0.0, 0.0, 0, 1}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TEXT, 150, 2.3, 2.3, 0, 2}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TEXT, 300, -6.8, -6.8, 0, 3}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TEXT, 300, 0.37, -0.4, LID_BORDER, 4}, PRINTED, Verticals::REQUIRED},
        PageCase{{Kind::TWO_COLUMNS, 150, -1.21, -1.21, 0, 5}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TWO_COLUMNS, 300, 6.9, 6.2, LID_BORDER, 6}, PRINTED, Verticals::REQUIRED},
        PageCase{{Kind::TABLE, 150, 0.8, 0.3, 0, 7}, PRINTED, Verticals::REQUIRED},
        PageCase{{Kind::TABLE, 300, -3.3, -2.5, 0, 8}, PRINTED, Verticals::REQUIRED},
        // a photo's edges and one margin make no shear: verticals, if any, from the page's own
        PageCase{{Kind::PHOTO, 150, 1.7, 2.6, 0, 9}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::SPARSE, 150, -2.2, -2.2, 0, 10}, SPARSE_TOLERANCE, Verticals::OPTIONAL},
        PageCase{{Kind::HANDWRITING, 150, 4.1, 4.1, 0, 11}, SPARSE_TOLERANCE, Verticals::OPTIONAL},
        // degradations
        PageCase{{Kind::TEXT, 150, -0.6, -0.6, LID_BORDER | NEIGHBOUR, 12}, PRINTED, Verticals::REQUIRED},
        PageCase{{Kind::TEXT, 150, 1.1, 1.1, SHOW_THROUGH | UNEVEN_LIGHT, 13}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TEXT, 150, -4.4, -3.9, NOISE | BLUR, 14}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TABLE, 150, 0.25, 1.2, LID_BORDER | NOISE | UNEVEN_LIGHT, 15}, PRINTED, Verticals::REQUIRED},
        PageCase{
            {Kind::TWO_COLUMNS, 300, 0.05, 0.05, NEIGHBOUR | SHOW_THROUGH | BLUR, 16}, PRINTED, Verticals::OPTIONAL},
        // the scanner's own edge, square to the picture, is not taken for the page's verticals
        PageCase{{Kind::TEXT, 150, -0.94, -0.94, SCANNER_BAR, 17}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TWO_COLUMNS, 300, 1.6, 1.6, SCANNER_BAR | NOISE, 18}, PRINTED, Verticals::OPTIONAL},
        // ... nor where the page's own verticals lie just beside it: the bar is left out, the
        // page's verticals measured (or none given, never the bar's)
        PageCase{{Kind::PHOTO, 300, 0.0, -0.08, SCANNER_BAR, 53}, PRINTED, Verticals::OPTIONAL},
        PageCase{{Kind::TWO_COLUMNS, 300, 0.0, -0.06, SCANNER_BAR | SHOW_THROUGH | NOISE, 133},
                 PRINTED,
                 Verticals::REQUIRED},
        PageCase{{Kind::TEXT, 300, 0.3, -0.08, SCANNER_BAR, 52}, PRINTED, Verticals::OPTIONAL},
        // a page's verticals nearly square to the picture beside horizontals that are not
        PageCase{{Kind::TABLE, 300, 0.8, 0.04, 0, 54}, PRINTED, Verticals::REQUIRED},
        PageCase{{Kind::TABLE, 300, -1.0, -0.05, LID_BORDER, 55}, PRINTED, Verticals::REQUIRED}),
    [](const testing::TestParamInfo<PageCase>& info) { return "page" + std::to_string(info.index); });

// The proposal on the pages that used to fail, each kind of failure with its expectation: an
// answer within the page's own range of angles, the tilt it needs (0 where it has no shear,
// whatever its borders, bars, canvas, neighbours or photos), and whether it may be taken
// without a person.
enum class Sure { YES, NO, ANY };

struct ProposalCase {
    const char* what;
    synthetic::PageRecipe page;
    double tolerance;  // degrees, about the page's own range of horizontals
    Sure sure;
};

class ProposalTable : public testing::TestWithParam<ProposalCase> {};

TEST_P(ProposalTable, AnswersWithTheTiltThePageShows) {
    const ProposalCase& c = GetParam();
    SCOPED_TRACE(c.what);
    const synthetic::PageRecipe& r = c.page;
    const PageAngles angles = measure(synthetic::make_page(r), proposal_workers());
    const Proposal p = proposal_for(angles, 0);
    ASSERT_TRUE(p.present) << p.doubt;
    const double high = r.horizontal + (r.kind == Kind::NON_RIGID ? synthetic::NON_RIGID_TURN : 0);
    EXPECT_GE(angles.horizontal, r.horizontal - c.tolerance);
    EXPECT_LE(angles.horizontal, high + c.tolerance);
    const double d = RADIANS_PER_DEGREE;
    const double tilt = std::atan(std::tan(r.horizontal * d) - std::tan(r.vertical * d)) / d;
    EXPECT_NEAR(p.tilt, tilt, 0.05) << "verticals " << angles.vertical_found << " " << angles.vertical;
    if (c.sure != Sure::ANY) {
        EXPECT_EQ(p.confidence >= PROPOSAL_SURE, c.sure == Sure::YES) << p.confidence << " " << p.doubt;
    }
    EXPECT_EQ(*p.doubt == 0, p.confidence >= PROPOSAL_SURE) << p.confidence << " " << p.doubt;
}

INSTANTIATE_TEST_SUITE_P(
    Pages, ProposalTable,
    testing::Values(
        // printed pages that got no answer
        ProposalCase{"two columns at 150 dpi", {Kind::TWO_COLUMNS, 150, 2.8, 2.8, 0, 401}, PRINTED, Sure::YES},
        ProposalCase{"two columns at 100 dpi", {Kind::TWO_COLUMNS, 100, 2.8, 2.8, NOISE, 402}, PRINTED, Sure::ANY},
        ProposalCase{"a page on a white canvas", {Kind::TEXT, 300, 2.0, 2.0, WHITE_CANVAS, 406}, PRINTED, Sure::YES},
        ProposalCase{
            "a page on a dark canvas", {Kind::TWO_COLUMNS, 300, -3.0, -3.0, DARK_CANVAS, 407}, PRINTED, Sure::YES},
        // handwriting
        ProposalCase{
            "handwriting on squared paper", {Kind::SQUARED, 150, 1.2, 1.2, 0, 403}, SPARSE_TOLERANCE, Sure::ANY},
        ProposalCase{"handwriting on plain paper",
                     {Kind::LOOSE_HANDWRITING, 150, -1.0, -1.0, 0, 404},
                     SPARSE_TOLERANCE,
                     Sure::ANY},
        ProposalCase{
            "handwriting at 300 dpi", {Kind::HANDWRITING, 300, -1.0, -1.0, 0, 405}, SPARSE_TOLERANCE, Sure::ANY},
        // a page whose columns lie apart: the compromise, with a doubt
        ProposalCase{"non-rigid columns", {Kind::NON_RIGID, 300, -0.9, -0.9, 0, 408}, 0.01, Sure::NO},
        ProposalCase{
            "non-rigid columns, sheared", {Kind::NON_RIGID, 150, 1.5, 1.5, LID_BORDER | NOISE, 421}, 0.01, Sure::NO},
        // no shear from the scanner's borders and bars, a neighbour, a photo, a crooked print
        ProposalCase{
            "borders top and left", {Kind::TEXT, 300, 0.4, 0.4, BORDER_TOP | BORDER_LEFT, 409}, PRINTED, Sure::YES},
        ProposalCase{"borders left and right",
                     {Kind::TWO_COLUMNS, 300, -0.5, -0.5, BORDER_LEFT | BORDER_RIGHT, 410},
                     PRINTED,
                     Sure::YES},
        ProposalCase{"borders all round", {Kind::TEXT, 150, 1.3, 1.3, BORDERS, 411}, PRINTED, Sure::YES},
        ProposalCase{"a few lines inside borders",
                     {Kind::SPARSE, 150, 2.9, 2.9, BORDER_TOP | BORDER_LEFT, 777},
                     SPARSE_TOLERANCE,
                     Sure::ANY},
        ProposalCase{
            "a bar and a border", {Kind::TEXT, 300, 0.8, 0.8, SCANNER_BAR | BORDER_TOP, 412}, PRINTED, Sure::YES},
        ProposalCase{
            "a photo beside a neighbour's strip", {Kind::PHOTO, 300, 0.7, 0.7, NEIGHBOUR, 413}, PRINTED, Sure::YES},
        ProposalCase{"a crooked photo", {Kind::CROOKED_PHOTO, 300, 0.3, 0.3, 0, 414}, PRINTED, Sure::YES},
        ProposalCase{
            "a crooked print", {Kind::TEXT, 300, 0.3, 0.3, CROOKED_PRINT | LID_BORDER, 415}, PRINTED, Sure::ANY},
        ProposalCase{"a crooked print in columns",
                     {Kind::JUSTIFIED, 300, 6.95, 6.95, CROOKED_PRINT | LID_BORDER, 394},
                     PRINTED,
                     Sure::ANY},
        // sheared pages with verticals of their own get their shear
        ProposalCase{"a sheared table", {Kind::TABLE, 300, 1.0, 0.6, 0, 416}, PRINTED, Sure::YES},
        ProposalCase{"a sheared table on the lid", {Kind::TABLE, 150, -2.0, -1.5, LID_BORDER, 420}, PRINTED, Sure::YES},
        ProposalCase{"a sheared frame", {Kind::FRAMED, 300, 0.5, 0.9, 0, 417}, PRINTED, Sure::YES},
        ProposalCase{"sheared justified columns", {Kind::JUSTIFIED, 300, -1.0, -0.6, 0, 418}, PRINTED, Sure::YES},
        ProposalCase{"sheared justified columns below a border",
                     {Kind::JUSTIFIED, 150, 0.0, 0.4, BORDER_TOP, 419},
                     PRINTED,
                     Sure::YES}),
    [](const testing::TestParamInfo<ProposalCase>& info) { return "case" + std::to_string(info.index); });

// Pages without lines: no angle at all.
class NothingToMeasure : public testing::TestWithParam<synthetic::PageRecipe> {};

TEST_P(NothingToMeasure, GivesNoProposal) {
    const synthetic::PageRecipe& recipe = GetParam();
    SCOPED_TRACE(synthetic::kind_name(recipe.kind));
    const PageAngles angles = measure(synthetic::make_page(recipe), proposal_workers());
    EXPECT_FALSE(angles.horizontal_found) << angles.horizontal;
    EXPECT_FALSE(proposal_for(angles, 0).present);
}

INSTANTIATE_TEST_SUITE_P(Pages, NothingToMeasure,
                         testing::Values(synthetic::PageRecipe{Kind::BLANK, 150, 1.0, 1.0, NOISE | UNEVEN_LIGHT, 20},
                                         synthetic::PageRecipe{Kind::BLANK, 150, 1.0, 1.0, SHOW_THROUGH, 21},
                                         synthetic::PageRecipe{Kind::NOISE, 150, 0.0, 0.0, 0, 22},
                                         synthetic::PageRecipe{Kind::PHOTO_ONLY, 150, 0.0, 0.0, NOISE, 23}));

// The rows measured on one core equal those measured on many.
TEST(PageAngles, AreTheSameWithAndWithoutWorkers) {
    const synthetic::Picture picture = synthetic::make_page({Kind::TABLE, 150, -1.3, -0.9, NOISE, 30});
    const PageAngles alone = measure(picture, 0), shared = measure(picture, 4);
    EXPECT_EQ(alone.horizontal_found, shared.horizontal_found);
    EXPECT_EQ(alone.horizontal, shared.horizontal);
    EXPECT_EQ(alone.vertical_found, shared.vertical_found);
    EXPECT_EQ(alone.vertical, shared.vertical);
}

// Bands filled by several readers at once, each taking a buffer and then the next band, as
// the loader's readers do; stop: the readers stop after that many bands (-1: all of them).
PageAngles measure_in_bands(const synthetic::Picture& picture, int workers, int readers, int stop, bool& finished) {
    ProposalJob* job = proposal_start(picture.width, picture.height, 3, workers);
    std::atomic<int32_t> next{0};
    const int32_t bands = proposal_bands(job), band_height = proposal_band_height(job);
    std::vector<std::thread> threads;
    for (int r = 0; r < readers; ++r)
        threads.emplace_back([&] {
            for (;;) {
                uint8_t* buffer = proposal_band_buffer(job);
                const int32_t band = next.fetch_add(1);
                if (band >= bands || (stop >= 0 && band >= stop)) {
                    proposal_band_unfilled(job, buffer);
                    return;
                }
                const int32_t first = band * band_height, rows = std::min(band_height, picture.height - first);
                for (int32_t k = 0; k < rows; ++k)
                    memcpy(buffer + (size_t)k * 3 * picture.width, picture.pixels.data() + (first + k) * picture.stride,
                           3 * (size_t)picture.width);
                proposal_band_filled(job, buffer, band);
            }
        });
    for (std::thread& t : threads) t.join();
    finished = proposal_wait(job, stop >= 0 ? 0 : 60000);
    const PageAngles angles = finished ? proposal_angles(job) : PageAngles{};
    proposal_stop(job);
    return angles;
}

// Bands filled side by side, in any order of their ends, give the angles of the rows added
// in order, with and without workers and with more readers than buffers; readers that stop
// part way leave a job that stops at once, unfinished.
TEST(PageAngles, AreTheSameFromBandsFilledSideBySide) {
    const synthetic::Picture picture = synthetic::make_page({Kind::TWO_COLUMNS, 150, 0.7, 1.2, NOISE, 31});
    const PageAngles expected = measure(picture, 4);
    ASSERT_TRUE(expected.horizontal_found);
    for (int workers : {0, 1, 4})
        for (int readers : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << workers << " workers, " << readers << " readers");
            bool finished = false;
            const PageAngles got = measure_in_bands(picture, workers, readers, -1, finished);
            ASSERT_TRUE(finished);
            EXPECT_EQ(got.horizontal_found, expected.horizontal_found);
            EXPECT_EQ(got.horizontal, expected.horizontal);
            EXPECT_EQ(got.vertical_found, expected.vertical_found);
            EXPECT_EQ(got.vertical, expected.vertical);
            measure_in_bands(picture, workers, readers, 5, finished);
            EXPECT_FALSE(finished);
        }
}

// The proposal in the review's terms, the calibration taken into account.
TEST(ProposalFor, TurnsMeasuredAnglesIntoRotationAndTilt) {
    struct Case {
        PageAngles angles;
        double calibration, rotation, tilt;
        bool present;
    } cases[] = {
        {{false, 0, false, 0}, 0, 0, 0, false},      {{false, 0, true, 1}, 0, 0, 0, false},
        {{true, 1.5, false, 0}, 0, 1.5, 0, true},    {{true, 1.5, false, 0}, -0.35, 1.85, 0, true},
        {{true, 1.5, true, 1.0}, 0, 1.0, 0.5, true}, {{true, -2.0, true, -1.0}, 0.2, -1.0, -1.2, true},
    };
    for (const Case& c : cases) {
        const Proposal p = proposal_for(c.angles, c.calibration);
        EXPECT_EQ(p.present, c.present);
        EXPECT_NEAR(p.rotation, c.rotation, 1e-12);
        EXPECT_NEAR(p.tilt, c.tilt, 0.005);  // tilt = atan(tan h - tan(v + calibration))
        // Exactly: the top strip's slope along the horizontals.
        if (p.present) {
            const double r = RADIANS_PER_DEGREE;
            EXPECT_NEAR(std::tan((p.rotation + c.calibration) * r) + std::tan(p.tilt * r),
                        std::tan(c.angles.horizontal * r), 1e-12);
        }
    }
}

// A page turned and sheared, rendered with its proposal (and a calibration tilt), comes out
// straight both ways: measured again, both angles are 0.
class StraightenedCopy : public testing::TestWithParam<std::tuple<double, double, double>> {};

TEST_P(StraightenedCopy, IsStraightBothWays) {
    const double horizontal = std::get<0>(GetParam()), vertical = std::get<1>(GetParam());
    const double calibration = std::get<2>(GetParam());
    const synthetic::Picture picture = synthetic::make_page({Kind::TABLE, 150, horizontal, vertical, 0, 40});
    const PageAngles angles = measure(picture, proposal_workers());
    ASSERT_TRUE(angles.horizontal_found && angles.vertical_found);
    const Proposal proposal = proposal_for(angles, calibration);

    const RenderSource source{picture.pixels.data(), picture.width, picture.height, picture.stride};
    const RowJob job = row_job(source, proposal.rotation, proposal.tilt, calibration);
    std::vector<uint8_t> out(picture.pixels.size(), 0);
    double x = job.start_x, y = job.start_y;
    for (int32_t j = 0; j < picture.height; ++j) {
        render_row(source, x, y, job.step_x, job.step_y, out.data() + j * picture.stride);
        x += job.row_step_x;
        y += job.row_step_y;
    }
    const PageAngles after = measure_page(out.data(), picture.width, picture.height, picture.stride, 3, 4);
    ASSERT_TRUE(after.horizontal_found && after.vertical_found);
    EXPECT_NEAR(after.horizontal, 0, 0.03);
    EXPECT_NEAR(after.vertical, 0, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Angles, StraightenedCopy,
                         testing::Values(std::make_tuple(2.0, 1.2, 0.0), std::make_tuple(-3.5, -2.6, 0.0),
                                         std::make_tuple(1.0, 1.0, -0.4), std::make_tuple(-0.7, 0.2, 0.3)));

}  // namespace
