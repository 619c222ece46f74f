// The whole program on names and folders that are not what they should be: each either does
// the job correctly or ends in the failure report naming the file, and nothing is renamed,
// replaced or lost that should not be. (Plain names that cannot be read are the review's:
// test_review_stack.cpp.)

#include "harness.h"
#include "report/verify.h"

#include <poll.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>

using namespace harness;

namespace {

class Faults : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
    // Named after the test: its death tests' children work in it.
    folder_files::TestFolder dir;
};

void press(int key) { headless::key_down(window_under_test(), key); }

// A pattern matching the report's argument line when it ends in the last bytes of name.
std::string argument_ending(const std::string& name) {
    size_t start = name.size() > 30 ? name.size() - 30 : 0;
    while (start < name.size() && ((unsigned char)name[start] & 0xC0) == 0x80) ++start;  // whole characters
    std::string tail;
    for (char c : name.substr(start)) {
        if (strchr("()[]{}.*+?|^$\\", c) != nullptr) tail += '\\';
        tail += c;
    }
    return "S = \"[^\"]*" + tail + "\"";
}

// Names that are unusual but valid: the picture is reviewed, confirmed and rendered, and the
// folder ends with the plain name and the output name, nothing else.
TEST_F(Faults, UnusualButValidNamesDoTheWholeJob) {
    struct Case {
        const char* what;
        std::string stem;
    } cases[] = {
        {"line feeds", "two\nlines\n"},
        {"carriage return and tab", "a\rb\tc"},
        {"invalid UTF-8", "\xFF\xFE\xC3(\xE2\x82 scan"},
        {"a leading dash", "-rf --help"},
        {"quotes and a percent sign", "\"%1\" 'x' $HOME `id`"},
        {"a lone degree byte", "90\xB0 scan"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const std::string name = c.stem + ".bmp";
            write_bmp(dir.file(name), 24, 16);
            const std::vector<uint8_t> before = read_file(dir.file(name));
            ProgramRun run;
            run.then(picture_shown, [] {
                press('S');
                press(VK_RETURN);
            });
            run.start(dir, {dir.file(name)});
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(dir.names(), (std::vector<std::string>{c.stem + " (gedreht).bmp", name}));
            EXPECT_EQ(read_file(dir.file(name)), before);
            EXPECT_EQ(read_file(dir.file(c.stem + " (gedreht).bmp")).size(), before.size());
        }
        EXPECT_TRUE(dir.names().empty() || system(("rm -f '" + dir.path + "'/*").c_str()) == 0);
    }
}

// Angle words in a name outside the annotation set no angle: a page named "… drehen um 90° …"
// confirmed at 0° is rendered at 0°, exactly as the same page under a plain name (before: at 90°).
TEST_F(Faults, AngleWordsOutsideTheAnnotationSetNoAngle) {
    const std::string name = "Anleitung drehen um 90\xC2\xB0 Seite 3.bmp";
    write_bmp(dir.file(name), 24, 16);
    write_bmp(dir.file("Vergleich.bmp"), 24, 16);
    ASSERT_EQ(read_file(dir.file(name)), read_file(dir.file("Vergleich.bmp")));
    ProgramRun run;
    run.then(picture_shown, [] { press(VK_RETURN); });
    run.then(picture_shown, [] { press(VK_RETURN); });
    run.start(dir, {dir.file(name), dir.file("Vergleich.bmp")});
    EXPECT_EQ(run.result, 0);
    const std::string output = "Anleitung drehen um 90\xC2\xB0 Seite 3 (gedreht).bmp";
    EXPECT_EQ(dir.names(), (std::vector<std::string>{output, name, "Vergleich (gedreht).bmp", "Vergleich.bmp"}));
    EXPECT_EQ(read_file(dir.file(output)), read_file(dir.file("Vergleich (gedreht).bmp")));
}

// Relative names from the current folder, a leading dash included: there are no options.
TEST_F(Faults, ARelativeNameWithALeadingDashIsAFileName) {
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    write_bmp("-x.bmp", 20, 10);
    ProgramRun run;
    run.then(picture_shown, [] { press(VK_RETURN); });
    run.start(dir, {"-x.bmp"});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"-x (gedreht).bmp", "-x.bmp"}));
}

// Arguments are names byte for byte: blanks at the start (and a tab) are part of the name, in
// a review and in a start that only renders (before: they were stripped, and the file of the
// name that was left did not exist).
TEST_F(Faults, BlanksAtTheStartOfANameArePartOfIt) {
    const std::string annotation = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";
    struct Case {
        const char* what;
        std::string stem;
        bool annotated;
    } cases[] = {
        {"reviewed", " leading blank", false},
        {"rendered only", " leading blank", true},
        {"two blanks and a tab", "  \tindented", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            const std::string name = c.stem + (c.annotated ? annotation : "") + ".bmp";
            write_bmp(dir.file(name), 24, 16);
            const std::vector<uint8_t> before = read_file(dir.file(name));
            ProgramRun run;
            if (!c.annotated) run.then(picture_shown, [] { press(VK_RETURN); });
            run.start(dir, {name});
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(dir.names(), (std::vector<std::string>{c.stem + " (gedreht).bmp", c.stem + ".bmp"}));
            EXPECT_EQ(read_file(dir.file(c.stem + ".bmp")), before);
        }
        EXPECT_TRUE(dir.names().empty() || system(("rm -f '" + dir.path + "'/*").c_str()) == 0);
    }
}

// Annotated names that cannot be worked on, which go straight to the render: the report names
// the file and the folder is as it was. (A plain name that cannot be read, and a name too long
// to carry the annotation, are shown in their place in the review, which goes on; a folder
// brings its pictures.)
TEST_F(Faults, NamesThatCannotBeOpenedEndInTheReportAndChangeNothing) {
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> make;  // returns the name to hand over
        const char* error;
    } cases[] = {
        {"missing", [](const TempDir& d) { return d.file(annotated("missing", 1, 2)); },
         "2: No such file or directory"},
        {"a FIFO",
         [](const TempDir& d) {
             mkfifo(d.file(annotated("pipe", 1, 2)).c_str(), 0600);
             return d.file(annotated("pipe", 1, 2));
         },
         "22: Invalid argument"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.make(dir);
        const std::vector<std::string> before = dir.names();
        EXPECT_EXIT(
            {
                ProgramRun run;
                run.start(dir, {name});
                _exit(0);
            },
            testing::ExitedWithCode(255),
            std::string("verify\\(\\) failed in [a-z]+\\.cpp line [0-9]+(.|\n)*GetLastError\\(\\) = ") + c.error +
                "(.|\n)*" + argument_ending(name));
        EXPECT_EQ(dir.names(), before);
    }
}

// The report says first, in one German sentence and an empty line, what went wrong and with
// which file; a check that made no failing system call shows error 0, not the code of some
// earlier call (before: "111: Connection refused" or "2: No such file or directory" for a file
// that is no picture). The lines after it stay as they were.
TEST_F(Faults, TheReportSaysFirstInGermanWhatWentWrong) {
    const std::string open_quote = "\xE2\x80\x9E", close_quote = "\xE2\x80\x9C";
    struct Case {
        const char* what;
        std::function<std::string(const TempDir&)> make;  // returns the name to hand over
        std::string sentence;                             // after the quoted name
        const char* before_name;
        const char* error;
    } cases[] = {
        {"an annotated picture short of its rows",
         [](const TempDir& d) {
             write_bmp(d.file(annotated("short", 1, 2)), 20, 10);
             truncate(d.file(annotated("short", 1, 2)).c_str(), 54 + 60 * 4);
             return d.file(annotated("short", 1, 2));
         },
         " ist k\xC3\xBCrzer, als ihr Kopf angibt", "Die Datei ", "0: Success"},
        {"an annotated file that is no picture",
         [](const TempDir& d) {
             FILE* f = fopen(d.file(annotated("words", 1, 2)).c_str(), "w");
             fputs("words\n", f);
             fclose(f);
             return d.file(annotated("words", 1, 2));
         },
         " ist kein Bild, das Zeilgrad lesen kann", "Die Datei ", "0: Success"},
        {"a missing annotated file", [](const TempDir& d) { return d.file(annotated("missing", 1, 2)); },
         " gibt es nicht.", "Die Datei ", "2: No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = c.make(dir);
        std::string quoted_name;
        for (char ch : name) {
            if (strchr("()[]{}.*+?|^$\\", ch) != nullptr) quoted_name += '\\';
            quoted_name += ch;
        }
        EXPECT_EXIT(
            {
                ProgramRun run;
                run.start(dir, {name});
                _exit(0);
            },
            testing::ExitedWithCode(255),
            "verify\\(\\) failed in [a-z_]+\\.cpp line [0-9]+\n" + std::string(c.before_name) + open_quote +
                quoted_name + close_quote + c.sentence + "[^\n]*\n\nGetLastError\\(\\) = " + c.error);
        ASSERT_EQ(system(("rm -f '" + dir.path + "'/*").c_str()), 0);
    }
}

LRESULT CALLBACK refusing_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_COPYDATA) return 1;  // as the program answers a hand-off it cannot take
    return DefWindowProcA(window, message, wparam, lparam);
}

// Starts the program on x.bmp in folder while a window that refuses every hand-off runs in a
// child process of its own; ends the process (the program's report ends it first).
void hand_over_to_a_refusing_window(const std::string& folder) {
    TempDir runtime;
    setenv("XDG_RUNTIME_DIR", runtime.path.c_str(), 1);
    if (chdir(folder.c_str()) != 0) _exit(3);
    headless::use();
    headless::reset();
    int ready[2];
    if (pipe(ready) != 0) _exit(3);
    const pid_t receiver = fork();
    if (receiver == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        headless::reset();
        WNDCLASSA window_class{};
        window_class.lpfnWndProc = refusing_procedure;
        window_class.lpszClassName = "Zeilgrad";
        if (!RegisterClassA(&window_class) ||
            !CreateWindowExA(0, "Zeilgrad", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr))
            _exit(4);
        if (write(ready[1], "r", 1) != 1) _exit(4);
        MSG msg;
        while (GetMessageA(&msg, nullptr, 0, 0) > 0) DispatchMessageA(&msg);
        _exit(0);
    }
    pollfd wait{ready[0], POLLIN, 0};
    char c;
    if (poll(&wait, 1, 10000) != 1 || read(ready[0], &c, 1) != 1) _exit(5);
    char program[] = "zeilgrad";
    char name[] = "x.bmp";
    char* argv[] = {program, name, nullptr};
    zeilgrad_main(2, argv);
    _exit(0);
}

// A running window that refuses the hand-off: the start that hands its name over ends in the
// report saying so, naming the file as it was handed over (before: a refusal was answered as
// an accepted name, so the start ended as if all was well).
TEST_F(Faults, AHandOffTheRunningWindowRefusesIsReportedByTheStart) {
    const std::string name = dir.path + "/x\\.bmp";  // as a pattern
    EXPECT_EXIT(hand_over_to_a_refusing_window(dir.path), testing::ExitedWithCode(255),
                "verify\\(\\) failed in hand_over\\.cpp line [0-9]+\nDas laufende Zeilgrad hat die Datei \xE2\x80\x9E" +
                    name + "\xE2\x80\x9C nicht angenommen\\.\n\nGetLastError\\(\\) = 0(.|\n)*S = \"" + name + "\"");
}

// Renames that cannot be done: the file keeps the name it had, and the report names the
// name it was to get. Run as another user when run as root, since root writes everywhere.
TEST_F(Faults, ARenameThatCannotBeDoneKeepsTheNameItHad) {
    write_bmp(dir.file("a.bmp"), 20, 10);
    // The part run as another user keeps its settings in a folder of its own that this user
    // can reach: the checkout, and so the folder of the test program, may be closed to it (as
    // under /root).
    // (The test's child makes it again before it becomes that user: its folder of settings is
    // the other user's, inside a folder of this one's.)
    folder_files::TestFolder settings("_settings");
    ASSERT_EQ(chmod(settings.path.c_str(), 0755), 0);
    const std::string own = settings.file("config");
    ASSERT_EQ(mkdir(own.c_str(), 0700), 0);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
    }
    const std::string long_stem(240, 'l');
    write_bmp(dir.file(long_stem + ".bmp"), 20, 10);
    ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string name;
        bool read_only;
        std::string error;
    } cases[] = {
        {"read-only folder", "a.bmp", true, "13: Permission denied"},
        {"annotated name too long", long_stem + ".bmp", false, "36: File name too long"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<std::string> before = dir.names();
        EXPECT_EXIT(
            {
                if (c.read_only) {
                    chmod(dir.path.c_str(), 0555);
                    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
                }
                ProgramRun run;
                run.config_home = own;
                run.app.settings_place = SettingsPlace::USER_FOLDER;
                run.then(picture_shown, [] { press(VK_RETURN); });
                run.start(dir, {dir.file(c.name)});
                _exit(0);
            },
            testing::ExitedWithCode(255),
            "verify\\(\\) failed in review\\.cpp line [0-9]+(.|\n)*GetLastError\\(\\) = " + c.error + "(.|\n)*S = \"" +
                dir.path + "/" + c.name.substr(0, c.name.size() - 4) + " \\(drehen um");
        ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
        EXPECT_EQ(dir.names(), before);
    }
}

// Names already taken when the render wants them: nothing of someone else's is replaced.
TEST_F(Faults, TakenNamesAreNotReplacedThroughLinksOrRenames) {
    const std::string name = annotated("scan", 1.5, 0.25);
    struct Case {
        const char* what;
        std::function<void()> take;
        const char* check_source;  // the file of the failed check, as a pattern
        std::string error;
        std::string argument;
        std::vector<std::string> after;
    } cases[] = {
        // The output name is a link to another file: it is not written through.
        {"output name a link",
         [&] {
             write_bmp(dir.file("precious.bmp"), 5, 5, 7);
             symlink("precious.bmp", dir.file("scan (gedreht).bmp").c_str());
         },
         "render\\.cpp",
         "40: Too many levels of symbolic links",
         dir.file("scan \\(gedreht\\).bmp"),
         {"precious.bmp", name, "scan (gedreht).bmp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -f '" + dir.path + "'/*").c_str()), 0);
        write_bmp(dir.file(name), 20, 10);
        const std::vector<uint8_t> source = read_file(dir.file(name));
        c.take();
        const std::vector<uint8_t> precious = read_file(dir.file("precious.bmp"));
        const std::vector<uint8_t> plain = read_file(dir.file("scan.bmp"));
        EXPECT_EXIT(
            {
                ProgramRun run;
                run.start(dir, {dir.file(name)});
                _exit(0);
            },
            testing::ExitedWithCode(255),
            std::string("verify\\(\\) failed in ") + c.check_source +
                " line [0-9]+(.|\n)*GetLastError\\(\\) = " + c.error + "(.|\n)*S = \"" + c.argument + "\"");
        EXPECT_EQ(dir.names(), c.after);
        EXPECT_EQ(read_file(dir.file(name)), source);
        EXPECT_EQ(read_file(dir.file("precious.bmp")), precious);
        EXPECT_EQ(read_file(dir.file("scan.bmp")), plain);
    }
}

// A file whose plain name is taken already (by another file or a folder) is found out before its
// render: said so on standard error, left as it is with the other file, and the files after it
// are still rendered; the start ends with status 2, and the line at the end counts it as failed
// (before: its copy was written, then the start ended in the report, status 255, and the files
// after it were not done).
TEST_F(Faults, AFileWhosePlainNameIsTakenIsPassedOverAndTheOthersAreDone) {
    for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "taken by a folder" : "taken by a file");
        ASSERT_EQ(system(("rm -rf '" + dir.path + "'/*").c_str()), 0);
        const std::vector<std::string> names = {annotated("a", 1.5, 0.25), annotated("b", 1.5, 0.25),
                                                annotated("c", 1.5, 0.25)};
        for (const std::string& name : names) write_bmp(dir.file(name), 20, 10);
        const std::vector<uint8_t> source = read_file(dir.file(names[1]));
        if (folder) ASSERT_EQ(mkdir(dir.file("b.bmp").c_str(), 0700), 0);
        else write_bmp(dir.file("b.bmp"), 5, 5, 7);
        const std::vector<uint8_t> other = folder ? std::vector<uint8_t>{} : read_file(dir.file("b.bmp"));
        EXPECT_EXIT(
            {
                ProgramRun run;
                std::vector<std::string> given;
                for (const std::string& name : names) given.push_back(dir.file(name));
                run.start(dir, given);
                _exit(run.result);
            },
            testing::ExitedWithCode(2),
            "Zeilgrad: Die Datei \xE2\x80\x9E[^\n]*b \\(drehen um[^\n]* wird nicht bearbeitet: Ihr Name ohne Winkel, "
            "\xE2\x80\x9E[^\n]*b\\.bmp\xE2\x80\x9C, ist schon vergeben");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a (gedreht).bmp", "a.bmp", names[1], "b.bmp",
                                                         "c (gedreht).bmp", "c.bmp"}));
        EXPECT_EQ(read_file(dir.file(names[1])), source);
        if (!folder) {
            EXPECT_EQ(read_file(dir.file("b.bmp")), other);
        }
    }
}

// Several starts on one folder, each with a window of its own (another session, another
// machine sharing the folder): a file another start has is passed over quietly and counted as
// done elsewhere, while its render holds it or once it is done (its name gone, its plain name
// and its copy there); the other files are done and the start ends with status 0 (before: the
// failure report said the file did not exist, and the files after it were not done).
TEST_F(Faults, AFileAnotherStartHasIsPassedOverQuietly) {
    const std::string held = annotated("held", 1.5, 0.25), done = annotated("done", 1.5, 0.25),
                      mine = annotated("mine", 1.5, 0.25);
    write_bmp(dir.file(held), 20, 10);
    write_bmp(dir.file(mine), 20, 10);
    write_bmp(dir.file("done.bmp"), 20, 10);
    write_bmp(dir.file("done (gedreht).bmp"), 20, 10, 3);
    const std::vector<uint8_t> held_bytes = read_file(dir.file(held));
    // The other start's render: its claim on the file, from a descriptor of its own.
    const int other = open(dir.file(held).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    EXPECT_EXIT(
        {
            dup2(2, 1);  // the closing line where the test reads it
            ProgramRun run;
            run.start(dir, {dir.file(held), dir.file(done), dir.file(mine)});
            fflush(stdout);
            _exit(run.result);
        },
        testing::ExitedWithCode(0),
        "Fertig: 1 Bild gedreht, 0 \xC3\xBC"
        "bersprungen, 0 fehlgeschlagen, 2 anderswo erledigt\\.\n");
    close(other);
    EXPECT_EQ(dir.names(),
              (std::vector<std::string>{"done (gedreht).bmp", "done.bmp", held, "mine (gedreht).bmp", "mine.bmp"}));
    EXPECT_EQ(read_file(dir.file(held)), held_bytes);
}

// A folder whose name carries the annotation: the picture in it is a plain picture, the
// output goes beside it and the folder of the same name without the annotation is not touched.
TEST_F(Faults, AnAnnotationInAFolderNameIsNotThePicturesOwn) {
    const std::string folder = dir.file(annotated("batch", 1, 2).substr(0, annotated("batch", 1, 2).size() - 4));
    const std::string twin = dir.file("batch (gedreht)");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(twin.c_str(), 0700), 0);
    write_bmp(folder + "/a.bmp", 20, 10);
    write_bmp(twin + "/a.bmp", 5, 5, 9);  // someone else's picture
    const std::vector<uint8_t> other = read_file(twin + "/a.bmp");
    {
        ProgramRun run;
        run.then(picture_shown, [] { press(VK_RETURN); });
        run.start(dir, {folder + "/a.bmp"});
        EXPECT_EQ(run.result, 0);
    }
    EXPECT_TRUE(exists(folder + "/a.bmp"));
    EXPECT_TRUE(exists(folder + "/a (gedreht).bmp"));
    EXPECT_EQ(read_file(twin + "/a.bmp"), other);
}

}  // namespace
