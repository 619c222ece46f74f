// The search for the slope that a set of lanes' features share, for the horizontals (row
// profiles) and the verticals (column profiles), in three steps:
//   1. sweep: lanes summed in bins of r positions, shifted by whole bins, over the slopes
//      searched in steps that move the outermost lane by one bin; the score is the sum of
//      squares of the differences of the summed profile (sharp edges align only at the right
//      slope). The middle of what stands high around the best score is taken: accurate to half
//      a step (0.1 to 0.2 degree), and a broad peak's noisy top does not throw it.
//   2. the same with bins of r / 2 over three steps of step 1 around it: about a pixel at the
//      outermost lane.
//   3. per lane, the offset of its profile's edges (the difference of the few positions after
//      and before) against the sum of all the other lanes' (cross-correlation over a few
//      positions, the peak refined by a parabola), then a weighted straight-line fit of offset
//      against lane centre with outliers dropped (a neighbouring page, a photo, marginal
//      notes). Its slope corrects the slope; passes are repeated, the rest of a geometric run
//      of corrections added at once, until the correction is negligible (a fit that does not
//      settle finds nothing). Offsets good to a few tenths of a pixel give about 0.001 to 0.005
//      degree over a page width on printed text.
// Cost: 5 to 40 ms of work on an A4 at 600 dpi, shared with idle workers.
// Assumes: the lines share one slope across the page; lanes that do not are outliers.
#include "stages.h"
#include "trace.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace stages {

namespace {

constexpr int32_t SMALLEST_SIDE = 64;  // lanes shorter than this are not searched
// Acceptance of a slope: the sweep's peak against its median, the correlation of a lane with
// the rest, the share of the lanes' span covered by the agreeing lanes.
constexpr double LEAST_PEAK_RATIO = 1.6;
constexpr double LEAST_CORRELATION = 0.2;
constexpr double LEAST_SPREAD = 0.25;
// A sweep peak standing high over more steps than this is broad (printed lines stand over one
// or two).
constexpr int BROAD_PEAK = 4;

// The score of slope m on lanes summed in bins (stage 1 and 2): lane shifted by whole bins,
// positions beyond a lane's ends taking its end values (so an end is no edge).
double score_binned(const std::vector<int32_t>& binned, int32_t count, int32_t bins, const std::vector<double>& centre,
                    double bin_slope, std::vector<int64_t>& sum) {
    sum.assign((size_t)bins, 0);
    for (int32_t s = 0; s < count; ++s) {
        const int32_t* lane = binned.data() + (size_t)s * bins;
        const int64_t shift = (int64_t)std::lround(centre[s] * bin_slope);
        // Positions t + shift before the lane's start take its first value, beyond its end
        // its last; in between the lane is added as it is.
        const int64_t first = std::min<int64_t>(bins, std::max<int64_t>(0, -shift));
        const int64_t last = std::max<int64_t>(first, std::min<int64_t>(bins, bins - shift));
        int64_t* out = sum.data();
        for (int64_t t = 0; t < first; ++t) out[t] += lane[0];
        const int32_t* from = lane + (first + shift);
        for (int64_t t = first; t < last; ++t) out[t] += from[t - first];
        for (int64_t t = last; t < bins; ++t) out[t] += lane[bins - 1];
    }
    double score = 0;
    for (int32_t t = 0; t + 1 < bins; ++t) {
        const double d = (double)(sum[t + 1] - sum[t]);
        score += d * d;
    }
    return score;
}

// Each lane's positions summed r at a time (the last bin takes what is left), lanes shared
// with idle workers.
std::vector<int32_t> bin_lanes(const Parallel& parallel, const Lanes& lanes, int32_t r, int32_t& bins) {
    bins = (lanes.length + r - 1) / r;
    std::vector<int32_t> binned((size_t)lanes.count * bins);
    const int32_t bin_count = bins;
    parallel(lanes.count, [&](int32_t s) {
        const uint16_t* lane = lanes.data + (size_t)s * lanes.length;
        int32_t* out = binned.data() + (size_t)s * bin_count;
        for (int32_t b = 0; b < bin_count; ++b) {
            const int32_t end = std::min(lanes.length, (b + 1) * r);
            int32_t sum = 0;
            for (int32_t t = b * r; t < end; ++t) sum += lane[t];
            out[b] = sum;
        }
    });
    return binned;
}

// The sum of a[t] b[t] for t < n, in eight partial sums, which the compiler keeps in the vector
// unit; the products are small integers and their sums stay well inside float's precision.
double dot(const float* a, const float* b, int32_t n) {
    float part[8] = {};
    int32_t t = 0;
    for (; t + 8 <= n; t += 8)
        for (int j = 0; j < 8; ++j) part[j] += a[t + j] * b[t + j];
    double total = 0;
    for (; t < n; ++t) total += (double)a[t] * b[t];
    for (int j = 0; j < 8; ++j) total += part[j];
    return total;
}

// Stage 3: the slope corrected by the lanes' offsets against the rest; false when too few
// lanes agree. spread_needed: the fraction of the lanes' span the agreeing lanes must cover.
// d: room for the lanes' edges, lanes.count x (lanes.length - 1), kept from pass to pass.
bool refine_slope(const Parallel& parallel, const Lanes& lanes, int32_t scale, int32_t least, double& slope, int reach,
                  double& error, double& agreeing, double& spread, double& bend, float* d) {
    const int32_t n = lanes.count, length = lanes.length;
    const int32_t diffs = length - 1;
    parallel(n, [&](int32_t s) {
        std::vector<float> shifted((size_t)length);
        std::vector<double> sums((size_t)length + 1);
        const uint16_t* lane = lanes.data + (size_t)s * length;
        const double delta = lanes.centre[s] * slope;
        const double whole = std::floor(delta);
        const double part = delta - whole;
        const int64_t i = (int64_t)whole;
        for (int32_t t = 0; t < length; ++t) {
            int64_t a = t + i, b = t + i + 1;
            a = a < 0 ? 0 : a >= length ? length - 1 : a;
            b = b < 0 ? 0 : b >= length ? length - 1 : b;
            shifted[t] = (float)(lane[a] + part * (lane[b] - lane[a]));
        }
        // The difference of the k positions after t and the k up to t: an edge at the scale k.
        float* out = d + (size_t)s * diffs;
        sums[0] = 0;
        for (int32_t t = 0; t < length; ++t) sums[t + 1] = sums[t] + shifted[t];
        for (int32_t t = 0; t < diffs; ++t) {
            out[t] = t + 1 >= scale && t + scale < length
                         ? (float)((sums[t + 1 + scale] - sums[t + 1]) - (sums[t + 1] - sums[t + 1 - scale]))
                         : 0.0f;
        }
    });
    // Every position's sum over the lanes, in lane order; runs of positions shared with idle
    // workers.
    std::vector<double> all((size_t)diffs, 0.0);
    constexpr int32_t RUN = 2048;
    parallel((diffs + RUN - 1) / RUN, [&](int32_t run) {
        const int32_t from = run * RUN, to = std::min(diffs, from + RUN);
        for (int32_t s = 0; s < n; ++s) {
            const float* lane = d + (size_t)s * diffs;
            for (int32_t t = from; t < to; ++t) all[t] += lane[t];
        }
    });
    double all_energy = 0;
    for (int32_t t = 0; t < diffs; ++t) all_energy += all[t] * all[t];
    std::vector<float> all_float(all.begin(), all.end());

    struct Point {
        double c, offset, weight;
    };
    std::vector<Point> found((size_t)n, Point{0, 0, 0});
    std::vector<char> with_edges((size_t)n, 0);
    parallel(n, [&](int32_t s) {
        std::vector<double> correlation((size_t)(2 * reach + 1));
        const float* lane = d + (size_t)s * diffs;
        const double energy = dot(lane, lane, diffs), cross = dot(lane, all_float.data(), diffs);
        if (energy <= 0) return;
        with_edges[s] = 1;
        const double rest_energy = all_energy - 2 * cross + energy;
        if (rest_energy <= 0) return;
        // The rest is all minus this lane: correlate the lane shifted by k with both.
        for (int k = -reach; k <= reach; ++k) {
            const int32_t from = std::max(0, -k), to = std::min(diffs, diffs - k);
            correlation[k + reach] = dot(lane + from + k, all_float.data() + from, to - from) -
                                     dot(lane + from + k, lane + from, to - from);
        }
        int best = 0;
        for (int k = 1; k <= 2 * reach; ++k)
            if (correlation[k] > correlation[best]) best = k;
        if (best == 0 || best == 2 * reach) return;
        const double rho = correlation[best] / std::sqrt(energy * rest_energy);
        if (!(rho >= LEAST_CORRELATION)) return;
        const double left = correlation[best - 1], middle = correlation[best], right = correlation[best + 1];
        const double bend = left - 2 * middle + right;
        double part = bend < 0 ? 0.5 * (left - right) / bend : 0;
        part = std::max(-0.5, std::min(0.5, part));
        found[s] = Point{lanes.centre[s], best - reach + part, rho * rho};
    });
    std::vector<Point> points;
    for (const Point& p : found)
        if (p.weight > 0) points.push_back(p);

    // Weighted straight line offset = a + b * c, outliers dropped twice.
    double b = 0;
    std::vector<double> residual;
    for (int round = 0; round < 3; ++round) {
        if ((int32_t)points.size() < least) {
            TRACE("  fit: %zu lanes of %d agree\n", points.size(), n);
            return false;
        }
        double sw = 0, sc = 0, so = 0;
        for (const Point& p : points) {
            sw += p.weight;
            sc += p.weight * p.c;
            so += p.weight * p.offset;
        }
        const double mc = sc / sw, mo = so / sw;
        double scc = 0, sco = 0;
        for (const Point& p : points) {
            scc += p.weight * (p.c - mc) * (p.c - mc);
            sco += p.weight * (p.c - mc) * (p.offset - mo);
        }
        if (scc <= 0) return false;
        b = sco / scc;
        const double a = mo - b * mc;
        residual.clear();
        double srr = 0;
        for (const Point& p : points) {
            const double r = p.offset - (a + b * p.c);
            residual.push_back(std::fabs(r));
            srr += p.weight * r * r;
        }
        const double used = (double)points.size();
        error = std::sqrt(srr / sw * used / std::max(1.0, used - 2) / (scc / sw * used));
        if (round == 2) break;
        std::vector<double> sorted = residual;
        std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
        const double cut = std::max(0.3, 3 * 1.4826 * sorted[sorted.size() / 2]);
        std::vector<Point> kept;
        for (size_t i = 0; i < points.size(); ++i)
            if (residual[i] <= cut) kept.push_back(points[i]);
        points.swap(kept);
    }
    double low = 1e300, high = -1e300;
    for (const Point& p : points) {
        low = std::min(low, p.c);
        high = std::max(high, p.c);
    }
    const double span = lanes.centre[n - 1] - lanes.centre[0];
    TRACE("  fit: %zu lanes of %d, spread %.2f, error %.4f deg, correction %.4f deg\n", points.size(), n,
          (high - low) / std::fabs(span), error * DEGREES, b * DEGREES);
    if (points.empty()) return false;
    // The two halves of the agreeing lanes fitted apart: a page whose parts lie at slightly
    // different angles (columns pasted up or printed apart) bends between them.
    std::vector<double> centres;
    for (const Point& p : points) centres.push_back(p.c);
    std::nth_element(centres.begin(), centres.begin() + centres.size() / 2, centres.end());
    const double middle = centres[centres.size() / 2];
    double half_slope[2] = {0, 0};
    bool halves = true;
    for (int h = 0; h < 2; ++h) {
        double sw = 0, sc = 0, so = 0, scc = 0, sco = 0;
        for (const Point& p : points)
            if ((p.c < middle) == (h == 0)) {
                sw += p.weight;
                sc += p.weight * p.c;
                so += p.weight * p.offset;
            }
        if (sw <= 0) {
            halves = false;
            break;
        }
        const double mc = sc / sw, mo = so / sw;
        for (const Point& p : points)
            if ((p.c < middle) == (h == 0)) {
                scc += p.weight * (p.c - mc) * (p.c - mc);
                sco += p.weight * (p.c - mc) * (p.offset - mo);
            }
        if (scc <= 0) {
            halves = false;
            break;
        }
        half_slope[h] = sco / scc;
    }
    bend = halves ? std::fabs(half_slope[1] - half_slope[0]) * DEGREES : 0;
    int32_t edged = 0;
    for (char e : with_edges) edged += e;
    agreeing = edged > 0 ? (double)points.size() / edged : 0;
    spread = (high - low) / std::fabs(span);
    if (high - low < LEAST_SPREAD * std::fabs(span)) return false;
    slope += b;
    return true;
}

}  // namespace

SlopeFit find_slope(const Lanes& lanes, const SearchSettings& settings, const Parallel& parallel,
                    const std::atomic<bool>& cancel) {
    const int32_t sweep_bins = settings.sweep_bins, least_share = settings.least_share;
    int32_t edge_scale = settings.edge_scale;
    const double largest_error = settings.largest_error, low = settings.low, high = settings.high;
    SlopeFit fit;
    if (lanes.count < 8 || lanes.length < SMALLEST_SIDE) return fit;
    double reach = 0;
    for (double c : lanes.centre) reach = std::max(reach, std::fabs(c));
    if (reach <= 0) return fit;

    // Stage 1.
    const int32_t r = std::max<int32_t>(1, lanes.length / sweep_bins);
    int32_t bins = 0;
    std::vector<int32_t> binned = bin_lanes(parallel, lanes, r, bins);
    const double step = r / reach;  // slope step: the outermost lane moves one bin
    const int steps = (int)std::ceil((high - low) / step);
    std::vector<double> scores((size_t)steps + 1);
    parallel(steps + 1, [&](int32_t i) {
        std::vector<int64_t> sum;
        scores[i] = score_binned(binned, lanes.count, bins, lanes.centre, (low + i * step) / r, sum);
    });
    int best = 0;
    for (int i = 0; i <= steps; ++i)
        if (scores[i] > scores[best]) best = i;
    if (cancel) return fit;
    std::vector<double> sorted = scores;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double median = sorted[sorted.size() / 2];
    TRACE("lanes %d x %d: peak %.3f at %.3f deg\n", lanes.count, lanes.length, scores[best] / median,
          std::atan(low + best * step) * DEGREES);
    fit.peak = median > 0 ? scores[best] / median : 0;
    if (!(scores[best] > 0) || scores[best] < LEAST_PEAK_RATIO * median) return fit;
    // A broad peak (handwriting, lines that wander) has a noisy top: its centre, the middle of
    // what stands high around the best, is nearer the lines' slope than its highest point.
    const double high_part = median + 0.75 * (scores[best] - median);
    int from = best, to = best;
    while (from > 0 && scores[from - 1] >= high_part) --from;
    while (to < steps && scores[to + 1] >= high_part) ++to;
    double weights = 0, centre = 0;
    for (int i = from; i <= to; ++i) {
        weights += scores[i] - high_part;
        centre += (scores[i] - high_part) * i;
    }
    double slope = low + (weights > 0 ? centre / weights : best) * step;
    // A broad peak: lines thick and wavy against the bins (handwriting at a high resolution);
    // their edges are taken at the scale of the bins, not of pixels.
    if (to - from + 1 > BROAD_PEAK) edge_scale = std::max(edge_scale, 2 * r);

    // Stage 2.
    const int32_t r2 = std::max<int32_t>(1, r / 2);
    if (r2 != r) {
        binned = bin_lanes(parallel, lanes, r2, bins);
        const double step2 = r2 / reach;
        const int half = (int)std::ceil(1.5 * step / step2);
        std::vector<double> near((size_t)(2 * half + 1));
        parallel(2 * half + 1, [&](int32_t i) {
            std::vector<int64_t> sum;
            near[i] = score_binned(binned, lanes.count, bins, lanes.centre, (slope + (i - half) * step2) / r2, sum);
        });
        int best_near = 0;
        for (int i = 1; i <= 2 * half; ++i)
            if (near[i] > near[best_near]) best_near = i;
        slope += (best_near - half) * step2;
    }
    if (cancel) return fit;

    // Stage 3.
    // Each pass leaves a part of its correction (the parabola pulls offsets towards whole
    // positions): passes until the correction is negligible.
    // A fit that keeps moving has no line to settle on: not found.
    // The lanes' edges of a pass, in memory taken once for all passes (a fresh block a pass
    // cost more in page faults than the pass's work; large pages, first touched in a new
    // process, cost more still here).
    const std::unique_ptr<float[]> edges(new (std::nothrow) float[(size_t)lanes.count * (lanes.length - 1)]);
    if (!edges) return fit;
    // Where the lines are smeared (handwriting, low resolutions) each pass takes a like share of
    // what is left, so that the corrections shrink geometrically: the rest of the series is then
    // added at once. A correction well inside the fit's own standard error settles it.
    double error = 0, previous = 0, agreeing = 0, spread = 0, bend = 0;
    // Lines that wander (handwriting) may keep the fit moving by about its own standard error
    // from pass to pass: after the last pass that counts as settled too.
    bool settled = false;
    double last = 0;
    for (int pass = 0; pass < 12 && !settled; ++pass) {
        const double before = slope;
        if (!refine_slope(parallel, lanes, edge_scale, std::max<int32_t>(8, lanes.count / least_share), slope,
                          pass == 0 ? 4 : 2, error, agreeing, spread, bend, edges.get()))
            return fit;
        if (cancel) return fit;
        const double correction = slope - before;
        last = correction;
        settled = std::fabs(correction) * DEGREES < 0.0003 || std::fabs(correction) < 0.05 * error;
        const double ratio = previous != 0 ? correction / previous : 0;
        if (!settled && ratio > 0.2 && ratio < 0.95) {
            slope += correction * ratio / (1 - ratio);
            previous = 0;
        } else {
            previous = correction;
        }
    }
    fit.error = error * DEGREES;
    fit.agreeing = agreeing;
    fit.spread = spread;
    fit.bend = bend;
    if (!settled && !(std::fabs(last) <= 2 * error)) return fit;
    if (error * DEGREES > largest_error) return fit;
    fit.found = true;
    fit.slope = slope;
    return fit;
}

}  // namespace stages
