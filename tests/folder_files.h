// What the tests of several folders (and the fuzz targets) ask of their scratch folders: the
// names a folder holds, a file's whole content, and emptying a folder.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

// Removes everything inside the folder at path, folders and links included (a link, not what
// it points to); the folder itself stays.
inline void empty_folder(const std::string& path) {
    for (const std::string& n : names_in(path)) {
        const std::string inside = path + "/" + n;
        struct stat st;
        if (lstat(inside.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            // The test may have taken its own rights away from a folder inside.
            chmod(inside.c_str(), 0700);
            nftw(
                inside.c_str(),
                [](const char* name, const struct stat*, int kind, struct FTW*) {
                    if (kind == FTW_D || kind == FTW_DNR) chmod(name, 0700);
                    return 0;
                },
                16, FTW_PHYS);
            nftw(
                inside.c_str(), [](const char* name, const struct stat*, int, struct FTW*) { return remove(name); }, 16,
                FTW_DEPTH | FTW_PHYS);
        } else {
            unlink(inside.c_str());
        }
    }
}

}  // namespace folder_files
