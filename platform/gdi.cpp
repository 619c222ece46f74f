// Device contexts that draw into a window's software framebuffer (HWND__::framebuffer,
// client_width x client_height pixels of 0x00RRGGBB, row 0 at the top).
//
// Implements: GetDC/ReleaseDC (whole client area), BeginPaint/EndPaint (clipped to the
// update region, which BeginPaint validates), SetStretchBltMode (COLORONCOLOR, HALFTONE),
// SetBrushOrgEx, StretchDIBits and SetDIBitsToDevice for bottom-up 24-bit BI_RGB DIBs,
// solid brushes (CreateSolidBrush, SelectObject, DeleteObject, the system colour brush
// values COLOR_WINDOW, COLOR_WINDOWTEXT and COLOR_BTNFACE plus one), FillRect, PatBlt with
// PATCOPY, and DrawTextA (DT_LEFT, DT_CENTER, DT_RIGHT, DT_TOP, DT_VCENTER, DT_BOTTOM,
// DT_SINGLELINE, DT_WORDBREAK, DT_NOPREFIX, DT_CALCRECT) in black on white, in the one face
// at the default size or at the size of a font from CreateFontA.
// Does not implement: top-down DIBs, mirroring by negative sizes, raster operations other
// than SRCCOPY and PATCOPY, the BLACKONWHITE/WHITEONBLACK stretch modes, text colours and
// background modes (SetTextColor, SetBkColor, SetBkMode), the underline of
// a '&' prefix (the '&' is removed, "&&" gives one '&').
//
// Stretching, in the space of the source rectangle (columns left to right, rows top to
// bottom as shown): destination pixel d of n covers source indices
//   floor(d * s / n) .. ceil((d + 1) * s / n) - 1       for a source extent s.
// HALFTONE gives the pixel the rounded mean, (sum + count / 2) / count, of every source
// pixel in that box, each channel on its own; COLORONCOLOR takes the one source pixel at
// floor((2d + 1) * s / (2n)), the one under the pixel's centre. Parts of the source
// rectangle outside the DIB do not count; a destination pixel whose box lies wholly
// outside it is left as it was. All coordinate arithmetic is in 64 bits.
//
// Results: StretchDIBits returns the number of source scan lines of the DIB inside the
// source rectangle, SetDIBitsToDevice the number of the supplied scan lines that lie in
// the DIB; both return GDI_ERROR on bad arguments, whether or not anything is visible.
// After drawing, the changed rectangle is marked dirty; ReleaseDC and EndPaint present.
#include "font.h"
#include "internal.h"

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

struct HBRUSH__ {
    uint32_t pixel;  // 0x00RRGGBB
    bool stock;
};

struct HFONT__ {
    int pixel_size;  // pixels per em
    bool stock;
};

struct HDC__ {
    HWND window = nullptr;
    bool paint = false;         // made by BeginPaint, released by EndPaint
    bool clip_to_rect = false;  // otherwise the whole client area
    RECT clip{};
    int stretch_mode = COLORONCOLOR;
    POINT brush_origin{0, 0};
    HBRUSH brush = nullptr;
    HFONT font = nullptr;  // null: the default size
};

namespace {

// Text is drawn as a device context starts out: black on an opaque white background, so
// that text drawn again over old text replaces it.
constexpr COLORREF TEXT_COLOUR = RGB(0, 0, 0);
constexpr COLORREF BACKGROUND_COLOUR = RGB(255, 255, 255);
constexpr int GDI_FAILURE = static_cast<int>(GDI_ERROR);

HBRUSH__ white_stock_brush{0x00FFFFFFu, true};
HFONT__ default_font{FONT_PIXEL_SIZE, true};

std::unordered_set<HFONT__*>& live_fonts() {
    static auto* set = new std::unordered_set<HFONT__*>;
    return *set;
}

// The size DrawTextA measures and draws at while it runs (one thread).
int text_pixel_size = FONT_PIXEL_SIZE;

// Handles handed out and not yet released; anything else passed in is refused.
std::unordered_set<HDC__*>& live_dcs() {
    static auto* set = new std::unordered_set<HDC__*>;
    return *set;
}
std::unordered_set<HBRUSH__*>& live_brushes() {
    static auto* set = new std::unordered_set<HBRUSH__*>;
    return *set;
}

// A rectangle in 64 bits, so sums of 32-bit coordinates and sizes cannot overflow.
struct Box {
    int64_t left, top, right, bottom;
    bool empty() const { return right <= left || bottom <= top; }
};

Box intersect(const Box& a, const Box& b) {
    return Box{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
               std::min(a.bottom, b.bottom)};
}

Box box_of(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }

void unite(Box& into, const Box& b) {
    if (b.empty()) return;
    if (into.empty()) {
        into = b;
        return;
    }
    into = Box{std::min(into.left, b.left), std::min(into.top, b.top), std::max(into.right, b.right),
               std::max(into.bottom, b.bottom)};
}

// The pixels a device context may draw on, and where.
struct Target {
    HWND window;
    uint32_t* pixels;
    int64_t width;  // row length of pixels
    Box clip;       // within 0..width, 0..height
};

bool valid_dc(HDC dc) { return dc && live_dcs().count(dc) && dc->window && !dc->window->destroyed; }

bool target_of(HDC dc, Target* t) {
    if (!valid_dc(dc)) {
        platform_set_error(ERROR_INVALID_HANDLE);
        return false;
    }
    HWND w = dc->window;
    int64_t width = std::max(0, w->client_width);
    int64_t height = std::max(0, w->client_height);
    // A framebuffer that does not match the client size takes no pixels at all.
    if (static_cast<uint64_t>(width) * static_cast<uint64_t>(height) != w->framebuffer.size()) width = height = 0;
    t->window = w;
    t->pixels = w->framebuffer.data();
    t->width = width;
    t->clip = Box{0, 0, width, height};
    if (dc->clip_to_rect) t->clip = intersect(t->clip, box_of(dc->clip));
    return true;
}

void mark(const Target& t, const Box& b) {
    if (b.empty()) return;
    RECT r{static_cast<LONG>(b.left), static_cast<LONG>(b.top), static_cast<LONG>(b.right),
           static_cast<LONG>(b.bottom)};
    platform_mark_dirty(t.window, r);
}

uint32_t pixel_of(COLORREF c) { return ((c & 0xFFu) << 16) | (c & 0xFF00u) | ((c >> 16) & 0xFFu); }

// The colour of a real brush or of a system colour brush value (COLOR_xxx + 1).
bool brush_pixel(HBRUSH brush, uint32_t* pixel) {
    uintptr_t value = reinterpret_cast<uintptr_t>(brush);
    if (value == COLOR_WINDOW + 1) {
        *pixel = 0x00FFFFFFu;
        return true;
    }
    if (value == COLOR_WINDOWTEXT + 1) {
        *pixel = 0x00000000u;
        return true;
    }
    if (value == COLOR_BTNFACE + 1) {
        *pixel = 0x00F0F0F0u;
        return true;
    }
    if (brush == &white_stock_brush || (brush && live_brushes().count(brush))) {
        *pixel = brush->pixel;
        return true;
    }
    return false;
}

void fill(const Target& t, const Box& b, uint32_t pixel) {
    for (int64_t y = b.top; y < b.bottom; ++y) {
        uint32_t* row = t.pixels + y * t.width;
        std::fill(row + b.left, row + b.right, pixel);
    }
}

HDC make_dc(HWND window, bool paint, const RECT* clip) {
    HDC dc = new HDC__;
    dc->window = window;
    dc->paint = paint;
    if (clip) {
        dc->clip_to_rect = true;
        dc->clip = *clip;
    }
    dc->brush = &white_stock_brush;
    live_dcs().insert(dc);
    return dc;
}

void free_dc(HDC dc) {
    live_dcs().erase(dc);
    delete dc;
}

bool drawable_window(HWND window) { return window && !window->destroyed && !window->remote; }

// ------------------------------------------------------------------ DIBs

struct Dib {
    int64_t width, height;
    uint64_t stride;  // bytes per stored row: 3 * width rounded up to 4
};

bool dib_of(const BITMAPINFO* info, Dib* dib) {
    if (!info) return false;
    const BITMAPINFOHEADER& h = info->bmiHeader;
    if (h.biSize < sizeof(BITMAPINFOHEADER) || h.biPlanes != 1 || h.biBitCount != 24 || h.biCompression != BI_RGB)
        return false;
    if (h.biWidth <= 0 || h.biHeight <= 0) return false;
    dib->width = h.biWidth;
    dib->height = h.biHeight;
    dib->stride = (static_cast<uint64_t>(h.biWidth) * 3u + 3u) / 4u * 4u;
    return true;
}

uint32_t dib_pixel(const uint8_t* p) {
    return (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[1]) << 8) | p[0];
}

// Source indices [lo, hi) under destination pixels, clipped to what the DIB holds.
struct Span {
    int64_t lo, hi;
};

// Destination index d (0-based within the destination extent n) -> source-rectangle indices.
Span box_span(int64_t d, int64_t s, int64_t n, bool halftone) {
    if (halftone) return Span{d * s / n, ((d + 1) * s + n - 1) / n};
    int64_t i = (2 * d + 1) * s / (2 * n);
    return Span{i, i + 1};
}

// Adds a row of bytes to the sums of their positions. Written with vector types so that
// the compiler uses SIMD at -O2; the tail goes one byte at a time.
typedef uint8_t U8x16 __attribute__((vector_size(16)));
typedef uint16_t U16x16 __attribute__((vector_size(32)));
typedef uint32_t U32x16 __attribute__((vector_size(64)));

template <typename Acc, typename Wide>
inline void add_row_vector(Acc* acc, const uint8_t* src, size_t n) {
    size_t k = 0;
    for (; k + 16 <= n; k += 16) {
        U8x16 bytes;
        Wide sum;
        std::memcpy(&bytes, src + k, sizeof bytes);
        std::memcpy(&sum, acc + k, sizeof sum);
        sum += __builtin_convertvector(bytes, Wide);
        std::memcpy(acc + k, &sum, sizeof sum);
    }
    for (; k < n; ++k) acc[k] += src[k];
}
inline void add_row(uint16_t* acc, const uint8_t* src, size_t n) { add_row_vector<uint16_t, U16x16>(acc, src, n); }
inline void add_row(uint32_t* acc, const uint8_t* src, size_t n) { add_row_vector<uint32_t, U32x16>(acc, src, n); }
inline void add_row(uint64_t* acc, const uint8_t* src, size_t n) {
    for (size_t k = 0; k < n; ++k) acc[k] += src[k];
}

// (sum + n / 2) / n for sums of n bytes. Below n = 4096 by multiplication: with
// m = ceil(2^32 / n) = (2^32 + e) / n, e < n, and x = sum + n / 2 < 256 n, x * m / 2^32
// exceeds x / n by x * e / (n 2^32) < 256 n^2 / (n 2^32) < 1 / n, too little to reach
// the next integer, so the shifted product is the exact quotient.
struct RoundedMean {
    uint64_t count, half, reciprocal;
    explicit RoundedMean(uint64_t n) : count(n), half(n / 2), reciprocal(n < 4096 ? ((1ull << 32) + n - 1) / n : 0) {}
    uint32_t operator()(uint64_t sum) const {
        uint64_t x = sum + half;
        return static_cast<uint32_t>(reciprocal ? (x * reciprocal) >> 32 : x / count);
    }
};

// Acc holds the sum of a whole box without overflow (uint16_t, uint32_t or uint64_t).
template <typename Acc>
void halftone_rows(const Target& t, const Box& dest, const std::vector<Span>& cols, const std::vector<Span>& rows,
                   const uint8_t* bits, uint64_t stride) {
    const size_t ncols = cols.size();
    // Source columns in one run, one per destination column: sum whole row slices.
    bool unit_columns = true;
    for (size_t c = 0; c < ncols && unit_columns; ++c)
        unit_columns = cols[c].hi - cols[c].lo == 1 && cols[c].lo == cols[0].lo + static_cast<int64_t>(c);
    std::vector<Acc> acc(ncols * 3);
    for (int64_t y = dest.top; y < dest.bottom; ++y) {
        const Span& rs = rows[static_cast<size_t>(y - dest.top)];
        if (rs.hi <= rs.lo) continue;
        std::fill(acc.begin(), acc.end(), Acc(0));
        // Stored rows of the DIB, bottom first; channels in stored order, blue first.
        for (int64_t b = rs.lo; b < rs.hi; ++b) {
            const uint8_t* row = bits + static_cast<uint64_t>(b) * stride;
            if (unit_columns) {
                add_row(acc.data(), row + static_cast<uint64_t>(cols[0].lo) * 3u, ncols * 3);
                continue;
            }
            for (size_t c = 0; c < ncols; ++c) {
                Acc s0 = 0, s1 = 0, s2 = 0;
                for (int64_t x = cols[c].lo; x < cols[c].hi; ++x) {
                    const uint8_t* p = row + static_cast<uint64_t>(x) * 3u;
                    s0 += p[0];
                    s1 += p[1];
                    s2 += p[2];
                }
                acc[c * 3] += s0;
                acc[c * 3 + 1] += s1;
                acc[c * 3 + 2] += s2;
            }
        }
        // Destination pixels of this row, left to right.
        uint32_t* out = t.pixels + y * t.width + dest.left;
        const uint64_t nrows = static_cast<uint64_t>(rs.hi - rs.lo);
        const RoundedMean row_mean(nrows);
        for (size_t c = 0; c < ncols; ++c) {
            if (cols[c].hi <= cols[c].lo) continue;
            const RoundedMean mean = unit_columns ? row_mean
                                                  : RoundedMean(nrows * static_cast<uint64_t>(cols[c].hi - cols[c].lo));
            const Acc* a = &acc[c * 3];
            out[c] = (mean(a[2]) << 16) | (mean(a[1]) << 8) | mean(a[0]);
        }
    }
}

void nearest_rows(const Target& t, const Box& dest, const std::vector<Span>& cols, const std::vector<Span>& rows,
                  const uint8_t* bits, uint64_t stride) {
    for (int64_t y = dest.top; y < dest.bottom; ++y) {
        const Span& rs = rows[static_cast<size_t>(y - dest.top)];
        if (rs.hi <= rs.lo) continue;
        const uint8_t* row = bits + static_cast<uint64_t>(rs.lo) * stride;
        uint32_t* out = t.pixels + y * t.width + dest.left;
        for (size_t c = 0; c < cols.size(); ++c)
            if (cols[c].hi > cols[c].lo) out[c] = dib_pixel(row + static_cast<uint64_t>(cols[c].lo) * 3u);
    }
}

// ------------------------------------------------------------------ text

// UTF-8 to code points; each byte of a malformed sequence becomes U+FFFD.
std::vector<uint32_t> decode_utf8(const unsigned char* s, size_t n) {
    std::vector<uint32_t> out;
    out.reserve(n);
    size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        if (c < 0x80) {
            out.push_back(c);
            ++i;
            continue;
        }
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        uint32_t cp = len == 4 ? (c & 0x07u) : len == 3 ? (c & 0x0Fu) : (c & 0x1Fu);
        bool ok = len != 0 && c < 0xF5 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((s[i + k] & 0xC0u) != 0x80u) ok = false;
            cp = (cp << 6) | (s[i + k] & 0x3Fu);
        }
        static const uint32_t MIN_OF_LENGTH[5] = {0, 0, 0x80, 0x800, 0x10000};
        if (ok && (cp < MIN_OF_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
        if (ok) {
            out.push_back(cp);
            i += len;
        } else {
            out.push_back(0xFFFD);
            ++i;
        }
    }
    return out;
}

// '&' marks a mnemonic: it is removed; "&&" stands for one '&'.
void remove_prefixes(std::vector<uint32_t>& text) {
    size_t w = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&') {
            if (i + 1 < text.size() && text[i + 1] == '&') {
                text[w++] = '&';
                ++i;
            }
            continue;
        }
        text[w++] = text[i];
    }
    text.resize(w);
}

// Control characters (line breaks in single-line text among them) take no room and no ink.
int advance_of(uint32_t cp) { return cp < 0x20 ? 0 : platform_font_glyph(cp, text_pixel_size).advance; }

struct Line {
    size_t begin, end;  // code points [begin, end)
    int64_t width;      // pixels: the line's text cell
};

int64_t width_of(const std::vector<uint32_t>& text, size_t begin, size_t end) {
    int64_t w = 0;
    for (size_t i = begin; i < end; ++i) w += advance_of(text[i]);
    return w;
}

// Greedy wrapping at blanks: a word goes to the next line when it would pass max_width;
// a word alone on its line stays whole. Blanks at a break are dropped; leading blanks
// of the paragraph and trailing blanks at its end are kept.
void wrap_paragraph(const std::vector<uint32_t>& text, size_t begin, size_t end, int64_t max_width,
                    std::vector<Line>& lines) {
    size_t start = begin;
    for (;;) {
        size_t i = start, line_end = start;
        int64_t width = 0;
        bool has_word = false;
        bool broke = false;
        while (i < end) {
            size_t j = i;
            while (j < end && text[j] == ' ') ++j;
            size_t k = j;
            while (k < end && text[k] != ' ') ++k;
            if (k == j) {  // only blanks are left
                line_end = end;
                i = end;
                break;
            }
            int64_t more = width_of(text, i, j) + width_of(text, j, k);
            if (has_word && width + more > max_width) {
                lines.push_back(Line{start, line_end, width});
                start = j;
                broke = true;
                break;
            }
            width += more;
            line_end = k;
            has_word = true;
            i = k;
        }
        if (!broke) {
            lines.push_back(Line{start, line_end, width_of(text, start, line_end)});
            return;
        }
    }
}

std::vector<Line> layout(const std::vector<uint32_t>& text, UINT format, int64_t max_width) {
    std::vector<Line> lines;
    if (format & DT_SINGLELINE) {
        lines.push_back(Line{0, text.size(), width_of(text, 0, text.size())});
        return lines;
    }
    size_t begin = 0;
    for (size_t i = 0;; ++i) {
        bool at_end = i == text.size();
        if (!at_end && text[i] != '\n' && text[i] != '\r') continue;
        // A break that ends the text starts no further line.
        if (at_end && begin == text.size() && !lines.empty()) break;
        if (format & DT_WORDBREAK) wrap_paragraph(text, begin, i, max_width, lines);
        else lines.push_back(Line{begin, i, width_of(text, begin, i)});
        if (at_end) break;
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
        begin = i + 1;
    }
    return lines;
}

inline uint32_t blend(uint32_t fg, uint32_t bg, unsigned a) {
    uint32_t out = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        unsigned f = (fg >> shift) & 0xFFu, b = (bg >> shift) & 0xFFu;
        out |= ((f * a + b * (255u - a) + 127u) / 255u) << shift;
    }
    return out;
}

// Draws a glyph with its pen at (x, baseline), within clip; returns the box it touched.
Box draw_glyph(const Target& t, const FontGlyph& g, int64_t x, int64_t baseline, const Box& clip, uint32_t fg) {
    Box gb{x + g.left, baseline - g.top, x + g.left + g.width, baseline - g.top + g.rows};
    Box b = intersect(gb, clip);
    if (b.empty()) return Box{0, 0, 0, 0};
    for (int64_t y = b.top; y < b.bottom; ++y) {
        const uint8_t* cov = g.coverage.data() + (y - gb.top) * g.width;
        uint32_t* row = t.pixels + y * t.width;
        for (int64_t px = b.left; px < b.right; ++px) {
            unsigned a = cov[px - gb.left];
            if (a == 255) row[px] = fg;
            else if (a != 0) row[px] = blend(fg, row[px], a);
        }
    }
    return b;
}

}  // namespace

// ------------------------------------------------------------------ device contexts

HDC GetDC(HWND window) {
    if (!drawable_window(window)) {
        platform_set_error(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return make_dc(window, false, nullptr);
}

int ReleaseDC(HWND window, HDC dc) {
    if (!dc || !live_dcs().count(dc) || dc->paint || dc->window != window) {
        platform_set_error(ERROR_INVALID_HANDLE);
        return 0;
    }
    free_dc(dc);
    platform_present_dirty();
    return 1;
}

HDC BeginPaint(HWND window, PAINTSTRUCT* paint) {
    if (!drawable_window(window) || !paint) {
        platform_set_error(!paint ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    RECT update{0, 0, 0, 0};
    bool erase = false;
    if (window->has_invalid) {
        Box b = intersect(box_of(window->invalid),
                          Box{0, 0, std::max(0, window->client_width), std::max(0, window->client_height)});
        if (!b.empty())
            update = RECT{static_cast<LONG>(b.left), static_cast<LONG>(b.top), static_cast<LONG>(b.right),
                          static_cast<LONG>(b.bottom)};
        erase = window->erase;
    }
    // Painting validates the whole update region.
    window->has_invalid = false;
    window->invalid = RECT{0, 0, 0, 0};
    window->erase = false;
    HDC dc = make_dc(window, true, &update);
    bool erased = false;
    if (erase) erased = SendMessageA(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) != 0;
    std::memset(paint, 0, sizeof *paint);
    paint->hdc = dc;
    paint->fErase = erase && !erased ? TRUE : FALSE;
    paint->rcPaint = update;
    return dc;
}

BOOL EndPaint(HWND window, const PAINTSTRUCT* paint) {
    if (!window || !paint) return FALSE;
    HDC dc = paint->hdc;
    if (dc && live_dcs().count(dc) && dc->paint && dc->window == window) free_dc(dc);
    platform_present_dirty();
    return TRUE;
}

int SetStretchBltMode(HDC dc, int mode) {
    if (!valid_dc(dc) || (mode != HALFTONE && mode != COLORONCOLOR)) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    int previous = dc->stretch_mode;
    dc->stretch_mode = mode;
    return previous;
}

BOOL SetBrushOrgEx(HDC dc, int x, int y, POINT* previous) {
    if (!valid_dc(dc)) {
        platform_set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (previous) *previous = dc->brush_origin;
    dc->brush_origin = POINT{x, y};
    return TRUE;
}

// ------------------------------------------------------------------ images

int StretchDIBits(HDC dc, int dest_x, int dest_y, int dest_width, int dest_height, int src_x, int src_y, int src_width,
                  int src_height, const void* bits, const BITMAPINFO* info, UINT usage, DWORD rop) {
    Target t;
    if (!target_of(dc, &t)) return GDI_FAILURE;
    Dib dib;
    if (!bits || !dib_of(info, &dib) || usage != DIB_RGB_COLORS || rop != SRCCOPY || dest_width < 0 ||
        dest_height < 0 || src_width < 0 || src_height < 0) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return GDI_FAILURE;
    }
    if (dest_width == 0 || dest_height == 0 || src_width == 0 || src_height == 0) return 0;
    const int64_t sx = src_x, sy = src_y, sw = src_width, sh = src_height;
    const int64_t dw = dest_width, dh = dest_height;
    const int64_t lines = std::max<int64_t>(0, std::min(sy + sh, dib.height) - std::max<int64_t>(sy, 0));
    if (lines == 0) return 0;

    const Box dest = intersect(Box{dest_x, dest_y, dest_x + dw, dest_y + dh}, t.clip);
    if (dest.empty()) return static_cast<int>(lines);
    const bool halftone = dc->stretch_mode == HALFTONE;

    // Columns: source-rectangle indices map straight to DIB columns (offset src_x).
    std::vector<Span> cols(static_cast<size_t>(dest.right - dest.left));
    int64_t widest = 0, tallest = 0;
    for (size_t c = 0; c < cols.size(); ++c) {
        Span s = box_span(dest.left + static_cast<int64_t>(c) - dest_x, sw, dw, halftone);
        s.lo = std::max<int64_t>(sx + s.lo, 0);
        s.hi = std::min<int64_t>(sx + s.hi, dib.width);
        cols[c] = s;
        widest = std::max(widest, s.hi - s.lo);
    }
    // Rows: the source rectangle's top row (index 0) is stored row sy + sh - 1, counted
    // from the bottom of the DIB, so indices [lo, hi) are stored rows [sy + sh - hi, sy + sh - lo).
    std::vector<Span> rows(static_cast<size_t>(dest.bottom - dest.top));
    for (size_t r = 0; r < rows.size(); ++r) {
        Span s = box_span(dest.top + static_cast<int64_t>(r) - dest_y, sh, dh, halftone);
        Span stored{std::max<int64_t>(sy + sh - s.hi, 0), std::min<int64_t>(sy + sh - s.lo, dib.height)};
        rows[r] = stored;
        tallest = std::max(tallest, stored.hi - stored.lo);
    }

    const uint8_t* pixels = static_cast<const uint8_t*>(bits);
    if (!halftone) nearest_rows(t, dest, cols, rows, pixels, dib.stride);
    else if (static_cast<uint64_t>(widest) * static_cast<uint64_t>(tallest) <= 0xFFFFu / 255u)
        halftone_rows<uint16_t>(t, dest, cols, rows, pixels, dib.stride);
    else if (static_cast<uint64_t>(widest) * static_cast<uint64_t>(tallest) <= 0xFFFFFFFFull / 255u)
        halftone_rows<uint32_t>(t, dest, cols, rows, pixels, dib.stride);
    else halftone_rows<uint64_t>(t, dest, cols, rows, pixels, dib.stride);
    mark(t, dest);
    return static_cast<int>(lines);
}

int SetDIBitsToDevice(HDC dc, int dest_x, int dest_y, DWORD width, DWORD height, int src_x, int src_y, UINT start_scan,
                      UINT scan_lines, const void* bits, const BITMAPINFO* info, UINT usage) {
    Target t;
    if (!target_of(dc, &t)) return GDI_FAILURE;
    Dib dib;
    if (!bits || !dib_of(info, &dib) || usage != DIB_RGB_COLORS) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return GDI_FAILURE;
    }
    // The supplied band: stored rows [start_scan, start_scan + scan_lines), bits holds its first row.
    const int64_t band_lo = start_scan;
    const int64_t band_hi = std::min<int64_t>(band_lo + static_cast<int64_t>(scan_lines), dib.height);
    const int64_t lines = std::max<int64_t>(0, band_hi - band_lo);
    if (lines == 0) return 0;

    const int64_t sx = src_x, sy = src_y, w = width, h = height;
    // Stored rows shown: the source rectangle [sy, sy + h) from the bottom, within the band.
    const int64_t row_lo = std::max(sy, band_lo), row_hi = std::min(sy + h, band_hi);
    const int64_t col_lo = std::max<int64_t>(sx, 0), col_hi = std::min(sx + w, dib.width);
    if (row_hi <= row_lo || col_hi <= col_lo) return static_cast<int>(lines);
    // Stored row b lands on y = dest_y + (sy + h - 1 - b); column s on x = dest_x + (s - sx).
    Box dest{dest_x + (col_lo - sx), dest_y + (sy + h - row_hi), dest_x + (col_hi - sx), dest_y + (sy + h - row_lo)};
    dest = intersect(dest, t.clip);
    if (dest.empty()) return static_cast<int>(lines);

    const uint8_t* pixels = static_cast<const uint8_t*>(bits);
    for (int64_t y = dest.top; y < dest.bottom; ++y) {
        const int64_t b = sy + h - 1 - (y - dest_y);
        const uint8_t* src = pixels + static_cast<uint64_t>(b - band_lo) * dib.stride +
                             static_cast<uint64_t>(dest.left - dest_x + sx) * 3u;
        uint32_t* out = t.pixels + y * t.width;
        for (int64_t x = dest.left; x < dest.right; ++x, src += 3) out[x] = dib_pixel(src);
    }
    mark(t, dest);
    return static_cast<int>(lines);
}

// ------------------------------------------------------------------ brushes

int FillRect(HDC dc, const RECT* rect, HBRUSH brush) {
    Target t;
    if (!target_of(dc, &t)) return 0;
    uint32_t pixel = 0;
    if (!rect || !brush_pixel(brush, &pixel)) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Box b = intersect(box_of(*rect), t.clip);
    if (!b.empty()) {
        fill(t, b, pixel);
        mark(t, b);
    }
    return 1;
}

HBRUSH CreateSolidBrush(COLORREF color) {
    HBRUSH brush = new HBRUSH__{pixel_of(color), false};
    live_brushes().insert(brush);
    return brush;
}

HFONT CreateFontA(int height, int, int, int, int, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPCSTR) {
    int size = height < 0 ? -height : height;
    if (size == 0) size = FONT_PIXEL_SIZE;
    if (size < FONT_SMALLEST_PIXEL_SIZE || size > FONT_LARGEST_PIXEL_SIZE) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HFONT font = new HFONT__{size, false};
    live_fonts().insert(font);
    return font;
}

HGDIOBJ SelectObject(HDC dc, HGDIOBJ object) {
    HFONT font = static_cast<HFONT>(object);
    if (font != nullptr && (font == &default_font || live_fonts().count(font))) {
        if (!valid_dc(dc)) {
            platform_set_error(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        HFONT previous = dc->font != nullptr ? dc->font : &default_font;
        dc->font = font == &default_font ? nullptr : font;
        return previous;
    }
    HBRUSH brush = static_cast<HBRUSH>(object);
    if (!valid_dc(dc) || !brush || (brush != &white_stock_brush && !live_brushes().count(brush))) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HBRUSH previous = dc->brush;
    dc->brush = brush;
    return previous;
}

BOOL DeleteObject(HGDIOBJ object) {
    HFONT font = static_cast<HFONT>(object);
    if (font == &default_font) return TRUE;
    if (font != nullptr && live_fonts().count(font)) {
        // A font still selected into a device context stays.
        for (HDC dc : live_dcs())
            if (dc->font == font) {
                platform_set_error(ERROR_INVALID_PARAMETER);
                return FALSE;
            }
        live_fonts().erase(font);
        delete font;
        return TRUE;
    }
    HBRUSH brush = static_cast<HBRUSH>(object);
    if (brush == &white_stock_brush) return TRUE;  // stock objects are never deleted
    if (!brush || !live_brushes().count(brush)) {
        platform_set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A brush still selected into a device context stays.
    for (HDC dc : live_dcs())
        if (dc->brush == brush) {
            platform_set_error(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
    live_brushes().erase(brush);
    delete brush;
    return TRUE;
}

BOOL PatBlt(HDC dc, int x, int y, int width, int height, DWORD rop) {
    Target t;
    if (!target_of(dc, &t)) return FALSE;
    uint32_t pixel = 0;
    if (rop != PATCOPY || width < 0 || height < 0 || !brush_pixel(dc->brush, &pixel)) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Box b = intersect(Box{x, y, static_cast<int64_t>(x) + width, static_cast<int64_t>(y) + height}, t.clip);
    if (!b.empty()) {
        fill(t, b, pixel);
        mark(t, b);
    }
    return TRUE;
}

// ------------------------------------------------------------------ text

// Lines are split at line feeds (and carriage returns) unless DT_SINGLELINE, wrapped at
// blanks with DT_WORDBREAK. Each line is aligned on its own; its text cell
// (its advance width x the line height) is filled with the background colour first, so
// the glyphs blend between text and background colour. Drawing is clipped to the
// rectangle and the device context. Returns the text's height, or when drawing with
// DT_VCENTER or DT_BOTTOM on a single line the offset of its bottom from rect->top; 0 on
// failure. Empty text is one empty line.
int DrawTextA(HDC dc, LPCSTR text, int count, LPRECT rect, UINT format) {
    Target t;
    if (!target_of(dc, &t)) return 0;
    if (!text || !rect || count < -1) {
        platform_set_error(ERROR_INVALID_PARAMETER);
        return 0;
    }
    if (!platform_font_ready()) {
        platform_set_error(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    text_pixel_size = dc->font != nullptr ? dc->font->pixel_size : FONT_PIXEL_SIZE;
    const FontMetrics metrics = platform_font_metrics(text_pixel_size);
    const size_t length = count == -1 ? std::strlen(text) : static_cast<size_t>(count);
    std::vector<uint32_t> codes = decode_utf8(reinterpret_cast<const unsigned char*>(text), length);
    if (!(format & DT_NOPREFIX)) remove_prefixes(codes);

    const Box area = box_of(*rect);
    const int64_t area_width = std::max<int64_t>(0, area.right - area.left);
    const std::vector<Line> lines = layout(codes, format, area_width);
    const int64_t height = static_cast<int64_t>(lines.size()) * metrics.line_height;

    int64_t top = area.top;
    if (format & DT_SINGLELINE) {
        if (format & DT_VCENTER) top = area.top + (area.bottom - area.top - height) / 2;
        else if (format & DT_BOTTOM) top = area.bottom - height;
    }
    const bool placed = (format & DT_SINGLELINE) && (format & (DT_VCENTER | DT_BOTTOM)) && !(format & DT_CALCRECT);
    const int64_t result = placed ? top - area.top + height : height;
    const int clamped = static_cast<int>(std::min<int64_t>(std::max<int64_t>(result, 0), 0x7FFFFFFF));

    if (format & DT_CALCRECT) {
        int64_t widest = 0;
        for (const Line& line : lines) widest = std::max(widest, line.width);
        rect->right = static_cast<LONG>(std::min<int64_t>(area.left + widest, 0x7FFFFFFF));
        rect->bottom = static_cast<LONG>(std::min<int64_t>(area.top + height, 0x7FFFFFFF));
        return clamped;
    }

    const Box clip = intersect(area, t.clip);
    const uint32_t fg = pixel_of(TEXT_COLOUR), bg = pixel_of(BACKGROUND_COLOUR);
    Box touched{0, 0, 0, 0};
    int64_t y = top;
    for (const Line& line : lines) {
        if (y >= clip.bottom) break;
        if (y + metrics.line_height > clip.top) {
            int64_t x = area.left;
            if (format & DT_CENTER) x = area.left + (area_width - line.width) / 2;
            else if (format & DT_RIGHT) x = area.right - line.width;
            Box cell = intersect(Box{x, y, x + line.width, y + metrics.line_height}, clip);
            if (!cell.empty()) {
                fill(t, cell, bg);
                unite(touched, cell);
            }
            for (size_t i = line.begin; i < line.end; ++i) {
                if (codes[i] < 0x20) continue;
                const FontGlyph& g = platform_font_glyph(codes[i], text_pixel_size);
                if (!g.coverage.empty()) unite(touched, draw_glyph(t, g, x, y + metrics.ascent, clip, fg));
                x += g.advance;
            }
        }
        y += metrics.line_height;
    }
    mark(t, touched);
    return clamped;
}
