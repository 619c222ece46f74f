// The program shell: entry, job lists, work driver and window procedure.
#pragma once

#include "session.h"
#include "../platform/win32.h"

#include <string>

// Files a message from another instance carries (WM_COPYDATA identifier) and the
// message that runs the work driver once.
constexpr ULONG_PTR MSG_ADD_FILE = 1024;
constexpr UINT MSG_CONTINUE = WM_USER + 1;

// The program's entry: arguments are file names; none registers the program. Makes the
// session of the run and passes it to run_zeilgrad.
int zeilgrad_main(int argc, char** argv, SettingsPlace place = SettingsPlace::BESIDE_PROGRAM);
// The same on a session the caller made (settings_place as the caller set it); the session
// keeps what the run did once it returns.
int run_zeilgrad(Session& session, int argc, char** argv);
// Prints what `zeilgrad --help` says to standard output; 0, or 1 when it could not be written.
int print_usage(SettingsPlace place);
void add_file(Session& session, const char* name);
// The calibration tilt (degrees) from the INI file, read as every start reads it.
double read_calibration_setting(SettingsPlace place);
// Whether the name ends in the extension of a picture format Zeilgrad reads (any case).
bool has_picture_extension(const char* name);
// Whether the file (a path, or a name in a folder) is a copy the program made: its name before
// the extension ends in " (gedreht)".
bool is_program_copy(const std::string& name);
void continue_work(Session& session);
// The main window's procedure: works for the session attached to the window (attach_session);
// a window without one refuses a hand-off and gives everything else the default handling.
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
