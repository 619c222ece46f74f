// The review view: taking over a loaded picture, sizing and centring the window for it,
// and painting the preview, the separator bars and (through draw_strips) the strips.
#include "view.h"

#include "angle_entry.h"
#include "help.h"
#include "../image/load/preview.h"
#include "../image/proposal/proposal.h"
#include "../image/shell.h"
#include "straightened.h"
#include "../report/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

BITMAPINFO blit_header(int32_t width, int32_t height) {
    return BITMAPINFO{{40, width, height, 1, 24, BI_RGB, 0, 0, 0, 0, 0}, {{0, 0, 0, 0}}};
}

static const COLORREF SEPARATOR_GREY = RGB(153, 153, 153);

void show_preview(ReviewView& view, const char* file_name) {
    const HWND window = view.window;
    PreviewLoad& load = view.load;
    ViewState& state = view.view_state;
    verify(SetWindowTextA(window, file_name));
    verify(view.picture.width_reduced == nullptr);
    verify(view.picture.height_reduced == nullptr);
    verify(load.loading_preview.width_reduced != nullptr);
    verify(load.loading_preview.height_reduced != nullptr);

    view.picture = load.loading_preview;
    load.loading_preview = PreviewImage{};
    view.proposal = load.loading_proposal;
    load.loading_proposal = Proposal{};
    ++view.pictures_shown;

    state.rotation = 0;
    state.tilt = 0;
    if (view.open_at_proposal && view.proposal.present) {
        state.rotation = view.proposal.rotation;
        state.tilt = view.proposal.tilt;
    }
    state.centre_x = view.picture.source_width / 2;
    state.centre_y = view.picture.source_height / 2;
    // One key press moves the farthest point of the picture by one screen pixel of the
    // three times magnified strips, a third of a source pixel.
    state.rotation_step = atan2(1.0 / 3, (double)std::max(state.centre_x, state.centre_y)) * DEGREES_PER_RADIAN;
    state.tilt_step = atan2(1.0 / 3, (double)state.centre_x) * DEGREES_PER_RADIAN;

    RECT area;
    verify(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    // The loader sized the window with the horizontal frame width in both directions;
    // where the vertical frame differs, correct the height so that the client area is
    // exactly the layout of strips, bars and preview.
    int width = view.picture.window_width;
    int height = view.picture.window_height + 2 * (GetSystemMetrics(SM_CYDLGFRAME) - GetSystemMetrics(SM_CXDLGFRAME));
    int left = (area.left + area.right) / 2 - width / 2;
    int top = (area.top + area.bottom) / 2 - height / 2;
    verify(MoveWindow(window, left, top, width, height, TRUE));
    InvalidateRect(window, nullptr, TRUE);
}

static void paint_picture(HDC dc, ReviewView& view) {
    const PreviewImage& picture = view.picture;
    const int s = view.load.strip_size;
    const int w = picture.preview_width;
    const int h = picture.preview_height;

    verify(SetStretchBltMode(dc, HALFTONE) != 0);
    verify(SetBrushOrgEx(dc, 0, 0, nullptr));
    // width_reduced is already as narrow as the preview; the transfer reduces its height.
    // A picture too narrow or too low for one preview pixel has nothing to transfer, and
    // an empty bitmap is no valid argument.
    if (w > 0 && h > 0 && view.straightened_shown) {
        draw_straightened(dc, view);
    } else if (w > 0 && h > 0) {
        const BITMAPINFO header = blit_header(w, picture.source_height);
        verify(StretchDIBits(dc, s + 2, s + 2, w, h, 0, 0, w, picture.source_height, picture.width_reduced, &header,
                             DIB_RGB_COLORS, SRCCOPY) != (int)GDI_ERROR);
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

    draw_strips(view);
    if (view.help_shown) draw_help(dc, view);
    draw_angle_entry(dc, view);
}

// The keys that lead on from a file that could not be read.
static const char* const UNREADABLE_KEYS =
    "Eingabe, Esc oder Leertaste: weiter zum n\xC3\xA4"
    "chsten Bild\nR\xC3\xBC"
    "cktaste: zur\xC3\xBC"
    "ck zum vorigen Bild";

// The picture's place in the review, the sentence of its unreadable file, wrapped within the
// window's middle, and the keys below it.
static void paint_unreadable(HDC dc, const RECT& client, const ReviewView& view, const char* text) {
    char place[64];
    snprintf(place, sizeof place, "Seite %d von %d", view.help_facts.picture, view.help_facts.pictures);
    RECT place_box = {client.left, client.top + 8, client.right, client.bottom};
    DrawTextA(dc, place, -1, &place_box, DT_CENTER | DT_SINGLELINE | DT_NOPREFIX);
    const int margin = std::min<int>(40, (client.right - client.left) / 10);
    RECT box = {client.left + margin, 0, client.right - margin, 0};
    const int height = DrawTextA(dc, text, -1, &box, DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    RECT keys_box = {client.left + margin, 0, client.right - margin, 0};
    const int keys_height = DrawTextA(dc, UNREADABLE_KEYS, -1, &keys_box,
                                      DT_CALCRECT | DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    const int gap = keys_height;
    int top = (client.top + client.bottom - height - gap - keys_height) / 2;
    if (top < client.top) top = client.top;
    RECT sentence = {client.left + margin, top, client.right - margin, top + height};
    DrawTextA(dc, text, -1, &sentence, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
    RECT keys = {client.left + margin, top + height + gap, client.right - margin, top + height + gap + keys_height};
    DrawTextA(dc, UNREADABLE_KEYS, -1, &keys, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
}

static void paint_waiting(HWND window, HDC dc, const RECT& update, const ReviewView& view) {
    verify(FillRect(dc, &update, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1)) != 0);
    RECT client;
    verify(GetClientRect(window, &client));
    if (view.unreadable_text != nullptr) {
        paint_unreadable(dc, client, view, view.unreadable_text);
        return;
    }
    verify(DrawTextA(dc, "Bitte warten ...", -1, &client, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX) != 0);
}

void refine_preview(ReviewView& view, const char* file_name) {
    PreviewLoad& load = view.load;
    ViewState& state = view.view_state;
    verify(view.picture.provisional);
    const uint8_t* const provisional = view.picture.width_reduced;
    load_full_preview(load, file_name, view.calibration_tilt);
    PreviewImage& full = load.loading_preview;
    if (full.width_reduced == nullptr) {
        // Only a closed window stops the load; never try again.
        view.picture.provisional = false;
        return;
    }
    if (view.picture.width_reduced != provisional) {
        // The picture's review ended (or another began) while it loaded.
        release_preview(full);
        load.loading_proposal = Proposal{};
        return;
    }
    PreviewImage replaced = view.picture;
    view.picture = full;
    full = PreviewImage{};
    release_preview(replaced);
    view.proposal = load.loading_proposal;
    load.loading_proposal = Proposal{};
    if (view.open_at_proposal && view.proposal.present && state.rotation == 0 && state.tilt == 0) {
        state.rotation = view.proposal.rotation;
        state.tilt = view.proposal.tilt;
    }
    InvalidateRect(view.window, nullptr, FALSE);
}

void paint_view(HWND window, ReviewView& view) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(window, &paint);
    if (view.picture.width_reduced != nullptr) {
        paint_picture(dc, view);
    } else {
        paint_waiting(window, dc, paint.rcPaint, view);
    }
    EndPaint(window, &paint);
}
