// The registry store reader on arbitrary store files under a private XDG_DATA_HOME: reads
// never overflow their buffer; a store the reader refuses is never overwritten; a store it
// takes keeps every value it held when another key is set.
#include "platform/win32.h"
#include "tests/folder_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const std::string& data_home() {
    static const std::string path = [] {
        std::string p = "/dev/shm/zgfuzz_registry_" + std::to_string(getpid());
        mkdir(p.c_str(), 0700);
        mkdir((p + "/zeilgrad").c_str(), 0700);
        setenv("XDG_DATA_HOME", p.c_str(), 1);
        return p;
    }();
    return path;
}

// The default value of key in a 160-byte buffer with guard bytes, as registration reads it.
LONG query(const char* key, std::string* value) {
    char buffer[176];
    memset(buffer, 0x5A, sizeof buffer);
    LONG size = 160;
    LONG result = RegQueryValueA(HKEY_CLASSES_ROOT, key, buffer + 8, &size);
    for (size_t i = 0; i < 8; ++i)
        if (buffer[i] != 0x5A || buffer[168 + i] != 0x5A) abort();
    if (result == ERROR_SUCCESS) {
        if (size < 1 || size > 160 || buffer[8 + size - 1] != 0 || strlen(buffer + 8) != (size_t)size - 1) abort();
        value->assign(buffer + 8);
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string store = data_home() + "/zeilgrad/registry";
    FILE* f = fopen(store.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);
    const std::string before = folder_files::contents(store);

    std::string class_name, command;
    LONG bmp = query(".bmp", &class_name);
    LONG verb = query(".bmp\\shell\\Zeilgrad\\command", &command);
    std::string class_verb;
    LONG from_class = ERROR_FILE_NOT_FOUND;
    if (bmp == ERROR_SUCCESS && !class_name.empty())
        from_class = query((class_name + "\\shell\\Zeilgrad\\command").c_str(), &class_verb);

    // A key that is never mirrored as a desktop entry, so nothing but the store is written.
    LONG set = RegSetValueA(HKEY_CLASSES_ROOT, ".fuzz\\marker", REG_SZ, "set", 3);
    if (bmp == ERROR_INVALID_DATA) {
        // Refused as corrupt: it stays refused and is left exactly as it was.
        if (set == ERROR_SUCCESS || folder_files::contents(store) != before) abort();
    }
    if (set == ERROR_SUCCESS) {
        std::string marker, again;
        if (query(".fuzz\\marker", &marker) != ERROR_SUCCESS || marker != "set") abort();
        if (query(".bmp", &again) != bmp || (bmp == ERROR_SUCCESS && again != class_name)) abort();
        if (query(".bmp\\shell\\Zeilgrad\\command", &again) != verb || (verb == ERROR_SUCCESS && again != command))
            abort();
        if (bmp == ERROR_SUCCESS && !class_name.empty()) {
            LONG still = query((class_name + "\\shell\\Zeilgrad\\command").c_str(), &again);
            if (still != from_class || (still == ERROR_SUCCESS && again != class_verb)) abort();
        }
    }
    unlink(store.c_str());
    return 0;
}
