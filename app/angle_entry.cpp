// The typed angles: the entry's text as keys make it, its check, and a white box with a grey
// border like the help panel's, drawn over the preview.
#include "angle_entry.h"

#include "view.h"
#include "../image/load/preview.h"
#include "../image/shell.h"
#include "../report/verify.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

const int MARGIN = 8;   // from the preview's corner to the box
const int PADDING = 8;  // inside the box's border
const double LARGEST_ANGLE = 45;

// Indexed by AngleEntry::field, so the order must stay rotation, then tilt.
const char* const FIELD_NAMES[2] = {"Drehen", "Kippen"};
// The literal is split after \xBC because the following "be" would otherwise be read as more hex
// digits of the escape.
const char* const HINT =
    "Tab: anderes Feld, Eingabe: \xC3\xBC"
    "bernehmen, Esc: abbrechen";

// The character a key types into a field, 0 for a key that types nothing.
char typed_character(WPARAM key) {
    // Virtual-key codes of the digits and letters equal their ASCII codes, so a cast is enough.
    // The state of Shift is not looked at.
    if (key >= '0' && key <= '9') return (char)key;
    if (key >= VK_NUMPAD0 && key <= VK_NUMPAD0 + 9) return (char)('0' + (key - VK_NUMPAD0));
    if (key >= 'A' && key <= 'Z') return (char)(key - 'A' + 'a');  // no angle, but shown as typed
    switch (key) {
    case VK_OEM_COMMA:
    case VK_DECIMAL: return ',';
    case VK_OEM_PERIOD: return '.';
    case VK_OEM_MINUS:
    case VK_SUBTRACT: return '-';
    case VK_OEM_PLUS:
    case VK_ADD: return '+';
    case VK_SPACE: return ' ';
    default: return 0;
    }
}

// Four decimals, so 1.23456 becomes "1,2346", and that is the value Enter takes if the text is
// left alone. If the C locale already writes a comma, no point is found and the text stays.
void write_angle(char* text, size_t size, double degrees) {
    snprintf(text, size, "%.4f", degrees);
    if (char* point = strchr(text, '.')) *point = ',';
}

}  // namespace

bool parse_typed_angle(const char* text, double* degrees) {
    const char* c = text;
    while (*c == ' ') ++c;
    double sign = 1;
    if (*c == '+' || *c == '-') sign = *c++ == '-' ? -1 : 1;
    // Digits read as decimal text, not by the C library, so that no locale changes them.
    double value = 0;
    // Counts digits on both sides of the comma: ",5" and "5," pass, a lone "," or "-" does not.
    int digits = 0;
    for (; *c >= '0' && *c <= '9'; ++c, ++digits) value = value * 10 + (*c - '0');
    if (*c == ',' || *c == '.') {
        ++c;
        // For "1,25" value is 1 here; place then becomes 0.1 and 0.01, adding 0.2 and 0.05.
        double place = 1;
        for (; *c >= '0' && *c <= '9'; ++c, ++digits) {
            place /= 10;
            value += (*c - '0') * place;
        }
    }
    while (*c == ' ') ++c;
    // Leftover text such as a second comma is refused here. The sign is not yet applied, so one
    // comparison covers -45 to 45. On refusal *degrees is not written.
    if (*c != 0 || digits == 0 || digits > 15 || !(value <= LARGEST_ANGLE)) return false;
    *degrees = sign * value;
    return true;
}

void open_angle_entry(ReviewView& view) {
    const ViewState& state = view.view_state;
    AngleEntry& entry = view.angle_entry;
    entry = AngleEntry{};
    entry.open = true;
    write_angle(entry.text[0], sizeof entry.text[0], state.rotation);
    write_angle(entry.text[1], sizeof entry.text[1], state.tilt);
    entry.fresh[0] = entry.fresh[1] = true;
}

// Keys change only the entry's text; the view's angles are written in one place, after both fields
// have parsed. Esc therefore has nothing to restore.
bool angle_entry_key(ReviewView& view, WPARAM key) {
    AngleEntry& entry = view.angle_entry;
    entry.refusal[0] = 0;
    char* text = entry.text[entry.field];
    const size_t length = strlen(text);
    switch (key) {
    case VK_ESCAPE: entry = AngleEntry{}; return false;
    case VK_TAB:
    case VK_UP:
    case VK_DOWN: entry.field = 1 - entry.field; return false;
    case VK_BACK:
        // Backspace on an untouched opening angle empties the whole field, later only the last
        // character.
        if (entry.fresh[entry.field]) text[0] = 0;
        else if (length > 0) text[length - 1] = 0;
        entry.fresh[entry.field] = false;
        return false;
    case VK_RETURN: {
        double rotation = 0, tilt = 0;
        const bool rotation_read = parse_typed_angle(entry.text[0], &rotation);
        // Rotation is checked first, so when both texts are bad the refusal names rotation and the
        // field moves there.
        if (!rotation_read || !parse_typed_angle(entry.text[1], &tilt)) {
            entry.field = rotation_read ? 1 : 0;
            snprintf(entry.refusal, sizeof entry.refusal,
                     "\xE2\x80\x9E%s\xE2\x80\x9C ist keine Zahl von -45 bis 45; die Winkel bleiben, wie sie waren.",
                     entry.text[entry.field]);
            entry.fresh[entry.field] = true;  // the next character begins anew
            return false;
        }
        ViewState& state = view.view_state;
        state.rotation = rotation;
        state.tilt = tilt;
        entry = AngleEntry{};
        return true;
    }
    default: break;
    }
    const char typed = typed_character(key);
    // Leaves before fresh is cleared, so a key that types nothing does not discard the opening
    // angle.
    if (typed == 0) return false;
    if (entry.fresh[entry.field]) text[0] = 0;
    entry.fresh[entry.field] = false;
    // Measured again, since the field may just have been emptied and length would be out of date.
    const size_t now = strlen(text);
    // One byte stays for the terminator: 24 bytes hold 23 characters, and further ones are
    // dropped.
    if (now + 1 < sizeof entry.text[0]) {
        text[now] = typed;
        text[now + 1] = 0;
    }
    return false;
}

void draw_angle_entry(HDC dc, const ReviewView& view) {
    const AngleEntry& entry = view.angle_entry;
    if (!entry.open) return;
    RECT client;
    verify(GetClientRect(view.window, &client));
    // Title, two fields, then the refusal or the hint; 160 bytes match the refusal's own buffer.
    char lines[4][160];
    int count = 0;
    snprintf(lines[count++], sizeof lines[0], "Winkel eingeben, in Grad");
    for (int f = 0; f < 2; ++f)
        snprintf(lines[count++], sizeof lines[0], "%s %s:  %s%s", f == entry.field ? "\xE2\x96\xB8" : "  ",
                 FIELD_NAMES[f], entry.text[f], f == entry.field ? "_" : "");
    snprintf(lines[count++], sizeof lines[0], "%s", entry.refusal[0] != 0 ? entry.refusal : HINT);

    // As wide as its longest line, within the client area; longer lines wrap.
    const int s = view.load.strip_size;
    int left = s + 2 + MARGIN, top = s + 2 + MARGIN;
    // The widest text allowed: a client width of 400 gives 400 - 16 - 16 = 368, and narrow windows
    // never go below 144.
    const int room = std::max<int>(160, client.right - client.left - 2 * MARGIN) - 2 * PADDING;
    int width = 0;
    for (int i = 0; i < count; ++i) {
        // DT_CALCRECT only measures; on a single line the rectangle comes back with the text's
        // unwrapped width.
        RECT r = {0, 0, 100000, 0};
        DrawTextA(dc, lines[i], -1, &r, DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
        width = std::max<int>(width, std::min<int>(r.right - r.left, room));
    }
    int heights[4], height = 0;
    for (int i = 0; i < count; ++i) {
        RECT r = {0, 0, width, 0};
        // Measured at the final width with the same wrapping flags as the drawing below, so that
        // the heights fit the lines drawn.
        heights[i] = DrawTextA(dc, lines[i], -1, &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
        height += heights[i];
    }
    width += 2 * PADDING;
    height += 2 * PADDING;
    // A box that would run over the right or bottom edge is moved back; if the client area is
    // smaller than the box, it starts at 0 and its far side is cut.
    if (left + width > client.right) left = std::max<int>(0, client.right - width);
    if (top + height > client.bottom) top = std::max<int>(0, client.bottom - height);

    HBRUSH grey = CreateSolidBrush(RGB(153, 153, 153));
    verify(grey != nullptr);
    RECT border = {left, top, left + width, top + height};
    verify(FillRect(dc, &border, grey) != 0);
    verify(DeleteObject(grey));
    // One pixel smaller on each side, which leaves the grey visible as the border.
    RECT inside = {left + 1, top + 1, left + width - 1, top + height - 1};
    // A system colour index plus one stands for a brush in FillRect; nothing was created, so
    // nothing is deleted.
    verify(FillRect(dc, &inside, (HBRUSH)(uintptr_t)(COLOR_WINDOW + 1)) != 0);
    int y = top + PADDING;
    for (int i = 0; i < count; ++i) {
        RECT r = {left + PADDING, y, left + width - PADDING, y + heights[i]};
        DrawTextA(dc, lines[i], -1, &r, DT_WORDBREAK | DT_NOPREFIX);
        y += heights[i];
    }
}
