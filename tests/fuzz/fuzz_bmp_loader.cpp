// The BMP loader on arbitrary file contents: every input either loads or ends in the failure
// report, which this target resumes from; nothing may crash or read out of bounds.
#include "image/load/preview.h"
#include "image/shell.h"
#include "tests/fuzz/image_target.h"

#include <unistd.h>

#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const std::string& scratch_file() {
    static const std::string path = "/tmp/zgfuzz_loader_" + std::to_string(getpid()) + ".bmp";
    return path;
}

// Declared sizes that would make the loader allocate more than the fuzzer allows are left
// out; the refusals of impossible sizes come before any allocation and stay in.
bool allocates_too_much(const uint8_t* data, size_t size) {
    if (size < 26) return false;
    int32_t width, height;
    memcpy(&width, data + 18, 4);
    memcpy(&height, data + 22, 4);
    const bool width_fits = 3 * (int64_t)width + 3 <= INT32_MAX;
    return (width > 100000 && width_fits) || height > 100000;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Pictures of other kinds are decoded whole.
    if (image_target::set_up_at_first_input(64 << 20, true)) headless::set_work_area(RECT{0, 0, 320, 240});
    if (allocates_too_much(data, size)) return -1;
    FILE* f = fopen(scratch_file().c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);

    shell_state().quit_requested = false;
    if (setjmp(image_target::resume_point) == 0) {
        load_preview(scratch_file().c_str(), 0);
        release_preview(preview_state().loading_preview);
    } else {
        abandon_interrupted_load();
    }
    unlink(scratch_file().c_str());
    return 0;
}
