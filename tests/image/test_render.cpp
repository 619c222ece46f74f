// The renderer: output byte for byte against a plain evaluation of the inverse mapping, the
// names afterwards, refused sources, and closing the window during a render.
#include "image/render/render.h"
#include "image/shell.h"
#include "image_files.h"
#include "text/string.h"

#include <cmath>
#include <csignal>
#include <pthread.h>

using namespace image_test;

namespace {

const std::string DEGREE = "\xC2\xB0";

// The annotated name of base.bmp, as the review writes it.
std::string annotated(const std::string& base, double rotation, double tilt) {
    char text[200];
    snprintf(text, sizeof text, " (drehen um %.4f%s und kippen um %.4f%s)", rotation, DEGREE.c_str(), tilt,
             DEGREE.c_str());
    return base + text + ".bmp";
}

// The output the renderer must write, computed straight from the description: map three
// points, step by addition, truncate, test the bounds after truncating, interpolate. The
// angles are the four-decimal texts of the name; the fill bytes are zero.
std::vector<uint8_t> expected_output(const std::vector<uint8_t>& source, double rotation, double tilt,
                                     double calibration) {
    int32_t w, h;
    memcpy(&w, &source[18], 4);
    memcpy(&h, &source[22], 4);
    const int64_t s_bytes = stride_of(w);
    char text[64];
    snprintf(text, sizeof text, "%.4f", rotation);
    const double r = atof(text);
    snprintf(text, sizeof text, "%.4f", tilt);
    const double t = atof(text);
    const double rad = 3.1415926535 / 180;
    const double c = cos(r * rad), s = sin(r * rad), shear = tan(t * rad), calib = tan(calibration * rad);
    const int hw = w / 2, hh = h / 2;
    auto map = [&](double u, double v, double& x_out, double& y_out) {
        double q = v + shear * u;
        double x = c * u - s * q;
        double y = s * u + c * q;
        x_out = x + hw;
        y_out = y + calib * x + hh;
    };
    double x0, y0, x1, y1, x2, y2;
    map(-hw, -hh, x0, y0);
    map(w - hw, -hh, x1, y1);
    map(-hw, h - hh, x2, y2);
    const double dxx = (x1 - x0) / w, dxy = (y1 - y0) / w, dyx = (x2 - x0) / h, dyy = (y2 - y0) / h;

    std::vector<uint8_t> out(source.begin(), source.begin() + 54);
    out.resize(54 + s_bytes * h, 0);
    auto p = [&](int64_t a, int64_t b, int k) -> double { return source[54 + b * s_bytes + 3 * a + k]; };
    double row_x = x0, row_y = y0;
    for (int j = 0; j < h; ++j) {
        double x = row_x, y = row_y;
        for (int i = 0; i < w; ++i) {
            const double tx = std::trunc(x), ty = std::trunc(y);
            uint8_t* o = &out[54 + j * s_bytes + 3 * i];
            if (tx >= 0 && tx <= w - 2 && ty >= 0 && ty <= h - 2) {
                const int64_t ix = (int64_t)tx, iy = (int64_t)ty;
                const double fx = x - tx, fy = y - ty;
                for (int k = 0; k < 3; ++k) {
                    double value = fy * ((1 - fx) * p(ix, iy + 1, k) + fx * p(ix + 1, iy + 1, k)) +
                                   (1 - fy) * ((1 - fx) * p(ix, iy, k) + fx * p(ix + 1, iy, k));
                    o[k] = (uint8_t)((int64_t)value & 0xFF);
                }
            } else {
                o[0] = o[1] = o[2] = 192;
            }
            x += dxx;
            y += dxy;
        }
        row_x += dyx;
        row_y += dyy;
    }
    return out;
}

using Renderer = ImageTest;

// ---------------------------------------------------------------- output against the plain evaluation

struct Angles {
    const char* name;
    double rotation, tilt, calibration;
};
struct Size {
    int width, height;
};

class RendererOutput : public Renderer, public ::testing::WithParamInterface<std::tuple<Size, Angles>> {};

TEST_P(RendererOutput, EqualsThePlainEvaluation) {
    const Size size = std::get<0>(GetParam());
    const Angles angles = std::get<1>(GetParam());
    const Bmp bmp = make_bmp(size.width, size.height, pattern);
    const std::string source = dir.file(annotated("scan", angles.rotation, angles.tilt));
    write_file(source, bmp.bytes);
    render(source, angles.calibration);

    EXPECT_FALSE(render_under_way());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"scan (gedreht).bmp", "scan.bmp"}));
    EXPECT_EQ(read_file(dir.file("scan.bmp")), bmp.bytes) << "the source is only renamed";
    const std::vector<uint8_t> output = read_file(dir.file("scan (gedreht).bmp"));
    const std::vector<uint8_t> expected = expected_output(bmp.bytes, angles.rotation, angles.tilt, angles.calibration);
    ASSERT_EQ(output.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(output[i], expected[i]) << "byte " << i << " of " << size.width << " x " << size.height;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RendererOutput,
    ::testing::Combine(::testing::Values(Size{1, 1}, Size{2, 2}, Size{5, 7}, Size{1, 4}, Size{2, 4}, Size{3, 4},
                                         Size{4, 4}, Size{6, 1}, Size{31, 17}, Size{64, 48}),
                       ::testing::Values(Angles{"none", 0, 0, 0}, Angles{"review", 1.25, -0.5, 0},
                                         Angles{"calibrated", 1.25, -0.5, -0.35}, Angles{"calibration", 0, 0, -0.35},
                                         Angles{"quarter", 45, 0, 0}, Angles{"minus90", -90, 0, 0},
                                         Angles{"tilt30", 0, 30, 0}, Angles{"all", -7.3, 12.5, 2.2},
                                         // Far outside the picture: nothing but grey, no conversion out of range.
                                         Angles{"steep", 0, 89.9999, 0}, Angles{"turned", 1e7, -1e7, 0})),
    [](const testing::TestParamInfo<std::tuple<Size, Angles>>& info) {
        const Size size = std::get<0>(info.param);
        return std::to_string(size.width) + "x" + std::to_string(size.height) + "_" + std::get<1>(info.param).name;
    });

// With all angles 0 every position is a stored pixel: the output is the source, but for the
// last column and the last stored row, which the bounds test leaves grey.
TEST_F(Renderer, NoAnglesCopiesAllButTheLastColumnAndRow) {
    const int width = 6, height = 5;
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string source = dir.file(annotated("page", 0, 0));
    write_file(source, bmp.bytes);
    render(source);
    const std::vector<uint8_t> output = read_file(dir.file("page (gedreht).bmp"));
    ASSERT_EQ(output.size(), bmp.bytes.size());
    EXPECT_TRUE(std::equal(output.begin(), output.begin() + 54, bmp.bytes.begin()));
    for (int row = 0; row < height; ++row)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k) {
                const uint8_t expected = (x == width - 1 || row == height - 1) ? 192 : pattern(x, row, k);
                EXPECT_EQ(output[54 + row * stride_of(width) + 3 * x + k], expected) << x << ", " << row;
            }
}

// A calibration of infinity (an INI value "inf") makes every position NaN: all grey.
TEST_F(Renderer, NotANumberPositionsAreGrey) {
    const Bmp bmp = make_bmp(7, 5, pattern);
    const std::string source = dir.file(annotated("nan", 3, 0));
    write_file(source, bmp.bytes);
    render(source, INFINITY);
    const std::vector<uint8_t> output = read_file(dir.file("nan (gedreht).bmp"));
    ASSERT_EQ(output.size(), bmp.bytes.size());
    for (int row = 0; row < 5; ++row)
        for (int i = 0; i < 21; ++i) EXPECT_EQ(output[54 + row * stride_of(7) + i], 192);
}

TEST_F(Renderer, AnExistingOutputIsReplaced) {
    const Bmp bmp = make_bmp(4, 3, pattern);
    const std::string source = dir.file(annotated("old", 1.25, -0.5));
    write_file(source, bmp.bytes);
    write_file(dir.file("old (gedreht).bmp"), std::vector<uint8_t>(5000, 7));
    render(source);
    EXPECT_EQ(read_file(dir.file("old (gedreht).bmp")), expected_output(bmp.bytes, 1.25, -0.5, 0));
}

// A large earlier output is emptied a few mebibytes at a time with the window served between
// the steps, rather than in one call; what is left is the new output and nothing of the old.
TEST_F(Renderer, ALargeEarlierOutputIsEmptiedInStepsWithTheWindowServed) {
    const Bmp bmp = make_bmp(4, 3, pattern);
    const std::string source = dir.file(annotated("big", 1.25, -0.5));
    const std::string output = dir.file("big (gedreht).bmp");
    write_file(source, bmp.bytes);
    const off_t earlier_size = (64 << 20) + 5;  // sixteen steps: some take longer than a consultation
    write_file(output, std::vector<uint8_t>((size_t)earlier_size, 7));
    std::vector<off_t> sizes_seen;
    headless::set_poll_hook([&] {
        struct stat info;
        if (stat(output.c_str(), &info) == 0) sizes_seen.push_back(info.st_size);
    });
    render(source);
    headless::set_poll_hook(nullptr);
    const std::vector<uint8_t> expected = expected_output(bmp.bytes, 1.25, -0.5, 0);
    EXPECT_EQ(read_file(output), expected);
    std::vector<off_t> between;
    for (off_t size : sizes_seen)
        if (size > (off_t)expected.size() && size < earlier_size &&
            std::find(between.begin(), between.end(), size) == between.end())
            between.push_back(size);
    EXPECT_GE(between.size(), 2u) << "the window was served while the earlier output was emptied";
}

// An earlier output that has another name too is neither emptied nor written over (which would
// take the other name's content): the new output takes the output's name, the other name keeps
// the earlier bytes.
TEST_F(Renderer, AnEarlierOutputWithAnotherNameKeepsItsContentUnderThatName) {
    const Bmp bmp = make_bmp(4, 3, pattern);
    const std::string source = dir.file(annotated("linked", 1.25, -0.5));
    const std::string output = dir.file("linked (gedreht).bmp");
    write_file(source, bmp.bytes);
    const std::vector<uint8_t> earlier((size_t)(5 << 20), 7);
    write_file(output, earlier);
    ASSERT_EQ(link(output.c_str(), dir.file("kept.bmp").c_str()), 0);
    render(source);
    EXPECT_EQ(read_file(output), expected_output(bmp.bytes, 1.25, -0.5, 0));
    EXPECT_EQ(read_file(dir.file("kept.bmp")), earlier);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"kept.bmp", "linked (gedreht).bmp", "linked.bmp"}));
}

// A scanned A4 page at 600 dpi, at the angles of a review and beyond: every byte as described,
// computed by the vector path in worker threads. Smaller under the sanitizers, which slow it
// down many times.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int PAGE_WIDTH = 1240, PAGE_HEIGHT = 1754;  // 150 dpi
#else
constexpr int PAGE_WIDTH = 4960, PAGE_HEIGHT = 7016;
#endif

// Squares of flat colour, where a mean of equal values is an integer only if the operations
// keep their order, beside squares of the position pattern.
uint8_t page_pattern(int x, int row, int k) {
    if ((x / 64 + row / 64) % 2 == 0) return pattern(x, row, k);
    return (uint8_t)((x / 8) * 37 + (row / 8) * 11 + k * 59);
}

TEST_F(Renderer, AnA4PageAtSeveralAnglesEqualsThePlainEvaluation) {
    const Bmp bmp = make_bmp(PAGE_WIDTH, PAGE_HEIGHT, page_pattern);
    const std::set<std::string> threads_before = threads_of_this_process();
    for (const Angles& angles :
         {Angles{"review", 1.25, -0.5, -0.35}, Angles{"turned", -33.3, 4.1, 0.2}, Angles{"upright", 90, 0, 0}}) {
        const std::string source = dir.file(annotated("page", angles.rotation, angles.tilt));
        write_file(source, bmp.bytes);
        render(source, angles.calibration);
        EXPECT_EQ(threads_started_since(threads_before), 0) << "a worker of the render is still running";
        const std::vector<uint8_t> output = read_file(dir.file("page (gedreht).bmp"));
        const std::vector<uint8_t> expected = expected_output(bmp.bytes, angles.rotation, angles.tilt,
                                                              angles.calibration);
        ASSERT_EQ(output.size(), expected.size()) << angles.name;
        const auto mismatch = std::mismatch(output.begin(), output.end(), expected.begin());
        EXPECT_EQ(mismatch.first, output.end())
            << angles.name << ": first difference at byte " << (mismatch.first - output.begin());
        dir.clear();
    }
}

// ---------------------------------------------------------------- refused sources

struct RefusedCase {
    const char* name;
    std::function<void(Bmp&)> change;
    const char* says;   // a plain 24-bit BMP refused by the streaming render: what the report says
                        // before the name (a regular expression); nullptr: the reader's verdict
    const char* words;  // what the reader says, when its verdict refuses the file
};

class RendererRefuses : public Renderer, public ::testing::WithParamInterface<RefusedCase> {};

// A source outside what the readers read, or short of its rows, ends in the report naming it
// before any output exists; the source keeps its name and its bytes. A plain 24-bit BMP is
// refused by the streaming render's own checks, every other file where the reader's verdict
// is checked, with the reader's words.
// The report's sentence for a picture shorter than its header says.
const char* const SHORTER_THAN_ITS_HEADER = "ist k\xC3\xBCrzer, als ihr Kopf angibt";

TEST_P(RendererRefuses, BeforeAnyOutputExists) {
    const RefusedCase& c = GetParam();
    Bmp bmp = make_bmp(5, 4, pattern);
    c.change(bmp);
    const std::string name = annotated("bad", 1.25, -0.5);
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    const bool streamed = c.says != nullptr;
    EXPECT_EXIT(render(source), testing::ExitedWithCode(255),
                streamed ? failure_in("render.cpp", std::string(c.says) + "(.|\n)*S = \"" + dir.path + "/bad")
                         : failure_in("render_picture.cpp", dir.path + "/bad.*: " + c.words));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), bmp.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RendererRefuses,
    ::testing::Values(
        RefusedCase{"Empty", [](Bmp& b) { b.bytes.clear(); }, "GetLastError\\(\\) = 61: No data available", nullptr},
        RefusedCase{"NoHeaders", [](Bmp& b) { b.bytes.resize(53); }, nullptr, "BMP header cut short"},
        RefusedCase{"NotBM", [](Bmp& b) { b.bytes[0] = 'X'; }, nullptr, "not a picture of a known format"},
        RefusedCase{"V5HeaderOverPixels", [](Bmp& b) { b.put32(14, 124); }, nullptr, "BMP pixels overlap the headers"},
        RefusedCase{"TwoPlanes", [](Bmp& b) { b.put16(26, 2); }, nullptr, "BMP planes is not 1"},
        RefusedCase{"EightBitsWithoutPalette", [](Bmp& b) { b.put16(28, 8); }, nullptr, "BMP palette missing"},
        RefusedCase{"Rle8Of24Bits", [](Bmp& b) { b.put32(30, 1); }, nullptr, "BMP RLE8 needs 8 bits per pixel"},
        RefusedCase{"HeightZero", [](Bmp& b) { b.put32(22, 0); }, nullptr, "BMP height is 0"},
        RefusedCase{"PixelsBeyondTheEnd", [](Bmp& b) { b.put32(10, 138); }, nullptr,
                    "BMP pixels beyond the end of the file"},
        RefusedCase{"WidthZero", [](Bmp& b) { b.put32(18, 0); }, nullptr, "BMP width is not positive"},
        RefusedCase{"WidthNegative", [](Bmp& b) { b.put32(18, (uint32_t)-5); }, nullptr, "BMP width is not positive"},
        RefusedCase{"RowTooLongForItsField", [](Bmp& b) { b.put32(18, 0x7FFFFFFF); }, nullptr,
                    "BMP pixel rows cut short"},
        RefusedCase{"HugeHeight", [](Bmp& b) { b.put32(22, 0x7FFFFFFF); }, SHORTER_THAN_ITS_HEADER, nullptr},
        RefusedCase{"OneByteShort", [](Bmp& b) { b.bytes.pop_back(); }, SHORTER_THAN_ITS_HEADER, nullptr}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A name without the annotation would give an output name equal to itself.
TEST_F(Renderer, RefusesAnOutputNamedAsTheSource) {
    const Bmp bmp = make_bmp(3, 3, pattern);
    const std::string source = dir.file("plain.bmp");
    write_file(source, bmp.bytes);
    EXPECT_EXIT(render(source), testing::ExitedWithCode(255), failure_in("render.cpp", source));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"plain.bmp"});
    EXPECT_EQ(read_file(source), bmp.bytes);
}

// The output name already names the source, by a hard link or a symbolic link (to the
// annotated name, or to the plain name of a hard link): creating the output would empty the
// source. The report names the output; nothing is created, renamed or changed.
struct LinkCase {
    const char* name;
    bool symbolic;
};

class RendererLinkedOutput : public Renderer, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(RendererLinkedOutput, IsRefusedAndTheSourceKept) {
    const Bmp bmp = make_bmp(9, 6, pattern);
    const std::string name = annotated("linked", 1.25, -0.5);
    const std::string source = dir.file(name);
    const std::string output = dir.file("linked (gedreht).bmp");
    write_file(source, bmp.bytes);
    if (GetParam().symbolic) {
        ASSERT_EQ(symlink(name.c_str(), output.c_str()), 0);
    } else {
        ASSERT_EQ(link(source.c_str(), output.c_str()), 0);
    }
    EXPECT_EXIT(render(source), testing::ExitedWithCode(255),
                failure_in("render.cpp", "steht die Quelldatei(.|\n)*" + dir.file("linked \\(gedreht\\).bmp")));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{name, "linked (gedreht).bmp"}));
    EXPECT_EQ(read_file(source), bmp.bytes);
    struct stat st;
    ASSERT_EQ(lstat(output.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), GetParam().symbolic);
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererLinkedOutput,
                         ::testing::Values(LinkCase{"HardLink", false}, LinkCase{"SymbolicLink", true}),
                         [](const testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Another file under the output name, even one with the same bytes, is still replaced.
TEST_F(Renderer, AnOutputThatIsACopyOfTheSourceIsReplaced) {
    const Bmp bmp = make_bmp(9, 6, pattern);
    const std::string source = dir.file(annotated("copied", 1.25, -0.5));
    write_file(source, bmp.bytes);
    write_file(dir.file("copied (gedreht).bmp"), bmp.bytes);
    render(source);
    EXPECT_EQ(read_file(dir.file("copied (gedreht).bmp")), expected_output(bmp.bytes, 1.25, -0.5, 0));
    EXPECT_EQ(read_file(dir.file("copied.bmp")), bmp.bytes);
}

// A render begun while another is under way (from a message served during the first).
TEST_F(Renderer, RefusesASecondRender) {
    const std::string first = dir.file(annotated("first", 1, 1));
    const std::string second = dir.file(annotated("twice", 1, 1));
    write_file(first, make_bmp(16, 2000, pattern).bytes);
    write_file(second, make_bmp(3, 3, pattern).bytes);
    EXPECT_EXIT(
        {
            headless::consult_every_call(true);
            headless::set_poll_hook([&] {
                if (render_under_way()) render(second);
            });
            render(first);
            _exit(0);
        },
        testing::ExitedWithCode(255), failure_in("render.cpp", ""));
}

// ---------------------------------------------------------------- closing the window

// The window goes during the render, by its close button or by a signal that ends the program
// (logout, shutdown, Ctrl+C, a closed terminal): the row in progress is not written, the
// unfinished output (under its temporary name) is removed, an earlier output keeps its bytes
// and the source keeps its annotated name, so the next run renders it. A second name of the
// unfinished output, made while the window goes, shows what had been written by then and that
// nothing followed.
struct CloseCase {
    const char* name;
    int signal;  // 0: the close button
};

class RendererClosed : public Renderer, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(RendererClosed, RemovesTheUnfinishedOutputAndKeepsTheAnnotatedSource) {
    const int width = 16, height = 100000;  // long enough that the close comes well before the end
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string name = annotated("long", 1.25, -0.5);
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    const std::vector<uint8_t> earlier(1000, 7);
    write_file(dir.file("long (gedreht).bmp"), earlier);
    HWND window = open_window();
    ASSERT_NE(window, nullptr);
    const std::string kept = dir.file("kept");
    std::string unfinished;
    int64_t size_when_closed = -1;
    on_destroy = [&] {
        unfinished = unfinished_output(dir);
        size_when_closed = file_size(unfinished);
        ASSERT_EQ(link(unfinished.c_str(), kept.c_str()), 0);
    };
    int polls = 0;
    bool closed = false;
    // Polled after every row, the close comes a few rows after the first batch was written,
    // however fast this machine computes the rest.
    headless::consult_every_call(true);
    headless::set_poll_hook([&] {
        const std::string now = unfinished_output(dir);
        if (closed || now.empty() || file_size(now) <= 54 || ++polls < 3 || !IsWindow(window)) return;
        closed = true;
        if (GetParam().signal == 0) headless::close_button(window);
        else kill(getpid(), GetParam().signal);
    });

    const std::set<std::string> threads_before = threads_of_this_process();
    render(source);
    headless::set_poll_hook(nullptr);
    headless::consult_every_call(false);

    EXPECT_TRUE(shell_state().quit_requested);
    EXPECT_FALSE(render_under_way());
    EXPECT_EQ(threads_started_since(threads_before), 0) << "a worker of the render is still running";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"kept", name, "long (gedreht).bmp"}));
    EXPECT_EQ(read_file(source), bmp.bytes);
    EXPECT_EQ(read_file(dir.file("long (gedreht).bmp")), earlier);
    const std::vector<uint8_t> written = read_file(kept);
    EXPECT_EQ((int64_t)written.size(), size_when_closed) << "nothing is written after the window went";
    const int64_t rows = ((int64_t)written.size() - 54) / stride_of(width);
    EXPECT_GT(rows, 0);
    EXPECT_LT(rows, height);
    EXPECT_EQ(((int64_t)written.size() - 54) % stride_of(width), 0);
    const std::vector<uint8_t> expected = expected_output(bmp.bytes, 1.25, -0.5, 0);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), expected.begin()));
}

// Stopped is not done: once the render has cleaned up after itself and the program returns, a
// process that a signal stopped ends by that signal (128 + its number in a shell), one whose
// window was closed with status 0 as before (before: 0 for the signals too).
TEST_P(RendererClosed, EndsTheProcessAsTheSignalWould) {
    const std::string name = annotated("long", 1.25, -0.5);
    const std::string source = dir.file(name);
    write_file(source, make_bmp(16, 100000, pattern).bytes);
    const int number = GetParam().signal;
    auto end = [&] {
        HWND window = open_window();
        if (window == nullptr) _exit(3);
        int polls = 0;
        headless::consult_every_call(true);
        headless::set_poll_hook([&] {
            const std::string now = unfinished_output(dir);
            if (now.empty() || file_size(now) <= 54 || ++polls != 3 || !IsWindow(window)) return;
            if (number == 0) headless::close_button(window);
            else kill(getpid(), number);
        });
        render(source);
        headless::set_poll_hook(nullptr);
        if (!shell_state().quit_requested || exists(unfinished_output(dir)) || !exists(source)) _exit(4);
        exit(0);  // as the program returns from main
    };
    if (number == 0) EXPECT_EXIT(end(), testing::ExitedWithCode(0), "");
    else EXPECT_EXIT(end(), testing::KilledBySignal(number), "");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{name}));
}

INSTANTIATE_TEST_SUITE_P(Cases, RendererClosed,
                         ::testing::Values(CloseCase{"CloseButton", 0}, CloseCase{"SIGTERM", SIGTERM},
                                           CloseCase{"SIGINT", SIGINT}, CloseCase{"SIGHUP", SIGHUP}),
                         [](const testing::TestParamInfo<CloseCase>& info) { return std::string(info.param.name); });

}  // namespace
