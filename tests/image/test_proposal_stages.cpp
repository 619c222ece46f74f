// The proposal's stages one at a time, on small fixtures made here: the paper and the scanner's
// dark runs, the ink counted into the lanes, the slope search, the verticals' edges and their
// judgement, and the decision's confidence and doubt.
#include "image/proposal/proposal.h"
#include "image/proposal/stages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using namespace stages;

// Lanes of count x length counts held by the fixture, centred evenly about 0 at pitch apart.
struct LaneFixture {
    std::vector<uint16_t> counts;
    Lanes lanes;
    LaneFixture(int32_t count, int32_t length, double pitch, int32_t full, uint16_t fill = 0)
        : counts((size_t)count * length, fill), lanes{nullptr, count, length, {}, {}} {
        lanes.data = counts.data();
        for (int32_t k = 0; k < count; ++k) {
            lanes.centre.push_back((k - (count - 1) / 2.0) * pitch);
            lanes.full.push_back(full);
        }
    }
    uint16_t* lane(int32_t k) { return counts.data() + (size_t)k * lanes.length; }
};

const std::atomic<bool> NOT_CANCELLED{false};

// --- 1. Page and border mask ---

TEST(PageMask, PaperIsTheBrightTenthOfATileAndDarkTilesTakeTheirNeighbours) {
    // Two tiles of 64 columns, 4 rows of grey: the first paper at 230 with a tenth of its pixels
    // darker, the second all at 40 (a lid border).
    const int32_t width = 128, rows = 4;
    std::vector<uint8_t> grey((size_t)width * rows, 230);
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t x = 0; x < width; ++x) {
            if (x >= 64) grey[(size_t)r * width + x] = 40;
            else if (x % 10 == 0) grey[(size_t)r * width + x] = 60;
        }
    int32_t brightness[2] = {};
    tile_paper(Rows{grey.data(), rows, width, width, 1}, 64, 2, brightness, in_turn);
    EXPECT_NEAR(brightness[0], 3 * 230, 24);
    EXPECT_NEAR(brightness[1], 3 * 40, 24);
    std::vector<double> paper;
    band_paper(brightness, 2, paper);
    ASSERT_EQ(paper.size(), 2u);
    EXPECT_EQ(paper[1], brightness[0]);  // the border takes the paper beside it
    const int32_t none[2] = {3 * 30, 3 * 50};
    band_paper(none, 2, paper);
    EXPECT_EQ(paper[0], COMMON_PAPER);
}

TEST(PageMask, DarkRunsSquareToThePictureAreLeftOutAndPaperEdgesKeptForTheVerticals) {
    struct Case {
        const char* what;
        double move;  // the run's end moves by this many positions over the lanes
        bool keep_paper_edges;
        int left_out;
    } cases[] = {
        {"a scanner border, square", 0, true, 1},
        {"a paper edge, slanted", 6, true, 0},
        {"a paper edge for the horizontals", 6, false, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        LaneFixture f(16, 400, 20, 10);
        for (int32_t k = 0; k < 16; ++k) {
            const int32_t end = 30 + (int32_t)std::lround(c.move * k / 15.0);
            for (int32_t x = 0; x < end; ++x) f.lane(k)[x] = 10;
            f.lane(k)[200] = 5;  // a feature of the page, left alone
        }
        EXPECT_EQ(leave_out_dark_runs(f.lanes, 8, c.keep_paper_edges), c.left_out);
        for (int32_t k = 0; k < 16; ++k) {
            EXPECT_EQ(f.lane(k)[200], 5);
            if (c.left_out) {
                EXPECT_EQ(f.lane(k)[0], f.lane(k)[45]) << k;  // flat: no edge left
            } else {
                EXPECT_EQ(f.lane(k)[0], 10) << k;
            }
        }
    }
}

TEST(PageMask, SideRunsReachPastAGapIntoABarBesideTheBorder) {
    std::vector<uint16_t> counts(100, 0);
    for (int32_t x = 0; x < 10; ++x) counts[x] = 20;    // border
    for (int32_t x = 13; x < 16; ++x) counts[x] = 20;   // bar after a gap of 3
    for (int32_t x = 95; x < 100; ++x) counts[x] = 19;  // the other side
    int32_t left = 0, right = 0;
    double left_at = 0, right_at = 0;
    side_runs(counts.data(), 100, 20, 5, 3, left, right, left_at, right_at);
    EXPECT_EQ(left, 16);
    EXPECT_EQ(right, 95);
    EXPECT_DOUBLE_EQ(left_at, 16);
}

// --- 2. Line features ---

TEST(LineFeatures, InkIsCountedIntoTheRowAndColumnProfiles) {
    // 96 x 6 grey on paper at 220: a dark column at x = 10 and a dark row (file row 2).
    const int32_t width = 96, rows = 6, height = 6;
    std::vector<uint8_t> grey((size_t)width * rows, 220);
    for (int32_t r = 0; r < rows; ++r) grey[(size_t)r * width + 10] = 30;
    for (int32_t x = 0; x < width; ++x) grey[(size_t)2 * width + x] = 30;
    const std::vector<double> paper(2, 3 * 220);
    const BandPaper band{&paper, nullptr, nullptr, 2.5, 0, 0};
    const int32_t lane_width = 32, lanes = 3;
    std::vector<uint16_t> row_profiles((size_t)lanes * height, 0xffff), columns(width, 0xffff);
    count_band_ink(Rows{grey.data(), rows, width, width, 1}, 0, height, 64, 2, band, lane_width, lanes,
                   row_profiles.data(), columns.data(), in_turn);
    EXPECT_EQ(columns[10], rows);
    EXPECT_EQ(columns[11], 1);  // the dark row only
    // Screen row of file row 2 is height - 1 - 2 = 3: every pixel of every lane.
    EXPECT_EQ(row_profiles[0 * height + 3], lane_width);
    EXPECT_EQ(row_profiles[2 * height + 3], lane_width);
    EXPECT_EQ(row_profiles[0 * height + 0], 1);  // the dark column lies in lane 0
    EXPECT_EQ(row_profiles[1 * height + 0], 0);
}

// --- 3. The slope search ---

// Lanes whose features (bars a few positions wide) lie at p + c * slope.
LaneFixture sloped_lanes(double slope, uint32_t seed) {
    LaneFixture f(48, 1200, 16, 16);
    uint32_t state = seed;
    auto next = [&] { return state = state * 1664525u + 1013904223u; };
    std::vector<double> starts;
    for (double p = 40; p < 1150; p += 30 + (next() >> 28)) starts.push_back(p);
    for (int32_t k = 0; k < 48; ++k)
        for (double p : starts) {
            // Eight positions of ink from at, the two ends shaded by where the bar falls.
            const double at = p + f.lanes.centre[k] * slope;
            const int32_t first = (int32_t)std::floor(at);
            const double part = at - first;
            for (int32_t t = first; t <= first + 8; ++t) {
                if (t < 0 || t >= 1200) continue;
                const double ink = t == first ? 1 - part : t == first + 8 ? part : 1;
                f.lane(k)[t] = (uint16_t)std::lround(16 * ink);
            }
        }
    return f;
}

TEST(SlopeSearch, FindsTheSlopeTheLanesShare) {
    for (double degrees : {-5.5, -0.7, 0.0, 0.31, 3.9}) {
        SCOPED_TRACE(degrees);
        LaneFixture f = sloped_lanes(std::tan(degrees * RADIANS), 7);
        const double most = std::tan(8 * RADIANS);
        const SlopeFit fit = find_slope(f.lanes, SearchSettings{1024, 3, 10, 0.02, -most, most}, in_turn,
                                        NOT_CANCELLED);
        ASSERT_TRUE(fit.found);
        EXPECT_NEAR(std::atan(fit.slope) / RADIANS, degrees, 0.01);
        EXPECT_GT(fit.peak, 12);
        EXPECT_GT(fit.agreeing, 0.9);
    }
}

TEST(SlopeSearch, FindsNothingInLanesWithoutSharedFeatures) {
    LaneFixture f(48, 1200, 16, 16);
    uint32_t state = 3;
    for (uint16_t& v : f.counts) v = (uint16_t)((state = state * 1664525u + 1013904223u) >> 28);
    const double most = std::tan(8 * RADIANS);
    EXPECT_FALSE(find_slope(f.lanes, SearchSettings{1024, 3, 10, 0.02, -most, most}, in_turn, NOT_CANCELLED).found);
}

// --- 4. The verticals ---

// Column lanes (bands down a picture 1280 rows high) with thin rules at the given angles and
// positions, and optionally a dark block from one position to the lanes' end.
LaneFixture column_fixture(const std::vector<std::pair<double, double>>& rules, double block_from = -1,
                           double block_angle = 0) {
    LaneFixture f(32, 1000, 40, 40);
    for (int32_t k = 0; k < 32; ++k) {
        const double c = f.lanes.centre[k];
        for (const auto& rule : rules) {
            const double at = rule.first + c * std::tan(rule.second * RADIANS);
            const int32_t x = (int32_t)std::floor(at);
            const double part = at - x;
            // Three columns wide, the ends shaded by where the rule falls.
            f.lane(k)[x] = (uint16_t)std::lround(40 * (1 - part));
            f.lane(k)[x + 1] = 40;
            f.lane(k)[x + 2] = 40;
            f.lane(k)[x + 3] = (uint16_t)std::lround(40 * part);
        }
        if (block_from >= 0)
            for (int32_t x = (int32_t)std::lround(block_from + c * std::tan(block_angle * RADIANS)); x < 1000; ++x)
                f.lane(k)[x] = 38;
    }
    return f;
}

TEST(Verticals, FollowsEachLongEdgeAndTellsRulesFromBlocks) {
    LaneFixture f = column_fixture({{200, 0.5}, {500, 0.5}}, 800, 1.5);
    const std::vector<VerticalEdge> edges = vertical_edges(f.lanes, 0.0, SlopeFit{}, in_turn);
    int rules = 0, blocks = 0;
    for (const VerticalEdge& e : edges) {
        if (e.coverage < 0.5) continue;
        if (e.kind == EdgeKind::CONTENT) {
            ++rules;
            EXPECT_NEAR(e.angle, 0.5, 0.02);
            EXPECT_LT(e.scatter, 0.5);
        } else {
            ++blocks;
            EXPECT_NEAR(e.angle, 1.5, 0.05);
        }
    }
    EXPECT_EQ(rules, 4);  // each rule's two sides
    EXPECT_GE(blocks, 1);
}

TEST(Verticals, AreJudgedByTheirAgreeingEdges) {
    auto edge = [](double position, double angle, EdgeKind kind, int dark_side = 1, double coverage = 0.8) {
        return VerticalEdge{position, angle, coverage, 0.8, 0.3, kind, dark_side};
    };
    const EdgeKind C = EdgeKind::CONTENT, P = EdgeKind::PAPER, B = EdgeKind::BLOCK;
    struct Case {
        const char* what;
        std::vector<VerticalEdge> edges;
        VerticalEvidence evidence;
        double angle;
        bool leaning;
    } cases[] = {
        {"nothing", {}, VerticalEvidence::NONE, 0, false},
        {"two rules", {edge(100, 0.6, C), edge(300, 0.61, C)}, VerticalEvidence::FOUND, 0.605, true},
        {"one margin alone", {edge(100, 0.6, C)}, VerticalEvidence::WEAK, 0, true},
        {"one margin along the horizontals", {edge(100, 0.02, C)}, VerticalEvidence::WEAK, 0, false},
        {"a photo's two sides", {edge(100, 0.6, B), edge(300, 0.6, B, -1)}, VerticalEvidence::NONE, 0, false},
        {"one dark margin", {edge(20, 0.6, P, -1)}, VerticalEvidence::WEAK, 0, true},
        {"a margin beside a paper edge", {edge(20, 0.6, P, -1), edge(100, 0.6, C)}, VerticalEvidence::FOUND, 0.6, true},
        {"both paper edges", {edge(20, 0.6, P, -1), edge(980, 0.6, P, 1)}, VerticalEvidence::FOUND, 0.6, true},
        // The page's own margin disagrees with the paper's edges: no shear, and a doubt.
        {"paper edges against the print",
         {edge(20, 0.6, P, -1), edge(980, 0.6, P, 1), edge(100, 0.0, C)},
         VerticalEvidence::CONTRADICTED,
         0,
         true},
        {"rules against a crooked paper",
         {edge(20, 0.6, P, -1), edge(980, 0.6, P, 1), edge(100, 0.0, C), edge(300, 0.0, C)},
         VerticalEvidence::FOUND,
         0.0,
         true},
        {"rules against a long edge",
         {edge(100, 0.6, C), edge(300, 0.6, C), edge(500, 0.3, C)},
         VerticalEvidence::CONTRADICTED,
         0,
         true},
        {"a table's rules beside a cell's ragged edge",
         {edge(100, 0.6, C), edge(200, 0.6, C), edge(300, 0.6, C), edge(400, 0.61, C), edge(500, 0.3, C)},
         VerticalEvidence::FOUND,
         0.602,
         true},
        {"rules beside a short one",
         {edge(100, 0.6, C), edge(300, 0.6, C), edge(500, 0.3, C, 1, 0.4)},
         VerticalEvidence::FOUND,
         0.6,
         true},
        {"beyond the largest shear", {edge(100, 2.5, C), edge(300, 2.5, C)}, VerticalEvidence::NONE, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const VerticalEstimate v = judge_verticals(c.edges, 0.0, SlopeFit{});
        EXPECT_EQ((int)v.evidence, (int)c.evidence);
        if (c.evidence == VerticalEvidence::FOUND) {
            EXPECT_NEAR(v.angle, c.angle, 0.003);
        }
        EXPECT_EQ(v.leaning, c.leaning);
    }
    // Where the paper's top shows, its side edges are taken against it: a print crooked on
    // its paper is no shear.
    const VerticalEstimate crooked = judge_verticals({edge(20, 0.6, P, -1), edge(980, 0.6, P, 1)}, 0.0, SlopeFit{},
                                                     0.6);
    EXPECT_EQ((int)crooked.evidence, (int)VerticalEvidence::FOUND);
    EXPECT_NEAR(crooked.angle, 0.0, 1e-9);
    // The search's slope gives the angle when it lies in the group.
    SlopeFit search;
    search.found = true;
    search.slope = std::tan(0.6012 * RADIANS);
    EXPECT_NEAR(judge_verticals({edge(100, 0.6, C), edge(300, 0.61, C)}, 0.0, search).angle, 0.6012, 1e-9);
}

// --- 5. The decision ---

TEST(Decision, ConfidenceAndDoubtFollowTheMeasurement) {
    auto angles = [](double peak, double error, double agreeing, int evidence, bool leaning) {
        PageAngles a{true, 1.0, false, 0};
        a.horizontal_peak = peak;
        a.horizontal_error = error;
        a.horizontal_agreeing = agreeing;
        a.vertical_evidence = evidence;
        a.vertical_leaning = leaning;
        return a;
    };
    struct Case {
        const char* what;
        PageAngles angles;
        bool sure;
        std::string doubt;
    } cases[] = {
        {"printed lines", angles(40, 0.002, 0.9, VERTICALS_NONE, false), true, ""},
        {"nothing found", PageAngles{false, 0, false, 0}, false, "keine Linien gefunden"},
        {"a few lines", angles(5, 0.004, 0.9, VERTICALS_NONE, false), false, "wenige Linien"},
        {"parts that disagree", angles(40, 0.015, 0.4, VERTICALS_NONE, false), false, "Linien uneinig"},
        {"verticals that disagree", angles(40, 0.002, 0.9, VERTICALS_CONTRADICTED, false), false, "Kippen unsicher"},
        {"an edge leaning alone", angles(40, 0.002, 0.9, VERTICALS_WEAK, true), false, "Kippen unsicher"},
        {"one straight margin", angles(40, 0.002, 0.9, VERTICALS_WEAK, false), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Proposal p = proposal_for(c.angles, 0);
        EXPECT_EQ(p.confidence >= PROPOSAL_SURE, c.sure) << p.confidence;
        EXPECT_EQ(std::string(p.doubt), c.doubt);
        EXPECT_GE(p.confidence, 0);
        EXPECT_LE(p.confidence, 1);
    }
}

TEST(Decision, DoubtfulHorizontalsMakeNoShearAgainstSureVerticals) {
    PageAngles a{true, 2.65, true, 2.9};
    a.horizontal_peak = 6;  // handwriting
    const Proposal doubtful = proposal_for(a, 0);
    EXPECT_TRUE(doubtful.present);
    EXPECT_DOUBLE_EQ(doubtful.rotation, 2.9);
    EXPECT_DOUBLE_EQ(doubtful.tilt, 0);
    a.horizontal_peak = 40;
    const Proposal sure = proposal_for(a, 0);
    EXPECT_DOUBLE_EQ(sure.rotation, 2.9);
    EXPECT_NEAR(sure.tilt, -0.25, 0.001);
}

}  // namespace
