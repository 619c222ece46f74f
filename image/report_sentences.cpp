/*
 * Holds the German sentences of the failure report as UTF-8 bytes, each but UNTOUCHED with one %s
 * for the file name. The header must stay included: its extern declarations give these const
 * pointers the external linkage they would otherwise lack.
 */
#include "report_sentences.h"

// The split before "digt" ends the escape \xA4: a hex escape takes in every hex digit after it, so
// the d would be read as part of it.
const char* const NOT_A_PICTURE =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C ist kein Bild, das Zeilgrad lesen kann, oder ihr Inhalt ist besch\xC3\xA4"
    "digt.";
const char* const SHORT_PICTURE =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C ist k\xC3\xBCrzer, als ihr Kopf angibt: ein Teil des Bildes fehlt.";
const char* const TOO_LARGE_PICTURE =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C ist ein zu gro\xC3\x9F"
    "es Bild f\xC3\xBCr Zeilgrad.";
const char* const NOT_A_FILE =
    "\xE2\x80\x9E%s\xE2\x80\x9C ist keine gew\xC3\xB6hnliche Datei, sondern etwa eine Pipe oder ein Ger\xC3\xA4t.";
const char* const UNTOUCHED = "die Datei bleibt, wie sie ist.";
const char* const SOURCE_CHANGED =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C wurde w\xC3\xA4hrend der Arbeit von einem anderen Programm ver\xC3\xA4ndert "
    "(gek\xC3\xBCrzt oder verl\xC3\xA4ngert); sie beh\xC3\xA4lt ihren Namen.";
const char* const SOURCE_REPLACED =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C wurde w\xC3\xA4hrend der Arbeit durch eine "
    "andere ersetzt; diese beh\xC3\xA4lt ihren Namen.";
const char* const NO_ANNOTATION =
    "Der Name \xE2\x80\x9E%s\xE2\x80\x9C tr\xC3\xA4gt keine Winkelangabe, aus der Zeilgrad "
    "den Namen der gedrehten Kopie bilden k\xC3\xB6nnte.";
// Split before "berschreibt" for the same reason: b is a hex digit.
const char* const OUTPUT_IS_SOURCE =
    "Unter dem Namen der gedrehten Kopie \xE2\x80\x9E%s\xE2\x80\x9C steht die Quelldatei "
    "selbst (eine Verkn\xC3\xBCpfung); Zeilgrad \xC3\xBC"
    "berschreibt sie nicht.";
