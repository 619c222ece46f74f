// The renderer on arbitrary source files: every input is either rendered or refused by the
// failure report, which this target resumes from; nothing may crash, read beyond the mapping
// or convert a position out of range. Three bytes the format ignores (bfReserved) choose the
// angles and the calibration from a table of ordinary and extreme values.
#include "image/render.h"
#include "image/picture.h"
#include "image/shell.h"
#include "platform/headless.h"
#include "report/verify.h"
#include "text/string.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

jmp_buf resume_point;

void resume_after_failure(const char*, const char*) { longjmp(resume_point, 1); }

const char* const ANGLES[] = {"0.0000", "1.2500", "-0.5000", "45.0000", "-90.0000", "30.0000",
                              "89.9999", "90.0000", "-359.9999", "100000000.0000", "-0.0001", "1.2.3"};
const double CALIBRATIONS[] = {0, -0.35, 0.35, 89.9999, 90, 1e300, INFINITY, NAN};

const std::string& scratch_dir() {
    static const std::string path = [] {
        std::string p = "/tmp/zgfuzz_render_" + std::to_string(getpid());
        mkdir(p.c_str(), 0700);
        return p;
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        headless::use();
        headless::reset();
        set_failure_hook(resume_after_failure);
        // Pictures of other kinds are decoded whole: declared sizes beyond what the fuzzer may
        // allocate are refused before allocating. Small, so that no input takes seconds to
        // decode and render (a 20 x 589828 RLE picture took over ten under the sanitizers).
        picture_limits().picture_byte_limit = 4 << 20;
        ready = true;
    }
    const size_t angle_count = sizeof ANGLES / sizeof ANGLES[0];
    const size_t rotation = size > 6 ? data[6] % angle_count : 1;
    const size_t tilt = size > 7 ? data[7] % angle_count : 2;
    shell_state().calibration_tilt = size > 8 ? CALIBRATIONS[data[8] % (sizeof CALIBRATIONS / sizeof CALIBRATIONS[0])] : 0;

    const std::string source = scratch_dir() + "/s (drehen um " + ANGLES[rotation] + "\xC2\xB0 und kippen um " +
                               ANGLES[tilt] + "\xC2\xB0).bmp";
    FILE* f = fopen(source.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);

    shell_state().quit_requested = false;
    if (setjmp(resume_point) == 0) {
        render_file(String::format("%s", source.c_str()));
    } else {
        abandon_interrupted_render();
    }
    unlink(source.c_str());
    unlink((scratch_dir() + "/s.bmp").c_str());
    unlink((scratch_dir() + "/s (gedreht).bmp").c_str());
    return 0;
}
