#include "cpu_features.h"

#if defined(__x86_64__)

// Each probe runs on first use, whichever file's start-up asks first.
bool cpu_has_ssse3() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("ssse3") != 0;
    }();
    return has;
}

bool cpu_has_avx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return has;
}

#else

bool cpu_has_ssse3() { return false; }
bool cpu_has_avx2() { return false; }

#endif
