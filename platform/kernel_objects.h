// Kernel objects behind a HANDLE (files, mappings, mutexes) and the file helpers that the
// kernel modules (kernel, profile, mutex) share. Not for code above platform/.
#pragma once

#include "internal.h"

#include <cstdint>

struct KernelObject {
    enum Kind { FREE, FILE, MAPPING, MUTEX } kind = FREE;
    int fd = -1;
    uint64_t size = 0;   // MAPPING: bytes a whole view maps
    unsigned owned = 0;  // MUTEX: times this process has taken it without releasing it
};
HANDLE kernel_new_handle(const KernelObject& object);
// The live object behind handle, of that kind (FREE: of any kind); nullptr when there is none.
KernelObject* kernel_object(HANDLE handle, KernelObject::Kind kind);
// Opens a regular file (close-on-exec); -1 with the last error set for anything else.
int kernel_open_regular(const char* name, int flags, unsigned mode);
// Creates (mode 0700) or accepts a private folder: a real folder, not a symbolic link, owned
// by the user, without group or other access. False, with the last error set, when refused.
bool platform_private_dir(const char* path);
