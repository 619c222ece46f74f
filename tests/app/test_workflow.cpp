// The whole program on the headless display: job lists, work driver, titles, hand-offs,
// closing, with real files.

#include "harness.h"
#include "platform/internal.h"
#include "image/render/render_rows.h"

#include <unistd.h>

#include <turbojpeg.h>

using namespace harness;

namespace {

class Workflow : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
    TempDir dir;
};

void press(int key) { headless::key_down(window_under_test(), key); }

TEST_F(Workflow, OnePlainFileIsReviewedRenderedAndTheProgramEnds) {
    write_bmp(dir.file("scan1.bmp"), 40, 30);
    ProgramRun run;
    run.then(picture_shown, [] {
        press('S');
        press(VK_NEXT);
        press(VK_RETURN);
    });
    run.start(dir, {dir.file("scan1.bmp")});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(shell_state().quit_requested);
    ASSERT_GE(run.titles.size(), 3u);
    EXPECT_EQ(run.titles[0], "lade " + dir.file("scan1.bmp"));
    EXPECT_EQ(run.titles[1], dir.file("scan1.bmp"));
    EXPECT_TRUE(starts_with(run.titles[2], "bearbeite [1/1] " + dir.path + "/scan1 (drehen um ")) << run.titles[2];
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"scan1 (gedreht).bmp", "scan1.bmp"}));
}

TEST_F(Workflow, AnAnnotatedFileSkipsTheReview) {
    std::string name = annotated("scan2", 1.25, -0.5);
    write_bmp(dir.file(name), 20, 20);
    ProgramRun run;
    bool reviewed = false;
    run.every_poll = [&] { reviewed |= picture_shown(); };
    run.start(dir, {dir.file(name)});
    EXPECT_FALSE(reviewed);
    ASSERT_FALSE(run.titles.empty());
    EXPECT_EQ(run.titles[0], "bearbeite [1/1] " + dir.file(name));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"scan2 (gedreht).bmp", "scan2.bmp"}));
}

bool window_visible() { return IsWindow(window_under_test()) && window_under_test()->visible; }

// Longer than a render-only start waits before it shows its window.
const useconds_t LONGER_THAN_THE_MOMENT_US = 400000;

// A picture too small for render workers: its rows are computed on the window thread, a few
// between message calls, so nothing of it is done while a step holds the window thread, and a
// step consulted at every message call meets the render before its last row (not in the flush
// after it, which goes on to its end whatever the window does).
const int ROWS_ON_THE_WINDOW_THREAD_WIDTH = 200, ROWS_ON_THE_WINDOW_THREAD_HEIGHT = 1200;
void write_rendered_on_the_window_thread(const std::string& path) {
    ASSERT_EQ(render_workers_for(ROWS_ON_THE_WINDOW_THREAD_WIDTH, ROWS_ON_THE_WINDOW_THREAD_HEIGHT), 0);
    write_bmp(path, ROWS_ON_THE_WINDOW_THREAD_WIDTH, ROWS_ON_THE_WINDOW_THREAD_HEIGHT);
}

// With a display named, a render-only start whose work ends within a moment never shows its
// window; one whose work lasts shows it, placed as every start places it, while the render goes on.
TEST_F(Workflow, ARenderOnlyStartShowsItsWindowOnlyOnceTheWorkHasLastedAMoment) {
    for (bool lasting : {false, true}) {
        SCOPED_TRACE(lasting ? "lasting" : "quick");
        {
            TempDir dir;  // each case in a folder of its own
            const std::string stem = lasting ? "long" : "short";
            const std::string name = annotated(stem, 1.25, -0.5);
            write_bmp(dir.file(name), lasting ? 200 : 20, lasting ? 6000 : 20);
            ProgramRun run;
            run.display_named = true;
            // Work that ends within the moment is work that ends before the timer: held, the
            // quick render cannot outlast it on a loaded machine (a slow disk's flush would).
            run.timers_held = !lasting;
            bool ever_visible = false, busy_when_shown = false;
            RECT rect{};
            std::string title_when_shown;
            run.every_poll = [&] {
                if (window_visible() && !ever_visible) {
                    busy_when_shown = render_under_way();
                    rect = headless::window_rect(window_under_test());
                    title_when_shown = title();
                }
                ever_visible |= window_visible();
            };
            if (lasting) run.then([] { return render_under_way(); }, [] { usleep(LONGER_THAN_THE_MOMENT_US); });
            run.start(dir, {dir.file(name)});
            EXPECT_EQ(run.result, 0);
            ASSERT_FALSE(run.titles.empty());
            EXPECT_EQ(run.titles[0], "bearbeite [1/1] " + dir.file(name));
            EXPECT_EQ(ever_visible, lasting);
            if (lasting) {
                EXPECT_TRUE(busy_when_shown);
                EXPECT_EQ(title_when_shown, "bearbeite [1/1] " + dir.file(name));
                // As every start places it on the default work area (0, 0)-(1920, 1040): its
                // whole height, a portrait page's width, centred.
                EXPECT_EQ(rect.left, 573);
                EXPECT_EQ(rect.top, 0);
                EXPECT_EQ(rect.right, 573 + 773);
                EXPECT_EQ(rect.bottom, 1040);
            }
            EXPECT_EQ(dir.names(), (std::vector<std::string>{stem + " (gedreht).bmp", stem + ".bmp"}));
        }
    }
}

// A picture to review needs the window at once, even within the first moment.
TEST_F(Workflow, APlainFileHandedToAWaitingRenderOnlyStartShowsItsWindowAtOnce) {
    std::string big = annotated("big", 3, 1);
    write_bmp(dir.file(big), 200, 6000);
    write_bmp(dir.file("late.bmp"), 20, 20);
    ProgramRun run;
    run.display_named = true;
    run.timers_held = true;  // still within the moment when the file arrives, however slow the start
    bool hidden_before = false, shown_after = false;
    run.then([] { return render_under_way(); },
             [&] {
                 hidden_before = !window_visible();
                 EXPECT_EQ(hand_over(dir.file("late.bmp")), 0);
                 shown_after = window_visible();
             });
    run.then(picture_shown, [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file(big)});
    EXPECT_EQ(run.result, 0);
    EXPECT_TRUE(hidden_before);
    EXPECT_TRUE(shown_after);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"big (gedreht).bmp", "big.bmp", "late.bmp"}));
}

// When the window is due but no display can be opened, the start says so and stops the render
// as closing the window would: no output, the source keeps its annotated name, exit code 1.
TEST_F(Workflow, ARenderOnlyStartThatFindsNoDisplayWhenItsWindowIsDueStopsAndEndsWithOne) {
    std::string big = annotated("big", 3, 1);
    write_rendered_on_the_window_thread(dir.file(big));
    ProgramRun run;
    run.display_named = true;
    run.every_poll = [] { headless::consult_every_call(true); };
    run.then([] { return render_under_way(); },
             [] {
                 headless::set_screen(0, 0);  // as a display that cannot be opened reports
                 usleep(LONGER_THAN_THE_MOMENT_US);
             });
    run.start(dir, {dir.file(big)});
    EXPECT_EQ(run.result, 1);
    EXPECT_TRUE(shell_state().quit_requested);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{big}));
}

// A plain file handed over while the window is due and no display can be opened is answered
// as refused: the sending start reports it rather than take it as under review, and the
// start that took it ends as above.
TEST_F(Workflow, APlainFileHandedToARenderOnlyStartThatFindsNoDisplayIsRefused) {
    std::string big = annotated("big", 3, 1);
    write_rendered_on_the_window_thread(dir.file(big));
    write_bmp(dir.file("late.bmp"), 20, 20);
    ProgramRun run;
    run.display_named = true;
    run.every_poll = [] { headless::consult_every_call(true); };
    run.timers_held = true;  // the window is due because of the file, not the moment
    bool hidden_before = false;
    LRESULT answer = 0;
    run.then([] { return render_under_way(); },
             [&] {
                 hidden_before = !window_visible();
                 headless::set_screen(0, 0);  // as a display that cannot be opened reports
                 answer = hand_over(dir.file("late.bmp"));
             });
    run.start(dir, {dir.file(big)});
    EXPECT_TRUE(hidden_before);
    EXPECT_NE(answer, 0) << "taken although it can never be reviewed";
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{big, "late.bmp"}));
}

TEST_F(Workflow, EscOnTheOnlyPictureRendersNothing) {
    write_bmp(dir.file("a.bmp"), 20, 20);
    ProgramRun run;
    run.then(picture_shown, [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file("a.bmp")});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp"}));
    for (auto& t : run.titles) EXPECT_FALSE(starts_with(t, "bearbeite")) << t;
}

TEST_F(Workflow, ThreeFilesAreLoadedAheadAndShownAtOnce) {
    for (const char* n : {"1.bmp", "2.bmp", "3.bmp"}) write_bmp(dir.file(n), 30, 200);
    ProgramRun run;
    bool second_ready = false, shown_at_once = false, third_loading = false;
    run.then(
        [] {
            return picture_shown() && !review_load().loading_in_progress && review_load().loading_preview.width_reduced;
        },
        [&] {
            second_ready = true;
            press(VK_ESCAPE);
        });
    run.then([] { return true; },
             [&] {
                 // Esc was handled before this poll: the second picture is shown without waiting.
                 shown_at_once = picture_shown() && title() == dir.file("2.bmp");
                 third_loading = review_load().loading_preview.width_reduced != nullptr;
             });
    run.then(
        [] {
            return picture_shown() && !review_load().loading_in_progress && review_load().loading_preview.width_reduced;
        },
        [] { press(VK_ESCAPE); });
    run.then([] { return picture_shown() && title().find("3.bmp") != std::string::npos; }, [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file("1.bmp"), dir.file("2.bmp"), dir.file("3.bmp")});
    EXPECT_TRUE(second_ready);
    EXPECT_TRUE(shown_at_once);
    EXPECT_TRUE(third_loading);
    EXPECT_EQ(run.app.work.review_pos, 3);
}

// A JPEG much larger than its preview (quality 90, a smooth pattern).
void write_large_jpeg(const std::string& path, int seed) {
    const int width = 1600, height = 2400;
    std::vector<uint8_t> pixels((size_t)width * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k)
                pixels[((size_t)y * width + x) * 3 + k] = (uint8_t)((x / 3 + y / 5 + k * 40 + seed * 50) & 255);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, pixels.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_420, 90, 0), 0);
    tjDestroy(tj);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(jpeg, 1, size, f);
    fclose(f);
    tjFree(jpeg);
}

// The first of two large JPEGs is shown from its scaled decode and then refined while under
// review; the second, loaded ahead, is never provisional; an Esc while the first is refined
// ends its review at once, and the program goes on with the second.
TEST_F(Workflow, AJpegShownScaledIsRefinedUnderReview) {
    for (const bool leave_early : {false, true}) {
        TempDir folder;
        {
            write_large_jpeg(folder.file("1.jpg"), 1);
            write_large_jpeg(folder.file("2.jpg"), 2);
            ProgramRun run;
            bool first_provisional = false, first_refined = false, second_provisional = false, second_shown = false;
            run.every_poll = [&] {
                const bool first = picture_shown() && title() == folder.file("1.jpg");
                const bool second = picture_shown() && title() == folder.file("2.jpg");
                first_provisional |= first && shown_picture().provisional;
                first_refined |= first && !shown_picture().provisional;
                second_provisional |= second && shown_picture().provisional;
                second_shown |= second;
            };
            if (leave_early)
                run.then([] { return picture_shown() && shown_picture().provisional; }, [] { press(VK_ESCAPE); });
            else
                run.then(
                    [] {
                        return picture_shown() && !shown_picture().provisional && !review_load().loading_in_progress &&
                               review_load().loading_preview.width_reduced != nullptr;
                    },
                    [] { press(VK_ESCAPE); });
            run.then([&] { return picture_shown() && title() == folder.file("2.jpg"); }, [] { press(VK_ESCAPE); });
            run.start(folder, {folder.file("1.jpg"), folder.file("2.jpg")});
            EXPECT_EQ(run.result, 0);
            EXPECT_TRUE(first_provisional);
            EXPECT_EQ(first_refined, !leave_early);
            EXPECT_TRUE(second_shown);
            EXPECT_EQ(second_provisional, leave_early);  // loaded ahead only when the first was refined
            EXPECT_EQ(run.app.work.review_pos, 2);
            EXPECT_EQ(folder.names(), (std::vector<std::string>{"1.jpg", "2.jpg"}));
        }
    }
}

TEST_F(Workflow, AFileHandedOverDuringTheReviewIsLoadedAhead) {
    write_bmp(dir.file("a.bmp"), 20, 20);
    write_bmp(dir.file("b.bmp"), 20, 20);
    ProgramRun run;
    bool loaded_ahead = false;
    run.then(picture_shown, [&] { EXPECT_EQ(hand_over(dir.file("b.bmp")), 0); });
    run.then([] { return review_load().loading_preview.width_reduced && !review_load().loading_in_progress; },
             [&] {
                 loaded_ahead = title() == dir.file("a.bmp");
                 press(VK_ESCAPE);
             });
    run.then([&] { return picture_shown() && title() == dir.file("b.bmp"); }, [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file("a.bmp")});
    EXPECT_TRUE(loaded_ahead);
    EXPECT_EQ(run.app.work.review_pos, 2);
}

TEST_F(Workflow, AnAnnotatedFileHandedOverDuringTheReviewWaitsForTheLastPicture) {
    write_bmp(dir.file("a.bmp"), 20, 20);
    std::string name = annotated("b", 2, 0);
    write_bmp(dir.file(name), 20, 20);
    ProgramRun run;
    bool rendered_early = false;
    run.every_poll = [&] {
        if (picture_shown() && render_under_way()) rendered_early = true;
    };
    run.then(picture_shown, [&] { hand_over(dir.file(name)); });
    run.then([&] { return run.app.work.render_list.count == 1; }, [&] {});
    run.then([] { return true; },
             [&] {
                 EXPECT_EQ(run.app.work.render_pos, 0);
                 EXPECT_TRUE(harness::exists(dir.file(name)));
                 press(VK_ESCAPE);
             });
    run.start(dir, {dir.file("a.bmp")});
    EXPECT_FALSE(rendered_early);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "b (gedreht).bmp", "b.bmp"}));
}

TEST_F(Workflow, APlainFileHandedOverDuringARenderIsShownWhileTheRenderGoesOn) {
    std::string big = annotated("big", 3, 1);
    write_bmp(dir.file(big), 200, 6000);
    write_bmp(dir.file("late.bmp"), 20, 20);
    ProgramRun run;
    // Every message call consults the display (and so runs the steps), so that a step meets
    // the render however fast it is done.
    run.every_poll = [] { headless::consult_every_call(true); };
    bool shown_during_render = false, title_switched_back = false;
    run.then([] { return render_under_way(); }, [&] { hand_over(dir.file("late.bmp")); });
    run.then([] { return picture_shown(); },
             [&] {
                 shown_during_render = render_under_way();
                 EXPECT_EQ(title(), dir.file("late.bmp"));
                 press(VK_ESCAPE);
             });
    run.then([] { return true; }, [&] { title_switched_back = starts_with(title(), "bearbeite [1/1] "); });
    run.start(dir, {dir.file(big)});
    EXPECT_TRUE(shown_during_render);
    EXPECT_TRUE(title_switched_back);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"big (gedreht).bmp", "big.bmp", "late.bmp"}));
}

TEST_F(Workflow, TheRenderingTitleCountsFilesArrivingDuringTheRender) {
    std::string first = annotated("one", 1, 0), second = annotated("two", 1, 0);
    write_bmp(dir.file(first), 200, 6000);
    write_bmp(dir.file(second), 20, 20);
    ProgramRun run;
    // Every message call consults the display (and so runs the steps), so that a step meets
    // the render however fast it is done.
    run.every_poll = [] { headless::consult_every_call(true); };
    run.then([] { return render_under_way(); }, [&] { hand_over(dir.file(second)); });
    run.start(dir, {dir.file(first)});
    std::vector<std::string> rendering;
    for (auto& t : run.titles)
        if (starts_with(t, "bearbeite")) rendering.push_back(t);
    ASSERT_EQ(rendering.size(), 3u);
    EXPECT_EQ(rendering[0], "bearbeite [1/1] " + dir.file(first));
    EXPECT_EQ(rendering[1], "bearbeite [1/2] " + dir.file(first));
    EXPECT_EQ(rendering[2], "bearbeite [2/2] " + dir.file(second));
}

// A name already waiting in either list, or done in this run, is not added again: twice on the
// command line (also once relative, once absolute), handed over while it waits, or handed over
// (plain or annotated) after its job was done. Each job is done once and the run ends well
// (before: a failure report after the job was done, or at the second Enter).
TEST_F(Workflow, ANameAlreadyListedOrDoneIsNotAddedAgain) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // relative to dir unless absolute
        std::function<void(ProgramRun&, const TempDir&)> script;
        int reviews, renders;
    } cases[] = {
        {"plain twice on the command line",
         {"/a.bmp", "/a.bmp"},
         [](ProgramRun& run, const TempDir&) { run.then(picture_shown, [] { press(VK_RETURN); }); },
         1,
         1},
        {"relative and absolute",
         {"a.bmp", "/a.bmp"},
         [](ProgramRun& run, const TempDir&) { run.then(picture_shown, [] { press(VK_RETURN); }); },
         1,
         1},
        {"annotated twice on the command line",
         {"/" + annotated("a", 1, 2), "/" + annotated("a", 1, 2)},
         [](ProgramRun&, const TempDir&) {},
         0,
         1},
        {"handed over while it waits",
         {"/a.bmp"},
         [](ProgramRun& run, const TempDir& dir) {
             run.then(picture_shown, [&dir] {
                 EXPECT_EQ(hand_over(dir.file("a.bmp")), 0);
                 press(VK_RETURN);
             });
         },
         1,
         1},
        {"handed over after it was done",
         {"/a.bmp", "/b.bmp"},
         [](ProgramRun& run, const TempDir& dir) {
             run.then(picture_shown, [] {
                 press(VK_HOME);
                 press(VK_RETURN);
             });
             // b by name: between the two keys above, a is still shown.
             run.then([&dir] { return picture_shown() && title() == dir.file("b.bmp"); },
                      [&dir] {
                          EXPECT_EQ(hand_over(dir.file("a.bmp")), 0);
                          EXPECT_EQ(hand_over(dir.file(annotated("a", 0, 0))), 0);
                          press(VK_RETURN);
                      });
         },
         2,
         2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        {
            write_bmp(dir.file("a.bmp"), 20, 20);
            write_bmp(dir.file("b.bmp"), 20, 20, 2);
            if (c.reviews == 0) {
                ASSERT_EQ(rename(dir.file("a.bmp").c_str(), dir.file(annotated("a", 1, 2)).c_str()), 0);
            }
            std::vector<std::string> arguments;
            for (const std::string& a : c.arguments) arguments.push_back(a[0] == '/' ? dir.path + a : a);
            ProgramRun run;
            c.script(run, dir);
            run.start(dir, arguments);
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.app.work.review_pos, c.reviews);
            EXPECT_EQ(run.app.work.review_list.count, c.reviews);
            EXPECT_EQ(run.app.work.render_list.count, c.renders);
            EXPECT_EQ(run.app.work.render_pos, c.renders);
            const std::vector<std::string> names = dir.names();
            EXPECT_NE(std::find(names.begin(), names.end(), "a (gedreht).bmp"), names.end());
            EXPECT_NE(std::find(names.begin(), names.end(), "a.bmp"), names.end());
        }
        ASSERT_EQ(system(("rm -f '" + dir.path + "'/*").c_str()), 0);
    }
}

TEST_F(Workflow, ClosingDuringALoadLeavesNothingLoaded) {
    write_bmp(dir.file("tall.bmp"), 50, 8000);
    ProgramRun run;
    // Every message call consults the display, so that a step meets the load however fast
    // it is done.
    run.every_poll = [] { headless::consult_every_call(true); };
    run.then([] { return review_load().loading_in_progress; }, [] { headless::close_button(window_under_test()); });
    run.start(dir, {dir.file("tall.bmp")});
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.app.view.load.loading_preview.width_reduced, nullptr);
    EXPECT_EQ(run.app.view.picture.width_reduced, nullptr);
    EXPECT_FALSE(run.app.view.load.loading_in_progress);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"tall.bmp"}));
}

TEST_F(Workflow, ClosingDuringARenderKeepsTheAnnotatedSourceAndNoOutput) {
    std::string name = annotated("tall", 2, 0);
    write_rendered_on_the_window_thread(dir.file(name));
    ProgramRun run;
    // Every message call consults the display (and so runs the steps), so that a step meets
    // the render however fast it is done.
    run.every_poll = [] { headless::consult_every_call(true); };
    run.then([] { return render_under_way(); }, [] { headless::close_button(window_under_test()); });
    run.start(dir, {dir.file(name)});
    EXPECT_EQ(run.result, 0);
    EXPECT_FALSE(render_under_way());
    EXPECT_EQ(dir.names(), (std::vector<std::string>{name}));
}

TEST_F(Workflow, KeysAndMouseWhileWaitingOrRenderingChangeNothing) {
    std::string name = annotated("r", 0, 0);
    write_bmp(dir.file(name), 200, 4000);
    ProgramRun run;
    // Every message call consults the display (and so runs the steps), so that a step meets
    // the render however fast it is done.
    run.every_poll = [] { headless::consult_every_call(true); };
    run.then([] { return render_under_way(); },
             [&] {
                 run.app.view.view_state.rotation = 7;
                 for (int key : std::initializer_list<int>{VK_RETURN, VK_ESCAPE, 'S', VK_NEXT, VK_LEFT}) press(key);
                 headless::button_down(window_under_test(), MK_LBUTTON, 100, 100, MK_LBUTTON);
                 headless::button_down(window_under_test(), MK_RBUTTON, 10, 10, MK_RBUTTON | MK_LBUTTON);
             });
    run.start(dir, {dir.file(name)});
    EXPECT_EQ(run.app.view.view_state.rotation, 7);
    EXPECT_EQ(run.app.work.review_pos, 0);
    EXPECT_EQ(run.app.work.render_pos, 1);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"r (gedreht).bmp", "r.bmp"}));
}

TEST_F(Workflow, AFileArrivingAfterTheDriverClosedIsStillWorkedOn) {
    write_bmp(dir.file("a.bmp"), 20, 20);
    write_bmp(dir.file("b.bmp"), 20, 20);
    ProgramRun run;
    bool handed = false;
    run.then(picture_shown, [&] {
        // Esc on the last picture posts the driver's WM_CLOSE; the file arrives before it is handled.
        SendMessageA(window_under_test(), WM_KEYDOWN, VK_ESCAPE, 0);
        handed = true;
        hand_over(dir.file("b.bmp"));
    });
    run.then(picture_shown, [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file("a.bmp")});
    EXPECT_TRUE(handed);
    EXPECT_EQ(run.app.work.review_pos, 2);
}

TEST_F(Workflow, ANameWithoutExtensionStaysInReview) {
    write_bmp(dir.file("noext"), 20, 20);
    ProgramRun run;
    run.then(picture_shown, [] { press(VK_RETURN); });
    run.then([] { return headless::message_box_count() == 1; },
             [] {
                 EXPECT_TRUE(picture_shown());
                 EXPECT_NE(headless::last_message_box_text().find(".bmp"), std::string::npos);
                 press(VK_ESCAPE);
             });
    run.start(dir, {dir.file("noext")});
    EXPECT_EQ(run.app.work.render_list.count, 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"noext"}));
}

}  // namespace

// A run's settings are its own: the calibration comes from the Zeilgrad.ini of the run's
// settings folder, and one missing there is written there, not next to the test program.
TEST_F(Workflow, ARunReadsAndWritesTheSettingsOfItsOwnFolder) {
    for (const char* ini : {"[Calibration]\nTilt=0,5\n", ""}) {
        SCOPED_TRACE(ini);
        {
            write_bmp(dir.file("scan.bmp"), 20, 20);
            ProgramRun run;
            if (*ini != 0) {
                FILE* f = fopen(run.settings.file("Zeilgrad.ini").c_str(), "w");
                ASSERT_NE(f, nullptr);
                fputs(ini, f);
                fclose(f);
            }
            run.then(picture_shown, [] { press(VK_ESCAPE); });
            run.start(dir, {dir.file("scan.bmp")});
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.app.view.calibration_tilt, *ini != 0 ? 0.5 : 0.0);
            const std::vector<uint8_t> written = read_file(run.settings.file("Zeilgrad.ini"));
            EXPECT_EQ(std::string(written.begin(), written.end()), *ini != 0 ? ini : "[Calibration]\nTilt=0\n");
        }
    }
}

// Two runs one after the other in one process: each has its own lists, outcomes and counts, so
// the second says what it did, not what both did, and reviews only its own picture.
TEST_F(Workflow, EachRunStartsFromNothingAndCountsItsOwnWork) {
    TempDir out;  // standard output, apart from the pictures' folder
    const char* const keys[] = {"confirmed", "skipped"};
    for (const char* what : keys) {
        SCOPED_TRACE(what);
        const bool confirm = what == keys[0];
        const std::string name = std::string(what) + ".bmp";
        write_bmp(dir.file(name), 20, 20);
        ProgramRun run;
        run.then(picture_shown, [confirm] { press(confirm ? VK_RETURN : VK_ESCAPE); });
        CapturedOutput output(out.file(std::string(what) + ".txt"));
        run.start(dir, {dir.file(name)});
        EXPECT_EQ(output.text(), confirm ? "Fertig: 1 Bild gedreht, 0 \xC3\xBC"
                                           "bersprungen, 0 fehlgeschlagen.\n"
                                         : "Fertig: 0 Bilder gedreht, 1 \xC3\xBC"
                                           "bersprungen, 0 fehlgeschlagen.\n");
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.app.work.review_list.count, 1);
        EXPECT_EQ(run.app.outcomes.size(), 1u);
        EXPECT_TRUE(run.steps.empty());
    }
}
