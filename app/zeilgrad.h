// The program shell: entry, job lists, work driver and window procedure.
#pragma once

#include "../platform/win32.h"
#include "../text/array.h"

#include <string>

// Files a message from another instance carries (WM_COPYDATA identifier) and the
// message that runs the work driver once.
constexpr ULONG_PTR MSG_ADD_FILE = 1024;
constexpr UINT MSG_CONTINUE = WM_USER + 1;

// The two job lists: the plain files to review and the annotated ones to render, each with
// the index of the file now under review or being rendered. The lists own their entries.
struct WorkLists {
    Array review_list;
    Array render_list;
    int review_pos;
    int render_pos;
};

// The one pair of job lists of the process; zeilgrad_main creates the lists.
WorkLists& work_lists();

// Where Zeilgrad.ini is kept: beside the program (a build in its checkout, or a copy in a
// folder of the user's, keeps its calibration with it), or only in the user's configuration
// folder $XDG_CONFIG_HOME/zeilgrad/ (an installed program, whose folder belongs to no user).
enum class SettingsPlace { BESIDE_PROGRAM, USER_FOLDER };

// The program's entry: arguments are file names; none registers the program.
int zeilgrad_main(int argc, char** argv, SettingsPlace place = SettingsPlace::BESIDE_PROGRAM);
// Prints what `zeilgrad --help` says to standard output; 0, or 1 when it could not be written.
int print_usage(SettingsPlace place);
void add_file(const char* name);
// The calibration tilt from the INI file, read as every start reads it (into shell_state()).
void read_calibration_setting();
// Whether the name ends in the extension of a picture format Zeilgrad reads (any case).
bool has_picture_extension(const char* name);
// Whether the file (a path, or a name in a folder) is a copy the program made: its name before
// the extension ends in " (gedreht)".
bool is_program_copy(const std::string& name);
void continue_work();
LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
