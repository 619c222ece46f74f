#include "shell.h"

HWND main_window = nullptr;
bool quit_requested = false;
double calibration_tilt = 0;

void dispatch_pending_messages() {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) continue;  // the quit flag, not WM_QUIT, ends the program
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}
