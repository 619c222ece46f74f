// The SDL2 display for the program (X11, or Wayland when no X server is named or the user
// chose SDL's Wayland driver).
// Implements: one SDL window per window record, the framebuffer shown through the window
// surface (dirty rectangles only) and again when the window is exposed; keys, mouse buttons,
// pointer moves and the close button as display events; work area from the usable display
// bounds; frame metrics from the window manager's frame extents (0 without one); the X11
// class hint (WM_CLASS) set to the window class; the program's icon; message boxes with one
// OK button.
// Does not implement: resizing by the user (windows have a fixed size), text input or
// character messages, more than one screen (everything refers to the first display).
// The only file of the program that includes an SDL header.
#include <SDL2/SDL.h>
// Xlib's Display would clash with the display interface: here it is called X11Display.
#define Display X11Display
#include <SDL2/SDL_syswm.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#undef Display

#include "font.h"
#include "internal.h"

#include <dlfcn.h>
#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

#include "icon_pixels.inc"

// SDL is loaded when the display is first needed, not linked: a start that opens no window
// (one that hands its files to the running instance) does not load SDL and the many libraries
// it brings. These are the SDL functions this file calls, looked up by name.
#define ZG_SDL_FUNCTIONS(X) \
    X(ConvertPixels) \
    X(CreateCursor) \
    X(CreateRGBSurfaceWithFormatFrom) \
    X(CreateSystemCursor) \
    X(CreateWindow) \
    X(DestroyWindow) \
    X(FreeSurface) \
    X(GetCurrentVideoDriver) \
    X(GetDisplayBounds) \
    X(GetDisplayUsableBounds) \
    X(GetError) \
    X(GetModState) \
    X(GetWindowBordersSize) \
    X(GetWindowData) \
    X(GetWindowFromID) \
    X(GetWindowSurface) \
    X(GetWindowWMInfo) \
    X(HideWindow) \
    X(InitSubSystem) \
    X(LockSurface) \
    X(PeepEvents) \
    X(PumpEvents) \
    X(SetCursor) \
    X(SetHint) \
    X(SetWindowData) \
    X(SetWindowIcon) \
    X(SetWindowPosition) \
    X(SetWindowSize) \
    X(SetWindowTitle) \
    X(ShowMessageBox) \
    X(ShowWindow) \
    X(StopTextInput) \
    X(UnlockSurface) \
    X(UpdateWindowSurfaceRects)

struct SdlLibrary {
#define ZG_SDL_MEMBER(name) decltype(&::SDL_##name) name = nullptr;
    ZG_SDL_FUNCTIONS(ZG_SDL_MEMBER)
#undef ZG_SDL_MEMBER
    // Xlib, which SDL's X11 driver has loaded, for the class hint and the Latin-1 title.
    bool x11_tried = false;
    decltype(&::XSetClassHint) XSetClassHint = nullptr;
    decltype(&::XChangeProperty) XChangeProperty = nullptr;
    decltype(&::XFlush) XFlush = nullptr;
};
SdlLibrary sdl;

// Loads libSDL2 and every function above; false, saying on standard error what failed, when
// the library or one of its functions is missing.
bool load_sdl() {
    const char* const name = "libSDL2-2.0.so.0";
    void* library = platform_open_library(name);
    if (library == nullptr) return false;
    bool complete = true;
#define ZG_SDL_LOOKUP(name_) \
    sdl.name_ = reinterpret_cast<decltype(sdl.name_)>(dlsym(library, "SDL_" #name_)); \
    if (sdl.name_ == nullptr && complete) { \
        fprintf(stderr, "Zeilgrad: der Bibliothek %s fehlt die Funktion %s.\n", name, "SDL_" #name_); \
        complete = false; \
    }
    ZG_SDL_FUNCTIONS(ZG_SDL_LOOKUP)
#undef ZG_SDL_LOOKUP
    if (!complete) {
        fflush(stderr);
        sdl = SdlLibrary{};
        dlclose(library);
    }
    return complete;
}

// Xlib's functions, from the copy SDL's X11 driver uses; false when they cannot be had.
bool load_x11() {
    if (!sdl.x11_tried) {
        sdl.x11_tried = true;
        void* library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (library != nullptr) {
            sdl.XSetClassHint = reinterpret_cast<decltype(sdl.XSetClassHint)>(dlsym(library, "XSetClassHint"));
            sdl.XChangeProperty = reinterpret_cast<decltype(sdl.XChangeProperty)>(dlsym(library, "XChangeProperty"));
            sdl.XFlush = reinterpret_cast<decltype(sdl.XFlush)>(dlsym(library, "XFlush"));
        }
        if (sdl.XSetClassHint == nullptr || sdl.XChangeProperty == nullptr || sdl.XFlush == nullptr) {
            sdl.XSetClassHint = nullptr;
            fprintf(stderr, "Zeilgrad: Xlib (libX11.so.6) fehlt; die Fenster bleiben ohne Klassennamen.\n");
            fflush(stderr);
        }
    }
    return sdl.XSetClassHint != nullptr;
}

// An environment variable changed for a while and then set back as it was.
struct EnvironmentSetting {
    const char* name;
    bool was_set;
    std::string value;
    explicit EnvironmentSetting(const char* variable) : name(variable), was_set(getenv(variable) != nullptr) {
        if (was_set) value = getenv(variable);
    }
    void set(const char* text) { setenv(name, text, 1); }
    void restore() {
        if (was_set) setenv(name, value.c_str(), 1);
        else unsetenv(name);
    }
};

// Height kept free of a Wayland output for panels and the title bar, at least (pixels).
const int WAYLAND_RESERVE = 80;

struct SdlWindow {
    SDL_Window* window = nullptr;
    X11Display* x_display = nullptr;  // the X11 connection, null elsewhere
    ::Window x_window = 0;
    bool reported = false;  // the client position below came from the window system
    int reported_x = 0, reported_y = 0;
};

// Frame sizes reported by the window manager: left, top, right, bottom.
struct Frame {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool operator!=(const Frame& o) const {
        return left != o.left || top != o.top || right != o.right || bottom != o.bottom;
    }
};

// Text as SDL wants it: valid UTF-8, each invalid byte shown as U+FFFD.
std::string valid_utf8(const std::string& text) {
    std::string out;
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool good = length > 0 && i + length <= text.size() && !(length == 2 && c < 0xC2) && !(c > 0xF4);
        for (size_t k = 1; good && k < length; ++k) good = ((unsigned char)text[i + k] >> 6) == 2;
        if (good && length == 3) {
            unsigned char d = (unsigned char)text[i + 1];
            good = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
        }
        if (good && length == 4) {
            unsigned char d = (unsigned char)text[i + 1];
            good = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
        }
        if (good) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

int virtual_key(SDL_Keycode key) {
    if (key >= SDLK_a && key <= SDLK_z) return 'A' + (key - SDLK_a);
    if (key >= SDLK_0 && key <= SDLK_9) return '0' + (key - SDLK_0);
    if (key >= SDLK_F1 && key <= SDLK_F12) return VK_F1 + (key - SDLK_F1);
    if (key >= SDLK_KP_1 && key <= SDLK_KP_9) return VK_NUMPAD0 + 1 + (key - SDLK_KP_1);
    switch (key) {
    case SDLK_KP_0: return VK_NUMPAD0;
    case SDLK_KP_PLUS: return VK_ADD;
    case SDLK_KP_MINUS: return VK_SUBTRACT;
    case SDLK_KP_PERIOD:
    case SDLK_KP_COMMA:
    case SDLK_KP_DECIMAL: return VK_DECIMAL;
    case SDLK_PLUS: return VK_OEM_PLUS;
    case SDLK_COMMA: return VK_OEM_COMMA;
    case SDLK_MINUS: return VK_OEM_MINUS;
    case SDLK_PERIOD: return VK_OEM_PERIOD;
    case SDLK_RETURN:
    case SDLK_KP_ENTER: return VK_RETURN;
    case SDLK_ESCAPE: return VK_ESCAPE;
    case SDLK_PAGEUP: return VK_PRIOR;
    case SDLK_PAGEDOWN: return VK_NEXT;
    case SDLK_HOME: return VK_HOME;
    case SDLK_END: return VK_END;
    case SDLK_LEFT: return VK_LEFT;
    case SDLK_UP: return VK_UP;
    case SDLK_RIGHT: return VK_RIGHT;
    case SDLK_DOWN: return VK_DOWN;
    case SDLK_SPACE: return VK_SPACE;
    case SDLK_BACKSPACE: return VK_BACK;
    case SDLK_TAB: return VK_TAB;
    case SDLK_INSERT: return VK_INSERT;
    case SDLK_DELETE: return VK_DELETE;
    case SDLK_LSHIFT:
    case SDLK_RSHIFT: return VK_SHIFT;
    case SDLK_LCTRL:
    case SDLK_RCTRL: return VK_CONTROL;
    case SDLK_LALT:
    case SDLK_RALT: return VK_MENU;
    default: return 0;
    }
}

unsigned button_flag(Uint8 button) {
    switch (button) {
    case SDL_BUTTON_LEFT: return MK_LBUTTON;
    case SDL_BUTTON_RIGHT: return MK_RBUTTON;
    case SDL_BUTTON_MIDDLE: return MK_MBUTTON;
    default: return 0;
    }
}

unsigned modifier_flags() {
    SDL_Keymod mod = sdl.GetModState();
    return (mod & KMOD_SHIFT ? MK_SHIFT : 0u) | (mod & KMOD_CTRL ? MK_CONTROL : 0u);
}

class SdlDisplay : public Display {
public:
    Frame frame;           // last frame extents seen on any window
    unsigned buttons = 0;  // MK_ button state as the events report it
    SDL_Cursor* cross = nullptr;
    int display_fd = -1;   // the connection to the X server or Wayland compositor, -1 when unknown
    bool wayland = false;  // SDL's Wayland driver is in use

    static SdlWindow* of(HWND window) { return static_cast<SdlWindow*>(window->backend); }

    static HWND window_of(Uint32 id) {
        SDL_Window* w = sdl.GetWindowFromID(id);
        return w ? static_cast<HWND>(sdl.GetWindowData(w, "hwnd")) : nullptr;
    }

    // Where SDL puts the client area for the window record's outer rectangle.
    void place(HWND window) {
        SdlWindow* s = of(window);
        sdl.SetWindowSize(s->window, window->client_width > 0 ? window->client_width : 1,
                          window->client_height > 0 ? window->client_height : 1);
        sdl.SetWindowPosition(s->window, window->x + metric(SM_CXDLGFRAME),
                              window->y + metric(SM_CYCAPTION) + metric(SM_CYDLGFRAME));
    }

    // The window manager may frame a window only once it is shown: then the client area
    // shrinks to keep the outer rectangle the program asked for. Only the size changes here:
    // the manager put the frame where the window was asked to be, and SDL may not know the
    // frame yet for a move of its own.
    void check_frame(HWND window) {
        Frame f;
        if (sdl.GetWindowBordersSize(of(window)->window, &f.top, &f.left, &f.bottom, &f.right) != 0) return;
        if (f.left == 0 && f.top == 0 && f.right == 0 && f.bottom == 0) return;  // not framed (yet)
        if (!(f != frame)) return;
        frame = f;
        for (HWND w : platform_windows()) {
            SdlWindow* s = of(w);
            if (s == nullptr) continue;
            if (s->reported) {  // where the manager put it, now known in outer coordinates
                w->x = s->reported_x - metric(SM_CXDLGFRAME);
                w->y = s->reported_y - metric(SM_CYCAPTION) - metric(SM_CYDLGFRAME);
            }
            platform_resize_framebuffer(w);
            sdl.SetWindowSize(of(w)->window, w->client_width > 0 ? w->client_width : 1,
                              w->client_height > 0 ? w->client_height : 1);
            InvalidateRect(w, nullptr, TRUE);
        }
    }

    void set_class_hint(HWND window) {
        SdlWindow* s = of(window);
        SDL_SysWMinfo info;
        SDL_VERSION(&info.version);
        if (!sdl.GetWindowWMInfo(s->window, &info)) return;
        if (info.subsystem == SDL_SYSWM_WAYLAND) {
            // The compositor's connection, to sleep on while waiting for messages. SDL loads the
            // Wayland library itself; its function is looked up there rather than linked.
            void* library = dlopen("libwayland-client.so.0", RTLD_LAZY | RTLD_NOLOAD);
            auto get_fd = library ? reinterpret_cast<int (*)(wl_display*)>(dlsym(library, "wl_display_get_fd"))
                                  : nullptr;
            if (get_fd != nullptr && info.info.wl.display != nullptr) display_fd = get_fd(info.info.wl.display);
            if (library) dlclose(library);
            return;
        }
        if (info.subsystem != SDL_SYSWM_X11) return;
        display_fd = ConnectionNumber(info.info.x11.display);
        if (!load_x11()) return;
        s->x_display = info.info.x11.display;
        s->x_window = info.info.x11.window;
        XClassHint hint;
        hint.res_name = const_cast<char*>(window->class_name.c_str());
        hint.res_class = const_cast<char*>(window->class_name.c_str());
        sdl.XSetClassHint(s->x_display, s->x_window, &hint);
        sdl.XFlush(s->x_display);
    }

    // WM_NAME is Latin-1 text: set it so where the title fits, as SDL would store UTF-8 bytes there.
    void set_latin1_name(HWND window, const std::string& utf8) {
        SdlWindow* s = of(window);
        if (s->x_display == nullptr) return;
        std::string latin1;
        for (size_t i = 0; i < utf8.size(); ++i) {
            unsigned char c = (unsigned char)utf8[i];
            if (c < 0x80) latin1 += (char)c;
            else if ((c == 0xC2 || c == 0xC3) && i + 1 < utf8.size())
                latin1 += (char)(((c & 3) << 6) | (utf8[++i] & 0x3F));
            else return;
        }
        sdl.XChangeProperty(s->x_display, s->x_window, XA_WM_NAME, XA_STRING, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(latin1.data()), (int)latin1.size());
        sdl.XFlush(s->x_display);
    }

    bool create_window(HWND window) override {
        SdlWindow* s = new SdlWindow;
        std::string title = valid_utf8(window->title);
        // A new window's position is where the window manager puts the frame (the outer
        // rectangle); later moves name the client area's position.
        s->window = sdl.CreateWindow(title.c_str(), window->x, window->y,
                                     window->client_width > 0 ? window->client_width : 1,
                                     window->client_height > 0 ? window->client_height : 1, SDL_WINDOW_HIDDEN);
        if (s->window == nullptr) {
            fprintf(stderr, "SDL_CreateWindow: %s\n", sdl.GetError());
            delete s;
            return false;
        }
        window->backend = s;
        sdl.SetWindowData(s->window, "hwnd", window);
        // The program's own icon (the window manager shows it; Wayland takes it from the desktop entry).
        SDL_Surface* icon = sdl.CreateRGBSurfaceWithFormatFrom(const_cast<uint32_t*>(ICON_PIXELS), ICON_SIZE, ICON_SIZE,
                                                               32, ICON_SIZE * 4, SDL_PIXELFORMAT_ARGB8888);
        if (icon != nullptr) {
            sdl.SetWindowIcon(s->window, icon);
            sdl.FreeSurface(icon);
        }
        set_class_hint(window);
        set_latin1_name(window, title);
        return true;
    }

    void destroy_window(HWND window) override {
        SdlWindow* s = of(window);
        if (s == nullptr) return;
        sdl.DestroyWindow(s->window);
        delete s;
        window->backend = nullptr;
    }

    void set_title(HWND window) override {
        if (of(window) == nullptr) return;
        std::string title = valid_utf8(window->title);
        sdl.SetWindowTitle(of(window)->window, title.c_str());
        set_latin1_name(window, title);
    }

    void show_window(HWND window, bool show) override {
        if (of(window) == nullptr) return;
        if (show) {
            sdl.ShowWindow(of(window)->window);
            check_frame(window);
        } else {
            sdl.HideWindow(of(window)->window);
        }
    }

    void move_window(HWND window) override {
        if (of(window) != nullptr) place(window);
    }

    void set_cross_cursor(HWND) override {
        // SDL's Wayland driver takes system cursors from the cursor theme and crashes when the
        // theme has none of that name (as where no theme is installed): there the cross is our
        // own. The X server always has its own crosshair.
        if (cross == nullptr)
            cross = wayland ? own_cross_cursor() : sdl.CreateSystemCursor(SDL_SYSTEM_CURSOR_CROSSHAIR);
        if (cross != nullptr) sdl.SetCursor(cross);
    }

    // A crosshair of one-pixel black lines outlined in white, seen on any picture; hot spot at
    // the crossing.
    static SDL_Cursor* own_cross_cursor() {
        const int SIZE = 24, MIDDLE = 11, REACH = 9;
        uint8_t data[SIZE * SIZE / 8] = {}, mask[SIZE * SIZE / 8] = {};
        const auto set = [&](uint8_t* bits, int x, int y) {
            bits[y * (SIZE / 8) + x / 8] |= (uint8_t)(0x80 >> (x % 8));
        };
        for (int y = 0; y < SIZE; ++y)
            for (int x = 0; x < SIZE; ++x) {
                const int dx = x > MIDDLE ? x - MIDDLE : MIDDLE - x, dy = y > MIDDLE ? y - MIDDLE : MIDDLE - y;
                const bool line = (dx == 0 && dy <= REACH) || (dy == 0 && dx <= REACH);
                const bool outline = (dx <= 1 && dy <= REACH + 1) || (dy <= 1 && dx <= REACH + 1);
                if (line) set(data, x, y);
                if (outline) set(mask, x, y);
            }
        return sdl.CreateCursor(data, mask, SIZE, SIZE, MIDDLE, MIDDLE);
    }

    void present(HWND window, const RECT& region) override {
        SdlWindow* s = of(window);
        if (s == nullptr || !window->visible) return;
        SDL_Surface* surface = sdl.GetWindowSurface(s->window);
        if (surface == nullptr) return;
        // Only what both the framebuffer and the surface hold (they differ during a resize).
        int right = region.right, bottom = region.bottom;
        if (right > surface->w) right = surface->w;
        if (bottom > surface->h) bottom = surface->h;
        if (region.left >= right || region.top >= bottom) return;
        if (window->framebuffer.size() != (size_t)window->client_width * (size_t)window->client_height) return;
        int width = right - region.left, height = bottom - region.top;
        const uint32_t* source = &window->framebuffer[(size_t)region.top * window->client_width + region.left];
        if (SDL_MUSTLOCK(surface) && sdl.LockSurface(surface) != 0) return;
        uint8_t* target = static_cast<uint8_t*>(surface->pixels) + (size_t)region.top * surface->pitch +
                          (size_t)region.left * surface->format->BytesPerPixel;
        if (surface->format->format == SDL_PIXELFORMAT_RGB888 || surface->format->format == SDL_PIXELFORMAT_ARGB8888) {
            for (int y = 0; y < height; ++y)
                memcpy(target + (size_t)y * surface->pitch, source + (size_t)y * window->client_width,
                       (size_t)width * 4);
        } else {
            sdl.ConvertPixels(width, height, SDL_PIXELFORMAT_RGB888, source, window->client_width * 4,
                              surface->format->format, target, surface->pitch);
        }
        if (SDL_MUSTLOCK(surface)) sdl.UnlockSurface(surface);
        SDL_Rect rect{region.left, region.top, width, height};
        sdl.UpdateWindowSurfaceRects(s->window, &rect, 1);
    }

    void report(DisplayEvent::Kind kind, HWND window, int x = 0, int y = 0, int button = 0) {
        DisplayEvent e{kind, window};
        e.x = x;
        e.y = y;
        e.button = button;
        e.buttons = buttons | modifier_flags();
        platform_display_event(e);
    }

    void handle(const SDL_Event& e) {
        switch (e.type) {
        case SDL_KEYDOWN:
        case SDL_KEYUP: {
            HWND w = window_of(e.key.windowID);
            int key = virtual_key(e.key.keysym.sym);
            if (w == nullptr || key == 0) return;
            DisplayEvent d{e.type == SDL_KEYDOWN ? DisplayEvent::KEY_DOWN : DisplayEvent::KEY_UP, w};
            d.key = key;
            d.repeat = e.key.repeat != 0;
            platform_display_event(d);
            return;
        }
        case SDL_MOUSEMOTION: {
            HWND w = window_of(e.motion.windowID);
            if (w == nullptr) return;
            buttons = (e.motion.state & SDL_BUTTON_LMASK ? MK_LBUTTON : 0u) |
                      (e.motion.state & SDL_BUTTON_RMASK ? MK_RBUTTON : 0u) |
                      (e.motion.state & SDL_BUTTON_MMASK ? MK_MBUTTON : 0u);
            report(DisplayEvent::MOUSE_MOVE, w, e.motion.x, e.motion.y);
            return;
        }
        case SDL_MOUSEBUTTONDOWN:
        case SDL_MOUSEBUTTONUP: {
            HWND w = window_of(e.button.windowID);
            unsigned flag = button_flag(e.button.button);
            if (w == nullptr || flag == 0) return;
            bool down = e.type == SDL_MOUSEBUTTONDOWN;
            if (down) buttons |= flag;
            else buttons &= ~flag;
            report(down ? DisplayEvent::BUTTON_DOWN : DisplayEvent::BUTTON_UP, w, e.button.x, e.button.y, (int)flag);
            return;
        }
        case SDL_WINDOWEVENT: {
            HWND w = window_of(e.window.windowID);
            if (w == nullptr) return;
            if (e.window.event == SDL_WINDOWEVENT_SHOWN || e.window.event == SDL_WINDOWEVENT_EXPOSED ||
                e.window.event == SDL_WINDOWEVENT_MOVED)
                check_frame(w);
            switch (e.window.event) {
            case SDL_WINDOWEVENT_CLOSE: report(DisplayEvent::CLOSE, w); break;
            case SDL_WINDOWEVENT_EXPOSED: report(DisplayEvent::EXPOSE, w); break;
            case SDL_WINDOWEVENT_MOVED:
                // Moved by the user or placed by the window manager: keep the outer rectangle true.
                of(w)->reported = true;
                of(w)->reported_x = e.window.data1;
                of(w)->reported_y = e.window.data2;
                w->x = e.window.data1 - metric(SM_CXDLGFRAME);
                w->y = e.window.data2 - metric(SM_CYCAPTION) - metric(SM_CYDLGFRAME);
                break;
            default: break;
            }
            return;
        }
        default: return;
        }
    }

    void pump() override {
        sdl.PumpEvents();
        SDL_Event events[64];
        int count;
        while ((count = sdl.PeepEvents(events, 64, SDL_GETEVENT, SDL_FIRSTEVENT, SDL_LASTEVENT)) > 0)
            for (int i = 0; i < count; ++i) handle(events[i]);
    }

    int wait_fd() override { return display_fd; }
    int wait_limit_ms() override { return 0; }

    RECT work_area() override {
        SDL_Rect r;
        if (sdl.GetDisplayUsableBounds(0, &r) != 0 && sdl.GetDisplayBounds(0, &r) != 0) return RECT{0, 0, 0, 0};
        if (wayland) {
            // A Wayland compositor tells no client where its panels are, and SDL reports the
            // whole output; its window decorations (when the compositor asks for them) come
            // on top of the size. Keep room for both, so that the window fits the output.
            int reserve = r.h / 10 > WAYLAND_RESERVE ? r.h / 10 : WAYLAND_RESERVE;
            if (reserve < r.h) r.h -= reserve;
        }
        return RECT{r.x, r.y, r.x + r.w, r.y + r.h};
    }

    int metric(int index) override {
        SDL_Rect r{0, 0, 0, 0};
        switch (index) {
        case SM_CXSCREEN: return sdl.GetDisplayBounds(0, &r) == 0 ? r.w : 0;
        case SM_CYSCREEN: return sdl.GetDisplayBounds(0, &r) == 0 ? r.h : 0;
        case SM_CXDLGFRAME: return frame.left;
        case SM_CYDLGFRAME: return frame.bottom;
        case SM_CYCAPTION: return frame.top > frame.bottom ? frame.top - frame.bottom : 0;
        default: return 0;
        }
    }

    int message_box(const char* text, const char* caption, UINT type) override {
        std::string message = valid_utf8(text), title = valid_utf8(caption);
        SDL_MessageBoxButtonData ok{};
        ok.flags = SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT | SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
        ok.buttonid = IDOK;
        ok.text = "OK";
        SDL_MessageBoxData box{};
        box.flags = (type & 0xF0u) == MB_ICONERROR         ? SDL_MESSAGEBOX_ERROR
                    : (type & 0xF0u) == MB_ICONINFORMATION ? SDL_MESSAGEBOX_INFORMATION
                                                           : 0;
        box.title = title.c_str();
        box.message = message.c_str();
        box.numbuttons = 1;
        box.buttons = &ok;
        int pressed = 0;
        // SDL shows the box from a child process: the font's loading thread ends first, so that
        // the child does not start with the allocator held by a thread it does not have.
        platform_font_settle();
        if (sdl.ShowMessageBox(&box, &pressed) != 0) {
            fprintf(stderr, "%s\n%s\n", caption, text);  // the box could not be shown
            fflush(stderr);
        }
        return IDOK;
    }
};

}  // namespace

// SDL's X11 message box sets the locale from the environment while it is shown and draws its
// text in that locale's character set: in the C locale (no LANG, as from a service manager or a
// minimal shell), or in one that is not installed, everything from the first umlaut on is lost.
// The program's texts and the names it shows are UTF-8, so where the environment does not give
// a usable UTF-8 locale, it is given C.UTF-8 (the C locale's rules with UTF-8 characters).
static void prefer_utf8_locale() {
    locale_t from_environment = newlocale(LC_ALL_MASK, "", locale_t(0));
    const bool utf8 = from_environment != locale_t(0) && strcmp(nl_langinfo_l(CODESET, from_environment), "UTF-8") == 0;
    if (from_environment != locale_t(0)) freelocale(from_environment);
    if (utf8) return;
    locale_t c_utf8 = newlocale(LC_ALL_MASK, "C.UTF-8", locale_t(0));
    if (c_utf8 == locale_t(0)) return;  // not on this system: nothing better to offer
    freelocale(c_utf8);
    setenv("LC_ALL", "C.UTF-8", 1);
}

Display* platform_sdl_display() {
    static bool tried = false;
    static SdlDisplay* display = nullptr;
    if (tried) return display;
    tried = true;
    // Only a named X server or Wayland compositor: SDL would otherwise try the console.
    bool x11 = getenv("DISPLAY") && *getenv("DISPLAY");
    bool wayland = getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY");
    if (!x11 && !wayland) return nullptr;
    if (!load_sdl()) return nullptr;
    prefer_utf8_locale();
    // A driver the user chose (SDL_VIDEODRIVER) is SDL's to take; otherwise X11 where an X
    // server is named, as SDL itself would choose.
    const char* chosen = getenv("SDL_VIDEODRIVER");
    if (chosen == nullptr || *chosen == 0) sdl.SetHint(SDL_HINT_VIDEODRIVER, x11 ? "x11" : "wayland");
    sdl.SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    sdl.SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
    sdl.SetHint(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1");
    sdl.SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
    sdl.SetHint(SDL_HINT_VIDEO_X11_NET_WM_BYPASS_COMPOSITOR, "0");
    // The program reads no text, only keys, so the compose table that Xlib parses when SDL
    // opens the input method (thousands of lines, some 15 ms a start) would go unused: for the
    // start of the video subsystem it is pointed at an empty file. Likewise the input method's
    // session bus: where none is named, libdbus would start dbus-launch (a fork of this
    // process) to find or make one; it is given an address that fails at once instead. Both
    // settings are restored after the start.
    EnvironmentSetting compose("XCOMPOSEFILE");
    if (x11) compose.set("/dev/null");
    EnvironmentSetting bus("DBUS_SESSION_BUS_ADDRESS");
    if (!bus.was_set) bus.set("unix:path=/dev/null/no-session-bus");
    const bool started = sdl.InitSubSystem(SDL_INIT_VIDEO) == 0;
    compose.restore();
    bus.restore();
    if (!started) return nullptr;
    // Every window draws text: fontconfig reads its configuration on a thread of its own while
    // the window is made and first drawn, instead of when the first text is drawn. Started only
    // now, as fontconfig reads the environment, which setenv above must not change under it.
    platform_font_prepare();
    // On X11 the window surface straight from the window system: a renderer behind it would
    // make SDL create the X window anew, without the class hint set on the first one. (Wayland
    // has no such surface; there SDL needs its renderer.) Read when the first surface is made.
    const char* driver = sdl.GetCurrentVideoDriver();
    bool on_x11 = driver != nullptr && strcmp(driver, "x11") == 0;
    if (on_x11) sdl.SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    sdl.StopTextInput();
    display = new SdlDisplay;
    display->wayland = driver != nullptr && strcmp(driver, "wayland") == 0;
    return display;
}
