// The SDL2 display: not yet implemented.
#include "internal.h"

Display* platform_sdl_display() { return nullptr; }
