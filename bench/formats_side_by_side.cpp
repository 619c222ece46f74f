// The render of other formats, file to file with the page cache warm, against OpenCV's
// pipeline (imread, warpAffine INTER_LINEAR with the same mapping, imwrite with the same
// format and options) and against `vips affine`, in turns in one process: per format, round
// after round, one run of each (the order turning round each round). Prints per format and
// contender the median time, its spread (smallest and largest) and the median of the
// rounds' ratios ours / theirs.
//
//   formats_side_by_side PAGE.bmp FOLDER [ROUNDS]    (PAGE from tools/make_page; ZG_BENCH_ONLY=JPEG
//                                                      measures the formats whose names begin so)
//   formats_side_by_side --preview PICTURE FOLDER [ROUNDS]   the preview load against the decode
//                                                      alone, PICTURE written as a JPEG both ways
//   formats_side_by_side --peak ANNOTATED_FILE        one render in this process; prints its
//                                                      peak resident memory in MiB
#include "image/codec/picture.h"
#include "image/load/preview.h"
#include "image/render/render.h"
#include "image/shell.h"
#include "platform/headless.h"
#include "text/string.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <sys/resource.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Format::compression of a JPEG written by TurboJPEG in one piece.
constexpr int WHOLE_JPEG = 1;

const char* const ANNOTATION = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";
constexpr double ROTATION = 1.25, TILT = -0.5, CALIBRATION = -0.35;

double run_ms(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Each round times the three once, the order turning from round to round, so that a slow
// moment of the machine meets all of them; times[k] gets contender k's times.
void in_turns(const std::function<void()> (&contenders)[3], int rounds, std::vector<double> (&times)[3]) {
    for (int round = 0; round < rounds; ++round) {
        double t[3];
        for (int k = 0; k < 3; ++k) {
            const int who = (k + round) % 3;
            t[who] = run_ms(contenders[who]);
        }
        for (int k = 0; k < 3; ++k) times[k].push_back(t[k]);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

const uint8_t* rows_of(void* context, int32_t file_row) { return ((const Picture*)context)->row(file_row); }

// The page as a JPEG written by TurboJPEG in one piece (quality 90, 4:2:0), as a scanning
// program writes it: without the restart markers between the bands of our own copies.
bool write_whole_jpeg(const Picture& page, const std::string& path) {
    std::vector<uint8_t> rgb((size_t)page.width * 3 * page.height);
    for (int32_t y = 0; y < page.height; ++y)
        memcpy(rgb.data() + (size_t)y * page.width * 3, page.row(page.height - 1 - y), (size_t)page.width * 3);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const bool ok = tj != nullptr && tjCompress2(tj, rgb.data(), page.width, 0, page.height, TJPF_RGB, &jpeg, &size,
                                                 TJSAMP_420, 90, 0) == 0;
    if (tj != nullptr) tjDestroy(tj);
    FILE* f = ok ? fopen(path.c_str(), "wb") : nullptr;
    const bool written = f != nullptr && fwrite(jpeg, 1, size, f) == size;
    if (f != nullptr && fclose(f) != 0) return false;
    tjFree(jpeg);
    return written;
}

// The page in another format and kind, written by our own writer.
bool write_as(const Picture& page, PictureFormat format, int compression, bool bilevel, const std::string& path) {
    if (format == PictureFormat::JPEG && compression == WHOLE_JPEG) return write_whole_jpeg(page, path);
    Picture p = page;  // shares the pixels: not released here
    p.format = format;
    p.bottom_up = false;
    p.kind.tiff_compression = compression;
    p.kind.jpeg_quality = 90;
    p.kind.jpeg_subsampling = 2;  // 4:2:0
    Picture grey;
    if (bilevel) {
        grey.width = page.width, grey.height = page.height, grey.channels = 1, grey.depth = 8;
        char message[256];
        if (!allocate_pixels(grey, message, sizeof message)) return false;
        for (int32_t y = 0; y < page.height; ++y) {
            const uint8_t* in = page.row(page.height - 1 - y);
            uint8_t* out = grey.row(y);
            for (int32_t x = 0; x < page.width; ++x)
                out[x] = (in[3 * x] + in[3 * x + 1] + in[3 * x + 2]) / 3 >= 128 ? 255 : 0;
        }
        grey.format = format;
        grey.bilevel = true;
        grey.dpi_x = grey.dpi_y = 600;
        grey.kind = p.kind;
        grey.kind.tiff_photometric = PHOTOMETRIC_MINISWHITE;
        p = grey;
    } else {
        // Our writers take rows top first for these formats: the page's rows turned over.
        Picture flipped = page;
        char message[256];
        flipped.pixels = nullptr;
        if (!allocate_pixels(flipped, message, sizeof message)) return false;
        for (int32_t y = 0; y < page.height; ++y)
            memcpy(flipped.row(y), page.row(page.height - 1 - y), (size_t)page.stride);
        flipped.format = format;
        flipped.bottom_up = false;
        flipped.kind = p.kind;
        flipped.dpi_x = flipped.dpi_y = 600;
        p = flipped;
    }
    std::vector<uint8_t> out;
    char message[256];
    const bool written = write_picture(p, rows_of, &p, out, message, sizeof message) == PictureWrite::WRITTEN;
    free(p.pixels);
    p.pixels = nullptr;
    if (!written) return false;
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    fwrite(out.data(), 1, out.size(), f);
    return fclose(f) == 0;
}

// The preview load of a JPEG (headless work area of 1920 x 1040) against its full decode, and
// the load that refines it (the full-resolution reductions and the proposal), in turns.
void preview_against_decode(const std::string& path, int rounds) {
    PreviewLoad record;
    auto preview = [&] {
        load_preview(record, path.c_str(), CALIBRATION);
        release_preview(record.loading_preview);
    };
    auto decode = [&] {
        Picture p;
        char message[512];
        if (read_picture_file(path.c_str(), p, message, sizeof message) != PictureRead::READ)
            fprintf(stderr, "%s: %s\n", path.c_str(), message);
        release_picture(p);
    };
    auto refine = [&] {
        load_full_preview(record, path.c_str(), CALIBRATION);
        release_preview(record.loading_preview);
    };
    const std::function<void()> contenders[3] = {preview, decode, refine};
    for (const auto& c : contenders) c();
    load_preview(record, path.c_str(), CALIBRATION);
    const bool provisional = record.loading_preview.provisional;
    release_preview(record.loading_preview);
    std::vector<double> ms[3], ratio;
    in_turns(contenders, rounds, ms);
    for (int round = 0; round < rounds; ++round) ratio.push_back(ms[0][round] / ms[1][round]);
    auto cell = [&](const std::vector<double>& v) {
        char text[64];
        snprintf(text, sizeof text, "%.1f (%.1f - %.1f)", median(v), *std::min_element(v.begin(), v.end()),
                 *std::max_element(v.begin(), v.end()));
        return std::string(text);
    };
    printf("\nJPEG preview load%s | full decode | ratio | full-resolution load (refinement)\n",
           provisional ? " (scaled decode)" : " (NOT scaled)");
    printf("%s | %s | %.2f (%.2f - %.2f) | %s\n\n", cell(ms[0]).c_str(), cell(ms[1]).c_str(), median(ratio),
           *std::min_element(ratio.begin(), ratio.end()), *std::max_element(ratio.begin(), ratio.end()),
           cell(ms[2]).c_str());
    fflush(stdout);
}

struct Format {
    const char* name;
    std::string extension;
    PictureFormat format;
    int compression;
    bool bilevel;
    std::vector<int> opencv_options;
    std::string vips_options;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--peak") == 0) {
        headless::use();
        headless::reset();
        render_file(String::format("%s", argv[2]), CALIBRATION);
        struct rusage usage;
        getrusage(RUSAGE_SELF, &usage);
        printf("%.1f\n", usage.ru_maxrss / 1024.0);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "--preview") == 0) {
        // Any picture (a real scan) written as a JPEG both ways, each preview load against its decode.
        headless::use();
        headless::reset();
        Picture page;
        char message[512];
        if (read_picture_file(argv[2], page, message, sizeof message) != PictureRead::READ || page.depth != 8 ||
            page.channels != 3) {
            fprintf(stderr, "%s: not read as 8-bit colour: %s\n", argv[2], message);
            return 1;
        }
        if (!page.bottom_up) {  // the writers here take the page's rows bottom first, as a BMP's
            std::vector<uint8_t> row((size_t)page.stride);
            for (int32_t y = 0; y < page.height / 2; ++y) {
                memcpy(row.data(), page.row(y), row.size());
                memcpy(page.row(y), page.row(page.height - 1 - y), row.size());
                memcpy(page.row(page.height - 1 - y), row.data(), row.size());
            }
        }
        const std::string folder = argv[3];
        const int rounds = argc > 4 ? atoi(argv[4]) : 9;
        mkdir(folder.c_str(), 0755);
        const std::pair<const char*, int> kinds[2] = {{"our writer (restart markers)", 0},
                                                      {"TurboJPEG, without restart markers", WHOLE_JPEG}};
        for (const auto& kind : kinds) {
            const std::string path = folder + (kind.second == 0 ? "/restarts.jpg" : "/whole.jpg");
            if (!write_as(page, PictureFormat::JPEG, kind.second, false, path)) {
                fprintf(stderr, "cannot write %s\n", path.c_str());
                return 1;
            }
            printf("%s, %d x %d, %s", argv[2], page.width, page.height, kind.first);
            preview_against_decode(path, rounds);
            if (getenv("ZG_BENCH_KEEP") == nullptr) unlink(path.c_str());
        }
        release_picture(page);
        return 0;
    }
    if (argc < 3) {
        fprintf(stderr, "usage: %s PAGE.bmp FOLDER [ROUNDS]\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[2];
    const int rounds = argc > 3 ? atoi(argv[3]) : 5;
    headless::use();
    headless::reset();
    Picture page;
    char message[512];
    if (read_picture_file(argv[1], page, message, sizeof message) != PictureRead::READ) {
        fprintf(stderr, "%s: %s\n", argv[1], message);
        return 1;
    }
    mkdir(folder.c_str(), 0755);
    const RowJob job = row_job(RenderSource{nullptr, page.width, page.height, page.stride}, ROTATION, TILT,
                               CALIBRATION);
    // OpenCV's top-down rows: file row j of ours is image row H - 1 - j.
    const double last = page.height - 1;
    const cv::Mat inverse = (cv::Mat_<double>(2, 3) << job.step_x, -job.row_step_x, job.row_step_x * last + job.start_x,
                             -job.step_y, job.row_step_y, last - job.row_step_y * last - job.start_y);
    cv::Mat forward;
    cv::invertAffineTransform(inverse, forward);

    const std::vector<Format> formats = {
        {"PNG", "png", PictureFormat::PNG, 0, false, {}, "[compression=1]"},
        {"TIFF LZW",
         "tif",
         PictureFormat::TIFF,
         COMPRESSION_LZW,
         false,
         {cv::IMWRITE_TIFF_COMPRESSION, COMPRESSION_LZW},
         "[compression=lzw]"},
        {"TIFF G4",
         "tif",
         PictureFormat::TIFF,
         COMPRESSION_CCITTFAX4,
         true,
         {cv::IMWRITE_TIFF_COMPRESSION, COMPRESSION_LZW},
         "[compression=ccittfax4,bitdepth=1]"},
        {"JPEG", "jpg", PictureFormat::JPEG, 0, false, {cv::IMWRITE_JPEG_QUALITY, 90}, "[Q=90]"},
        {"JPEG without restart markers",
         "jpg",
         PictureFormat::JPEG,
         WHOLE_JPEG,
         false,
         {cv::IMWRITE_JPEG_QUALITY, 90},
         "[Q=90]"},
    };
    printf("A4 at 600 dpi (%d x %d), %d rounds; times in ms: median (smallest - largest)\n", page.width, page.height,
           rounds);
    printf("| format | Zeilgrad | OpenCV | ratio | vips affine | ratio |\n|---|---:|---:|---:|---:|---:|\n");
    const char* only = getenv("ZG_BENCH_ONLY");  // the formats whose names begin so: those alone
    for (const Format& f : formats) {
        if (only != nullptr && strncmp(only, f.name, strlen(only)) != 0) continue;
        const std::string plain = folder + "/page." + f.extension;
        const std::string annotated = folder + "/page" + ANNOTATION + "." + f.extension;
        const std::string ours_out = folder + "/page (gedreht)." + f.extension;
        const std::string cv_out = folder + "/opencv." + f.extension;
        const std::string vips_out = folder + "/vips." + f.extension;
        if (!write_as(page, f.format, f.compression, f.bilevel, plain)) {
            fprintf(stderr, "cannot write %s\n", plain.c_str());
            return 1;
        }
        auto ours = [&] {
            rename(plain.c_str(), annotated.c_str());
            render_file(String::format("%s", annotated.c_str()), CALIBRATION);
        };
        auto opencv = [&] {
            cv::Mat in = cv::imread(plain, cv::IMREAD_UNCHANGED), out;
            cv::warpAffine(in, out, inverse, in.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT,
                           cv::Scalar(192, 192, 192, 255));
            cv::imwrite(cv_out, out, f.opencv_options);
        };
        char matrix[256];
        snprintf(matrix, sizeof matrix,
                 "\"%.10f %.10f %.10f %.10f\" --interpolate bilinear --odx %.6f --ody %.6f "
                 "--oarea \"0 0 %d %d\" --background 192",
                 forward.at<double>(0, 0), forward.at<double>(0, 1), forward.at<double>(1, 0), forward.at<double>(1, 1),
                 forward.at<double>(0, 2), forward.at<double>(1, 2), page.width, page.height);
        const std::string vips_command = "vips affine '" + plain + "' '" + vips_out + f.vips_options + "' " + matrix;
        bool vips_ok = true;
        auto vips = [&] { vips_ok = system(vips_command.c_str()) == 0 && vips_ok; };
        const std::function<void()> contenders[3] = {ours, opencv, vips};
        for (const auto& c : contenders) c();  // once untimed: caches and code warm
        std::vector<double> ms[3], cv_ratio, vips_ratio;
        in_turns(contenders, rounds, ms);
        for (int round = 0; round < rounds; ++round) {
            cv_ratio.push_back(ms[0][round] / ms[1][round]);
            vips_ratio.push_back(ms[0][round] / ms[2][round]);
        }
        auto cell = [&](const std::vector<double>& v) {
            char text[64];
            snprintf(text, sizeof text, "%.0f (%.0f - %.0f)", median(v), *std::min_element(v.begin(), v.end()),
                     *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        printf("| %s | %s | %s | %.2f | %s | %.2f%s |\n", f.name, cell(ms[0]).c_str(), cell(ms[1]).c_str(),
               median(cv_ratio), cell(ms[2]).c_str(), median(vips_ratio), vips_ok ? "" : " (vips failed)");
        fflush(stdout);
        if (f.format == PictureFormat::JPEG) preview_against_decode(plain, rounds);
        unlink(ours_out.c_str());
        unlink(cv_out.c_str());
        unlink(vips_out.c_str());
        if (getenv("ZG_BENCH_KEEP") == nullptr) unlink(plain.c_str());
    }
    release_picture(page);
    return 0;
}
