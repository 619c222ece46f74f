// The INI reader and writer on arbitrary file bytes: reading the calibration key never reads
// out of bounds and fills at most the buffer; writing the key "0" when it is missing (as the
// start-up does) either fails and leaves the file as it was, or makes the key read back "0".
#include "platform/win32.h"
#include "tests/folder_files.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string& scratch_file() {
    static const std::string path = "/dev/shm/zgfuzz_profile_" + std::to_string(getpid()) + ".ini";
    return path;
}

// Reads the key into a buffer with guard bytes on both sides; stops the run on any overflow.
DWORD read_key(const char* section, const char* key, char* out, DWORD size) {
    char buffer[300];
    memset(buffer, 0x5A, sizeof buffer);
    DWORD got = GetPrivateProfileStringA(section, key, ".", buffer + 8, size, scratch_file().c_str());
    if (got >= size || buffer[8 + got] != 0) abort();
    for (size_t i = 8 + size; i < sizeof buffer; ++i)
        if (buffer[i] != 0x5A) abort();
    for (size_t i = 0; i < 8; ++i)
        if (buffer[i] != 0x5A) abort();
    memcpy(out, buffer + 8, got + 1);
    return got;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = scratch_file();
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);

    char value[300];
    read_key("Calibration", "Tilt", value, 20);
    read_key("calibration", "TILT", value, 256);
    read_key("Other", "Key", value, 1);
    if (strcmp(value, ".") != 0) {
        // Only a key that is missing is written by the program.
        read_key("Calibration", "Tilt", value, 20);
    }
    if (strcmp(value, ".") == 0) {
        const std::string before = folder_files::contents(path);
        if (WritePrivateProfileStringA("Calibration", "Tilt", "0", path.c_str())) {
            read_key("Calibration", "Tilt", value, 20);
            if (strcmp(value, "0") != 0) abort();
        } else if (folder_files::contents(path) != before) {
            abort();
        }
    }
    unlink(path.c_str());
    return 0;
}
