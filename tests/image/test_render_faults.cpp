// The renderer when the world goes wrong: the disk fills, the folder cannot be written, the
// source is cut short by another process while it is mapped. Each ends in the failure report
// naming the file concerned; the source is never lost and a later render finishes the job.
#include "image/render/render.h"
#include "image/shell.h"
#include "image_files.h"
#include "text/string.h"

#include <signal.h>
#include <sys/resource.h>

using namespace image_test;

namespace {

const char* const ANNOTATION = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";

// The report of a check in the renderer with that error and argument (and, when given, the start
// of its first sentence). The line is left open: the error and the name tell the cases apart,
// and the renderer's lines move.
std::string failure_with(const std::string& error, const std::string& argument, const std::string& sentence = "") {
    return "verify\\(\\) failed in render.cpp line [0-9]+" + sentence + "(.|\n)*GetLastError\\(\\) = " + error +
           "(.|\n)*S = \"" + argument + "\"";
}

using RenderFaults = ImageTest;

// The disk fills in the middle of the output (a file-size limit with SIGXFSZ ignored, as a full
// disk looks to the writer): the report names the output; the unfinished output is removed, so
// the disk is not left full and an earlier output keeps its bytes; the source keeps its
// annotated name and its bytes; the next render writes the whole output.
TEST_F(RenderFaults, ADiskFullInTheMiddleIsReportedAndLeavesNoPartialOutput) {
    const int width = 300, height = 1000;
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string name = std::string("full") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    const std::string output = dir.file("full (gedreht).bmp");
    write_file(source, bmp.bytes);
    const std::vector<uint8_t> earlier(777, 3);
    write_file(output, earlier);
    const rlim_t limit = 54 + 150 * stride_of(width) + 100;  // the limit falls inside a row
    EXPECT_EXIT(
        {
            HWND window = open_window();
            if (window == nullptr) _exit(3);
            signal(SIGXFSZ, SIG_IGN);
            rlimit size_limit;
            size_limit.rlim_cur = size_limit.rlim_max = limit;
            setrlimit(RLIMIT_FSIZE, &size_limit);
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        failure_with("27: File too large", dir.file("full \\(gedreht\\).bmp"),
                     "\nAuf dem Datentr\xC3\xA4ger ist kein Platz mehr f\xC3\xBCr "));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{name, "full (gedreht).bmp"}));
    EXPECT_EQ(read_file(source), bmp.bytes);
    EXPECT_EQ(read_file(output), earlier);

    ASSERT_NE(open_window(), nullptr);
    render(source);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"full (gedreht).bmp", "full.bmp"}));
    EXPECT_EQ(read_file(dir.file("full.bmp")), bmp.bytes);
    EXPECT_EQ(file_size(output), (int64_t)bmp.bytes.size());
}

// The threads of the process when a render starts; compared once its failure is reported.
std::set<std::string> threads_at_start;

void exit_with_threads_left(const char*, const char*) {
    _exit(threads_started_since(threads_at_start) == 0 ? 0 : 1);
}

// A failed write ends the render's workers and its writer before the report is made, so that
// nothing of the render runs on while the report is read.
TEST_F(RenderFaults, ADiskFullEndsEveryThreadOfTheRenderBeforeTheReport) {
    const int width = 1000, height = 1000;  // large enough for workers beside the writer
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string source = dir.file(std::string("threads") + ANNOTATION + ".bmp");
    write_file(source, bmp.bytes);
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            signal(SIGXFSZ, SIG_IGN);
            rlimit size_limit;
            size_limit.rlim_cur = size_limit.rlim_max = 54 + 150 * stride_of(width) + 100;
            setrlimit(RLIMIT_FSIZE, &size_limit);
            threads_at_start = threads_of_this_process();
            set_failure_hook(exit_with_threads_left);
            render(source);
            _exit(2);
        },
        testing::ExitedWithCode(0), "");
}

// A folder the user may not write: the output cannot be made and the report says so before
// any pixel is computed; the source stays as it was. Run as another user when run as root,
// since root writes everywhere.
TEST_F(RenderFaults, AFolderThatCannotBeWrittenIsReportedAndTheSourceStays) {
    const Bmp bmp = make_bmp(20, 10, pattern);
    const std::string name = std::string("locked") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            if (open_window() == nullptr) _exit(4);
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        failure_with("13: Permission denied", dir.file("locked \\(gedreht\\).bmp")));
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), bmp.bytes);
}

struct CutCase {
    const char* name;
    int width, height;
};

class RenderFaultsCut : public RenderFaults, public ::testing::WithParamInterface<CutCase> {};

// Another process cuts the source short while it is rendered: no bus error, but the report
// naming the source, which keeps its annotated name (it is not renamed as if rendered). A small
// picture is rendered by the window thread alone; a larger one by workers, with the source's
// pages mapped ahead of them.
TEST_P(RenderFaultsCut, ASourceCutShortWhileRenderedEndsInTheReportNamingIt) {
    const int width = GetParam().width, height = GetParam().height;
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string name = std::string("cut") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    const std::string source_pattern = dir.path + "/cut \\(drehen um 1.2500[^\"]*\\).bmp";
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            headless::consult_every_call(true);  // the hook sees each row, however fast they come
            // After a few rows: cut it to its headers and the first rows.
            headless::set_poll_hook([&] {
                if (file_size(unfinished_output(dir)) > 54 + 10 * stride_of(width) &&
                    file_size(source) == (int64_t)bmp.bytes.size())
                    truncate(source.c_str(), 54 + 20 * stride_of(width));
            });
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255), failure_with("5: Input/output error", source_pattern));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name}) << "the source keeps its annotated name, nothing else stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderFaultsCut,
                         ::testing::Values(CutCase{"WindowThreadAlone", 64, 4000},
                                           CutCase{"WorkersAndReadAhead", 2000, 3000}),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Another process puts a new file under the source's name while it is rendered (a rename
// over it): the output shows the old picture, so the new one must not get the plain name as
// if it had been rendered; the report names the source, and the new file keeps its name.
TEST_F(RenderFaults, ASourceReplacedWhileRenderedIsNotRenamedAsIfRendered) {
    const int width = 64, height = 4000;
    const Bmp bmp = make_bmp(width, height, pattern);
    const Bmp other = make_bmp(width, height, [](int x, int row, int k) { return (uint8_t)(x + row + k); });
    const std::string name = std::string("swap") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    write_file(dir.file("new"), other.bytes);
    const std::string source_pattern = dir.path + "/swap \\(drehen um 1.2500[^\"]*\\).bmp";
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            headless::consult_every_call(true);  // the hook sees each row, however fast they come
            headless::set_poll_hook([&] {
                if (file_size(unfinished_output(dir)) > 54 + 10 * stride_of(width) && exists(dir.file("new")))
                    rename(dir.file("new").c_str(), source.c_str());
            });
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255), "verify\\(\\) failed in render.cpp line [0-9]+(.|\n)*S = \"" + source_pattern);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), other.bytes);
}

}  // namespace
