// The failure report: its text line by line, the source excerpt from beside the program, the
// program directory (debug and release folders count as the one above), and its bounds.
//
// Report texts of a real program are taken from copies of this test program placed in
// temporary folders: started with ZG_REPORT_SOURCE set, a copy makes one report at the given
// source path and line (before any test runs) and ends with it.
#include "platform/headless.h"
#include "platform/win32.h"
#include "report/verify.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------- the child side

class ReportChild : public testing::Environment {
public:
    void SetUp() override {
        const char* source = getenv("ZG_REPORT_SOURCE");
        if (source == nullptr) return;
        headless::use();  // the box is recorded, never shown on a screen
        report_state().report_argument = getenv("ZG_REPORT_ARGUMENT");
        SetLastError(static_cast<DWORD>(strtoul(getenv("ZG_REPORT_ERROR"), nullptr, 10)));
        verify_failed(source, atoi(getenv("ZG_REPORT_LINE")));
    }
};
testing::Environment* const report_child = testing::AddGlobalTestEnvironment(new ReportChild);

// ---------------------------------------------------------------- the parent side

struct ChildResult {
    int status = -1;  // exit status, -1 when killed or not ended in time
    std::string err;  // standard error
};

struct ChildRun {
    std::string program, directory;  // what to start, in which current directory
    std::string source;
    int line = 0;
    DWORD error = 0;
    const char* argument = nullptr;
};

ChildResult run_child(const ChildRun& run) {
    ChildResult result;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        dup2(pipe_fds[1], 2);
        int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, 1);
        if (chdir(run.directory.c_str()) != 0) _exit(120);
        setenv("ZG_REPORT_SOURCE", run.source.c_str(), 1);
        setenv("ZG_REPORT_LINE", std::to_string(run.line).c_str(), 1);
        setenv("ZG_REPORT_ERROR", std::to_string(run.error).c_str(), 1);
        if (run.argument) setenv("ZG_REPORT_ARGUMENT", run.argument, 1);
        else unsetenv("ZG_REPORT_ARGUMENT");
        execl(run.program.c_str(), run.program.c_str(), static_cast<char*>(nullptr));
        _exit(121);
    }
    close(pipe_fds[1]);
    // Everything within 30 seconds, or the child is ended.
    time_t deadline = time(nullptr) + 30;
    for (;;) {
        pollfd entry = {pipe_fds[0], POLLIN, 0};
        if (poll(&entry, 1, 1000) < 0 || time(nullptr) > deadline) break;
        if (!(entry.revents & (POLLIN | POLLHUP))) continue;
        char block[4096];
        ssize_t got = read(pipe_fds[0], block, sizeof block);
        if (got <= 0) break;
        result.err.append(block, static_cast<size_t>(got));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (time(nullptr) > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return result;
        }
        usleep(2000);
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

std::string this_program() {
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length < 0) return "";
    path[length] = 0;
    return path;
}

std::string current_directory() {
    char path[PATH_MAX + 1];
    return getcwd(path, sizeof path) ? path : "";
}

// Text of source line i of the sample; the file holds it with trailing blanks or a CR on some lines.
std::string sample_line(int i) { return "    int value_" + std::to_string(i) + " = " + std::to_string(i * 3) + ";"; }

// The report's first sentence, said in German, for the errors these tests use: with the name
// worked on (its first 240 bytes) or without one.
std::string expected_sentence(DWORD error, const char* argument) {
    if (argument != nullptr) {
        std::string name = argument;
        if (name.size() > 240) name = name.substr(0, 240) + "\xE2\x80\xA6";
        const std::string quoted = "\xE2\x80\x9E" + name + "\xE2\x80\x9C";
        if (error == ENOENT) return "Die Datei " + quoted + " gibt es nicht.";
        if (error == EACCES) return "Keine Berechtigung f\xC3\xBCr " + quoted + ".";
        return "Bei der Arbeit an " + quoted + " ist ein Fehler aufgetreten, mit dem Zeilgrad nicht rechnet.";
    }
    if (error == ENOENT) return "Eine Datei fehlt.";
    if (error == EACCES) return "Keine Berechtigung.";
    return "Zeilgrad ist auf einen Fehler gesto\xC3\x9F"
           "en, mit dem es nicht rechnet.";
}

// The report of a failure at line of a sample of file_lines lines (0: no source beside the program).
std::string expected_report(DWORD error, const char* message, int line, int file_lines, const char* argument,
                            const std::string& directory, const std::string& program_directory) {
    std::string text = expected_sentence(error, argument) + "\n\nGetLastError() = " + std::to_string(error) + ":";
    if (message) text += std::string(" ") + message;
    if (file_lines > 0) {
        text += "\n";
        for (int i = line - 6 < 1 ? 1 : line - 6; i <= line + 2; ++i) {
            text += (i == line ? "\n>" : "\n  ") + std::to_string(i) + "  ";
            if (i <= file_lines) text += sample_line(i);
        }
    }
    text += "\n\nFunction Arguments: S = ";
    text += argument ? "\"" + std::string(argument) + "\"" : "NULL";
    text += "\n\nCurrent Directory: " + directory;
    text += "\nProgram Directory: " + program_directory;
    return text;
}

class ReportProgram : public testing::Test {
protected:
    void SetUp() override {
        root = folder.path;
        ASSERT_EQ(mkdir((root + "/work dir").c_str(), 0700), 0);
    }

    // This program placed at root/folder/zeilgrad (a hard link, else a copy).
    std::string place_program(const std::string& folder) {
        std::string dir = root + "/" + folder;
        EXPECT_EQ(system(("mkdir -p '" + dir + "'").c_str()), 0);
        std::string program = dir + "/zeilgrad";
        if (link(this_program().c_str(), program.c_str()) != 0) {
            EXPECT_EQ(system(("cp '" + this_program() + "' '" + program + "'").c_str()), 0);
        }
        return program;
    }
    void write_sample(const std::string& dir, int lines, const char* name = "sample.cpp") {
        std::string content;
        for (int i = 1; i <= lines; ++i) {
            content += sample_line(i);
            if (i % 3 == 0) content += "  \t ";
            content += i % 4 == 0 ? "\r\n" : "\n";
        }
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        fwrite(content.data(), 1, content.size(), f);
        fclose(f);
    }
    ChildRun run_of(const std::string& program, const std::string& source, int line, DWORD error,
                    const char* argument) {
        ChildRun run;
        run.program = program;
        run.directory = root + "/work dir";
        run.source = source;
        run.line = line;
        run.error = error;
        run.argument = argument;
        return run;
    }
    folder_files::ScratchFolder folder;
    std::string root;
};

TEST_F(ReportProgram, TextQuotesTheSourceAroundTheFailedLine) {
    std::string program = place_program("bin");
    write_sample(root + "/bin", 120);
    struct Case {
        const char* source;  // as the build knew it: only the part after the last '/' counts
        int line;
        DWORD error;
        const char* message;
        const char* argument;
        int file_lines;  // of the source beside the program, 0: none there
    } cases[] = {
        {"/build/app/sample.cpp", 3, ENOENT, "No such file or directory", "/scans/Bild 1.bmp", 120},
        {"/build/app/sample.cpp", 7, EACCES, "Permission denied", nullptr, 120},
        {"/build/app/sample.cpp", 100, ENOENT, "No such file or directory", "", 120},
        {"sample.cpp", 1, 0, "Success", nullptr, 120},
        {"/build/app/sample.cpp", 119, ENOENT, "No such file or directory", nullptr, 120},  // 121 is missing
        {"/build/app/absent.cpp", 100, ENOENT, "No such file or directory", "a \"quoted\" name", 0},
        {"/build/app/absent.cpp", 5, 100000, nullptr, nullptr, 0},  // no message: the colon ends the line
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.source) + " line " + std::to_string(c.line));
        ChildResult result = run_child(run_of(program, c.source, c.line, c.error, c.argument));
        EXPECT_EQ(result.status, 255);
        const char* short_name = strrchr(c.source, '/') ? strrchr(c.source, '/') + 1 : c.source;
        std::string caption = "verify() failed in " + std::string(short_name) + " line " + std::to_string(c.line);
        EXPECT_EQ(result.err, caption + "\n" +
                                  expected_report(c.error, c.message, c.line, c.file_lines, c.argument,
                                                  root + "/work dir", root + "/bin/") +
                                  "\n");
    }
}

// A program in a folder named debug or release (any letter case) lies, for the report and for
// every file beside it, in the folder above; only a whole folder name counts, and only once.
TEST_F(ReportProgram, DebugAndReleaseFoldersCountAsTheFolderAbove) {
    struct Case {
        const char* folder;
        const char* program_directory;  // below root
    } cases[] = {
        {"Debug", "/"},         {"RELEASE", "/"},           {"x/debug", "/x/"},
        {"xdebug", "/xdebug/"}, {"releases", "/releases/"}, {"Debug/Release", "/Debug/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.folder);
        std::string program = place_program(c.folder);
        std::string program_directory = root + c.program_directory;
        write_sample(program_directory, 20);
        ChildResult result = run_child(run_of(program, "/src/sample.cpp", 10, ENOENT, "x"));
        EXPECT_EQ(result.status, 255);
        EXPECT_EQ(result.err, "verify() failed in sample.cpp line 10\n" +
                                  expected_report(ENOENT, "No such file or directory", 10, 20, "x", root + "/work dir",
                                                  program_directory) +
                                  "\n");
        ASSERT_EQ(unlink((program_directory + "sample.cpp").c_str()), 0);
    }
}

// Whatever the lengths, the text stays within its 8190 characters: what does not fit is cut;
// a directory is never cut.
TEST_F(ReportProgram, LongLinesAreCutAndLongDirectoriesKeptWhole) {
    std::string program = place_program("bin");
    std::string line(5000, 'L');
    FILE* f = fopen((root + "/bin/long.cpp").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    for (int i = 0; i < 12; ++i) fprintf(f, "%s%d\n", line.c_str(), i);
    fclose(f);
    ChildResult result = run_child(run_of(program, "long.cpp", 8, ENOENT, "argument"));
    EXPECT_EQ(result.status, 255);
    std::string head = "verify() failed in long.cpp line 8\n" + expected_sentence(ENOENT, "argument") +
                       "\n\nGetLastError() = 2: No such file or directory\n\n  2  ";
    ASSERT_EQ(result.err.compare(0, head.size(), head), 0) << result.err.substr(0, 200);
    std::string text = result.err.substr(result.err.find('\n') + 1);
    EXPECT_EQ(text.size(), 8190u + 1);  // the whole text, then the line feed of standard error
    EXPECT_EQ(text.find("Function Arguments"), std::string::npos);

    // A program directory of more than 280 bytes is whole, and its source is found (before: the
    // path was cut at 279 bytes and named some other file).
    std::string deep = std::string(200, 'd') + "/" + std::string(120, 'e');
    program = place_program(deep);
    write_sample(root + "/" + deep, 20);
    result = run_child(run_of(program, "sample.cpp", 3, ENOENT, nullptr));
    EXPECT_EQ(result.status, 255);
    EXPECT_EQ(result.err, "verify() failed in sample.cpp line 3\n" +
                              expected_report(ENOENT, "No such file or directory", 3, 20, nullptr, root + "/work dir",
                                              root + "/" + deep + "/") +
                              "\n");
}

// ---------------------------------------------------------------- within this process

jmp_buf hook_return;
std::string hook_caption, hook_text;

void keep_report(const char* caption, const char* text) {
    hook_caption = caption;
    hook_text = text;
    longjmp(hook_return, 1);
}

// The report of a failure at line of source, as the hook receives it.
bool report_of(const char* source, int line, std::string* caption, std::string* text) {
    set_failure_hook(keep_report);
    if (setjmp(hook_return) == 0) verify_failed(source, line);
    set_failure_hook(nullptr);
    *caption = hook_caption;
    *text = hook_text;
    return true;
}

std::string program_directory() {
    std::string program = this_program();
    return program.substr(0, program.rfind('/') + 1);
}

TEST(Report, ProgramDirPathComposesNamesBesideTheProgram) {
    EXPECT_EQ(std::string(program_dir_path("Zeilgrad.ini")), program_directory() + "Zeilgrad.ini");
    EXPECT_EQ(std::string(program_dir_path("")), program_directory());
    // A path is never cut (before: at 279 bytes, naming some other file): one up to the longest
    // the system takes is given whole, a longer one not at all.
    const std::string folder = program_directory();
    const std::string longest(4095 - folder.size(), 'n');
    const char* whole = program_dir_path(longest.c_str());
    ASSERT_NE(whole, nullptr);
    EXPECT_EQ(std::string(whole), folder + longest);
    SetLastError(0);
    EXPECT_EQ(program_dir_path((longest + "n").c_str()), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ENAMETOOLONG);
    EXPECT_EQ(std::string(program_dir_path("a")), program_directory() + "a");
}

TEST(Report, CaptionNamesTheSourceFileAndLine) {
    std::string caption, text;
    SetLastError(ENOENT);
    report_state().report_argument = nullptr;
    report_of("/somewhere/deep/Zeilgrad.cpp", 652, &caption, &text);
    EXPECT_EQ(caption, "verify() failed in Zeilgrad.cpp line 652");
    EXPECT_EQ(text, expected_report(ENOENT, "No such file or directory", 652, 0, nullptr, current_directory(),
                                    program_directory()));
}

TEST(Report, LongArgumentIsCutAtTheEndOfTheText) {
    std::string argument(20000, 'a');
    report_state().report_argument = argument.c_str();
    std::string caption, text;
    SetLastError(EACCES);
    report_of("x.cpp", 1, &caption, &text);
    report_state().report_argument = nullptr;
    EXPECT_EQ(text.size(), 8190u);
    std::string full = expected_report(EACCES, "Permission denied", 1, 0, argument.c_str(), "", "");
    EXPECT_EQ(text, full.substr(0, 8190));
}

// A user's text in the report (a file name, a value from a file) is UTF-8 text: its UTF-8 as it
// is, and a byte that is no UTF-8 as U+FFFD, as the window's title shows it (before: the raw
// byte, on standard error too).
TEST(Report, AUsersTextIsShownAsUtf8Text) {
    struct Case {
        const char* what;
        const char* argument;
        const char* shown;
    } cases[] = {
        {"UTF-8 stays", "M\xC3\xBCller 90\xC2\xB0.bmp", "M\xC3\xBCller 90\xC2\xB0.bmp"},
        {"a Latin-1 umlaut", "M\xFCller.bmp", "M\xEF\xBF\xBDller.bmp"},
        {"the single-byte degree sign", "drehen um 1.5000\xB0.bmp", "drehen um 1.5000\xEF\xBF\xBD.bmp"},
        {"a sequence cut short", "x\xE2\x80", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"an overlong form", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"a surrogate", "a\xED\xA0\x80", "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        report_state().report_argument = c.argument;
        std::string caption, text;
        SetLastError(ENOENT);
        report_of("x.cpp", 1, &caption, &text);
        report_state().report_argument = nullptr;
        const std::string quoted = std::string("\xE2\x80\x9E") + c.shown + "\xE2\x80\x9C";
        EXPECT_EQ(text.substr(0, text.find('\n')), "Die Datei " + quoted + " gibt es nicht.");
        EXPECT_NE(text.find(std::string("S = \"") + c.shown + "\""), std::string::npos) << text;
    }
}

TEST(Report, LongCurrentDirectoryIsCutAtTheEndOfTheText) {
    folder_files::ScratchFolder folder;
    std::string saved = current_directory();
    std::string deep = folder.path;
    while (deep.size() < 3900) {
        deep += "/" + std::string(200, 'c');
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_EQ(chdir(deep.c_str()), 0);
    std::string argument(6000, 'a');
    report_state().report_argument = argument.c_str();
    std::string caption, text;
    SetLastError(ENOENT);
    report_of("x.cpp", 1, &caption, &text);
    report_state().report_argument = nullptr;
    ASSERT_EQ(chdir(saved.c_str()), 0);
    EXPECT_EQ(text.size(), 8190u);
    std::string full = expected_report(ENOENT, "No such file or directory", 1, 0, argument.c_str(), deep,
                                       program_directory());
    EXPECT_EQ(text, full.substr(0, 8190));
}

// read_report_line: one line at a time, trimmed, never beyond its limit, and the file left at
// the start of the next line.
TEST(Report, ReadReportLineTakesOneLineWithinItsLimit) {
    char path[] = "/tmp/zg-report-line-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char content[] = "first line  \t\r\nsecond\n\n   \nlong line of text\nlast";
    ASSERT_EQ(write(fd, content, sizeof content - 1), static_cast<ssize_t>(sizeof content - 1));
    close(fd);
    HFILE file = _lopen(path, OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    struct Step {
        int room;
        const char* text;  // what the call returns as the line
        LONG position;     // of the file afterwards
    } steps[] = {
        {100, "first line", 15},
        {100, "second", 22},
        {100, "", 23},
        {100, "", 27},
        {4, "long", 31},  // cut by the limit: the rest comes as the next line
        {100, " line of text", 45},
        {0, "", 45},
        {100, "last", 49},
        {100, "", 49},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.text);
        char buffer[128];
        memset(buffer, '#', sizeof buffer);
        char* end = read_report_line(file, buffer, buffer + step.room);
        EXPECT_EQ(std::string(buffer, static_cast<size_t>(end - buffer)), step.text);
        EXPECT_EQ(_llseek(file, 0, FILE_CURRENT), step.position);
        EXPECT_EQ(buffer[step.room], '#');
    }
    _lclose(file);
    unlink(path);
}

TEST(ReportDeathTest, FailedCheckEndsWithStatus255AndTheReportOnStandardError) {
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    int line = __LINE__ + 6;
    EXPECT_EXIT(
        {
            headless::use();
            report_state().report_argument = "Bild 1.bmp";
            SetLastError(ENOENT);
            verify(report_state().report_argument == nullptr);
        },
        testing::ExitedWithCode(255),
        "verify\\(\\) failed in test_verify.cpp line " + std::to_string(line) +
            "\nDie Datei \xE2\x80\x9E"
            "Bild 1.bmp\xE2\x80\x9C gibt es nicht.\n\n"
            "GetLastError\\(\\) = 2: No such file or directory\n\nFunction Arguments: S = \"Bild 1.bmp\"");
}

}  // namespace
