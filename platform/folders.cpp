// Folders: CreateDirectoryA, and SHGetFolderPathA for the per-user settings folder, which on
// Linux is the XDG configuration folder: $XDG_CONFIG_HOME when it is absolute, else
// $HOME/.config (the home from the user database when HOME is not set).
// Implements: CSIDL_APPDATA only, with CSIDL_FLAG_CREATE (missing folders made with mode 0700).
#include "internal.h"
#include "win32.h"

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

}  // namespace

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
