// The file-name protocol: the angle annotation that carries rotation and tilt from the
// review to the renderer, the output name and the plain name.
#pragma once

#include "string.h"

extern const char* const ANNOTATION_FORMAT;

// A file name read once into the parts of the protocol. Every part comes from one match: the
// first annotation in the file's own name (after the last '/'); words outside it set nothing.
struct NameParts {
    int annotation_start = -1;  // byte offsets of the annotation in the name; -1 without one
    int annotation_end = -1;
    double rotation = 0;  // degrees, read from inside the annotation; 0 without one
    double tilt = 0;
    String plain{};   // the annotation removed; owned (the name itself without an annotation)
    String output{};  // the annotation exchanged for " (gedreht)"; owned (likewise)

    bool annotated() const { return annotation_start >= 0; }
    void release();
};
NameParts parse_name(const String& name);

// The name with the annotation of both angles inserted before its extension.
String annotated_name(const String& name, double rotation, double tilt);
// Whether the name can carry the annotation (annotating it changes it).
bool can_annotate(const String& name);
bool is_annotated(const String& name);
// Single parts of parse_name, for callers that need only one; 0 for a missing angle.
double rotation_of(const String& name);
double tilt_of(const String& name);
// The annotation exchanged for " (gedreht)".
String output_name(const String& name);
// The annotation removed.
String plain_name(const String& name);
