// Window classes, windows and the one message queue of the process.
//
// Retrieval order, the same for GetMessageA and PeekMessageA: messages sent by other
// processes are delivered first (inside the call), then a pending WM_QUIT, then posted
// messages and input in the order they arrived, and WM_PAINT only when nothing else waits.
// PeekMessageA asks the display and the hand-off sockets at most once per millisecond,
// because the long operations call it once per picture row.
#include "internal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iterator>
#include <memory>
#include <strings.h>

namespace {

struct WindowClass {
    std::string name;
    WNDPROC proc;
    HCURSOR cursor;
};

// Handles of the stock icon and cursors: the resource numbers themselves.
const HCURSOR CROSS_CURSOR = (HCURSOR)IDC_CROSS;
const HCURSOR ARROW_CURSOR = (HCURSOR)IDC_ARROW;
const HICON APPLICATION_ICON = (HICON)IDI_APPLICATION;

// Largest client side kept in a framebuffer; bigger windows are cut to it.
constexpr int MAX_CLIENT_SIDE = 16384;
// Microseconds between two consultations of the display by PeekMessageA.
constexpr int64_t CONSULT_INTERVAL_US = 1000;
// While a display without a descriptor waits, it is pumped this often (milliseconds).
constexpr int WAIT_SLICE_MS = 2;
// Even with a descriptor to wait on, the display is pumped this often, for work it does on its own time.
constexpr int WAIT_CAP_MS = 100;

std::vector<WindowClass> classes;
// Every window ever created: destroyed ones stay, so a stale handle is never reused. Never
// destroyed itself: a window still open at exit keeps its display's resources reachable.
std::vector<std::unique_ptr<HWND__>>& records = *new std::vector<std::unique_ptr<HWND__>>;
std::vector<HWND> live;
std::deque<MSG> queue;
bool quit_pending = false;
int quit_code = 0;
int64_t last_consult_us = -CONSULT_INTERVAL_US;
POINT last_pointer{0, 0};
// Keys down as of the key messages retrieved so far (GetKeyState), by virtual-key code.
bool keys_down[256] = {};

// The shortest interval of a timer (milliseconds), as the API documents it.
constexpr UINT TIMER_MINIMUM_MS = 10;
struct Timer {
    HWND window;
    UINT_PTR id;
    int64_t interval_us;
    int64_t due_us;
};
std::vector<Timer> timers;

int64_t now_us() {
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

bool is_live(HWND window) {
    if (window == nullptr) return false;
    for (HWND w : live)
        if (w == window) return true;
    return false;
}

bool is_local(HWND window) { return is_live(window) && !window->remote; }

// The display a window is on; nullptr while it is on none yet (created hidden before a
// display was started), so that nothing about it starts one.
Display* display_of(HWND window) { return window->on_display ? platform_display() : nullptr; }

// Puts a window created before any display was started on the display; false when no
// display can be opened.
bool put_on_display(HWND window) {
    if (window->on_display) return true;
    Display* display = platform_display();
    if (display->metric(SM_CXSCREEN) <= 0) return false;
    // The frame metrics are the display's now: the client area follows them.
    window->on_display = true;
    platform_resize_framebuffer(window);
    if (!display->create_window(window)) {
        window->on_display = false;
        platform_resize_framebuffer(window);
        return false;
    }
    if (window->cross_cursor) display->set_cross_cursor(window);
    return true;
}

WindowClass* find_class(const char* name) {
    if (name == nullptr) return nullptr;
    for (auto& c : classes)
        if (strcasecmp(c.name.c_str(), name) == 0) return &c;
    return nullptr;
}

int clamp_side(int side) { return side < 0 ? 0 : side > MAX_CLIENT_SIDE ? MAX_CLIENT_SIDE : side; }

bool clip_to_client(HWND window, const RECT* rect, RECT& out) {
    RECT r = rect ? *rect : RECT{0, 0, window->client_width, window->client_height};
    if (r.left < 0) r.left = 0;
    if (r.top < 0) r.top = 0;
    if (r.right > window->client_width) r.right = window->client_width;
    if (r.bottom > window->client_height) r.bottom = window->client_height;
    out = r;
    return r.left < r.right && r.top < r.bottom;
}

void unite(bool& has, RECT& into, const RECT& r) {
    if (!has) {
        into = r;
        has = true;
        return;
    }
    if (r.left < into.left) into.left = r.left;
    if (r.top < into.top) into.top = r.top;
    if (r.right > into.right) into.right = r.right;
    if (r.bottom > into.bottom) into.bottom = r.bottom;
}

DWORD message_time() { return (DWORD)(now_us() / 1000); }

void post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    MSG msg{};
    msg.hwnd = window;
    msg.message = message;
    msg.wParam = wparam;
    msg.lParam = lparam;
    msg.time = message_time();
    msg.pt = last_pointer;
    queue.push_back(msg);
}

// Asks the display for input, delivers messages sent by other processes and shows what was
// drawn (an exposed window too); true when a message of another process was delivered.
// ---------------------------------------------------------------- ending signals
// SIGTERM (logout, shutdown), SIGINT and SIGHUP end the work as the close button does: the
// handler only writes a byte to a pipe, and the next consultation posts WM_CLOSE to every
// window, so long work stops at its next row and cleans up after itself. Installed with the
// first window; a signal already ignored (nohup) stays ignored. The process then ends by that
// signal once it has cleaned up (its status 128 + the signal's number in a shell), so that a
// script never takes stopped work for done.

int signal_pipe[2] = {-1, -1};
pid_t signal_owner = 0;
volatile sig_atomic_t ending_signal = 0;
int signal_taken = 0;  // the signal that closed the windows

// At the process's end (after main): one that a signal closed ends by that signal.
void end_as_signalled() {
    if (signal_taken == 0 || signal_owner != getpid()) return;
    fflush(nullptr);
    signal(signal_taken, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal_taken);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal_taken);
}

void on_ending_signal(int number) {
    if (getpid() != signal_owner) {
        // A forked child that made no window of its own: the signal does what it did before.
        signal(number, SIG_DFL);
        raise(number);
        return;
    }
    const int saved = errno;
    ending_signal = number;
    const char byte = 1;
    ssize_t put = write(signal_pipe[1], &byte, 1);
    (void)put;
    errno = saved;
}

void catch_ending_signals() {
    if (signal_owner == getpid()) return;
    // A forked child gets a pipe of its own, so that its signals never close its parent's windows.
    if (signal_pipe[0] >= 0) {
        close(signal_pipe[0]);
        close(signal_pipe[1]);
        signal_pipe[0] = signal_pipe[1] = -1;
    }
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signal_pipe[0] = signal_pipe[1] = -1;
        return;  // the signals keep their default action
    }
    signal_owner = getpid();
    static bool at_end = false;
    if (!at_end) at_end = atexit(end_as_signalled) == 0;
    struct sigaction action {};
    action.sa_handler = on_ending_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
        struct sigaction previous {};
        if (sigaction(number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
        sigaction(number, &action, nullptr);
    }
}

// Turns a signal that arrived into WM_CLOSE for every window; with none left to close, the
// signal ends the process as it would have without the handler.
void take_ending_signal() {
    if (signal_pipe[0] < 0 || signal_owner != getpid()) return;
    char bytes[64];
    bool arrived = false;
    while (read(signal_pipe[0], bytes, sizeof bytes) > 0) arrived = true;
    if (!arrived) return;
    bool closing = false;
    for (HWND w : live) {
        if (w->remote || w->destroying) continue;
        post(w, WM_CLOSE, 0, 0);
        closing = true;
    }
    if (closing) signal_taken = ending_signal;
    if (!closing) {
        signal(ending_signal, SIG_DFL);
        raise(ending_signal);
    }
}

bool consult() {
    last_consult_us = now_us();
    // Before any window is on a display there is nothing to ask it, and no display is started for that.
    if (Display* display = platform_display_started()) display->pump();
    // After the display: a signal that came while it was asked is taken in this same round.
    take_ending_signal();
    bool delivered = handoff_service();
    platform_present_dirty();
    return delivered;
}

// A test display may hold every timer back.
bool timers_held() {
    Display* display = platform_display_started();
    return display != nullptr && display->timers_held();
}

bool matches(const MSG& msg, HWND window, UINT min, UINT max) {
    if (window != nullptr && msg.hwnd != window) return false;
    if (min == 0 && max == 0) return true;
    return msg.message >= min && msg.message <= max;
}

bool take(MSG* out, HWND window, UINT min, UINT max, bool remove) {
    if (quit_pending) {
        MSG msg{};
        msg.message = WM_QUIT;
        msg.wParam = (WPARAM)quit_code;
        msg.time = message_time();
        msg.pt = last_pointer;
        *out = msg;
        if (remove) quit_pending = false;
        return true;
    }
    for (auto it = queue.begin(); it != queue.end(); ++it) {
        if (!matches(*it, window, min, max)) continue;
        *out = *it;
        if (remove) {
            queue.erase(it);
            if ((out->message == WM_KEYDOWN || out->message == WM_KEYUP) && out->wParam < 256)
                keys_down[out->wParam] = out->message == WM_KEYDOWN;
        }
        return true;
    }
    // Paint only when nothing else waits; the message stays until the region is validated.
    if (!queue.empty()) return false;
    for (HWND w : live) {
        if (!w->visible || !w->has_invalid) continue;
        MSG msg{};
        msg.hwnd = w;
        msg.message = WM_PAINT;
        msg.time = message_time();
        msg.pt = last_pointer;
        if (!matches(msg, window, min, max)) continue;
        *out = msg;
        return true;
    }
    // Timers last: a timer that came due is retrieved once, however long it waited.
    if (timers_held()) return false;
    const int64_t now = now_us();
    for (Timer& timer : timers) {
        if (timer.due_us > now) continue;
        MSG msg{};
        msg.hwnd = timer.window;
        msg.message = WM_TIMER;
        msg.wParam = timer.id;
        msg.time = message_time();
        msg.pt = last_pointer;
        if (!matches(msg, window, min, max)) continue;
        if (remove) timer.due_us = now + timer.interval_us;
        *out = msg;
        return true;
    }
    return false;
}

// Milliseconds until the next timer comes due (0 when one is due), -1 without timers or while
// they are held.
int next_timer_ms() {
    if (timers.empty() || timers_held()) return -1;
    const int64_t now = now_us();
    int64_t soonest = INT64_MAX;
    for (const Timer& timer : timers) soonest = std::min(soonest, timer.due_us - now);
    if (soonest <= 0) return 0;
    return (int)std::min<int64_t>((soonest + 999) / 1000, INT32_MAX);
}

void forget_window(HWND window) {
    handoff_unpublish(window);
    if (Display* display = display_of(window)) display->destroy_window(window);
    for (auto it = timers.begin(); it != timers.end();) {
        if (it->window == window) it = timers.erase(it);
        else ++it;
    }
    for (size_t i = 0; i < live.size(); ++i) {
        if (live[i] == window) {
            live.erase(live.begin() + (long)i);
            break;
        }
    }
    for (auto it = queue.begin(); it != queue.end();) {
        if (it->hwnd == window) it = queue.erase(it);
        else ++it;
    }
    window->destroyed = true;
    window->has_invalid = false;
    window->has_dirty = false;
    std::vector<uint32_t>().swap(window->framebuffer);
}

}  // namespace

// ---------------------------------------------------------------- shared with the other modules

const std::vector<HWND>& platform_windows() { return live; }

void platform_resize_framebuffer(HWND window) {
    // A window on no display yet has no frame.
    Display* display = display_of(window);
    int frame_x = display ? display->metric(SM_CXDLGFRAME) : 0;
    int frame_y = display ? display->metric(SM_CYDLGFRAME) : 0;
    int caption = display ? display->metric(SM_CYCAPTION) : 0;
    int old_width = window->client_width, old_height = window->client_height;
    int width = clamp_side(window->width - 2 * frame_x);
    int height = clamp_side(window->height - caption - 2 * frame_y);
    if (width == old_width && height == old_height && window->framebuffer.size() == (size_t)width * (size_t)height)
        return;
    // Keep what is drawn where old and new area overlap, white elsewhere.
    std::vector<uint32_t> pixels((size_t)width * (size_t)height, 0x00FFFFFFu);
    int keep_width = old_width < width ? old_width : width;
    int keep_height = old_height < height ? old_height : height;
    if (window->framebuffer.size() == (size_t)old_width * (size_t)old_height) {
        for (int y = 0; y < keep_height; ++y)
            memcpy(&pixels[(size_t)y * width], &window->framebuffer[(size_t)y * old_width],
                   (size_t)keep_width * sizeof(uint32_t));
    }
    window->framebuffer.swap(pixels);
    window->client_width = width;
    window->client_height = height;
    if (window->has_invalid && !clip_to_client(window, &window->invalid, window->invalid)) window->has_invalid = false;
    if (window->has_dirty && !clip_to_client(window, &window->dirty, window->dirty)) window->has_dirty = false;
}

void platform_mark_dirty(HWND window, const RECT& region) {
    // Trusts the caller inside the layer: any window record that still has a framebuffer.
    if (window == nullptr || window->remote || window->destroyed) return;
    RECT r;
    if (clip_to_client(window, &region, r)) unite(window->has_dirty, window->dirty, r);
}

void platform_present_dirty() {
    Display* display = nullptr;
    for (HWND w : live) {
        if (!w->has_dirty || !w->on_display) continue;
        if (display == nullptr) display = platform_display();
        RECT r = w->dirty;
        w->has_dirty = false;
        display->present(w, r);
    }
}

void platform_display_event(const DisplayEvent& event) {
    HWND w = event.window;
    if (!is_local(w)) return;
    switch (event.kind) {
    case DisplayEvent::KEY_DOWN:
        // Bit 30: the key was already down (auto-repeat); repeat count 1.
        post(w, WM_KEYDOWN, (WPARAM)event.key, (LPARAM)(1u | (event.repeat ? 1u << 30 : 0u)));
        break;
    case DisplayEvent::KEY_UP: post(w, WM_KEYUP, (WPARAM)event.key, (LPARAM)(1u | 1u << 30 | 1u << 31)); break;
    case DisplayEvent::MOUSE_MOVE: {
        last_pointer = POINT{w->x + event.x, w->y + event.y};
        LPARAM position = MAKELPARAM(event.x, event.y);
        // Moves pile up faster than they are handled: the newest replaces a waiting one.
        if (!queue.empty() && queue.back().message == WM_MOUSEMOVE && queue.back().hwnd == w &&
            queue.back().wParam == (WPARAM)event.buttons) {
            queue.back().lParam = position;
            queue.back().time = message_time();
            queue.back().pt = last_pointer;
        } else {
            post(w, WM_MOUSEMOVE, (WPARAM)event.buttons, position);
        }
        break;
    }
    case DisplayEvent::BUTTON_DOWN:
    case DisplayEvent::BUTTON_UP: {
        bool down = event.kind == DisplayEvent::BUTTON_DOWN;
        UINT message;
        if (event.button == (int)MK_LBUTTON) message = down ? WM_LBUTTONDOWN : WM_LBUTTONUP;
        else if (event.button == (int)MK_RBUTTON) message = down ? WM_RBUTTONDOWN : WM_RBUTTONUP;
        else if (event.button == (int)MK_MBUTTON) message = down ? WM_MBUTTONDOWN : WM_MBUTTONUP;
        else break;
        last_pointer = POINT{w->x + event.x, w->y + event.y};
        post(w, message, (WPARAM)event.buttons, MAKELPARAM(event.x, event.y));
        break;
    }
    case DisplayEvent::CLOSE: post(w, WM_CLOSE, 0, 0); break;
    case DisplayEvent::EXPOSE: platform_mark_dirty(w, RECT{0, 0, w->client_width, w->client_height}); break;
    }
}

void platform_user_reset() {
    for (HWND w : live) {
        handoff_unpublish(w);
        if (Display* display = display_of(w)) display->destroy_window(w);
        w->destroyed = true;
        std::vector<uint32_t>().swap(w->framebuffer);
    }
    live.clear();
    classes.clear();
    queue.clear();
    signal_taken = 0;
    quit_pending = false;
    quit_code = 0;
    last_consult_us = -CONSULT_INTERVAL_US;
    std::fill(std::begin(keys_down), std::end(keys_down), false);
    timers.clear();
}

// ---------------------------------------------------------------- classes and windows

ATOM RegisterClassA(const WNDCLASSA* window_class) {
    if (window_class == nullptr || window_class->lpfnWndProc == nullptr || window_class->lpszClassName == nullptr ||
        window_class->lpszClassName[0] == '\0') {
        platform_set_error(EINVAL);
        return 0;
    }
    if (find_class(window_class->lpszClassName) != nullptr) {
        platform_set_error(EEXIST);
        return 0;
    }
    if (classes.size() >= 0x3FFF) {
        platform_set_error(ENOMEM);
        return 0;
    }
    classes.push_back(WindowClass{window_class->lpszClassName, window_class->lpfnWndProc, window_class->hCursor});
    return (ATOM)(0xC000 + classes.size() - 1);
}

HWND CreateWindowExA(DWORD, LPCSTR class_name, LPCSTR title, DWORD style, int x, int y, int width, int height,
                     HWND parent, HMENU, HINSTANCE, LPVOID) {
    WindowClass* window_class = find_class(class_name);
    if (window_class == nullptr) {
        platform_set_error(ENOENT);
        return nullptr;
    }
    if (parent != nullptr) {  // only top-level windows exist here
        platform_set_error(EINVAL);
        return nullptr;
    }
    // A hidden window made before any display was started goes on the display when it is
    // first shown: a process that finishes before it shows the window starts no display.
    const bool later = (style & WS_VISIBLE) == 0 && platform_display_started() == nullptr;
    Display* display = later ? nullptr : platform_display();
    if (display != nullptr && display->metric(SM_CXSCREEN) <= 0) {  // no display could be opened: no window to show
        platform_set_error(ENXIO);
        return nullptr;
    }
    if (x == CW_USEDEFAULT) x = y = 0;
    if (width == CW_USEDEFAULT) {
        width = 640;
        height = 480;
    }
    records.push_back(std::make_unique<HWND__>());
    HWND w = records.back().get();
    w->class_name = window_class->name;
    w->proc = window_class->proc;
    w->title = title ? title : "";
    w->style = style & ~WS_VISIBLE;
    w->x = x;
    w->y = y;
    w->width = width < 0 ? 0 : width;
    w->height = height < 0 ? 0 : height;
    w->cross_cursor = window_class->cursor == CROSS_CURSOR;
    w->on_display = display != nullptr;
    platform_resize_framebuffer(w);
    // A new window has everything to paint.
    w->has_invalid = w->client_width > 0 && w->client_height > 0;
    w->invalid = RECT{0, 0, w->client_width, w->client_height};
    w->erase = true;
    if (display != nullptr && !display->create_window(w)) {
        w->destroyed = true;
        platform_set_error(ENXIO);  // no display to show it on
        return nullptr;
    }
    live.push_back(w);
    catch_ending_signals();
    if (display != nullptr && w->cross_cursor) display->set_cross_cursor(w);
    if (w->proc(w, WM_CREATE, 0, 0) == -1) {
        if (is_live(w)) forget_window(w);
        platform_set_error(EINVAL);
        return nullptr;
    }
    if (!is_live(w)) return nullptr;  // destroyed during WM_CREATE
    handoff_publish(w);               // a window that cannot be published still works
    if (style & WS_VISIBLE) ShowWindow(w, SW_SHOW);
    return w;
}

BOOL DestroyWindow(HWND window) {
    if (!is_local(window)) {
        platform_set_error(EBADF);
        return FALSE;
    }
    if (window->destroying) return TRUE;
    window->destroying = true;
    if (window->visible) {
        window->visible = false;
        if (Display* display = display_of(window)) display->show_window(window, false);
    }
    window->proc(window, WM_DESTROY, 0, 0);
    if (is_live(window)) forget_window(window);
    return TRUE;
}

DWORD GetWindowThreadProcessId(HWND window, LPDWORD process_id) {
    DWORD process = 0;
    if (handoff_is_remote(window)) process = handoff_peer_process(window);
    else if (is_live(window)) process = (DWORD)getpid();
    if (process_id != nullptr) *process_id = process;
    return process;
}

// The window's own value, or null (the error set) for a window of another process or another
// index than GWLP_USERDATA; the error is cleared otherwise, since a value of 0 is no failure.
static LONG_PTR* user_value(HWND window, int index) {
    if (!is_local(window)) {
        platform_set_error(EBADF);
        return nullptr;
    }
    if (index != GWLP_USERDATA) {
        platform_set_error(EINVAL);
        return nullptr;
    }
    platform_set_error(0);
    return &window->user_data;
}

LONG_PTR SetWindowLongPtrA(HWND window, int index, LONG_PTR value) {
    LONG_PTR* kept = user_value(window, index);
    if (kept == nullptr) return 0;
    const LONG_PTR before = *kept;
    *kept = value;
    return before;
}

LONG_PTR GetWindowLongPtrA(HWND window, int index) {
    LONG_PTR* kept = user_value(window, index);
    return kept == nullptr ? 0 : *kept;
}

BOOL IsWindow(HWND window) { return is_live(window) || handoff_is_remote(window) ? TRUE : FALSE; }

BOOL ShowWindow(HWND window, int show) {
    if (!is_local(window)) {
        platform_set_error(EBADF);
        return FALSE;
    }
    BOOL was_visible = window->visible ? TRUE : FALSE;
    bool visible = show != SW_HIDE;
    if (visible == window->visible) return was_visible;
    if (visible && !put_on_display(window)) {
        platform_set_error(ENXIO);  // no display to show it on: it stays hidden
        return was_visible;
    }
    window->visible = visible;
    if (Display* display = display_of(window)) display->show_window(window, visible);
    if (visible) InvalidateRect(window, nullptr, TRUE);
    return was_visible;
}

BOOL SetWindowTextA(HWND window, LPCSTR text) {
    if (!is_local(window)) {
        platform_set_error(EBADF);
        return FALSE;
    }
    window->title = text ? text : "";
    if (Display* display = display_of(window)) display->set_title(window);
    return TRUE;
}

BOOL MoveWindow(HWND window, int x, int y, int width, int height, BOOL repaint) {
    if (!is_local(window)) {
        platform_set_error(EBADF);
        return FALSE;
    }
    int old_width = window->client_width, old_height = window->client_height;
    window->x = x;
    window->y = y;
    window->width = width < 0 ? 0 : width;
    window->height = height < 0 ? 0 : height;
    platform_resize_framebuffer(window);
    if (Display* display = display_of(window)) display->move_window(window);
    if (repaint || window->client_width != old_width || window->client_height != old_height)
        InvalidateRect(window, nullptr, TRUE);
    return TRUE;
}

BOOL GetClientRect(HWND window, LPRECT rect) {
    if (!is_local(window) || rect == nullptr) {
        platform_set_error(is_local(window) ? EINVAL : EBADF);
        return FALSE;
    }
    *rect = RECT{0, 0, window->client_width, window->client_height};
    return TRUE;
}

BOOL InvalidateRect(HWND window, const RECT* rect, BOOL erase) {
    if (!is_local(window)) {
        platform_set_error(EBADF);
        return FALSE;
    }
    RECT r;
    if (!clip_to_client(window, rect, r)) return TRUE;
    unite(window->has_invalid, window->invalid, r);
    if (erase) window->erase = true;
    return TRUE;
}

// ---------------------------------------------------------------- messages

BOOL PeekMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max, UINT remove) {
    if (msg == nullptr) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    Display* display = platform_display_started();
    if (now_us() - last_consult_us >= CONSULT_INTERVAL_US || (display != nullptr && display->consult_every_call()))
        consult();
    if (take(msg, window, filter_min, filter_max, (remove & PM_REMOVE) != 0)) return TRUE;
    // Nothing waits: whatever was drawn meanwhile is shown now.
    platform_present_dirty();
    return FALSE;
}

BOOL GetMessageA(LPMSG msg, HWND window, UINT filter_min, UINT filter_max) {
    if (msg == nullptr) {
        platform_set_error(EINVAL);
        return -1;
    }
    uint64_t started = platform_now_ms();
    for (;;) {
        if (consult()) started = platform_now_ms();
        if (take(msg, window, filter_min, filter_max, true)) return msg->message == WM_QUIT ? FALSE : TRUE;
        // None while no window was shown yet: then only other processes and timers can bring messages.
        Display* display = platform_display_started();
        int limit = display ? display->wait_limit_ms() : 0;
        if (limit > 0 && platform_now_ms() - started >= (uint64_t)limit) {
            fprintf(stderr,
                    "GetMessageA: no message arrived for %d ms on the headless display; ending the process "
                    "instead of waiting forever\n",
                    limit);
            fflush(stderr);
            abort();
        }
        std::vector<pollfd> fds;
        int display_fd = display ? display->wait_fd() : -1;
        if (display_fd >= 0) fds.push_back(pollfd{display_fd, POLLIN, 0});
        if (signal_pipe[0] >= 0) fds.push_back(pollfd{signal_pipe[0], POLLIN, 0});
        int timeout = handoff_wait_fds(fds);
        int slice = display != nullptr && display_fd < 0 ? WAIT_SLICE_MS : WAIT_CAP_MS;
        if (timeout < 0 || timeout > slice) timeout = slice;
        const int timer = next_timer_ms();
        if (timer >= 0 && timer < timeout) timeout = timer;
        if (limit > 0 && (timeout < 0 || timeout > limit)) timeout = limit;
        poll(fds.data(), fds.size(), timeout);
    }
}

BOOL TranslateMessage(const MSG* msg) {
    // No character messages are made; key messages count as translated, as the API documents.
    if (msg == nullptr) return FALSE;
    UINT m = msg->message;
    return m == WM_KEYDOWN || m == WM_KEYUP || m == WM_SYSKEYDOWN || m == WM_SYSKEYUP;
}

LRESULT DispatchMessageA(const MSG* msg) {
    if (msg == nullptr || !is_local(msg->hwnd)) return 0;
    return msg->hwnd->proc(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DefWindowProcA(HWND window, UINT message, WPARAM, LPARAM) {
    switch (message) {
    case WM_CLOSE: DestroyWindow(window); return 0;
    case WM_PAINT:
        // Nobody painted: the region is valid now, so WM_PAINT does not come back at once.
        if (is_local(window)) {
            window->has_invalid = false;
            window->erase = false;
        }
        return 0;
    default: return 0;
    }
}

BOOL PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (window != nullptr && !is_local(window)) {
        platform_set_error(EBADF);
        return FALSE;
    }
    post(window, message, wparam, lparam);
    return TRUE;
}

LRESULT SendMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (is_local(window)) return window->proc(window, message, wparam, lparam);
    if (handoff_is_remote(window)) return handoff_send(window, message, wparam, lparam);
    platform_set_error(EBADF);
    return 0;
}

SHORT GetKeyState(int virtual_key) {
    if (virtual_key < 0 || virtual_key > 255) return 0;
    return keys_down[virtual_key] ? (SHORT)-0x8000 : (SHORT)0;
}

UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC proc) {
    if (!is_local(window) || proc != nullptr || id == 0) {
        platform_set_error(is_local(window) ? EINVAL : EBADF);
        return 0;
    }
    const int64_t interval_us = (int64_t)(elapse < TIMER_MINIMUM_MS ? TIMER_MINIMUM_MS : elapse) * 1000;
    for (Timer& timer : timers) {
        if (timer.window == window && timer.id == id) {
            timer.interval_us = interval_us;
            timer.due_us = now_us() + interval_us;
            return id;
        }
    }
    timers.push_back(Timer{window, id, interval_us, now_us() + interval_us});
    return id;
}

BOOL KillTimer(HWND window, UINT_PTR id) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->window == window && it->id == id) {
            timers.erase(it);
            return TRUE;
        }
    }
    platform_set_error(EINVAL);
    return FALSE;
}

void PostQuitMessage(int exit_code) {
    quit_pending = true;
    quit_code = exit_code;
}

HWND FindWindowA(LPCSTR class_name, LPCSTR title) {
    if (class_name == nullptr) {
        platform_set_error(EINVAL);
        return nullptr;
    }
    for (HWND w : live) {
        if (w->remote || w->destroying || strcasecmp(w->class_name.c_str(), class_name) != 0) continue;
        if (title != nullptr && w->title != title) continue;
        return w;
    }
    // Other processes publish their windows by class only; a title cannot be matched there.
    if (title != nullptr) return nullptr;
    return handoff_find(class_name);
}

// ---------------------------------------------------------------- system values

BOOL SystemParametersInfoA(UINT action, UINT, LPVOID pvparam, UINT) {
    if (action != SPI_GETWORKAREA || pvparam == nullptr) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    *static_cast<RECT*>(pvparam) = platform_display()->work_area();
    return TRUE;
}

int GetSystemMetrics(int index) {
    switch (index) {
    case SM_CXSCREEN:
    case SM_CYSCREEN:
    case SM_CYCAPTION:
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME: return platform_display()->metric(index);
    default: return 0;
    }
}

HICON LoadIconA(HINSTANCE, LPCSTR name) {
    if (name == IDI_APPLICATION) return APPLICATION_ICON;
    platform_set_error(ENOENT);
    return nullptr;
}

HCURSOR LoadCursorA(HINSTANCE, LPCSTR name) {
    if (name == IDC_CROSS) return CROSS_CURSOR;
    if (name == IDC_ARROW) return ARROW_CURSOR;
    platform_set_error(ENOENT);
    return nullptr;
}

int MessageBoxA(HWND, LPCSTR text, LPCSTR caption, UINT type) {
    platform_present_dirty();
    return platform_display()->message_box(text ? text : "", caption ? caption : "Error", type);
}

DWORD CharLowerBuffA(LPSTR text, DWORD length) {
    if (text == nullptr) return 0;
    for (DWORD i = 0; i < length; ++i)
        if (text[i] >= 'A' && text[i] <= 'Z') text[i] = (char)(text[i] - 'A' + 'a');
    return length;
}
