// Scanned pages of known angles for the proposal's tests and benchmark: a page drawn
// straight, then turned and sheared onto the scan with bilinear sampling, then degraded as
// scanners do. Deterministic for a given description.
//
// Angles as the proposal measures them, in degrees on the screen (rows downwards): the page's
// horizontal lines rise to the right by `horizontal`, its vertical lines lean, lower end to
// the right, by `vertical`.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace synthetic {

enum class Kind {
    TEXT,
    TWO_COLUMNS,
    TABLE,
    PHOTO,
    SPARSE,
    HANDWRITING,
    BLANK,
    NOISE,
    PHOTO_ONLY,
    SQUARED,            // loose handwriting on squared paper (a faint grid)
    LOOSE_HANDWRITING,  // handwriting on plain paper, words wandering off the line
    NON_RIGID,          // two columns, the right one turned a further NON_RIGID_TURN degrees
    FRAMED,             // a ragged column inside a drawn frame
    JUSTIFIED,          // two justified columns (both edges straight)
    CROOKED_PHOTO,      // text with a photo pasted in at another angle
};

// The right column of a NON_RIGID page lies this much further turned than the left one.
constexpr double NON_RIGID_TURN = 0.2;

inline const char* kind_name(Kind kind) {
    switch (kind) {
    case Kind::TEXT: return "text";
    case Kind::TWO_COLUMNS: return "two-columns";
    case Kind::TABLE: return "table";
    case Kind::PHOTO: return "photo";
    case Kind::SPARSE: return "sparse";
    case Kind::HANDWRITING: return "handwriting";
    case Kind::BLANK: return "blank";
    case Kind::NOISE: return "noise";
    case Kind::PHOTO_ONLY: return "photo-only";
    case Kind::SQUARED: return "squared";
    case Kind::LOOSE_HANDWRITING: return "loose-hand";
    case Kind::NON_RIGID: return "non-rigid";
    case Kind::FRAMED: return "framed";
    case Kind::JUSTIFIED: return "justified";
    case Kind::CROOKED_PHOTO: return "crooked-photo";
    }
    return "?";
}

// Degradations, each on or off.
enum Flaw : unsigned {
    LID_BORDER = 1,    // dark scanner lid around the paper
    NEIGHBOUR = 2,     // a strip of the facing page at the right, at another angle
    SHOW_THROUGH = 4,  // the back of the page faintly, mirrored
    UNEVEN_LIGHT = 8,  // brightness falling off across the page
    NOISE = 16,        // grain
    BLUR = 32,         // a slightly soft scan
    SCANNER_BAR = 64,  // a dark bar along the scan's right edge, square to the scanner
    BORDER_TOP = 128,  // black scanner borders along the scan's sides, square to it
    BORDER_LEFT = 256,
    BORDER_BOTTOM = 512,
    BORDER_RIGHT = 1024,
    WHITE_CANVAS = 2048,   // a smaller page turned on a white canvas (as a program turns it)
    DARK_CANVAS = 4096,    // the same on a black canvas
    CROOKED_PRINT = 8192,  // the print turned by CROOKED_TURN on its paper, paper edges showing
};

constexpr unsigned BORDERS = BORDER_TOP | BORDER_LEFT | BORDER_BOTTOM | BORDER_RIGHT;
// The print of a CROOKED_PRINT page against its paper's edges, degrees.
constexpr double CROOKED_TURN = 0.6;

// The sets of flaws the benchmarks' generated pages take in turn: none, and five mixes a
// scanner's pages show together.
constexpr unsigned FLAW_SETS[] = {0,
                                  LID_BORDER | NOISE,
                                  NEIGHBOUR | SHOW_THROUGH,
                                  UNEVEN_LIGHT | BLUR | NOISE,
                                  LID_BORDER | NEIGHBOUR | UNEVEN_LIGHT,
                                  SCANNER_BAR | SHOW_THROUGH | NOISE};

// Flaws that must give no shear on a page without it, taken in turn by the larger sets.
constexpr unsigned NO_SHEAR_FLAW_SETS[] = {BORDER_TOP | BORDER_LEFT,
                                           BORDER_LEFT | BORDER_RIGHT | NOISE,
                                           BORDERS,
                                           BORDER_TOP | NEIGHBOUR,
                                           WHITE_CANVAS,
                                           DARK_CANVAS | NOISE,
                                           CROOKED_PRINT | LID_BORDER,
                                           SCANNER_BAR | BORDER_TOP};

struct PageRecipe {
    Kind kind;
    int dpi;
    double horizontal;  // degrees
    double vertical;    // degrees
    unsigned flaws;
    uint64_t seed;
};

// A 24-bit picture, rows of stride bytes in file order (bottom row first), blue green red.
struct Picture {
    int32_t width = 0, height = 0;
    int64_t stride = 0;
    std::vector<uint8_t> pixels;
};

struct Random {
    uint64_t state;
    explicit Random(uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x2545F4914F6CDD1Dull) { next(); }
    uint64_t next() {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    }
    double unit() { return (double)(next() >> 11) / 9007199254740992.0; }
    double between(double low, double high) { return low + (high - low) * unit(); }
};

// The straight page, grey 0..255, the size of the scan.
struct Canvas {
    int32_t width, height;
    std::vector<uint8_t> grey;
    Canvas(int32_t w, int32_t h, uint8_t paper) : width(w), height(h), grey((size_t)w * h, paper) {}
    void fill(double x0, double y0, double x1, double y1, uint8_t value) {
        const int32_t a = std::max(0, (int32_t)std::lround(x0)), b = std::min(width, (int32_t)std::lround(x1));
        const int32_t c = std::max(0, (int32_t)std::lround(y0)), d = std::min(height, (int32_t)std::lround(y1));
        for (int32_t y = c; y < d; ++y)
            for (int32_t x = a; x < b; ++x) grey[(size_t)y * width + x] = std::min(grey[(size_t)y * width + x], value);
    }
};

// Smooth random values (two octaves of a coarse grid, bilinear), 0..1, no straight edges.
struct Smooth {
    int32_t cells_x, cells_y;
    double cell;
    std::vector<double> grid;
    Smooth(double width, double height, double cell_size, Random& random)
        : cells_x((int32_t)((width + height) / cell_size) + 3),
          cells_y((int32_t)(2 * (width + height) / cell_size) + 3),
          cell(cell_size) {
        grid.resize((size_t)cells_x * cells_y);
        for (double& g : grid) g = random.unit();
    }
    // On a grid turned by 37 degrees, so that its cells leave no trace near the axes.
    double at(double x0, double y0) const {
        const double x = 0.8 * x0 + 0.6 * y0, y = -0.6 * x0 + 0.8 * y0 + 0.6 * cell * cells_x;
        const double gx = x / cell + 1, gy = y / cell + 1;
        const int32_t ix = std::max(0, std::min(cells_x - 2, (int32_t)gx));
        const int32_t iy = std::max(0, std::min(cells_y - 2, (int32_t)gy));
        const double fx = std::max(0.0, std::min(1.0, gx - ix)), fy = std::max(0.0, std::min(1.0, gy - iy));
        const double sx = fx * fx * (3 - 2 * fx), sy = fy * fy * (3 - 2 * fy);
        auto g = [&](int32_t a, int32_t b) { return grid[(size_t)b * cells_x + a]; };
        return (1 - sy) * ((1 - sx) * g(ix, iy) + sx * g(ix + 1, iy)) +
               sy * ((1 - sx) * g(ix, iy + 1) + sx * g(ix + 1, iy + 1));
    }
};

// Words of letters along a baseline from x0 to x1; ragged: the line may end early.
inline void draw_text_line(Canvas& page, Random& random, double u, double x0, double x1, double baseline, uint8_t ink,
                           double drift = 0, bool justified = false) {
    const double x_height = 18 * u, ascender = 26 * u, descender = 8 * u;
    double x = x0;
    double offset = 0;
    while (x < x1) {
        double word = random.between(40, 160) * u;
        // Justified: the last word that would not fit is squeezed to end at x1 (its letters
        // beyond it cut off), so that every full line ends there.
        if (x + word > x1 && justified && x1 - x > 30 * u) word = x1 - x;
        if (x + word > x1) break;
        if (drift > 0) offset = random.between(-drift, drift);
        double lx = x;
        while (lx < x + word) {
            double letter = random.between(7, 14) * u;
            if (justified && lx + letter > x + word) letter = x + word - lx;
            if (letter < 3 * u) break;
            const double kind = random.unit();
            double top = baseline - x_height, bottom = baseline;
            if (kind < 0.3) top = baseline - ascender;
            else if (kind < 0.42) bottom = baseline + descender;
            const double stroke = std::max(1.0, 2.5 * u);
            // A letter: two stems and a bar, so that it is not a solid block.
            page.fill(lx, top + offset, lx + stroke, bottom + offset, ink);
            page.fill(lx + letter - 2 * stroke, baseline - x_height + offset, lx + letter - stroke, bottom + offset,
                      ink);
            page.fill(lx, baseline - x_height + offset, lx + letter - stroke, baseline - x_height + stroke + offset,
                      ink);
            if (kind > 0.6) page.fill(lx, baseline - stroke + offset, lx + letter - stroke, baseline + offset, ink);
            lx += letter + 2 * u;
        }
        x += word + random.between(12, 20) * u;
    }
}

inline void draw_text_block(Canvas& page, Random& random, double u, double x0, double x1, double y0, double y1,
                            uint8_t ink, bool justified = false) {
    const double pitch = 50 * u;
    for (double base = y0 + 30 * u; base < y1; base += pitch) {
        const bool paragraph_end = random.unit() < 0.15;
        draw_text_line(page, random, u, x0, paragraph_end ? x0 + (x1 - x0) * random.between(0.2, 0.8) : x1, base, ink,
                       0, justified && !paragraph_end);
        if (paragraph_end) base += pitch * 0.5;
    }
}

inline Canvas draw_page(const PageRecipe& recipe, int32_t width, int32_t height, Random& random) {
    const double u = recipe.dpi / 300.0;
    Canvas page(width, height, 240);
    const double margin = 0.9 * recipe.dpi;
    const double left = margin, right = width - margin, top = 0.8 * recipe.dpi, bottom = height - 0.8 * recipe.dpi;
    const uint8_t ink = 40;
    switch (recipe.kind) {
    case Kind::TEXT: draw_text_block(page, random, u, left, right, top, bottom, ink); break;
    case Kind::TWO_COLUMNS: {
        const double gutter = 0.3 * recipe.dpi, middle = (left + right) / 2;
        draw_text_block(page, random, u, left, middle - gutter / 2, top, bottom, ink);
        draw_text_block(page, random, u, middle + gutter / 2, right, top, bottom, ink);
        break;
    }
    case Kind::TABLE: {
        draw_text_block(page, random, u, left, right, top, top + 0.2 * (bottom - top), ink);
        const double t0 = top + 0.25 * (bottom - top), row = 70 * u;
        const int rows = (int)((bottom - t0) / row), columns = 5;
        const double rule = std::max(1.0, 3 * u);
        for (int r = 0; r <= rows; ++r) page.fill(left, t0 + r * row, right + rule, t0 + r * row + rule, ink);
        for (int c = 0; c <= columns; ++c) {
            const double x = left + c * (right - left) / columns;
            page.fill(x, t0, x + rule, t0 + rows * row + rule, ink);
        }
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < columns; ++c) {
                const double x = left + c * (right - left) / columns;
                draw_text_line(page, random, u, x + 15 * u, x + (right - left) / columns * random.between(0.4, 0.95),
                               t0 + r * row + 48 * u, ink);
            }
        break;
    }
    case Kind::PHOTO: {
        const double p0 = top + 0.25 * (bottom - top), p1 = top + 0.7 * (bottom - top);
        draw_text_block(page, random, u, left, right, top, p0 - 40 * u, ink);
        draw_text_block(page, random, u, left, right, p1 + 20 * u, bottom, ink);
        Smooth smooth(width, height, 60 * u, random);
        for (int32_t y = (int32_t)p0; y < (int32_t)p1; ++y)
            for (int32_t x = (int32_t)left; x < (int32_t)right; ++x)
                page.grey[(size_t)y * width + x] = (uint8_t)(30 + 180 * smooth.at(x, y));
        break;
    }
    case Kind::SPARSE: {
        const int lines = 3 + (int)(random.unit() * 3);
        for (int i = 0; i < lines; ++i) {
            const double base = top + (bottom - top) * (0.1 + 0.8 * i / lines) + random.between(0, 60) * u;
            draw_text_line(page, random, u, left, left + (right - left) * random.between(0.3, 0.8), base, ink);
        }
        break;
    }
    case Kind::HANDWRITING: {
        const double pitch = 90 * u;
        for (double base = top + 60 * u; base < bottom; base += pitch) {
            const double phase = random.between(0, 6.3);
            // The baseline waves; each word sits a little above or below it.
            const double wave = 5 * u * std::sin(phase);
            draw_text_line(page, random, u * 1.3, left + random.between(0, 30) * u, right - random.between(0, 400) * u,
                           base + wave, 60, 6 * u);
        }
        break;
    }
    case Kind::SQUARED:
    case Kind::LOOSE_HANDWRITING: {
        if (recipe.kind == Kind::SQUARED) {
            // A 5 mm grid in a faint grey, over the whole sheet.
            const double pitch = recipe.dpi / 5.08, line = std::max(1.0, recipe.dpi / 300.0);
            for (double y = 0.3 * pitch; y < height; y += pitch) page.fill(0, y, width, y + line, 165);
            for (double x = 0.3 * pitch; x < width; x += pitch) page.fill(x, 0, x + line, height, 165);
        }
        // Lines of words at a pitch of two squares (or its like), the words wandering up and
        // down the line, the line's end left where the writer stopped.
        const double pitch = recipe.dpi / 2.54;
        for (double base = top + pitch; base < bottom; base += pitch) {
            const double start = left + random.between(0, 60) * u;
            draw_text_line(page, random, u * 1.4, start, right - random.between(0, 600) * u,
                           base + random.between(-6, 6) * u, 50, 5 * u);
        }
        break;
    }
    case Kind::NON_RIGID: {
        // The left column here; the right one is drawn on a canvas of its own, turned further.
        const double gutter = 0.3 * recipe.dpi, middle = (left + right) / 2;
        draw_text_block(page, random, u, left, middle - gutter / 2, top, bottom, ink);
        break;
    }
    case Kind::FRAMED: {
        const double rule = std::max(1.0, 3 * u), inset = 0.25 * recipe.dpi;
        page.fill(left - inset, top - inset, right + inset, top - inset + rule, ink);
        page.fill(left - inset, bottom + inset - rule, right + inset, bottom + inset, ink);
        page.fill(left - inset, top - inset, left - inset + rule, bottom + inset, ink);
        page.fill(right + inset - rule, top - inset, right + inset, bottom + inset, ink);
        draw_text_block(page, random, u, left, right, top, bottom, ink);
        break;
    }
    case Kind::JUSTIFIED: {
        const double gutter = 0.3 * recipe.dpi, middle = (left + right) / 2;
        draw_text_block(page, random, u, left, middle - gutter / 2, top, bottom, ink, true);
        draw_text_block(page, random, u, middle + gutter / 2, right, top, bottom, ink, true);
        break;
    }
    case Kind::CROOKED_PHOTO: {
        // Text above and below; the photo is pasted on its own canvas, turned.
        const double p0 = top + 0.3 * (bottom - top), p1 = top + 0.65 * (bottom - top);
        draw_text_block(page, random, u, left, right, top, p0 - 80 * u, ink);
        draw_text_block(page, random, u, left, right, p1 + 80 * u, bottom, ink);
        break;
    }
    case Kind::BLANK:
    case Kind::NOISE:
    case Kind::PHOTO_ONLY: break;
    }
    return page;
}

inline Picture make_page(const PageRecipe& recipe) {
    Random random(recipe.seed);
    const int32_t width = (int32_t)std::lround(8.27 * recipe.dpi), height = (int32_t)std::lround(11.69 * recipe.dpi);
    const double u = recipe.dpi / 300.0;
    // The page a little smaller than the scan: its edges show against the lid (on a canvas,
    // a good deal smaller: a page turned by a program onto a larger picture).
    const bool canvas = (recipe.flaws & (WHITE_CANVAS | DARK_CANVAS)) != 0;
    const int32_t page_width = (int32_t)(width * (canvas ? 0.86 : 0.96));
    const int32_t page_height = (int32_t)(height * (canvas ? 0.88 : 0.97));
    Canvas page = draw_page(recipe, page_width, page_height, random);
    // What lies on the page at an angle of its own: the right column of a non-rigid page, a
    // photo pasted in crooked, the whole print of a crooked print (then on a blank sheet; a
    // page with a layer of its own is not printed crooked as well).
    double layer_turn = 0;
    Canvas layer(1, 1, 255);
    if (recipe.kind == Kind::NON_RIGID) {
        layer = Canvas(page_width, page_height, 255);
        const double margin = 0.9 * recipe.dpi, middle = page_width / 2.0, gutter = 0.3 * recipe.dpi;
        draw_text_block(layer, random, u, middle + gutter / 2, page_width - margin, 0.8 * recipe.dpi,
                        page_height - 0.8 * recipe.dpi, 40);
        layer_turn = NON_RIGID_TURN;
    } else if (recipe.kind == Kind::CROOKED_PHOTO) {
        layer = Canvas(page_width, page_height, 255);
        Smooth smooth(page_width, page_height, 60 * u, random);
        const double top = 0.8 * recipe.dpi, bottom = page_height - 0.8 * recipe.dpi;
        const double p0 = top + 0.3 * (bottom - top), p1 = top + 0.65 * (bottom - top);
        for (int32_t y = (int32_t)p0; y < (int32_t)p1; ++y)
            for (int32_t x = (int32_t)(1.5 * recipe.dpi); x < (int32_t)(page_width - 2.5 * recipe.dpi); ++x)
                layer.grey[(size_t)y * page_width + x] = (uint8_t)(30 + 180 * smooth.at(x, y));
        layer_turn = 3.0;
    } else if (recipe.flaws & CROOKED_PRINT) {
        layer = page;
        page = Canvas(page_width, page_height, 240);
        layer_turn = -CROOKED_TURN;
    }
    const double layer_cos = std::cos(layer_turn * M_PI / 180), layer_sin = std::sin(layer_turn * M_PI / 180);
    Canvas back = draw_page(PageRecipe{Kind::TEXT, recipe.dpi, 0, 0, 0, recipe.seed + 7}, page_width, page_height,
                            random);
    Smooth photo(width, height, 90 * u, random);

    // Scan position (x, y) from the page centre = M (p, q): page horizontals go to
    // (cos h, -sin h), page verticals (downwards) to (sin v, cos v).
    // A crooked print: the paper turned further, so that the print lies at the recipe's angles.
    const bool crooked_print = (recipe.flaws & CROOKED_PRINT) && recipe.kind != Kind::NON_RIGID &&
                               recipe.kind != Kind::CROOKED_PHOTO;
    const double paper_turn = crooked_print ? CROOKED_TURN : 0;
    const double h = (recipe.horizontal + paper_turn) * M_PI / 180, v = (recipe.vertical + paper_turn) * M_PI / 180;
    const double m00 = std::cos(h), m01 = std::sin(v), m10 = -std::sin(h), m11 = std::cos(v);
    const double det = m00 * m11 - m01 * m10;
    const double i00 = m11 / det, i01 = -m01 / det, i10 = -m10 / det, i11 = m00 / det;
    // The facing page: turned 2.5 degrees further.
    const double n = (recipe.horizontal + 2.5) * M_PI / 180;
    const double lid = (recipe.flaws & (LID_BORDER | DARK_CANVAS)) ? 35 : (recipe.flaws & WHITE_CANVAS) ? 255 : 250;

    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.stride = (3 * (int64_t)width + 3) & ~(int64_t)3;
    std::vector<double> grey((size_t)width * height);
    auto sample = [](const Canvas& c, double px, double py, double outside) {
        if (px < 0 || py < 0 || px > c.width - 1 || py > c.height - 1) return outside;
        const int32_t ix = std::min(c.width - 2, (int32_t)px), iy = std::min(c.height - 2, (int32_t)py);
        const double fx = px - ix, fy = py - iy;
        const uint8_t* g = c.grey.data() + (size_t)iy * c.width + ix;
        return (1 - fy) * ((1 - fx) * g[0] + fx * g[1]) + fy * ((1 - fx) * g[c.width] + fx * g[c.width + 1]);
    };
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const double dx = x - width / 2.0, dy = y - height / 2.0;
            const double p = i00 * dx + i01 * dy + page_width / 2.0, q = i10 * dx + i11 * dy + page_height / 2.0;
            double value;
            if (recipe.kind == Kind::PHOTO_ONLY) {
                value = 20 + 215 * photo.at(x, y);
            } else if (recipe.kind == Kind::NOISE) {
                value = (double)(random.next() & 255);
            } else {
                value = sample(page, p, q, lid);
                if (layer_turn != 0 && p >= 0 && q >= 0 && p <= page_width - 1 && q <= page_height - 1) {
                    // The layer turned by layer_turn about the page's centre (as the page is turned: a
                    // positive turn raises its lines' right ends).
                    const double lp = p - page_width / 2.0, lq = q - page_height / 2.0;
                    const double tp = layer_cos * lp - layer_sin * lq + page_width / 2.0;
                    const double tq = layer_sin * lp + layer_cos * lq + page_height / 2.0;
                    value = std::min(value, sample(layer, tp, tq, 255));
                }
                if ((recipe.flaws & SHOW_THROUGH) && value > 200) {
                    const double behind = sample(back, page_width - 1 - p, q, 240);
                    value = std::min(value, 240 - 0.18 * (240 - behind));
                }
                if ((recipe.flaws & NEIGHBOUR) && x > width * 0.95) {
                    // Another page at another angle, from the far edge of the scan.
                    const double np = std::cos(n) * dx - std::sin(n) * dy + page_width * 0.2;
                    const double nq = std::sin(n) * dx + std::cos(n) * dy + page_height / 2.0;
                    value = std::min(225.0, sample(back, np, nq, 225));
                }
            }
            if ((recipe.flaws & SCANNER_BAR) && x > width * 0.985 && y < height * 0.6) value = 20;
            // Scanner borders, square to the scan, a few millimetres wide.
            const double border = 0.12 * recipe.dpi;
            if (((recipe.flaws & BORDER_TOP) && y < border) ||
                ((recipe.flaws & BORDER_BOTTOM) && y >= height - border) ||
                ((recipe.flaws & BORDER_LEFT) && x < border) || ((recipe.flaws & BORDER_RIGHT) && x >= width - border))
                value = 15;
            if (recipe.flaws & UNEVEN_LIGHT) value *= 0.7 + 0.3 * (1 - (double)x / width) * (0.6 + 0.4 * y / height);
            grey[(size_t)y * width + x] = value;
        }
    }
    if (recipe.flaws & BLUR) {
        std::vector<double> soft(grey.size());
        for (int32_t y = 0; y < height; ++y)
            for (int32_t x = 0; x < width; ++x) {
                double sum = 0;
                int count = 0;
                for (int b = -1; b <= 1; ++b)
                    for (int a = -1; a <= 1; ++a) {
                        const int32_t xx = x + a, yy = y + b;
                        if (xx < 0 || yy < 0 || xx >= width || yy >= height) continue;
                        sum += grey[(size_t)yy * width + xx];
                        ++count;
                    }
                soft[(size_t)y * width + x] = sum / count;
            }
        grey.swap(soft);
    }
    picture.pixels.assign((size_t)(picture.stride * height), 0);
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = picture.pixels.data() + (size_t)(height - 1 - y) * picture.stride;
        for (int32_t x = 0; x < width; ++x) {
            double value = grey[(size_t)y * width + x];
            if (recipe.flaws & NOISE) value += 14 * (random.unit() + random.unit() + random.unit() - 1.5);
            const int g = (int)std::max(0.0, std::min(255.0, value));
            row[3 * x] = (uint8_t)(g * 15 / 16);
            row[3 * x + 1] = (uint8_t)(g * 31 / 32);
            row[3 * x + 2] = (uint8_t)g;
        }
    }
    return picture;
}

}  // namespace synthetic
