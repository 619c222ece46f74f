// Backspace through the review, the help panel's facts and the closing line, on the whole
// program with real files on the headless display.

#include "harness.h"

#include "app/help.h"

using namespace harness;

namespace {

void press(int key) { headless::key_down(window_under_test(), key); }

// A test first queues its steps with run.then, each a condition and an action, and then calls
// run.start, which runs the program to its end. A step waits until its condition holds, and the
// steps are taken in order. Checks inside an action count only if the step was reached, which is
// why the tests end by requiring that no step is left.
class ReviewBack : public ::testing::Test {
protected:
    void SetUp() override { ::testing::FLAGS_gtest_death_test_style = "threadsafe"; }
    TempDir dir;
    TempDir out;  // standard output, apart from the pictures' folder
};

// Both parts are needed: the title gives the name, but not whether a picture is on display.
bool showing(const std::string& name) { return picture_shown() && title() == name; }

TEST_F(ReviewBack, OverAConfirmedPictureItsNameComesBackAndItReopensAtItsView) {
    write_bmp(dir.file("a.bmp"), 40, 30);
    write_bmp(dir.file("b.bmp"), 40, 30, 2);
    ProgramRun run;
    // Declared outside the steps because one step fills it and a later one compares with it; the
    // lambdas hold references, so it has to live until run.start has returned.
    ViewState confirmed{};
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 press('S');
                 press('S');
                 press(VK_NEXT);
                 press(VK_RIGHT);
                 press(VK_DOWN);
             });
    // The centre starts at 30 / 2 = 15 and Down makes it 16. Down was the last key pressed, so by
    // then the earlier keys have taken effect as well and the state can be copied.
    run.then([&] { return run.app.view.view_state.centre_y == 16; },
             [&] {
                 confirmed = run.app.view.view_state;
                 press(VK_RETURN);
             });
    run.then([&] { return showing(dir.file("b.bmp")); },
             [&] {
                 // Confirming puts the picture on the render list and renames its file to carry
                 // the angles. Backspace has to undo both, which the next step checks.
                 EXPECT_EQ(run.app.work.render_list.count, 1);
                 EXPECT_TRUE(harness::exists(dir.file(annotated("a", confirmed.rotation, confirmed.tilt))));
                 press(VK_BACK);
             });
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 EXPECT_EQ(run.app.work.render_list.count, 0);
                 EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "b.bmp"}));
                 EXPECT_EQ(run.app.work.review_pos, 0);
                 // Were the confirmed rotation zero, a picture reopened without its view would
                 // pass the comparison below.
                 EXPECT_NE(confirmed.rotation, 0);
                 EXPECT_EQ(run.app.view.view_state.rotation, confirmed.rotation);
                 EXPECT_EQ(run.app.view.view_state.tilt, confirmed.tilt);
                 EXPECT_EQ(run.app.view.view_state.centre_x, 21);
                 EXPECT_EQ(run.app.view.view_state.centre_y, 16);
                 press(VK_ESCAPE);
             });
    // The picture that was shown when Backspace was pressed comes next again.
    run.then([&] { return showing(dir.file("b.bmp")); }, [&] { press(VK_ESCAPE); });
    // Has to exist before run.start, since the closing line is printed during the run.
    CapturedOutput output(out.file("stdout"));
    run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp")});
    // A picture counts by its last decision: a was confirmed, taken back and then skipped, so it
    // appears once, as skipped.
    EXPECT_EQ(output.text(),
              "Fertig: 0 Bilder gedreht, 2 \xC3\xBC"
              "bersprungen, 0 fehlgeschlagen.\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "b.bmp"}));
    EXPECT_TRUE(run.steps.empty());
}

// Unlike a confirmed picture, a skipped one does not keep its view: the turn and the move made
// before Escape are gone, and the centre is back at 40 / 2 = 20 and 30 / 2 = 15.
TEST_F(ReviewBack, OverASkippedPictureItReopensAsAtFirst) {
    write_bmp(dir.file("a.bmp"), 40, 30);
    write_bmp(dir.file("b.bmp"), 40, 30, 2);
    ProgramRun run;
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 press('S');
                 press(VK_LEFT);
                 press(VK_ESCAPE);
             });
    run.then([&] { return showing(dir.file("b.bmp")); }, [&] { press(VK_BACK); });
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 EXPECT_EQ(run.app.view.view_state.rotation, 0);
                 EXPECT_EQ(run.app.view.view_state.tilt, 0);
                 EXPECT_EQ(run.app.view.view_state.centre_x, 20);
                 EXPECT_EQ(run.app.view.view_state.centre_y, 15);
                 // Confirmed with both angles at zero, the picture is still rendered and counted
                 // as turned.
                 press(VK_RETURN);
             });
    run.then([&] { return showing(dir.file("b.bmp")); }, [] { press(VK_RETURN); });
    CapturedOutput output(out.file("stdout"));
    run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp")});
    // The first Escape on a no longer counts, since Backspace withdrew it.
    EXPECT_EQ(output.text(),
              "Fertig: 2 Bilder gedreht, 0 \xC3\xBC"
              "bersprungen, 0 fehlgeschlagen.\n");
    // After rendering, the sources have their plain names again and the results lie beside them.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a (gedreht).bmp", "a.bmp", "b (gedreht).bmp", "b.bmp"}));
    EXPECT_TRUE(run.steps.empty());
}

TEST_F(ReviewBack, AtTheFirstPictureNothingHappens) {
    write_bmp(dir.file("a.bmp"), 40, 30);
    ProgramRun run;
    ViewState before{};
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 press('S');
                 press(VK_UP);
             });
    // Up takes the centre from 15 to 14; as the last key pressed, it shows that the S before it
    // was handled too.
    run.then([&] { return run.app.view.view_state.centre_y == 14; },
             [&] {
                 before = run.app.view.view_state;
                 press(VK_BACK);
                 headless::key_down(window_under_test(), VK_BACK, 3);  // held: repeats do nothing either
             });
    // Backspace should leave nothing to wait for, so the condition is always true and the checks
    // are made at the next opportunity.
    run.then([] { return true; },
             [&] {
                 EXPECT_TRUE(showing(dir.file("a.bmp")));
                 EXPECT_EQ(run.app.work.review_pos, 0);
                 EXPECT_EQ(run.app.view.view_state.rotation, before.rotation);
                 EXPECT_EQ(run.app.view.view_state.centre_x, before.centre_x);
                 EXPECT_EQ(run.app.view.view_state.centre_y, before.centre_y);
                 press(VK_ESCAPE);
             });
    CapturedOutput output(out.file("stdout"));
    run.start(dir, {dir.file("a.bmp")});
    // The unsuccessful Backspace presses leave no trace in the count: one picture, skipped once.
    EXPECT_EQ(output.text(),
              "Fertig: 0 Bilder gedreht, 1 \xC3\xBC"
              "bersprungen, 0 fehlgeschlagen.\n");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp"}));
    EXPECT_TRUE(run.steps.empty());
}

TEST_F(ReviewBack, NotOverAPictureAlreadyRendered) {
    write_bmp(dir.file("a.bmp"), 40, 30);
    write_bmp(dir.file("b.bmp"), 40, 30, 2);
    ProgramRun run;
    // The run starts with a alone, so once it is confirmed the review has nothing left and a gets
    // rendered. A render_pos of 1 tells that this is done.
    run.then([&] { return showing(dir.file("a.bmp")); }, [] { press(VK_RETURN); });
    // The driver has posted its close; a file handed over before it is handled is worked on.
    run.then([&] { return run.app.work.render_pos == 1; }, [&] { hand_over(dir.file("b.bmp")); });
    run.then([&] { return showing(dir.file("b.bmp")); }, [] { press(VK_BACK); });
    run.then([] { return true; },
             [&] {
                 EXPECT_TRUE(showing(dir.file("b.bmp")));
                 // The result of a is still there and its source has its plain name, so Backspace
                 // neither reopened nor renamed it.
                 EXPECT_EQ(dir.names(), (std::vector<std::string>{"a (gedreht).bmp", "a.bmp", "b.bmp"}));
                 press(VK_ESCAPE);
             });
    CapturedOutput output(out.file("stdout"));
    run.start(dir, {dir.file("a.bmp")});
    EXPECT_EQ(output.text(),
              "Fertig: 1 Bild gedreht, 1 \xC3\xBC"
              "bersprungen, 0 fehlgeschlagen.\n");
    EXPECT_TRUE(run.steps.empty());
}

// The picture loaded ahead belongs after the one shown; after Backspace the previous picture
// is wanted first, and the order of the review stays.
TEST_F(ReviewBack, APictureLoadedAheadGivesWayToThePreviousOne) {
    for (const char* n : {"a.bmp", "b.bmp", "c.bmp"}) write_bmp(dir.file(n), 30, 20);
    // Overwrites the small c.bmp from the loop. Its height of 60000 against 20 also shows at once
    // if c were displayed under the name of another picture.
    write_bmp(dir.file("c.bmp"), 50, 60000, 3);  // long enough to be seen loading
    ProgramRun run;
    // Each picture shown, by its name and its height: the name alone would not tell which
    // picture came under it.
    std::vector<std::string> shown;
    run.every_poll = [&] {
        // The look-ahead load of c may take less than a millisecond; consulted at every
        // message call, the step below meets it at its first pause however fast it goes.
        headless::consult_every_call(true);
        if (!picture_shown()) return;
        std::string seen = title().substr(dir.path.size() + 1) + " " + std::to_string(shown_picture().source_height);
        // Only changes are recorded, so a wrong picture seen at a poll, even briefly, adds an
        // entry and breaks the expected sequence.
        if (shown.empty() || shown.back() != seen) shown.push_back(seen);
    };
    // Settled: name is shown and the next picture has been loaded ahead.
    const auto settled_on = [&](const char* name) {
        // The buffer shows that there is a preview loaded ahead, the flag that its load is over;
        // the first alone would not rule out a load still running.
        return showing(dir.file(name)) && review_load().loading_preview.width_reduced != nullptr &&
               !review_load().loading_in_progress;
    };
    run.then([&] { return settled_on("a.bmp"); }, [] { press(VK_RETURN); });
    // The case that matters: Backspace arrives while c is still loading behind b. The program now
    // has to show a, and c must neither take its place nor be lost from the order.
    run.then([&] { return showing(dir.file("b.bmp")) && review_load().loading_in_progress; }, [] { press(VK_BACK); });
    run.then([&] { return settled_on("a.bmp"); }, [] { press(VK_ESCAPE); });
    run.then([&] { return settled_on("b.bmp"); }, [] { press(VK_ESCAPE); });
    // Nothing follows c, so no preview is ever loaded ahead of it and settled_on would wait in
    // vain.
    run.then([&] { return showing(dir.file("c.bmp")) && !review_load().loading_in_progress; }, [] { press(VK_BACK); });
    run.then([&] { return settled_on("b.bmp"); }, [] { press(VK_ESCAPE); });
    run.then([&] { return showing(dir.file("c.bmp")) && !review_load().loading_in_progress; },
             [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp"), dir.file("c.bmp")});
    // Backspace twice leads one picture back, from b to a and from c to b, and the review then
    // runs forward again in its old order.
    EXPECT_EQ(shown, (std::vector<std::string>{"a.bmp 20", "b.bmp 20", "a.bmp 20", "b.bmp 20", "c.bmp 60000",
                                               "b.bmp 20", "c.bmp 60000"}));
    // The confirmation of a was withdrawn and all three were skipped in the end, so no result is
    // written and no name is left changed.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp"}));
    EXPECT_TRUE(run.steps.empty());
}

TEST_F(ReviewBack, TheHelpPanelKnowsThePictureAndTheFilesWaiting) {
    for (const char* n : {"a.bmp", "b.bmp", "c.bmp"}) write_bmp(dir.file(n), 30, 20);
    // A name that already carries angles needs no review: handed over, the file goes straight to
    // those waiting, and the page count stays at 3.
    std::string waiting = annotated("w", 1, 0);
    write_bmp(dir.file(waiting), 30, 20);
    ProgramRun run;
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 EXPECT_STREQ(help_line(run.app.view.help_facts, 0), "Seite 1 von 3");
                 EXPECT_STREQ(help_line(run.app.view.help_facts, 1), "Keine Datei wartet auf die Bearbeitung.");
                 hand_over(dir.file(waiting));
                 press(VK_F1);
                 press(VK_RETURN);
             });
    run.then([&] { return showing(dir.file("b.bmp")); },
             [&] {
                 EXPECT_TRUE(run.app.view.help_shown) << "the panel stays from picture to picture";
                 EXPECT_STREQ(help_line(run.app.view.help_facts, 0), "Seite 2 von 3");
                 // The two are the file handed over and a, which has just been confirmed.
                 EXPECT_STREQ(help_line(run.app.view.help_facts, 1), "2 Dateien warten auf die Bearbeitung.");
                 press(VK_BACK);
             });
    run.then([&] { return showing(dir.file("a.bmp")); },
             [&] {
                 EXPECT_STREQ(help_line(run.app.view.help_facts, 0), "Seite 1 von 3");
                 // Backspace took a off the list again; the file handed over stays.
                 EXPECT_STREQ(help_line(run.app.view.help_facts, 1), "1 Datei wartet auf die Bearbeitung.");
                 press(VK_ESCAPE);
             });
    run.then([&] { return showing(dir.file("b.bmp")); }, [] { press(VK_ESCAPE); });
    run.then([&] { return showing(dir.file("c.bmp")); }, [] { press(VK_ESCAPE); });
    run.start(dir, {dir.file("a.bmp"), dir.file("b.bmp"), dir.file("c.bmp")});
    EXPECT_TRUE(run.steps.empty());
    // Of the four files just w was rendered. Its source lost the angles from its name, and the
    // three skipped pictures are as they were.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp", "w (gedreht).bmp", "w.bmp"}));
}

}  // namespace
