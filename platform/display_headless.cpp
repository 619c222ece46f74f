// The in-memory display. Implements: work area, screen size and frame metrics set by the
// test; input injected by the test; a copy of each framebuffer as last presented; a poll
// hook called whenever the message functions consult the display; message boxes recorded
// (for tests) or written to standard error (when no real display could be opened).
// Does not implement: titles, cursors or positions beyond keeping them in the window record.
// Without use() it stands in for a display that could not be opened: it makes no windows,
// so a program started without a screen ends with its failure report instead of waiting.
#include "headless.h"
#include "internal.h"

#include <cstdio>
#include <cstring>

namespace {

struct Surface {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels;  // 0x00RRGGBB, row 0 at the top
};

class HeadlessDisplay : public Display {
public:
    bool testing = false;  // headless::use(): boxes recorded, waits bounded
    RECT area{0, 0, 1920, 1040};
    int screen_width = 1920, screen_height = 1080;
    int caption = 0, frame_x = 0, frame_y = 0;
    std::function<void()> hook;
    bool in_hook = false;
    bool every_call = false;  // consult on each message call, not once a millisecond
    bool held = false;        // no timer comes due
    int box_count = 0;
    std::string box_text, box_caption;
    std::vector<std::pair<HWND, std::string>> titles;  // every title set, kept past the window's end

    void defaults() {
        area = RECT{0, 0, 1920, 1040};
        screen_width = 1920;
        screen_height = 1080;
        caption = frame_x = frame_y = 0;
        hook = nullptr;
        every_call = false;
        held = false;
        box_count = 0;
        box_text.clear();
        box_caption.clear();
        titles.clear();
    }

    static Surface* surface(HWND window) { return static_cast<Surface*>(window->backend); }

    static void fit(Surface* s, int width, int height) {
        if (s->width == width && s->height == height) return;
        std::vector<uint32_t> pixels((size_t)width * (size_t)height, 0);
        for (int y = 0; y < height && y < s->height; ++y)
            memcpy(&pixels[(size_t)y * width], &s->pixels[(size_t)y * s->width],
                   (size_t)(width < s->width ? width : s->width) * sizeof(uint32_t));
        s->pixels.swap(pixels);
        s->width = width;
        s->height = height;
    }

    bool create_window(HWND window) override {
        if (!testing) return false;  // standing in for a display that could not be opened
        Surface* s = new Surface;
        fit(s, window->client_width, window->client_height);
        window->backend = s;
        return true;
    }
    void destroy_window(HWND window) override {
        delete surface(window);
        window->backend = nullptr;
    }
    void set_title(HWND window) override { titles.emplace_back(window, window->title); }
    void show_window(HWND, bool) override {}
    void move_window(HWND window) override {
        if (Surface* s = surface(window)) fit(s, window->client_width, window->client_height);
    }
    void set_cross_cursor(HWND) override {}
    void present(HWND window, const RECT& region) override {
        Surface* s = surface(window);
        if (s == nullptr) return;
        fit(s, window->client_width, window->client_height);
        if (window->framebuffer.size() != s->pixels.size()) return;
        for (int y = region.top; y < region.bottom; ++y) {
            size_t at = (size_t)y * s->width + region.left;
            memcpy(&s->pixels[at], &window->framebuffer[at], (size_t)(region.right - region.left) * sizeof(uint32_t));
        }
    }
    void pump() override {
        if (!hook || in_hook) return;
        in_hook = true;
        std::function<void()> run = hook;  // the hook may replace itself
        run();
        in_hook = false;
    }
    int wait_fd() override { return -1; }
    int wait_limit_ms() override { return testing ? 10000 : 0; }
    bool consult_every_call() override { return every_call; }
    bool timers_held() override { return held; }
    RECT work_area() override { return area; }
    int metric(int index) override {
        // Standing in for a display that could not be opened, there is no screen.
        switch (index) {
        case SM_CXSCREEN: return testing ? screen_width : 0;
        case SM_CYSCREEN: return testing ? screen_height : 0;
        case SM_CYCAPTION: return caption;
        case SM_CXDLGFRAME: return frame_x;
        case SM_CYDLGFRAME: return frame_y;
        default: return 0;
        }
    }
    int message_box(const char* text, const char* title, UINT) override {
        if (testing) {
            ++box_count;
            box_text = text;
            box_caption = title;
        } else {
            fprintf(stderr, "%s\n%s\n", title, text);
            fflush(stderr);
        }
        return IDOK;
    }
};

HeadlessDisplay& the_display() {
    static HeadlessDisplay* d = new HeadlessDisplay;  // never destroyed: windows may outlive static destructors
    return *d;
}

void report(DisplayEvent::Kind kind, HWND window, int key, bool repeat, int button, int x, int y, unsigned buttons) {
    DisplayEvent e{kind, window};
    e.key = key;
    e.repeat = repeat;
    e.button = button;
    e.x = x;
    e.y = y;
    e.buttons = buttons;
    platform_display_event(e);
}

}  // namespace

Display* platform_headless_display() { return &the_display(); }

namespace headless {

void use() {
    the_display().testing = true;
    platform_user_reset();  // windows of another display cannot move over
    platform_set_display(&the_display());
}

void reset() {
    platform_user_reset();
    the_display().defaults();
}

void set_work_area(RECT area) { the_display().area = area; }
void set_screen(int width, int height) {
    the_display().screen_width = width;
    the_display().screen_height = height;
}
void set_metrics(int caption, int dlgframe_x, int dlgframe_y) {
    the_display().caption = caption;
    the_display().frame_x = dlgframe_x;
    the_display().frame_y = dlgframe_y;
}

void key_down(HWND window, int virtual_key, int repeat) {
    for (int i = 0; i < repeat; ++i) report(DisplayEvent::KEY_DOWN, window, virtual_key, i > 0, 0, 0, 0, 0);
}
void key_up(HWND window, int virtual_key) { report(DisplayEvent::KEY_UP, window, virtual_key, false, 0, 0, 0, 0); }
void mouse_move(HWND window, int x, int y, unsigned buttons) {
    report(DisplayEvent::MOUSE_MOVE, window, 0, false, 0, x, y, buttons);
}
void button_down(HWND window, int button, int x, int y, unsigned buttons_after) {
    report(DisplayEvent::BUTTON_DOWN, window, 0, false, button, x, y, buttons_after);
}
void button_up(HWND window, int button, int x, int y, unsigned buttons_after) {
    report(DisplayEvent::BUTTON_UP, window, 0, false, button, x, y, buttons_after);
}
void close_button(HWND window) { report(DisplayEvent::CLOSE, window, 0, false, 0, 0, 0, 0); }

void set_poll_hook(std::function<void()> hook) { the_display().hook = std::move(hook); }
void consult_every_call(bool every) { the_display().every_call = every; }
void hold_timers(bool hold) { the_display().held = hold; }

uint32_t pixel(HWND window, int x, int y) {
    if (!IsWindow(window) || window->backend == nullptr) return 0;
    Surface* s = static_cast<Surface*>(window->backend);
    if (x < 0 || y < 0 || x >= s->width || y >= s->height) return 0;
    return s->pixels[(size_t)y * s->width + x];
}
int client_width(HWND window) { return IsWindow(window) ? window->client_width : 0; }
int client_height(HWND window) { return IsWindow(window) ? window->client_height : 0; }

std::string title(HWND window) { return IsWindow(window) && !window->remote ? window->title : ""; }
RECT window_rect(HWND window) {
    if (!IsWindow(window) || window->remote) return RECT{};
    return RECT{window->x, window->y, window->x + window->width, window->y + window->height};
}

std::vector<std::string> titles(HWND window) {
    std::vector<std::string> result;
    for (const auto& entry : the_display().titles)
        if (entry.first == window) result.push_back(entry.second);
    return result;
}

int message_box_count() { return the_display().box_count; }
std::string last_message_box_text() { return the_display().box_text; }
std::string last_message_box_caption() { return the_display().box_caption; }

}  // namespace headless
