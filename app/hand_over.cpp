// The hand-off: a start that finds a Zeilgrad window working gives it every name it was
// started with (WM_COPYDATA) and says in one line how many went; the window takes each name
// into its job lists.

#include "phases.h"

#include "../image/shell.h"
#include "../report/verify.h"

#include <cerrno>
#include <cstdio>

namespace {

// The answer to a hand-off that is not a file name of ours (0 answers an accepted one).
const LRESULT HANDOFF_REFUSED = 1;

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
        snprintf(what + length, sizeof what - (size_t)length, "%s%d Ordner mit %d %s", files > 0 ? " und " : "",
                 folders, folder_files, folder_files == 1 ? "Bild" : "Bildern");
    printf(
        "%s an das laufende Zeilgrad \xC3\xBC"
        "bergeben (Fenster von Prozess %lu).\n",
        what, (unsigned long)window_process);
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

}  // namespace

// Another instance is working: every name is handed over, in order, and the start says in one
// line on standard output how many went to which window. Names the window will show as
// unreadable (a typo, a name too long) are named on standard error, and the start ends with
// 1; so it does when the window does not answer within the hand-off's few seconds.
int hand_over(HWND window, char** names, int count) {
    DWORD window_process = 0;
    GetWindowThreadProcessId(window, &window_process);
    int files = 0, folders = 0, folder_files = 0, unreadable = 0;
    for (int i = 0; i < count; ++i) {
        String name = absolute_name(names[i]);
        const DWORD attributes = GetFileAttributesA(name.text);
        const bool folder = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        DWORD problem = 0;
        if (!folder) {
            HANDLE file = CreateFileA(name.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
            if (file == INVALID_HANDLE_VALUE) problem = GetLastError();
            else CloseHandle(file);
        }
        if ((DWORD)name.size() + 1 > HANDOFF_NAME_LIMIT) {
            // More than a hand-off carries: it could never be opened as a file either.
            print_sentence(stderr, error_sentence(ENAMETOOLONG), name.text,
                           " Er wurde nicht \xC3\xBC"
                           "bergeben.");
            name.release();
            ++unreadable;
            continue;
        }
        COPYDATASTRUCT data;
        data.dwData = MSG_ADD_FILE;
        data.cbData = (DWORD)name.size() + 1;
        data.lpData = name.text;
        SetLastError(0);
        const LRESULT answer = SendMessageA(window, WM_COPYDATA, 0, (LPARAM)&data);
        if (answer == HANDOFF_FAILED && GetLastError() != 0) {
            // No answer in time, or the window went away: this name and the ones after it stay here.
            const bool silent = GetLastError() == ERROR_TIMEOUT;
            fprintf(stderr,
                    silent
                        ? "Das laufende Zeilgrad (Prozess %lu) antwortet nicht; %d von %d Namen wurden nicht \xC3\xBC"
                          "bergeben.\n"
                        : "Das laufende Zeilgrad (Prozess %lu) wurde geschlossen; %d von %d Namen wurden nicht \xC3\xBC"
                          "bergeben.\n",
                    (unsigned long)window_process, count - i, count);
            name.release();
            print_handed_over(files, folders, folder_files, window_process);
            return 1;
        }
        report_state().report_argument = name.text;
        SetLastError(0);
        report_state().report_problem =
            "Das laufende Zeilgrad hat die Datei \xE2\x80\x9E%s\xE2\x80\x9C nicht angenommen.";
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

LRESULT accept_handed_over(Session* session, const COPYDATASTRUCT* data) {
    // A window that works for no session (before its run or after it) would lose the name.
    if (session == nullptr) return HANDOFF_REFUSED;
    if (data != nullptr && data->dwData == MSG_ADD_FILE && data->cbData >= 1 && data->lpData != nullptr &&
        ((const char*)data->lpData)[data->cbData - 1] == 0) {
        add_file(*session, (const char*)data->lpData);
        // A picture to review that needed the window, which no display could show: the
        // sender is told, rather than left to believe it is under review.
        if (session->display_missing) return HANDOFF_REFUSED;
        return 0;
    }
    // Refused, and answered so: the sending start reports it instead of taking it as done.
    return HANDOFF_REFUSED;
}
