// The help panel of the review (F1): every key and mouse action, where the picture stands in
// the review, how many files wait for rendering, and a mark on the preview's centre point.
#pragma once

#include "../platform/win32.h"

struct ReviewView;

// What the panel says about the work; the shell keeps it current.
struct HelpFacts {
    int picture;   // place of the picture under review in the review, counted from 1
    int pictures;  // pictures of the review
    int waiting;   // files still to be rendered, the one being rendered included
};

// The panel's text lines as shown: the facts first, then one line per key or mouse action
// (key, a tab, what it does).
const char* help_line(const HelpFacts& facts, int index);  // valid until the next call
// The panel's keys and mouse actions alone, in its order, for the program's --help as well.
int help_key_count();
void help_key(int index, const char** key, const char** action);

// Draws the panel over the preview (within the client area) and marks the centre point on
// the preview. Only while the view holds a picture.
void draw_help(HDC dc, const ReviewView& view);
