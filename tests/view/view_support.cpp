/*
 * Builds seeded pictures, packs them into the buffers the review view draws from, and computes
 * independently what the strips and read-out should look like. A test calls show, which hands a
 * packed picture to the view and sizes the window; repaint then sends WM_PAINT through the window
 * procedure, and pixel or region reads the result back. The review object is shared by the fixture
 * and the window procedure, which reaches it through the window's user data. Drawing has to be
 * followed by settle before pixels are read. The reference samplers need no window and work from
 * the picture alone.
 */
#include <algorithm>
#include "view_support.h"

#include "image/shell.h"
#include "platform/headless.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A xorshift sequence started from the seed, so the same size and seed give the same picture on
// each run. The top byte is masked off to leave 0x00RRGGBB, the form pixels are compared in.
Picture make_picture(int width, int height, uint32_t seed) {
    Picture picture;
    picture.width = width;
    picture.height = height;
    picture.pixels.resize((size_t)width * height);
    uint32_t state = seed * 2654435761u + 12345;
    for (uint32_t& p : picture.pixels) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        p = state & 0xFFFFFF;
    }
    return picture;
}

static void put_bgr(uint8_t* at, uint32_t rgb) {
    at[0] = (uint8_t)rgb;
    at[1] = (uint8_t)(rgb >> 8);
    at[2] = (uint8_t)(rgb >> 16);
}

// The caller owns the two malloc buffers in the result; the fixture gives them up through
// release_preview. The extra byte in each allocation keeps the requested size above zero.
PreviewImage reduce_unscaled(const Picture& picture, int32_t strip) {
    const int w = picture.width;
    const int h = picture.height;
    PreviewImage image{};
    image.source_width = w;
    image.source_height = h;
    // Rows are padded to a multiple of four bytes: a width of 37 needs 111 bytes and gets 112.
    image.source_stride = (3 * w + 3) & ~3;
    image.preview_width = w;
    image.preview_height = h;
    image.preview_stride = image.source_stride;
    image.window_width = w + strip + 2;
    image.window_height = h + strip + 2;

    size_t width_bytes = (size_t)image.preview_stride * h;
    image.width_reduced = (uint8_t*)malloc(width_bytes + 1);
    memset(image.width_reduced, 0x5A, width_bytes);  // fill bytes: never shown
    for (int stored = 0; stored < h; ++stored) {
        for (int x = 0; x < w; ++x) {
            // Rows are stored bottom-up, so stored row 0 takes the picture's last row.
            put_bgr(image.width_reduced + (size_t)stored * image.preview_stride + 3 * x, picture.at(x, h - 1 - stored));
        }
    }
    image.height_reduced = (uint8_t*)malloc((size_t)3 * w * h + 1);
    for (int x = 0; x < w; ++x) {
        for (int k = 0; k < h; ++k) {
            // This buffer is turned on its side: each picture column is a run of 3 * h bytes
            // without padding, starting at the bottom pixel.
            put_bgr(image.height_reduced + (size_t)x * h * 3 + 3 * k, picture.at(x, h - 1 - k));
        }
    }
    return image;
}

static void put_le(std::vector<uint8_t>& out, uint32_t value, int bytes) {
    for (int b = 0; b < bytes; ++b) out.push_back((uint8_t)(value >> (8 * b)));
}

// Returns void because the ASSERT macros leave the function with a plain return.
void write_bmp(const std::string& path, const Picture& picture) {
    const uint32_t stride = (3 * picture.width + 3) & ~3u;
    std::vector<uint8_t> out;
    out.reserve(54 + (size_t)stride * picture.height);
    out.push_back('B');
    out.push_back('M');
    put_le(out, 54 + stride * picture.height, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, picture.width, 4);
    // A positive height marks the rows as bottom-up, which the loop below relies on.
    put_le(out, picture.height, 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    for (int field = 0; field < 6; ++field) put_le(out, 0, 4);
    for (int stored = 0; stored < picture.height; ++stored) {
        size_t start = out.size();
        for (int x = 0; x < picture.width; ++x) {
            uint8_t bgr[3];
            put_bgr(bgr, picture.at(x, picture.height - 1 - stored));
            out.insert(out.end(), bgr, bgr + 3);
        }
        out.resize(start + stride, 0);
    }
    FILE* file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(out.data(), 1, out.size(), file), out.size());
    fclose(file);
}

// ---------------------------------------------------------------- reference samplers

static int64_t floor_div(int64_t a, int64_t b) {
    // C++ division truncates towards zero, so a negative quotient with a remainder needs one less:
    // -1 / 4 gives 0 here and is corrected to -1.
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Colours change every four indices. The callers step the index by 2, so each block is two pixels
// long; indices 0 to 3 are black and -4 to -1 white, which floor division keeps equally long
// across zero.
static uint32_t marker(int64_t index) { return floor_div(index, 4) % 2 == 0 ? BLACK : WHITE; }

// Output pixel k of a strip line at offset v (in source samples) from base: the sample
// base + floor((floor(3v) + k) / 3), with floor(3v) taken as 3 floor(v) plus the whole
// thirds of v - floor(v) in double precision (which may be all three of them). Returns
// false when that sample does not exist at all.
static bool sample_of(double base, double v, int k, int64_t* sample) {
    if (!std::isfinite(v)) return false;
    double whole = std::floor(v);
    // Keeps the conversion to int64_t and the multiplication by 3 within range.
    if (std::fabs(whole) > 1e15) return false;
    // Each sample covers three output pixels. For v = -0.5, whole is -1 and thirds is -3 + 1 = -2,
    // so k = 0 and 1 give base - 1 and k = 2 gives base.
    int64_t thirds = 3 * (int64_t)whole + (int64_t)(3 * (v - whole));
    *sample = (int64_t)base + floor_div(thirds + k, 3);
    return true;
}

// For v = -1e-17 the floor is -1 and v + 1 rounds to exactly 1, so the result is true.
bool rounds_up_to_whole(double v) { return 3 * (v - std::floor(v)) == 3; }

std::vector<uint32_t> reference_top_strip(const Picture& picture, const StripState& state, int32_t strip) {
    const int w = picture.width;  // preview_width at scale 1
    const int h = picture.height;
    double r = state.rotation * RADIANS_PER_DEGREE;
    double c = state.calibration * RADIANS_PER_DEGREE;
    double t = state.tilt * RADIANS_PER_DEGREE;
    // The quotient is tan(r + c) written out by the addition theorem; the tilt is added as a
    // slope, not as an angle.
    double slope = (std::sin(r) + std::tan(c) * std::cos(r)) / (std::cos(r) - std::tan(c) * std::sin(r)) + std::tan(t);
    // The 0.5 undoes the doubling in i, which counts half pixels from the centre: with w = 200, x
    // = 0 gives i = -200, or 100 columns to the left.
    double factor = slope * w / w * 0.5;
    // Puts the centre row in the middle of the strip. With h = 150, strip = 80 and centre_y = 75,
    // base is 150 - 13 - 75 = 62, and at v = 0 the lines k = 39 to 41 fall on stored row 75.
    double base = (double)h - strip / 6 - state.centre_y;

    std::vector<uint32_t> out((size_t)w * strip);
    for (int x = 0; x < w; ++x) {
        int64_t i = 2 * (int64_t)x - w;
        double v = (double)i * factor;
        for (int k = 0; k < strip; ++k) {
            uint32_t colour = GREY_OUTSIDE;
            int64_t stored;
            // Tested before sampling, so the marker line appears even where the strip lies outside
            // the picture.
            if (k == strip / 2) {
                colour = marker(i);
            } else if (sample_of(base, v, k, &stored) && stored >= 0 && stored < h) {
                colour = picture.at(x, h - 1 - (int)stored);
            }
            // k grows upwards like the stored rows, while the output starts at the top, hence the
            // flip.
            out[(size_t)(strip - 1 - k) * w + x] = colour;
        }
    }
    return out;
}

std::vector<uint32_t> reference_left_strip(const Picture& picture, const StripState& state, int32_t strip) {
    const int w = picture.width;
    const int h = picture.height;  // preview_height at scale 1
    double r = state.rotation * RADIANS_PER_DEGREE;
    // Only the rotation bends this strip; calibration and tilt enter the top strip alone.
    double slope = -std::sin(r) / std::cos(r);
    double factor = slope * h / h * 0.5;
    double base = (double)state.centre_x - strip / 6;

    std::vector<uint32_t> out((size_t)strip * h);
    for (int m = 0; m < h; ++m) {
        int64_t j = 2 * (int64_t)m - h;
        double v = (double)j * factor;
        for (int k = 0; k < strip; ++k) {
            uint32_t colour = GREY_OUTSIDE;
            int64_t column;
            if (k == strip / 2) {
                colour = marker(j);
            } else if (sample_of(base, v, k, &column) && column >= 0 && column < w) {
                colour = picture.at((int)column, h - 1 - m);
            }
            // m counts from the bottom and is flipped, but k already runs from left to right.
            out[(size_t)(h - 1 - m) * strip + k] = colour;
        }
    }
    return out;
}

// A negative zero would print as -0.0000, so callers pass angles already rounded the way the view
// stores them.
std::string readout_text(double calibration, double rotation, double tilt) {
    char text[256];
    snprintf(text, sizeof text, " %+.4f   \nDrehen[A/S]\n %+.4f   \nKippen[Bild]\n %+.4f   ", calibration, rotation,
             tilt);
    return text;
}

// Overwrites the client pixel at 0, 0, so a test that inspects the whole window has to repaint
// afterwards.
uint32_t window_colour(HWND window) {
    HDC dc = GetDC(window);
    RECT spot = {0, 0, 1, 1};
    FillRect(dc, &spot, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1));
    ReleaseDC(window, dc);
    dispatch_pending_messages();
    return headless::pixel(window, 0, 0);
}

// ---------------------------------------------------------------- fixture

static LRESULT CALLBACK view_test_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        paint_view(window, *(ReviewView*)GetWindowLongPtrA(window, GWLP_USERDATA));
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

static const char* const TEST_CLASS = "ZeilgradViewTest";

void ViewTest::SetUp() {
    headless::use();
    headless::reset();
    headless::set_work_area({0, 0, 800, 600});
    // The reset forgets window classes too.
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = view_test_procedure;
    window_class.lpszClassName = TEST_CLASS;
    ASSERT_NE(RegisterClassA(&window_class), 0);
    window = CreateWindowExA(0, TEST_CLASS, "", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 300, 200, nullptr,
                             nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    // Must precede the first WM_PAINT, because the window procedure dereferences this pointer
    // unchecked.
    SetWindowLongPtrA(window, GWLP_USERDATA, (LONG_PTR)&review);
    ShowWindow(window, SW_SHOW);
    review.window = window;
    review.calibration_tilt = 0;
    settle();
}

// Runs even when SetUp failed, hence the null check on the window. Both preview slots are released
// whether or not a test filled them.
void ViewTest::TearDown() {
    release_preview(review.picture);
    release_preview(review.load.loading_preview);
    if (window != nullptr) DestroyWindow(window);
    review.calibration_tilt = 0;
    settle();
}

// A failed ASSERT leaves only this function, so tests wrap the call in ASSERT_NO_FATAL_FAILURE.
// The strip side is kept because the corner helpers measure with it.
void ViewTest::show(const Picture& picture, int32_t strip_side) {
    shown = picture;
    strip = strip_side;
    review.load.strip_size = strip_side;
    review.load.loading_preview = reduce_unscaled(picture, strip_side);
    show_preview(review, "bild.bmp");
    settle();
    ASSERT_EQ(headless::client_width(window), strip + 2 + picture.width);
    ASSERT_EQ(headless::client_height(window), strip + 2 + picture.height);
}

void ViewTest::repaint() {
    InvalidateRect(window, nullptr, TRUE);
    settle();
}

void ViewTest::settle() { dispatch_pending_messages(); }

uint32_t ViewTest::pixel(int x, int y) const { return headless::pixel(window, x, y); }

std::vector<uint32_t> ViewTest::region(int left, int top, int width, int height) const {
    std::vector<uint32_t> out;
    out.reserve((size_t)width * height);
    for (int y = top; y < top + height; ++y) {
        for (int x = left; x < left + width; ++x) out.push_back(pixel(x, y));
    }
    return out;
}

// Draws over the live window, so the painted pixels have to be copied with region before this is
// called.
std::vector<uint32_t> ViewTest::corner_with_text(const std::string& text) {
    HDC dc = GetDC(window);
    RECT corner = {0, 0, strip, strip};
    FillRect(dc, &corner, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1));
    DrawTextA(dc, text.c_str(), (int)text.size(), &corner, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    ReleaseDC(window, dc);
    settle();
    return region(0, 0, strip, readout_rows(text));
}

int ViewTest::readout_rows(const std::string& text) {
    HDC dc = GetDC(window);
    RECT corner = {0, 0, strip, strip};
    // DT_CALCRECT measures without drawing. The other flags must match those in corner_with_text,
    // or the lines could break differently and the row count would not fit the drawn text.
    const int height = DrawTextA(dc, text.c_str(), (int)text.size(), &corner,
                                 DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    ReleaseDC(window, dc);
    // Rows beyond the strip side belong to the separator and the left strip, not to the corner.
    return std::min(height, strip);
}
