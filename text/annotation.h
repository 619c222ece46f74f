// The file-name protocol: the angle annotation that carries rotation and tilt from the
// review to the renderer, the output name and the plain name.
#pragma once

#include "string.h"

extern const char* const ANNOTATION_FORMAT;
extern const char* const EXTENSION_PATTERN;
extern const char* const ANNOTATION_PATTERN;
extern const char* const ROTATION_PATTERN;
extern const char* const TILT_PATTERN;
extern const char* const RENDERED_SUFFIX;

// The name with the annotation of both angles inserted before its extension.
String annotated_name(const String& name, double rotation, double tilt);
// Whether the name can carry the annotation (annotating it changes it).
bool can_annotate(const String& name);
bool is_annotated(const String& name);
// Angles read back from an annotated name; 0 for a missing angle.
double rotation_of(const String& name);
double tilt_of(const String& name);
// The annotation exchanged for " (gedreht)".
String output_name(const String& name);
// The annotation removed.
String plain_name(const String& name);
