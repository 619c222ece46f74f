// The review: the main window's message handling, the keys and the mouse, what became of each
// picture under review (Enter, Esc, Backspace), and the work driver that moves the work on.

#include "phases.h"

#include "angle_entry.h"
#include "help.h"
#include "../image/load/preview.h"
#include "../image/proposal/proposal.h"
#include "../image/render/render.h"
#include "../image/shell.h"
#include "straightened.h"
#include "../report/verify.h"
#include "../text/annotation.h"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

// A WM_CLOSE posted by the driver carries this in wParam and the number of files that had
// arrived when it was posted in lParam, so that a file arriving after it is not dropped.
const WPARAM DRIVER_CLOSE = 0x5A47;

ReviewOutcome& outcome_of(Session& session, int index) {
    if ((int)session.outcomes.size() <= index) session.outcomes.resize((size_t)index + 1);
    return session.outcomes[(size_t)index];
}

}  // namespace

int pictures_unreadable(const Session& session) {
    int count = 0;
    for (const ReviewOutcome& outcome : session.outcomes) count += outcome.kind == ReviewOutcome::UNREADABLE;
    return count;
}

namespace {

// The picture at index into the loading preview. While a picture is under review the one loaded
// ahead is loaded whole (nobody waits for it); otherwise a large JPEG may come scaled first.
void load_picture(Session& session, int index) {
    const char* name = session.work.review_list.items[index].text;
    if (session.view.picture.width_reduced != nullptr)
        load_full_preview(session.view.load, name, session.view.calibration_tilt);
    else load_preview(session.view.load, name, session.view.calibration_tilt);
}

// After a load for the picture at index: a file the loader refused is marked unreadable, with
// the sentence that the window shows in its place.
void note_load(Session& session, int index) {
    if (!load_refused(session.view.load)) return;
    ReviewOutcome& outcome = outcome_of(session, index);
    outcome.annotated.release();
    outcome.problem.release();
    outcome = ReviewOutcome{};
    outcome.kind = ReviewOutcome::UNREADABLE;
    outcome.problem = String::literal(session.view.load.load_problem).clone();
}

// The sentence shown for an unreadable file gives way (its review ended).
void leave_unreadable(Session& session) {
    if (!session.unreadable_shown) return;
    session.unreadable_shown = false;
    session.view.unreadable_text = nullptr;
    InvalidateRect(session.view.window, nullptr, TRUE);
}

// End of the review of one picture: free it and let the driver go on.
void release_picture(Session& session) {
    session.view.angle_entry = AngleEntry{};
    release_preview(session.view.picture);
    leave_unreadable(session);
    ++session.work.review_pos;
    continue_work(session);
}

// Enter: the angles go into the file's name, and the file is queued for rendering.
void confirm_picture(Session& session) {
    String entry = session.work.review_list.items[session.work.review_pos];
    if (!can_annotate(entry)) {
        // Without an extension the angles have nowhere to go, and the output could
        // never be told from the source: the picture stays in review.
        MessageBoxA(
            session.view.window,
            "Der Dateiname hat keine Endung wie \".bmp\", vor der die Winkel eingetragen werden k\xC3\xB6nnten.\n\n"
            "Benennen Sie die Datei um, oder \xC3\xBC"
            "berspringen Sie das Bild mit Esc.",
            CLASS_NAME, MB_ICONINFORMATION | MB_OK);
        return;
    }
    String new_name = annotated_name(entry, session.view.view_state.rotation, session.view.view_state.tilt);
    report_state().report_argument = new_name.text;
    verify(MoveFileA(entry.text, new_name.text));
    session.work.render_list.push(new_name);
    report_state().report_argument = session.work.render_list.items[session.work.render_list.count - 1].text;
    new_name.release();
    ReviewOutcome& outcome = outcome_of(session, session.work.review_pos);
    outcome.kind = ReviewOutcome::CONFIRMED;
    outcome.annotated = session.work.render_list.items[session.work.render_list.count - 1].share();
    outcome.view = session.view.view_state;
    release_picture(session);
}

// Esc: the picture is passed over; its file stays as it is.
void skip_picture(Session& session) {
    outcome_of(session, session.work.review_pos).kind = ReviewOutcome::SKIPPED;
    release_picture(session);
}

// Backspace: back to the picture before this one, undoing what was done with it; the picture
// shown now follows it again. True when it went back. A confirmed picture whose render has
// begun cannot be taken back, nor can anything before it.
bool go_back(Session& session) {
    const int previous = session.work.review_pos - 1;
    if (previous < 0 || previous >= (int)session.outcomes.size() ||
        session.outcomes[(size_t)previous].kind == ReviewOutcome::OPEN)
        return false;
    ReviewOutcome& outcome = session.outcomes[(size_t)previous];
    if (outcome.kind == ReviewOutcome::CONFIRMED) {
        const int first_waiting = session.work.render_pos + (render_under_way() ? 1 : 0);
        int index = -1;
        for (int i = session.work.render_list.count - 1; i >= first_waiting && index < 0; --i)
            if (strcmp(session.work.render_list.items[i].text, outcome.annotated.text) == 0) index = i;
        if (index < 0) return false;
        const char* plain = session.work.review_list.items[previous].text;
        if (!MoveFileA(outcome.annotated.text, plain)) {
            String text = String::format(
                "Die Datei\n%s\nkann ihren alten Namen nicht zur\xC3\xBC"
                "ckbekommen:\n%s\n(%s)\n\n"
                "Sie bleibt mit ihren Winkeln zum Bearbeiten vorgemerkt.",
                outcome.annotated.text, plain, strerror((int)GetLastError()));
            MessageBoxA(session.view.window, text.text, CLASS_NAME, MB_ICONINFORMATION | MB_OK);
            text.release();
            return false;
        }
        if (report_state().report_argument == session.work.render_list.items[index].text)
            report_state().report_argument = nullptr;
        session.work.render_list.remove(index);
        session.reopen_index = previous;
        session.reopen_view = outcome.view;
        outcome.annotated.release();
    } else {
        session.reopen_index = -1;
    }
    outcome.problem.release();
    outcome = ReviewOutcome{};
    release_preview(session.view.picture);
    leave_unreadable(session);
    session.work.review_pos = previous;
    continue_work(session);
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
bool note_help_facts(Session& session) {
    const HelpFacts facts = {session.work.review_pos + 1, session.work.review_list.count,
                             session.work.render_list.count - session.work.render_pos};
    const bool changed = facts.picture != session.view.help_facts.picture ||
                         facts.pictures != session.view.help_facts.pictures ||
                         facts.waiting != session.view.help_facts.waiting;
    session.view.help_facts = facts;
    return changed;
}

// The help panel and the straightened preview follow the view: with either shown, a change
// repaints the window.
void refresh_extras(Session& session) {
    if (session.view.picture.width_reduced != nullptr && (session.view.help_shown || session.view.straightened_shown))
        InvalidateRect(session.view.window, nullptr, FALSE);
}

// A source pixel coordinate from a client coordinate; far-off values are clamped to int.
int32_t to_source(int client, int32_t strip_size, int32_t source_size, int32_t preview_size) {
    int64_t value = (int64_t)(client - strip_size - 2) * source_size / preview_size;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return (int32_t)value;
}

// Left button sets the centre, right button the rotation; true when something changed.
bool handle_mouse(Session& session, WPARAM wparam, LPARAM lparam) {
    const PreviewImage& picture = session.view.picture;
    if (picture.preview_width <= 0 || picture.preview_height <= 0) return false;
    int32_t sx = to_source(LOWORD(lparam), session.view.load.strip_size, picture.source_width, picture.preview_width);
    int32_t sy = to_source(HIWORD(lparam), session.view.load.strip_size, picture.source_height, picture.preview_height);
    unsigned buttons = (unsigned)wparam & (MK_LBUTTON | MK_RBUTTON | MK_MBUTTON);
    if (buttons == MK_LBUTTON) {
        session.view.view_state.centre_x = sx;
        session.view.view_state.centre_y = sy;
        draw_strips(session.view);
        return true;
    }
    if (buttons == MK_RBUTTON) {
        double dx = (double)((int64_t)sx - session.view.view_state.centre_x);
        double dy = (double)((int64_t)sy - session.view.view_state.centre_y);
        if (dx == 0 && dy == 0) return false;
        double rotation = -atan2(dy, dx) * DEGREES_PER_RADIAN;
        while (rotation < -45) rotation += 90;
        while (rotation > 45) rotation -= 90;
        session.view.view_state.rotation = rotation;
        draw_strips(session.view);
        return true;
    }
    return false;
}

// Keys while the sentence of an unreadable file stands in its place: Enter, Esc or the space
// bar move on to the next picture, Backspace back to the one before; true when one of them acted.
bool handle_unreadable_key(Session& session, WPARAM key, LPARAM lparam) {
    const bool repeated = (lparam & (1 << 30)) != 0;
    if (repeated) return false;
    if (key == VK_RETURN || key == VK_ESCAPE || key == VK_SPACE) {
        release_picture(session);
        return true;
    }
    return key == VK_BACK && go_back(session);
}

// Keys while a picture is shown; true when the key was Enter, Esc or a Backspace that went back.
bool handle_key(Session& session, WPARAM key, LPARAM lparam) {
    const bool repeated = (lparam & (1 << 30)) != 0;  // auto-repeat does not toggle or go back
    // While the typed angles are open every key is theirs; taken angles are rounded and shown
    // as any key's.
    if (session.view.angle_entry.open) {
        if (angle_entry_key(session.view, key)) {
            draw_strips(session.view);
            refresh_extras(session);
        }
        InvalidateRect(session.view.window, nullptr, FALSE);
        return true;
    }
    switch (key) {
    case 'W':
        if (!repeated) {
            open_angle_entry(session.view);
            InvalidateRect(session.view.window, nullptr, FALSE);
        }
        return true;
    case VK_RETURN: confirm_picture(session); return true;
    case VK_ESCAPE: skip_picture(session); return true;
    case VK_BACK:
        if (!repeated && go_back(session)) return true;
        break;
    case VK_F1:
        if (!repeated) {
            session.view.help_shown = !session.view.help_shown;
            InvalidateRect(session.view.window, nullptr, FALSE);
        }
        break;
    case 'R':
        if (!repeated) {
            session.view.straightened_shown = !session.view.straightened_shown;
            InvalidateRect(session.view.window, nullptr, FALSE);
        }
        break;
    case VK_PRIOR: step_angle(session.view.view_state.tilt, -session.view.view_state.tilt_step); break;
    case VK_NEXT: step_angle(session.view.view_state.tilt, session.view.view_state.tilt_step); break;
    case VK_HOME:
        session.view.view_state.rotation = 0;
        session.view.view_state.tilt = 0;
        break;
    case 'V':
        if (session.view.proposal.present) {
            session.view.view_state.rotation = session.view.proposal.rotation;
            session.view.view_state.tilt = session.view.proposal.tilt;
        }
        break;
    case VK_LEFT: session.view.view_state.centre_x -= 1; break;
    case VK_UP: session.view.view_state.centre_y -= 1; break;
    case VK_RIGHT: session.view.view_state.centre_x += 1; break;
    case VK_DOWN: session.view.view_state.centre_y += 1; break;
    case 'A': step_angle(session.view.view_state.rotation, -session.view.view_state.rotation_step); break;
    case 'S': step_angle(session.view.view_state.rotation, session.view.view_state.rotation_step); break;
    default: break;
    }
    draw_strips(session.view);
    refresh_extras(session);
    return false;
}

}  // namespace

void continue_work(Session& session) {
    if (note_help_facts(session)) {
        refresh_extras(session);
        // The count below the read-out follows the lists.
        if (session.view.picture.width_reduced != nullptr) draw_strips(session.view);
    }
    for (;;) {
        if (shell_state().quit_requested) return;

        if (session.view.picture.width_reduced != nullptr || session.unreadable_shown) {
            // A picture shown from a scaled decode gets its full-resolution pixels first.
            if (session.view.picture.provisional) {
                if (session.view.load.loading_in_progress) return;
                const uint8_t* const shown = session.view.picture.width_reduced;
                const int index = session.work.review_pos;
                refine_preview(session.view, session.work.review_list.items[index].text);
                // Its whole decode failed: the picture cannot be straightened after all.
                if (load_refused(session.view.load) && session.view.picture.width_reduced == shown &&
                    session.work.review_pos == index) {
                    release_preview(session.view.picture);
                    note_load(session, index);
                }
                continue;
            }
            // A review is under way: load the next picture ahead, once.
            if (session.view.load.loading_preview.width_reduced != nullptr) {
                if (session.view.load.loading_in_progress || session.loading_index == session.work.review_pos + 1)
                    return;
                release_preview(session.view.load.loading_preview);  // loaded ahead for a place that Backspace left
            }
            if (session.work.review_pos + 1 >= session.work.review_list.count || session.view.load.loading_in_progress)
                return;
            // Found unreadable ahead already: it is shown so when it comes up.
            if (outcome_of(session, session.work.review_pos + 1).kind == ReviewOutcome::UNREADABLE) return;
            session.loading_index = session.work.review_pos + 1;
            const int index = session.loading_index;
            load_picture(session, index);
            note_load(session, index);
            continue;
        }

        if (session.view.load.loading_preview.width_reduced != nullptr && !session.view.load.loading_in_progress) {
            if (session.loading_index != session.work.review_pos) {
                release_preview(session.view.load.loading_preview);  // loaded ahead for a place that Backspace left
                continue;
            }
            const char* name = session.work.review_list.items[session.work.review_pos].text;
            verify(SetWindowTextA(session.view.window, name));
            show_preview(session.view, name);
            if (session.reopen_index == session.work.review_pos) {
                session.view.view_state.rotation = session.reopen_view.rotation;
                session.view.view_state.tilt = session.reopen_view.tilt;
                session.view.view_state.centre_x = session.reopen_view.centre_x;
                session.view.view_state.centre_y = session.reopen_view.centre_y;
            }
            session.reopen_index = -1;
            continue;
        }

        if (session.work.review_pos < session.work.review_list.count &&
            outcome_of(session, session.work.review_pos).kind == ReviewOutcome::UNREADABLE) {
            // In the picture's place its sentence; a key moves on.
            session.unreadable_shown = true;
            session.view.unreadable_text = session.outcomes[(size_t)session.work.review_pos].problem.text;
            verify(SetWindowTextA(session.view.window, session.work.review_list.items[session.work.review_pos].text));
            InvalidateRect(session.view.window, nullptr, TRUE);
            continue;
        }

        if (session.work.review_pos < session.work.review_list.count) {
            String title = String::concat_pair(String::literal("lade "),
                                               session.work.review_list.items[session.work.review_pos]);
            verify(SetWindowTextA(session.view.window, title.text));
            title.release();
            InvalidateRect(session.view.window, nullptr, TRUE);
            if (!session.view.load.loading_in_progress) {
                session.loading_index = session.work.review_pos;
                const int index = session.loading_index;
                load_picture(session, index);
                note_load(session, index);
                continue_work(session);
            }
            return;
        }

        if (session.work.render_pos < session.work.render_list.count) {
            if (render_next(session)) continue;
            return;
        }

        if (!session.view.load.loading_in_progress)
            PostMessageA(session.view.window, WM_CLOSE, DRIVER_CLOSE, (LPARAM)session.files_arrived);
        return;
    }
}

LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_DESTROY) {
        shell_state().quit_requested = true;
        PostQuitMessage(0);
        return 0;
    }
    Session* attached = session_of(window);
    if (message == WM_COPYDATA) return accept_handed_over(attached, (const COPYDATASTRUCT*)lparam);
    if (attached == nullptr) return DefWindowProcA(window, message, wparam, lparam);
    Session& session = *attached;
    switch (message) {
    case WM_PAINT:
        note_help_facts(session);
        paint_view(window, session.view);
        return 0;
    case WM_KEYDOWN:
        if (session.view.picture.width_reduced != nullptr && handle_key(session, wparam, lparam)) return 0;
        if (session.unreadable_shown && handle_unreadable_key(session, wparam, lparam)) return 0;
        break;
    case WM_MOUSEMOVE:
    case WM_LBUTTONDOWN:
    case WM_LBUTTONUP:
    case WM_RBUTTONDOWN:
    case WM_RBUTTONUP:
        if (session.view.picture.width_reduced != nullptr && handle_mouse(session, wparam, lparam)) {
            refresh_extras(session);
            return 0;
        }
        break;
    case MSG_CONTINUE: continue_work(session); return 0;
    case WM_TIMER:
        if (wparam == SHOW_TIMER) show_deferred_window(session);
        return 0;
    case WM_CLOSE:
        // The driver's close is stale when a file arrived after it was posted.
        if (wparam == DRIVER_CLOSE && lparam != (LPARAM)session.files_arrived) {
            continue_work(session);
            return 0;
        }
        if (wparam == DRIVER_CLOSE) report_work_done(session);
        else session.closed_with_work_left = true;  // said once the work in progress has stopped
        break;
    default: break;
    }
    return DefWindowProcA(window, message, wparam, lparam);
}
