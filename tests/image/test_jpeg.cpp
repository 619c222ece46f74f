// JPEG: what the reader takes from a file's header (quality, resolution, progressive mode, ICC
// profile, EXIF block and orientation), the EXIF orientation applied, previews decoded scaled,
// restart intervals decoded side by side, copies compressed in bands, headers read from the file.
#include "image/codec/picture.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/render/render.h"
#include "image/render/render_channels.h"
#include "image/render/render_picture.h"
#include "image_files.h"
#include "picture_files.h"
#include "text/annotation.h"

#include <png.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <tiffio.h>
#include <turbojpeg.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>

#include <jpeglib.h>  // after <cstdio>: it uses FILE without including it

using namespace image_test;
using namespace picture_files;

namespace {

// How far the reductions of a JPEG's scaled decode may lie from its full decode's, on a
// smooth picture: the largest difference of a sample, and the mean.
// (Measured: at most 22 and 1.7; a picture turned or mirrored wrongly gives a mean above 10.)
constexpr int MAX_SCALED_DIFFERENCE = 32;

constexpr double MEAN_SCALED_DIFFERENCE = 2.5;

// ---------------------------------------------------------------- EXIF orientation

// A JPEG whose EXIF says "turned a quarter clockwise" (6) is read as a viewer shows it, and
// its copy is of that picture with orientation 1.
TEST_F(ImageTest, JpegOrientationIsAppliedAndTheCopySaysOne) {
    std::vector<uint8_t> jpeg = jpeg_file(make_samples(3, 8), TJSAMP_444, 95, false);
    const Samples stored = jpeg_decoded(jpeg, 3);
    const std::vector<uint8_t> exif = {0xFF, 0xE1, 0,    34,   'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0,
                                       1,    0,    0x12, 0x01, 3,   0,   1,   0,   0, 0, 6,   0,   0,  0, 0, 0, 0, 0};
    jpeg.insert(jpeg.begin() + 2, exif.begin(), exif.end());
    const std::string path = dir.file("turned.jpg");
    write_file(path, jpeg);
    Picture p = read_ok(path);
    ASSERT_EQ(p.width, H);
    ASSERT_EQ(p.height, W);
    const Samples shown = samples_of(p);
    for (int y = 0; y < W; ++y)
        for (int x = 0; x < H; ++x)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(shown.at(x, y, k), stored.at(y, H - 1 - x, k)) << x << ", " << y;
    release_picture(p);

    const std::string source = dir.file(annotated("turned", 0, 0, "jpg"));
    ASSERT_EQ(rename(path.c_str(), source.c_str()), 0);
    render(source);
    Picture copy = read_ok(dir.file("turned (gedreht).jpg"));
    EXPECT_EQ(copy.width, H);
    EXPECT_EQ(copy.height, W);
    ASSERT_GE(copy.kind.jpeg_orientation_at, 0);
    EXPECT_EQ(copy.kind.jpeg_exif[(size_t)copy.kind.jpeg_orientation_at], 1);
    EXPECT_EQ(copy.kind.jpeg_exif[(size_t)copy.kind.jpeg_orientation_at + 1], 0);
    EXPECT_EQ(copy.kind.jpeg_subsampling, TJSAMP_444);
    EXPECT_GE(copy.kind.jpeg_quality, 94);
    release_picture(copy);
}

// ---------------------------------------------------------------- JPEG previews decoded scaled

// A smooth w x h picture (slow waves, different in each channel) with a dark block in its
// top left corner (its edges on whole blocks of 16), so that a turn or a mirror shows; as a JPEG of the given kind, with an
// EXIF orientation block when orientation is not 0.
std::vector<uint8_t> smooth_jpeg(int w, int h, int channels, int subsampling, bool progressive, int orientation) {
    std::vector<uint8_t> pixels((size_t)w * h * channels);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < channels; ++k) {
                const double v = 128 + 90 * sin(x * (0.013 + 0.004 * k) + y * 0.007) * cos(y * (0.011 - 0.003 * k));
                const bool block = x < w / 4 / 16 * 16 && y < h / 4 / 16 * 16;
                pixels[((size_t)y * w + x) * channels + k] = (uint8_t)(block ? v / 4 : v);
            }
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(tj, pixels.data(), w, 0, h, channels == 1 ? TJPF_GRAY : TJPF_RGB, &jpeg, &size, subsampling,
                          92, progressive ? TJFLAG_PROGRESSIVE : 0),
              0);
    tjDestroy(tj);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    if (orientation != 0) {
        const std::vector<uint8_t> exif = {0xFF,
                                           0xE1,
                                           0,
                                           34,
                                           'E',
                                           'x',
                                           'i',
                                           'f',
                                           0,
                                           0,
                                           'I',
                                           'I',
                                           42,
                                           0,
                                           8,
                                           0,
                                           0,
                                           0,
                                           1,
                                           0,
                                           0x12,
                                           0x01,
                                           3,
                                           0,
                                           1,
                                           0,
                                           0,
                                           0,
                                           (uint8_t)orientation,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0,
                                           0};
        out.insert(out.begin() + 2, exif.begin(), exif.end());
    }
    return out;
}

struct ScaledCase {
    const char* name;
    int channels, subsampling;
    bool progressive;
    int orientation;
    int32_t work_width;  // the work area's width: how much smaller the preview is
};

class ScaledJpegPreview : public ImageTest, public ::testing::WithParamInterface<ScaledCase> {};

// Bytes of two images of the same size: the largest and the mean difference.
struct ByteDifference {
    int largest = 0;
    double mean = 0;
};

ByteDifference byte_difference(const uint8_t* a, const uint8_t* b, int64_t rows, int64_t row_bytes, int64_t stride) {
    ByteDifference d;
    double sum = 0;
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t i = 0; i < row_bytes; ++i) {
            const int e = abs((int)a[r * stride + i] - (int)b[r * stride + i]);
            d.largest = std::max(d.largest, e);
            sum += e;
        }
    d.mean = rows * row_bytes > 0 ? sum / (double)(rows * row_bytes) : 0;
    return d;
}

// A JPEG much larger than its preview is shown first from a scaled decode, with no proposal:
// the same layout as its full decode's preview (turned as its EXIF orientation says) and
// reductions close to the full decode's, everywhere; the full load is never provisional.
TEST_P(ScaledJpegPreview, AgreesWithTheFullDecode) {
    const ScaledCase& c = GetParam();
    headless::set_metrics(0, 0, 0);
    headless::set_work_area(RECT{0, 0, c.work_width, 400});
    const int w = 560, h = 400;
    const std::string path = dir.file("large.jpg");
    write_file(path, smooth_jpeg(w, h, c.channels, c.subsampling, c.progressive, c.orientation));
    load_preview(load, path.c_str(), 0);
    const PreviewImage scaled = load.loading_preview;
    load.loading_preview = PreviewImage{};
    ASSERT_TRUE(scaled.provisional);
    EXPECT_FALSE(load.loading_proposal.present);
    load_full_preview(load, path.c_str(), 0);
    const PreviewImage& full = load.loading_preview;
    EXPECT_FALSE(full.provisional);
    const bool turned = c.orientation >= 5;
    EXPECT_EQ(full.source_width, turned ? h : w);
    EXPECT_EQ(full.source_height, turned ? w : h);
    EXPECT_EQ(scaled.source_width, full.source_width);
    EXPECT_EQ(scaled.source_height, full.source_height);
    EXPECT_EQ(scaled.source_stride, full.source_stride);
    EXPECT_EQ(scaled.preview_width, full.preview_width);
    EXPECT_EQ(scaled.preview_height, full.preview_height);
    EXPECT_EQ(scaled.preview_stride, full.preview_stride);
    EXPECT_EQ(scaled.window_width, full.window_width);
    EXPECT_EQ(scaled.window_height, full.window_height);
    ASSERT_LE(2 * full.preview_width, full.source_width);
    const ByteDifference rows = byte_difference(scaled.width_reduced, full.width_reduced, full.source_height,
                                                3 * (int64_t)full.preview_width, full.preview_stride);
    const int64_t column_bytes = 3 * (int64_t)full.preview_height;
    const ByteDifference columns = byte_difference(scaled.height_reduced, full.height_reduced, full.source_width,
                                                   column_bytes, column_bytes);
    EXPECT_LE(rows.largest, MAX_SCALED_DIFFERENCE);
    EXPECT_LE(columns.largest, MAX_SCALED_DIFFERENCE);
    EXPECT_LT(rows.mean, MEAN_SCALED_DIFFERENCE);
    EXPECT_LT(columns.mean, MEAN_SCALED_DIFFERENCE);
    PreviewImage copy = scaled;
    release_preview(copy);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ScaledJpegPreview,
                         ::testing::Values(ScaledCase{"ColourHalf", 3, TJSAMP_420, false, 0, 300},
                                           ScaledCase{"ColourQuarter", 3, TJSAMP_422, false, 0, 200},
                                           ScaledCase{"ColourEighth", 3, TJSAMP_444, false, 0, 150},
                                           ScaledCase{"GreyQuarter", 1, TJSAMP_GRAY, false, 0, 200},
                                           ScaledCase{"ProgressiveEighth", 3, TJSAMP_420, true, 0, 150},
                                           ScaledCase{"TurnedQuarterClockwise", 3, TJSAMP_420, false, 6, 250},
                                           ScaledCase{"TurnedHalfRound", 3, TJSAMP_444, false, 3, 150},
                                           ScaledCase{"MirroredAndTurned", 1, TJSAMP_GRAY, false, 7, 200}),
                         [](const ::testing::TestParamInfo<ScaledCase>& info) { return std::string(info.param.name); });

// The provisional preview of a large JPEG is filled in parts side by side, one per processor:
// the same bytes, to the last, as when it is filled in one piece on a single processor (here
// the process kept to one processor while it loads).
TEST_F(ImageTest, ScaledPreviewFilledInPartsIsTheSameAsInOnePiece) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    headless::set_metrics(0, 0, 0);
    headless::set_work_area(RECT{0, 0, 1000, 640});
    const struct {
        int channels, subsampling, orientation;
    } cases[] = {{3, TJSAMP_420, 0}, {1, TJSAMP_GRAY, 6}, {3, TJSAMP_444, 3}};
    for (const auto& c : cases) {
        const std::string path = dir.file("large.jpg");
        write_file(path, smooth_jpeg(2403, 1801, c.channels, c.subsampling, false, c.orientation));
        load_preview(load, path.c_str(), 0);
        PreviewImage parts = load.loading_preview;
        load.loading_preview = PreviewImage{};
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &all)) {
                CPU_SET(cpu, &one);
                break;
            }
        ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
        load_preview(load, path.c_str(), 0);
        ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
        PreviewImage whole = load.loading_preview;
        load.loading_preview = PreviewImage{};
        ASSERT_TRUE(parts.provisional);
        ASSERT_TRUE(whole.provisional);
        ASSERT_EQ(parts.source_height, whole.source_height);
        ASSERT_EQ(parts.source_width, whole.source_width);
        ASSERT_EQ(parts.preview_height, whole.preview_height);
        ASSERT_EQ(parts.preview_stride, whole.preview_stride);
        int differing_rows = 0, differing_columns = 0;
        for (int32_t r = 0; r < whole.source_height; ++r)
            differing_rows += memcmp(parts.width_reduced + (size_t)r * whole.preview_stride,
                                     whole.width_reduced + (size_t)r * whole.preview_stride,
                                     3 * (size_t)whole.preview_width) != 0;
        const size_t column_bytes = 3 * (size_t)whole.preview_height;
        for (int32_t x = 0; x < whole.source_width; ++x)
            differing_columns += memcmp(parts.height_reduced + x * column_bytes,
                                        whole.height_reduced + x * column_bytes, column_bytes) != 0;
        EXPECT_EQ(differing_rows, 0) << c.channels << " channels, orientation " << c.orientation;
        EXPECT_EQ(differing_columns, 0) << c.channels << " channels, orientation " << c.orientation;
        release_preview(parts);
        release_preview(whole);
    }
}

// A preview needing more than half the picture, and a picture loaded ahead while another is
// under review (load_full_preview, as the review asks for it), are loaded from the full decode
// at once.
TEST_F(ImageTest, JpegPreviewNeedingMoreThanHalfIsNotScaled) {
    headless::set_metrics(0, 0, 0);
    headless::set_work_area(RECT{0, 0, 2000, 2000});
    const std::string path = dir.file("small.jpg");
    write_file(path, smooth_jpeg(560, 400, 3, TJSAMP_420, false, 0));
    load_preview(load, path.c_str(), 0);
    EXPECT_FALSE(load.loading_preview.provisional);
    release_preview(load.loading_preview);
    headless::set_work_area(RECT{0, 0, 250, 400});
    load_full_preview(load, path.c_str(), 0);
    EXPECT_FALSE(load.loading_preview.provisional);
    EXPECT_LE(2 * load.loading_preview.preview_width, load.loading_preview.source_width);
    release_preview(load.loading_preview);
    // The same picture, to be shown first, comes from the scaled decode.
    load_preview(load, path.c_str(), 0);
    EXPECT_TRUE(load.loading_preview.provisional);
    release_preview(load.loading_preview);
}

// A damaged JPEG decoded scaled ends in the same failure report, with the same words, as
// its full decode gives.
TEST_F(ImageTest, DamagedJpegThroughTheScaledDecodeEndsInTheReport) {
    headless::set_metrics(0, 0, 0);
    headless::set_work_area(RECT{0, 0, 250, 400});
    std::vector<uint8_t> whole = smooth_jpeg(560, 400, 3, TJSAMP_420, false, 6);
    std::vector<uint8_t> garbled = whole, shortened = whole;
    shortened.resize(whole.size() * 6 / 10);
    for (size_t i = garbled.size() / 2; i < garbled.size() / 2 + 64; ++i) garbled[i] = (uint8_t)(i * 37);
    const std::vector<std::pair<std::string, std::vector<uint8_t>>> damaged = {{"cut", shortened},
                                                                               {"garbled", garbled}};
    for (const auto& d : damaged) {
        const std::string path = dir.file(d.first + ".jpg");
        write_file(path, d.second);
        Picture p;
        char message[512];
        ASSERT_EQ(read_picture_file(path.c_str(), p, message, sizeof message), PictureRead::FAILED) << d.first;
        std::string words;  // the message as a pattern
        for (const char* m = message; *m != 0; ++m) {
            if (strchr("\\^$.|?*+()[]{}", *m) != nullptr) words += '\\';
            words += *m;
        }
        EXPECT_EXIT(load_preview(load, path.c_str(), 0), testing::ExitedWithCode(255),
                    failure_in("loader.cpp", path + ": " + words))
            << d.first;
    }
}

// ---------------------------------------------------------------- JPEG restart intervals

struct RestartCase {
    const char* name;
    int channels, h_samp, v_samp, restart_rows, restart_mcus;
    int blank_from, blank_end;  // white rows (see restart_jpeg)
};

class JpegIntervals : public ImageTest, public ::testing::WithParamInterface<RestartCase> {};

// Whatever its restart markers, a JPEG decodes (whole and at every scale) to exactly the
// samples TurboJPEG's whole decode gives: intervals decoded side by side meet at their seams
// as the whole decode does, where chroma is interpolated across them too.
TEST_P(JpegIntervals, DecodeAsTheWholeDecodeDoes) {
    const RestartCase& c = GetParam();
    const int w = 1000, h = 1300;
    const std::vector<uint8_t> file = restart_jpeg(w, h, c.channels, c.h_samp, c.v_samp, c.restart_rows, c.restart_mcus,
                                                   c.blank_from, c.blank_end);
    tjhandle tj = tjInitDecompress();
    for (int eighths : {8, 4, 2, 1}) {
        const int sw = (w * eighths + 7) / 8, sh = (h * eighths + 7) / 8;
        std::vector<uint8_t> want((size_t)sw * sh * c.channels);
        ASSERT_EQ(tjDecompress2(tj, file.data(), file.size(), want.data(), sw, 0, sh,
                                c.channels == 1 ? TJPF_GRAY : TJPF_RGB, 0),
                  0);
        Picture p;
        char message[512];
        ASSERT_EQ(read_jpeg_scaled(file.data(), file.size(), eighths, p, message, sizeof message), PictureRead::READ)
            << message;
        ASSERT_EQ(p.width, sw);
        ASSERT_EQ(p.height, sh);
        int differing_rows = 0, first_differing = -1;
        for (int y = 0; y < sh; ++y)
            if (memcmp(p.row(y), want.data() + (size_t)y * sw * c.channels, (size_t)sw * c.channels) != 0) {
                ++differing_rows;
                if (first_differing < 0) first_differing = y;
            }
        EXPECT_EQ(differing_rows, 0) << eighths << " eighths, first at row " << first_differing;
        release_picture(p);
    }
    tjDestroy(tj);
}

INSTANTIATE_TEST_SUITE_P(Markers, JpegIntervals,
                         ::testing::Values(RestartCase{"Colour420EveryMcuRow", 3, 2, 2, 1, 0, 0, 0},
                                           RestartCase{"Colour420EveryThirdMcuRow", 3, 2, 2, 3, 0, 0, 0},
                                           RestartCase{"Colour422EverySecondMcuRow", 3, 2, 1, 2, 0, 0, 0},
                                           RestartCase{"Colour444EveryFifthMcuRow", 3, 1, 1, 5, 0, 0, 0},
                                           RestartCase{"Colour440EverySecondMcuRow", 3, 1, 2, 2, 0, 0, 0},
                                           RestartCase{"GreyEveryFourthMcuRow", 1, 1, 1, 4, 0, 0, 0},
                                           RestartCase{"Colour420EverySevenMcus", 3, 2, 2, 0, 7, 0, 0},
                                           RestartCase{"Colour420None", 3, 2, 2, 0, 0, 0, 0},
                                           // Margins above and below a block of text: parts of very uneven sizes.
                                           RestartCase{"Colour420WhiteMargins", 3, 2, 2, 1, 0, 0, 900},
                                           RestartCase{"Colour420WhiteMiddle", 3, 2, 2, 2, 0, 200, 1200},
                                           RestartCase{"GreyWhiteMargins", 1, 1, 1, 1, 0, 100, 1250}),
                         [](const ::testing::TestParamInfo<RestartCase>& info) {
                             return std::string(info.param.name);
                         });

// Damage inside one interval of a JPEG with restart markers fails the read with libjpeg's
// own words, as TurboJPEG's whole decode states them.
TEST_F(ImageTest, DamageInOneIntervalFailsTheRead) {
    std::vector<uint8_t> file = restart_jpeg(1000, 1300, 3, 2, 2, 2, 0);
    // 300 bytes of an interval's data taken out (no marker among them): it ends too soon.
    size_t at = file.size() * 2 / 3;
    while (std::find(file.begin() + (std::ptrdiff_t)at - 1, file.begin() + (std::ptrdiff_t)at + 301, 0xFF) !=
           file.begin() + (std::ptrdiff_t)at + 301)
        at += 300;
    file.erase(file.begin() + (std::ptrdiff_t)at, file.begin() + (std::ptrdiff_t)at + 300);
    std::vector<uint8_t> pixels((size_t)1000 * 1300 * 3);
    tjhandle tj = tjInitDecompress();
    tjDecompress2(tj, file.data(), file.size(), pixels.data(), 1000, 0, 1300, TJPF_RGB, 0);
    ASSERT_EQ(tjGetErrorCode(tj), TJERR_WARNING);
    const std::string words = tjGetErrorStr2(tj);
    tjDestroy(tj);
    Picture p;
    char message[512];
    ASSERT_EQ(read_picture(file.data(), file.size(), p, message, sizeof message), PictureRead::FAILED);
    EXPECT_EQ(std::string(message), "JPEG: " + words);
    EXPECT_EQ(p.pixels, nullptr);
}

// A larger baseline JPEG, whose copy is compressed in bands side by side and joined with
// restart markers: it decodes without a warning, to the plain description's samples within
// what a second compression loses, for each subsampling and for grey.
TEST_F(ImageTest, JpegCopiesInBandsDecodeToThePlainSamples) {
    const int width = 1000, height = 720;
    for (const int subsampling : {TJSAMP_420, TJSAMP_422, TJSAMP_444, TJSAMP_GRAY}) {
        const int channels = subsampling == TJSAMP_GRAY ? 1 : 3;
        std::vector<uint8_t> pixels((size_t)width * height * channels);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                for (int k = 0; k < channels; ++k)
                    pixels[((size_t)y * width + x) * channels + k] = (uint8_t)(wave(x / 9, y / 9, k) * 255);
        tjhandle tj = tjInitCompress();
        unsigned char* jpeg = nullptr;
        unsigned long size = 0;
        ASSERT_EQ(tjCompress2(tj, pixels.data(), width, 0, height, channels == 1 ? TJPF_GRAY : TJPF_RGB, &jpeg, &size,
                              subsampling, 92, 0),
                  0);
        tjDestroy(tj);
        const std::string name = annotated("bands", 1.5, -0.25, "jpg");
        write_file(dir.file(name), std::vector<uint8_t>(jpeg, jpeg + size));
        tjFree(jpeg);
        Picture source = read_ok(dir.file(name));
        const Samples want = plain_straightened(samples_of(source), 1.5, -0.25);
        release_picture(source);
        render(dir.file(name));
        const std::vector<uint8_t> copy = read_file(dir.file("bands (gedreht).jpg"));
        bool restarts = false;
        for (size_t i = 0; i + 1 < copy.size() && !restarts; ++i) restarts = copy[i] == 0xFF && copy[i + 1] == 0xDD;
        EXPECT_TRUE(restarts) << "compressed in one piece";
        Picture out = read_ok(dir.file("bands (gedreht).jpg"));
        EXPECT_EQ(out.kind.jpeg_subsampling, subsampling);
        EXPECT_GE(out.kind.jpeg_quality, 91);
        const Difference d = difference(samples_of(out), want);
        EXPECT_LT(d.mean, 2.0) << "subsampling " << subsampling << ", largest " << d.largest;
        release_picture(out);
        dir.clear();
    }
}

// A JPEG's headers are found however far they reach into the file: the profile is all there.
TEST_F(ImageTest, JpegHeadersAreReadWholeFromTheFile) {
    std::vector<uint8_t> profile;
    const std::vector<uint8_t> file = jpeg_with_large_profile(profile);
    const std::string path = dir.file("profile.jpg");
    write_file(path, file);
    Picture p = read_ok(path);
    EXPECT_EQ(p.icc, profile);
    EXPECT_EQ(p.width, 300);
    release_picture(p);
    PictureSource source;
    char message[512] = "";
    ASSERT_TRUE(open_picture_source(path.c_str(), source, message, sizeof message)) << message;
    int32_t width = 0, height = 0;
    bool turned = true;
    EXPECT_TRUE(jpeg_stored_size(source, width, height, turned));
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 200);
    EXPECT_FALSE(turned);
    close_picture_source(source);
}

// ---------------------------------------------------------------- what the header says

// A 16 x 8 colour JPEG of a gradient, written by libjpeg: set_up changes the parameters,
// markers writes markers of its own after the header.
std::vector<uint8_t> header_jpeg(const std::function<void(jpeg_compress_struct&)>& set_up,
                                 const std::function<void(jpeg_compress_struct&)>& markers) {
    return libjpeg_file(16, 8, 3, set_up, markers, [](int y, uint8_t* row) {
        for (int i = 0; i < 16 * 3; ++i) row[i] = (uint8_t)(i * 5 + y * 20);
    });
}

std::vector<uint8_t> noise_bytes(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t state = 5;
    for (uint8_t& b : bytes) b = (uint8_t)((state = state * 1103515245u + 12345u) >> 24);
    return bytes;
}

// An APP2 chunk of an ICC profile: sequence number, count, then the chunk's bytes.
void icc_chunk(jpeg_compress_struct& c, int sequence, int count, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> data = {'I',           'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, (uint8_t)sequence,
                                 (uint8_t)count};
    data.insert(data.end(), bytes.begin(), bytes.end());
    jpeg_write_marker(&c, JPEG_APP0 + 2, data.data(), (unsigned)data.size());
}

// An EXIF block in Intel byte order whose first directory holds the orientation: the value's
// place in the block is 6 (the "Exif\0\0") + 8 (the TIFF header) + 2 (the count) + 8.
std::vector<uint8_t> exif_block(int orientation) {
    return {
        'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, (uint8_t)orientation,
        0,   0,   0,   0,   0, 0, 0};
}

struct HeaderCase {
    const char* what;
    std::function<void(jpeg_compress_struct&)> set_up;
    std::function<void(jpeg_compress_struct&)> markers;
    int quality;
    bool progressive;
    double dpi_x, dpi_y;
    std::vector<uint8_t> icc;
    int orientation_at;  // where the orientation is in the EXIF block, -1: no EXIF block
    bool turned;         // the picture comes turned by a quarter (8 x 16)
};

TEST(JpegHeader, TheReaderTakesWhatTheHeaderSays) {
    const std::vector<uint8_t> profile = noise_bytes(150000);  // three chunks
    const std::vector<uint8_t> small = noise_bytes(1000);
    const std::vector<uint8_t> none;
    const auto quality = [](int q) { return [q](jpeg_compress_struct& c) { jpeg_set_quality(&c, q, TRUE); }; };
    const HeaderCase cases[] = {
        {"quality 37", quality(37), nullptr, 37, false, 0, 0, none, -1, false},
        {"quality 90, progressive",
         [](jpeg_compress_struct& c) {
             jpeg_set_quality(&c, 90, TRUE);
             jpeg_simple_progression(&c);
         },
         nullptr, 90, true, 0, 0, none, -1, false},
        {"dots per inch", [](jpeg_compress_struct& c) { c.density_unit = 1, c.X_density = 300, c.Y_density = 150; },
         nullptr, 75, false, 300, 150, none, -1, false},
        {"dots per centimetre",
         [](jpeg_compress_struct& c) { c.density_unit = 2, c.X_density = 118, c.Y_density = 236; }, nullptr, 75, false,
         118 * 2.54, 236 * 2.54, none, -1, false},
        {"an aspect ratio only", [](jpeg_compress_struct& c) { c.density_unit = 0, c.X_density = 2, c.Y_density = 1; },
         nullptr, 75, false, 0, 0, none, -1, false},
        {"no JFIF marker",
         [](jpeg_compress_struct& c) {
             c.write_JFIF_header = FALSE, c.density_unit = 1, c.X_density = 300, c.Y_density = 300;
         },
         nullptr, 75, false, 0, 0, none, -1, false},
        {"a profile in three chunks", nullptr,
         [&](jpeg_compress_struct& c) { jpeg_write_icc_profile(&c, profile.data(), (unsigned)profile.size()); }, 75,
         false, 0, 0, profile, -1, false},
        {"a profile's chunks out of order", nullptr,
         [&](jpeg_compress_struct& c) {
             icc_chunk(c, 2, 2, std::vector<uint8_t>(small.begin() + 500, small.end()));
             icc_chunk(c, 1, 2, std::vector<uint8_t>(small.begin(), small.begin() + 500));
         },
         75, false, 0, 0, small, -1, false},
        {"a profile with a chunk missing", nullptr,
         [&](jpeg_compress_struct& c) {
             icc_chunk(c, 1, 3, small);
             icc_chunk(c, 3, 3, small);
         },
         75, false, 0, 0, none, -1, false},
        {"EXIF turned a quarter", nullptr,
         [](jpeg_compress_struct& c) {
             const std::vector<uint8_t> exif = exif_block(6);
             jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
         },
         75, false, 0, 0, none, 24, true},
        {"EXIF after an XMP block", nullptr,
         [](jpeg_compress_struct& c) {
             const char xmp[] = "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>";
             jpeg_write_marker(&c, JPEG_APP0 + 1, (const JOCTET*)xmp, sizeof xmp);
             const std::vector<uint8_t> exif = exif_block(8);
             jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
         },
         75, false, 0, 0, none, 24, true},
        {"EXIF upright", nullptr,
         [](jpeg_compress_struct& c) {
             const std::vector<uint8_t> exif = exif_block(1);
             jpeg_write_marker(&c, JPEG_APP0 + 1, exif.data(), (unsigned)exif.size());
         },
         75, false, 0, 0, none, 24, false},
    };
    for (const HeaderCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<uint8_t> file = header_jpeg(c.set_up, c.markers);
        Picture p;
        char message[256] = "";
        ASSERT_EQ(read_picture(file.data(), file.size(), p, message, sizeof message), PictureRead::READ) << message;
        EXPECT_EQ(p.format, PictureFormat::JPEG);
        EXPECT_EQ(p.kind.jpeg_quality, c.quality);
        EXPECT_EQ(p.kind.jpeg_progressive, c.progressive);
        EXPECT_NEAR(p.dpi_x, c.dpi_x, 1e-9);
        EXPECT_NEAR(p.dpi_y, c.dpi_y, 1e-9);
        EXPECT_EQ(p.icc, c.icc);
        EXPECT_EQ(p.kind.jpeg_orientation_at, c.orientation_at);
        if (c.orientation_at >= 0) {
            ASSERT_GT(p.kind.jpeg_exif.size(), (size_t)c.orientation_at);
            EXPECT_EQ(memcmp(p.kind.jpeg_exif.data(), "Exif\0\0", 6), 0);
        } else {
            EXPECT_TRUE(p.kind.jpeg_exif.empty());
        }
        EXPECT_EQ(p.width, c.turned ? 8 : 16);
        EXPECT_EQ(p.height, c.turned ? 16 : 8);
        free(p.pixels);
    }
}

}  // namespace
