// How many worker threads the picture work of this machine may start beside the window thread.
#pragma once

// No caller starts more workers than this.
constexpr int MOST_MACHINE_WORKERS = 64;

// Worker threads for picture work on this machine: one fewer than the processors it may use,
// so that the window thread keeps one; 0 on a single processor (the work done when asked for).
int render_workers();
