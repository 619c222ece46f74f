// Registration: the command text under ".bmp" and under the file class that ".bmp" names.

#include "harness.h"

#include <climits>

using namespace harness;

namespace {

// Reads the default value of a key. The marker "<missing>" keeps an absent key apart from one
// whose value is empty.
std::string query(const char* key) {
    char value[4096];
    LONG size = sizeof value;
    if (RegQueryValueA(HKEY_CLASSES_ROOT, key, value, &size) != ERROR_SUCCESS) return "<missing>";
    return value;
}

std::string program_path() {
    char path[PATH_MAX];
    // readlink does not terminate its result, so one byte is held back for the zero; on failure
    // the path becomes empty.
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    path[n < 0 ? 0 : n] = 0;
    return path;
}

// Runs the program with no argument but its name, which is what makes it register itself. The
// reset comes first, so message boxes are counted from this run.
int register_program() {
    headless::use();
    headless::reset();
    static char name[] = "zeilgrad";
    char* argv[] = {name, nullptr};
    return zeilgrad_main(1, argv);
}

class Registration : public ::testing::Test {
protected:
    // The threadsafe style runs a death test by starting the test program again, so this set-up is
    // repeated in that process too.
    void SetUp() override {
        ::testing::FLAGS_gtest_death_test_style = "threadsafe";
        // The user's desktop entry is written below this folder, under applications; pointing it
        // at the temporary folder keeps the real one of the account untouched.
        setenv("XDG_DATA_HOME", dir.path.c_str(), 1);
        // The default program is looked up in the test's folders only.
        setenv("XDG_CONFIG_HOME", (dir.path + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (dir.path + "/etc").c_str(), 1);
        // Installed entries are looked for below this folder; AnInstalledEntryIsUsedAndNamed puts
        // its own there.
        setenv("XDG_DATA_DIRS", (dir.path + "/system").c_str(), 1);
    }
    TempDir dir;
};

TEST_F(Registration, WritesTheVerbUnderTheClassThatBmpNames) {
    // The 13 is the length of the class name without its closing zero.
    ASSERT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, ".bmp", REG_SZ, "Paint.Picture", 13), ERROR_SUCCESS);
    EXPECT_EQ(register_program(), 0);
    std::string command = "\"" + program_path() + "\" %1";
    EXPECT_EQ(query(".bmp\\shell\\Zeilgrad\\command"), command);
    EXPECT_EQ(query("Paint.Picture\\shell\\Zeilgrad\\command"), command);
    EXPECT_EQ(headless::message_box_count(), 1);
    EXPECT_EQ(headless::last_message_box_caption(), "Zeilgrad");
    EXPECT_EQ(headless::last_message_box_text(),
              "Die Registrierung unter den Endungen .BMP, .PNG, .TIF, .TIFF, .JPG, .JPEG, .PNM, .PBM, .PGM und .PPM "
              "war erfolgreich.\n\n"
              "Zum Drehen f\xC3\xBChren Sie den Befehl \"Zeilgrad\" im Kontextmen\xC3\xBC aus.");
    // With no installed entry to be found, one is written for the user.
    EXPECT_TRUE(harness::exists(dir.file("applications/zeilgrad-zeilgrad.desktop")));
}

// Installed with a desktop entry of its own (by its path, or by its name on PATH), the program
// is offered through that entry: none is written for the user, and the message says so.
TEST_F(Registration, AnInstalledEntryIsUsedAndNamed) {
    // The program's path is split at its last slash: the name serves for the second case and for
    // the entry's file name, the folder for PATH.
    const std::string program = program_path();
    const std::string name = program.substr(program.rfind('/') + 1);
    const std::string folder = program.substr(0, program.rfind('/'));
    struct Case {
        const char* what;
        std::string exec;
    } cases[] = {
        {"by its path", "\"" + program + "\" %F"},
        {"by its name", name + " %F"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            // Has to run before PATH is replaced below, as the shell finds mkdir through it.
            ASSERT_EQ(system(("mkdir -p '" + dir.file("system/applications") + "'").c_str()), 0);
            const std::string entry = dir.file("system/applications/" + name + ".desktop");
            FILE* f = fopen(entry.c_str(), "w");
            ASSERT_NE(f, nullptr);
            fprintf(f, "[Desktop Entry]\nType=Application\nName=Zeilgrad\nExec=%s\n", c.exec.c_str());
            // Closing flushes the text to disk; the program would otherwise find an empty entry.
            fclose(f);
            // A bare name in Exec can be matched to this program only if PATH leads to its folder.
            setenv("PATH", folder.c_str(), 1);
            EXPECT_EQ(register_program(), 0);
            EXPECT_EQ(headless::last_message_box_text(),
                      "Die Registrierung unter den Endungen .BMP, .PNG, .TIF, .TIFF, .JPG, .JPEG, .PNM, .PBM, .PGM und "
                      ".PPM war erfolgreich.\n\n"
                      "Die Dateimanager bieten Zeilgrad \xC3\xBC"
                      "ber den installierten Eintrag " +
                          entry +
                          " an; ein eigener Eintrag unter ~/.local/share/applications wird daher nicht angelegt.\n\n"
                          "Zum Drehen f\xC3\xBChren Sie den Befehl \"Zeilgrad\" im Kontextmen\xC3\xBC aus.");
            EXPECT_FALSE(harness::exists(dir.file("applications/zeilgrad-zeilgrad.desktop")));
            // The registry keys are written even when the desktop entry is not.
            EXPECT_NE(query(".png\\shell\\Zeilgrad\\command"), "<missing>");
        });
    }
}

// With no class named by ".bmp", a key built from the empty name would be
// "\shell\Zeilgrad\command"; that one must not appear, while the verb under ".bmp" itself must.
TEST_F(Registration, AnEmptyClassWritesOnlyTheFirstKey) {
    EXPECT_EQ(register_program(), 0);
    EXPECT_EQ(query(".bmp"), "");
    EXPECT_NE(query(".bmp\\shell\\Zeilgrad\\command"), "<missing>");
    EXPECT_EQ(query("\\shell\\Zeilgrad\\command"), "<missing>");
    EXPECT_EQ(headless::message_box_count(), 1);
}

TEST_F(Registration, AClassNameOf160CharactersEndsInTheReport) {
    std::string long_class(160, 'c');
    RegSetValueA(HKEY_CLASSES_ROOT, ".bmp", REG_SZ, long_class.c_str(), (DWORD)long_class.size());
    // The exit happens in a child process, so the test goes on afterwards. The line number is left
    // open in the pattern, but the message has to name the extension whose class was too long.
    EXPECT_EXIT(register_program(), ::testing::ExitedWithCode(255),
                "verify\\(\\) failed in startup\\.cpp line [0-9]+.*S = \"\\.bmp\"");
    // 159 characters still fit.
    long_class.pop_back();
    // Replaces the long name; 159 characters and a closing zero make 160 bytes.
    RegSetValueA(HKEY_CLASSES_ROOT, ".bmp", REG_SZ, long_class.c_str(), (DWORD)long_class.size());
    {
        EXPECT_EQ(register_program(), 0);
        EXPECT_NE(query((long_class + "\\shell\\Zeilgrad\\command").c_str()), "<missing>");
    }
}

}  // namespace
