// The review view's redraws for an A4 page scanned at 600 dpi (4960 x 7016) on a 1920 x 1040
// work area, on the headless display: a key press (draw_strips) and a full paint (paint_view,
// with the preview's halftone reduction), also with the preview straightened (R) and with the
// help panel (F1).
#include "app/help.h"
#include "image/load/preview.h"
#include "image/shell.h"
#include "app/straightened.h"
#include "app/view.h"
#include "platform/headless.h"
#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>

namespace {

// What the view shows (the window paints it).
ReviewView shown_view{};

const int PAGE_WIDTH = 4960;
const int PAGE_HEIGHT = 7016;

LRESULT CALLBACK bench_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_PAINT) {
        paint_view(window, shown_view);
        return 0;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}

// The page reduced as the loader would reduce it, with noise for pixels.
void build_page() {
    static bool built = false;
    if (built) return;
    built = true;

    headless::use();
    headless::reset();
    headless::set_work_area({0, 0, 1920, 1040});
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = bench_procedure;
    window_class.lpszClassName = "ZeilgradBench";
    RegisterClassA(&window_class);
    shown_view.window = CreateWindowExA(0, "ZeilgradBench", "", WS_CAPTION | WS_SYSMENU, 0, 0, 640, 480, nullptr,
                                        nullptr, nullptr, nullptr);
    ShowWindow(shown_view.window, SW_SHOW);

    // The loader's layout with frame metrics 0.
    const int usable = 1040;
    shown_view.load.strip_size = std::max(usable / 8, 80);
    double width_ratio = (double)(1920 - shown_view.load.strip_size - 2) / PAGE_WIDTH;
    double height_ratio = (double)(usable - shown_view.load.strip_size - 2) / PAGE_HEIGHT;
    double scale = std::min(std::min(width_ratio, height_ratio), 1.0);
    PreviewImage& page = shown_view.load.loading_preview;
    page.source_width = PAGE_WIDTH;
    page.source_height = PAGE_HEIGHT;
    page.source_stride = (3 * PAGE_WIDTH + 3) & ~3;
    page.preview_width = (int)(scale * PAGE_WIDTH);
    page.preview_height = (int)(scale * PAGE_HEIGHT);
    page.preview_stride = (3 * page.preview_width + 3) & ~3;
    page.window_width = page.preview_width + shown_view.load.strip_size + 2;
    page.window_height = page.preview_height + shown_view.load.strip_size + 2;
    size_t width_bytes = (size_t)page.preview_stride * PAGE_HEIGHT;
    size_t height_bytes = (size_t)page.preview_height * 3 * PAGE_WIDTH;
    page.width_reduced = (uint8_t*)malloc(width_bytes);
    page.height_reduced = (uint8_t*)malloc(height_bytes);
    uint32_t state = 2463534242u;
    for (size_t n = 0; n < width_bytes; ++n) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        page.width_reduced[n] = (uint8_t)state;
    }
    for (size_t n = 0; n < height_bytes; ++n) page.height_reduced[n] = page.width_reduced[n % width_bytes];
    show_preview(shown_view, "a4_600dpi.bmp");
    dispatch_pending_messages();
    shown_view.calibration_tilt = 0.35;
}

// One key press: the rotation changes by a step, the strips and read-out are redrawn and
// shown.
void BM_key_press_draw_strips(benchmark::State& state) {
    build_page();
    shown_view.view_state.tilt = 0.1;
    int n = 0;
    for (auto _ : state) {
        shown_view.view_state.rotation = 1.25 + ((n++ & 1) ? shown_view.view_state.rotation_step
                                                           : -shown_view.view_state.rotation_step);
        draw_strips(shown_view);
        dispatch_pending_messages();
    }
    state.counters["preview_width"] = shown_view.picture.preview_width;
    state.counters["preview_height"] = shown_view.picture.preview_height;
    state.counters["strip_size"] = shown_view.load.strip_size;
}
BENCHMARK(BM_key_press_draw_strips)->Unit(benchmark::kMillisecond);

// The full paint: preview reduced in height by halftone, corner, bars, strips.
void BM_full_paint_view(benchmark::State& state) {
    build_page();
    shown_view.view_state.rotation = 1.25;
    for (auto _ : state) {
        InvalidateRect(shown_view.window, nullptr, TRUE);
        dispatch_pending_messages();
    }
}
BENCHMARK(BM_full_paint_view)->Unit(benchmark::kMillisecond);

// The full paint with the preview straightened (R): the page's preview reduced to its size and
// mapped with the renderer's arithmetic, in place of the halftone transfer.
void BM_full_paint_straightened(benchmark::State& state) {
    build_page();
    shown_view.view_state.rotation = 1.25;
    shown_view.view_state.tilt = -0.5;
    shown_view.straightened_shown = true;
    for (auto _ : state) {
        InvalidateRect(shown_view.window, nullptr, TRUE);
        dispatch_pending_messages();
    }
    shown_view.straightened_shown = false;
}
BENCHMARK(BM_full_paint_straightened)->Unit(benchmark::kMillisecond);

// The full paint with the help panel (F1) over the preview.
void BM_full_paint_help(benchmark::State& state) {
    build_page();
    shown_view.view_state.rotation = 1.25;
    shown_view.help_shown = true;
    for (auto _ : state) {
        InvalidateRect(shown_view.window, nullptr, TRUE);
        dispatch_pending_messages();
    }
    shown_view.help_shown = false;
}
BENCHMARK(BM_full_paint_help)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
