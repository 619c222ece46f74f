// Small fixtures for the drawing tests: a window record with a framebuffer of its own,
// a device context released at the end of a scope, and bottom-up 24-bit DIBs.
#pragma once

#include "platform/headless.h"
#include "platform/internal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace gdi_test {

// A colour no drawing in these tests produces, to see which pixels were touched.
constexpr uint32_t UNTOUCHED = 0x00123456u;

struct Canvas {
    HWND__ window;
    explicit Canvas(int width, int height, uint32_t fill = UNTOUCHED) {
        window.class_name = "GdiTest";
        window.client_width = width;
        window.client_height = height;
        window.width = width;
        window.height = height;
        window.visible = true;
        window.framebuffer.assign(static_cast<size_t>(width) * height, fill);
    }
    HWND hwnd() { return &window; }
    int width() const { return window.client_width; }
    int height() const { return window.client_height; }
    uint32_t at(int x, int y) const { return window.framebuffer[static_cast<size_t>(y) * width() + x]; }
};

// GetDC for the scope; ReleaseDC at its end.
struct ScopedDc {
    HWND window;
    HDC dc;
    explicit ScopedDc(Canvas& canvas) : window(canvas.hwnd()), dc(GetDC(window)) {}
    ~ScopedDc() {
        if (dc) ReleaseDC(window, dc);
    }
    operator HDC() const { return dc; }
};

// A bottom-up 24-bit DIB; pixel(x, row) with row counted from the bottom, as stored.
struct Dib {
    int width, height;
    size_t stride;
    std::vector<uint8_t> bits;
    BITMAPINFO info{};
    Dib(int w, int h, const std::function<uint32_t(int x, int row)>& rgb) : width(w), height(h) {
        stride = (static_cast<size_t>(w) * 3 + 3) / 4 * 4;
        bits.assign(stride * h, 0xAB);  // row padding keeps this value
        for (int row = 0; row < h; ++row)
            for (int x = 0; x < w; ++x) {
                uint32_t c = rgb(x, row);
                uint8_t* p = &bits[row * stride + x * 3];
                p[0] = c & 0xFF;  // blue first, as stored
                p[1] = (c >> 8) & 0xFF;
                p[2] = (c >> 16) & 0xFF;
            }
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = w;
        info.bmiHeader.biHeight = h;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
    }
    // The pixel as 0x00RRGGBB.
    uint32_t pixel(int x, int row) const {
        const uint8_t* p = &bits[row * stride + x * 3];
        return (uint32_t(p[2]) << 16) | (uint32_t(p[1]) << 8) | p[0];
    }
};

// The display in use is the headless one, so presenting never opens a real window.
class GdiTest : public testing::Test {
protected:
    static void SetUpTestSuite() { headless::use(); }
};

}  // namespace gdi_test
