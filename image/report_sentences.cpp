#include "report_sentences.h"

const char* const NOT_A_PICTURE =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C ist kein Bild, das Zeilgrad lesen kann, oder ihr Inhalt ist besch\xC3\xA4"
    "digt.";
const char* const SHORT_PICTURE =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C ist k\xC3\xBCrzer, als ihr Kopf angibt: ein Teil des Bildes fehlt.";
const char* const SOURCE_CHANGED =
    "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C wurde w\xC3\xA4hrend der Arbeit von einem anderen Programm ver\xC3\xA4ndert "
    "(gek\xC3\xBCrzt oder verl\xC3\xA4ngert); sie beh\xC3\xA4lt ihren Namen.";
const char* const SOURCE_REPLACED = "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C wurde w\xC3\xA4hrend der Arbeit durch eine "
                                    "andere ersetzt; diese beh\xC3\xA4lt ihren Namen.";
