// Start-up: the entry with its arguments, the registration, the settings (calibration tilt,
// review), the main window made and the message loop run until the work is done.

#include "phases.h"

#include "batch.h"
#include "../image/load/preview.h"
#include "../image/proposal/proposal.h"
#include "../image/shell.h"
#include "../report/verify.h"
#include "../text/annotation.h"

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>

const char* const CLASS_NAME = "Zeilgrad";
const char* const REGISTERED_EXTENSIONS[10] = {".bmp",  ".png", ".tif", ".tiff", ".jpg",
                                               ".jpeg", ".pnm", ".pbm", ".pgm",  ".ppm"};
namespace {

const char* const VERB_SUFFIX = "\\shell\\Zeilgrad\\command";

}  // namespace

// A start that only renders shows its window once the work has taken this long, as a progress
// window would: work that ends sooner opens no window at all (milliseconds).
const UINT SHOW_DELAY_MS = 300;
const UINT_PTR SHOW_TIMER = 1;

namespace {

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
        snprintf(extensions + at, sizeof extensions - at, "%s",
                 i == 0                     ? ""
                 : i + 1 == extension_count ? " und "
                                            : ", ");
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
        text = String::format(
            "Die Registrierung unter den Endungen %s war erfolgreich.\n\n"
            "Die Dateimanager bieten Zeilgrad \xC3\xBC"
            "ber den installierten Eintrag %s an; "
            "ein eigener Eintrag unter ~/.local/share/applications wird daher nicht angelegt.\n\n"
            "Zum Drehen f\xC3\xBChren Sie den Befehl \"Zeilgrad\" im Kontextmen\xC3\xBC aus.",
            extensions, entry);
    else
        text = String::format(
            "Die Registrierung unter den Endungen %s war erfolgreich.\n\n"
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
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        CloseHandle(file);
        return false;
    }
    return GetLastError() == ERROR_FILE_NOT_FOUND;
}

// The calibration tilt from the INI file at `ini_path`, writing "0" when none is configured.
// False, with nothing read, when the key is missing and the value cannot be written because
// the file is missing and its folder may not be written to (only when `may_move`).
bool read_calibration_from(const char* ini_path, bool may_move, double* calibration_tilt) {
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
        *calibration_tilt = 0;
    } else {
        // A value that is no angle would turn every picture into a grey or a wrong copy.
        String named = String::format("%s: [Calibration] Tilt=%s", ini_path, tilt);
        report_state().report_argument = named.text;
        SetLastError(0);
        report_state().report_problem =
            "Der Kalibrierwert \xE2\x80\x9E%s\xE2\x80\x9C ist keine Zahl von -45 bis 45 (Grad).";
        verify(parse_calibration(tilt, calibration_tilt));
        report_state().report_problem = nullptr;
        named.release();
    }
    report_state().report_argument = nullptr;
    return true;
}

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

// The Zeilgrad.ini of a start beside the program: in the settings folder where one is given,
// next to the program otherwise; empty when that path is not known.
std::string beside_program_ini(const std::string& settings_folder) {
    if (!settings_folder.empty()) return settings_folder + (settings_folder.back() == '/' ? "" : "/") + "Zeilgrad.ini";
    const char* path = program_dir_path("Zeilgrad.ini");
    return path != nullptr ? path : "";
}

// Reads the calibration tilt. Beside the program: from Zeilgrad.ini next to it where that file
// is or can be made, and where the program's folder may not be written to, from the user's own
// $XDG_CONFIG_HOME/zeilgrad/Zeilgrad.ini. An installed program reads the user's file alone.
double read_calibration(SettingsPlace settings_place, const std::string& settings_folder) {
    double calibration_tilt = 0;
    char ini_path[4096];
    if (settings_place == SettingsPlace::BESIDE_PROGRAM) {
        const std::string path = beside_program_ini(settings_folder);
        report_state().report_argument = "Zeilgrad.ini";
        verify(!path.empty() && path.size() < sizeof ini_path);  // never a path cut short
        strcpy(ini_path, path.c_str());
        if (read_calibration_from(ini_path, true, &calibration_tilt)) return calibration_tilt;
    }
    report_state().report_argument = "CSIDL_APPDATA";
    verify(user_ini_path(ini_path, sizeof ini_path, true));
    read_calibration_from(ini_path, false, &calibration_tilt);
    return calibration_tilt;
}

// Without any display the window cannot open: says so on standard error, in German, with
// the variables that name a display. True when no display could be opened.
bool no_display() {
    if (GetSystemMetrics(SM_CXSCREEN) > 0) return false;
    const char* const NAMES[] = {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"};
    fprintf(stderr,
            "Zeilgrad braucht eine grafische Arbeitsfl\xC3\xA4"
            "che (X11 oder Wayland), konnte aber keine \xC3\xB6"
            "ffnen.\n"
            "Gepr\xC3\xBC"
            "ft wurden:\n");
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

// Whether [Review] Proposal=1 opens every picture at its angle proposal: from Zeilgrad.ini next
// to the program, or where that file does not say (and always for an installed program), from
// the user's configuration folder.
bool read_review_settings(SettingsPlace settings_place, const std::string& settings_folder) {
    char ini_path[4096] = "";
    char value[20] = ".";
    if (settings_place == SettingsPlace::BESIDE_PROGRAM) {
        const std::string path = beside_program_ini(settings_folder);
        if (!path.empty()) GetPrivateProfileStringA("Review", "Proposal", ".", value, sizeof value, path.c_str());
    }
    if (strcmp(value, ".") == 0) {
        if (user_ini_path(ini_path, sizeof ini_path, false))
            GetPrivateProfileStringA("Review", "Proposal", "0", value, sizeof value, ini_path);
    }
    return strtol(value, nullptr, 10) == 1;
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

}  // namespace

// Shows the window of a render-only start whose work has taken longer than a moment, or that
// now has a picture to review. Without a display that says so, as a start would, and the work
// stops as if the window had been closed.
void show_deferred_window(Session& session) {
    if (!session.window_deferred) return;
    session.window_deferred = false;
    KillTimer(session.view.window, SHOW_TIMER);
    if (no_display()) {
        session.display_missing = true;
        DestroyWindow(session.view.window);
        return;
    }
    int x, y, width, height;
    place_main_window(&x, &y, &width, &height);
    verify(MoveWindow(session.view.window, x, y, width, height, TRUE));
    ShowWindow(session.view.window, SW_SHOWDEFAULT);
}

namespace {

void run_message_loop() {
    MSG msg;
    while (!shell_state().quit_requested) {
        if (GetMessageA(&msg, nullptr, 0, 0) == 0) break;
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

int run_single_instance(Session& session, char** names, int count) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, CLASS_NAME);
    verify(mutex != nullptr);
    verify(WaitForSingleObject(mutex, INFINITE) == WAIT_OBJECT_0);

    const HWND running = FindWindowA(CLASS_NAME, nullptr);
    if (running != nullptr) {
        const int status = hand_over(running, names, count);
        verify(ReleaseMutex(mutex));
        return status;
    }

    session.view.calibration_tilt = read_calibration(session.settings_place, session.settings_folder);
    session.view.open_at_proposal = read_review_settings(session.settings_place, session.settings_folder);
    // Only annotated names: nothing to review, so the window can wait for the work to last.
    bool render_only = true;
    for (int i = 0; i < count && render_only; ++i) render_only = is_annotated(String::literal(names[i]));
    // Where no display is even named the start fails at once, as any start does.
    const bool display_named = (getenv("DISPLAY") && *getenv("DISPLAY")) ||
                               (getenv("WAYLAND_DISPLAY") && *getenv("WAYLAND_DISPLAY"));
    session.window_deferred = render_only && display_named;
    if (!session.window_deferred && no_display()) {
        verify(ReleaseMutex(mutex));
        return 1;
    }
    // The first picture's proposal is measured while the window is made and shown. Begun
    // before the display's start, it slowed that start (the linking of the display's libraries)
    // by more than it gained.
    if (!session.window_deferred)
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
    if (!session.window_deferred) place_main_window(&x, &y, &width, &height);
    session.view.window = CreateWindowExA(0, CLASS_NAME, "", WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, x, y, width,
                                          height, nullptr, nullptr, nullptr, nullptr);
    verify(session.view.window != nullptr);
    attach_session(session.view.window, &session);
    if (session.window_deferred)
        verify(SetTimer(session.view.window, SHOW_TIMER, SHOW_DELAY_MS, nullptr) == SHOW_TIMER);
    else ShowWindow(session.view.window, SW_SHOWDEFAULT);
    // A window shown now is first painted while the first picture loads: the load serves the
    // window before its rows, and its message comes before the paint.
    if (session.window_deferred) dispatch_pending_messages();

    // Nothing dispatches between releasing the mutex and adding the files, so this
    // instance's own files come before every file handed over.
    verify(ReleaseMutex(mutex));
    for (int i = 0; i < count; ++i) add_file(session, names[i]);
    // The first picture's load begins at once: the shown window's first events (its exposure
    // and first paint) are served during the load, beside the rows' reading.
    if (!session.window_deferred && count > 0) continue_work(session);

    run_message_loop();
    // A window left behind (a test's run) no longer works for the session, which ends here.
    if (IsWindow(session.view.window)) attach_session(session.view.window, nullptr);
    if (session.closed_with_work_left) report_work_left(session);
    // 2: the work ended, but some picture was passed over and not straightened (its render
    // failed, or its file could not be read).
    return session.display_missing ? 1 : session.pictures_failed > 0 || pictures_unreadable(session) > 0 ? 2 : 0;
}

}  // namespace

int zeilgrad_main(int argc, char** argv, SettingsPlace place) {
    Session session;
    session.settings_place = place;
    return run_zeilgrad(session, argc, argv);
}

int run_zeilgrad(Session& session, int argc, char** argv) {
    const SettingsPlace place = session.settings_place;
    if (argc >= 2 && strcmp(argv[1], "--help") == 0) return print_usage(place);
    // The batch mode opens no window and hands nothing over.
    if (argc >= 2 && strcmp(argv[1], "--auto") == 0) return run_batch(argc - 2, argv + 2, place);

    // Each argument is one file name, byte for byte: blanks at its start are part of the name
    // (they were stripped before, and such a file could not be worked on). An argument of
    // blanks and control characters only names nothing, as an empty one.
    int count = 0;
    for (int i = 1; i < argc; ++i)
        if (!blanks_only(argv[i])) argv[1 + count++] = argv[i];
    if (count == 0) return run_registration();
    // A file that cannot be read is the user's, not a fault of the program: the review shows
    // why in its place and goes on.
    session.view.load.unreadable_files_refused = true;
    return run_single_instance(session, argv + 1, count);
}

double read_calibration_setting(SettingsPlace place) { return read_calibration(place, ""); }
