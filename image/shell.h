// The end signal of the program shell that the image code reads, and the message pump of the
// long operations. The shell (app/) sets the signal; it lives here so that image/ depends on
// nothing above it. Process-wide with the window thread's message queue, which it stands for:
// set when the main window is destroyed (or a windowless start is told to stop), it ends every
// long operation that serves the queue.
#pragma once

#include "../platform/win32.h"

// ShellState{} is the state at start: no end signal.
struct ShellState {
    bool quit_requested = false;  // set when the main window is destroyed; never cleared
    // Set by a start that has no window (the batch mode): the long operations then serve no
    // window and stop, as when the window is closed, once this returns true.
    bool (*windowless_stop)() = nullptr;
};

// The one shell state of the process.
ShellState& shell_state();

// Dispatches every waiting message and returns when the queue is empty; never waits.
// A WM_QUIT taken out here is discarded.
void dispatch_pending_messages();

// Whether the long operation under way has something to serve: a waiting message, or in a start
// without a window the request to stop.
bool messages_waiting();

// The pause of picture work on the window thread (a PictureProgress's pause): serves every
// waiting message; true once the main window is gone (quit_requested).
bool serve_window_pause(void* unused);

// Degrees and radians with pi taken as 3.1415926535, everywhere in the program.
constexpr double RADIANS_PER_DEGREE = 3.1415926535 / 180;
constexpr double DEGREES_PER_RADIAN = 180 / 3.1415926535;
