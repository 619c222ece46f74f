// The angle proposal against Leptonica's skew search (pixFindSkewSweepAndSearch on its own
// background-normalised binarisation) and a projection-profile search with OpenCV, on the
// same generated pages of known angles:
//   1. accuracy: a table of pages (kind x dpi x angle x shear x flaws), the errors of each
//      method per kind (mean, worst, misses by more than 0.5 degree, pages without an answer);
//   2. real scans given as arguments (PNG or anything OpenCV reads, with the angle of their
//      text lines measured by hand: FILE=ANGLE), the error of each method;
//   3. time on an A4 page at 600 dpi: ours with the machine's workers and on one core,
//      Leptonica, OpenCV, in turns round after round; medians with the range over the rounds;
//      then load_preview of the page with and without the proposal, in turns.
//
//   proposal_compare [ROUNDS [FILE=ANGLE ...]]
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "platform/headless.h"
#include "tests/image/synthetic_page.h"

#include <leptonica/allheaders.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

using synthetic::Kind;

// One answer: found, the horizontals' angle, the verticals' angle (ours only).
struct Answer {
    bool found;
    double horizontal;
    bool vertical_found;
    double vertical;
};

cv::Mat grey_of(const synthetic::Picture& p) {
    cv::Mat grey(p.height, p.width, CV_8UC1);
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = p.pixels.data() + (size_t)(p.height - 1 - y) * p.stride;
        uint8_t* out = grey.ptr<uint8_t>(y);
        for (int32_t x = 0; x < p.width; ++x) out[x] = (uint8_t)((row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3);
    }
    return grey;
}

Answer ours(const synthetic::Picture& p, int workers) {
    const PageAngles a = measure_page(p.pixels.data(), p.width, p.height, p.stride, 3, workers);
    return Answer{a.horizontal_found, a.horizontal, a.vertical_found, a.vertical};
}

// Leptonica as its documentation suggests: background-normalised Otsu binarisation, then the
// sweep (4x reduced, +-8 degrees in steps of 1) and the binary search (2x reduced, to 0.01).
// Its angle is positive when lines rise to the right, as our horizontals' angle. Its answer
// counts when its confidence reaches 3, the limit below which its own pixFindSkew gives up.
Answer leptonica(const synthetic::Picture& p) {
    PIX* grey = pixCreate(p.width, p.height, 8);
    l_uint32* data = pixGetData(grey);
    const l_int32 wpl = pixGetWpl(grey);
    for (int32_t y = 0; y < p.height; ++y) {
        const uint8_t* row = p.pixels.data() + (size_t)(p.height - 1 - y) * p.stride;
        l_uint32* line = data + (size_t)y * wpl;
        for (int32_t x = 0; x < p.width; ++x)
            SET_DATA_BYTE(line, x, (row[3 * x] + row[3 * x + 1] + row[3 * x + 2]) / 3);
    }
    PIX* binary = pixOtsuThreshOnBackgroundNorm(grey, nullptr, 10, 15, 100, 50, 255, 2, 2, 0.1f, nullptr);
    Answer answer{false, 0, false, 0};
    l_float32 angle = 0, confidence = 0;
    if (binary != nullptr && pixFindSkewSweepAndSearch(binary, &angle, &confidence, 4, 2, 8.0f, 1.0f, 0.01f) == 0)
        answer = Answer{confidence >= 3.0f, angle, false, 0};
    pixDestroy(&binary);
    pixDestroy(&grey);
    return answer;
}

// The projection-profile search as it is commonly written with OpenCV: Otsu binarisation
// (ink white), a quarter-size copy turned by each angle of a sweep of +-8 degrees in steps of
// 0.1 with warpAffine, the variance of the row sums as the score; then +-0.1 degree in steps
// of 0.01 on a half-size copy. Always gives an angle.
double profile_score(const cv::Mat& binary, double angle) {
    const cv::Point2f centre(binary.cols / 2.0f, binary.rows / 2.0f);
    const cv::Mat turn = cv::getRotationMatrix2D(centre, -angle, 1.0);
    cv::Mat turned, rows;
    cv::warpAffine(binary, turned, turn, binary.size(), cv::INTER_NEAREST, cv::BORDER_CONSTANT, 0);
    cv::reduce(turned, rows, 1, cv::REDUCE_SUM, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(rows, mean, deviation);
    return deviation[0] * deviation[0];
}

Answer opencv(const synthetic::Picture& p) {
    cv::Mat binary;
    cv::threshold(grey_of(p), binary, 0, 255, cv::THRESH_BINARY_INV | cv::THRESH_OTSU);
    cv::Mat quarter, half;
    cv::resize(binary, quarter, cv::Size(), 0.25, 0.25, cv::INTER_AREA);
    cv::resize(binary, half, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    double best = 0, best_score = -1;
    for (int i = -80; i <= 80; ++i) {
        const double score = profile_score(quarter, i * 0.1);
        if (score > best_score) best_score = score, best = i * 0.1;
    }
    const double coarse = best;
    best_score = -1;
    for (int i = -10; i <= 10; ++i) {
        const double score = profile_score(half, coarse + i * 0.01);
        if (score > best_score) best_score = score, best = coarse + i * 0.01;
    }
    // warpAffine turned the picture by -angle (clockwise for positive angles as OpenCV
    // counts them, y down): lines that rise to the right by `angle` come out level.
    return Answer{true, best, false, 0};
}

struct Tally {
    double sum = 0, worst = 0;
    int count = 0, wrong = 0, none = 0;
    void add(const Answer& a, double truth) {
        if (!a.found) {
            ++none;
            return;
        }
        const double e = std::fabs(a.horizontal - truth);
        sum += e;
        worst = std::max(worst, e);
        ++count;
        if (e > 0.5) ++wrong;
    }
    void print() const {
        if (count == 0)
            printf(" %8s %8s %5s %5d |", "-", "-", "-", none);
        else
            printf(" %8.4f %8.4f %5d %5d |", sum / count, worst, wrong, none);
    }
};

struct VerticalTally {
    double sum = 0, worst = 0;
    int count = 0, wrong = 0;
    void add(const Answer& a, double truth) {
        if (!a.vertical_found) return;
        const double e = std::fabs(a.vertical - truth);
        sum += e;
        worst = std::max(worst, e);
        ++count;
        if (e > 0.5) ++wrong;
    }
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double run_ms(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

synthetic::Picture picture_of(const cv::Mat& bgr) {
    synthetic::Picture p;
    p.width = bgr.cols;
    p.height = bgr.rows;
    p.stride = (3 * (int64_t)p.width + 3) & ~(int64_t)3;
    p.pixels.assign((size_t)(p.stride * p.height), 0);
    for (int32_t y = 0; y < p.height; ++y)
        memcpy(p.pixels.data() + (size_t)(p.height - 1 - y) * p.stride, bgr.ptr<uint8_t>(y), 3 * (size_t)p.width);
    return p;
}

// The page's rows read from a file as the loader reads them, one stored row per read, handed to
// the proposal when propose is set; then the proposal's end awaited. The time this adds to the plain
// read is at least what the proposal adds to a load, whose own work per row leaves the workers
// more time.
void read_rows(const std::string& path, const synthetic::Picture& page, int workers, bool propose) {
    const int file = open(path.c_str(), O_RDONLY);
    if (file < 0) return;
    std::vector<uint8_t> row((size_t)page.stride);
    ProposalJob* job = propose ? proposal_start(page.width, page.height, 3, workers) : nullptr;
    if (pread(file, row.data(), 54, 0) == 54) {
        for (int32_t y = 0; y < page.height; ++y) {
            if (read(file, row.data(), row.size()) != (ssize_t)row.size()) break;
            if (job != nullptr) proposal_add_row(job, row.data());
        }
    }
    if (job != nullptr) {
        while (!proposal_wait(job, 1)) {
        }
        proposal_stop(job);
    }
    close(file);
}

bool write_bmp(const std::string& path, const synthetic::Picture& page) {
    uint8_t header[54] = {};
    header[0] = 'B';
    header[1] = 'M';
    const uint32_t size = (uint32_t)(54 + page.pixels.size());
    memcpy(header + 2, &size, 4);
    header[10] = 54;
    header[14] = 40;
    memcpy(header + 18, &page.width, 4);
    memcpy(header + 22, &page.height, 4);
    header[26] = 1;
    header[28] = 24;
    FILE* out = fopen(path.c_str(), "wb");
    if (out == nullptr) return false;
    const bool written = fwrite(header, 1, 54, out) == 54 &&
                         fwrite(page.pixels.data(), 1, page.pixels.size(), out) == page.pixels.size();
    return fclose(out) == 0 && written;
}

void compare_in_turns(const char* title, int rounds, const std::vector<const char*>& names,
                      const std::vector<std::function<void()>>& work) {
    std::vector<std::vector<double>> times(work.size());
    for (auto& w : work) w();  // warm
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < work.size(); ++k) {
            const size_t i = (k + r) % work.size();  // who goes first turns
            times[i].push_back(run_ms(work[i]));
        }
    printf("%s, %d rounds in turns, ms: median [min, max]\n", title, rounds);
    for (size_t i = 0; i < work.size(); ++i)
        printf("  %-44s %8.1f [%.1f, %.1f]\n", names[i], median(times[i]),
               *std::min_element(times[i].begin(), times[i].end()), *std::max_element(times[i].begin(), times[i].end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const int workers = proposal_workers();

    // 1. Accuracy on generated pages.
    const Kind kinds[] = {Kind::TEXT, Kind::TWO_COLUMNS, Kind::TABLE, Kind::PHOTO, Kind::SPARSE, Kind::HANDWRITING};
    const int dpis[] = {150, 300, 600};
    const double angles[][2] = {{-6.9, -6.5}, {-3.71, -3.71}, {-1.23, -0.48}, {-0.06, 0.0}, {0.0, 0.0},
                                {0.42, 1.33}, {2.57, 2.57}, {4.9, 5.6},     {6.95, 6.11}};
    const auto& flaw_sets = synthetic::FLAW_SETS;
    printf("Horizontals: error in degrees (mean, worst), answers wrong by more than 0.5, pages without answer\n");
    printf("%-12s %4s | %-29s | %-29s | %-29s | verticals (ours): found, mean, worst\n", "kind", "dpi", "Zeilgrad",
           "Leptonica", "OpenCV");
    uint64_t seed = 100;
    Tally all_ours, all_lept, all_cv;
    VerticalTally all_vertical;
    for (Kind kind : kinds) {
        for (int dpi : dpis) {
            Tally t_ours, t_lept, t_cv;
            VerticalTally t_vertical;
            int pages = 0;
            for (size_t a = 0; a < sizeof angles / sizeof angles[0]; ++a) {
                // At 600 dpi every third angle, to keep the run short.
                if (dpi == 600 && a % 3 != 0) continue;
                const unsigned flaws = flaw_sets[(a + (size_t)dpi / 150) % (sizeof flaw_sets / sizeof flaw_sets[0])];
                const synthetic::PageRecipe recipe{kind, dpi, angles[a][1], angles[a][0], flaws, seed++};
                const synthetic::Picture page = synthetic::make_page(recipe);
                const Answer o = ours(page, workers), l = leptonica(page), c = opencv(page);
                t_ours.add(o, recipe.horizontal);
                t_lept.add(l, recipe.horizontal);
                t_cv.add(c, recipe.horizontal);
                t_vertical.add(o, recipe.vertical);
                if ((o.found && std::fabs(o.horizontal - recipe.horizontal) > 0.1) ||
                    (o.vertical_found && std::fabs(o.vertical - recipe.vertical) > 0.04))
                    printf("  Zeilgrad's largest misses: %s %d dpi, h %+.2f v %+.2f, flaws %u: h %+.4f v %s%+.4f\n",
                           synthetic::kind_name(kind), dpi, recipe.horizontal, recipe.vertical, flaws, o.horizontal,
                           o.vertical_found ? "" : "none ", o.vertical);
                all_ours.add(o, recipe.horizontal);
                all_lept.add(l, recipe.horizontal);
                all_cv.add(c, recipe.horizontal);
                all_vertical.add(o, recipe.vertical);
                ++pages;
            }
            printf("%-12s %4d |", synthetic::kind_name(kind), dpi);
            t_ours.print();
            t_lept.print();
            t_cv.print();
            printf(" %d/%d %.4f %.4f\n", t_vertical.count, pages,
                   t_vertical.count ? t_vertical.sum / t_vertical.count : 0.0, t_vertical.worst);
            fflush(stdout);
        }
    }
    printf("%-17s |", "all");
    all_ours.print();
    all_lept.print();
    all_cv.print();
    printf(" %d found, %.4f %.4f, wrong %d\n", all_vertical.count,
           all_vertical.count ? all_vertical.sum / all_vertical.count : 0.0, all_vertical.worst, all_vertical.wrong);

    // Pages with nothing to measure: how many answers each gives (ours should give none).
    {
        int answers[3] = {};
        const Kind empty[] = {Kind::BLANK, Kind::NOISE, Kind::PHOTO_ONLY};
        int pages = 0;
        // Without the lid border: on a blank page its edges are lines to measure.
        const unsigned plain_flaws[] = {0, synthetic::NOISE, synthetic::NEIGHBOUR | synthetic::SHOW_THROUGH,
                                        synthetic::UNEVEN_LIGHT | synthetic::BLUR | synthetic::NOISE,
                                        synthetic::NEIGHBOUR | synthetic::UNEVEN_LIGHT};
        for (Kind kind : empty)
            for (unsigned flaws : plain_flaws) {
                const synthetic::Picture page = synthetic::make_page({kind, 150, 1.5, 1.5, flaws, seed++});
                const Answer o = ours(page, workers);
                if (o.found)
                    printf("  Zeilgrad answers %+.4f on %s with flaws %u\n", o.horizontal, synthetic::kind_name(kind),
                           flaws);
                answers[0] += o.found;
                answers[1] += leptonica(page).found;
                answers[2] += opencv(page).found;
                ++pages;
            }
        printf("blank, noise, photo without lines: answers given on %d pages: Zeilgrad %d, Leptonica %d, OpenCV %d\n",
               pages, answers[0], answers[1], answers[2]);
    }

    // 2. Real scans.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const size_t eq = arg.rfind('=');
        if (eq == std::string::npos) continue;
        const cv::Mat bgr = cv::imread(arg.substr(0, eq), cv::IMREAD_COLOR);
        if (bgr.empty()) {
            printf("%s: cannot be read\n", arg.c_str());
            continue;
        }
        const double truth = atof(arg.c_str() + eq + 1);
        const synthetic::Picture page = picture_of(bgr);
        const Answer o = ours(page, workers), l = leptonica(page), c = opencv(page);
        printf("scan %s (%+.3f): Zeilgrad %s%+.4f (verticals %s%+.4f), Leptonica %s%+.4f, OpenCV %+.4f\n",
               arg.substr(0, eq).c_str(), truth, o.found ? "" : "none ", o.horizontal, o.vertical_found ? "" : "none ",
               o.vertical, l.found ? "" : "unsure ", l.horizontal, c.horizontal);
    }

    // 3. Time on A4 at 600 dpi.
    const synthetic::Picture page = synthetic::make_page({Kind::TEXT, 600, 1.3, 1.1, synthetic::NOISE, 7});
    char title[160];
    snprintf(title, sizeof title, "Time, A4 at 600 dpi (%d x %d) in memory, workers %d", page.width, page.height,
             workers);
    compare_in_turns(title, rounds,
                     {"Zeilgrad, all workers", "Zeilgrad, one core", "Leptonica (binarisation and search)",
                      "OpenCV (binarisation and search)"},
                     {[&] { ours(page, workers); }, [&] { ours(page, 0); }, [&] { leptonica(page); },
                      [&] { opencv(page); }});

    // What the proposal adds to reading the page's rows from a file, as the loader reads them.
    const char* folder = getenv("TMPDIR");
    const std::string path = std::string(folder != nullptr ? folder : "/tmp") + "/proposal_compare_page.bmp";
    if (write_bmp(path, page)) {
        compare_in_turns("The page's rows read from a file (warm cache), with and without the proposal", rounds,
                         {"rows read", "rows read and measured, all workers", "rows read and measured, one core"},
                         {[&] { read_rows(path, page, workers, false); }, [&] { read_rows(path, page, workers, true); },
                          [&] { read_rows(path, page, 0, true); }});
        // The whole load as the review does it, on a display without a screen.
        headless::use();
        headless::reset();
        headless::set_work_area(RECT{0, 0, 1920, 1040});
        headless::set_metrics(23, 3, 3);
        auto load = [&](bool measured) {
            proposal_state().proposal_measured = measured;
            load_preview(path.c_str());
            release_preview(preview_state().loading_preview);
            proposal_state().proposal_measured = true;
        };
        compare_in_turns("load_preview of the page (warm cache), with and without the proposal", rounds,
                         {"load_preview without the proposal", "load_preview with the proposal, all workers"},
                         {[&] { load(false); }, [&] { load(true); }});
        remove(path.c_str());
    }
    return 0;
}
