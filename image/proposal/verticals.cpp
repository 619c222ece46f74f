// The verticals' estimate: the page's own long vertical edges, each followed band by band and
// fitted on its own, and the decision whether they make a shear.
// Cost: the slope search on the column profiles, then a pass over them per reference slope
// (four at most) and a few hundred positions per band for each candidate edge.
// Assumes: a page's verticals are long and straight, and either thin or bound paper on both
// sides (rules, frames, the edges of columns); a paper edge is dark beyond it to the picture's
// side; a block dark on one side (a photo, a dark margin) says nothing about shear.
#include "stages.h"
#include "trace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace stages {

namespace {

constexpr double MOST_ANGLE = 8.0;      // degrees searched either side of 0
constexpr double LARGEST_ERROR = 0.01;  // degrees, the search's standard error at most
// An edge is followed this far (degrees) either side of a reference slope; the references lie
// at the horizontals' slope, 0.9 degree either side and at the search's slope.
constexpr double FOLLOW = 0.55, REFERENCE_STEP = 0.9;
constexpr int MOST_CANDIDATES = 24;
// Long: found in a third of the bands, over a third of their span, straight to SCATTER pixels
// (the edges of rules, frames and justified columns lie within a few tenths of a pixel; text
// that happens to line up for a while scatters by a pixel and more).
constexpr double LONG = 1.0 / 3, SCATTER = 0.8;
// A band's stretch of an edge is a block's when the dark side is ink this densely.
constexpr double DENSE = 0.5;
// Edges agree within AGREE degrees; an edge leans apart from others beyond LEAN.
constexpr double AGREE = 0.04, LEAN = 0.1;

// An edge clear enough to contradict others or to cast doubt: found in half the bands,
// straight to CLEAR pixels. Both scatters allow for a quarter of the edge's slant in a band.
constexpr double CLEAR = 0.6, SLANT_SHARE = 0.25;
bool clear(const VerticalEdge& e) { return e.coverage >= 0.5 && e.scatter <= CLEAR + SLANT_SHARE * e.slant; }

struct Point {
    double c, x, strength;
    bool block;
    int32_t band;
};

// A straight line x = a + b c through points, outliers beyond 2 pixels (then 3 times the
// scatter, at least 1.5) dropped; false with fewer than 3 points kept.
bool fit_line(const std::vector<Point>& points, double& a, double& b, double& scatter, std::vector<char>& kept) {
    const size_t n = points.size();
    kept.assign(n, 0);
    if (n < 3) return false;
    // Start: the median of the slopes between points half the list apart, the median offset.
    const size_t half = n / 2;
    std::vector<double> slopes, offsets;
    for (size_t i = 0; i + half < n; ++i)
        if (points[i + half].c != points[i].c)
            slopes.push_back((points[i + half].x - points[i].x) / (points[i + half].c - points[i].c));
    if (slopes.empty()) return false;
    std::nth_element(slopes.begin(), slopes.begin() + slopes.size() / 2, slopes.end());
    b = slopes[slopes.size() / 2];
    for (const Point& p : points) offsets.push_back(p.x - b * p.c);
    std::nth_element(offsets.begin(), offsets.begin() + n / 2, offsets.end());
    a = offsets[n / 2];
    double cut = 2;
    for (int round = 0; round < 3; ++round) {
        double sw = 0, sc = 0, sx = 0;
        size_t used = 0;
        for (size_t i = 0; i < n; ++i) {
            kept[i] = std::fabs(points[i].x - (a + b * points[i].c)) <= cut;
            if (!kept[i]) continue;
            ++used;
            sw += 1;
            sc += points[i].c;
            sx += points[i].x;
        }
        if (used < 3) return false;
        const double mc = sc / sw, mx = sx / sw;
        double scc = 0, scx = 0;
        for (size_t i = 0; i < n; ++i)
            if (kept[i]) {
                scc += (points[i].c - mc) * (points[i].c - mc);
                scx += (points[i].c - mc) * (points[i].x - mx);
            }
        if (scc <= 0) return false;
        b = scx / scc;
        a = mx - b * mc;
        double srr = 0;
        for (size_t i = 0; i < n; ++i)
            if (kept[i]) srr += (points[i].x - (a + b * points[i].c)) * (points[i].x - (a + b * points[i].c));
        scatter = std::sqrt(srr / (double)used);
        cut = std::max(1.5, 3 * scatter);
    }
    size_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        kept[i] = std::fabs(points[i].x - (a + b * points[i].c)) <= cut;
        used += kept[i];
    }
    return used >= 3;
}

}  // namespace

std::vector<VerticalEdge> vertical_edges(const Lanes& columns, double horizontal, const SlopeFit& search,
                                         const Parallel& parallel) {
    std::vector<VerticalEdge> edges;
    const int32_t n = columns.count, width = columns.length;
    if (n < 6 || width < 64) return edges;
    const int32_t scale = std::max<int32_t>(2, width / 400);
    double reach = 0;
    for (double c : columns.centre) reach = std::max(reach, std::fabs(c));
    const double whole_span = std::fabs(columns.centre[n - 1] - columns.centre[0]);
    if (reach <= 0 || whole_span <= 0) return edges;
    const int32_t follow = (int32_t)std::ceil(std::tan(FOLLOW * RADIANS) * reach) + 2;
    const int32_t strip = std::max<int32_t>(4, width / 150);

    // Per band: the edge signal (the ink of the scale columns after a position less that of
    // the scale columns up to it, in rows) and the ink's running sum, for the sides' density.
    std::vector<float> signal((size_t)n * width, 0.0f);
    std::vector<double> running((size_t)n * (width + 1), 0.0);
    parallel(n, [&](int32_t k) {
        const uint16_t* lane = columns.data + (size_t)k * width;
        double* sum = running.data() + (size_t)k * (width + 1);
        sum[0] = 0;
        for (int32_t x = 0; x < width; ++x) sum[x + 1] = sum[x] + lane[x];
        const double rows = std::max(1, columns.full[k]);
        float* out = signal.data() + (size_t)k * width;
        for (int32_t x = scale - 1; x + scale < width; ++x)
            out[x] = (float)(((sum[x + 1 + scale] - sum[x + 1]) - (sum[x + 1] - sum[x + 1 - scale])) / rows);
    });
    // The share of ink in columns from .. to - 1 of band k.
    auto density = [&](int32_t k, int32_t from, int32_t to) {
        from = std::max<int32_t>(0, from);
        to = std::min<int32_t>(width, to);
        if (to <= from) return 0.0;
        const double* sum = running.data() + (size_t)k * (width + 1);
        return (sum[to] - sum[from]) / ((double)(to - from) * std::max(1, columns.full[k]));
    };

    std::vector<double> references{std::tan(horizontal * RADIANS), std::tan((horizontal - REFERENCE_STEP) * RADIANS),
                                   std::tan((horizontal + REFERENCE_STEP) * RADIANS)};
    if (search.found && std::fabs(std::atan(search.slope) * DEGREES - horizontal) > 0.05)
        references.push_back(search.slope);
    std::vector<std::vector<VerticalEdge>> found(references.size());
    parallel((int32_t)references.size(), [&](int32_t r) {
        const double m = references[(size_t)r];
        // The bands' signals summed along the reference slope, by position at the middle row.
        std::vector<double> aligned((size_t)width, 0.0);
        for (int32_t k = 0; k < n; ++k) {
            const int32_t shift = (int32_t)std::lround(columns.centre[k] * m);
            const float* s = signal.data() + (size_t)k * width;
            const int32_t from = std::max<int32_t>(0, -shift), to = std::min<int32_t>(width, width - shift);
            for (int32_t x = from; x < to; ++x) aligned[x] += s[x + shift];
        }
        // Candidates: the strongest positions within follow either side, strong enough.
        const double least = 0.04 * scale * n;
        std::vector<std::pair<double, int32_t>> candidates;
        for (int32_t x = 0; x < width; ++x) {
            const double v = std::fabs(aligned[x]);
            if (v < least) continue;
            bool top = true;
            for (int32_t y = std::max<int32_t>(0, x - follow); y <= std::min<int32_t>(width - 1, x + follow) && top;
                 ++y)
                if (std::fabs(aligned[y]) > v || (std::fabs(aligned[y]) == v && y < x)) top = false;
            if (top) candidates.push_back({v, x});
        }
        std::sort(candidates.begin(), candidates.end(),
                  [](const std::pair<double, int32_t>& p, const std::pair<double, int32_t>& q) {
                      return p.first > q.first || (p.first == q.first && p.second < q.second);
                  });
        if (candidates.size() > (size_t)MOST_CANDIDATES) candidates.resize(MOST_CANDIDATES);
        for (const auto& candidate : candidates) {
            const int32_t x0 = candidate.second;
            const double sign = aligned[x0] > 0 ? 1 : -1;
            const double least_here = std::max(0.02 * scale, 0.3 * candidate.first / n);
            std::vector<Point> points;
            for (int32_t k = 0; k < n; ++k) {
                const double centre = x0 + columns.centre[k] * m;
                const int32_t from = std::max<int32_t>(scale, (int32_t)std::floor(centre) - follow);
                const int32_t to = std::min<int32_t>(width - scale - 2, (int32_t)std::ceil(centre) + follow);
                const float* s = signal.data() + (size_t)k * width;
                int32_t best = -1;
                for (int32_t t = from; t <= to; ++t)
                    if (best < 0 || sign * s[t] > sign * s[best]) best = t;
                if (best < 0 || sign * s[best] < least_here) continue;
                const double left = sign * s[best - 1], middle = sign * s[best], right = sign * s[best + 1];
                const double bend = left - 2 * middle + right;
                double part = bend < 0 ? 0.5 * (left - right) / bend : 0;
                part = std::max(-0.5, std::min(0.5, part));
                const double at = best + 0.5 + part;  // between columns best and best + 1
                const int32_t edge = best + 1;
                const double dark = sign > 0 ? density(k, edge, edge + strip) : density(k, edge - strip, edge);
                points.push_back(Point{columns.centre[k], at, middle, dark >= DENSE, k});
            }
            double a = 0, b = 0, scatter = 0;
            std::vector<char> kept;
            if (!fit_line(points, a, b, scatter, kept)) continue;
            double low = 1e300, high = -1e300;
            int32_t used = 0, blocks = 0;
            for (size_t i = 0; i < points.size(); ++i)
                if (kept[i]) {
                    ++used;
                    blocks += points[i].block;
                    low = std::min(low, points[i].c);
                    high = std::max(high, points[i].c);
                }
            VerticalEdge e;
            e.position = a;
            e.angle = std::atan(b) * DEGREES;
            e.coverage = (double)used / n;
            e.span = (high - low) / whole_span;
            e.scatter = scatter;
            e.dark_side = sign > 0 ? 1 : -1;
            e.slant = columns.full[0] * std::fabs(b);
            e.kind = EdgeKind::CONTENT;
            if (2 * blocks > used) {
                // Dark beyond it all the way to the picture's side, in the outer quarter: the
                // paper's edge against the lid or a canvas.
                e.kind = EdgeKind::BLOCK;
                const bool outer = sign < 0 ? a < 0.25 * width : a > 0.75 * width;
                if (outer) {
                    double beyond = 0;
                    int32_t bands = 0;
                    for (size_t i = 0; i < points.size(); ++i)
                        if (kept[i]) {
                            const int32_t x = (int32_t)std::lround(points[i].x), k = points[i].band;
                            beyond += sign < 0 ? density(k, 0, x) : density(k, x + 1, width);
                            ++bands;
                        }
                    if (bands > 0 && beyond / bands >= DENSE) e.kind = EdgeKind::PAPER;
                }
            }
            found[(size_t)r].push_back(e);
        }
    });
    // The same edge found near several references (their lines within 3 pixels of each other
    // over the bands): the one followed in the most bands.
    for (const std::vector<VerticalEdge>& list : found)
        for (const VerticalEdge& e : list) {
            bool merged = false;
            for (VerticalEdge& f : edges)
                if (std::fabs(f.position - e.position) +
                        reach * std::fabs(std::tan(f.angle * RADIANS) - std::tan(e.angle * RADIANS)) <=
                    3) {
                    if (e.coverage > f.coverage || (e.coverage == f.coverage && e.scatter < f.scatter)) f = e;
                    merged = true;
                    break;
                }
            if (!merged) edges.push_back(e);
        }
    std::sort(edges.begin(), edges.end(), [](const VerticalEdge& p, const VerticalEdge& q) {
        return p.position < q.position || (p.position == q.position && p.angle < q.angle);
    });
#ifdef PROPOSAL_TRACE
    for (const VerticalEdge& e : edges)
        TRACE("edge at %.1f: %.4f deg, coverage %.2f span %.2f scatter %.2f, %s\n", e.position, e.angle, e.coverage,
              e.span, e.scatter,
              e.kind == EdgeKind::CONTENT ? "content"
              : e.kind == EdgeKind::PAPER ? "paper"
                                          : "block");
#endif
    return edges;
}

VerticalEstimate judge_verticals(std::vector<VerticalEdge> edges, double horizontal, const SlopeFit& search,
                                 double paper) {
    // Paper edges against the paper's own top or bottom: their angle as the print's would be.
    if (!std::isnan(paper))
        for (VerticalEdge& e : edges)
            if (e.kind == EdgeKind::PAPER) e.angle += horizontal - paper;
    VerticalEstimate estimate;
    estimate.edges = edges;
    std::vector<const VerticalEdge*> long_edges;
    for (const VerticalEdge& e : edges)
        if (e.kind != EdgeKind::BLOCK && e.coverage >= LONG && e.span >= LONG &&
            e.scatter <= SCATTER + SLANT_SHARE * e.slant && std::fabs(e.angle - horizontal) <= MOST_SHEAR)
            long_edges.push_back(&e);
    if (long_edges.empty()) return estimate;
    // Leaning: a clear edge apart from the horizontals, not square to the picture (which may be
    // the scanner's).
    for (const VerticalEdge* e : long_edges)
        if (clear(*e) && std::fabs(e->angle - horizontal) > LEAN && std::fabs(e->angle) > 0.03) estimate.leaning = true;
    estimate.evidence = VerticalEvidence::WEAK;
    // The largest group of edges within AGREE of one of them, the page's own edges counting
    // twice a paper edge; of equal ones, the more precise. Its angle: the edges' weighted by
    // their precision (found in many bands over a long span, straight).
    auto precision = [](const VerticalEdge& e) {
        return e.coverage * e.span * e.span / (e.scatter * e.scatter + 0.0025);
    };
    size_t best = 0;
    int best_count = -1;
    double best_angle = 0, best_weight = 0;
    for (size_t i = 0; i < long_edges.size(); ++i) {
        int count = 0;
        double sum = 0, weights = 0;
        for (const VerticalEdge* e : long_edges)
            if (std::fabs(e->angle - long_edges[i]->angle) <= AGREE) {
                count += e->kind == EdgeKind::CONTENT ? 2 : 1;
                sum += precision(*e) * e->angle;
                weights += precision(*e);
            }
        if (count > best_count || (count == best_count && weights > best_weight)) {
            best = i;
            best_count = count;
            best_angle = sum / weights;
            best_weight = weights;
        }
    }
    int content = 0, paper_left = 0, paper_right = 0;
    for (const VerticalEdge* e : long_edges)
        if (std::fabs(e->angle - long_edges[best]->angle) <= AGREE) {
            if (e->kind == EdgeKind::CONTENT) ++content;
            else if (e->dark_side < 0) ++paper_left;
            else ++paper_right;
        }
    const bool enough = content >= 2 || (content >= 1 && paper_left + paper_right >= 1) || (paper_left && paper_right);
    // Clear page edges outside the group contradict it: one of them a group of up to three page
    // edges, one for every three a larger one (a table's cells may hold a ragged edge); a paper
    // edge does not contradict the page's own (a print may lie crooked on its paper).
    int against = 0;
    for (const VerticalEdge* e : long_edges)
        if (e->kind == EdgeKind::CONTENT && clear(*e) && std::fabs(e->angle - best_angle) > LEAN) {
            TRACE("  against: the edge at %.1f, %.4f deg\n", e->position, e->angle);
            ++against;
        }
    const bool contradicted = against > 0 && 3 * against >= std::max(3, content);
    estimate.agreeing = content + paper_left + paper_right;
    TRACE("verticals: group of weight %d (%d page, %d + %d paper) at %.4f, %s%s\n", best_count, content, paper_left,
          paper_right, best_angle, enough ? "enough" : "not enough", contradicted ? ", contradicted" : "");
    if (!enough) return estimate;
    if (contradicted) {
        estimate.evidence = VerticalEvidence::CONTRADICTED;
        return estimate;
    }
    estimate.evidence = VerticalEvidence::FOUND;
    const double searched = std::atan(search.slope) * DEGREES;
    estimate.angle = search.found && std::fabs(searched - best_angle) <= AGREE ? searched : best_angle;
    return estimate;
}

SlopeFit search_verticals(Lanes& columns, const Parallel& parallel, const std::atomic<bool>& cancel) {
    if (columns.count == 0) return SlopeFit{};
    leave_out_dark_runs(columns, std::max<int32_t>(4, columns.length / 100 + columns.full[0] / 7), true);
    const double most = std::tan(MOST_ANGLE * RADIANS);
    return find_slope(columns,
                      SearchSettings{256, std::max<int32_t>(1, columns.length / 400), 5, LARGEST_ERROR, -most, most},
                      parallel, cancel);
}

VerticalEstimate finish_verticals(const Lanes& columns, double horizontal, SlopeFit search, const Parallel& parallel,
                                  double paper) {
    if (search.found && std::fabs(std::atan(search.slope) * DEGREES - horizontal) > MOST_SHEAR) search.found = false;
    return judge_verticals(vertical_edges(columns, horizontal, search, parallel), horizontal, search, paper);
}

VerticalEstimate estimate_verticals(Lanes& columns, double horizontal, const Parallel& parallel,
                                    const std::atomic<bool>& cancel, double paper) {
    const SlopeFit search = search_verticals(columns, parallel, cancel);
    if (cancel) return VerticalEstimate{};
    return finish_verticals(columns, horizontal, search, parallel, paper);
}

}  // namespace stages
