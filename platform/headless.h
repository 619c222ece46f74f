// The in-memory display for tests: work area and frame metrics set by the test, input
// injected by the test, framebuffer pixels readable. Only tests include this header.
#pragma once

#include "win32.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace headless {

// Makes the headless display the one in use, forgetting every window and class made so far;
// call before any window exists.
void use();
// Back to defaults: no windows, classes or waiting messages (no window procedure is called),
// work area (0, 0)-(1920, 1040), screen 1920 x 1080, all frame metrics 0, no poll hook,
// consulted once a millisecond, timers not held, message boxes recorded and answered IDOK.
void reset();
void set_work_area(RECT area);
void set_screen(int width, int height);
void set_metrics(int caption, int dlgframe_x, int dlgframe_y);

// Input, as a display reports it; arrives as messages at the next message retrieval.
void key_down(HWND window, int virtual_key, int repeat = 1);
void key_up(HWND window, int virtual_key);
void mouse_move(HWND window, int x, int y, unsigned buttons);
void button_down(HWND window, int button, int x, int y, unsigned buttons_after);
void button_up(HWND window, int button, int x, int y, unsigned buttons_after);
void close_button(HWND window);  // the title bar's close button: WM_CLOSE

// Called each time the message functions consult the display; scenario tests drive the
// program from here. GetMessageA fails the test process after 10 s without any message.
void set_poll_hook(std::function<void()> hook);
// Makes every message call consult the display (and so call the poll hook), instead of once a
// millisecond: for tests that act at a given row, however fast the rows are computed.
void consult_every_call(bool every);
// While held, no timer comes due, however long it has waited; released, every timer comes due
// as its time says: for tests of what a program does before its timer, on a machine of any speed.
void hold_timers(bool hold);

// Client-area pixel as 0x00RRGGBB (row 0 at the top), as last presented: drawing is shown
// when a message function finds nothing waiting (and at EndPaint and ReleaseDC).
uint32_t pixel(HWND window, int x, int y);
int client_width(HWND window);
int client_height(HWND window);
// The window's title now ("" without a window), and every title it was given, in order.
std::string title(HWND window);
std::vector<std::string> titles(HWND window);
// The window's outer rectangle in screen pixels, as last placed (empty without a window).
RECT window_rect(HWND window);

// Message boxes shown so far, and the last one's text and caption.
int message_box_count();
std::string last_message_box_text();
std::string last_message_box_caption();

}  // namespace headless
