// helper_render_phase TILT NAME...: renders each annotated NAME as the window's render phase
// does (render_file) under the calibration tilt TILT, so that a test can compare another
// copy's bytes with the render phase's own. Exit 1 with the report's text on a failed check.

#include "image/render/render.h"
#include "image/shell.h"
#include "report/verify.h"
#include "text/string.h"

#include <cstdio>
#include <cstdlib>

namespace {

[[noreturn]] void failed(const char* caption, const char* text) {
    fprintf(stderr, "%s\n%s\n", caption, text);
    exit(1);
}

bool windowless() { return false; }

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: helper_render_phase TILT NAME...\n");
        return 2;
    }
    set_failure_hook(failed);
    shell_state().windowless_stop = windowless;
    const double calibration_tilt = strtod(argv[1], nullptr);
    for (int i = 2; i < argc; ++i) render_file(String::literal(argv[i]).clone(), calibration_tilt);
    return 0;
}
