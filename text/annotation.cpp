// The file-name protocol. Names written here carry the UTF-8 degree sign (C2 B0); the
// patterns also accept the single byte B0 of names made on single-byte systems.
#include "annotation.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "../report/verify.h"

const char* const ANNOTATION_FORMAT = " (drehen um %.4f\xC2\xB0 und kippen um %.4f\xC2\xB0)";
static const char* const EXTENSION_PATTERN = "{<>}.{w++$}";
static const char* const ANNOTATION_PATTERN = " (drehen um {d++}\xC2{??}\xB0 und kippen um {d++}\xC2{??}\xB0)";
static const char* const ROTATION_PATTERN = "drehen um {<d++>}\xC2{??}\xB0";
static const char* const TILT_PATTERN = "kippen um {<d++>}\xC2{??}\xB0";
static const char* const RENDERED_SUFFIX = " (gedreht)";

namespace {

// Angles are written and read with '.' whatever locale the user has chosen.
locale_t c_locale() {
    static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    verify(locale != locale_t(0));
    return locale;
}

// Where the file's own name begins: after the last '/'. The annotation is looked for there
// only, so a folder whose name carries one neither skips the review of its pictures nor
// sends their output into another folder.
int own_name_start(const String& name) {
    int start = name.size();
    while (start > 0 && name.text[start - 1] != '/') --start;
    return start;
}

double angle_in(const String& annotation, const char* pattern) {
    String text = annotation.extract(pattern);
    double angle = strtod_l(text.text, nullptr, c_locale());
    text.release();
    return angle;
}

}  // namespace

String annotated_name(const String& name, double rotation, double tilt) {
    locale_t previous = uselocale(c_locale());
    String annotation = String::format(ANNOTATION_FORMAT, rotation, tilt);
    uselocale(previous);
    String result = name.replace(EXTENSION_PATTERN, annotation.text);
    annotation.release();
    return result;
}

bool can_annotate(const String& name) { return name.find(EXTENSION_PATTERN, 0) >= 0; }

void NameParts::release() {
    plain.release();
    output.release();
}

NameParts parse_name(const String& name) {
    NameParts parts;
    const MatchRegion region = name.find_region(ANNOTATION_PATTERN, own_name_start(name));
    if (!region.found) {
        parts.plain = name.share();
        parts.output = name.share();
        return parts;
    }
    const int at = region.start;
    const int end = region.end;
    parts.annotation_start = at;
    parts.annotation_end = end;
    // The angles from the annotation's own text, cut off from the rest of the name.
    String annotation = String::literal(name.text + at, end - at).clone();
    parts.rotation = angle_in(annotation, ROTATION_PATTERN);
    parts.tilt = angle_in(annotation, TILT_PATTERN);
    annotation.release();
    const String before = String::literal(name.text, at);
    const String after = String::literal(name.text + end, name.size() - end);
    const String suffix = String::literal(RENDERED_SUFFIX);
    parts.plain = String::concat_pair(before, after);
    parts.output = String::concat(3, &before, &suffix, &after);
    return parts;
}

bool is_annotated(const String& name) {
    NameParts parts = parse_name(name);
    const bool annotated = parts.annotated();
    parts.release();
    return annotated;
}

double rotation_of(const String& name) {
    NameParts parts = parse_name(name);
    const double rotation = parts.rotation;
    parts.release();
    return rotation;
}

double tilt_of(const String& name) {
    NameParts parts = parse_name(name);
    const double tilt = parts.tilt;
    parts.release();
    return tilt;
}

String output_name(const String& name) {
    NameParts parts = parse_name(name);
    String output = parts.output;
    parts.output = String{};
    parts.release();
    return output;
}

String plain_name(const String& name) {
    NameParts parts = parse_name(name);
    String plain = parts.plain;
    parts.plain = String{};
    parts.release();
    return plain;
}
