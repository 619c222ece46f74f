// The batch mode measures a picture file to the same proposal as the review's load of it, bit
// for bit, whatever its format, calibration and number of threads.

#include "harness.h"

#include "image/codec/picture.h"
#include "image/load/file_proposal.h"
#include "image/proposal/proposal.h"
#include "tests/image/synthetic_page.h"

#include <turbojpeg.h>

#include <fcntl.h>
#include <unistd.h>

using namespace harness;

namespace {

// Measures generated pages along two paths and demands identical proposals. One path goes through
// the session: the file is loaded whole, shown, and the proposal read from the view; the other
// hands an open descriptor to measure_picture_file and needs no window. Both take the path from
// name and the calibration from session.view, so a test sets these and writes the file before
// calling either. A second test feeds damaged files to the descriptor path alone.
class BatchAngles : public ReviewWindowTest {
protected:
    void SetUp() override { open_wide_window("ZeilgradBatchAnglesTest"); }

    // The review's proposal of the file: loaded whole and shown as the driver does.
    Proposal reviewed() {
        load_full_preview(session.view.load, name.c_str(), session.view.calibration_tilt);
        EXPECT_NE(session.view.load.loading_preview.width_reduced, nullptr);
        show_preview(session.view, name.c_str());
        settle();
        // Copied out before the picture is released, so the result outlives the review and the
        // next case starts without this page.
        const Proposal proposal = session.view.proposal;
        release_preview(session.view.picture);
        return proposal;
    }

    // Opens the file afresh on each call, so every worker count reads it from the start; message
    // is printed only if the measurement does not succeed.
    Proposal measured(int workers) {
        const int file = open(name.c_str(), O_RDONLY);
        EXPECT_GE(file, 0);
        Proposal proposal;
        char message[512];
        EXPECT_EQ(measure_picture_file(file, session.view.calibration_tilt, workers, nullptr, proposal, message,
                                       sizeof message),
                  FileMeasure::MEASURED)
            << message;
        close(file);
        return proposal;
    }
};

struct Case {
    const char* file;
    synthetic::PageRecipe recipe;
    double calibration;
};

TEST_F(BatchAngles, TheBatchMeasuresWhatTheReviewProposes) {
    const Case cases[] = {
        {"text.bmp", {synthetic::Kind::TEXT, 150, 1.3, 1.1, synthetic::NOISE, 7}, 0},
        {"table.bmp", {synthetic::Kind::TABLE, 150, -0.8, -0.4, synthetic::LID_BORDER, 8}, -0.35},
        {"columns.jpg", {synthetic::Kind::TWO_COLUMNS, 150, 2.2, 2.2, synthetic::BLUR, 9}, 0.2},
        {"blank.bmp", {synthetic::Kind::BLANK, 100, 0, 0, synthetic::NOISE, 10}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        session.view.calibration_tilt = c.calibration;
        const synthetic::Picture page = synthetic::make_page(c.recipe);
        name = dir.file(c.file);
        // The file name picks the encoder: columns.jpg is written as a JPEG, the other three as
        // BMPs.
        write_bytes(name, strstr(c.file, ".jpg") != nullptr ? jpeg_of(page) : bmp_of(page));
        const Proposal want = reviewed();
        for (int workers : {1, 3}) {
            const Proposal got = measured(workers);
            EXPECT_EQ(got.present, want.present);
            // Exact comparison of the numbers, with no tolerance: a last-bit difference between
            // one and three workers fails.
            EXPECT_EQ(got.rotation, want.rotation);
            EXPECT_EQ(got.tilt, want.tilt);
            EXPECT_EQ(got.confidence, want.confidence);
            EXPECT_STREQ(got.doubt, want.doubt);
        }
        // Two absent proposals would also agree, so pages with content must yield one; for the
        // blank page agreement is enough.
        if (c.recipe.kind != synthetic::Kind::BLANK) {
            EXPECT_TRUE(want.present);
        }
    }
}

// A file that is no picture fails with the reader's words; one cut short of its rows too.
TEST_F(BatchAngles, ADamagedFileFailsSayingWhy) {
    const synthetic::Picture page = synthetic::make_page({synthetic::Kind::TEXT, 100, 1, 1, 0, 11});
    std::vector<uint8_t> cut = bmp_of(page);
    // The header survives and still states the full height, but about half of the rows are gone.
    cut.resize(cut.size() / 2);
    // The PNG signature followed by two bytes, too few for even a chunk's length field.
    const std::vector<uint8_t> not_png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0};
    const std::pair<const char*, const std::vector<uint8_t>*> files[] = {{"cut.bmp", &cut}, {"bad.png", &not_png}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.first);
        name = dir.file(f.first);
        write_bytes(name, *f.second);
        const int file = open(name.c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        Proposal proposal;
        char message[512];
        EXPECT_EQ(measure_picture_file(file, 0, 1, nullptr, proposal, message, sizeof message), FileMeasure::FAILED);
        EXPECT_NE(message[0], 0);
        EXPECT_FALSE(proposal.present);
        close(file);
    }
}

}  // namespace
