// The renderer on arbitrary source files: every input is either rendered or refused by the
// failure report, which this target resumes from; nothing may crash, read beyond the mapping
// or convert a position out of range. Three bytes the format ignores (bfReserved) choose the
// angles and the calibration from a table of ordinary and extreme values.
#include "image/render/render.h"
#include "image/shell.h"
#include "tests/fuzz/image_target.h"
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

const char* const ANGLES[] = {"0.0000",  "1.2500",  "-0.5000",   "45.0000",        "-90.0000", "30.0000",
                              "89.9999", "90.0000", "-359.9999", "100000000.0000", "-0.0001",  "1.2.3"};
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
    // Pictures of other kinds are decoded whole. Small, so that no input takes seconds to
    // decode and render (a 20 x 589828 RLE picture took over ten under the sanitizers).
    image_target::set_up_at_first_input(4 << 20, true);
    const size_t angle_count = sizeof ANGLES / sizeof ANGLES[0];
    const size_t rotation = size > 6 ? data[6] % angle_count : 1;
    const size_t tilt = size > 7 ? data[7] % angle_count : 2;
    const double calibration_tilt = size > 8 ? CALIBRATIONS[data[8] % (sizeof CALIBRATIONS / sizeof CALIBRATIONS[0])]
                                             : 0;

    const std::string source = scratch_dir() + "/s (drehen um " + ANGLES[rotation] + "\xC2\xB0 und kippen um " +
                               ANGLES[tilt] + "\xC2\xB0).bmp";
    FILE* f = fopen(source.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);

    shell_state().quit_requested = false;
    if (setjmp(image_target::resume_point) == 0) {
        render_file(String::format("%s", source.c_str()), calibration_tilt);
    } else {
        abandon_interrupted_render();
    }
    unlink(source.c_str());
    unlink((scratch_dir() + "/s.bmp").c_str());
    unlink((scratch_dir() + "/s (gedreht).bmp").c_str());
    return 0;
}
