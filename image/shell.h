// Process-wide values of the program shell that the image code reads: the end signal, the
// calibration tilt and the message pump of the long operations.
// The shell (app/) sets them; they live here so that image/ depends on nothing above it.
#pragma once

#include "../platform/win32.h"

// ShellState{} is the state at start: no end signal, no tilt.
struct ShellState {
    bool quit_requested = false;  // set when the main window is destroyed; never cleared
    double calibration_tilt = 0;  // degrees, from the INI file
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
