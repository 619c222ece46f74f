// Choice of the display: SDL when it can open one, else the headless display, whose
// message boxes then go to standard error (so a run without a screen still reports).
#include "internal.h"

namespace {
Display* current = nullptr;
}

Display* platform_display() {
    if (current == nullptr) {
        current = platform_sdl_display();
        if (current == nullptr) current = platform_headless_display();
    }
    return current;
}

Display* platform_display_started() { return current; }

void platform_set_display(Display* d) { current = d; }
