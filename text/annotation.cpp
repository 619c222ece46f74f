// The file-name protocol. Names written here carry the UTF-8 degree sign (C2 B0); the
// patterns also accept the single byte B0 of names made on single-byte systems.
#include "annotation.h"

#include <clocale>
#include <cstdlib>
#include <locale.h>

#include "../report/verify.h"

const char* const ANNOTATION_FORMAT = " (drehen um %.4f\xC2\xB0 und kippen um %.4f\xC2\xB0)";
const char* const EXTENSION_PATTERN = "{<>}.{w++$}";
const char* const ANNOTATION_PATTERN = " (drehen um {d++}\xC2{??}\xB0 und kippen um {d++}\xC2{??}\xB0)";
const char* const ROTATION_PATTERN = "drehen um {<d++>}\xC2{??}\xB0";
const char* const TILT_PATTERN = "kippen um {<d++>}\xC2{??}\xB0";
const char* const RENDERED_SUFFIX = " (gedreht)";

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

String own_name(const String& name) { return String::literal(name.text + own_name_start(name)); }

// The folder part of name followed by a new own name; the new own name is released.
String with_folder(const String& name, String own) {
    String folder = String::literal(name.text, own_name_start(name));
    String result = String::concat_pair(folder, own);
    own.release();
    return result;
}

double angle_of(const String& name, const char* pattern) {
    String text = own_name(name).extract(pattern);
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

bool can_annotate(const String& name) {
    return name.find(EXTENSION_PATTERN, 0) >= 0;
}

bool is_annotated(const String& name) {
    return name.find(ANNOTATION_PATTERN, own_name_start(name)) >= 0;
}

double rotation_of(const String& name) {
    return angle_of(name, ROTATION_PATTERN);
}

double tilt_of(const String& name) {
    return angle_of(name, TILT_PATTERN);
}

String output_name(const String& name) {
    return with_folder(name, own_name(name).replace(ANNOTATION_PATTERN, RENDERED_SUFFIX));
}

String plain_name(const String& name) {
    return with_folder(name, own_name(name).replace(ANNOTATION_PATTERN, ""));
}
