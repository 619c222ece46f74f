// What the review-view tests share: small synthetic pictures, putting one under review the
// way the loader would hand it over at scale 1, a window on the headless display, and
// reference samplers of the two magnifier strips written from their definition.
#pragma once

#include "image/load/preview.h"
#include "app/view.h"
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t GREY_OUTSIDE = 0xC0C0C0;
constexpr uint32_t GREY_SEPARATOR = 0x999999;
constexpr uint32_t BLACK = 0x000000;
constexpr uint32_t WHITE = 0xFFFFFF;

// A picture as the user sees it: row 0 at the top, 0x00RRGGBB per pixel.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;

    uint32_t at(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

// Pixels that differ from their neighbours in every channel, so that a sample taken from a
// wrong place shows.
Picture make_picture(int width, int height, uint32_t seed = 1);

// Both reductions of a picture at scale 1 (the preview is the picture itself), as the
// loader builds them, with the window sizes of the layout for frame metrics 0.
PreviewImage reduce_unscaled(const Picture& picture, int32_t strip);

// Writes picture as a 24-bit BMP file of the subset the loader reads.
void write_bmp(const std::string& path, const Picture& picture);

// The angles and centre a strip is drawn for, after the view's rounding.
struct StripState {
    double rotation;
    double tilt;
    double calibration;
    int32_t centre_x;
    int32_t centre_y;
};

// Expected top strip, preview_width x strip pixels, row 0 at the top of the screen.
std::vector<uint32_t> reference_top_strip(const Picture& picture, const StripState& state, int32_t strip);
// Expected left strip, strip x preview_height pixels, row 0 at the top of the screen.
std::vector<uint32_t> reference_left_strip(const Picture& picture, const StripState& state, int32_t strip);
// True when 3 x (v - floor(v)) comes out as 3 in double precision: v lies so little
// below a whole number that v - floor(v) rounds up to 1.
bool rounds_up_to_whole(double v);

// A headless window with a window procedure that paints the view, the view's window.
class ViewTest : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Hands picture to the view as the loader would (loading_preview, then show_preview)
    // and sizes the window to the layout.
    void show(const Picture& picture, int32_t strip = 80);
    // Invalidates the whole client area and lets the paint run.
    void repaint();
    // Lets waiting messages run, so drawn pixels are presented.
    void settle();
    uint32_t pixel(int x, int y) const;
    // Client pixels of a rectangle, row by row.
    std::vector<uint32_t> region(int left, int top, int width, int height) const;
    // The rows of the corner square that the read-out's text takes, drawn alone on a white
    // square (below it the square shows the review's state).
    std::vector<uint32_t> corner_with_text(const std::string& text);
    int readout_rows(const std::string& text);

    HWND window = nullptr;
    // What the view shows, the test's own (the window paints it).
    ReviewView review{};
    Picture shown;
    int32_t strip = 80;
};

// The read-out text for the given values, formatted here with the C library.
std::string readout_text(double calibration, double rotation, double tilt);

// Window colour: what FillRect with COLOR_WINDOW + 1 paints, read back from the display.
uint32_t window_colour(HWND window);
