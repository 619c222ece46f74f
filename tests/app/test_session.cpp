// The session of a run: what its end leaves behind, and the window's pointer to it.

#include "harness.h"
#include "report/verify.h"

using namespace harness;

namespace {

// A failure report after the session's end must not read a name the session freed; a text
// that is not the session's stays.
TEST(Session, ItsEndForgetsAReportArgumentThatNamesOneOfItsEntries) {
    const char* const other = "elsewhere.bmp";
    struct Case {
        const char* what;
        int which;  // 0: review list, 1: render list, 2: a confirmed picture's name, 3: not the session's
    } cases[] = {{"review entry", 0}, {"render entry", 1}, {"outcome", 2}, {"another text", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            ::Session session;
            session.work.review_list.push(String::literal("a.bmp"));
            session.work.render_list.push(
                String::literal("b (drehen um 1.0000\xC2\xB0 und kippen um 0.0000\xC2\xB0).bmp"));
            session.outcomes.resize(1);
            session.outcomes[0].kind = ReviewOutcome::CONFIRMED;
            session.outcomes[0].annotated = String::literal("c.bmp").clone();
            const char* const named[] = {session.work.review_list.items[0].text, session.work.render_list.items[0].text,
                                         session.outcomes[0].annotated.text, other};
            report_state().report_argument = named[c.which];
        }
        EXPECT_EQ(report_state().report_argument, c.which == 3 ? other : nullptr);
        report_state().report_argument = nullptr;
    }
}

// Without a session the main window's procedure does what any window does with a key or the
// driver's message, and refuses a hand-off, so that the sender does not take it as taken.
TEST(Session, AWindowWithoutOneGetsTheDefaultHandling) {
    headless::use();
    headless::reset();
    WNDCLASSA wc{};
    wc.lpfnWndProc = window_procedure;
    wc.lpszClassName = "ZeilgradSessionTest";
    ASSERT_NE(RegisterClassA(&wc), 0);
    HWND window = CreateWindowExA(0, "ZeilgradSessionTest", "", WS_CAPTION, 0, 0, 300, 300, nullptr, nullptr, nullptr,
                                  nullptr);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(session_of(window), nullptr);
    const std::string name = "x.bmp";
    COPYDATASTRUCT data{MSG_ADD_FILE, (DWORD)name.size() + 1, (void*)name.c_str()};
    EXPECT_NE(window_procedure(window, WM_COPYDATA, 0, (LPARAM)&data), 0);
    EXPECT_EQ(window_procedure(window, WM_KEYDOWN, VK_RETURN, 0), 0);
    EXPECT_EQ(window_procedure(window, MSG_CONTINUE, 0, 0), 0);
    // With one attached the same hand-off is taken into its list.
    ::Session session;
    attach_session(window, &session);
    EXPECT_EQ(session_of(window), &session);
    EXPECT_EQ(window_procedure(window, WM_COPYDATA, 0, (LPARAM)&data), 0);
    ASSERT_EQ(session.work.review_list.count, 1);
    EXPECT_STREQ(session.work.review_list.items[0].text, "x.bmp");
    attach_session(window, nullptr);
    DestroyWindow(window);
    shell_state() = ShellState{};
    headless::reset();
}

// A run's window no longer points at the session once the run has returned.
TEST(Session, TheRunLeavesNoWindowPointingAtIt) {
    TempDir dir;
    write_bmp(dir.file("a.bmp"), 20, 20);
    ProgramRun run;
    run.then(picture_shown, [] { headless::key_down(window_under_test(), VK_ESCAPE); });
    run.start(dir, {dir.file("a.bmp")});
    EXPECT_EQ(run.result, 0);
    const HWND window = window_under_test();
    EXPECT_TRUE(!IsWindow(window) || session_of(window) == nullptr);
}

}  // namespace
