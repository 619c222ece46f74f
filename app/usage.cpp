// What `zeilgrad --help` prints: the call, the formats, the options, the keys and mouse
// actions of the review (the help panel's own list), the settings of Zeilgrad.ini and where
// this build keeps that file. Each part is a table: a new option or setting is one more line.

#include "zeilgrad.h"

#include "help.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Line {
    const char* name;
    const char* text;
};

const Line OPTIONS[] = {
    {"--help", "diese Hilfe zeigen (nur als erstes Argument; eine Datei dieses Namens als ./--help)"},
    {"--auto", "Bilder mit sicherem Vorschlag ohne Fenster gerade richten; mehr mit zeilgrad --auto --help"},
};

const Line SETTINGS[] = {
    {"[Calibration] Tilt=GRAD",
     "Kippung des Scanners in Grad, -45 bis 45 (Punkt oder Komma), auf jedes Bild angewandt; "
     "beim ersten Start mit 0 angelegt"},
    {"[Review] Proposal=1",
     "jedes Bild beim Winkelvorschlag \xC3\xB6"
     "ffnen statt bei 0 / 0 (Vorgabe 0)"},
};

// Bytes of a UTF-8 text that are not continuation bytes: its width in a terminal's columns for
// the texts here.
int columns(const char* text) {
    int n = 0;
    for (const char* c = text; *c != 0; ++c) n += ((unsigned char)*c & 0xC0) != 0x80;
    return n;
}

void print_table(const Line* lines, int count) {
    int width = 0;
    for (int i = 0; i < count; ++i)
        if (columns(lines[i].name) > width) width = columns(lines[i].name);
    for (int i = 0; i < count; ++i)
        printf("  %s%*s  %s\n", lines[i].name, width - columns(lines[i].name), "", lines[i].text);
}

}  // namespace

int print_usage(SettingsPlace place) {
    printf(
        "Aufruf: zeilgrad [DATEI|ORDNER ...]\n"
        "       zeilgrad --help\n"
        "       zeilgrad --auto [OPTIONEN] PFAD ...\n\n"
        "Zeilgrad richtet gescannte Bilder gerade: jedes Bild wird mit zwei dreifach vergr\xC3\xB6\xC3\x9F"
        "erten Streifen\n"
        "gezeigt; Drehung, Kippung und Mittelpunkt kommen mit Eingabe in den Dateinamen, danach\n"
        "wird jedes best\xC3\xA4tigte Bild in voller Aufl\xC3\xB6sung als \xE2\x80\x9EName (gedreht)\xE2\x80\x9C "
        "daneben geschrieben.\n"
        "Ein Ordner bringt seine Bilder (ohne Unterordner), nach Namen geordnet. Eine Datei, die Zeilgrad\n"
        "nicht lesen kann, zeigt es mit dem Grund an ihrer Stelle und l\xC3\xA4sst sie, wie sie ist.\n"
        "Ohne Datei registriert sich Zeilgrad beim Dateimanager (\xE2\x80\x9E\xC3\x96"
        "ffnen mit\xE2\x80\x9C).\n\n"
        "Formate (am Inhalt erkannt): BMP, PNG, TIFF, JPEG, PNM (PBM, PGM, PPM).\n\n");

    printf("Optionen:\n");
    print_table(OPTIONS, (int)(sizeof OPTIONS / sizeof OPTIONS[0]));

    printf("\nTasten und Maus:\n");
    const int key_count = help_key_count();
    Line* keys = (Line*)calloc((size_t)key_count, sizeof(Line));
    if (keys != nullptr) {
        for (int i = 0; i < key_count; ++i) help_key(i, &keys[i].name, &keys[i].text);
        print_table(keys, key_count);
        free(keys);
    }

    printf("\nEinstellungen in Zeilgrad.ini:\n");
    print_table(SETTINGS, (int)(sizeof SETTINGS / sizeof SETTINGS[0]));
    if (place == SettingsPlace::USER_FOLDER)
        printf(
            "\nDieses installierte Programm liest Zeilgrad.ini nur aus $XDG_CONFIG_HOME/zeilgrad/\n"
            "(ohne XDG_CONFIG_HOME: ~/.config/zeilgrad/), auch f\xC3\xBCr root.\n");
    else
        printf(
            "\nDieses Programm liest Zeilgrad.ini neben sich, wo die Datei ist oder angelegt werden kann,\n"
            "sonst aus $XDG_CONFIG_HOME/zeilgrad/ (ohne XDG_CONFIG_HOME: ~/.config/zeilgrad/);\n"
            "[Review] auch dort, wo die Datei neben dem Programm es nicht angibt.\n");
    return fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1;
}
