// Folders: CreateDirectoryA, and SHGetFolderPathA for the per-user settings folder, which on
// Linux is the XDG configuration folder: $XDG_CONFIG_HOME when it is absolute, else
// $HOME/.config (the home from the user database when HOME is not set).
// Implements: CSIDL_APPDATA only, with CSIDL_FLAG_CREATE (missing folders made with mode 0700).
// Also GetFileAttributesA, and folder listings (FindFirstFileA "folder/*" only, FindNextFileA,
// FindClose) over readdir, each entry's attributes from stat.
#include "internal.h"
#include "win32.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string settings_folder() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return std::string(found->pw_dir) + "/.config";
    return "";
}

// The find handle: the open folder and its path with the final '/'.
struct FolderListing {
    DIR* folder;
    std::string path;
};

FILETIME listing_time(const struct timespec& t) {
    const uint64_t ticks = ((uint64_t)t.tv_sec + 11644473600ull) * 10000000ull + (uint64_t)t.tv_nsec / 100;
    return FILETIME{(DWORD)ticks, (DWORD)(ticks >> 32)};
}

DWORD attributes_of(const struct stat& st) {
    DWORD attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) attributes |= FILE_ATTRIBUTE_READONLY;
    return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

// The next entry whose name fits; false at the end (ERROR_NO_MORE_FILES) or on a failure.
bool next_entry(FolderListing* listing, WIN32_FIND_DATAA* data) {
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing->folder);
        if (entry == nullptr) {
            platform_set_error(errno != 0 ? errno : ERROR_NO_MORE_FILES);
            return false;
        }
        const size_t length = strlen(entry->d_name);
        if (length >= sizeof data->cFileName) continue;
        memset(data, 0, sizeof *data);
        memcpy(data->cFileName, entry->d_name, length + 1);
        struct stat st;
        // A link that leads nowhere is listed as the plain file it claims to be.
        if (stat((listing->path + entry->d_name).c_str(), &st) != 0 &&
            lstat((listing->path + entry->d_name).c_str(), &st) != 0) {
            data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
            return true;
        }
        data->dwFileAttributes = attributes_of(st);
        data->ftCreationTime = listing_time(st.st_ctim);
        data->ftLastAccessTime = listing_time(st.st_atim);
        data->ftLastWriteTime = listing_time(st.st_mtim);
        data->nFileSizeHigh = (DWORD)((uint64_t)st.st_size >> 32);
        data->nFileSizeLow = (DWORD)(uint64_t)st.st_size;
        return true;
    }
}

}  // namespace

DWORD GetFileAttributesA(LPCSTR name) {
    struct stat st;
    if (name == nullptr || name[0] == 0) {
        platform_set_error(name == nullptr ? EINVAL : ENOENT);
        return INVALID_FILE_ATTRIBUTES;
    }
    if (stat(name, &st) != 0) {
        platform_set_error(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    return attributes_of(st);
}

HANDLE FindFirstFileA(LPCSTR pattern, WIN32_FIND_DATAA* data) {
    const size_t length = pattern != nullptr ? strlen(pattern) : 0;
    if (data == nullptr || length < 2 || strcmp(pattern + length - 2, "/*") != 0) {
        platform_set_error(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    FolderListing* listing = new FolderListing{nullptr, std::string(pattern, length - 1)};
    listing->folder = opendir(listing->path.c_str());
    if (listing->folder == nullptr) {
        platform_set_error(errno);
        delete listing;
        return INVALID_HANDLE_VALUE;
    }
    if (!next_entry(listing, data)) {
        const DWORD error = GetLastError();
        closedir(listing->folder);
        delete listing;
        platform_set_error(error);
        return INVALID_HANDLE_VALUE;
    }
    return (HANDLE)listing;
}

BOOL FindNextFileA(HANDLE find, WIN32_FIND_DATAA* data) {
    if (find == nullptr || find == INVALID_HANDLE_VALUE || data == nullptr) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    return next_entry((FolderListing*)find, data) ? TRUE : FALSE;
}

BOOL FindClose(HANDLE find) {
    if (find == nullptr || find == INVALID_HANDLE_VALUE) {
        platform_set_error(EBADF);
        return FALSE;
    }
    FolderListing* listing = (FolderListing*)find;
    closedir(listing->folder);
    delete listing;
    return TRUE;
}

BOOL CreateDirectoryA(LPCSTR path, LPSECURITY_ATTRIBUTES) {
    if (path == nullptr || path[0] == 0) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    if (mkdir(path, 0700) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    return TRUE;
}

HRESULT SHGetFolderPathA(HWND, int folder, HANDLE, DWORD, LPSTR path) {
    if (path == nullptr || (folder & ~CSIDL_FLAG_CREATE) != CSIDL_APPDATA) {
        platform_set_error(EINVAL);
        return E_FAIL;
    }
    path[0] = 0;
    std::string found = settings_folder();
    if (found.empty()) {
        platform_set_error(ENOENT);
        return E_FAIL;
    }
    if (found.size() >= MAX_PATH) {
        platform_set_error(ENAMETOOLONG);
        return E_FAIL;
    }
    if (folder & CSIDL_FLAG_CREATE) {
        // Each missing folder of the path, as the XDG rules ask (mode 0700).
        for (size_t i = 1; i <= found.size(); ++i) {
            if (i < found.size() && found[i] != '/') continue;
            std::string part = found.substr(0, i);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                platform_set_error(errno);
                return E_FAIL;
            }
        }
    }
    struct stat info;
    if (stat(found.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        platform_set_error(stat(found.c_str(), &info) != 0 ? errno : ENOTDIR);
        return E_FAIL;
    }
    memcpy(path, found.c_str(), found.size() + 1);
    return S_OK;
}
