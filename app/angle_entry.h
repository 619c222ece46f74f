// The typed angles of the review (W): a small entry over the preview for rotation and tilt in
// degrees, for a person who knows them (from a ruler or another tool). Enter takes both, Esc
// leaves them as they were; text that is no angle is refused with a word.
#pragma once

#include "../platform/win32.h"

// What the entry holds while it is open; AngleEntry{} is closed.
struct AngleEntry {
    bool open = false;
    int field = 0;           // 0: rotation, 1: tilt
    char text[2][24] = {};   // as typed
    bool fresh[2] = {};      // still the angle it opened with: the first character replaces it
    char refusal[160] = {};  // why Enter was refused, shown until the next key; empty otherwise
};

struct ReviewView;

// An angle as a person types it: an optional sign, digits, and a decimal comma or point with
// digits after it, blanks around it allowed; from -45 to 45 degrees. False for anything else.
bool parse_typed_angle(const char* text, double* degrees);

// Opens the entry with the view's angles, written with a decimal comma.
void open_angle_entry(ReviewView& view);

// A key while the entry is open; every key is the entry's then. True when the entry closed
// with new angles in the view (the caller redraws the read-out, which rounds them).
bool angle_entry_key(ReviewView& view, WPARAM key);

// Draws the entry near the preview's top-left corner, within the client area.
void draw_angle_entry(HDC dc, const ReviewView& view);
