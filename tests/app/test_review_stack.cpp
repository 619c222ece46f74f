// The review of a whole stack on the whole program with real files on the headless display:
// files that cannot be read shown in their place while the others are straightened, folders,
// the state below the read-out, the typed angles, closing with pictures left to write, and the
// keys that the F1 help and the manual page name (--help prints the F1 help's: test_usage.cpp).

#include "harness.h"

#include "app/angle_entry.h"
#include "app/help.h"
#include "image/proposal/proposal.h"
#include "tests/image/synthetic_page.h"

#include <turbojpeg.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

using namespace harness;

namespace {

void press(int key) { headless::key_down(window_under_test(), key); }

class ReviewStack : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
    TempDir dir;
    TempDir out;  // standard output, apart from the pictures' folder
};

bool showing(const std::string& name) { return picture_shown() && title() == name; }
bool showing_unreadable(const ::Session& app, const std::string& name) {
    return !picture_shown() && app.view.unreadable_text != nullptr && title() == name;
}
std::string unreadable_text(const ::Session& app) { return app.view.unreadable_text ? app.view.unreadable_text : ""; }

void write_text(const std::string& path, const char* text) {
    FILE* f = fopen(path.c_str(), "w");
    fputs(text, f);
    fclose(f);
}

const std::string OPEN_QUOTE = "\xE2\x80\x9E", CLOSE_QUOTE = "\xE2\x80\x9C";
const std::string STAYS = "; die Datei bleibt, wie sie ist.";

struct UnreadableCase {
    const char* what;
    std::function<std::string(const TempDir&)> make;  // the file's name in the folder
    std::string sentence;                             // what the window says after the quoted name
    bool stays;                                       // whether it ends saying the file stays as it is
};

std::vector<UnreadableCase> unreadable_cases() {
    std::vector<UnreadableCase> cases = {
        {"text under a picture's name",
         [](const TempDir& d) {
             write_text(d.file("notes.bmp"), "no picture at all, just some words of text\n");
             return std::string("notes.bmp");
         },
         " ist kein Bild, das Zeilgrad lesen kann, oder ihr Inhalt ist besch\xC3\xA4"
         "digt",
         true},
        {"a picture short of its rows",
         [](const TempDir& d) {
             write_bmp(d.file("short.bmp"), 20, 10);
             truncate(d.file("short.bmp").c_str(), 54 + 60 * 4);
             return std::string("short.bmp");
         },
         " ist k\xC3\xBCrzer, als ihr Kopf angibt: ein Teil des Bildes fehlt", true},
        {"a missing file", [](const TempDir&) { return std::string("missing.bmp"); }, " gibt es nicht.", false},
        {"a FIFO",
         [](const TempDir& d) {
             mkfifo(d.file("pipe.bmp").c_str(), 0600);
             return std::string("pipe.bmp");
         },
         " ist keine gew\xC3\xB6hnliche Datei, sondern etwa eine Pipe oder ein Ger\xC3\xA4t", true},
        {"a name of 4096 bytes", [](const TempDir&) { return std::string(4092, 'n') + ".bmp"; }, " ist zu lang", true},
        {"a path of 4096 bytes",
         [](const TempDir& d) {
             std::string path;
             while (d.path.size() + path.size() < 4090) path += "/" + std::string(200, 'd');
             return path.substr(1, 4092 - d.path.size() - 1) + ".bmp";
         },
         " ist zu lang", true},
    };
    // Root reads every file, whatever its mode.
    if (geteuid() != 0)
        cases.push_back({"a file without read permission",
                         [](const TempDir& d) {
                             write_bmp(d.file("closed.bmp"), 20, 10);
                             chmod(d.file("closed.bmp").c_str(), 0);
                             return std::string("closed.bmp");
                         },
                         "", true});
    return cases;
}

// The window's sentence for a file named base, from the table's words.
std::string expected_sentence(const UnreadableCase& c, const std::string& name) {
    const std::string base = name.substr(name.rfind('/') == std::string::npos ? 0 : name.rfind('/') + 1);
    std::string shown = base.size() > 240 ? base.substr(0, 240) + "\xE2\x80\xA6" : base;
    if (c.sentence.empty()) return "Keine Berechtigung f\xC3\xBCr " + OPEN_QUOTE + shown + CLOSE_QUOTE + STAYS;
    const std::string lead = c.sentence.find("keine gew") != std::string::npos ? "" : "Die Datei ";
    if (c.sentence.find("zu lang") != std::string::npos)
        return "Der Name " + OPEN_QUOTE + shown + CLOSE_QUOTE + c.sentence + STAYS;
    return lead + OPEN_QUOTE + shown + CLOSE_QUOTE + c.sentence + (c.stays ? STAYS : "");
}

// A file that cannot be read, first in the stack (met when it comes up) or second (met in the
// look-ahead load while the first is reviewed): the window shows one sentence in its place, a
// key moves on, the other pictures are straightened, the closing line counts it, and the file
// keeps its name and bytes (before: the failure report ended the whole review).
TEST_F(ReviewStack, AFileThatCannotBeReadIsShownInItsPlaceAndTheOthersAreStraightened) {
    for (const UnreadableCase& c : unreadable_cases()) {
        for (bool ahead : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (ahead ? ", loaded ahead" : ", first"));
            ASSERT_EQ(system(("rm -rf '" + dir.path + "'/*").c_str()), 0);
            const std::string bad = c.make(dir);
            write_bmp(dir.file("a.bmp"), 30, 20, 1);
            write_bmp(dir.file("c.bmp"), 30, 20, 2);
            struct stat info;
            const bool regular = stat(dir.file(bad).c_str(), &info) == 0 && S_ISREG(info.st_mode);
            const std::vector<uint8_t> bad_bytes = regular ? read_file(dir.file(bad)) : std::vector<uint8_t>{};
            const std::vector<std::string> order = ahead ? std::vector<std::string>{"a.bmp", bad, "c.bmp"}
                                                         : std::vector<std::string>{bad, "a.bmp", "c.bmp"};
            {
                ProgramRun run;
                std::string sentence;
                for (const std::string& name : order) {
                    if (name == bad)
                        run.then([&] { return showing_unreadable(run.app, dir.file(bad)); },
                                 [&] {
                                     sentence = unreadable_text(run.app);
                                     press(VK_ESCAPE);
                                 });
                    else
                        run.then([&, name] { return showing(dir.file(name)); },
                                 [] {
                                     press('S');
                                     press(VK_RETURN);
                                 });
                }
                CapturedOutput output(out.file("stdout"));
                std::vector<std::string> names;
                for (const std::string& name : order) names.push_back(dir.file(name));
                run.start(dir, names);
                EXPECT_EQ(output.text(),
                          "Fertig: 2 Bilder gedreht, 0 \xC3\xBC"
                          "bersprungen, 0 fehlgeschlagen, 1 nicht lesbar.\n");
                EXPECT_EQ(run.result, 2) << "a file was passed over, not straightened";
                EXPECT_TRUE(run.steps.empty());
                EXPECT_EQ(sentence, expected_sentence(c, bad));
                std::vector<std::string> expected = {"a (gedreht).bmp", "a.bmp", "c (gedreht).bmp", "c.bmp"};
                if (exists(dir.file(bad)) || c.sentence.find("Pipe") != std::string::npos) expected.push_back(bad);
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(dir.names(), expected);
                if (regular) {
                    EXPECT_EQ(read_file(dir.file(bad)), bad_bytes);
                }
            }
        }
    }
}

// Backspace goes back past the file that cannot be read: to its sentence, then to the picture
// before it, which gets its plain name back and reopens at its view.
TEST_F(ReviewStack, BackspaceGoesBackPastAFileThatCannotBeRead) {
    write_bmp(dir.file("a.bmp"), 30, 20, 1);
    write_text(dir.file("b.bmp"), "words\n");
    write_bmp(dir.file("c.bmp"), 30, 20, 2);
    {
        ProgramRun run;
        run.then([&] { return showing(dir.file("a.bmp")); },
                 [&] {
                     press('S');
                     press(VK_RETURN);
                 });
        run.then([&] { return showing_unreadable(run.app, dir.file("b.bmp")); }, [] { press(VK_ESCAPE); });
        run.then([&] { return showing(dir.file("c.bmp")); }, [] { press(VK_BACK); });
        run.then([&] { return showing_unreadable(run.app, dir.file("b.bmp")); },
                 [&] {
                     EXPECT_FALSE(exists(dir.file("a.bmp"))) << "a is still confirmed";
                     press(VK_BACK);
                 });
        run.then([&] { return showing(dir.file("a.bmp")); },
                 [&] {
                     EXPECT_TRUE(exists(dir.file("a.bmp"))) << "a has its plain name back";
                     EXPECT_NE(run.app.view.view_state.rotation, 0) << "a reopens at its view";
                     press(VK_RETURN);
                 });
        run.then([&] { return showing_unreadable(run.app, dir.file("b.bmp")); }, [] { press(VK_SPACE); });
        run.then([&] { return showing(dir.file("c.bmp")); }, [] { press(VK_RETURN); });
        CapturedOutput output(out.file("stdout"));
        run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp"), dir.file("c.bmp")});
        EXPECT_EQ(output.text(),
                  "Fertig: 2 Bilder gedreht, 0 \xC3\xBC"
                  "bersprungen, 0 fehlgeschlagen, 1 nicht lesbar.\n");
        EXPECT_TRUE(run.steps.empty());
        EXPECT_EQ(dir.names(),
                  (std::vector<std::string>{"a (gedreht).bmp", "a.bmp", "b.bmp", "c (gedreht).bmp", "c.bmp"}));
    }
}

// A file that is a picture when it is named but vanishes, is cut short or is replaced before
// its load: shown in its place as well.
TEST_F(ReviewStack, AFileThatChangesAfterItIsNamedIsShownInItsPlace) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> change;
        std::string sentence;
    } cases[] = {
        {"vanished", [](const std::string& path) { unlink(path.c_str()); }, " gibt es nicht."},
        {"cut short", [](const std::string& path) { truncate(path.c_str(), 54 + 30); },
         " ist k\xC3\xBCrzer, als ihr Kopf angibt: ein Teil des Bildes fehlt" + STAYS},
        {"replaced by text", [](const std::string& path) { write_text(path, "not any more\n"); },
         " ist kein Bild, das Zeilgrad lesen kann, oder ihr Inhalt ist besch\xC3\xA4"
         "digt" +
             STAYS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(system(("rm -rf '" + dir.path + "'/*").c_str()), 0);
        for (const char* n : {"a.bmp", "b.bmp", "c.bmp"}) write_bmp(dir.file(n), 30, 20);
        {
            ProgramRun run;
            std::string sentence;
            // c is loaded only once b is under review: it changes while a is.
            run.then([&] { return showing(dir.file("a.bmp")); },
                     [&] {
                         c.change(dir.file("c.bmp"));
                         press(VK_ESCAPE);
                     });
            run.then([&] { return showing(dir.file("b.bmp")); }, [] { press(VK_ESCAPE); });
            run.then([&] { return showing_unreadable(run.app, dir.file("c.bmp")); },
                     [&] {
                         sentence = unreadable_text(run.app);
                         press(VK_RETURN);
                     });
            CapturedOutput output(out.file("stdout"));
            run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp"), dir.file("c.bmp")});
            EXPECT_EQ(output.text(),
                      "Fertig: 0 Bilder gedreht, 2 \xC3\xBC"
                      "bersprungen, 0 fehlgeschlagen, 1 nicht lesbar.\n");
            EXPECT_EQ(sentence, "Die Datei " + OPEN_QUOTE + "c.bmp" + CLOSE_QUOTE + c.sentence);
            EXPECT_TRUE(run.steps.empty());
        }
    }
}

// A JPEG shown first from its scaled decode that is cut short before its whole decode ends:
// the picture cannot be straightened after all, and its sentence takes its place.
TEST_F(ReviewStack, AJpegCutShortBeforeItsWholeDecodeIsShownInItsPlace) {
    const synthetic::Picture page = synthetic::make_page({synthetic::Kind::TEXT, 200, 1.0, 1.0, 0, 4});
    const std::string name = dir.file("seite.jpg");
    const std::vector<uint8_t> jpeg = jpeg_of(page);
    ASSERT_NO_FATAL_FAILURE(write_bytes(name, jpeg));
    {
        ProgramRun run;
        bool cut = false;
        // At the whole decode's first pause, while the scaled picture is under review.
        run.every_poll = [&] {
            if (!cut && picture_shown() && shown_picture().provisional && review_load().loading_in_progress) {
                cut = truncate(name.c_str(), (off_t)jpeg.size() / 2) == 0;
            }
        };
        run.then([&] { return picture_shown() && shown_picture().provisional; },
                 [] { headless::consult_every_call(true); });
        std::string sentence;
        run.then([&] { return showing_unreadable(run.app, name); },
                 [&] {
                     sentence = unreadable_text(run.app);
                     press(VK_ESCAPE);
                 });
        CapturedOutput output(out.file("stdout"));
        run.start(dir, {name});
        EXPECT_TRUE(cut);
        EXPECT_EQ(output.text(),
                  "Fertig: 0 Bilder gedreht, 0 \xC3\xBC"
                  "bersprungen, 0 fehlgeschlagen, 1 nicht lesbar.\n");
        EXPECT_EQ(sentence, "Die Datei " + OPEN_QUOTE + "seite.jpg" + CLOSE_QUOTE +
                                " ist kein Bild, das Zeilgrad lesen kann, oder ihr Inhalt ist besch\xC3\xA4"
                                "digt" +
                                STAYS);
        EXPECT_TRUE(run.steps.empty());
    }
}

// A folder on the command line or handed over brings its pictures in the order of their names,
// byte by byte: not its subfolders, hidden files, other files or the straightened copies; an
// annotated picture in it is rendered (before: "ist ein Ordner, keine Datei" in the failure report).
TEST_F(ReviewStack, AFolderBringsItsPicturesInNameOrder) {
    const std::string folder = dir.file("stapel"), second = dir.file("zweiter");
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((folder + "/sub").c_str(), 0700), 0);
    for (const char* n : {"c.bmp", "a.bmp", "B.BMP", "a (gedreht).bmp", ".hidden.bmp", "sub/d.bmp"})
        write_bmp(folder + "/" + n, 30, 20);
    write_bmp(folder + "/" + annotated("e", 1, 0), 30, 20);
    write_text(folder + "/notes.txt", "words\n");
    write_bmp(second + "/z.bmp", 30, 20);
    {
        ProgramRun run;
        std::vector<std::string> shown;
        run.every_poll = [&] {
            if (picture_shown() && (shown.empty() || shown.back() != title())) shown.push_back(title());
        };
        run.then([&] { return showing(folder + "/B.BMP"); },
                 [&] {
                     EXPECT_EQ(hand_over(second), 0);
                     press(VK_ESCAPE);
                 });
        for (const char* n : {"a.bmp", "c.bmp"})
            run.then([&, n] { return showing(folder + "/" + n); }, [] { press(VK_ESCAPE); });
        run.then([&] { return showing(second + "/z.bmp"); }, [] { press(VK_ESCAPE); });
        CapturedOutput output(out.file("stdout"));
        run.start(dir, {folder});
        EXPECT_EQ(output.text(),
                  "Fertig: 1 Bild gedreht, 4 \xC3\xBC"
                  "bersprungen, 0 fehlgeschlagen.\n");
        EXPECT_EQ(shown, (std::vector<std::string>{folder + "/B.BMP", folder + "/a.bmp", folder + "/c.bmp",
                                                   second + "/z.bmp"}));
        EXPECT_TRUE(run.steps.empty());
        EXPECT_TRUE(exists(folder + "/e (gedreht).bmp"));
        EXPECT_TRUE(exists(folder + "/e.bmp"));
        EXPECT_FALSE(exists(folder + "/sub/d (gedreht).bmp"));
    }
}

// A folder without pictures, even one named like a picture, leaves nothing to do.
TEST_F(ReviewStack, AFolderWithoutPicturesEndsTheStartWithNothingDone) {
    ASSERT_EQ(mkdir(dir.file("folder.bmp").c_str(), 0700), 0);
    {
        ProgramRun run;
        CapturedOutput output(out.file("stdout"));
        run.start(dir, {dir.file("folder.bmp")});
        EXPECT_EQ(output.text(),
                  "Fertig: 0 Bilder gedreht, 0 \xC3\xBC"
                  "bersprungen, 0 fehlgeschlagen.\n");
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"folder.bmp"}));
    }
}

// ---------------------------------------------------------------- the state below the read-out

class ReviewState : public harness::ReviewWindowTest {
protected:
    void SetUp() override {
        headless::use();
        headless::reset();
        open_main_window("ZeilgradStateTest");
        name = dir.file("page.bmp");
        write_bmp(name, 60, 40);
        // The fourth of thirteen pictures (the others are never loaded here).
        for (int i = 0; i < 13; ++i)
            session.work.review_list.push(String::literal(i == 3 ? name.c_str() : "other.bmp"));
        session.work.review_pos = 3;
    }
    void TearDown() override {
        session.view.straightened_shown = false;
        session.view.proposal = Proposal{};
        ReviewWindowTest::TearDown();
        session.work.review_pos = 0;
    }
};

// The page, the proposal's state and R, after V, after a key and with R, for a sure, a
// doubtful and a missing proposal.
TEST_F(ReviewState, TheStateSaysWhereTheReviewIsWhatTheProposalDidAndWhetherRIsOn) {
    ASSERT_NO_FATAL_FAILURE(load_and_show());
    session.view.help_facts = HelpFacts{4, 13, 0};  // as the shell keeps them from the lists
    const Proposal sure{true, 1.5, 0.25, 0.95, ""};
    const Proposal doubtful{true, -0.5, 0, 0.4, "wenige Linien"};
    const Proposal none{false, 0, 0, 0, "keine Linien gefunden"};
    struct Case {
        const char* what;
        Proposal proposal;
        std::vector<int> keys;
        const char* second_line;
        const char* third_line;
    } cases[] = {
        {"a sure proposal, not taken", sure, {}, "Vorschlag mit V", "aus"},
        {"after V",
         sure,
         {'V'},
         "Vorschlag \xC3\xBC"
         "bernommen",
         "aus"},
        {"after V and a key", sure, {'V', 'S'}, "Vorschlag mit V", "aus"},
        {"after V and back with the key",
         sure,
         {'V', 'S', 'A'},
         "Vorschlag \xC3\xBC"
         "bernommen",
         "aus"},
        {"with R",
         sure,
         {'V', 'R'},
         "Vorschlag \xC3\xBC"
         "bernommen",
         "an"},
        {"a doubtful proposal after V",
         doubtful,
         {'V'},
         "Vorschlag \xC3\xBC"
         "bernommen (wenige Linien)",
         "aus"},
        {"a doubtful proposal without a phrase",
         Proposal{true, 0.5, 0, 0.5, ""},
         {},
         "Vorschlag mit V (unsicher)",
         "aus"},
        {"no proposal, V does nothing", none, {'V'}, "kein Vorschlag: keine Linien gefunden", "aus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.view.view_state.rotation = 0;
        session.view.view_state.tilt = 0;
        session.view.straightened_shown = false;
        session.view.proposal = c.proposal;
        for (int k : c.keys) key(k);
        EXPECT_EQ(std::string(review_state_text(session.view)),
                  std::string("Seite 4 von 13\n") + c.second_line + "\nGerade (R): " + c.third_line);
    }
}

// The state stands below the read-out inside the corner square, and what it says changes the
// pixels there.
TEST_F(ReviewState, TheStateIsDrawnBelowTheReadOut) {
    ASSERT_NO_FATAL_FAILURE(load_and_show());
    const int s = session.view.load.strip_size;
    auto below = [&] {
        std::vector<uint32_t> pixels;
        for (int y = s / 2; y < s; ++y)
            for (int x = 0; x < s; ++x) pixels.push_back(headless::pixel(window_under_test(), x, y));
        return pixels;
    };
    auto ink = [](const std::vector<uint32_t>& pixels) {
        int count = 0;
        for (uint32_t p : pixels) count += (p & 0xFFFFFF) != 0xFFFFFF;
        return count;
    };
    key(VK_SHIFT);
    const std::vector<uint32_t> off = below();
    EXPECT_GT(ink(off), 50);
    key('R');
    EXPECT_NE(below(), off) << "R changes the state's text";
    key('R');
    EXPECT_EQ(below(), off) << "and R again gives it back";
}

// ---------------------------------------------------------------- typed angles

TEST(TypedAngle, CommaOrPointNumbersFromMinus45To45AreAngles) {
    struct Case {
        const char* text;
        bool angle;
        double value;
    } cases[] = {
        {"1,25", true, 1.25}, {"-0.5", true, -0.5}, {" +3 ", true, 3}, {"45", true, 45},
        {"-45,0", true, -45}, {",5", true, 0.5},    {"7,", true, 7},   {"0", true, 0},
        {"", false, 0},       {"-", false, 0},      {",", false, 0},   {"45,0001", false, 0},
        {"1,2,3", false, 0},  {"1.2.3", false, 0},  {"1e2", false, 0}, {"ab", false, 0},
        {"--1", false, 0},    {"1 2", false, 0},    {"nan", false, 0}, {"1000000000000000000", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double value = -99;
        EXPECT_EQ(parse_typed_angle(c.text, &value), c.angle);
        if (c.angle) {
            EXPECT_DOUBLE_EQ(value, c.value);
        } else {
            EXPECT_EQ(value, -99) << "nothing is set for text that is no angle";
        }
    }
}

class TypedAngles : public ReviewState {
protected:
    void TearDown() override {
        session.view.angle_entry = AngleEntry{};
        ReviewState::TearDown();
    }
};

// W opens the entry; with a comma, a point and the number pad's keys the angles are taken and
// rounded as any key's result; Esc leaves them; nonsense is refused with a word and changes
// nothing; meanwhile Enter and Esc do not confirm or skip the picture.
TEST_F(TypedAngles, TheEntryTakesCommaAnglesRefusesNonsenseAndEscLeavesThem) {
    ASSERT_NO_FATAL_FAILURE(load_and_show());
    struct Case {
        const char* what;
        std::vector<int> keys;  // after W
        double rotation, tilt;  // afterwards, from 0.5 and 0.25
        bool open;              // the entry still open
        const char* refused;    // the refusal's start, if any
    } cases[] = {
        {"a comma and a minus",
         {'1', VK_OEM_COMMA, '2', '5', VK_TAB, VK_OEM_MINUS, '0', VK_OEM_PERIOD, '0', '5', VK_RETURN},
         1.25,
         -0.05,
         false,
         nullptr},
        {"the number pad",
         {VK_SUBTRACT, VK_NUMPAD0 + 3, VK_DECIMAL, VK_NUMPAD0 + 5, VK_RETURN},
         -3.5,
         0.25,
         false,
         nullptr},
        {"rounded to four decimals",
         {'0', VK_OEM_COMMA, '1', '2', '3', '4', '5', '6', VK_RETURN},
         0.1235,
         0.25,
         false,
         nullptr},
        {"Backspace mends a typo", {'2', 'X', VK_BACK, VK_RETURN}, 2, 0.25, false, nullptr},
        {"Esc leaves the angles", {'9', VK_TAB, '9', VK_ESCAPE}, 0.5, 0.25, false, nullptr},
        {"letters are refused",
         {'A', 'B', VK_RETURN},
         0.5,
         0.25,
         true,
         "\xE2\x80\x9E"
         "ab\xE2\x80\x9C ist keine Zahl"},
        {"beyond 45 degrees",
         {VK_TAB, '4', '6', VK_RETURN},
         0.5,
         0.25,
         true,
         "\xE2\x80\x9E"
         "46\xE2\x80\x9C ist keine Zahl"},
        {"two commas",
         {'1', VK_OEM_COMMA, '2', VK_OEM_COMMA, VK_RETURN},
         0.5,
         0.25,
         true,
         "\xE2\x80\x9E"
         "1,2,\xE2\x80\x9C"},
        {"an empty field", {VK_BACK, VK_RETURN}, 0.5, 0.25, true, "\xE2\x80\x9E\xE2\x80\x9C ist keine Zahl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        session.view.angle_entry = AngleEntry{};
        session.view.view_state.rotation = 0.5;
        session.view.view_state.tilt = 0.25;
        key('W');
        ASSERT_TRUE(session.view.angle_entry.open);
        EXPECT_STREQ(session.view.angle_entry.text[0], "0,5000");
        EXPECT_STREQ(session.view.angle_entry.text[1], "0,2500");
        for (int k : c.keys) key(k);
        EXPECT_EQ(session.view.view_state.rotation, round_angle(c.rotation));
        EXPECT_EQ(session.view.view_state.tilt, round_angle(c.tilt));
        EXPECT_EQ(session.view.angle_entry.open, c.open);
        if (c.refused != nullptr) {
            EXPECT_EQ(std::string(session.view.angle_entry.refusal).rfind(c.refused, 0), 0u)
                << session.view.angle_entry.refusal;
        }
        EXPECT_TRUE(picture_shown()) << "the picture is still under review";
        EXPECT_EQ(session.work.render_list.count, 0);
        if (session.view.angle_entry.open) key(VK_ESCAPE);
        EXPECT_FALSE(session.view.angle_entry.open);
        EXPECT_TRUE(picture_shown());
    }
}

// ---------------------------------------------------------------- closing with work left

// Closed while the render phase runs: the line says how many pictures are left, that their
// names keep the angles, and the command (the X11 test runs it).
TEST_F(ReviewStack, ClosingDuringTheRenderSaysWhatIsLeftAndTheCommand) {
    for (const char* n : {"a.bmp", "b.bmp"}) write_bmp(dir.file(n), 300, 200);
    {
        ProgramRun run;
        run.then([&] { return showing(dir.file("a.bmp")); },
                 [] {
                     press('S');
                     press(VK_RETURN);
                 });
        run.then([&] { return showing(dir.file("b.bmp")); },
                 [] {
                     headless::consult_every_call(true);  // the hook sees the render between its rows
                     press('A');
                     press(VK_RETURN);
                 });
        run.then([&] { return starts_with(title(), "bearbeite [1/2]") && render_under_way(); },
                 [] { PostMessageA(window_under_test(), WM_CLOSE, 0, 0); });
        CapturedOutput output(out.file("stdout"));
        run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp")});
        EXPECT_EQ(output.text(),
                  "Geschlossen: 0 Bilder gedreht, 0 \xC3\xBC"
                  "bersprungen, 0 fehlgeschlagen. 2 Bilder sind noch "
                  "nicht geschrieben; ihre Dateien tragen die Winkel im Namen. Fertigstellen mit:\n  zeilgrad '" +
                      dir.path + "/'*' (drehen um '*\n");
        EXPECT_TRUE(run.steps.empty());
        std::vector<std::string> left;
        for (const std::string& n : dir.names())
            if (n.find(" (drehen um ") != std::string::npos) left.push_back(dir.file(n));
        EXPECT_EQ(left.size(), 2u) << "both files keep their angles in their names";
    }
}

// ---------------------------------------------------------------- the keys in the manual

// The manual page has an entry for every key of the F1 help (its English names) and both settings.
TEST(KeysInTheManual, TheManualPageNamesEveryKeyOfTheF1Help) {
    const std::string path = std::string(__FILE__).substr(0, std::string(__FILE__).rfind("/tests/")) +
                             "/docs/zeilgrad.1";
    std::ifstream file(path);
    ASSERT_TRUE(file.good()) << path;
    std::stringstream page;
    page << file.rdbuf();
    const std::string text = page.str();
    // The F1 help's keys in the manual's words (German names may follow), in the F1 help's order.
    const char* const MANUAL_KEYS[] = {".B A \\fRand\\fP S",
                                       ".B Ctrl+A \\fRand\\fP Ctrl+S",
                                       ".B Page Up \\fRand\\fP Page Down",
                                       ".B Ctrl+Page Up \\fRand\\fP Ctrl+Page Down",
                                       ".B arrow keys",
                                       ".B Home",
                                       ".B V\n",
                                       ".B W\n",
                                       ".B left button",
                                       ".B right button",
                                       ".B Enter",
                                       ".B Esc\n",
                                       ".B Backspace",
                                       ".B R\n",
                                       ".B F1\n"};
    ASSERT_EQ(sizeof MANUAL_KEYS / sizeof MANUAL_KEYS[0], (size_t)help_key_count())
        << "a key of the F1 help has no entry here";
    for (const char* key : MANUAL_KEYS) EXPECT_NE(text.find(std::string("\n") + key), std::string::npos) << key;
    EXPECT_NE(text.find("\n.B [Calibration] Tilt="), std::string::npos);
    EXPECT_NE(text.find("\n.B [Review] Proposal=1"), std::string::npos);
}

}  // namespace
