// The render phase's side of the driver: each annotated file claimed before its render, one
// whose plain name is taken or that another start has done passed over, and the closing line
// with what became of every picture.

#include "phases.h"

#include "../image/load/preview.h"
#include "../image/render/render.h"
#include "../image/shell.h"
#include "../report/verify.h"
#include "../text/annotation.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

// Whether a file of that name is there (as anything that can be opened).
bool name_present(const String& name) {
    HANDLE file = CreateFileA(name.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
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
    claim = CreateFileA(annotated.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                        nullptr);
    bool missing = claim == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND;
    if (claim != INVALID_HANDLE_VALUE) {
        OVERLAPPED whole{};
        if (!LockFileEx(claim, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 0xFFFFFFFFu, 0xFFFFFFFFu,
                        &whole)) {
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
bool plain_name_taken(const Session& session, const String& annotated) {
    String plain = plain_name(annotated);
    HANDLE file = CreateFileA(plain.text, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    const bool taken = file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_FILE_NOT_FOUND;
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (taken) {
        String text = String::format(
            "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C wird nicht bearbeitet: Ihr Name ohne Winkel, "
            "\xE2\x80\x9E%s\xE2\x80\x9C, "
            "ist schon vergeben. Beide Dateien bleiben, wie sie sind.",
            annotated.text, plain.text);
        fprintf(stderr, "Zeilgrad: %s\n", text.text);
        fflush(stderr);
        // A window on the screen says it too; a start that only renders and has shown none
        // leaves it to standard error and its exit status.
        if (!session.window_deferred && !session.display_missing)
            MessageBoxA(session.view.window, text.text, CLASS_NAME, MB_ICONINFORMATION | MB_OK);
        text.release();
    }
    plain.release();
    return taken;
}

// What became of the pictures so far, for the closing line: "1 Bild gedreht, 2 übersprungen,
// 0 fehlgeschlagen", and how many were done elsewhere and could not be read, where there were some.
std::string work_counts(const Session& session) {
    int skipped = 0;
    for (const ReviewOutcome& outcome : session.outcomes) skipped += outcome.kind == ReviewOutcome::SKIPPED;
    const int unreadable = pictures_unreadable(session);
    char text[200];
    int length = snprintf(text, sizeof text,
                          "%d %s gedreht, %d \xC3\xBC"
                          "bersprungen, %d fehlgeschlagen",
                          session.pictures_straightened, session.pictures_straightened == 1 ? "Bild" : "Bilder",
                          skipped, session.pictures_failed);
    // Only where there were some, so that the usual line stays as it was: a start that shared
    // its folder with another says how many that one did, and files that could not be read.
    if (session.pictures_done_elsewhere > 0 && length > 0 && (size_t)length < sizeof text)
        length += snprintf(text + length, sizeof text - (size_t)length, ", %d anderswo erledigt",
                           session.pictures_done_elsewhere);
    if (unreadable > 0 && length > 0 && (size_t)length < sizeof text)
        snprintf(text + length, sizeof text - (size_t)length, ", %d nicht lesbar", unreadable);
    return text;
}

}  // namespace

// The one line on standard output when all work is done.
void report_work_done(Session& session) {
    if (session.work_reported) return;
    session.work_reported = true;
    printf("Fertig: %s.\n", work_counts(session).c_str());
    fflush(stdout);
}

namespace {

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

}  // namespace

// Closed before every confirmed picture was written: the line on standard output that says how
// many are left, that their files keep the angles in their names, and the one command that
// finishes them (a start on every annotated name of their folders renders without a review).
void report_work_left(Session& session) {
    std::vector<const char*> waiting;
    for (int i = 0; i < session.work.render_list.count; ++i)
        if (still_annotated(session.work.render_list.items[i].text))
            waiting.push_back(session.work.render_list.items[i].text);
    const int left = (int)waiting.size();
    if (left <= 0) return;
    String here = current_folder();
    std::vector<std::string> folders;
    for (const char* name : waiting) {
        const char* slash = strrchr(name, '/');
        std::string folder = slash == nullptr ? std::string(here.text, (size_t)here.size())
                                              : std::string(name, (size_t)(slash - name + 1));
        if (folder.empty()) folder = "./";
        if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
    }
    here.release();
    std::string command = "zeilgrad";
    for (const std::string& folder : folders) command += " " + shell_quoted(folder.c_str()) + "*' (drehen um '*";
    printf("Geschlossen: %s. %d %s noch nicht geschrieben; %s die Winkel im Namen. Fertigstellen mit:\n  %s\n",
           work_counts(session).c_str(), left, left == 1 ? "Bild ist" : "Bilder sind",
           left == 1 ? "seine Datei tr\xC3\xA4gt" : "ihre Dateien tragen", command.c_str());
    fflush(stdout);
}

bool render_next(Session& session) {
    String title = String::format("bearbeite [%d/%d] %s", session.work.render_pos + 1, session.work.render_list.count,
                                  session.work.render_list.items[session.work.render_pos].text);
    verify(SetWindowTextA(session.view.window, title.text));
    InvalidateRect(session.view.window, nullptr, TRUE);
    // Not inside a load (a provisional preview's, whose review ended): the call that
    // began the load goes on once it is done.
    if (!render_under_way() && !session.view.load.loading_in_progress) {
        String rendered = session.work.render_list.items[session.work.render_pos].share();
        HANDLE claim = INVALID_HANDLE_VALUE;
        const bool elsewhere = claimed_elsewhere(rendered, claim);
        if (elsewhere || plain_name_taken(session, rendered)) {
            if (claim != INVALID_HANDLE_VALUE) CloseHandle(claim);
            rendered.release();
            ++(elsewhere ? session.pictures_done_elsewhere : session.pictures_failed);
            ++session.work.render_pos;
            title.release();
            return true;
        }
        render_file(rendered.share(), session.view.calibration_tilt);
        if (claim != INVALID_HANDLE_VALUE) CloseHandle(claim);
        // A complete render gives the source its plain name back, also one that ended
        // as the window was closed; one that was stopped is neither done nor failed.
        if (!still_annotated(rendered.text)) ++session.pictures_straightened;
        else if (!shell_state().quit_requested) ++session.pictures_failed;
        rendered.release();
        ++session.work.render_pos;
        continue_work(session);
    }
    title.release();
    return false;
}
