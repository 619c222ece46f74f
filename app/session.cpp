// The session's making and ending, and the window's pointer to it.
#include "session.h"

#include "../report/verify.h"

Session::Session() {
    work.review_list = Array::create();
    work.render_list = Array::create();
}

Session::~Session() {
    // A failure report after the session's end must not name a freed name.
    const Array* lists[] = {&work.review_list, &work.render_list};
    for (const Array* list : lists)
        for (int i = 0; i < list->count; ++i)
            if (report_state().report_argument == list->items[i].text) report_state().report_argument = nullptr;
    for (ReviewOutcome& outcome : outcomes) {
        if (report_state().report_argument == outcome.annotated.text) report_state().report_argument = nullptr;
        outcome.annotated.release();
        outcome.problem.release();
    }
    work.review_list.destroy();
    work.render_list.destroy();
}

void attach_session(HWND window, Session* session) { SetWindowLongPtrA(window, GWLP_USERDATA, (LONG_PTR)session); }

Session* session_of(HWND window) { return (Session*)GetWindowLongPtrA(window, GWLP_USERDATA); }
