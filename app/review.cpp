// Zeilgrad's shell: the entry with registration and the single-instance hand-off, the
// two job lists and the work driver, and the main window's message handling and input.

#include "zeilgrad.h"

#include "angle_entry.h"
#include "batch.h"
#include "help.h"
#include "../image/load/preview.h"
#include "../image/proposal/proposal.h"
#include "../image/render/render.h"
#include "../image/shell.h"
#include "straightened.h"
#include "view.h"
#include "../report/verify.h"
#include "../text/annotation.h"

#include <algorithm>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <string>
#include <strings.h>
#include <vector>

static WorkLists work;

WorkLists& work_lists() { return work; }

namespace {

const char* const CLASS_NAME = "Zeilgrad";
// The extensions of the picture formats Zeilgrad reads; ".bmp" first.
const char* const REGISTERED_EXTENSIONS[] = {".bmp", ".png", ".tif", ".tiff", ".jpg", ".jpeg",
                                             ".pnm", ".pbm", ".pgm", ".ppm"};
const char* const VERB_SUFFIX = "\\shell\\Zeilgrad\\command";

// A WM_CLOSE posted by the driver carries this in wParam and the number of files that had
// arrived when it was posted in lParam, so that a file arriving after it is not dropped.
const WPARAM DRIVER_CLOSE = 0x5A47;
// The answer to a hand-off that is not a file name of ours (0 answers an accepted one).
const LRESULT HANDOFF_REFUSED = 1;
long files_arrived = 0;
// The window was closed by the person or a signal, not by the driver when all was done.
bool closed_with_work_left = false;

// A start that only renders shows its window once the work has taken this long, as a progress
// window would: work that ends sooner opens no window at all (milliseconds).
const UINT SHOW_DELAY_MS = 300;
const UINT_PTR SHOW_TIMER = 1;
// The main window is made but not yet shown (a render-only start within its first moment).
bool window_deferred = false;
// No display could be opened when the deferred window was to be shown: the start ends with 1.
bool display_missing = false;

// What became of each picture of review_list, by its index, so that Backspace can undo it.
struct ReviewOutcome {
    enum Kind { OPEN, SKIPPED, CONFIRMED, UNREADABLE } kind = OPEN;
    String annotated{};  // CONFIRMED: the name the file has now, as queued in render_list
    ViewState view{};    // CONFIRMED: the angles and centre it was confirmed with
    String problem{};    // UNREADABLE: the sentence shown in the picture's place
};
// Lives to the end of the process like the job lists, whose names its entries share.
std::vector<ReviewOutcome>& outcomes = *new std::vector<ReviewOutcome>;

ReviewOutcome& outcome_of(int index) {
    if ((int)outcomes.size() <= index) outcomes.resize((size_t)index + 1);
    return outcomes[(size_t)index];
}

// The pictures of the review whose files could not be read.
int pictures_unreadable() {
    int count = 0;
    for (const ReviewOutcome& outcome : outcomes) count += outcome.kind == ReviewOutcome::UNREADABLE;
    return count;
}

// The picture at review_pos is a file that could not be read: the window shows its sentence.
bool unreadable_shown = false;

// After a load for the picture at index: a file the loader refused is marked unreadable, with
// the sentence that the window shows in its place.
void note_load(int index) {
    if (!load_refused()) return;
    ReviewOutcome& outcome = outcome_of(index);
    outcome.annotated.release();
    outcome.problem.release();
    outcome = ReviewOutcome{};
    outcome.kind = ReviewOutcome::UNREADABLE;
    outcome.problem = String::literal(preview_state().load_problem).clone();
}

// The sentence shown for an unreadable file gives way (its review ended).
void leave_unreadable() {
    if (!unreadable_shown) return;
    unreadable_shown = false;
    review_view().unreadable_text = nullptr;
    InvalidateRect(shell_state().main_window, nullptr, TRUE);
}

// The review_list index of the picture in loading_preview: after Backspace a picture loaded
// ahead can be another than the one wanted next.
int loading_index = -1;
// A picture that Backspace reopens at the view it was confirmed with.
int reopen_index = -1;
ViewState reopen_view{};

// Renders that ended with a straightened copy, and those that ended without one while the
// program went on.
int pictures_straightened = 0;
int pictures_failed = 0;
// Files passed over because another start had them (see claimed_elsewhere).
int pictures_done_elsewhere = 0;

// Whether a text holds nothing but blanks and control characters (or nothing at all).
bool blanks_only(const char* text) {
    while (*text >= 1 && *text <= 32) ++text;
    return *text == 0;
}

// The verb under the extension, and under the file class that the extension names.
void register_extension(const char* extension, const String& command) {
    String verb_key = String::concat_pair(String::literal(extension), String::literal(VERB_SUFFIX));
    report_state().report_argument = verb_key.text;
    verify(RegSetValueA(HKEY_CLASSES_ROOT, verb_key.text, REG_SZ, command.text, command.size()) == ERROR_SUCCESS);
    verb_key.release();

    char class_name[160];
    LONG size = sizeof class_name;
    report_state().report_argument = extension;
    verify(RegQueryValueA(HKEY_CLASSES_ROOT, extension, class_name, &size) == ERROR_SUCCESS);

    if (class_name[0] != 0) {
        String key = String::concat_pair(String::literal(class_name), String::literal(VERB_SUFFIX));
        report_state().report_argument = key.text;
        verify(RegSetValueA(HKEY_CLASSES_ROOT, key.text, REG_SZ, command.text, command.size()) == ERROR_SUCCESS);
        key.release();
    }
    report_state().report_argument = nullptr;
}

int run_registration() {
    char path[4096];
    DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    verify(length > 3 && length < sizeof path);

    String quote = String::literal("\""), program = String::literal(path), tail = String::literal("\" %1");
    String command = String::concat(3, &quote, &program, &tail);
    for (const char* extension : REGISTERED_EXTENSIONS) register_extension(extension, command);
    command.release();

    // Every extension registered, in capitals: ".BMP, .PNG, ... und .PPM".
    char extensions[200] = "";
    const int extension_count = (int)(sizeof REGISTERED_EXTENSIONS / sizeof REGISTERED_EXTENSIONS[0]);
    for (int i = 0; i < extension_count; ++i) {
        size_t at = strlen(extensions);
        snprintf(extensions + at, sizeof extensions - at, "%s", i == 0 ? "" : i + 1 == extension_count ? " und " : ", ");
        for (const char* c = REGISTERED_EXTENSIONS[i]; *c != 0 && strlen(extensions) + 1 < sizeof extensions; ++c) {
            at = strlen(extensions);
            extensions[at] = (char)(*c >= 'a' && *c <= 'z' ? *c - 'a' + 'A' : *c);
            extensions[at + 1] = 0;
        }
    }
    // Installed with a desktop entry of its own, the program is offered through that one, and
    // no entry of the user's is written: the message says so.
    char entry[4096];
    String text;
    if (platform_installed_desktop_entry(path, entry, sizeof entry) > 0)
        text = String::format("Die Registrierung unter den Endungen %s war erfolgreich.\n\n"
                              "Die Dateimanager bieten Zeilgrad \xC3\xBC" "ber den installierten Eintrag %s an; "
                              "ein eigener Eintrag unter ~/.local/share/applications wird daher nicht angelegt.\n\n"
                              "Zum Drehen f\xC3\xBChren Sie den Befehl \"Zeilgrad\" im Kontextmen\xC3\xBC aus.",
                              extensions, entry);
    else
        text = String::format("Die Registrierung unter den Endungen %s war erfolgreich.\n\n"
                              "Zum Drehen f\xC3\xBChren Sie den Befehl \"Zeilgrad\" im Kontextmen\xC3\xBC aus.",
                              extensions);
    verify(MessageBoxA(nullptr, text.text, CLASS_NAME, MB_ICONINFORMATION | MB_OK) != 0);
    text.release();
    return 0;
}

// The calibration value as a number: decimal degrees with a point or, as written in German, a
// comma; nothing else around it. False for anything that is not a finite number from -45 to 45.
bool parse_calibration(const char* text, double* tilt) {
    char number[64];
    size_t length = strlen(text);
    if (length == 0 || length >= sizeof number - 1) return false;  // a value that filled the buffer was cut
    for (size_t i = 0; i <= length; ++i) {
        const char c = text[i];
        if (c != 0 && !(c >= '0' && c <= '9') && c != '.' && c != ',' && c != '-' && c != '+' && c != 'e' && c != 'E')
            return false;
        number[i] = c == ',' ? '.' : c;
    }
    static locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    verify(c_locale != locale_t(0));
    char* end = nullptr;
    const double value = strtod_l(number, &end, c_locale);
    if (end != number + length || !std::isfinite(value) || value < -45 || value > 45) return false;
    *tilt = value;
    return true;
}

// Whether a file of that name is missing (a name that exists as anything else is not).
bool file_missing(const char* path) {
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// The calibration tilt from the INI file at `ini_path`, writing "0" when none is configured.
// False, with nothing read, when the key is missing and the value cannot be written because
// the file is missing and its folder may not be written to (only when `may_move`).
bool read_calibration_from(const char* ini_path, bool may_move) {
    report_state().report_argument = ini_path;
    char tilt[64];
    verify(GetPrivateProfileStringA("Calibration", "Tilt", ".", tilt, sizeof tilt, ini_path) > 0);
    if (strcmp(tilt, ".") == 0) {
        if (!WritePrivateProfileStringA("Calibration", "Tilt", "0", ini_path)) {
            DWORD error = GetLastError();
            bool folder_closed = error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
            if (may_move && folder_closed && file_missing(ini_path)) return false;
            SetLastError(error);
            verify(false);
        }
        shell_state().calibration_tilt = 0;
    } else {
        // A value that is no angle would turn every picture into a grey or a wrong copy.
        String named = String::format("%s: [Calibration] Tilt=%s", ini_path, tilt);
        report_state().report_argument = named.text;
        SetLastError(0);
        report_state().report_problem = "Der Kalibrierwert \xE2\x80\x9E%s\xE2\x80\x9C ist keine Zahl von -45 bis 45 (Grad).";
        verify(parse_calibration(tilt, &shell_state().calibration_tilt));
        report_state().report_problem = nullptr;
        named.release();
    }
    report_state().report_argument = nullptr;
    return true;
}

// Where this start keeps Zeilgrad.ini (zeilgrad_main sets it).
SettingsPlace settings_place = SettingsPlace::BESIDE_PROGRAM;

// The user's own $XDG_CONFIG_HOME/zeilgrad/Zeilgrad.ini into ini_path (size bytes); with
// create, its folders are made where missing. False when no configuration folder is known.
bool user_ini_path(char* ini_path, size_t size, bool create) {
    char folder[MAX_PATH];
    if (SHGetFolderPathA(nullptr, CSIDL_APPDATA | (create ? CSIDL_FLAG_CREATE : 0), nullptr, 0, folder) != S_OK)
        return false;
    if (create) {
        snprintf(ini_path, size, "%s/zeilgrad", folder);
        report_state().report_argument = ini_path;
        verify(CreateDirectoryA(ini_path, nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
        report_state().report_argument = nullptr;
    }
    return (size_t)snprintf(ini_path, size, "%s/zeilgrad/Zeilgrad.ini", folder) < size;
}

// Reads the calibration tilt. Beside the program: from Zeilgrad.ini next to it where that file
// is or can be made, and where the program's folder may not be written to, from the user's own
// $XDG_CONFIG_HOME/zeilgrad/Zeilgrad.ini. An installed program reads the user's file alone.
void read_calibration() {
    char ini_path[4096];
    if (settings_place == SettingsPlace::BESIDE_PROGRAM) {
        const char* path = program_dir_path("Zeilgrad.ini");
        report_state().report_argument = "Zeilgrad.ini";
        verify(path != nullptr && strlen(path) < sizeof ini_path);  // never a path cut short
        strcpy(ini_path, path);
        if (read_calibration_from(ini_path, true)) return;
    }
    report_state().report_argument = "CSIDL_APPDATA";
    verify(user_ini_path(ini_path, sizeof ini_path, true));
    read_calibration_from(ini_path, false);
}

// Without any display the window cannot open: says so on standard error, in German, with
// the variables that name a display. True when no display could be opened.
bool no_display() {
    if (GetSystemMetrics(SM_CXSCREEN) > 0) return false;
    const char* const NAMES[] = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    fprintf(stderr,
            "Zeilgrad braucht eine grafische Arbeitsfl\xC3\xA4" "che (X11 oder Wayland), konnte aber keine \xC3\xB6" "ffnen.\n"
            "Gepr\xC3\xBC" "ft wurden:\n");
    for (const char* name : NAMES) {
        const char* value = getenv(name);
        if (value == nullptr && strcmp(name, "SDL_VIDEODRIVER") == 0) continue;  // only when the user chose one
        if (value == nullptr) fprintf(stderr, "  %s ist nicht gesetzt\n", name);
        else fprintf(stderr, "  %s=%s\n", name, value);
    }
    fprintf(stderr, "Starten Sie Zeilgrad in einer grafischen Sitzung.\n");
    fflush(stderr);
    return true;
}

// [Review] Proposal=1 opens every picture at its angle proposal: from Zeilgrad.ini next to the
// program, or where that file does not say (and always for an installed program), from the
// user's configuration folder.
void read_review_settings() {
    char ini_path[4096] = "";
    char value[20] = ".";
    if (settings_place == SettingsPlace::BESIDE_PROGRAM) {
        strncpy(ini_path, program_dir_path("Zeilgrad.ini"), sizeof ini_path - 1);
        ini_path[sizeof ini_path - 1] = 0;
        GetPrivateProfileStringA("Review", "Proposal", ".", value, sizeof value, ini_path);
    }
    if (strcmp(value, ".") == 0) {
        if (user_ini_path(ini_path, sizeof ini_path, false))
            GetPrivateProfileStringA("Review", "Proposal", "0", value, sizeof value, ini_path);
    }
    proposal_state().open_at_proposal = strtol(value, nullptr, 10) == 1;
}

// Places the main window on the work area: the height of the work area, a portrait page's
// width, centred at the top.
void place_main_window(int* x, int* y, int* width, int* height) {
    RECT area;
    verify(SystemParametersInfoA(SPI_GETWORKAREA, 0, &area, 0));
    *height = area.bottom - area.top;
    *width = ((*height * 3) / 4 * 127) / 128;
    *x = (area.left + area.right - *width) / 2;
    *y = area.top;
}

// Shows the window of a render-only start whose work has taken longer than a moment, or that
// now has a picture to review. Without a display that says so, as a start would, and the work
// stops as if the window had been closed.
void show_deferred_window() {
    if (!window_deferred) return;
    window_deferred = false;
    KillTimer(shell_state().main_window, SHOW_TIMER);
    if (no_display()) {
        display_missing = true;
        DestroyWindow(shell_state().main_window);
        return;
    }
    int x, y, width, height;
    place_main_window(&x, &y, &width, &height);
    verify(MoveWindow(shell_state().main_window, x, y, width, height, TRUE));
    ShowWindow(shell_state().main_window, SW_SHOWDEFAULT);
}

void run_message_loop() {
    MSG msg;
    while (!shell_state().quit_requested) {
        if (GetMessageA(&msg, nullptr, 0, 0) == 0) break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// This process's current folder with a final '/'; empty when it cannot be known.
String current_folder() {
    char path[4096];
    const DWORD length = GetCurrentDirectoryA(sizeof path, path);
    if (length == 0 || length >= sizeof path) return String{};
    const String before = String::literal(path, (int)length);
    const String slash = String::literal(path[length - 1] == '/' ? "" : "/");
    return String::concat_pair(before, slash);
}

// Whether an entry of a folder is a picture to add: a name with the extension of a format that
// Zeilgrad reads, not hidden, and not one of the program's own straightened copies.
bool folder_picture(const char* name) {
    return name[0] != '.' && has_picture_extension(name) && !is_program_copy(name);
}

// The pictures of a folder (not of its subfolders) with the folder's path, in the order of
// their names, byte by byte; false when the folder could not be listed.
bool folder_pictures(const char* folder, std::vector<std::string>* pictures) {
    const size_t length = strlen(folder);
    const bool slashed = length > 0 && folder[length - 1] == '/';
    const std::string pattern = std::string(folder) + (slashed ? "*" : "/*");
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && folder_picture(entry.cFileName))
            names.push_back(entry.cFileName);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    for (const std::string& name : names) pictures->push_back(std::string(folder) + (slashed ? "" : "/") + name);
    return true;
}

// The longest name a hand-off carries, its terminating zero included.
const DWORD HANDOFF_NAME_LIMIT = 64 * 1024;
// What SendMessageA gives when the message did not reach the other window or its answer
// did not come back.
const LRESULT HANDOFF_FAILED = -1;

// A sentence with the name in its place, and what follows it, as one line.
void print_sentence(FILE* stream, const char* sentence, const char* name, const char* after) {
    char text[1024];
    fill_sentence(text, sizeof text, sentence, name);
    fprintf(stream, "%s%s\n", text, after);
    fflush(stream);
}

// The one line of a start that handed its names over: the files, and the folders with the
// pictures they bring.
void print_handed_over(int files, int folders, int folder_files, DWORD window_process) {
    if (files + folders == 0) return;
    char what[160];
    int length = 0;
    if (files > 0) length = snprintf(what, sizeof what, "%d %s", files, files == 1 ? "Datei" : "Dateien");
    if (folders > 0 && length >= 0 && (size_t)length < sizeof what)
        snprintf(what + length, sizeof what - (size_t)length, "%s%d Ordner mit %d %s", files > 0 ? " und " : "", folders,
                 folder_files, folder_files == 1 ? "Bild" : "Bildern");
    printf("%s an das laufende Zeilgrad \xC3\xBC" "bergeben (Fenster von Prozess %lu).\n", what, (unsigned long)window_process);
    fflush(stdout);
}

// The name as the running window must see it: a relative name means a file in this start's
// folder, not in the window's. The name itself is kept as given (links and ".." unresolved).
String absolute_name(const char* name) {
    if (name[0] == '/') return String::literal(name).clone();
    String folder = current_folder();
    const char* previous = report_state().report_argument;
    report_state().report_argument = name;
    verify(folder.size() > 0);
    report_state().report_argument = previous;
    String result = String::concat_pair(folder, String::literal(name));
    folder.release();
    return result;
}

// Another instance is working: every name is handed over, in order, and the start says in one
// line on standard output how many went to which window. Names the window will show as
// unreadable (a typo, a name too long) are named on standard error, and the start ends with
// 1; so it does when the window does not answer within the hand-off's few seconds.
int hand_over(char** names, int count) {
    DWORD window_process = 0;
    GetWindowThreadProcessId(shell_state().main_window, &window_process);
    int files = 0, folders = 0, folder_files = 0, unreadable = 0;
    for (int i = 0; i < count; ++i) {
        String name = absolute_name(names[i]);
        const DWORD attributes = GetFileAttributesA(name.text);
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        DWORD problem = 0;
        if (!folder) {
            HANDLE file = CreateFileA(name.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) problem = GetLastError();
            else CloseHandle(file);
        }
        if ((DWORD)name.size() + 1 > HANDOFF_NAME_LIMIT) {
            // More than a hand-off carries: it could never be opened as a file either.
            print_sentence(stderr, error_sentence(ENAMETOOLONG), name.text, " Er wurde nicht \xC3\xBC" "bergeben.");
            name.release();
            ++unreadable;
            continue;
        }
        COPYDATASTRUCT data;
        data.dwData = MSG_ADD_FILE;
        data.cbData = (DWORD)name.size() + 1;
        data.lpData = name.text;
        SetLastError(0);
        const LRESULT answer = SendMessageA(shell_state().main_window, WM_COPYDATA, 0, (LPARAM)&data);
        if (answer == HANDOFF_FAILED && GetLastError() != 0) {
            // No answer in time, or the window went away: this name and the ones after it stay here.
            const bool silent = GetLastError() == ERROR_TIMEOUT;
            fprintf(stderr,
                    silent ? "Das laufende Zeilgrad (Prozess %lu) antwortet nicht; %d von %d Namen wurden nicht \xC3\xBC" "bergeben.\n"
                           : "Das laufende Zeilgrad (Prozess %lu) wurde geschlossen; %d von %d Namen wurden nicht \xC3\xBC" "bergeben.\n",
                    (unsigned long)window_process, count - i, count);
            name.release();
            print_handed_over(files, folders, folder_files, window_process);
            return 1;
        }
        report_state().report_argument = name.text;
        SetLastError(0);
        report_state().report_problem = "Das laufende Zeilgrad hat die Datei \xE2\x80\x9E%s\xE2\x80\x9C nicht angenommen.";
        verify(answer == 0);
        report_state().report_problem = nullptr;
        report_state().report_argument = nullptr;
        if (folder) {
            ++folders;
            std::vector<std::string> pictures;
            if (folder_pictures(name.text, &pictures)) folder_files += (int)pictures.size();
        } else {
            ++files;
            if (problem != 0) {
                ++unreadable;
                print_sentence(stderr, error_sentence(problem), name.text,
                               " Das Zeilgrad-Fenster zeigt das an ihrer Stelle und macht mit den anderen weiter.");
            }
        }
        name.release();
    }
    print_handed_over(files, folders, folder_files, window_process);
    return unreadable > 0 ? 1 : 0;
}

void report_work_left();

int run_single_instance(char** names, int count) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, CLASS_NAME);
    verify(mutex != nullptr);
    verify(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0);

    shell_state().main_window = FindWindowA(CLASS_NAME, nullptr);
    if (shell_state().main_window != nullptr) {
        const int status = hand_over(names, count);
        verify(ReleaseMutex(mutex));
        return status;
    }

    read_calibration();
    read_review_settings();
    // Only annotated names: nothing to review, so the window can wait for the work to last.
    bool render_only = true;
    for (int i = 0; i < count && render_only; ++i) render_only = is_annotated(String::literal(names[i]));
    // Where no display is even named the start fails at once, as any start does.
    const bool display_named = (getenv("DISPLAY") && *getenv("DISPLAY")) ||
                               (getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY"));
    window_deferred = render_only && display_named;
    if (!window_deferred && no_display()) {
        verify(ReleaseMutex(mutex));
        return 1;
    }
    // The first picture's proposal is measured while the window is made and shown. Begun
    // before the display's start, it slowed that start (the linking of the display's libraries)
    // by more than it gained.
    if (!window_deferred)
        for (int i = 0; i < count; ++i)
            if (!is_annotated(String::literal(names[i]))) {
                propose_ahead(names[i]);
                break;
            }

    WNDCLASSA window_class{};
    window_class.style = 0;
    window_class.lpfnWndProc = window_procedure;
    window_class.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
    window_class.hCursor = LoadCursorA(nullptr, IDC_CROSS);
    window_class.hbrBackground = nullptr;
    window_class.lpszClassName = CLASS_NAME;
    verify(RegisterClassA(&window_class) != 0);

    int x = 0, y = 0, width = 0, height = 0;
    if (!window_deferred) place_main_window(&x, &y, &width, &height);
    shell_state().main_window = CreateWindowExA(0, CLASS_NAME, "", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y, width,
                                                height, nullptr, nullptr, nullptr, nullptr);
    verify(shell_state().main_window != nullptr);
    if (window_deferred) verify(SetTimer(shell_state().main_window, SHOW_TIMER, SHOW_DELAY_MS, nullptr) == SHOW_TIMER);
    else ShowWindow(shell_state().main_window, SW_SHOWDEFAULT);
    // A window shown now is first painted while the first picture loads: the load serves the
    // window before its rows, and its message comes before the paint.
    if (window_deferred) dispatch_pending_messages();

    // Nothing dispatches between releasing the mutex and adding the files, so this
    // instance's own files come before every file handed over.
    verify(ReleaseMutex(mutex));
    for (int i = 0; i < count; ++i) add_file(names[i]);
    // The first picture's load begins at once: the shown window's first events (its exposure
    // and first paint) are served during the load, beside the rows' reading.
    if (!window_deferred && count > 0) continue_work();

    run_message_loop();
    if (closed_with_work_left) report_work_left();
    // 2: the work ended, but some picture was passed over and not straightened (its render
    // failed, or its file could not be read).
    return display_missing ? 1 : pictures_failed > 0 || pictures_unreadable() > 0 ? 2 : 0;
}

void destroy_lists() {
    work.review_list.destroy();
    work.render_list.destroy();
}

// End of the review of one picture: free it and let the driver go on.
void release_picture() {
    angle_entry() = AngleEntry{};
    release_preview(preview_state().current_preview);
    leave_unreadable();
    ++work.review_pos;
    continue_work();
}

// Enter: the angles go into the file's name, and the file is queued for rendering.
void confirm_picture() {
    String entry = work.review_list.items[work.review_pos];
    if (!can_annotate(entry)) {
        // Without an extension the angles have nowhere to go, and the output could
        // never be told from the source: the picture stays in review.
        MessageBoxA(shell_state().main_window,
                    "Der Dateiname hat keine Endung wie \".bmp\", vor der die Winkel eingetragen werden k\xC3\xB6nnten.\n\n"
                    "Benennen Sie die Datei um, oder \xC3\xBC" "berspringen Sie das Bild mit Esc.",
                    CLASS_NAME, MB_ICONINFORMATION | MB_OK);
        return;
    }
    String new_name = annotated_name(entry, review_view().view_state.rotation, review_view().view_state.tilt);
    report_state().report_argument = new_name.text;
    verify(MoveFileA(entry.text, new_name.text));
    work.render_list.push(new_name);
    report_state().report_argument = work.render_list.items[work.render_list.count - 1].text;
    new_name.release();
    ReviewOutcome& outcome = outcome_of(work.review_pos);
    outcome.kind = ReviewOutcome::CONFIRMED;
    outcome.annotated = work.render_list.items[work.render_list.count - 1].share();
    outcome.view = review_view().view_state;
    release_picture();
}

// Esc: the picture is passed over; its file stays as it is.
void skip_picture() {
    outcome_of(work.review_pos).kind = ReviewOutcome::SKIPPED;
    release_picture();
}

// Backspace: back to the picture before this one, undoing what was done with it; the picture
// shown now follows it again. True when it went back. A confirmed picture whose render has
// begun cannot be taken back, nor can anything before it.
bool go_back() {
    const int previous = work.review_pos - 1;
    if (previous < 0 || previous >= (int)outcomes.size() || outcomes[(size_t)previous].kind == ReviewOutcome::OPEN)
        return false;
    ReviewOutcome& outcome = outcomes[(size_t)previous];
    if (outcome.kind == ReviewOutcome::CONFIRMED) {
        const int first_waiting = work.render_pos + (render_state().render_busy ? 1 : 0);
        int index = -1;
        for (int i = work.render_list.count - 1; i >= first_waiting && index < 0; --i)
            if (strcmp(work.render_list.items[i].text, outcome.annotated.text) == 0) index = i;
        if (index < 0) return false;
        const char* plain = work.review_list.items[previous].text;
        if (!MoveFileA(outcome.annotated.text, plain)) {
            String text = String::format(
                "Die Datei\n%s\nkann ihren alten Namen nicht zur\xC3\xBC" "ckbekommen:\n%s\n(%s)\n\n"
                "Sie bleibt mit ihren Winkeln zum Bearbeiten vorgemerkt.",
                outcome.annotated.text, plain, strerror((int)GetLastError()));
            MessageBoxA(shell_state().main_window, text.text, CLASS_NAME, MB_ICONINFORMATION | MB_OK);
            text.release();
            return false;
        }
        if (report_state().report_argument == work.render_list.items[index].text) report_state().report_argument = nullptr;
        work.render_list.remove(index);
        reopen_index = previous;
        reopen_view = outcome.view;
        outcome.annotated.release();
    } else {
        reopen_index = -1;
    }
    outcome.problem.release();
    outcome = ReviewOutcome{};
    release_preview(preview_state().current_preview);
    leave_unreadable();
    work.review_pos = previous;
    continue_work();
    return true;
}

// Ten steps with Ctrl held, each as a single press followed by the redraw's rounding would
// make it, so that one Ctrl press ends exactly where ten presses end.
void step_angle(double& angle, double step) {
    if (GetKeyState(VK_CONTROL) < 0)
        for (int k = 1; k < 10; ++k) angle = round_angle(angle + step);
    angle += step;
}

// The help panel's facts; true when they changed.
bool note_help_facts() {
    const HelpFacts facts = {work.review_pos + 1, work.review_list.count, work.render_list.count - work.render_pos};
    const bool changed = facts.picture != review_view().help_facts.picture || facts.pictures != review_view().help_facts.pictures ||
                         facts.waiting != review_view().help_facts.waiting;
    review_view().help_facts = facts;
    return changed;
}

// The help panel and the straightened preview follow the view: with either shown, a change
// repaints the window.
void refresh_extras() {
    if (preview_state().current_preview.width_reduced != nullptr && (review_view().help_shown || review_view().straightened_shown))
        InvalidateRect(shell_state().main_window, nullptr, FALSE);
}

// Whether a file of that name is there (as anything that can be opened).
bool name_present(const String& name) {
    HANDLE file = CreateFileA(name.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    CloseHandle(file);
    return true;
}

// Claims an annotated file for this start's render (claim: the handle that holds it until the
// render ends), so that another start working on the same folder with a window of its own (in
// another session, or on another machine sharing the folder) passes it over. True when another
// start has it: its render holds the file now, or it is done already (the name is gone, and its
// plain name and its copy are there). Such a file is passed over quietly, counted as done
// elsewhere: before, it ended in the failure report saying the file did not exist.
bool claimed_elsewhere(const String& annotated, HANDLE& claim) {
    claim = CreateFileA(annotated.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    bool missing = claim == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (claim != INVALID_HANDLE_VALUE) {
        OVERLAPPED whole{};
        if (!LockFileEx(claim, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole)) {
            const bool held = GetLastError() == ERROR_LOCK_VIOLATION;
            CloseHandle(claim);
            claim = INVALID_HANDLE_VALUE;
            return held;  // a lock that cannot be had at all (a file system without them): no claim
        }
        // Another start's render may have ended between the open and the lock.
        missing = !name_present(annotated);
    }
    if (!missing) return false;  // anything else the render reports
    NameParts parts = parse_name(annotated);
    const bool done = parts.annotation_start >= 0 && name_present(parts.plain) && name_present(parts.output);
    parts.release();
    if (done && claim != INVALID_HANDLE_VALUE) {
        CloseHandle(claim);
        claim = INVALID_HANDLE_VALUE;
    }
    return done;
}

// Whether the plain name an annotated file would get back after its render is taken already
// (by anything: a file, a folder, one this user may not read). Such a file is passed over
// before its render, said so and left as it is, and the files after it are still done: its
// render would only end in a copy beside a source that cannot get its name back.
bool plain_name_taken(const String& annotated) {
    String plain = plain_name(annotated);
    HANDLE file = CreateFileA(plain.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool taken = file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (taken) {
        String text = String::format(
            "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C wird nicht bearbeitet: Ihr Name ohne Winkel, \xE2\x80\x9E%s\xE2\x80\x9C, "
            "ist schon vergeben. Beide Dateien bleiben, wie sie sind.",
            annotated.text, plain.text);
        fprintf(stderr, "Zeilgrad: %s\n", text.text);
        fflush(stderr);
        // A window on the screen says it too; a start that only renders and has shown none
        // leaves it to standard error and its exit status.
        if (!window_deferred && !display_missing) MessageBoxA(shell_state().main_window, text.text, CLASS_NAME, MB_ICONINFORMATION | MB_OK);
        text.release();
    }
    plain.release();
    return taken;
}

// What became of the pictures so far, for the closing line: "1 Bild gedreht, 2 übersprungen,
// 0 fehlgeschlagen", and how many were done elsewhere and could not be read, where there were some.
std::string work_counts() {
    int skipped = 0;
    for (const ReviewOutcome& outcome : outcomes) skipped += outcome.kind == ReviewOutcome::SKIPPED;
    const int unreadable = pictures_unreadable();
    char text[200];
    int length = snprintf(text, sizeof text, "%d %s gedreht, %d \xC3\xBC" "bersprungen, %d fehlgeschlagen", pictures_straightened,
                          pictures_straightened == 1 ? "Bild" : "Bilder", skipped, pictures_failed);
    // Only where there were some, so that the usual line stays as it was: a start that shared
    // its folder with another says how many that one did, and files that could not be read.
    if (pictures_done_elsewhere > 0 && length > 0 && (size_t)length < sizeof text)
        length += snprintf(text + length, sizeof text - (size_t)length, ", %d anderswo erledigt", pictures_done_elsewhere);
    if (unreadable > 0 && length > 0 && (size_t)length < sizeof text)
        snprintf(text + length, sizeof text - (size_t)length, ", %d nicht lesbar", unreadable);
    return text;
}

// The one line on standard output when all work is done.
void report_work_done() {
    static bool reported = false;
    if (reported) return;
    reported = true;
    printf("Fertig: %s.\n", work_counts().c_str());
    fflush(stdout);
}

// Whether a file still has the annotated name it was queued with: its render has not given it
// its plain name back.
bool still_annotated(const char* name) {
    HANDLE still = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (still == INVALID_HANDLE_VALUE) return false;
    CloseHandle(still);
    return true;
}

// Text quoted for a POSIX shell: in single quotes, each single quote written as '\''.
std::string shell_quoted(const char* text) {
    std::string quoted = "'";
    for (const char* c = text; *c; ++c) quoted += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    return quoted + "'";
}

// Closed before every confirmed picture was written: the line on standard output that says how
// many are left, that their files keep the angles in their names, and the one command that
// finishes them (a start on every annotated name of their folders renders without a review).
void report_work_left() {
    std::vector<const char*> waiting;
    for (int i = 0; i < work.render_list.count; ++i)
        if (still_annotated(work.render_list.items[i].text)) waiting.push_back(work.render_list.items[i].text);
    const int left = (int)waiting.size();
    if (left <= 0) return;
    String here = current_folder();
    std::vector<std::string> folders;
    for (const char* name : waiting) {
        const char* slash = strrchr(name, '/');
        std::string folder = slash == nullptr ? std::string(here.text, (size_t)here.size()) : std::string(name, (size_t)(slash - name + 1));
        if (folder.empty()) folder = "./";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    here.release();
    std::string command = "zeilgrad";
    for (const std::string& folder : folders) command += " " + shell_quoted(folder.c_str()) + "*' (drehen um '*";
    printf("Geschlossen: %s. %d %s noch nicht geschrieben; %s die Winkel im Namen. Fertigstellen mit:\n  %s\n",
           work_counts().c_str(), left, left == 1 ? "Bild ist" : "Bilder sind",
           left == 1 ? "seine Datei tr\xC3\xA4gt" : "ihre Dateien tragen", command.c_str());
    fflush(stdout);
}

// A source pixel coordinate from a client coordinate; far-off values are clamped to int.
int32_t to_source(int client, int32_t source_size, int32_t preview_size) {
    int64_t value = (int64_t)(client - preview_state().strip_size - 2) * source_size / preview_size;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int32_t)value;
}

// Left button sets the centre, right button the rotation; true when something changed.
bool handle_mouse(WPARAM wparam, LPARAM lparam) {
    const PreviewImage& picture = preview_state().current_preview;
    if (picture.preview_width <= 0 || picture.preview_height <= 0) return false;
    int32_t sx = to_source(LOWORD(lparam), picture.source_width, picture.preview_width);
    int32_t sy = to_source(HIWORD(lparam), picture.source_height, picture.preview_height);
    unsigned buttons = (unsigned)wparam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON);
    if (buttons == MK_LBUTTON) {
        review_view().view_state.centre_x = sx;
        review_view().view_state.centre_y = sy;
        draw_strips();
        return true;
    }
    if (buttons == MK_RBUTTON) {
        double dx = (double)((int64_t)sx - review_view().view_state.centre_x);
        double dy = (double)((int64_t)sy - review_view().view_state.centre_y);
        if (dx == 0 && dy == 0) return false;
        double rotation = -atan2(dy, dx) * DEGREES_PER_RADIAN;
        while (rotation < -45) rotation += 90;
        while (rotation > 45) rotation -= 90;
        review_view().view_state.rotation = rotation;
        draw_strips();
        return true;
    }
    return false;
}

// Keys while the sentence of an unreadable file stands in its place: Enter, Esc or the space
// bar move on to the next picture, Backspace back to the one before; true when one of them acted.
bool handle_unreadable_key(WPARAM key, LPARAM lparam) {
    const bool repeated = (lparam & (1 << 30)) != 0;
    if (repeated) return false;
    if (key == VK_RETURN || key == VK_ESCAPE || key == VK_SPACE) {
        release_picture();
        return true;
    }
    return key == VK_BACK && go_back();
}

// Keys while a picture is shown; true when the key was Enter, Esc or a Backspace that went back.
bool handle_key(WPARAM key, LPARAM lparam) {
    const bool repeated = (lparam & (1 << 30)) != 0;  // auto-repeat does not toggle or go back
    // While the typed angles are open every key is theirs; taken angles are rounded and shown
    // as any key's.
    if (angle_entry().open) {
        if (angle_entry_key(key)) {
            draw_strips();
            refresh_extras();
        }
        InvalidateRect(shell_state().main_window, nullptr, FALSE);
        return true;
    }
    switch (key) {
    case 'W':
        if (!repeated) {
            open_angle_entry();
            InvalidateRect(shell_state().main_window, nullptr, FALSE);
        }
        return true;
    case VK_RETURN: confirm_picture(); return true;
    case VK_ESCAPE: skip_picture(); return true;
    case VK_BACK:
        if (!repeated && go_back()) return true;
        break;
    case VK_F1:
        if (!repeated) {
            review_view().help_shown = !review_view().help_shown;
            InvalidateRect(shell_state().main_window, nullptr, FALSE);
        }
        break;
    case 'R':
        if (!repeated) {
            review_view().straightened_shown = !review_view().straightened_shown;
            InvalidateRect(shell_state().main_window, nullptr, FALSE);
        }
        break;
    case VK_PRIOR: step_angle(review_view().view_state.tilt, -review_view().view_state.tilt_step); break;
    case VK_NEXT: step_angle(review_view().view_state.tilt, review_view().view_state.tilt_step); break;
    case VK_HOME: review_view().view_state.rotation = 0; review_view().view_state.tilt = 0; break;
    case 'V':
        if (proposal_state().current_proposal.present) {
            review_view().view_state.rotation = proposal_state().current_proposal.rotation;
            review_view().view_state.tilt = proposal_state().current_proposal.tilt;
        }
        break;
    case VK_LEFT: review_view().view_state.centre_x -= 1; break;
    case VK_UP: review_view().view_state.centre_y -= 1; break;
    case VK_RIGHT: review_view().view_state.centre_x += 1; break;
    case VK_DOWN: review_view().view_state.centre_y += 1; break;
    case 'A': step_angle(review_view().view_state.rotation, -review_view().view_state.rotation_step); break;
    case 'S': step_angle(review_view().view_state.rotation, review_view().view_state.rotation_step); break;
    default: break;
    }
    draw_strips();
    refresh_extras();
    return false;
}

}  // namespace

int zeilgrad_main(int argc, char** argv, SettingsPlace place) {
    settings_place = place;
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) return print_usage(place);
    // The batch mode opens no window and hands nothing over.
    if (argc >= 2 && strcmp(argv[1], "--auto") == 0) return run_batch(argc - 2, argv + 2);
    work.review_list = Array::create();
    work.render_list = Array::create();
    atexit(destroy_lists);

    // Each argument is one file name, byte for byte: blanks at its start are part of the name
    // (they were stripped before, and such a file could not be worked on). An argument of
    // blanks and control characters only names nothing, as an empty one.
    int count = 0;
    for (int i = 1; i < argc; ++i)
        if (!blanks_only(argv[i])) argv[1 + count++] = argv[i];
    if (count == 0) return run_registration();
    // A file that cannot be read is the user's, not a fault of the program: the review shows
    // why in its place and goes on.
    preview_state().unreadable_files_refused = true;
    return run_single_instance(argv + 1, count);
}

namespace {

bool same_chars(const char* a, int a_size, const char* b, int b_size) {
    return a_size == b_size && memcmp(a, b, (size_t)a_size) == 0;
}

// Whether a list entry names the same path as name. A relative name means a file in this
// window's folder (folder: its path with the final '/', empty when it cannot be known, and
// then only equal texts count).
bool names_path(const String& entry, const String& name, const String& folder) {
    if (same_chars(entry.text, entry.size(), name.text, name.size())) return true;
    if (folder.size() == 0 || (entry.text[0] == '/') == (name.text[0] == '/')) return false;
    const String& absolute = entry.text[0] == '/' ? entry : name;
    const String& relative = entry.text[0] == '/' ? name : entry;
    return absolute.size() > folder.size() && memcmp(absolute.text, folder.text, (size_t)folder.size()) == 0 &&
           same_chars(absolute.text + folder.size(), absolute.size() - folder.size(), relative.text, relative.size());
}

// A name waiting in either list or done in this run: adding it again would work on a file
// that has been renamed meanwhile, or do the same job twice.
bool already_listed(const char* name) {
    String folder = current_folder();
    const String text = String::literal(name);
    bool listed = false;
    const Array* lists[] = {&work.review_list, &work.render_list};
    for (const Array* list : lists)
        for (int i = 0; i < list->count && !listed; ++i) listed = names_path(list->items[i], text, folder);
    folder.release();
    return listed;
}

}  // namespace

void read_calibration_setting() { read_calibration(); }

bool is_program_copy(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = own.rfind('.');
    const std::string stem = dot == std::string::npos ? own : own.substr(0, dot);
    const std::string mark = " (gedreht)";
    return stem.size() >= mark.size() && stem.compare(stem.size() - mark.size(), mark.size(), mark) == 0;
}

bool has_picture_extension(const char* name) {
    const size_t length = strlen(name);
    for (const char* extension : REGISTERED_EXTENSIONS) {
        const size_t size = strlen(extension);
        if (length > size && strcasecmp(name + length - size, extension) == 0) return true;
    }
    return false;
}

void add_file(const char* name) {
    // A folder brings its pictures; one that cannot be listed is left to the load, which says why.
    const DWORD attributes = GetFileAttributesA(name);
    std::vector<std::string> pictures;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        folder_pictures(name, &pictures)) {
        for (const std::string& picture : pictures) add_file(picture.c_str());
        return;
    }
    if (already_listed(name)) return;
    String copy = String::literal(name).clone();
    if (is_annotated(copy)) {
        work.render_list.push(copy);
    } else {
        work.review_list.push(copy);
        show_deferred_window();  // a picture to review needs the window now
    }
    ++files_arrived;
    PostMessageA(shell_state().main_window, MSG_CONTINUE, 0, 0);
    copy.release();
}

void continue_work() {
    if (note_help_facts()) {
        refresh_extras();
        // The count below the read-out follows the lists.
        if (preview_state().current_preview.width_reduced != nullptr) draw_strips();
    }
    for (;;) {
        if (shell_state().quit_requested) return;

        if (preview_state().current_preview.width_reduced != nullptr || unreadable_shown) {
            // A picture shown from a scaled decode gets its full-resolution pixels first.
            if (preview_state().current_preview.provisional) {
                if (preview_state().loading_in_progress) return;
                const uint8_t* const shown = preview_state().current_preview.width_reduced;
                const int index = work.review_pos;
                refine_preview(work.review_list.items[index].text);
                // Its whole decode failed: the picture cannot be straightened after all.
                if (load_refused() && preview_state().current_preview.width_reduced == shown && work.review_pos == index) {
                    release_preview(preview_state().current_preview);
                    note_load(index);
                }
                continue;
            }
            // A review is under way: load the next picture ahead, once.
            if (preview_state().loading_preview.width_reduced != nullptr) {
                if (preview_state().loading_in_progress || loading_index == work.review_pos + 1) return;
                release_preview(preview_state().loading_preview);  // loaded ahead for a place that Backspace left
            }
            if (work.review_pos + 1 >= work.review_list.count || preview_state().loading_in_progress) return;
            // Found unreadable ahead already: it is shown so when it comes up.
            if (outcome_of(work.review_pos + 1).kind == ReviewOutcome::UNREADABLE) return;
            loading_index = work.review_pos + 1;
            const int index = loading_index;
            load_preview(work.review_list.items[index].text);
            note_load(index);
            continue;
        }

        if (preview_state().loading_preview.width_reduced != nullptr && !preview_state().loading_in_progress) {
            if (loading_index != work.review_pos) {
                release_preview(preview_state().loading_preview);  // loaded ahead for a place that Backspace left
                continue;
            }
            const char* name = work.review_list.items[work.review_pos].text;
            verify(SetWindowTextA(shell_state().main_window, name));
            show_preview(name);
            if (reopen_index == work.review_pos) {
                review_view().view_state.rotation = reopen_view.rotation;
                review_view().view_state.tilt = reopen_view.tilt;
                review_view().view_state.centre_x = reopen_view.centre_x;
                review_view().view_state.centre_y = reopen_view.centre_y;
            }
            reopen_index = -1;
            continue;
        }

        if (work.review_pos < work.review_list.count && outcome_of(work.review_pos).kind == ReviewOutcome::UNREADABLE) {
            // In the picture's place its sentence; a key moves on.
            unreadable_shown = true;
            review_view().unreadable_text = outcomes[(size_t)work.review_pos].problem.text;
            verify(SetWindowTextA(shell_state().main_window, work.review_list.items[work.review_pos].text));
            InvalidateRect(shell_state().main_window, nullptr, TRUE);
            continue;
        }

        if (work.review_pos < work.review_list.count) {
            String title = String::concat_pair(String::literal("lade "), work.review_list.items[work.review_pos]);
            verify(SetWindowTextA(shell_state().main_window, title.text));
            title.release();
            InvalidateRect(shell_state().main_window, nullptr, TRUE);
            if (!preview_state().loading_in_progress) {
                loading_index = work.review_pos;
                const int index = loading_index;
                load_preview(work.review_list.items[index].text);
                note_load(index);
                continue_work();
            }
            return;
        }

        if (work.render_pos < work.render_list.count) {
            String title = String::format("bearbeite [%d/%d] %s", work.render_pos + 1, work.render_list.count,
                                          work.render_list.items[work.render_pos].text);
            verify(SetWindowTextA(shell_state().main_window, title.text));
            InvalidateRect(shell_state().main_window, nullptr, TRUE);
            // Not inside a load (a provisional preview's, whose review ended): the call that
            // began the load goes on once it is done.
            if (!render_state().render_busy && !preview_state().loading_in_progress) {
                String rendered = work.render_list.items[work.render_pos].share();
                HANDLE claim = INVALID_HANDLE_VALUE;
                const bool elsewhere = claimed_elsewhere(rendered, claim);
                if (elsewhere || plain_name_taken(rendered)) {
                    if (claim != INVALID_HANDLE_VALUE) CloseHandle(claim);
                    rendered.release();
                    ++(elsewhere ? pictures_done_elsewhere : pictures_failed);
                    ++work.render_pos;
                    title.release();
                    continue;
                }
                render_file(rendered.share());
                if (claim != INVALID_HANDLE_VALUE) CloseHandle(claim);
                // A complete render gives the source its plain name back, also one that ended
                // as the window was closed; one that was stopped is neither done nor failed.
                if (!still_annotated(rendered.text)) ++pictures_straightened;
                else if (!shell_state().quit_requested) ++pictures_failed;
                rendered.release();
                ++work.render_pos;
                continue_work();
            }
            title.release();
            return;
        }

        if (!preview_state().loading_in_progress)
            PostMessageA(shell_state().main_window, WM_CLOSE, DRIVER_CLOSE, (LPARAM)files_arrived);
        return;
    }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_DESTROY:
        shell_state().quit_requested = true;
        PostQuitMessage(0);
        return 0;
    case WM_PAINT:
        note_help_facts();
        paint_view(window);
        return 0;
    case WM_COPYDATA: {
        const COPYDATASTRUCT* data = (const COPYDATASTRUCT*)lparam;
        if (data != nullptr && data->dwData == MSG_ADD_FILE && data->cbData >= 1 && data->lpData != nullptr &&
            ((const char*)data->lpData)[data->cbData - 1] == 0) {
            add_file((const char*)data->lpData);
            // A picture to review that needed the window, which no display could show: the
            // sender is told, rather than left to believe it is under review.
            if (display_missing) return HANDOFF_REFUSED;
            return 0;
        }
        // Refused, and answered so: the sending start reports it instead of taking it as done.
        return HANDOFF_REFUSED;
    }
    case WM_KEYDOWN:
        if (preview_state().current_preview.width_reduced != nullptr && handle_key(wparam, lparam)) return 0;
        if (unreadable_shown && handle_unreadable_key(wparam, lparam)) return 0;
        break;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
        if (preview_state().current_preview.width_reduced != nullptr && handle_mouse(wparam, lparam)) {
            refresh_extras();
            return 0;
        }
        break;
    case MSG_CONTINUE:
        continue_work();
        return 0;
    case WM_TIMER:
        if (wparam == SHOW_TIMER) show_deferred_window();
        return 0;
    case WM_CLOSE:
        // The driver's close is stale when a file arrived after it was posted.
        if (wparam == DRIVER_CLOSE && lparam != (LPARAM)files_arrived) {
            continue_work();
            return 0;
        }
        if (wparam == DRIVER_CLOSE) report_work_done();
        else closed_with_work_left = true;  // said once the work in progress has stopped
        break;
    default:
        break;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}
