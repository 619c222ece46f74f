// Start to picture: starts PROGRAM on FILE and prints the milliseconds from just before the
// start until a window of the program's names the file in its title (the review shows the
// picture as it sets that title; its paint follows within the same dispatch). Then asks the
// window to close, as its close button would, and waits (bounded) for the program to end.
//
//   first_picture PROGRAM FILE        with DISPLAY set; exit code 1 when no picture came
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

std::string title_of(Display* display, Window window, Atom utf8_name, Atom utf8_string) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string title;
    if (XGetWindowProperty(display, window, utf8_name, 0, 4096, False, utf8_string, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
        title.assign((const char*)data, count);
        XFree(data);
    }
    return title;
}

// X errors for windows that are gone already are expected here.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: first_picture PROGRAM FILE\n");
        return 2;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        fprintf(stderr, "first_picture: no display (set DISPLAY)\n");
        return 2;
    }
    XSetErrorHandler(ignore_errors);
    const Atom utf8_name = XInternAtom(display, "_NET_WM_NAME", False);
    const Atom utf8_string = XInternAtom(display, "UTF8_STRING", False);
    const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    XSync(display, False);
    std::string name = argv[2];
    const size_t slash = name.rfind('/');
    if (slash != std::string::npos) name = name.substr(slash + 1);

    const Clock::time_point start = Clock::now();
    pid_t pid;
    char* child_argv[] = {argv[1], argv[2], nullptr};
    if (posix_spawn(&pid, argv[1], nullptr, nullptr, child_argv, environ) != 0) {
        fprintf(stderr, "first_picture: cannot start %s\n", argv[1]);
        return 2;
    }
    std::vector<Window> windows;
    Window shown = 0;
    double elapsed = -1;
    const int fd = ConnectionNumber(display);
    while (shown == 0 && Clock::now() - start < std::chrono::seconds(60)) {
        while (shown == 0 && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            Window window = 0;
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                window = event.xcreatewindow.window;
                XSelectInput(display, window, PropertyChangeMask);
                windows.push_back(window);
            } else if (event.type == PropertyNotify && event.xproperty.atom == utf8_name) {
                window = event.xproperty.window;
            }
            if (window != 0) {
                const std::string title = title_of(display, window, utf8_name, utf8_string);
                if (title.find(name) != std::string::npos && title.rfind("lade ", 0) != 0) {
                    elapsed = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                    shown = window;
                }
            }
        }
        if (shown != 0) break;
        int status;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            fprintf(stderr, "first_picture: %s ended before showing a picture\n", argv[1]);
            return 1;
        }
        pollfd wait_for{fd, POLLIN, 0};
        poll(&wait_for, 1, 100);
    }
    if (shown != 0) {
        XEvent close{};
        close.xclient.type = ClientMessage;
        close.xclient.window = shown;
        close.xclient.message_type = protocols;
        close.xclient.format = 32;
        close.xclient.data.l[0] = (long)delete_window;
        close.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, shown, False, NoEventMask, &close);
        XFlush(display);
    }
    // Bounded: a program that does not end within ten seconds is ended.
    int status = 0;
    bool ended = false;
    for (int tries = 0; tries < 1000 && !ended; ++tries) {
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(10000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    XCloseDisplay(display);
    if (shown == 0) {
        fprintf(stderr, "first_picture: no window named %s within a minute\n", name.c_str());
        return 1;
    }
    printf("%.3f\n", elapsed);
    return 0;
}
