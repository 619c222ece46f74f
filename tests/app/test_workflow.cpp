// The whole program on the headless display: job lists, work driver, titles, hand-offs,
// closing, with real files.

#include "harness.h"

using namespace harness;

namespace {

class Workflow : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
    TempDir dir;
};

void press(int key) { headless::key_down(shell_state().main_window, key); }

TEST_F(Workflow, OnePlainFileIsReviewedRenderedAndTheProgramEnds) {
    in_child([&] {
        write_bmp(dir.file("scan1.bmp"), 40, 30);
        Session run;
        run.then(picture_shown, [] { press('S'); press(VK_NEXT); press(VK_RETURN); });
        run.start(dir, {dir.file("scan1.bmp")});
        EXPECT_EQ(run.result, 0);
        EXPECT_TRUE(shell_state().quit_requested);
        ASSERT_GE(run.titles.size(), 3u);
        EXPECT_EQ(run.titles[0], "lade " + dir.file("scan1.bmp"));
        EXPECT_EQ(run.titles[1], dir.file("scan1.bmp"));
        EXPECT_TRUE(starts_with(run.titles[2], "bearbeite [1/1] " + dir.path + "/scan1 (drehen um ")) << run.titles[2];
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"scan1 (gedreht).bmp", "scan1.bmp"}));
    });
}

TEST_F(Workflow, AnAnnotatedFileSkipsTheReview) {
    in_child([&] {
        std::string name = annotated("scan2", 1.25, -0.5);
        write_bmp(dir.file(name), 20, 20);
        Session run;
        bool reviewed = false;
        run.every_poll = [&] { reviewed |= picture_shown(); };
        run.start(dir, {dir.file(name)});
        EXPECT_FALSE(reviewed);
        ASSERT_FALSE(run.titles.empty());
        EXPECT_EQ(run.titles[0], "bearbeite [1/1] " + dir.file(name));
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"scan2 (gedreht).bmp", "scan2.bmp"}));
    });
}

TEST_F(Workflow, EscOnTheOnlyPictureRendersNothing) {
    in_child([&] {
        write_bmp(dir.file("a.bmp"), 20, 20);
        Session run;
        run.then(picture_shown, [] { press(VK_ESCAPE); });
        run.start(dir, {dir.file("a.bmp")});
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp"}));
        for (auto& t : run.titles) EXPECT_FALSE(starts_with(t, "bearbeite")) << t;
    });
}

TEST_F(Workflow, ThreeFilesAreLoadedAheadAndShownAtOnce) {
    in_child([&] {
        for (const char* n : {"1.bmp", "2.bmp", "3.bmp"}) write_bmp(dir.file(n), 30, 200);
        Session run;
        bool second_ready = false, shown_at_once = false, third_loading = false;
        run.then([] { return picture_shown() && !preview_state().loading_in_progress && preview_state().loading_preview.width_reduced; },
                 [&] {
                     second_ready = true;
                     press(VK_ESCAPE);
                 });
        run.then([] { return true; },
                 [&] {
                     // Esc was handled before this poll: the second picture is shown without waiting.
                     shown_at_once = picture_shown() && title() == dir.file("2.bmp");
                     third_loading = preview_state().loading_preview.width_reduced != nullptr;
                 });
        run.then([] { return picture_shown() && !preview_state().loading_in_progress && preview_state().loading_preview.width_reduced; },
                 [] { press(VK_ESCAPE); });
        run.then([] { return picture_shown() && title().find("3.bmp") != std::string::npos; },
                 [] { press(VK_ESCAPE); });
        run.start(dir, {dir.file("1.bmp"), dir.file("2.bmp"), dir.file("3.bmp")});
        EXPECT_TRUE(second_ready);
        EXPECT_TRUE(shown_at_once);
        EXPECT_TRUE(third_loading);
        EXPECT_EQ(work_lists().review_pos, 3);
    });
}

TEST_F(Workflow, AFileHandedOverDuringTheReviewIsLoadedAhead) {
    in_child([&] {
        write_bmp(dir.file("a.bmp"), 20, 20);
        write_bmp(dir.file("b.bmp"), 20, 20);
        Session run;
        bool loaded_ahead = false;
        run.then(picture_shown, [&] { EXPECT_EQ(hand_over(dir.file("b.bmp")), 0); });
        run.then([] { return preview_state().loading_preview.width_reduced && !preview_state().loading_in_progress; },
                 [&] {
                     loaded_ahead = title() == dir.file("a.bmp");
                     press(VK_ESCAPE);
                 });
        run.then([&] { return picture_shown() && title() == dir.file("b.bmp"); },
                 [] { press(VK_ESCAPE); });
        run.start(dir, {dir.file("a.bmp")});
        EXPECT_TRUE(loaded_ahead);
        EXPECT_EQ(work_lists().review_pos, 2);
    });
}

TEST_F(Workflow, AnAnnotatedFileHandedOverDuringTheReviewWaitsForTheLastPicture) {
    in_child([&] {
        write_bmp(dir.file("a.bmp"), 20, 20);
        std::string name = annotated("b", 2, 0);
        write_bmp(dir.file(name), 20, 20);
        Session run;
        bool rendered_early = false;
        run.every_poll = [&] {
            if (picture_shown() && render_state().render_busy) rendered_early = true;
        };
        run.then(picture_shown, [&] { hand_over(dir.file(name)); });
        run.then([] { return work_lists().render_list.count == 1; }, [] {});
        run.then([] { return true; },
                 [&] {
                     EXPECT_EQ(work_lists().render_pos, 0);
                     EXPECT_TRUE(harness::exists(dir.file(name)));
                     press(VK_ESCAPE);
                 });
        run.start(dir, {dir.file("a.bmp")});
        EXPECT_FALSE(rendered_early);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "b (gedreht).bmp", "b.bmp"}));
    });
}

TEST_F(Workflow, APlainFileHandedOverDuringARenderIsShownWhileTheRenderGoesOn) {
    in_child([&] {
        std::string big = annotated("big", 3, 1);
        write_bmp(dir.file(big), 200, 6000);
        write_bmp(dir.file("late.bmp"), 20, 20);
        Session run;
        bool shown_during_render = false, title_switched_back = false;
        run.then([] { return render_state().render_busy; }, [&] { hand_over(dir.file("late.bmp")); });
        run.then([] { return picture_shown(); },
                 [&] {
                     shown_during_render = render_state().render_busy;
                     EXPECT_EQ(title(), dir.file("late.bmp"));
                     press(VK_ESCAPE);
                 });
        run.then([] { return true; },
                 [&] {
                     title_switched_back = starts_with(title(), "bearbeite [1/1] ");
                 });
        run.start(dir, {dir.file(big)});
        EXPECT_TRUE(shown_during_render);
        EXPECT_TRUE(title_switched_back);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"big (gedreht).bmp", "big.bmp", "late.bmp"}));
    });
}

TEST_F(Workflow, TheRenderingTitleCountsFilesArrivingDuringTheRender) {
    in_child([&] {
        std::string first = annotated("one", 1, 0), second = annotated("two", 1, 0);
        write_bmp(dir.file(first), 200, 6000);
        write_bmp(dir.file(second), 20, 20);
        Session run;
        run.then([] { return render_state().render_busy; }, [&] { hand_over(dir.file(second)); });
        run.start(dir, {dir.file(first)});
        std::vector<std::string> rendering;
        for (auto& t : run.titles)
            if (starts_with(t, "bearbeite")) rendering.push_back(t);
        ASSERT_EQ(rendering.size(), 3u);
        EXPECT_EQ(rendering[0], "bearbeite [1/1] " + dir.file(first));
        EXPECT_EQ(rendering[1], "bearbeite [1/2] " + dir.file(first));
        EXPECT_EQ(rendering[2], "bearbeite [2/2] " + dir.file(second));
    });
}

// A name already waiting in either list, or done in this run, is not added again: twice on the
// command line (also once relative, once absolute), handed over while it waits, or handed over
// (plain or annotated) after its job was done. Each job is done once and the run ends well
// (before: a failure report after the job was done, or at the second Enter).
TEST_F(Workflow, ANameAlreadyListedOrDoneIsNotAddedAgain) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;  // relative to dir unless absolute
        std::function<void(Session&, const TempDir&)> script;
        int reviews, renders;
    } cases[] = {
        {"plain twice on the command line", {"/a.bmp", "/a.bmp"},
         [](Session& run, const TempDir&) { run.then(picture_shown, [] { press(VK_RETURN); }); }, 1, 1},
        {"relative and absolute", {"a.bmp", "/a.bmp"},
         [](Session& run, const TempDir&) { run.then(picture_shown, [] { press(VK_RETURN); }); }, 1, 1},
        {"annotated twice on the command line", {"/" + annotated("a", 1, 2), "/" + annotated("a", 1, 2)},
         [](Session&, const TempDir&) {}, 0, 1},
        {"handed over while it waits", {"/a.bmp"},
         [](Session& run, const TempDir& dir) {
             run.then(picture_shown, [&dir] {
                 EXPECT_EQ(hand_over(dir.file("a.bmp")), 0);
                 press(VK_RETURN);
             });
         }, 1, 1},
        {"handed over after it was done", {"/a.bmp", "/b.bmp"},
         [](Session& run, const TempDir& dir) {
             run.then(picture_shown, [] { press(VK_HOME); press(VK_RETURN); });
             // b by name: between the two keys above, a is still shown.
             run.then([&dir] { return picture_shown() && title() == dir.file("b.bmp"); }, [&dir] {
                 EXPECT_EQ(hand_over(dir.file("a.bmp")), 0);
                 EXPECT_EQ(hand_over(dir.file(annotated("a", 0, 0))), 0);
                 press(VK_RETURN);
             });
         }, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        in_child([&] {
            write_bmp(dir.file("a.bmp"), 20, 20);
            write_bmp(dir.file("b.bmp"), 20, 20, 2);
            if (c.reviews == 0) ASSERT_EQ(rename(dir.file("a.bmp").c_str(), dir.file(annotated("a", 1, 2)).c_str()), 0);
            std::vector<std::string> arguments;
            for (const std::string& a : c.arguments) arguments.push_back(a[0] == '/' ? dir.path + a : a);
            Session run;
            c.script(run, dir);
            run.start(dir, arguments);
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(work_lists().review_pos, c.reviews);
            EXPECT_EQ(work_lists().review_list.count, c.reviews);
            EXPECT_EQ(work_lists().render_list.count, c.renders);
            EXPECT_EQ(work_lists().render_pos, c.renders);
            const std::vector<std::string> names = dir.names();
            EXPECT_NE(std::find(names.begin(), names.end(), "a (gedreht).bmp"), names.end());
            EXPECT_NE(std::find(names.begin(), names.end(), "a.bmp"), names.end());
        });
        ASSERT_EQ(system(("rm -f '" + dir.path + "'/*").c_str()), 0);
    }
}

TEST_F(Workflow, ClosingDuringALoadLeavesNothingLoaded) {
    in_child([&] {
        write_bmp(dir.file("tall.bmp"), 50, 8000);
        Session run;
        run.then([] { return preview_state().loading_in_progress; }, [] { headless::close_button(shell_state().main_window); });
        run.start(dir, {dir.file("tall.bmp")});
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(preview_state().loading_preview.width_reduced, nullptr);
        EXPECT_EQ(preview_state().current_preview.width_reduced, nullptr);
        EXPECT_FALSE(preview_state().loading_in_progress);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"tall.bmp"}));
    });
}

TEST_F(Workflow, ClosingDuringARenderKeepsTheAnnotatedSourceAndNoOutput) {
    in_child([&] {
        std::string name = annotated("tall", 2, 0);
        write_bmp(dir.file(name), 200, 6000);
        Session run;
        run.then([] { return render_state().render_busy; }, [] { headless::close_button(shell_state().main_window); });
        run.start(dir, {dir.file(name)});
        EXPECT_EQ(run.result, 0);
        EXPECT_FALSE(render_state().render_busy);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{name}));
    });
}

TEST_F(Workflow, KeysAndMouseWhileWaitingOrRenderingChangeNothing) {
    in_child([&] {
        std::string name = annotated("r", 0, 0);
        write_bmp(dir.file(name), 200, 4000);
        Session run;
        run.then([] { return render_state().render_busy; },
                 [] {
                     review_view().view_state.rotation = 7;
                     for (int key : std::initializer_list<int>{VK_RETURN, VK_ESCAPE, 'S', VK_NEXT, VK_LEFT}) press(key);
                     headless::button_down(shell_state().main_window, MK_LBUTTON, 100, 100, MK_LBUTTON);
                     headless::button_down(shell_state().main_window, MK_RBUTTON, 10, 10, MK_RBUTTON | MK_LBUTTON);
                 });
        run.start(dir, {dir.file(name)});
        EXPECT_EQ(review_view().view_state.rotation, 7);
        EXPECT_EQ(work_lists().review_pos, 0);
        EXPECT_EQ(work_lists().render_pos, 1);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"r (gedreht).bmp", "r.bmp"}));
    });
}

TEST_F(Workflow, AFileArrivingAfterTheDriverClosedIsStillWorkedOn) {
    in_child([&] {
        write_bmp(dir.file("a.bmp"), 20, 20);
        write_bmp(dir.file("b.bmp"), 20, 20);
        Session run;
        bool handed = false;
        run.then(picture_shown, [&] {
            // Esc on the last picture posts the driver's WM_CLOSE; the file arrives before it is handled.
            SendMessageA(shell_state().main_window, WM_KEYDOWN, VK_ESCAPE, 0);
            handed = true;
            hand_over(dir.file("b.bmp"));
        });
        run.then(picture_shown, [] { press(VK_ESCAPE); });
        run.start(dir, {dir.file("a.bmp")});
        EXPECT_TRUE(handed);
        EXPECT_EQ(work_lists().review_pos, 2);
    });
}

TEST_F(Workflow, ANameWithoutExtensionStaysInReview) {
    in_child([&] {
        write_bmp(dir.file("noext"), 20, 20);
        Session run;
        run.then(picture_shown, [] { press(VK_RETURN); });
        run.then([] { return headless::message_box_count() == 1; },
                 [] {
                     EXPECT_TRUE(picture_shown());
                     EXPECT_NE(headless::last_message_box_text().find(".bmp"), std::string::npos);
                     press(VK_ESCAPE);
                 });
        run.start(dir, {dir.file("noext")});
        EXPECT_EQ(work_lists().render_list.count, 0);
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"noext"}));
    });
}

}  // namespace
