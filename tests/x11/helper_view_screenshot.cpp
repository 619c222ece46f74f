// Shows one small picture in the review view, in one fixed state, on either display:
//   helper_view_screenshot headless OUT.ppm   writes the headless framebuffer as a PPM file
//   helper_view_screenshot sdl NAME            shows a real window titled NAME, prints
//                                              "ready" once it is painted and presented,
//                                              and runs until a line arrives on standard
//                                              input (at most 60 s)
// test_view_screenshot.py compares a screenshot of the real window with the file.
#include "image/load/preview.h"
#include "image/shell.h"
#include "app/view.h"
#include "platform/headless.h"
#include "platform/internal.h"
#include "platform/win32.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

// What the view shows (the window paints it).
ReviewView shown_view{};

// Size of the picture in pixels. STRIP is added to both sides of the window and also handed to the
// view as its strip size.
const int WIDTH = 200;
const int HEIGHT = 150;
const int STRIP = 80;

// Painting reads the global shown_view, so that state must be complete before messages are
// dispatched.
LRESULT CALLBACK helper_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        paint_view(window, shown_view);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// The picture at scale 1, reduced as the loader hands it over.
void hand_over_picture() {
    PreviewImage& image = shown_view.load.loading_preview;
    image.source_width = image.preview_width = WIDTH;
    image.source_height = image.preview_height = HEIGHT;
    // Rows are padded to a multiple of 4 bytes; 3 * 200 = 600 already is one.
    image.source_stride = image.preview_stride = (3 * WIDTH + 3) & ~3;
    // Outer size: the frames and caption come on top of an inner area of 282 by 232 pixels.
    image.window_width = WIDTH + STRIP + 2 + 2 * GetSystemMetrics(SM_CXDLGFRAME);
    image.window_height = HEIGHT + STRIP + 2 + GetSystemMetrics(SM_CYCAPTION) + 2 * GetSystemMetrics(SM_CXDLGFRAME);
    // The same pixels are stored twice: width_reduced row by row with the stride, height_reduced
    // column by column without padding. Pixel x = 2, stored = 5 lies at byte 3006 in the first and
    // 915 in the second.
    image.width_reduced = (uint8_t*)calloc((size_t)image.preview_stride * HEIGHT, 1);
    image.height_reduced = (uint8_t*)calloc((size_t)3 * WIDTH * HEIGHT, 1);
    for (int stored = 0; stored < HEIGHT; ++stored) {
        for (int x = 0; x < WIDTH; ++x) {
            // Each channel wraps modulo 256 and varies differently over the picture, so a
            // mirrored, shifted or channel-swapped image differs. x = 40, stored = 10 gives 54,
            // 74, 170.
            uint8_t bgr[3] = {(uint8_t)(x * 7 + stored * 3), (uint8_t)(x * x + stored), (uint8_t)((x ^ stored) * 5)};
            memcpy(image.width_reduced + (size_t)stored * image.preview_stride + 3 * x, bgr, 3);
            memcpy(image.height_reduced + ((size_t)x * HEIGHT + stored) * 3, bgr, 3);
        }
    }
    shown_view.load.strip_size = STRIP;
}

void show(const char* name) {
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = helper_procedure;
    window_class.lpszClassName = "Zeilgrad";
    if (RegisterClassA(&window_class) == 0) exit(3);
    shown_view.window = CreateWindowExA(0, "Zeilgrad", "", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, 400, 300,
                                        nullptr, nullptr, nullptr, nullptr);
    if (shown_view.window == nullptr) exit(3);
    ShowWindow(shown_view.window, SW_SHOW);
    hand_over_picture();
    show_preview(shown_view, name);
    // Set after show_preview, so these fixed values replace whatever it left there.
    shown_view.calibration_tilt = 0.4;
    shown_view.view_state.rotation = 2.5;
    shown_view.view_state.tilt = -0.7;
    shown_view.view_state.centre_x = 70;
    shown_view.view_state.centre_y = 40;
    // Requests a repaint with the final state; the dispatch below delivers it before show returns.
    InvalidateRect(shown_view.window, nullptr, TRUE);
    dispatch_pending_messages();
}

int dump_headless(const char* path) {
    // The display is chosen before show creates the window on it.
    headless::use();
    headless::reset();
    show("headless");
    int w = headless::client_width(shown_view.window), h = headless::client_height(shown_view.window);
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return 4;
    fprintf(file, "P6\n%d %d\n255\n", w, h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            // Red sits in bits 16 to 23, so 0x123456 is written as 12 34 56.
            uint32_t p = headless::pixel(shown_view.window, x, y);
            unsigned char rgb[3] = {(unsigned char)(p >> 16), (unsigned char)(p >> 8), (unsigned char)p};
            fwrite(rgb, 1, 3, file);
        }
    }
    // Buffered bytes may reach the disk only here, so a failed close counts as a failed write.
    return fclose(file) == 0 ? 0 : 4;
}

// Returns at once and reads nothing; a closed input counts as arrived too.
bool input_arrived() {
    pollfd in = {0, POLLIN, 0};
    return poll(&in, 1, 0) > 0;
}

int show_real(const char* name) {
    if (platform_display() == platform_headless_display()) {
        fprintf(stderr, "no SDL display could be opened\n");
        return 5;
    }
    show(name);
    auto start = std::chrono::steady_clock::now();
    bool announced = false;
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(60)) {
        dispatch_pending_messages();
        // Messages are dispatched for 300 ms before the announcement, which is flushed because
        // piped output would otherwise stay in the buffer.
        if (!announced && std::chrono::steady_clock::now() - start > std::chrono::milliseconds(300)) {
            printf("ready\n");
            fflush(stdout);
            announced = true;
        }
        // Input sent earlier stays waiting until "ready" is out.
        if (announced && input_arrived()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Status 6 tells a timeout from a requested end.
    return 6;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s headless OUT.ppm | sdl NAME\n", argv[0]);
        return 2;
    }
    if (strcmp(argv[1], "headless") == 0) return dump_headless(argv[2]);
    if (strcmp(argv[1], "sdl") == 0) return show_real(argv[2]);
    return 2;
}
