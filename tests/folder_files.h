// What the tests of several folders (and the fuzz targets) ask of their scratch folders: the
// names a folder holds, and a file's whole content.
#pragma once

#include <dirent.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace folder_files {

// The names in the folder at path, sorted, without "." and ".."; none when it cannot be read.
inline std::vector<std::string> names_in(const std::string& path) {
    std::vector<std::string> result;
    if (DIR* dir = opendir(path.c_str())) {
        while (dirent* entry = readdir(dir)) {
            std::string n = entry->d_name;
            if (n != "." && n != "..") result.push_back(n);
        }
        closedir(dir);
    }
    std::sort(result.begin(), result.end());
    return result;
}

// The bytes of the file at path; none when it cannot be opened.
inline std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The bytes of the file at path as text, or "<missing>" when it cannot be opened: to compare
// a file before and after a call.
inline std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace folder_files
