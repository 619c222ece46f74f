/*
 * Serves waiting messages for long operations and tells them when to stop; with windowless_stop
 * set, that callback stands in for the message queue.
 */
#include "shell.h"

static ShellState shell;

ShellState& shell_state() { return shell; }

bool serve_window_pause(void*) {
    dispatch_pending_messages();
    return shell.quit_requested;
}

void dispatch_pending_messages() {
    if (shell.windowless_stop != nullptr) {
        if (shell.windowless_stop()) shell.quit_requested = true;
        return;
    }
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;  // the quit flag, not WM_QUIT, ends the program
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

bool messages_waiting() {
    // A true answer here leaves quit_requested as it was; dispatch_pending_messages latches it.
    if (shell.windowless_stop != nullptr) return shell.windowless_stop();
    MSG waiting;
    return PeekMessageA(&waiting, nullptr, 0, 0, PM_NOREMOVE) != 0;
}
