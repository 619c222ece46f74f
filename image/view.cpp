// The review view: taking over a loaded picture, sizing and centring the window for it,
// and painting the preview, the separator bars and (through draw_strips) the strips.
#include "view.h"

#include "help.h"
#include "preview.h"
#include "proposal.h"
#include "shell.h"
#include "straightened.h"
#include "../report/verify.h"

#include <algorithm>
#include <cmath>

ViewState view_state;
uint64_t pictures_shown = 0;
Proposal current_proposal;
bool open_at_proposal;

// Every image transfer of the view is a bottom-up 24-bit RGB bitmap; only the size changes.
BITMAPINFO blit_header = {{40, 0, 0, 1, 24, BI_RGB, 0, 0, 0, 0, 0}, {{0, 0, 0, 0}}};

static const COLORREF SEPARATOR_GREY = RGB(153, 153, 153);

void show_preview(const char* file_name) {
    verify(SetWindowTextA(main_window, file_name));
    verify(current_preview.width_reduced == nullptr);
    verify(current_preview.height_reduced == nullptr);
    verify(loading_preview.width_reduced != nullptr);
    verify(loading_preview.height_reduced != nullptr);

    current_preview = loading_preview;
    loading_preview = PreviewImage{};
    current_proposal = loading_proposal;
    loading_proposal = Proposal{};
    ++pictures_shown;

    view_state.rotation = 0;
    view_state.tilt = 0;
    if (open_at_proposal && current_proposal.present) {
        view_state.rotation = current_proposal.rotation;
        view_state.tilt = current_proposal.tilt;
    }
    view_state.centre_x = current_preview.source_width / 2;
    view_state.centre_y = current_preview.source_height / 2;
    // One key press moves the farthest point of the picture by one screen pixel of the
    // three times magnified strips, a third of a source pixel.
    view_state.rotation_step =
        atan2(1.0 / 3, (double)std::max(view_state.centre_x, view_state.centre_y)) * DEGREES_PER_RADIAN;
    view_state.tilt_step = atan2(1.0 / 3, (double)view_state.centre_x) * DEGREES_PER_RADIAN;

    RECT area;
    verify(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    // The loader sized the window with the horizontal frame width in both directions;
    // where the vertical frame differs, correct the height so that the client area is
    // exactly the layout of strips, bars and preview.
    int width = current_preview.window_width;
    int height = current_preview.window_height +
                 2 * (GetSystemMetrics(SM_CYDLGFRAME) - GetSystemMetrics(SM_CXDLGFRAME));
    int left = (area.left + area.right) / 2 - width / 2;
    int top = (area.top + area.bottom) / 2 - height / 2;
    verify(MoveWindow(main_window, left, top, width, height, TRUE));
    InvalidateRect(main_window, nullptr, TRUE);
}

static void paint_picture(HDC dc) {
    const PreviewImage& picture = current_preview;
    const int s = strip_size;
    const int w = picture.preview_width;
    const int h = picture.preview_height;

    verify(SetStretchBltMode(dc, HALFTONE) != 0);
    verify(SetBrushOrgEx(dc, 0, 0, nullptr));
    // width_reduced is already as narrow as the preview; the transfer reduces its height.
    // A picture too narrow or too low for one preview pixel has nothing to transfer, and
    // an empty bitmap is no valid argument.
    if (w > 0 && h > 0 && straightened_shown) {
        draw_straightened(dc);
    } else if (w > 0 && h > 0) {
        blit_header.bmiHeader.biWidth = w;
        blit_header.bmiHeader.biHeight = picture.source_height;
        verify(StretchDIBits(dc, s + 2, s + 2, w, h, 0, 0, w, picture.source_height, picture.width_reduced,
                             &blit_header, DIB_RGB_COLORS, SRCCOPY) != (int)GDI_ERROR);
    }

    RECT corner = {0, 0, s, s};
    verify(FillRect(dc, &corner, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1)) != 0);

    HBRUSH grey = CreateSolidBrush(SEPARATOR_GREY);
    verify(grey != nullptr);
    HGDIOBJ previous = SelectObject(dc, grey);
    verify(PatBlt(dc, 0, s, s + w + 2, 2, PATCOPY));
    verify(PatBlt(dc, s, 0, 2, s + h + 2, PATCOPY));
    HGDIOBJ selected = SelectObject(dc, previous);
    verify(selected != nullptr);
    verify(DeleteObject(selected));

    draw_strips();
    if (help_shown) draw_help(dc);
}

static void paint_waiting(HWND window, HDC dc, const RECT& update) {
    verify(FillRect(dc, &update, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1)) != 0);
    RECT client;
    verify(GetClientRect(window, &client));
    verify(DrawTextA(dc, "Bitte warten ...", -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX) !=
           0);
}

void refine_preview(const char* file_name) {
    verify(current_preview.provisional);
    const uint8_t* const provisional = current_preview.width_reduced;
    load_full_preview(file_name);
    PreviewImage& full = loading_preview;
    if (full.width_reduced == nullptr) {
        // Only a closed window stops the load; never try again.
        current_preview.provisional = false;
        return;
    }
    if (current_preview.width_reduced != provisional) {
        // The picture's review ended (or another began) while it loaded.
        release_preview(full);
        loading_proposal = Proposal{};
        return;
    }
    PreviewImage replaced = current_preview;
    current_preview = full;
    full = PreviewImage{};
    release_preview(replaced);
    current_proposal = loading_proposal;
    loading_proposal = Proposal{};
    if (open_at_proposal && current_proposal.present && view_state.rotation == 0 && view_state.tilt == 0) {
        view_state.rotation = current_proposal.rotation;
        view_state.tilt = current_proposal.tilt;
    }
    InvalidateRect(main_window, nullptr, FALSE);
}

void paint_view(HWND window) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (current_preview.width_reduced != nullptr) {
        paint_picture(dc);
    } else {
        paint_waiting(window, dc, paint.rcPaint);
    }
    EndPaint(window, &paint);
}
