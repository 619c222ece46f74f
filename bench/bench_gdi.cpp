// The drawing calls the review view makes most: the preview's halftone reduction of an A4
// page (635 x 7016 stored rows to 635 x 900) and the five-line angle read-out.
#include "platform/headless.h"
#include "platform/win32.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

namespace {

// Times two GDI calls with Google Benchmark on one window of the headless display. Both benchmarks
// get that window from bench_window, which sets up the display on its first call, and hold one
// device context for the whole loop, so window setup stays outside the timing. The stretch reads
// from a synthetic page.
const int PREVIEW_WIDTH = 635;
const int SOURCE_HEIGHT = 7016;
const int PREVIEW_HEIGHT = 900;

HWND bench_window() {
    static HWND window = nullptr;
    if (window) return window;
    headless::use();
    headless::reset();
    WNDCLASSA window_class{};
    window_class.lpfnWndProc = DefWindowProcA;
    window_class.lpszClassName = "ZeilgradGdiBench";
    RegisterClassA(&window_class);
    window = CreateWindowExA(0, "ZeilgradGdiBench", "", WS_CAPTION | WS_SYSMENU, 0, 0, PREVIEW_WIDTH + 100,
                             PREVIEW_HEIGHT + 100, nullptr, nullptr, nullptr, nullptr);
    ShowWindow(window, SW_SHOW);
    return window;
}

// The width-reduced page as the loader leaves it: bottom-up rows of 3 * width bytes rounded up to 4.
struct Page {
    BITMAPINFO info{};
    std::vector<uint8_t> bits;
    Page() {
        // 635 * 3 = 1905 bytes round up to 1908, so the buffer holds 1908 * 7016 = 13,386,528
        // bytes.
        const size_t stride = (PREVIEW_WIDTH * 3 + 3) / 4 * 4;
        bits.resize(stride * SOURCE_HEIGHT);
        uint32_t noise = 12345;
        for (uint8_t& b : bits) {
            // The fixed seed and unsigned wraparound give the same pixels in every run; the top
            // byte varies better than the low bits.
            noise = noise * 1103515245u + 12345u;
            b = static_cast<uint8_t>(noise >> 24);
        }
        info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        info.bmiHeader.biWidth = PREVIEW_WIDTH;
        info.bmiHeader.biHeight = SOURCE_HEIGHT;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 24;
        info.bmiHeader.biCompression = BI_RGB;
    }
};

void BM_stretch_preview_halftone(benchmark::State& state) {
    // Static, because the library may call this function several times while it settles the
    // iteration count.
    static Page page;
    HWND window = bench_window();
    HDC dc = GetDC(window);
    SetStretchBltMode(dc, HALFTONE);
    for (auto _ : state) {
        // Source and target widths match, so only the height shrinks, by about 7.8 rows to one.
        int lines = StretchDIBits(dc, 82, 82, PREVIEW_WIDTH, PREVIEW_HEIGHT, 0, 0, PREVIEW_WIDTH, SOURCE_HEIGHT,
                                  page.bits.data(), &page.info, DIB_RGB_COLORS, SRCCOPY);
        benchmark::DoNotOptimize(lines);
    }
    ReleaseDC(window, dc);
    // Throughput counts source bytes, not the smaller output.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(page.bits.size()));
}
BENCHMARK(BM_stretch_preview_halftone)->Unit(benchmark::kMillisecond);

void BM_draw_read_out(benchmark::State& state) {
    HWND window = bench_window();
    HDC dc = GetDC(window);
    const char text[] = " +0.1250   \nDrehen[A/S]\n -1.2345   \nKippen[Bild]\n +0.0010   ";
    for (auto _ : state) {
        RECT square{0, 0, 80, 80};
        // The length leaves out the terminating null.
        int height = DrawTextA(dc, text, sizeof text - 1, &square, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
        benchmark::DoNotOptimize(height);
    }
    ReleaseDC(window, dc);
}
BENCHMARK(BM_draw_read_out)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
