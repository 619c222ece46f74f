// What the image fuzz targets share: the headless display, set up at the first input, with
// pictures decoded whole limited to what the fuzzer may allocate, and a failure report that
// resumes the target instead of ending the process.
#pragma once

#include "image/codec/picture.h"
#include "platform/headless.h"
#include "report/verify.h"

#include <csetjmp>
#include <cstdint>

namespace image_target {

// Where a target that resumes from the failure report goes on: set by setjmp before each call.
inline jmp_buf resume_point;

inline void resume_after_failure(const char*, const char*) { longjmp(resume_point, 1); }

// At the first input only (then true): the display set back, the failure report resuming at
// resume_point if `resuming`, and declared sizes beyond byte_limit refused before allocating.
inline bool set_up_at_first_input(int64_t byte_limit, bool resuming) {
    static bool ready = false;
    if (ready) return false;
    headless::use();
    headless::reset();
    if (resuming) set_failure_hook(resume_after_failure);
    picture_limits().picture_byte_limit = byte_limit;
    ready = true;
    return true;
}

}  // namespace image_target
