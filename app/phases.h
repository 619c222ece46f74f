// What the program's parts share among themselves: start-up (startup.cpp), the hand-off to a
// running window (hand_over.cpp), the job lists (job_lists.cpp), the review (review.cpp) and the
// render phase (render_phase.cpp). Declared for app/ alone; zeilgrad.h is the program's face.
#pragma once

#include "session.h"
#include "zeilgrad.h"
#include "../text/string.h"

#include <string>
#include <vector>

// The window class, the mutex and the captions of the program's message boxes.
extern const char* const CLASS_NAME;
// The extensions of the picture formats Zeilgrad reads; ".bmp" first.
extern const char* const REGISTERED_EXTENSIONS[10];

// Another instance is working in that window: every name is handed over, in order (hand_over.cpp).
int hand_over(HWND window, char** names, int count);
// The window's side (WM_COPYDATA): a name handed over joins the session's job lists; 0 when
// taken, refused without a session.
LRESULT accept_handed_over(Session* session, const COPYDATASTRUCT* data);

// This process's current folder with a final '/'; empty when it cannot be known.
String current_folder();
// The pictures of a folder (not of its subfolders) with the folder's path, in the order of
// their names, byte by byte; false when the folder could not be listed.
bool folder_pictures(const char* folder, std::vector<std::string>* pictures);

// The window of a render-only start: shown after this long (milliseconds) by this timer.
extern const UINT SHOW_DELAY_MS;
extern const UINT_PTR SHOW_TIMER;
// Shows the deferred window now (startup.cpp).
void show_deferred_window(Session& session);

// The pictures of the review whose files could not be read.
int pictures_unreadable(const Session& session);

// The render phase (render_phase.cpp): the file at render_pos claimed and rendered, or passed
// over when its plain name is taken or another start has it; true when it was passed over
// (the driver goes on at once), false when the render ran or must wait for a load to end.
bool render_next(Session& session);
// The one line on standard output when all work is done, or when the window was closed
// before every confirmed picture was written.
void report_work_done(Session& session);
void report_work_left(Session& session);
