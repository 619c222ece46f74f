// The review view: its adjustment state, showing a loaded picture, painting, and the
// magnifier strips with the angle read-out.
#pragma once

#include "../platform/win32.h"

#include <cstdint>

struct ViewState {
    double rotation;   // degrees
    double tilt;       // degrees
    int32_t centre_x;  // source pixels from the left
    int32_t centre_y;  // source pixels from the top
    double rotation_step;
    double tilt_step;
};

extern ViewState view_state;
extern BITMAPINFO blit_header;

void show_preview(const char* file_name);
void paint_view(HWND window);
void draw_strips();
