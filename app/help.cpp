// The help panel: a white box with a grey border near the preview's top-left corner, its lines
// in two columns (key, action; an action too long for the panel wraps), or with each action
// under its key where the panel is narrow, and a black cross with a
// white edge on the centre point, drawn last so that the panel never hides it.
#include "help.h"

#include "../image/load/preview.h"
#include "../image/shell.h"
#include "view.h"
#include "../report/verify.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct KeyLine {
    const char* key;
    const char* action;
};

// Key names as a German keyboard labels them, with README's names where they differ.
const KeyLine KEY_LINES[] = {
    {"A / S", "drehen um einen Schritt nach links / rechts"},
    {"Strg+A / Strg+S", "drehen um zehn Schritte"},
    {"Bild\xE2\x86\x91 / Bild\xE2\x86\x93 (Page Up / Page Down)", "kippen um einen Schritt"},
    {"Strg+Bild\xE2\x86\x91 / Strg+Bild\xE2\x86\x93", "kippen um zehn Schritte"},
    {"Pfeiltasten", "Mittelpunkt um ein Pixel verschieben"},
    {"Pos1 (Home)", "Drehen und Kippen auf 0, der Mittelpunkt bleibt"},
    {"V", "Drehen und Kippen auf den Vorschlag, der Mittelpunkt bleibt"},
    {"W", "Winkel eintippen: Drehen und Kippen in Grad (mit Komma oder Punkt)"},
    {"linke Maustaste",
     "Mittelpunkt setzen, mit gedr\xC3\xBC"
     "ckter Taste verschieben"},
    {"rechte Maustaste",
     "Drehung nach der Linie vom Mittelpunkt zum Zeiger, mit gedr\xC3\xBC"
     "ckter Taste drehen"},
    {"Eingabe (Enter)", "best\xC3\xA4tigen: die Winkel kommen in den Dateinamen, das Bild wird bearbeitet"},
    {"Esc",
     "Bild \xC3\xBC"
     "berspringen"},
    {"R\xC3\xBC"
     "cktaste (Backspace)",
     "zur\xC3\xBC"
     "ck zum vorigen Bild"},
    {"R", "Vorschau gerade gerichtet zeigen / verbergen"},
    {"F1", "diese Hilfe zeigen / verbergen"},
};
const int KEY_LINE_COUNT = (int)(sizeof KEY_LINES / sizeof KEY_LINES[0]);
const int FACT_LINES = 3;

const int MARGIN = 8;              // from the preview's corner to the panel
const int PADDING = 8;             // inside the panel's border
const int GAP = 12;                // between the two columns
const int MARK_ARM = 12;           // pixels of the cross on each side of the centre
const int MIN_ACTION_WIDTH = 200;  // narrower, the actions go under their keys
const int INDENT = 16;             // of an action under its key

char line_text[512];

const char* fact_line(const HelpFacts& f, int index) {
    if (index == 0) {
        snprintf(line_text, sizeof line_text, "Seite %d von %d", f.picture, f.pictures);
    } else if (index == 1) {
        if (f.waiting == 0) snprintf(line_text, sizeof line_text, "Keine Datei wartet auf die Bearbeitung.");
        else if (f.waiting == 1) snprintf(line_text, sizeof line_text, "1 Datei wartet auf die Bearbeitung.");
        else snprintf(line_text, sizeof line_text, "%d Dateien warten auf die Bearbeitung.", f.waiting);
    } else {
        snprintf(line_text, sizeof line_text, "Das Kreuz in der Vorschau zeigt den Mittelpunkt.");
    }
    return line_text;
}

struct Extent {
    int width, height;
};

// Width and height of text on one line, or wrapped within width when width > 0.
Extent measure(HDC dc, const char* text, int width) {
    RECT r = {0, 0, width > 0 ? width : 100000, 0};
    UINT format = DT_CALCRECT | DT_NOPREFIX | (width > 0 ? DT_WORDBREAK : DT_SINGLELINE);
    int height = DrawTextA(dc, text, -1, &r, format);
    return Extent{r.right - r.left, height};
}

void fill(HDC dc, int left, int top, int right, int bottom, HBRUSH brush, const RECT& within) {
    RECT r = {std::max<LONG>(left, within.left), std::max<LONG>(top, within.top), std::min<LONG>(right, within.right),
              std::min<LONG>(bottom, within.bottom)};
    if (r.left < r.right && r.top < r.bottom) verify(FillRect(dc, &r, brush) != 0);
}

// A cross on the centre point, cut to the preview.
void mark_centre(HDC dc, const ReviewView& view) {
    const PreviewImage& picture = view.picture;
    const ViewState& state = view.view_state;
    if (picture.source_width <= 0 || picture.source_height <= 0) return;
    const int s = view.load.strip_size;
    const RECT preview = {s + 2, s + 2, s + 2 + picture.preview_width, s + 2 + picture.preview_height};
    // The preview pixel that covers the centre's source pixel; floor, so that points left of
    // or above the picture stay outside it.
    auto to_preview = [](int64_t source, int64_t source_size, int64_t preview_size) {
        int64_t scaled = source * preview_size;
        int64_t p = scaled / source_size;
        if (scaled % source_size != 0 && scaled < 0) --p;
        return std::min<int64_t>(std::max<int64_t>(p, -100000), 100000);
    };
    const int x = s + 2 + (int)to_preview(state.centre_x, picture.source_width, picture.preview_width);
    const int y = s + 2 + (int)to_preview(state.centre_y, picture.source_height, picture.preview_height);
    const HBRUSH white = (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1), black = (HBRUSH)(uintptr_t)(COLOR_WINDOWTEXT + 1);
    fill(dc, x - MARK_ARM - 1, y - 1, x + MARK_ARM + 2, y + 2, white, preview);
    fill(dc, x - 1, y - MARK_ARM - 1, x + 2, y + MARK_ARM + 2, white, preview);
    fill(dc, x - MARK_ARM, y, x + MARK_ARM + 1, y + 1, black, preview);
    fill(dc, x, y - MARK_ARM, x + 1, y + MARK_ARM + 1, black, preview);
}

}  // namespace

int help_key_count() { return KEY_LINE_COUNT; }

void help_key(int index, const char** key, const char** action) {
    *key = KEY_LINES[index].key;
    *action = KEY_LINES[index].action;
}

const char* help_line(const HelpFacts& facts, int index) {
    if (index < FACT_LINES) return fact_line(facts, index);
    const KeyLine& k = KEY_LINES[index - FACT_LINES];
    snprintf(line_text, sizeof line_text, "%s\t%s", k.key, k.action);
    return line_text;
}

void draw_help(HDC dc, const ReviewView& view) {
    const PreviewImage& picture = view.picture;
    const int s = view.load.strip_size;
    RECT client;
    verify(GetClientRect(view.window, &client));

    // Column widths: keys on one line each, actions wrapped to what the panel leaves them.
    int key_width = 0, action_width = 0, fact_width = 0;
    for (const KeyLine& k : KEY_LINES) {
        key_width = std::max<int>(key_width, measure(dc, k.key, 0).width);
        action_width = std::max<int>(action_width, measure(dc, k.action, 0).width);
    }
    for (int i = 0; i < FACT_LINES; ++i)
        fact_width = std::max<int>(fact_width, measure(dc, fact_line(view.help_facts, i), 0).width);
    int room = std::max(picture.preview_width - 2 * MARGIN, 320);
    room = std::min<int>(room, client.right - client.left);
    int width = std::max(key_width + GAP + action_width, fact_width) + 2 * PADDING;
    width = std::min(width, room);
    // Two columns while the actions keep room for a few words; else each action under its key.
    const bool stacked = width - 2 * PADDING - key_width - GAP < MIN_ACTION_WIDTH;
    const int action_left = stacked ? INDENT : key_width + GAP;
    action_width = std::max(width - 2 * PADDING - action_left, MIN_ACTION_WIDTH);
    width = std::max(width, action_left + action_width + 2 * PADDING);

    int height = 2 * PADDING;
    int line_height = 0;
    for (int i = 0; i < FACT_LINES; ++i) {
        Extent size = measure(dc, fact_line(view.help_facts, i), width - 2 * PADDING);
        height += size.height;
        line_height = std::max<int>(line_height, size.height);
    }
    const int spacing = line_height / 2;
    height += spacing;
    for (const KeyLine& k : KEY_LINES)
        height += std::max(measure(dc, k.action, action_width).height, line_height) + (stacked ? line_height : 0);

    // Near the preview's top-left corner, moved in where the client area is too small.
    int left = s + 2 + MARGIN, top = s + 2 + MARGIN;
    if (left + width > client.right) left = std::max<int>(0, client.right - width);
    if (top + height > client.bottom) top = std::max<int>(0, client.bottom - height);

    HBRUSH grey = CreateSolidBrush(RGB(153, 153, 153));
    verify(grey != nullptr);
    fill(dc, left, top, left + width, top + height, grey, client);
    verify(DeleteObject(grey));
    fill(dc, left + 1, top + 1, left + width - 1, top + height - 1, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1), client);

    int y = top + PADDING;
    const int text_left = left + PADDING, text_right = left + width - PADDING;
    for (int i = 0; i < FACT_LINES; ++i) {
        RECT r = {text_left, y, text_right, top + height - PADDING};
        y += DrawTextA(dc, fact_line(view.help_facts, i), -1, &r, DT_NOPREFIX | DT_WORDBREAK);
    }
    y += spacing;
    for (const KeyLine& k : KEY_LINES) {
        RECT key = {text_left, y, text_right, top + height - PADDING};
        DrawTextA(dc, k.key, -1, &key, DT_NOPREFIX | DT_SINGLELINE);
        if (stacked) y += line_height;
        RECT action = {text_left + action_left, y, text_right, top + height - PADDING};
        y += std::max(DrawTextA(dc, k.action, -1, &action, DT_NOPREFIX | DT_WORDBREAK), line_height);
    }

    mark_centre(dc, view);
}
