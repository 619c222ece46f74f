// What `zeilgrad --help` prints: every key of the help panel, every setting, the formats and
// where the build at hand keeps Zeilgrad.ini; it starts nothing and registers nothing.

#include "harness.h"

#include "app/help.h"

#include <fcntl.h>

using namespace harness;

namespace {

// Standard output of print_usage(place), and its result.
std::string usage_of(SettingsPlace place, int* result, const TempDir& dir) {
    fflush(stdout);
    const int saved = dup(1);
    const std::string path = dir.file("usage");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
    *result = print_usage(place);
    fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

TEST(Usage, NamesEveryKeyEverySettingTheFormatsAndThePlaceOfTheSettings) {
    TempDir dir;
    struct Case {
        SettingsPlace place;
        const char* says;
    } cases[] = {
        {SettingsPlace::BESIDE_PROGRAM, "liest Zeilgrad.ini neben sich"},
        {SettingsPlace::USER_FOLDER, "liest Zeilgrad.ini nur aus $XDG_CONFIG_HOME/zeilgrad/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        int result = -1;
        const std::string text = usage_of(c.place, &result, dir);
        EXPECT_EQ(result, 0);
        EXPECT_NE(text.find("Aufruf: zeilgrad [DATEI|ORDNER ...]"), std::string::npos) << text;
        EXPECT_NE(text.find("BMP, PNG, TIFF, JPEG, PNM (PBM, PGM, PPM)"), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        for (const char* setting : {"[Calibration] Tilt=", "[Review] Proposal=1"})
            EXPECT_NE(text.find(setting), std::string::npos) << setting;
        ASSERT_GT(help_key_count(), 0);
        for (int i = 0; i < help_key_count(); ++i) {
            const char *key = nullptr, *action = nullptr;
            help_key(i, &key, &action);
            // The key, then its action on the same line.
            const size_t at = text.find(std::string("  ") + key + " ");
            ASSERT_NE(at, std::string::npos) << key;
            EXPECT_EQ(text.find(action, at), text.find_first_not_of(' ', at + 2 + strlen(key))) << key;
        }
    }
}

// As the first argument it prints and ends: no registration, no window, no settings read.
TEST(Usage, AsTheFirstArgumentItOnlyPrints) {
    TempDir dir;
    in_child([&] {
        setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
        headless::use();
        headless::reset();
        static char name[] = "zeilgrad", help[] = "--help", file[] = "a.bmp";
        char* argv[] = {name, help, file, nullptr};
        fflush(stdout);
        const int saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
        const int result = zeilgrad_main(3, argv, SettingsPlace::USER_FOLDER);
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
        EXPECT_EQ(result, 0);
        EXPECT_EQ(headless::message_box_count(), 0);
        EXPECT_EQ(dir.names(), std::vector<std::string>{});
    });
}

}  // namespace
