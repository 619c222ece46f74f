// The angle proposal in the review: measured by the real loader, V sets it through the window
// procedure, Home returns to 0 / 0, Proposal=1 opens a picture at it, and a page without lines
// has none.

#include "harness.h"

#include "image/proposal.h"
#include "tests/image/synthetic_page.h"

#include <cmath>

using namespace harness;

namespace {

class ReviewProposal : public ReviewWindowTest {
protected:
    void SetUp() override {
        headless::use();
        headless::reset();
        headless::set_work_area(RECT{0, 0, 1900, 1000});
        shell_state() = ShellState{};
        proposal_state().open_at_proposal = false;
        open_main_window("ZeilgradProposalTest");
    }
    void TearDown() override {
        ReviewWindowTest::TearDown();
        proposal_state().open_at_proposal = false;
    }

    // A generated page written as a BMP, loaded and shown as the driver does.
    void open(const synthetic::PageRecipe& recipe) {
        const synthetic::Picture page = synthetic::make_page(recipe);
        std::vector<uint8_t> bytes(54, 0);
        bytes[0] = 'B';
        bytes[1] = 'M';
        bytes[10] = 54;
        bytes[14] = 40;
        memcpy(&bytes[18], &page.width, 4);
        memcpy(&bytes[22], &page.height, 4);
        bytes[26] = 1;
        bytes[28] = 24;
        bytes.insert(bytes.end(), page.pixels.begin(), page.pixels.end());
        const uint32_t size = (uint32_t)bytes.size();
        memcpy(&bytes[2], &size, 4);
        name = dir.file("seite.bmp");
        FILE* out = fopen(name.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        ASSERT_EQ(fclose(out), 0);
        load_and_show();
    }
    static double rounded(double value) { return floor(value * 10000 + 0.5) * 0.0001; }
};

TEST_F(ReviewProposal, VSetsTheProposalAndHomeReturnsToZero) {
    shell_state().calibration_tilt = -0.35;
    open({synthetic::Kind::TABLE, 150, 1.8, 1.1, synthetic::NOISE, 3});
    ASSERT_TRUE(proposal_state().current_proposal.present);
    // The page's angles, straightened under the calibration tilt.
    EXPECT_NEAR(proposal_state().current_proposal.rotation, 1.1, 0.05);
    EXPECT_NEAR(std::tan((proposal_state().current_proposal.rotation + shell_state().calibration_tilt) * RADIANS_PER_DEGREE) +
                    std::tan(proposal_state().current_proposal.tilt * RADIANS_PER_DEGREE),
                std::tan(1.8 * RADIANS_PER_DEGREE), 0.0005);
    // Opened at 0 / 0; the centre stays through V and Home.
    EXPECT_EQ(review_view().view_state.rotation, 0);
    EXPECT_EQ(review_view().view_state.tilt, 0);
    key(VK_RIGHT);
    const int32_t centre_x = review_view().view_state.centre_x, centre_y = review_view().view_state.centre_y;
    key('S');
    key('V');
    EXPECT_EQ(review_view().view_state.rotation, rounded(proposal_state().current_proposal.rotation));
    EXPECT_EQ(review_view().view_state.tilt, rounded(proposal_state().current_proposal.tilt));
    EXPECT_EQ(review_view().view_state.centre_x, centre_x);
    EXPECT_EQ(review_view().view_state.centre_y, centre_y);
    key(VK_HOME);
    EXPECT_EQ(review_view().view_state.rotation, 0);
    EXPECT_EQ(review_view().view_state.tilt, 0);
}

TEST_F(ReviewProposal, TheSettingOpensAPictureAtItsProposal) {
    proposal_state().open_at_proposal = true;
    open({synthetic::Kind::TEXT, 150, -2.4, -2.4, synthetic::LID_BORDER, 4});
    ASSERT_TRUE(proposal_state().current_proposal.present);
    EXPECT_NEAR(review_view().view_state.rotation, -2.4, 0.05);
    EXPECT_EQ(review_view().view_state.rotation, rounded(proposal_state().current_proposal.rotation));
    EXPECT_EQ(review_view().view_state.tilt, rounded(proposal_state().current_proposal.tilt));
}

TEST_F(ReviewProposal, WithoutAProposalVChangesNothing) {
    proposal_state().open_at_proposal = true;
    open({synthetic::Kind::BLANK, 150, 1.0, 1.0, synthetic::NOISE | synthetic::UNEVEN_LIGHT, 5});
    EXPECT_FALSE(proposal_state().current_proposal.present);
    EXPECT_EQ(review_view().view_state.rotation, 0);
    key('S');
    const double turned = review_view().view_state.rotation;
    key('V');
    EXPECT_EQ(review_view().view_state.rotation, turned);
    EXPECT_EQ(review_view().view_state.tilt, 0);
}

}  // namespace
