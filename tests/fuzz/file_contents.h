// The whole content of a file the fuzz targets compare before and after a call.
#pragma once

#include <cstdio>
#include <string>

// The bytes of path, or "<missing>" when it cannot be opened.
inline std::string contents(const std::string& path) {
    std::string text;
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return "<missing>";
    char block[65536];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) text.append(block, got);
    fclose(f);
    return text;
}
