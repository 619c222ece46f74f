// The angle proposal against Leptonica's skew search (pixFindSkewSweepAndSearch on its own
// background-normalised binarisation) and a projection-profile search with OpenCV, side by
// side in one run:
//   1. accuracy on generated pages of known angles (kind x dpi x angle x shear x flaws, a few
//      hundred): per kind, each method's horizontals' error beyond the page's own range (mean,
//      worst), answers wrong by more than 0.5 degree, pages without an answer and the median
//      time per page; ours also its tilt (sheared pages with a page's own verticals given their
//      shear, unsheared pages given a tilt) and its confidence (pages it is sure of, and those
//      of them it is wrong about); then pages with nothing to measure;
//   2. real scans: FILE=ANGLE[+-UNCERTAINTY] arguments (PNG or anything OpenCV reads, the angle
//      of their text lines measured by hand), or --scans DIR for the six scans the project
//      measures against, read from DIR at run time; the error of each method;
//   3. time on an A4 page at 600 dpi: ours with the machine's workers and on one core,
//      Leptonica, OpenCV, in turns round after round; ours on an A4 at 300 dpi on one core;
//      medians with the range over the rounds; then load_preview of the 600 dpi page with and
//      without the proposal, in turns.
//
//   proposal_compare [ROUNDS [--scans DIR] [FILE=ANGLE[+-UNCERTAINTY] ...]]
#include "bench/opencv_profile.h"
#include "image/load/preview.h"
#include "image/proposal/proposal.h"
#include "image/shell.h"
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

double median(std::vector<double> v);

struct Tally {
    double sum = 0, worst = 0;
    int count = 0, wrong = 0, none = 0;
    std::vector<double> ms;
    // An answer against the page's own range of angles (low to high), and its time.
    void add(const Answer& a, double low, double high, double time) {
        ms.push_back(time);
        if (!a.found) {
            ++none;
            return;
        }
        const double e = std::max(0.0, std::max(low - a.horizontal, a.horizontal - high));
        sum += e;
        worst = std::max(worst, e);
        ++count;
        if (e > 0.5) ++wrong;
    }
    void print() const {
        if (count == 0) printf(" %8s %8s %3s %3d %8.1f |", "-", "-", "-", none, ms.empty() ? 0.0 : median(ms));
        else printf(" %8.4f %8.4f %3d %3d %8.1f |", sum / count, worst, wrong, none, median(ms));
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
               *std::min_element(times[i].begin(), times[i].end()),
               *std::max_element(times[i].begin(), times[i].end()));
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, atoi(argv[1])) : 7;
    const int workers = proposal_workers();
    setMsgSeverity(L_SEVERITY_NONE);  // Leptonica's warnings on pages without paper

    // 1. Accuracy on generated pages.
    const Kind kinds[] = {Kind::TEXT,      Kind::TWO_COLUMNS, Kind::TABLE,     Kind::PHOTO,
                          Kind::SPARSE,    Kind::HANDWRITING, Kind::SQUARED,   Kind::LOOSE_HANDWRITING,
                          Kind::NON_RIGID, Kind::FRAMED,      Kind::JUSTIFIED, Kind::CROOKED_PHOTO};
    const int dpis[] = {100, 150, 300, 600};
    // Horizontals and verticals: turns without shear, and sheared pages.
    const double angles[][2] = {{-6.9, -6.9}, {-2.8, -2.8}, {-1.23, -0.48}, {-0.06, -0.06}, {0.0, 0.0},
                                {0.42, 1.33}, {1.2, 1.2},   {2.8, 2.8},     {4.9, 5.3},     {6.95, 6.95}};
    constexpr size_t ANGLES = sizeof angles / sizeof angles[0];
    constexpr size_t FLAWS = sizeof synthetic::FLAW_SETS / sizeof synthetic::FLAW_SETS[0];
    constexpr size_t NO_SHEAR_FLAWS = sizeof synthetic::NO_SHEAR_FLAW_SETS / sizeof synthetic::NO_SHEAR_FLAW_SETS[0];
    printf(
        "Horizontals: error in degrees beyond the page's own range (mean, worst), answers wrong by more than 0.5,\n"
        "pages without answer, median ms per page; Zeilgrad's tilt: sheared pages with their own verticals given\n"
        "their shear (of so many), unsheared pages given a tilt beyond 0.05; sure: confidence at least %.2f (of them\n"
        "wrong: horizontals beyond 0.05, 0.15 for handwriting and sparse pages, or tilt beyond 0.05), doubt: the "
        "other\n"
        "pages (of them wrong, no answer included)\n",
        PROPOSAL_SURE);
    printf("%-13s %4s %3s | %-36s | %-36s | %-36s | %-6s %-5s %-9s %-9s\n", "kind", "dpi", "n", "Zeilgrad", "Leptonica",
           "OpenCV", "shear", "inv.", "sure/wrong", "doubt/wrong");
    uint64_t seed = 100;
    Tally all_ours, all_lept, all_cv;
    int all_pages = 0, all_shear = 0, all_shear_got = 0, all_invented = 0, all_sure = 0, all_sure_wrong = 0;
    int all_doubtful = 0, all_doubtful_wrong = 0;
    for (Kind kind : kinds) {
        for (int dpi : dpis) {
            Tally t_ours, t_lept, t_cv;
            int pages = 0, shear = 0, shear_got = 0, invented = 0, sure = 0, sure_wrong = 0, doubtful = 0,
                doubtful_wrong = 0;
            for (size_t a = 0; a < ANGLES; ++a) {
                // At 600 dpi every fifth angle, at 100 every second, to keep the run short.
                if ((dpi == 600 && a % 5 != 1) || (dpi == 100 && a % 2 != 0)) continue;
                const bool sheared = angles[a][0] != angles[a][1];
                // Unsheared pages take the flaws that must not make a shear in turn with the
                // scanner's common ones; sheared pages the common ones.
                const size_t turn = a + (size_t)dpi / 50 + (size_t)kind;
                const unsigned flaws = !sheared && turn % 2 == 0
                                           ? synthetic::NO_SHEAR_FLAW_SETS[(turn / 2) % NO_SHEAR_FLAWS]
                                           : synthetic::FLAW_SETS[turn % FLAWS];
                const synthetic::PageRecipe recipe{kind, dpi, angles[a][0], angles[a][1], flaws, seed++};
                const synthetic::Picture page = synthetic::make_page(recipe);
                double ms_ours = 0, ms_lept = 0, ms_cv = 0;
                PageAngles measured{};
                ms_ours = run_ms([&] {
                    measured = measure_page(page.pixels.data(), page.width, page.height, page.stride, 3, workers);
                });
                Answer l{}, c{};
                ms_lept = run_ms([&] { l = leptonica(page); });
                ms_cv = run_ms([&] { c = opencv(page); });
                const Answer o{measured.horizontal_found, measured.horizontal, measured.vertical_found,
                               measured.vertical};
                // The page's own range: a non-rigid page's lines lie between its two columns'.
                const double low = recipe.horizontal,
                             high = recipe.horizontal + (kind == Kind::NON_RIGID ? synthetic::NON_RIGID_TURN : 0);
                t_ours.add(o, low, high, ms_ours);
                t_lept.add(l, low, high, ms_lept);
                t_cv.add(c, low, high, ms_cv);
                all_ours.add(o, low, high, ms_ours);
                all_lept.add(l, low, high, ms_lept);
                all_cv.add(c, low, high, ms_cv);
                const Proposal proposal = proposal_for(measured, 0);
                const double r = RADIANS_PER_DEGREE;
                const double true_tilt = std::atan(std::tan(recipe.horizontal * r) - std::tan(recipe.vertical * r)) / r;
                // The page's own verticals: rules, a frame, justified columns (the crooked print
                // lies on its paper at another angle than the paper's edges).
                const bool own_verticals = kind == Kind::TABLE || kind == Kind::FRAMED || kind == Kind::JUSTIFIED;
                bool tilt_wrong;
                if (!sheared) {
                    tilt_wrong = proposal.present && std::fabs(proposal.tilt) > 0.05;
                    invented += tilt_wrong;
                } else if (own_verticals) {
                    ++shear;
                    const bool got = proposal.present && std::fabs(proposal.tilt - true_tilt) <= 0.05;
                    shear_got += got;
                    tilt_wrong = !got;
                } else {
                    // Without verticals of its own a sheared page may be given its shear or none.
                    tilt_wrong = proposal.present && std::fabs(proposal.tilt - true_tilt) > 0.05 &&
                                 std::fabs(proposal.tilt) > 0.05;
                }
                const bool loose = kind == Kind::SPARSE || kind == Kind::HANDWRITING ||
                                   kind == Kind::LOOSE_HANDWRITING || kind == Kind::SQUARED;
                const double error = o.found ? std::max(0.0, std::max(low - o.horizontal, o.horizontal - high)) : 1e9;
                const bool wrong = !o.found || error > (loose ? 0.15 : 0.05) || tilt_wrong;
                if (proposal.present && proposal.confidence >= PROPOSAL_SURE) {
                    ++sure;
                    sure_wrong += wrong;
                } else {
                    ++doubtful;
                    doubtful_wrong += wrong;
                }
                if (!o.found)
                    printf("  Zeilgrad gives no answer: %s %d dpi, h %+.2f v %+.2f, flaws %u, seed %llu (\"%s\")\n",
                           synthetic::kind_name(kind), dpi, recipe.horizontal, recipe.vertical, flaws,
                           (unsigned long long)recipe.seed, proposal.doubt);
                if (wrong && o.found)
                    printf(
                        "  Zeilgrad's miss: %s %d dpi, h %+.2f v %+.2f, flaws %u, seed %llu: h %+.4f v %s%+.4f, tilt "
                        "%+.3f "
                        "(true %+.3f), confidence %.2f \"%s\"\n",
                        synthetic::kind_name(kind), dpi, recipe.horizontal, recipe.vertical, flaws,
                        (unsigned long long)recipe.seed, o.horizontal, o.vertical_found ? "" : "none ", o.vertical,
                        proposal.tilt, true_tilt, proposal.confidence, proposal.doubt);
                ++pages;
            }
            printf("%-13s %4d %3d |", synthetic::kind_name(kind), dpi, pages);
            t_ours.print();
            t_lept.print();
            t_cv.print();
            printf(" %2d/%-3d %-5d %3d/%-3d %3d/%-3d\n", shear_got, shear, invented, sure, sure_wrong, doubtful,
                   doubtful_wrong);
            fflush(stdout);
            all_pages += pages;
            all_shear += shear;
            all_shear_got += shear_got;
            all_invented += invented;
            all_sure += sure;
            all_sure_wrong += sure_wrong;
            all_doubtful += doubtful;
            all_doubtful_wrong += doubtful_wrong;
        }
    }
    printf("%-18s %3d |", "all", all_pages);
    all_ours.print();
    all_lept.print();
    all_cv.print();
    printf(" %2d/%-3d %-5d %3d/%-3d %3d/%-3d\n", all_shear_got, all_shear, all_invented, all_sure, all_sure_wrong,
           all_doubtful, all_doubtful_wrong);

    // Pages with nothing to measure: how many answers each gives (ours should give none).
    {
        int answers[3] = {};
        const Kind empty[] = {Kind::BLANK, Kind::NOISE, Kind::PHOTO_ONLY};
        int pages = 0;
        const unsigned plain_flaws[] = {0,
                                        synthetic::NOISE,
                                        synthetic::NEIGHBOUR | synthetic::SHOW_THROUGH,
                                        synthetic::UNEVEN_LIGHT | synthetic::BLUR | synthetic::NOISE,
                                        synthetic::NEIGHBOUR | synthetic::UNEVEN_LIGHT,
                                        synthetic::LID_BORDER,
                                        synthetic::BORDER_TOP | synthetic::BORDER_LEFT,
                                        synthetic::SCANNER_BAR};
        for (Kind kind : empty)
            for (unsigned flaws : plain_flaws)
                for (int dpi : {150, 300}) {
                    const synthetic::Picture page = synthetic::make_page({kind, dpi, 1.5, 1.5, flaws, seed++});
                    const Answer o = ours(page, workers);
                    if (o.found)
                        printf("  Zeilgrad answers %+.4f on %s %d dpi with flaws %u\n", o.horizontal,
                               synthetic::kind_name(kind), dpi, flaws);
                    answers[0] += o.found;
                    answers[1] += leptonica(page).found;
                    answers[2] += opencv(page).found;
                    ++pages;
                }
        printf("blank, noise, photo without lines: answers given on %d pages: Zeilgrad %d, Leptonica %d, OpenCV %d\n",
               pages, answers[0], answers[1], answers[2]);
    }

    // 2. Real scans.
    struct Scan {
        std::string path;
        double angle, uncertainty;
    };
    std::vector<Scan> scans;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--scans" && i + 1 < argc) {
            // The scans measured by hand (their folder's README gives where they come from).
            const std::string folder = argv[++i];
            const Scan known[] = {{"feyn.png", -0.94, 0.10},        {"linn.png", -0.008, 0.05},
                                  {"table27.png", 0.0, 0.03},       {"magazine_top.png", -0.183, 0.007},
                                  {"fax_letter.png", 0.231, 0.014}, {"three_columns.png", -0.124, 0.009}};
            for (const Scan& s : known) scans.push_back(Scan{folder + "/" + s.path, s.angle, s.uncertainty});
            continue;
        }
        const size_t eq = arg.rfind('=');
        if (eq == std::string::npos) continue;
        const std::string value = arg.substr(eq + 1);
        const size_t pm = value.find("+-");
        scans.push_back(
            Scan{arg.substr(0, eq), atof(value.c_str()), pm == std::string::npos ? 0 : atof(value.c_str() + pm + 2)});
    }
    if (!scans.empty())
        printf("Real scans: horizontals' error beyond the page's own uncertainty, degrees (the answer in brackets)\n");
    double scan_sum[3] = {}, scan_worst[3] = {};
    int scan_count[3] = {}, scan_none[3] = {};
    for (const Scan& scan : scans) {
        const cv::Mat bgr = cv::imread(scan.path, cv::IMREAD_COLOR);
        if (bgr.empty()) {
            printf("%s: cannot be read\n", scan.path.c_str());
            continue;
        }
        const synthetic::Picture page = picture_of(bgr);
        PageAngles measured{};
        const double ms_ours = run_ms(
            [&] { measured = measure_page(page.pixels.data(), page.width, page.height, page.stride, 3, workers); });
        Answer l{}, c{};
        const double ms_lept = run_ms([&] { l = leptonica(page); });
        const double ms_cv = run_ms([&] { c = opencv(page); });
        const Proposal proposal = proposal_for(measured, 0);
        const Answer answers[3] = {{measured.horizontal_found, measured.horizontal, false, 0}, l, c};
        printf("scan %-20s %+.3f +- %.3f:", scan.path.substr(scan.path.rfind('/') + 1).c_str(), scan.angle,
               scan.uncertainty);
        const double ms[3] = {ms_ours, ms_lept, ms_cv};
        for (int m = 0; m < 3; ++m) {
            if (!answers[m].found) {
                ++scan_none[m];
                printf(" %s none (%.0f ms) |", m == 0 ? "Zeilgrad" : m == 1 ? "Leptonica" : "OpenCV", ms[m]);
                continue;
            }
            const double e = std::max(0.0, std::fabs(answers[m].horizontal - scan.angle) - scan.uncertainty);
            scan_sum[m] += e;
            scan_worst[m] = std::max(scan_worst[m], e);
            ++scan_count[m];
            printf(" %s %.4f (%+.4f, %.0f ms) |",
                   m == 0   ? "Zeilgrad"
                   : m == 1 ? "Leptonica"
                            : "OpenCV",
                   e, answers[m].horizontal, ms[m]);
        }
        printf(" tilt %+.3f (verticals %s%+.4f), confidence %.2f \"%s\"\n", proposal.tilt,
               measured.vertical_found ? "" : "none ", measured.vertical, proposal.confidence, proposal.doubt);
    }
    if (!scans.empty()) {
        printf("scans, mean / worst / without answer:");
        for (int m = 0; m < 3; ++m)
            printf(" %s %.4f / %.4f / %d |",
                   m == 0   ? "Zeilgrad"
                   : m == 1 ? "Leptonica"
                            : "OpenCV",
                   scan_count[m] ? scan_sum[m] / scan_count[m] : 0.0, scan_worst[m], scan_none[m]);
        printf("\n");
    }

    // 3. Time on A4 at 600 dpi.
    const synthetic::Picture page = synthetic::make_page({Kind::TEXT, 600, 1.3, 1.1, synthetic::NOISE, 7});
    char title[160];
    snprintf(title, sizeof title, "Time, A4 at 600 dpi (%d x %d) in memory, workers %d", page.width, page.height,
             workers);
    const synthetic::Picture page300 = synthetic::make_page({Kind::TEXT, 300, 1.3, 1.1, synthetic::NOISE, 8});
    compare_in_turns(title, rounds,
                     {"Zeilgrad, all workers", "Zeilgrad, one core", "Leptonica (binarisation and search)",
                      "OpenCV (binarisation and search)", "Zeilgrad, A4 at 300 dpi, one core"},
                     {[&] { ours(page, workers); }, [&] { ours(page, 0); }, [&] { leptonica(page); },
                      [&] { opencv(page); }, [&] { ours(page300, 0); }});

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
            PreviewLoad record;
            record.proposal_measured = measured;
            load_preview(record, path.c_str(), 0);
        };
        compare_in_turns("load_preview of the page (warm cache), with and without the proposal", rounds,
                         {"load_preview without the proposal", "load_preview with the proposal, all workers"},
                         {[&] { load(false); }, [&] { load(true); }});
        remove(path.c_str());
    }
    return 0;
}
