// What the modules of platform/ share among themselves: the window record with its
// framebuffer, the display backend interface and a few helpers. Not for code above platform/.
#pragma once

#include "win32.h"

#include <poll.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

// One top-level window of this process (or the stand-in for one of another process).
struct HWND__ {
    bool remote = false;  // found by FindWindowA in another process
    int remote_fd = -1;   // connected hand-off socket of a remote window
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
    bool destroying = false;    // WM_DESTROY is being handled
    bool cross_cursor = false;  // the class asked for the crosshair cursor
    // Put on the display: at creation, or for a window created hidden before any display was
    // started, when it is first shown (a process whose window is never shown starts none).
    bool on_display = false;
    void* backend = nullptr;   // the display's own window
    void* listener = nullptr;  // hand-off listener when the window is published by class name
    LONG_PTR user_data = 0;    // GWLP_USERDATA: whatever the program keeps with the window
};

// Input and window events as the display reports them; the user module turns them into messages.
struct DisplayEvent {
    enum Kind { KEY_DOWN, KEY_UP, MOUSE_MOVE, BUTTON_DOWN, BUTTON_UP, CLOSE, EXPOSE } kind;
    HWND window;
    int key = 0;           // virtual-key code (KEY_DOWN, KEY_UP)
    bool repeat = false;   // KEY_DOWN produced by the keyboard's auto-repeat
    int button = 0;        // MK_LBUTTON, MK_RBUTTON or MK_MBUTTON (BUTTON_DOWN, BUTTON_UP)
    int x = 0, y = 0;      // client coordinates (mouse events)
    unsigned buttons = 0;  // MK_ state after the event (mouse events)
};

// A display: presents framebuffers and reports input. One is chosen at start-up.
class Display {
public:
    virtual ~Display() = default;
    // False when the display cannot show a window (none could be opened): creation fails.
    virtual bool create_window(HWND window) = 0;
    virtual void destroy_window(HWND window) = 0;
    virtual void set_title(HWND window) = 0;
    virtual void show_window(HWND window, bool show) = 0;
    virtual void move_window(HWND window) = 0;  // window->x, y, width, height are the new outer rectangle
    virtual void set_cross_cursor(HWND window) = 0;
    // Shows the framebuffer region (client coordinates, already clipped to the client area).
    virtual void present(HWND window, const RECT& region) = 0;
    // Reports waiting events through platform_display_event; never waits.
    virtual void pump() = 0;
    // A descriptor that turns readable when events may be waiting, or -1: then a waiting
    // GetMessageA pumps again every few milliseconds.
    virtual int wait_fd() = 0;
    // How long GetMessageA may wait without any message before it ends the process; 0: no limit.
    virtual int wait_limit_ms() = 0;
    // True when every message call must consult the display, not once a millisecond: a test
    // that acts at a given row of a long render must not depend on how fast the rows come.
    virtual bool consult_every_call() { return false; }
    // True while no timer may come due: a test of what a program does before its timer fires
    // must not depend on how fast the machine gets there.
    virtual bool timers_held() { return false; }
    virtual RECT work_area() = 0;
    virtual int metric(int index) = 0;  // SM_CYCAPTION, SM_CXDLGFRAME, SM_CYDLGFRAME, SM_CXSCREEN, SM_CYSCREEN
    virtual int message_box(const char* text, const char* caption, UINT type) = 0;
};

Display* platform_display();            // the display in use (chosen on first use)
Display* platform_display_started();    // the display in use, or nullptr while none was chosen
void platform_set_display(Display* d);  // tests choose the headless display
Display* platform_sdl_display();        // nullptr when SDL cannot open a display
Display* platform_headless_display();

// Called by a display for each input or window event.
void platform_display_event(const DisplayEvent& event);

// The windows of this process that are not destroyed.
const std::vector<HWND>& platform_windows();
// Recomputes client size and framebuffer after a change of the outer size or the frame metrics.
void platform_resize_framebuffer(HWND window);
// Marks a client region as drawn; the display shows it at the next presentation.
void platform_mark_dirty(HWND window, const RECT& region);
// Shows every dirty region now.
void platform_present_dirty();
// Forgets every window, class and queued message without calling any window procedure
// (tests start each case from nothing).
void platform_user_reset();

// Hand-off of messages between processes (handoff.cpp): a published window listens on a
// socket named after its class in the runtime folder.
bool handoff_publish(HWND window);
void handoff_unpublish(HWND window);
// Accepts, reads and delivers waiting messages from other processes; true when one was delivered.
bool handoff_service();
// Adds the descriptors a waiting GetMessageA watches (listeners and connections); returns the
// milliseconds until a connection's deadline passes, or -1 when none is running.
int handoff_wait_fds(std::vector<pollfd>& fds);
// A running window of that class in another process, or nullptr.
HWND handoff_find(const char* class_name);
bool handoff_is_remote(HWND window);  // a stand-in made by handoff_find
// The process serving a stand-in's window (from its connection), 0 when unknown.
DWORD handoff_peer_process(HWND window);
LRESULT handoff_send(HWND remote, UINT message, WPARAM wparam, LPARAM lparam);
// Tests shorten the time a connection may take to complete a message (milliseconds).
void handoff_set_deadline_ms(int milliseconds);
// One request at the start of what a peer sent (count bytes): COMPLETE with its parts (data
// points into bytes), INCOMPLETE while more bytes must come, INVALID when it is not a request
// the receiver takes (another format or message, or data beyond the size limit).
enum class HandoffParse { COMPLETE, INCOMPLETE, INVALID };
struct HandoffRequest {
    uint32_t message = 0;
    uint32_t size = 0;  // cbData
    uint64_t wparam = 0;
    uint64_t id = 0;  // dwData
    const uint8_t* data = nullptr;
    size_t length = 0;  // bytes the whole request takes
};
HandoffParse handoff_parse_request(const uint8_t* bytes, size_t count, HandoffRequest* request);

// The per-user runtime folder (XDG_RUNTIME_DIR, else /tmp/<program>-UID, created 0700 and
// refused unless it is a real folder owned by the user). Empty text when it is refused.
std::string platform_runtime_dir();
// Monotonic milliseconds.
uint64_t platform_now_ms();
// Sets the last error code.
void platform_set_error(int code);
// Opens a shared library loaded when first needed rather than linked (dlopen); nullptr, said on
// standard error with the loader's reason, when it cannot be loaded.
void* platform_open_library(const char* name);

// Internal helpers of platform/ report failure as false with the last error set (an errno value).
// Writes count bytes, retrying short writes and EINTR; a write that makes no progress fails
// with ENOSPC. *done (when given) holds the bytes written either way.
bool platform_write_all(int fd, const void* bytes, size_t count, size_t* done);
// Replaces the file at path with text so that a crash leaves the old file or the new one:
// a temporary file beside it, written, given mode (and owner and group where allowed; -1
// keeps the writer's), synced and renamed over it, then the folder synced.
bool platform_replace_file(const std::string& path, const std::string& text, mode_t mode,
                           uid_t owner = static_cast<uid_t>(-1), gid_t group = static_cast<gid_t>(-1));
