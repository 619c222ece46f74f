// One run of the program with a window: its job lists, what the review shows, what became of
// each picture, and how the start is going. zeilgrad_main makes one and passes it to whoever
// needs it (the window keeps a pointer to it); a test makes its own.
#pragma once

#include "view.h"
#include "../text/array.h"
#include "../text/string.h"

#include <string>
#include <vector>

// The two job lists: the plain files to review and the annotated ones to render, each with
// the index of the file now under review or being rendered. The lists own their entries.
struct WorkLists {
    Array review_list;
    Array render_list;
    int review_pos;
    int render_pos;
};

// Where Zeilgrad.ini is kept: beside the program (a build in its checkout, or a copy in a
// folder of the user's, keeps its calibration with it), or only in the user's configuration
// folder $XDG_CONFIG_HOME/zeilgrad/ (an installed program, whose folder belongs to no user).
enum class SettingsPlace { BESIDE_PROGRAM, USER_FOLDER };

// What became of each picture of review_list, by its index, so that Backspace can undo it.
struct ReviewOutcome {
    enum Kind { OPEN, SKIPPED, CONFIRMED, UNREADABLE } kind = OPEN;
    String annotated{};  // CONFIRMED: the name the file has now, as queued in render_list
    ViewState view{};    // CONFIRMED: the angles and centre it was confirmed with
    String problem{};    // UNREADABLE: the sentence shown in the picture's place
};

struct Session {
    WorkLists work{};
    ReviewView view{};
    // Where this start keeps Zeilgrad.ini, and for a start beside the program the folder that
    // holds it: empty for the program's own folder (a test gives a folder of its own).
    SettingsPlace settings_place = SettingsPlace::BESIDE_PROGRAM;
    std::string settings_folder;

    std::vector<ReviewOutcome> outcomes;
    // The picture at review_pos is a file that could not be read: the window shows its sentence.
    bool unreadable_shown = false;
    // The review_list index of the picture in loading_preview: after Backspace a picture loaded
    // ahead can be another than the one wanted next.
    int loading_index = -1;
    // A picture that Backspace reopens at the view it was confirmed with.
    int reopen_index = -1;
    ViewState reopen_view{};

    // Files added to the lists so far (a driver's close posted before the last of them is stale).
    long files_arrived = 0;
    // The window was closed by the person or a signal, not by the driver when all was done.
    bool closed_with_work_left = false;
    // The main window is made but not yet shown (a render-only start within its first moment).
    bool window_deferred = false;
    // No display could be opened when the deferred window was to be shown: the start ends with 1.
    bool display_missing = false;
    // The closing line has been written.
    bool work_reported = false;

    // Renders that ended with a straightened copy, and those that ended without one while the
    // program went on; files passed over because another start had them (see render_phase.cpp).
    int pictures_straightened = 0;
    int pictures_failed = 0;
    int pictures_done_elsewhere = 0;

    // Empty lists; nothing reviewed, nothing rendered.
    Session();
    // The lists and the outcomes' names freed.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
};

// The session a window works for (kept in its GWLP_USERDATA); null for none.
void attach_session(HWND window, Session* session);
Session* session_of(HWND window);
