// The angle proposal in the review: measured by the real loader, V sets it through the window
// procedure, Home returns to 0 / 0, Proposal=1 opens a picture at it, and a page without lines
// has none.

#include "harness.h"

#include "image/codec/picture.h"
#include "image/proposal/proposal.h"
#include "tests/image/synthetic_page.h"

#include <turbojpeg.h>

#include <cmath>

using namespace harness;

namespace {

class ReviewProposal : public ReviewWindowTest {
protected:
    void SetUp() override { open_wide_window("ZeilgradProposalTest"); }
    void TearDown() override { ReviewWindowTest::TearDown(); }

    // A generated page written as a BMP, loaded and shown as the driver does.
    void open(const synthetic::PageRecipe& recipe) {
        const synthetic::Picture page = synthetic::make_page(recipe);
        name = dir.file("seite.bmp");
        write_bytes(name, bmp_of(page));
        load_and_show();
    }
    static double rounded(double value) { return floor(value * 10000 + 0.5) * 0.0001; }
};

TEST_F(ReviewProposal, VSetsTheProposalAndHomeReturnsToZero) {
    session.view.calibration_tilt = -0.35;
    open({synthetic::Kind::TABLE, 150, 1.8, 1.1, synthetic::NOISE, 3});
    ASSERT_TRUE(session.view.proposal.present);
    // The page's angles, straightened under the calibration tilt.
    EXPECT_NEAR(session.view.proposal.rotation, 1.1, 0.05);
    EXPECT_NEAR(std::tan((session.view.proposal.rotation + session.view.calibration_tilt) * RADIANS_PER_DEGREE) +
                    std::tan(session.view.proposal.tilt * RADIANS_PER_DEGREE),
                std::tan(1.8 * RADIANS_PER_DEGREE), 0.0005);
    // Opened at 0 / 0; the centre stays through V and Home.
    EXPECT_EQ(session.view.view_state.rotation, 0);
    EXPECT_EQ(session.view.view_state.tilt, 0);
    key(VK_RIGHT);
    const int32_t centre_x = session.view.view_state.centre_x, centre_y = session.view.view_state.centre_y;
    key('S');
    key('V');
    EXPECT_EQ(session.view.view_state.rotation, rounded(session.view.proposal.rotation));
    EXPECT_EQ(session.view.view_state.tilt, rounded(session.view.proposal.tilt));
    EXPECT_EQ(session.view.view_state.centre_x, centre_x);
    EXPECT_EQ(session.view.view_state.centre_y, centre_y);
    key(VK_HOME);
    EXPECT_EQ(session.view.view_state.rotation, 0);
    EXPECT_EQ(session.view.view_state.tilt, 0);
}

TEST_F(ReviewProposal, TheSettingOpensAPictureAtItsProposal) {
    session.view.open_at_proposal = true;
    open({synthetic::Kind::TEXT, 150, -2.4, -2.4, synthetic::LID_BORDER, 4});
    ASSERT_TRUE(session.view.proposal.present);
    EXPECT_NEAR(session.view.view_state.rotation, -2.4, 0.05);
    EXPECT_EQ(session.view.view_state.rotation, rounded(session.view.proposal.rotation));
    EXPECT_EQ(session.view.view_state.tilt, rounded(session.view.proposal.tilt));
}

TEST_F(ReviewProposal, WithoutAProposalVChangesNothing) {
    session.view.open_at_proposal = true;
    open({synthetic::Kind::BLANK, 150, 1.0, 1.0, synthetic::NOISE | synthetic::UNEVEN_LIGHT, 5});
    EXPECT_FALSE(session.view.proposal.present);
    EXPECT_EQ(session.view.view_state.rotation, 0);
    key('S');
    const double turned = session.view.view_state.rotation;
    key('V');
    EXPECT_EQ(session.view.view_state.rotation, turned);
    EXPECT_EQ(session.view.view_state.tilt, 0);
}

// A JPEG page much larger than its preview is shown first from its scaled decode, without a
// proposal; refined, it has the reductions of the same pixels as a 24-bit BMP and their
// proposal, and opens at it as its angles are untouched.
TEST_F(ReviewProposal, AJpegShownScaledGetsItsFullPixelsAndItsProposal) {
    session.view.open_at_proposal = true;
    const synthetic::Picture page = synthetic::make_page(
        {synthetic::Kind::TEXT, 200, -2.4, -2.4, synthetic::LID_BORDER, 4});
    name = dir.file("seite.jpg");
    ASSERT_NO_FATAL_FAILURE(write_bytes(name, jpeg_of(page)));

    // The reference: the JPEG's decoded pixels as a 24-bit BMP, through the plain path.
    Picture decoded;
    char message[512];
    ASSERT_EQ(read_picture_file(name.c_str(), decoded, message, sizeof message), PictureRead::READ) << message;
    synthetic::Picture same;
    same.width = decoded.width;
    same.height = decoded.height;
    same.stride = (3 * (int64_t)decoded.width + 3) & ~(int64_t)3;
    same.pixels.assign((size_t)(same.stride * same.height), 0);
    for (int32_t r = 0; r < decoded.height; ++r) picture_bgr_row(decoded, r, same.pixels.data() + r * same.stride);
    release_picture(decoded);
    const std::string reference = dir.file("referenz.bmp");
    write_bytes(reference, bmp_of(same));
    load_preview(session.view.load, reference.c_str(), session.view.calibration_tilt);
    PreviewImage want = session.view.load.loading_preview;
    session.view.load.loading_preview = PreviewImage{};
    const Proposal want_proposal = session.view.load.loading_proposal;
    ASSERT_TRUE(want_proposal.present);

    load_preview(session.view.load, name.c_str(), session.view.calibration_tilt);
    ASSERT_TRUE(session.view.load.loading_preview.provisional);
    EXPECT_FALSE(session.view.load.loading_proposal.present);
    show_preview(session.view, name.c_str());
    dispatch_pending_messages();
    EXPECT_FALSE(session.view.proposal.present);
    EXPECT_EQ(session.view.view_state.rotation, 0);

    refine_preview(session.view, name.c_str());
    dispatch_pending_messages();
    EXPECT_FALSE(session.view.picture.provisional);
    EXPECT_EQ(session.view.load.loading_preview.width_reduced, nullptr);
    ASSERT_EQ(session.view.picture.source_width, want.source_width);
    ASSERT_EQ(session.view.picture.source_height, want.source_height);
    ASSERT_EQ(session.view.picture.preview_width, want.preview_width);
    ASSERT_EQ(session.view.picture.preview_height, want.preview_height);
    int differing_rows = 0;
    for (int64_t r = 0; r < want.source_height; ++r)
        differing_rows += memcmp(session.view.picture.width_reduced + r * want.preview_stride,
                                 want.width_reduced + r * want.preview_stride, 3 * (size_t)want.preview_width) != 0;
    EXPECT_EQ(differing_rows, 0);
    EXPECT_EQ(memcmp(session.view.picture.height_reduced, want.height_reduced,
                     (size_t)want.preview_height * 3 * (size_t)want.source_width),
              0);
    ASSERT_TRUE(session.view.proposal.present);
    EXPECT_EQ(session.view.proposal.rotation, want_proposal.rotation);
    EXPECT_EQ(session.view.proposal.tilt, want_proposal.tilt);
    EXPECT_NEAR(session.view.view_state.rotation, -2.4, 0.05);
    EXPECT_EQ(session.view.view_state.rotation, rounded(session.view.proposal.rotation));
    EXPECT_EQ(session.view.view_state.tilt, rounded(session.view.proposal.tilt));
    release_preview(want);
}

}  // namespace
