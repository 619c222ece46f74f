// Writing files whole, shared by the modules of platform/ that write (kernel, profile,
// registry): one loop that writes every byte, and one replacement of a file that a crash
// cannot leave half written. Both fail with false and the last error set, as every
// internal helper of platform/ does.
#include "internal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

bool platform_write_all(int fd, const void* bytes, size_t count, size_t* done) {
    size_t total = 0;
    bool ok = true;
    while (total < count) {
        ssize_t put = write(fd, static_cast<const char*>(bytes) + total, count - total);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            // A write that makes no progress would make no progress again: the disk is full.
            platform_set_error(put < 0 ? errno : ENOSPC);
            ok = false;
            break;
        }
        total += static_cast<size_t>(put);
    }
    if (done) *done = total;
    return ok;
}

bool platform_replace_file(const std::string& path, const std::string& text, mode_t mode, uid_t owner, gid_t group) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temporary = (slash == std::string::npos ? "" : path.substr(0, slash + 1)) + "." + base +
                                  ".XXXXXX";
    std::vector<char> name(temporary.begin(), temporary.end());
    name.push_back(0);
    const int out = mkostemp(name.data(), O_CLOEXEC);
    if (out < 0) {
        platform_set_error(errno);
        return false;
    }
    bool ok = platform_write_all(out, text.data(), text.size(), nullptr);
    if (ok && fchmod(out, mode) != 0) {
        platform_set_error(errno);
        ok = false;
    }
    if (ok && owner != static_cast<uid_t>(-1)) {
        // Keeps the owner where that is allowed (as root); otherwise the file is the writer's.
        const int kept = fchown(out, owner, group);
        (void)kept;
    }
    if (ok && fsync(out) != 0) {
        platform_set_error(errno);
        ok = false;
    }
    // The descriptor is gone after close even when close reports EINTR; the data was synced.
    if (close(out) != 0 && ok && errno != EINTR) {
        platform_set_error(errno);
        ok = false;
    }
    if (ok && rename(name.data(), path.c_str()) != 0) {
        platform_set_error(errno);
        ok = false;
    }
    if (!ok) {
        unlink(name.data());
        return false;
    }
    // The rename itself is durable once the folder is synced.
    const int folder_fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd >= 0) {
        fsync(folder_fd);
        close(folder_fd);
    }
    return true;
}
