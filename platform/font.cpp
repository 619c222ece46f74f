// The default GUI font: "DejaVu Sans" (or whatever sans face fontconfig offers in its
// place) at FONT_PIXEL_SIZE pixels, loaded once per process, glyphs rendered anti-aliased
// by FreeType with hinting and kept for the life of the process.
#include "font.h"
#include "internal.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <dlfcn.h>
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unordered_map>

namespace {

// fontconfig and FreeType are loaded with the font, not linked: a process that draws no text
// (a quick render-only start) does not load them and the libraries they bring.
// clang-format off (one function a line; the formatter breaks these lists differently each pass)
#define ZG_FONTCONFIG_FUNCTIONS(X) \
    X(FcInit) \
    X(FcNameParse) \
    X(FcConfigSubstitute) \
    X(FcDefaultSubstitute) \
    X(FcFontMatch) \
    X(FcPatternDestroy) \
    X(FcPatternGetString) \
    X(FcPatternGetInteger)
#define ZG_FREETYPE_FUNCTIONS(X) \
    X(FT_Init_FreeType) \
    X(FT_New_Face) \
    X(FT_Set_Pixel_Sizes) \
    X(FT_Get_Char_Index) \
    X(FT_Load_Glyph) \
    X(FT_Render_Glyph)
// clang-format on

struct FontLibraries {
#define ZG_FONT_MEMBER(name) decltype(&::name) name = nullptr;
    ZG_FONTCONFIG_FUNCTIONS(ZG_FONT_MEMBER)
    ZG_FREETYPE_FUNCTIONS(ZG_FONT_MEMBER)
#undef ZG_FONT_MEMBER
};
FontLibraries libraries;

// Loads both libraries and the functions above; false, said on standard error, when one is missing.
bool load_font_libraries() {
    void* fontconfig = platform_open_library("libfontconfig.so.1");
    void* freetype = fontconfig ? platform_open_library("libfreetype.so.6") : nullptr;
    if (freetype == nullptr) return false;
    bool complete = true;
#define ZG_FONT_LOOKUP_IN(library, name) \
    libraries.name = reinterpret_cast<decltype(libraries.name)>(dlsym(library, #name)); \
    if (libraries.name == nullptr && complete) { \
        fprintf(stderr, "Zeilgrad: der Schriftbibliothek fehlt die Funktion %s.\n", #name); \
        fflush(stderr); \
        complete = false; \
    }
#define ZG_FONTCONFIG_LOOKUP(name) ZG_FONT_LOOKUP_IN(fontconfig, name)
#define ZG_FREETYPE_LOOKUP(name) ZG_FONT_LOOKUP_IN(freetype, name)
    ZG_FONTCONFIG_FUNCTIONS(ZG_FONTCONFIG_LOOKUP)
    ZG_FREETYPE_FUNCTIONS(ZG_FREETYPE_LOOKUP)
#undef ZG_FONTCONFIG_LOOKUP
#undef ZG_FREETYPE_LOOKUP
#undef ZG_FONT_LOOKUP_IN
    return complete;
}

struct Font {
    bool tried = false;
    bool ready = false;
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    FontMetrics metrics{0, 0};
    FontGlyph empty;
    // Node-based, so references handed out stay valid when the table grows. Keyed by size
    // and code point (size * CODE_POINTS + code point).
    std::unordered_map<uint64_t, FontGlyph> glyphs;
    std::unordered_map<int, FontMetrics> sized_metrics;  // sizes other than the nominal one
    int face_size = FONT_PIXEL_SIZE;                     // the size the face is set to now
    bool loading = false;  // platform_font_prepare's thread is loading it: join before use
    pthread_t loader{};
};

Font& font() {
    static Font* the_font = new Font;  // lives until exit, like the glyph references
    return *the_font;
}

// Asks fontconfig for the best match of the family, falling back through "sans-serif".
std::string find_font_file(int* index) {
    std::string found;
    if (!libraries.FcInit()) return found;
    for (const char* name : {"DejaVu Sans", "sans-serif"}) {
        FcPattern* pattern = libraries.FcNameParse(reinterpret_cast<const FcChar8*>(name));
        if (!pattern) continue;
        libraries.FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        libraries.FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        FcPattern* match = libraries.FcFontMatch(nullptr, pattern, &result);
        libraries.FcPatternDestroy(pattern);
        if (!match) continue;
        FcChar8* file = nullptr;
        int face_index = 0;
        if (libraries.FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
            if (libraries.FcPatternGetInteger(match, FC_INDEX, 0, &face_index) != FcResultMatch) face_index = 0;
            found = reinterpret_cast<const char*>(file);
            *index = face_index;
        }
        libraries.FcPatternDestroy(match);
        if (!found.empty()) break;
    }
    return found;
}

void load_font(Font& f) {
    f.tried = true;
    if (!load_font_libraries()) return;
    int index = 0;
    std::string file = find_font_file(&index);
    if (file.empty()) return;
    if (libraries.FT_Init_FreeType(&f.library) != 0) return;
    if (libraries.FT_New_Face(f.library, file.c_str(), index, &f.face) != 0) {
        f.face = nullptr;
        return;
    }
    if (libraries.FT_Set_Pixel_Sizes(f.face, 0, FONT_PIXEL_SIZE) != 0) return;
    // 26.6 fixed point; round the ascent up and the descent down so no ink leaves the line.
    const FT_Size_Metrics& m = f.face->size->metrics;
    int ascent = static_cast<int>((m.ascender + 63) >> 6);
    int descent = static_cast<int>((-m.descender + 63) >> 6);
    if (ascent <= 0 || descent < 0) return;
    f.metrics = FontMetrics{ascent, ascent + descent};
    f.ready = true;
}

// Sets the face to a size; false when FreeType refuses it.
bool set_size(Font& f, int pixel_size) {
    if (f.face_size == pixel_size) return true;
    if (libraries.FT_Set_Pixel_Sizes(f.face, 0, (FT_UInt)pixel_size) != 0) return false;
    f.face_size = pixel_size;
    return true;
}

// The metrics at a size as load_font works them out for the nominal one.
FontMetrics metrics_at(Font& f, int pixel_size) {
    if (!set_size(f, pixel_size)) return f.metrics;
    const FT_Size_Metrics& m = f.face->size->metrics;
    int ascent = static_cast<int>((m.ascender + 63) >> 6);
    int descent = static_cast<int>((-m.descender + 63) >> 6);
    if (ascent <= 0 || descent < 0) return f.metrics;
    return FontMetrics{ascent, ascent + descent};
}

FontGlyph render_glyph(Font& f, uint32_t code_point, int pixel_size) {
    FontGlyph g;
    if (!set_size(f, pixel_size)) return g;
    FT_UInt index = libraries.FT_Get_Char_Index(f.face, code_point);  // 0: the font's missing-glyph box
    if (libraries.FT_Load_Glyph(f.face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) != 0) return g;
    FT_GlyphSlot slot = f.face->glyph;
    // Hinted advances are whole pixels already; round anyway for fonts that are not hinted.
    g.advance = static_cast<int>((slot->advance.x + 32) >> 6);
    if (libraries.FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) return g;
    const FT_Bitmap& bitmap = slot->bitmap;
    if (bitmap.pixel_mode != FT_PIXEL_MODE_GRAY || bitmap.width == 0 || bitmap.rows == 0) return g;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = static_cast<int>(bitmap.width);
    g.rows = static_cast<int>(bitmap.rows);
    g.coverage.resize(static_cast<size_t>(g.width) * static_cast<size_t>(g.rows));
    for (int y = 0; y < g.rows; ++y) {
        const unsigned char* row = bitmap.buffer + static_cast<ptrdiff_t>(y) * bitmap.pitch;
        for (int x = 0; x < g.width; ++x) {
            unsigned level = row[x];
            // FreeType may use fewer than 256 grey levels; stretch to 0..255.
            if (bitmap.num_grays != 256 && bitmap.num_grays > 1)
                level = level * 255u / static_cast<unsigned>(bitmap.num_grays - 1);
            g.coverage[static_cast<size_t>(y) * g.width + x] = static_cast<uint8_t>(level);
        }
    }
    return g;
}

}  // namespace

// fontconfig loses a few bytes while it parses its configuration, once per process; leak
// checking in sanitizer builds would otherwise fail every program that draws text.
#if defined(__SANITIZE_ADDRESS__)
#define ZG_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZG_LEAK_CHECKED 1
#endif
#endif
#ifdef ZG_LEAK_CHECKED
// SDL's video start-up leaks the same way inside libdbus.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\nleak:libdbus-1.so\n"; }
#endif

namespace {

void* load_in_background(void* the_font) {
    load_font(*static_cast<Font*>(the_font));
    return nullptr;
}

// The thread's work is finished before anything reads the font, or before the process ends.
void await_font() {
    Font& f = font();
    if (!f.loading) return;
    pthread_join(f.loader, nullptr);
    f.loading = false;
}

}  // namespace

void platform_font_prepare() {
    Font& f = font();
    if (f.tried || f.loading) return;
    // Without a thread the font is loaded when it is first used, as it would be anyway.
    if (pthread_create(&f.loader, nullptr, load_in_background, &f) != 0) return;
    f.loading = true;
    atexit(await_font);
}

void platform_font_settle() { await_font(); }

bool platform_font_ready() {
    Font& f = font();
    await_font();
    if (!f.tried) load_font(f);
    return f.ready;
}

namespace {
int clamped_size(int pixel_size) {
    return pixel_size < FONT_SMALLEST_PIXEL_SIZE  ? FONT_SMALLEST_PIXEL_SIZE
           : pixel_size > FONT_LARGEST_PIXEL_SIZE ? FONT_LARGEST_PIXEL_SIZE
                                                  : pixel_size;
}
}  // namespace

FontMetrics platform_font_metrics(int pixel_size) {
    Font& f = font();
    if (!platform_font_ready()) return f.metrics;
    pixel_size = clamped_size(pixel_size);
    if (pixel_size == FONT_PIXEL_SIZE) return f.metrics;
    auto found = f.sized_metrics.find(pixel_size);
    if (found != f.sized_metrics.end()) return found->second;
    return f.sized_metrics.emplace(pixel_size, metrics_at(f, pixel_size)).first->second;
}

const FontGlyph& platform_font_glyph(uint32_t code_point, int pixel_size) {
    Font& f = font();
    if (!platform_font_ready()) return f.empty;
    pixel_size = clamped_size(pixel_size);
    const uint64_t key = (uint64_t)pixel_size * 0x110000u + (code_point < 0x110000u ? code_point : 0xFFFDu);
    auto found = f.glyphs.find(key);
    if (found != f.glyphs.end()) return found->second;
    return f.glyphs.emplace(key, render_glyph(f, code_point, pixel_size)).first->second;
}
