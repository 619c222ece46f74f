// The BMP loader: layout, both reductions, the header rules, short files, closing the window
// during a load and the proposal begun ahead of a load.
#include "image/codec/picture.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/shell.h"
#include "report/verify.h"
#include "image_files.h"
#include "synthetic_page.h"

#include <csetjmp>
#include <functional>
#include <cstdio>
#include <regex>
#include <fcntl.h>
#include <sys/stat.h>

using namespace image_test;

namespace {

class Loader : public ImageTest {
protected:
    // Work area and frame metrics (none) that leave exactly this room for the preview.
    static void set_available(int width, int height) {
        headless::set_metrics(0, 0, 0);
        for (int usable = height; usable < 3 * height + 100; ++usable) {
            const int strip = usable / 8 > 80 ? usable / 8 : 80;
            if (usable - strip - 2 == height) {
                headless::set_work_area(RECT{0, 0, width + strip + 2, usable});
                return;
            }
        }
        FAIL() << "no work area leaves " << height << " rows";
    }

    std::string write(const Bmp& bmp, const std::string& name = "picture.bmp") {
        std::string path = dir.file(name);
        write_file(path, bmp.bytes);
        return path;
    }
};

// ---------------------------------------------------------------- layout

struct LayoutCase {
    RECT area;
    int caption, dlgframe;
    int width, height;
    int strip, preview_width, preview_height, window_width, window_height;
};

class LoaderLayout : public Loader, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(LoaderLayout, SizesFollowTheWorkAreaAndFrame) {
    const LayoutCase& c = GetParam();
    headless::set_work_area(c.area);
    headless::set_metrics(c.caption, c.dlgframe, c.dlgframe);
    load_preview(load, write(make_bmp(c.width, c.height, pattern)).c_str(), 0);
    const PreviewImage& p = load.loading_preview;
    EXPECT_FALSE(load.loading_in_progress);
    EXPECT_EQ(load.strip_size, c.strip);
    EXPECT_EQ(p.source_width, c.width);
    EXPECT_EQ(p.source_height, c.height);
    EXPECT_EQ(p.source_stride, stride_of(c.width));
    EXPECT_EQ(p.preview_width, c.preview_width);
    EXPECT_EQ(p.preview_height, c.preview_height);
    EXPECT_EQ(p.preview_stride, stride_of(c.preview_width));
    EXPECT_EQ(p.window_width, c.window_width);
    EXPECT_EQ(p.window_height, c.window_height);
    EXPECT_NE(p.width_reduced, nullptr);
    EXPECT_NE(p.height_reduced, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderLayout,
                         ::testing::Values(
                             // A full-HD work area with a caption and a 3-pixel frame; the height decides.
                             LayoutCase{{0, 0, 1920, 1040}, 23, 3, 1200, 1700, 126, 623, 883, 757, 1040},
                             // Usable height 800 gives strip 100; a picture that fits keeps its size.
                             LayoutCase{{100, 50, 1100, 850}, 0, 0, 800, 600, 100, 800, 600, 902, 702},
                             // A small work area: the strip stays at 80; the width decides.
                             LayoutCase{{0, 0, 640, 600}, 20, 2, 3000, 100, 80, 554, 18, 640, 124},
                             // 1007 pixels into 509 come out as 508, in either direction.
                             LayoutCase{{0, 0, 509 + 102, 802}, 0, 0, 1007, 1, 100, 508, 0, 610, 102},
                             LayoutCase{{0, 0, 2000, 509 + 82}, 0, 0, 1, 1007, 80, 0, 508, 82, 590}));

// ---------------------------------------------------------------- reductions

struct ReductionCase {
    int width, height;
    int available_width, available_height;
    std::vector<int> width_boxes;   // source columns per preview column
    std::vector<int> height_boxes;  // source rows per preview row
};

class LoaderReduction : public Loader, public ::testing::WithParamInterface<ReductionCase> {};

// Each output value is the truncated mean of its box; the boxes are given by the case, so
// the expectation does not depend on how the loader finds them.
TEST_P(LoaderReduction, BoxesAreTruncatedMeans) {
    const ReductionCase& c = GetParam();
    set_available(c.available_width, c.available_height);
    load_preview(load, write(make_bmp(c.width, c.height, pattern)).c_str(), 0);
    const PreviewImage& p = load.loading_preview;
    ASSERT_EQ(p.preview_width, (int)c.width_boxes.size());
    ASSERT_EQ(p.preview_height, (int)c.height_boxes.size());

    for (int row = 0; row < c.height; ++row) {
        int first = 0;
        for (int out = 0; out < p.preview_width; ++out) {
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int x = first; x < first + c.width_boxes[out]; ++x) sum += pattern(x, row, k);
                EXPECT_EQ(p.width_reduced[row * p.preview_stride + 3 * out + k], sum / c.width_boxes[out])
                    << "row " << row << " preview column " << out << " byte " << k;
            }
            first += c.width_boxes[out];
        }
    }
    for (int x = 0; x < c.width; ++x) {
        int first = 0;
        for (int sample = 0; sample < p.preview_height; ++sample) {
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int row = first; row < first + c.height_boxes[sample]; ++row) sum += pattern(x, row, k);
                EXPECT_EQ(p.height_reduced[(x * p.preview_height + sample) * 3 + k], sum / c.height_boxes[sample])
                    << "column " << x << " sample " << sample << " byte " << k;
            }
            first += c.height_boxes[sample];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderReduction,
                         ::testing::Values(ReductionCase{10, 1, 3, 700, {3, 3, 4}, {}},
                                           ReductionCase{10, 1, 4, 700, {2, 3, 2, 3}, {}},
                                           ReductionCase{10, 1, 9, 700, {1, 1, 1, 1, 1, 1, 1, 1, 2}, {}},
                                           ReductionCase{1, 10, 1918, 3, {}, {3, 3, 4}},
                                           ReductionCase{1, 10, 1918, 4, {}, {2, 3, 2, 3}},
                                           ReductionCase{1, 10, 1918, 9, {}, {1, 1, 1, 1, 1, 1, 1, 1, 2}},
                                           // Both directions at once: the column sums cross the width boxes.
                                           ReductionCase{10, 10, 4, 4, {2, 3, 2, 3}, {2, 3, 2, 3}},
                                           ReductionCase{10, 7, 5, 700, {2, 2, 2, 2, 2}, {2, 2, 3}}));

// Reductions of noisy pictures by many ratios, against the counter scheme evaluated plainly
// here: boxes of one pixel up to hundreds, odd and even, wider than 16-bit sums of pairs hold.
struct RatioCase {
    int width, height, available_width, available_height;
};

class LoaderRatios : public Loader, public ::testing::WithParamInterface<RatioCase> {};

std::vector<int> box_sizes(int s, int t) {
    std::vector<int> sizes;
    int rest = s - t, count = 0;
    for (int i = 0; i < s; ++i) {
        ++count;
        rest -= t;
        if (rest < 0) {
            sizes.push_back(count);
            count = 0;
            rest += s;
        }
    }
    return sizes;
}

TEST_P(LoaderRatios, EveryBoxIsTheTruncatedMean) {
    const RatioCase& c = GetParam();
    set_available(c.available_width, c.available_height);
    auto noise = [](int x, int row, int k) {
        uint32_t v = (uint32_t)(x * 7919 + row * 104729 + k * 15485863);
        v ^= v >> 13;
        v *= 2654435761u;
        return (uint8_t)(v >> 24);
    };
    load_preview(load, write(make_bmp(c.width, c.height, noise)).c_str(), 0);
    const PreviewImage& p = load.loading_preview;
    const std::vector<int> widths = box_sizes(c.width, p.preview_width);
    const std::vector<int> heights = box_sizes(c.height, p.preview_height);
    ASSERT_EQ((int)widths.size(), p.preview_width);
    ASSERT_EQ((int)heights.size(), p.preview_height);
    for (int row = 0; row < c.height; ++row) {
        int first = 0;
        for (int out = 0; out < p.preview_width; first += widths[out], ++out)
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int x = first; x < first + widths[out]; ++x) sum += noise(x, row, k);
                ASSERT_EQ(p.width_reduced[row * p.preview_stride + 3 * out + k], sum / widths[out])
                    << "row " << row << " preview column " << out << " byte " << k;
            }
    }
    for (int x = 0; x < c.width; ++x) {
        int first = 0;
        for (int sample = 0; sample < p.preview_height; first += heights[sample], ++sample)
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int row = first; row < first + heights[sample]; ++row) sum += noise(x, row, k);
                ASSERT_EQ(p.height_reduced[(x * p.preview_height + sample) * 3 + k], sum / heights[sample])
                    << "column " << x << " sample " << sample << " byte " << k;
            }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderRatios,
    ::testing::Values(RatioCase{1000, 40, 999, 1000}, RatioCase{1000, 40, 500, 1000}, RatioCase{1000, 40, 333, 1000},
                      RatioCase{1001, 40, 200, 1000}, RatioCase{997, 40, 7, 1000}, RatioCase{1500, 3, 2, 1000},
                      RatioCase{1201, 2, 1, 1000}, RatioCase{37, 1000, 2000, 333}, RatioCase{50, 3001, 2000, 17},
                      RatioCase{20, 1300, 2000, 2},
                      // Boxes of 7 to 21 pixels: each count of pixel pairs,
                      // and counts with and without exact 16-bit means.
                      RatioCase{1000, 5, 140, 1000}, RatioCase{1001, 5, 120, 1000}, RatioCase{1000, 5, 100, 1000},
                      RatioCase{1003, 5, 90, 1000}, RatioCase{1000, 5, 77, 1000}, RatioCase{999, 5, 70, 1000},
                      RatioCase{1000, 5, 60, 1000}, RatioCase{1000, 5, 48, 1000}, RatioCase{4960, 40, 624, 5},
                      // 6 and 7 pixels as on an A4 scan; 255 and 256, the
                      // widest boxes with 16-bit means.
                      RatioCase{1000, 5, 150, 1000}, RatioCase{2047, 5, 8, 1000},
                      // Many blocks of sixteen height boxes, reduced side
                      // by side: 16-bit sums, 32-bit sums (boxes of 272
                      // and 273 rows), a last block of one box.
                      RatioCase{31, 4000, 2000, 401}, RatioCase{30, 9000, 2000, 33}, RatioCase{7, 1700, 2000, 1697},
                      // A preview no row high: every row width-reduced,
                      // no height box.
                      RatioCase{3000, 1, 1000, 1000}));

// A picture that fits keeps its pixels: every box is one pixel. Bytes behind the last row
// are ignored.
TEST_F(Loader, ScaleOneKeepsThePicture) {
    for (int width = 1; width <= 5; ++width) {
        const int height = 7;
        Bmp bmp = make_bmp(width, height, pattern);
        bmp.bytes.insert(bmp.bytes.end(), 1000, 0x55);
        load_preview(load, write(bmp).c_str(), 0);
        const PreviewImage& p = load.loading_preview;
        ASSERT_EQ(p.preview_width, width);
        ASSERT_EQ(p.preview_height, height);
        for (int row = 0; row < height; ++row)
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < 3; ++k) {
                    EXPECT_EQ(p.width_reduced[row * p.preview_stride + 3 * x + k], pattern(x, row, k));
                    EXPECT_EQ(p.height_reduced[(x * height + row) * 3 + k], pattern(x, row, k));
                }
        release_preview(load.loading_preview);
    }
}

TEST_F(Loader, ReleaseZeroesTheRecord) {
    load_preview(load, write(make_bmp(3, 3, pattern)).c_str(), 0);
    release_preview(load.loading_preview);
    const PreviewImage empty{};
    EXPECT_EQ(memcmp(&load.loading_preview, &empty, sizeof empty), 0);
}

// ---------------------------------------------------------------- header rules

struct HeaderCase {
    const char* name;
    std::function<void(Bmp&)> change;
    const char* check;  // the reader's words, or the name of the loader's check that refuses it
};

class LoaderHeader : public Loader, public ::testing::WithParamInterface<HeaderCase> {};

// A plain 24-bit BMP cut short fails at the streaming read; everything else that is no
// readable picture fails where the reader's verdict is checked, with the reader's words.
TEST_P(LoaderHeader, FailsAtItsOwnCheckNamingTheFile) {
    const HeaderCase& c = GetParam();
    Bmp bmp = make_bmp(4, 3, pattern);
    c.change(bmp);
    const std::string path = write(bmp);
    const bool streamed = strcmp(c.check, "whole_row") == 0;
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255),
                failure_in("loader.cpp", streamed ? path : path + ": " + c.check));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoaderHeader,
    ::testing::Values(
        HeaderCase{"NoFileHeader", [](Bmp& b) { b.bytes.resize(10); }, "BMP header cut short"},
        HeaderCase{"NotBM", [](Bmp& b) { b.bytes[1] = 'A'; }, "not a picture of a known format"},
        HeaderCase{"NoInfoHeader", [](Bmp& b) { b.bytes.resize(50); }, "BMP header cut short"},
        HeaderCase{"V4HeaderOverPixels", [](Bmp& b) { b.put32(14, 108); }, "BMP pixels overlap the headers"},
        HeaderCase{"V5HeaderOverPixels", [](Bmp& b) { b.put32(14, 124); }, "BMP pixels overlap the headers"},
        HeaderCase{"UnknownHeader", [](Bmp& b) { b.put32(14, 41); }, "unknown BMP info header size"},
        HeaderCase{"TwoPlanes", [](Bmp& b) { b.put16(26, 2); }, "BMP planes is not 1"},
        HeaderCase{"ThirtyTwoBitsShort", [](Bmp& b) { b.put16(28, 32); }, "BMP pixel rows cut short"},
        HeaderCase{"ThreeBits", [](Bmp& b) { b.put16(28, 3); }, "BMP bits per pixel not"},
        HeaderCase{"EightBitsWithoutTheirColourTable",
                   [](Bmp& b) {
                       b.put16(28, 8);
                       b.put32(10, 54 + 1024);
                   },
                   "BMP pixels beyond the end of the file"},
        HeaderCase{"EightBitsWithoutPalette", [](Bmp& b) { b.put16(28, 8); }, "BMP palette missing"},
        HeaderCase{"BitfieldsOf24Bits", [](Bmp& b) { b.put32(30, 3); }, "BMP bit fields need 16 or 32 bits"},
        HeaderCase{"JpegInside", [](Bmp& b) { b.put32(30, 4); }, "BMP compression not read"},
        HeaderCase{"HeightZero", [](Bmp& b) { b.put32(22, 0); }, "BMP height is 0"},
        HeaderCase{"ColourTableBeforePixelsMissing", [](Bmp& b) { b.put32(10, 54 + 1024); },
                   "BMP pixels beyond the end of the file"},
        HeaderCase{"WidthZero", [](Bmp& b) { b.put32(18, 0); }, "BMP width is not positive"},
        HeaderCase{"WidthNegative", [](Bmp& b) { b.put32(18, (uint32_t)-4); }, "BMP width is not positive"},
        HeaderCase{"RowTooLongForItsField", [](Bmp& b) { b.put32(18, 0x7FFFFFFF); }, "BMP pixel rows cut short"},
        HeaderCase{"ShortRows", [](Bmp& b) { b.bytes.resize(b.bytes.size() - 1); }, "whole_row"}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

TEST_F(Loader, MissingFileFailsAtTheOpen) {
    const std::string path = dir.file("missing.bmp");
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255),
                failure_in("loader.cpp", "GetLastError\\(\\) = 2: No such file or directory(.|\n)*" + path));
}

TEST_F(Loader, PreconditionsAreChecked) {
    const std::string path = write(make_bmp(2, 2, pattern));
    load.loading_in_progress = true;
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255), failure_in("loader.cpp", ""));
    load.loading_in_progress = false;

    load_preview(load, path.c_str(), 0);  // a complete picture still waiting
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255), failure_in("loader.cpp", ""));
    free(load.loading_preview.width_reduced);
    load.loading_preview.width_reduced = nullptr;
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255), failure_in("loader.cpp", ""));
}

// A load into another record begun while one is under way (from a message served during the
// first) is a failed check: the work under way is the loader's own.
TEST_F(Loader, ASecondLoadWhileOneIsUnderWayIsRefused) {
    const std::string first = write(make_bmp(30, 400, pattern));
    const std::string second = dir.file("second.bmp");
    write_file(second, make_bmp(3, 3, pattern).bytes);
    EXPECT_EXIT(
        {
            PreviewLoad other{};
            headless::consult_every_call(true);
            headless::set_poll_hook([&] {
                if (load.loading_in_progress) load_preview(other, second.c_str(), 0);
            });
            load_preview(load, first.c_str(), 0);
            _exit(0);
        },
        testing::ExitedWithCode(255), failure_in("loader.cpp", ""));
}

// Each caller's record holds its own loads: a picture waiting in one stays as it is while
// another record loads, and a file refused into that one leaves the first without a problem.
TEST_F(Loader, RecordsLoadedOneAfterAnotherAreEachTheirOwn) {
    set_available(2000, 2000);
    const std::string path = write(make_bmp(4, 3, pattern));
    load_preview(load, path.c_str(), 0);
    ASSERT_NE(load.loading_preview.width_reduced, nullptr);
    const uint8_t* const waiting = load.loading_preview.width_reduced;

    PreviewLoad other{};
    other.unreadable_files_refused = true;
    load_preview(other, dir.file("missing.bmp").c_str(), 0);
    EXPECT_TRUE(load_refused(other));
    EXPECT_EQ(other.loading_preview.width_reduced, nullptr);
    EXPECT_FALSE(load_refused(load));
    EXPECT_EQ(load.loading_preview.width_reduced, waiting);
    EXPECT_EQ(load.loading_preview.width_reduced[0], pattern(0, 0, 0));

    load_preview(other, path.c_str(), 0);
    EXPECT_FALSE(load_refused(other));
    ASSERT_NE(other.loading_preview.width_reduced, nullptr);
    EXPECT_NE(other.loading_preview.width_reduced, waiting);
    EXPECT_EQ(other.strip_size, load.strip_size);
}

// A work area too small for the strips leaves a negative preview size; the load is refused
// at the first allocation rather than writing anywhere.
TEST_F(Loader, WorkAreaWithoutRoomIsRefused) {
    headless::set_work_area(RECT{0, 0, 50, 50});
    const std::string path = write(make_bmp(4, 4, pattern));
    EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255), failure_in("loader.cpp", path));
}

// ---------------------------------------------------------------- short files, via a resuming hook

jmp_buf resume_point;
std::string failure_caption;

void resume_after_failure(const char* caption, const char*) {
    failure_caption = caption;
    longjmp(resume_point, 1);
}

std::string cut_path;  // the file the next hook cuts short, at the first read past half of it
uint64_t cut_at = 0;

void cut_when_read_so_far(uint64_t at) {
    if (at < cut_at || cut_path.empty()) return;
    if (truncate(cut_path.c_str(), 100000) != 0) _exit(5);
    cut_path.clear();
}

// A picture cut short by another program while its review's load reads it: the report's first
// sentence says so and names it (before: that it was no picture Zeilgrad could read).
TEST_F(Loader, APictureCutShortWhileLoadedIsSaidToHaveBeenChanged) {
    const std::vector<uint8_t> tiff = plain_tiff(9000, 20, [](uint32_t y, size_t i) { return (uint8_t)(i ^ y); });
    const std::string path = dir.file("cut.tif");
    write_file(path, tiff);
    EXPECT_EXIT(
        {
            cut_path = path;
            cut_at = tiff.size() / 2;
            picture_limits().before_file_read = cut_when_read_so_far;
            load_preview(load, path.c_str(), 0);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        "wurde w\xC3\xA4hrend der Arbeit von einem anderen Programm ver\xC3\xA4ndert(.|\n)*S = \"[^\"]*cut\\.tif: "
        "changed while it was read\"");
    EXPECT_EQ(file_size(path), 100000);
}

// The rows before the first short one are all reduced; the load fails reading that one.
TEST_F(Loader, ShortFileFailsAtTheFirstShortRow) {
    const int width = 5, height = 6;
    Bmp bmp = make_bmp(width, height, pattern);
    bmp.bytes.resize(54 + 3 * stride_of(width) + 7);  // three rows and a part
    set_available(2000, 2000);
    const std::string path = write(bmp);
    failure_caption.clear();
    set_failure_hook(resume_after_failure);
    if (setjmp(resume_point) == 0) load_preview(load, path.c_str(), 0);
    set_failure_hook(nullptr);
    EXPECT_TRUE(std::regex_match(failure_caption, std::regex("verify\\(\\) failed in loader\\.cpp line [0-9]+")))
        << failure_caption;
    EXPECT_STREQ(report_state().report_argument, path.c_str());
    ASSERT_NE(load.loading_preview.width_reduced, nullptr);
    for (int row = 0; row < 3; ++row)
        for (int x = 0; x < width; ++x)
            EXPECT_EQ(load.loading_preview.width_reduced[row * load.loading_preview.preview_stride + 3 * x],
                      pattern(x, row, 0));
    abandon_interrupted_load();
    EXPECT_EQ(descriptors_on(path), 0);
    EXPECT_FALSE(load.loading_in_progress);
}

// Over many blocks of height boxes, reduced side by side, every row before the first short one
// is reduced as well, and the load fails at that row's check.
TEST_F(Loader, ShortFileOfManyBlocksFailsAfterEveryRowBeforeTheShortOne) {
    const int width = 100, height = 3000, whole_rows = 2222;  // boxes of 10 x 10 pixels
    Bmp bmp = make_bmp(width, height, pattern);
    bmp.bytes.resize(54 + whole_rows * stride_of(width) + 5);
    set_available(2000, 300);
    const std::string path = write(bmp);
    failure_caption.clear();
    set_failure_hook(resume_after_failure);
    if (setjmp(resume_point) == 0) load_preview(load, path.c_str(), 0);
    set_failure_hook(nullptr);
    EXPECT_TRUE(std::regex_match(failure_caption, std::regex("verify\\(\\) failed in loader\\.cpp line [0-9]+")))
        << failure_caption;
    const PreviewImage& p = load.loading_preview;
    ASSERT_NE(p.width_reduced, nullptr);
    ASSERT_EQ(p.preview_width, width / 10);
    for (int row = 0; row < whole_rows; ++row)
        for (int out = 0; out < width / 10; ++out) {
            int sum = 0;
            for (int x = 10 * out; x < 10 * out + 10; ++x) sum += pattern(x, row, 1);
            ASSERT_EQ(p.width_reduced[row * p.preview_stride + 3 * out + 1], sum / 10) << "row " << row;
        }
    abandon_interrupted_load();
    EXPECT_EQ(descriptors_on(path), 0);
}

// ---------------------------------------------------------------- files the review refuses

// In the review, which shows such a file in its place, a file that cannot be read ends its load
// with nothing loaded and nothing left open, and one sentence naming it; the report stays for
// the program's own faults.
TEST_F(Loader, AFileTheReviewRefusesLeavesNothingLoadedOrOpen) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        const char* says;
    } cases[] = {
        {"missing", [](const std::string&) {}, "gibt es nicht."},
        {"text", [](const std::string& p) { write_file(p, std::vector<uint8_t>(100, 'x')); }, "ist kein Bild"},
        {"short rows",
         [](const std::string& p) {
             Bmp bmp = make_bmp(5, 6, pattern);
             bmp.bytes.resize(54 + 3 * stride_of(5) + 7);
             write_file(p, bmp.bytes);
         },
         "ist k\xC3\xBCrzer"},
        {"short rows of many blocks",
         [](const std::string& p) {
             Bmp bmp = make_bmp(100, 3000, pattern);
             bmp.bytes.resize(54 + 2222 * stride_of(100) + 5);
             write_file(p, bmp.bytes);
         },
         "ist k\xC3\xBCrzer"},
        {"too wide for a row",
         [](const std::string& p) {
             Bmp bmp = make_bmp(4, 3, pattern);
             bmp.put32(18, 0x7FFFFFFF);
             write_file(p, bmp.bytes);
         },
         "ist kein Bild"},
    };
    set_available(2000, 300);
    load.unreadable_files_refused = true;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".bmp");
        c.make(path);
        load_preview(load, path.c_str(), 0);
        EXPECT_TRUE(load_refused(load));
        const std::string problem = load.load_problem;
        EXPECT_EQ(problem.rfind("Die Datei \xE2\x80\x9E" + std::string(c.name) + ".bmp\xE2\x80\x9C", 0), 0u) << problem;
        EXPECT_NE(problem.find(c.says), std::string::npos) << problem;
        EXPECT_EQ(load.loading_preview.width_reduced, nullptr);
        EXPECT_FALSE(load.loading_in_progress);
        EXPECT_EQ(report_state().report_argument, nullptr);
        EXPECT_EQ(descriptors_on(path), 0);
    }
    // A picture that can be read clears the sentence.
    load_preview(load, write(make_bmp(4, 3, pattern)).c_str(), 0);
    EXPECT_FALSE(load_refused(load));
    EXPECT_NE(load.loading_preview.width_reduced, nullptr);
    load.unreadable_files_refused = false;
}

// ---------------------------------------------------------------- closing the window

TEST_F(Loader, ClosedBeforeTheFirstRowLeavesNothing) {
    const std::string path = write(make_bmp(8, 8, pattern));
    HWND window = open_window();
    PostMessageA(window, WM_CLOSE, 0, 0);
    load_preview(load, path.c_str(), 0);
    EXPECT_TRUE(shell_state().quit_requested);
    EXPECT_FALSE(load.loading_in_progress);
    const PreviewImage empty{};
    EXPECT_EQ(memcmp(&load.loading_preview, &empty, sizeof empty), 0);
    EXPECT_EQ(descriptors_on(path), 0);
}

TEST_F(Loader, ClosedDuringTheLoadLeavesNothing) {
    const int height = 20000;
    const std::string path = write(make_bmp(64, height, pattern));
    HWND window = open_window();
    ASSERT_NE(window, nullptr);
    bool closed_while_filling = false;
    int polls = 0;
    headless::consult_every_call(true);  // the hook sees each row, however fast they are read
    headless::set_poll_hook([&] {
        if (load.loading_preview.width_reduced != nullptr && ++polls == 3 && IsWindow(window)) {
            closed_while_filling = load.loading_in_progress;
            headless::close_button(window);
        }
    });
    load_preview(load, path.c_str(), 0);
    headless::set_poll_hook(nullptr);
    EXPECT_TRUE(closed_while_filling);
    EXPECT_TRUE(shell_state().quit_requested);
    EXPECT_FALSE(load.loading_in_progress);
    const PreviewImage empty{};
    EXPECT_EQ(memcmp(&load.loading_preview, &empty, sizeof empty), 0);
    EXPECT_EQ(descriptors_on(path), 0);
}

// ---------------------------------------------------------------- the proposal begun ahead

// What happens to the file between the proposal begun ahead and the load.
enum class Between { NOTHING, REPLACED, REWRITTEN, OTHER_LOADED };

class LoaderAhead : public Loader, public ::testing::WithParamInterface<Between> {
protected:
    void TearDown() override {
        drop_proposal_ahead();
        Loader::TearDown();
    }
    // A generated page, its columns from the left up to width (rows of a multiple of four bytes
    // are read straight into the proposal's memory, others copied there).
    static Bmp page_bmp(const synthetic::PageRecipe& recipe, int width = 824) {
        const synthetic::Picture page = synthetic::make_page(recipe);
        EXPECT_LE(width, page.width);
        return make_bmp(width, page.height,
                        [&](int x, int row, int k) { return page.pixels[(size_t)(row * page.stride + 3 * x + k)]; });
    }
    // The proposal of a load of path, its preview released.
    Proposal proposal_of(const std::string& path) {
        load_preview(load, path.c_str(), 0);
        const Proposal proposal = load.loading_proposal;
        release_preview(load.loading_preview);
        return proposal;
    }
};

// The load takes over a proposal begun ahead only for the same name and the same unchanged
// file: a file renamed over the name, or written anew in place, is measured anew, and the load
// of another name drops it. Either way every descriptor on the files is closed after the load.
TEST_P(LoaderAhead, TheLoadUsesAProposalBegunAheadOnlyForTheSameFile) {
    const Between between = GetParam();
    set_available(1200, 900);
    const Bmp first = page_bmp({synthetic::Kind::TEXT, 100, 1.6, 1.6, 0, 21});
    const Bmp second = page_bmp({synthetic::Kind::TEXT, 100, -2.3, -2.3, 0, 22});
    ASSERT_EQ(first.bytes.size(), second.bytes.size());
    const std::string name = write(first, "page.bmp"), other = write(second, "other.bmp");
    const Proposal expected_first = proposal_of(name), expected_second = proposal_of(other);
    ASSERT_TRUE(expected_first.present);
    ASSERT_TRUE(expected_second.present);
    ASSERT_GT(std::fabs(expected_first.rotation - expected_second.rotation), 1.0);

    propose_ahead(name.c_str());
    EXPECT_EQ(descriptors_on(name), 1);  // the proposal's reading holds the file
    std::string loaded = name;
    if (between == Between::REPLACED) {
        ASSERT_EQ(rename(other.c_str(), name.c_str()), 0);
    } else if (between == Between::REWRITTEN) {
        write_file(name + ".new", second.bytes);
        FILE* in = fopen((name + ".new").c_str(), "rb");
        FILE* out = fopen(name.c_str(), "r+b");
        ASSERT_NE(in, nullptr);
        ASSERT_NE(out, nullptr);
        std::vector<uint8_t> bytes(second.bytes.size());
        ASSERT_EQ(fread(bytes.data(), 1, bytes.size(), in), bytes.size());
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        fclose(in);
        ASSERT_EQ(fclose(out), 0);
        struct stat st;
        ASSERT_EQ(stat(name.c_str(), &st), 0);
        const struct timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, name.c_str(), times, 0), 0);
    } else if (between == Between::OTHER_LOADED) {
        loaded = other;
    }
    const Proposal got = proposal_of(loaded);
    const Proposal& expected = between == Between::NOTHING ? expected_first : expected_second;
    ASSERT_TRUE(got.present);
    EXPECT_EQ(got.rotation, expected.rotation);
    EXPECT_EQ(got.tilt, expected.tilt);
    EXPECT_EQ(descriptors_on(name), 0);
    EXPECT_EQ(descriptors_on(other), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoaderAhead,
                         ::testing::Values(Between::NOTHING, Between::REPLACED, Between::REWRITTEN,
                                           Between::OTHER_LOADED));

// The proposal of a load is the proposal of the page's pixels measured whole, whether the rows
// are read into the proposal's memory directly or copied there, begun ahead or not.
TEST_F(LoaderAhead, TheLoadedProposalIsThePagesProposal) {
    set_available(1200, 900);
    for (int width : {824, 827, 826}) {
        for (bool begun_ahead : {false, true}) {
            const Bmp bmp = page_bmp({synthetic::Kind::TWO_COLUMNS, 100, -0.8, -1.1, synthetic::NOISE, 23}, width);
            const std::string path = write(bmp, "page.bmp");
            const int32_t height = (int32_t)((bmp.bytes.size() - 54) / stride_of(width));
            const PageAngles angles = measure_page(bmp.bytes.data() + 54, width, height, stride_of(width), 3,
                                                   proposal_workers());
            ASSERT_TRUE(angles.horizontal_found);
            const Proposal expected = proposal_for(angles, 0);
            if (begun_ahead) propose_ahead(path.c_str());
            const Proposal got = proposal_of(path);
            ASSERT_TRUE(got.present) << "width " << width;
            EXPECT_EQ(got.rotation, expected.rotation) << "width " << width << (begun_ahead ? ", begun ahead" : "");
            EXPECT_EQ(got.tilt, expected.tilt) << "width " << width << (begun_ahead ? ", begun ahead" : "");
        }
    }
}

// A file that is not a plain 24-bit BMP, or none at all, is left to its load: nothing is held.
TEST_F(Loader, NothingIsBegunAheadForAnotherKindOfFile) {
    Bmp bmp = make_bmp(100, 100, pattern);
    bmp.put16(28, 32);  // 32 bits a pixel
    const std::string path = write(bmp);
    const DWORD error = 1234;
    SetLastError(error);
    propose_ahead(path.c_str());
    EXPECT_EQ(descriptors_on(path), 0);
    propose_ahead(dir.file("missing.bmp").c_str());
    EXPECT_EQ(GetLastError(), error);  // the caller's error stays as it was
}

}  // namespace
