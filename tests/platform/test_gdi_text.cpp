// DrawTextA: measuring, centring, wrapping, clipping, and text drawn over text.
#include "platform/font.h"
#include "test_gdi_canvas.h"

#include <cstring>
#include <string>

using namespace gdi_test;

namespace {

const uint32_t WHITE = 0x00FFFFFFu;

int line_height() { return platform_font_metrics().line_height; }

// DT_CALCRECT of text in a rectangle of the given width at (0, 0).
RECT measure(const char* text, UINT format, LONG width = 1000, int* result = nullptr) {
    // The canvas only supplies a device context: DT_CALCRECT draws nothing, so one pixel is enough
    // however long the text is.
    Canvas canvas(1, 1);
    ScopedDc dc(canvas);
    // With left and top at 0, the right and bottom that come back are the text's width and height.
    // The bottom of 0 is only a starting value. The width given matters when the format has
    // DT_WORDBREAK.
    RECT r{0, 0, width, 0};
    int height = DrawTextA(dc, text, -1, &r, format | DT_CALCRECT);
    if (result) *result = height;
    return r;
}

// Yields the sum of the advances, blanks included. DT_NOPREFIX makes '&' count as a character, and
// DT_SINGLELINE makes line breaks take no width, so pass one line at a time.
LONG width_of(const char* text) { return measure(text, DT_SINGLELINE | DT_NOPREFIX).right; }

// A mix of black and white: the three channels alike.
bool grey(uint32_t pixel) { return (pixel >> 16) == ((pixel >> 8) & 0xFF) && (pixel >> 16) == (pixel & 0xFF); }

// The plus flag prints a sign for zero and positive values too: read_out(0, -1.2345, 12.5) has "
// +0.0000   ", " -1.2345   " and " +12.5000   " as its value lines. The blanks belong to each
// line's cell, so they count in measuring and centring and paint background beside the digits.
const char* READ_OUT_FORMAT = " %+.4f   \nDrehen[A/S]\n %+.4f   \nKippen[Bild]\n %+.4f   ";
const UINT READ_OUT_FLAGS = DT_CENTER | DT_WORDBREAK | DT_NOPREFIX;

std::string read_out(double calibration, double rotation, double tilt) {
    char text[128];
    // A read-out with one digit before each point is 60 characters long. Very large values would
    // be cut at 127, as the size passed leaves room for the terminator.
    std::snprintf(text, sizeof text, READ_OUT_FORMAT, calibration, rotation, tilt);
    return text;
}

TEST_F(GdiTest, TheGuiFontIsLoadedOnce) {
    // The later expectations need a loaded font, so a failure here ends the test and names the
    // package to install.
    ASSERT_TRUE(platform_font_ready()) << "no sans font: install fonts-dejavu-core";
    FontMetrics m = platform_font_metrics();
    EXPECT_GE(m.line_height, 12);
    EXPECT_LE(m.line_height, 18);
    EXPECT_LT(m.ascent, m.line_height);
    // The addresses are compared, not the contents: equal pointers show that the second lookup
    // returned the stored glyph and did not make another one.
    EXPECT_EQ(&platform_font_glyph('A'), &platform_font_glyph('A')) << "glyphs are cached";
    EXPECT_GT(platform_font_glyph('A').advance, 0);
}

struct Centring {
    // Becomes part of the generated test name, so GoogleTest accepts only letters, digits and
    // underscores here, and each name must be unique within its suite.
    const char* name;
    RECT rect;
};

// WithParamInterface adds the parameter to a fixture that already derives from testing::Test.
// TestWithParam would bring in a second Test base.
class SingleLineCentring : public GdiTest, public testing::WithParamInterface<Centring> {};

// The white text cell on an untouched (coloured) canvas shows exactly where the line was put.
TEST_P(SingleLineCentring, TheCellSitsInTheMiddleOfTheRectangle) {
    const RECT area = GetParam().rect;
    const char* text = "Bitte warten ...";
    const LONG w = width_of(text);
    const int lh = line_height();
    Canvas canvas(300, 100);
    ScopedDc dc(canvas);
    RECT r = area;
    int result = DrawTextA(dc, text, -1, &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    // Division truncates toward zero, which matters when the text is larger than the rectangle.
    // For a 101 pixel text in the 40 pixel wide case, (40 - 101) / 2 is -30, so left is 120 - 30 =
    // 90. Rounding down would give 89 and shift the expected cell by one pixel.
    const LONG left = area.left + (area.right - area.left - w) / 2;
    const LONG top = area.top + (area.bottom - area.top - lh) / 2;
    // With DT_VCENTER the result reaches from the rectangle's top to the bottom of the line, not
    // just the line's height. With 15 pixel lines, odd_sizes has top = 20 + (41 - 15) / 2 = 33 and
    // the result 28.
    EXPECT_EQ(result, top - area.top + lh);
    // An empty white cell would pass the grey check as well, so at least one dark pixel is
    // required as proof that letters were drawn.
    bool ink = false;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            bool in_cell = x >= left && x < left + w && y >= top && y < top + lh;
            bool in_rect = x >= area.left && x < area.right && y >= area.top && y < area.bottom;
            uint32_t p = canvas.at(x, y);
            // Only the overlap of cell and rectangle may change. Text that sticks out of the
            // rectangle is clipped, and the part of the rectangle beside the cell is not filled.
            if (!(in_cell && in_rect)) {
                ASSERT_EQ(p, UNTOUCHED) << x << "," << y;
                continue;
            }
            ASSERT_TRUE(grey(p)) << std::hex << p << " at " << std::dec << x << "," << y;
            ink = ink || (p & 0xFF) < 0x80;
        }
    EXPECT_TRUE(ink);
}

// The narrow and the low rectangle make the centring offsets negative. The last one has its corner
// off the canvas, so the line is placed from coordinates that have no pixels.
INSTANTIATE_TEST_SUITE_P(Rectangles, SingleLineCentring,
                         testing::Values(Centring{"client", {0, 0, 300, 100}}, Centring{"odd_sizes", {10, 20, 211, 61}},
                                         Centring{"narrower_than_the_text", {120, 30, 160, 70}},
                                         Centring{"lower_than_a_line", {0, 40, 300, 46}},
                                         Centring{"partly_outside", {-200, -30, 150, 60}}),
                         [](const testing::TestParamInfo<Centring>& info) { return std::string(info.param.name); });

struct Measure {
    const char* name;
    const char* text;
    UINT format;
    int lines;
    const char* widest;  // the widest line, measured on its own
};

class Measuring : public GdiTest, public testing::WithParamInterface<Measure> {};

TEST_P(Measuring, CalcRectGivesLinesTimesLineHeightAndTheWidestLine) {
    const Measure& m = GetParam();
    Canvas canvas(20, 20);
    ScopedDc dc(canvas);
    // Left and top are not 0, so a result that forgets to add them is noticed. The width of 80
    // decides where the wrapping cases break, and the height of 1 must be replaced by the measured
    // one.
    RECT r{3, 4, 83, 5};
    int height = DrawTextA(dc, m.text, -1, &r, m.format | DT_CALCRECT);
    EXPECT_EQ(height, m.lines * line_height());
    EXPECT_EQ(r.left, 3);
    EXPECT_EQ(r.top, 4);
    EXPECT_EQ(r.bottom, 4 + m.lines * line_height());
    EXPECT_EQ(r.right, 3 + width_of(m.widest));
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED) << "measuring draws nothing";
}

// A line feed ends a line, and what follows the last one counts only if it is not empty: "ab\n" is
// one line and "\n\n" two, yet empty text still measures one. The widest entry must hold for the
// font in use: in "ab\r\ncd", "ab" has to be at least as wide as "cd".
INSTANTIATE_TEST_SUITE_P(
    Texts, Measuring,
    testing::Values(Measure{"one_line", "abc", DT_NOPREFIX, 1, "abc"},
                    Measure{"two_lines", "a\nbcd", DT_NOPREFIX, 2, "bcd"},
                    Measure{"final_break_adds_no_line", "ab\n", DT_NOPREFIX, 1, "ab"},
                    Measure{"empty_lines", "\n\n", DT_NOPREFIX, 2, ""}, Measure{"empty", "", DT_NOPREFIX, 1, ""},
                    Measure{"crlf", "ab\r\ncd", DT_NOPREFIX, 2, "ab"}, Measure{"cr", "ab\rcd", DT_NOPREFIX, 2, "ab"},
                    Measure{"single_line_ignores_breaks", "ab\ncd", DT_SINGLELINE | DT_NOPREFIX, 1, "abcd"},
                    Measure{"centred_single_line", "ab", DT_SINGLELINE | DT_VCENTER | DT_CENTER | DT_NOPREFIX, 1, "ab"},
                    Measure{"read_out", " +0.0000   \nDrehen[A/S]\n -1.2345   \nKippen[Bild]\n +0.0010   ",
                            READ_OUT_FLAGS, 5, "Drehen[A/S]"},
                    Measure{"word_wider_than_rectangle", "Donaudampfschifffahrtsgesellschaft",
                            DT_WORDBREAK | DT_NOPREFIX, 1, "Donaudampfschifffahrtsgesellschaft"},
                    Measure{"wrapped", "Kippen Kippen", DT_WORDBREAK | DT_NOPREFIX, 2, "Kippen"}),
    [](const testing::TestParamInfo<Measure>& info) { return std::string(info.param.name); });

TEST_F(GdiTest, WordBreakWrapsAtBlanksWhereTheNextWordWouldPassTheEdge) {
    const int lh = line_height();
    int height = 0;
    // The exact width of two words is the boundary: at this width they share a line, one pixel
    // less separates them. Three lines then also need "bbb ccc" to be wider than two - 1, or those
    // words would share the second line.
    const LONG two = width_of("aaa bbb");
    RECT r = measure("aaa bbb ccc", DT_WORDBREAK | DT_NOPREFIX, two, &height);
    EXPECT_EQ(height, 2 * lh) << "\"aaa bbb\" fits exactly";
    EXPECT_EQ(r.right, two);
    measure("aaa bbb ccc", DT_WORDBREAK | DT_NOPREFIX, two - 1, &height);
    EXPECT_EQ(height, 3 * lh);
    // The blanks at a break belong to neither line.
    r = measure("aaa    bbb", DT_WORDBREAK | DT_NOPREFIX, width_of("aaa "), &height);
    EXPECT_EQ(height, 2 * lh);
    EXPECT_EQ(r.right, std::max(width_of("aaa"), width_of("bbb")));
    // Leading blanks of a line and trailing blanks before its line feed stay.
    r = measure("  aaa   \nb", DT_WORDBREAK | DT_NOPREFIX, 1000, &height);
    EXPECT_EQ(height, 2 * lh);
    EXPECT_EQ(r.right, width_of("  aaa   "));
    // Without DT_WORDBREAK nothing wraps.
    measure("aaa bbb ccc", DT_NOPREFIX, 5, &height);
    EXPECT_EQ(height, lh);
}

struct Containment {
    const char* name;
    // Owns its text because some cases are built by read_out at run time; a pointer into that
    // temporary string would dangle by the time the test runs.
    std::string text;
    RECT rect;
    UINT format;
};

class TextStaysInside : public GdiTest, public testing::WithParamInterface<Containment> {};

TEST_P(TextStaysInside, NoPixelOutsideTheRectangleChanges) {
    const Containment& c = GetParam();
    Canvas canvas(140, 140);
    ScopedDc dc(canvas);
    RECT r = c.rect;
    EXPECT_GT(DrawTextA(dc, c.text.c_str(), int(c.text.size()), &r, c.format), 0);
    // Without this a call that draws nothing would pass, since the loop alone only forbids changes
    // outside the rectangle.
    bool changed = false;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            bool inside = x >= c.rect.left && x < c.rect.right && y >= c.rect.top && y < c.rect.bottom;
            if (!inside) {
                ASSERT_EQ(canvas.at(x, y), UNTOUCHED) << x << "," << y;
            }
            changed = changed || canvas.at(x, y) != UNTOUCHED;
        }
    EXPECT_TRUE(changed);
}

// The cases overflow in different directions: eleven lines in 40 pixels run past the bottom, while
// the centred single line is wider than 40 pixels and passes both the left and the right edge.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextStaysInside,
    testing::Values(Containment{"read_out", read_out(0, -1.2345, 12.5), {0, 0, 80, 80}, READ_OUT_FLAGS},
                    Containment{"read_out_offset", read_out(-0.25, 0, 0), {30, 40, 110, 120}, READ_OUT_FLAGS},
                    Containment{"too_wide", "Donaudampfschifffahrtsgesellschaft", {20, 20, 60, 60}, READ_OUT_FLAGS},
                    Containment{"too_tall", "a\nb\nc\nd\ne\nf\ng\nh\ni\nj\nk", {10, 10, 50, 50}, DT_NOPREFIX},
                    Containment{"centred_single_line_too_wide",
                                "Bitte warten ... Bitte warten ...",
                                {50, 50, 90, 60},
                                DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX}),
    [](const testing::TestParamInfo<Containment>& info) { return std::string(info.param.name); });

struct Overdraw {
    const char* name;
    const char* old_text;
    const char* new_text;
};

class TextOverText : public GdiTest, public testing::WithParamInterface<Overdraw> {};

// Inside the new line's cell the old text leaves no trace; outside it nothing changes.
TEST_P(TextOverText, TheNewCellShowsOnlyTheNewText) {
    const Overdraw& o = GetParam();
    const RECT area{5, 5, 200, 40};
    // The canvases start alike, so each pixel of "both" has a reference: new_only inside the new
    // cell, old_only elsewhere. For narrower_value the cell of " -0.0001   " ends before that of "
    // +12.5000   ", and the strip between them must still show the old text.
    Canvas old_only(210, 50, WHITE), both(210, 50, WHITE), new_only(210, 50, WHITE);
    auto draw = [&](Canvas& c, const char* text) {
        ScopedDc dc(c);
        RECT r = area;
        DrawTextA(dc, text, -1, &r, DT_SINGLELINE | DT_NOPREFIX);
    };
    draw(old_only, o.old_text);
    draw(both, o.old_text);
    draw(both, o.new_text);
    draw(new_only, o.new_text);
    // The cell spans the full advance width and line height, including blanks and the space around
    // the letters, not just the inked pixels.
    const LONG right = area.left + width_of(o.new_text), bottom = area.top + line_height();
    for (int y = 0; y < both.height(); ++y)
        for (int x = 0; x < both.width(); ++x) {
            bool in_cell = x >= area.left && x < right && y >= area.top && y < bottom;
            ASSERT_EQ(both.at(x, y), in_cell ? new_only.at(x, y) : old_only.at(x, y)) << x << "," << y;
        }
}

INSTANTIATE_TEST_SUITE_P(Pairs, TextOverText,
                         testing::Values(Overdraw{"digits", "8888", "1111"}, Overdraw{"words", "Kippen", "Drehen"},
                                         Overdraw{"narrower_value", " +12.5000   ", " -0.0001   "},
                                         Overdraw{"wider_value", " -0.0001   ", " +12.5000   "}),
                         [](const testing::TestParamInfo<Overdraw>& info) { return std::string(info.param.name); });

// After a key press the read-out is drawn over the old one: the corner square must look as
// if it had been filled afresh first.
TEST_F(GdiTest, ANewReadOutReplacesTheOldOneCompletely) {
    // The steps change signs and last digits. Lines are centred, so a sign of another width moves
    // the line sideways, and the blanks in READ_OUT_FORMAT must make the new cell wide enough to
    // cover the old ink.
    struct {
        double from[3], to[3];
    } steps[] = {{{0, 0, 0}, {0, 0.0123, -0.0456}},
                 {{0, 0.0123, -0.0456}, {0, -0.0789, 0}},
                 {{0.5, -2.25, 1}, {0.5, -2.2501, 1.0001}}};
    for (auto& s : steps) {
        Canvas shown(100, 100), fresh(100, 100);
        RECT square{0, 0, 80, 80};
        std::string old_text = read_out(s.from[0], s.from[1], s.from[2]);
        std::string new_text = read_out(s.to[0], s.to[1], s.to[2]);
        {
            ScopedDc dc(shown);
            // Win32 accepts a system colour index plus one in place of a brush handle; the one
            // keeps index 0 from looking like a null handle. Nothing is created, so nothing has to
            // be deleted.
            FillRect(dc, &square, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1)));
            RECT r = square;
            DrawTextA(dc, old_text.c_str(), int(old_text.size()), &r, READ_OUT_FLAGS);
            // DrawTextA takes a rectangle it may write to, so it is set again to keep the second
            // call independent of the first.
            r = square;
            DrawTextA(dc, new_text.c_str(), int(new_text.size()), &r, READ_OUT_FLAGS);
        }
        {
            ScopedDc dc(fresh);
            FillRect(dc, &square, reinterpret_cast<HBRUSH>(uintptr_t(COLOR_WINDOW + 1)));
            RECT r = square;
            DrawTextA(dc, new_text.c_str(), int(new_text.size()), &r, READ_OUT_FLAGS);
        }
        // Compares the whole canvas, so a stray pixel outside the square fails too.
        EXPECT_EQ(shown.window.framebuffer, fresh.window.framebuffer) << old_text << " -> " << new_text;
    }
}

TEST_F(GdiTest, GlyphsBlendBetweenBlackTextAndWhiteBackground) {
    Canvas canvas(120, 30);
    ScopedDc dc(canvas);
    RECT r{0, 0, 120, 30};
    DrawTextA(dc, "Kippen[Bild] 0.5", -1, &r, DT_SINGLELINE | DT_NOPREFIX);
    // The loop below reads the full width without a bounds check in at(), so the text must stay
    // within the canvas's 120 pixels; a larger x would read from the next row.
    const LONG w = width_of("Kippen[Bild] 0.5");
    bool full = false, partial = false;
    for (int y = 0; y < line_height(); ++y)
        for (int x = 0; x < w; ++x) {
            uint32_t p = canvas.at(x, y);
            uint32_t red = p >> 16, green = (p >> 8) & 0xFF, blue = p & 0xFF;
            ASSERT_TRUE(red == green && green == blue) << "each channel is the same mix of text and background";
            full = full || red == 0;
            partial = partial || (red > 0 && red < 255);
        }
    EXPECT_TRUE(full);
    EXPECT_TRUE(partial) << "anti-aliased edges";
}

TEST_F(GdiTest, TextIsClippedToThePaintContext) {
    Canvas canvas(200, 40);
    // Marks the left 15 pixels as needing paint by setting the record directly. BeginPaint limits
    // its context to that area, while the text rectangle covers the whole canvas, so only the
    // context can stop the text at x = 15.
    canvas.window.has_invalid = true;
    canvas.window.invalid = RECT{0, 0, 15, 40};
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(canvas.hwnd(), &ps);
    ASSERT_NE(dc, nullptr);
    RECT r{0, 0, 200, 40};
    EXPECT_GT(DrawTextA(dc, "Bitte warten ...", -1, &r, DT_SINGLELINE | DT_NOPREFIX), 0);
    EndPaint(canvas.hwnd(), &ps);
    bool changed = false;
    for (int y = 0; y < canvas.height(); ++y)
        for (int x = 0; x < canvas.width(); ++x) {
            if (x >= 15) {
                ASSERT_EQ(canvas.at(x, y), UNTOUCHED) << x << "," << y;
            }
            changed = changed || canvas.at(x, y) != UNTOUCHED;
        }
    EXPECT_TRUE(changed);
}

TEST_F(GdiTest, PrefixCharactersAreRemovedUnlessNoPrefix) {
    auto frame = [](const char* text, UINT format) {
        Canvas canvas(100, 20);
        ScopedDc dc(canvas);
        RECT r{0, 0, 100, 20};
        DrawTextA(dc, text, -1, &r, format | DT_SINGLELINE);
        return canvas.window.framebuffer;
    };
    // Equal framebuffers mean the '&' is dropped without a trace: no underline appears beneath the
    // K either. A doubled '&' leaves one.
    EXPECT_EQ(frame("&Kippen", 0), frame("Kippen", DT_NOPREFIX));
    EXPECT_EQ(frame("A&&B", 0), frame("A&B", DT_NOPREFIX));
    EXPECT_GT(width_of("&Kippen"), width_of("Kippen")) << "DT_NOPREFIX shows the '&'";
}

TEST_F(GdiTest, TextIsUtf8AndCountedInBytes) {
    ASSERT_TRUE(platform_font_ready());
    // Two bytes form the single character U+00B0, which adds one advance. The sum also shows that
    // no kerning is applied between neighbours.
    EXPECT_EQ(width_of("a\xC2\xB0"), width_of("a") + platform_font_glyph(0xB0).advance);
    EXPECT_EQ(width_of("\xB0"), platform_font_glyph(0xFFFD).advance) << "a stray byte shows as a replacement";
    // These are the first two bytes of a three-byte sequence. Each one gives its own replacement
    // character, hence twice the advance.
    EXPECT_EQ(width_of("\xE2\x82"), 2 * platform_font_glyph(0xFFFD).advance) << "a cut sequence";
    Canvas canvas(1, 1);
    ScopedDc dc(canvas);
    RECT r{0, 0, 500, 0};
    DrawTextA(dc, "abcdef", 3, &r, DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
    EXPECT_EQ(r.right, width_of("abc"));
}

// A font of another size draws the same face at that size: measured and drawn with its own
// metrics and glyphs; the default size is CreateFontA's 0 and the size of a fresh context.
TEST_F(GdiTest, AFontOfAnotherSizeDrawsTheFaceAtThatSize) {
    ASSERT_TRUE(platform_font_ready());
    struct Case {
        // The sign makes no difference to the size: -8 draws at 8 pixels and 9 at 9. Zero selects
        // the default.
        int height;
        int pixels;  // the size it draws at
    } cases[] = {{0, FONT_PIXEL_SIZE}, {-FONT_PIXEL_SIZE, FONT_PIXEL_SIZE}, {-8, 8}, {9, 9}, {-24, 24}};
    const char* text = "Seite 4 von 13";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.height);
        Canvas canvas(300, 60);
        ScopedDc dc(canvas);
        HFONT font = CreateFontA(c.height, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr);
        ASSERT_NE(font, nullptr);
        // The previous font is kept because it has to be selected again before the new one can be
        // deleted: DeleteObject refuses while the context still uses it.
        HGDIOBJ before = SelectObject(dc, font);
        ASSERT_NE(before, nullptr);
        RECT r{0, 0, 300, 0};
        EXPECT_EQ(DrawTextA(dc, text, -1, &r, DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT),
                  platform_font_metrics(c.pixels).line_height);
        LONG width = 0;
        // The cast keeps a byte above 0x7F from becoming negative where char is signed. One byte
        // per glyph is right only because this text is ASCII.
        for (const char* t = text; *t; ++t) width += platform_font_glyph((unsigned char)*t, c.pixels).advance;
        EXPECT_EQ(r.right, width);
        EXPECT_FALSE(DeleteObject(font)) << "a font still selected stays";
        EXPECT_EQ(SelectObject(dc, before), (HGDIOBJ)font);
        EXPECT_TRUE(DeleteObject(font));
        RECT plain{0, 0, 300, 0};
        DrawTextA(dc, text, -1, &plain, DT_SINGLELINE | DT_NOPREFIX | DT_CALCRECT);
        EXPECT_EQ(plain.right, width_of(text)) << "the default size again";
    }
    EXPECT_LT(platform_font_metrics(8).line_height, platform_font_metrics().line_height);
    EXPECT_GT(platform_font_metrics(24).line_height, platform_font_metrics().line_height);
    EXPECT_EQ(CreateFontA(-1000, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr), nullptr) << "beyond the sizes drawn";
}

TEST_F(GdiTest, DrawTextWithBadArgumentsFails) {
    Canvas canvas(40, 40);
    ScopedDc dc(canvas);
    RECT r{0, 0, 40, 40};
    EXPECT_EQ(DrawTextA(nullptr, "a", -1, &r, 0), 0);
    EXPECT_EQ(DrawTextA(dc, nullptr, -1, &r, 0), 0);
    EXPECT_EQ(DrawTextA(dc, "a", -1, nullptr, 0), 0);
    // Of the negative counts, -1 stands for zero-terminated text; -2 is refused.
    EXPECT_EQ(DrawTextA(dc, "a", -2, &r, 0), 0);
    RECT inverted{40, 40, 0, 0};
    EXPECT_GT(DrawTextA(dc, "a b c", -1, &inverted, DT_WORDBREAK | DT_CENTER), 0) << "an empty rectangle";
    // Must come before the extreme rectangles, which cover the canvas and may draw on it. Here
    // neither the refused calls nor the inverted rectangle may have left a pixel.
    for (uint32_t p : canvas.window.framebuffer) ASSERT_EQ(p, UNTOUCHED);
    // The widest rectangles there are: positions are computed without overflow.
    RECT extreme{INT32_MIN, INT32_MIN, INT32_MAX, INT32_MAX};
    EXPECT_EQ(DrawTextA(dc, "a\nb", -1, &extreme, DT_CENTER | DT_WORDBREAK), 2 * line_height());
    // The extreme height is 4294967295, more than 32 signed bits hold. With 15 pixel lines the
    // centred result would be 2147483640 + 15, past INT_MAX, so only its sign is checked.
    EXPECT_GT(DrawTextA(dc, "ab", -1, &extreme, DT_CENTER | DT_VCENTER | DT_SINGLELINE), 0);
}

}  // namespace
