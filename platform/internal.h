// What the modules of platform/ share among themselves: the window record with its
// framebuffer, the display backend interface and a few helpers. Not for code above platform/.
#pragma once

#include "win32.h"

#include <cstdint>
#include <string>
#include <vector>

// One top-level window of this process (or the stand-in for one of another process).
struct HWND__ {
    bool remote = false;           // found by FindWindowA in another process
    int remote_fd = -1;            // connected hand-off socket of a remote window
    std::string class_name;
    WNDPROC proc = nullptr;
    std::string title;
    DWORD style = 0;
    int x = 0, y = 0, width = 0, height = 0;  // outer rectangle, screen pixels
    int client_width = 0, client_height = 0;  // derived from the outer size and the frame metrics
    // Client-area pixels, row 0 at the top, 0x00RRGGBB each.
    std::vector<uint32_t> framebuffer;
    bool has_invalid = false;  // update region (a bounding rectangle) waiting for WM_PAINT
    RECT invalid{};
    bool erase = false;
    bool has_dirty = false;  // framebuffer region drawn but not yet shown by the display
    RECT dirty{};
    bool visible = false;
    bool destroyed = false;
    void* backend = nullptr;  // the display's own window
};

// Input and window events as the display reports them; the user module turns them into messages.
struct DisplayEvent {
    enum Kind { KEY_DOWN, KEY_UP, MOUSE_MOVE, BUTTON_DOWN, BUTTON_UP, CLOSE, EXPOSE } kind;
    HWND window;
    int key;      // virtual-key code (KEY_DOWN, KEY_UP)
    int button;   // MK_LBUTTON, MK_RBUTTON or MK_MBUTTON (BUTTON_DOWN, BUTTON_UP)
    int x, y;     // client coordinates (mouse events)
    unsigned buttons;  // MK_ state after the event (mouse events)
};

// A display: presents framebuffers and reports input. One is chosen at start-up.
class Display {
public:
    virtual ~Display() = default;
    virtual bool available() = 0;  // a display could be opened
    virtual void create_window(HWND window) = 0;
    virtual void destroy_window(HWND window) = 0;
    virtual void set_title(HWND window) = 0;
    virtual void show_window(HWND window, bool show) = 0;
    virtual void move_window(HWND window) = 0;  // window->x, y, width, height are the new outer rectangle
    virtual void set_cross_cursor(HWND window) = 0;
    // Shows the framebuffer region window->dirty (client coordinates).
    virtual void present(HWND window, const RECT& region) = 0;
    // Reports waiting events through platform_display_event; waits up to timeout_ms for one.
    virtual void poll(int timeout_ms) = 0;
    virtual RECT work_area() = 0;
    virtual int metric(int index) = 0;  // SM_CYCAPTION, SM_CXDLGFRAME, SM_CYDLGFRAME, SM_CXSCREEN, SM_CYSCREEN
    virtual int message_box(const char* text, const char* caption, UINT type) = 0;
};

Display* platform_display();           // the display in use (chosen on first use)
void platform_set_display(Display* d);  // tests choose the headless display
Display* platform_sdl_display();        // nullptr when SDL cannot open a display
Display* platform_headless_display();

// Called by a display for each input or window event.
void platform_display_event(const DisplayEvent& event);

// The windows of this process that are not destroyed.
const std::vector<HWND>& platform_windows();
// Recomputes client size and framebuffer after a change of the outer size.
void platform_resize_framebuffer(HWND window);
// Marks a client region as drawn; the display shows it at the next presentation.
void platform_mark_dirty(HWND window, const RECT& region);
// Shows every dirty region now.
void platform_present_dirty();

// The per-user runtime folder (XDG_RUNTIME_DIR, else /tmp/<program>-UID, created 0700 and
// refused unless it is a real folder owned by the user). Empty text when it is refused.
std::string platform_runtime_dir();
// Monotonic milliseconds.
uint64_t platform_now_ms();
// Sets the last error code.
void platform_set_error(int code);
