// Named mutex across the processes of one user: an flock on "<name>.lock" in the runtime
// folder. The kernel drops the lock when its holder ends, however it ends, so there is no
// abandoned state: the next waiter simply gets it.
//
// Implements: CreateMutexA without initial ownership, WaitForSingleObject (INFINITE or a
// time limit), ReleaseMutex; a process may take its own mutex again and must then release it
// as often. Does not implement: initial ownership, unnamed mutexes, other waitable objects.
// Two handles made by separate CreateMutexA calls of one process exclude each other.
#include "kernel_objects.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

HANDLE CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name) {
    (void)security;
    // The name becomes a file name: it must stay inside the runtime folder.
    if (initial_owner || name == nullptr || name[0] == 0 || strchr(name, '/') != nullptr) {
        platform_set_error(EINVAL);
        return nullptr;
    }
    std::string folder = platform_runtime_dir();
    if (folder.empty()) return nullptr;  // the error is set
    std::string path = folder + "/" + name + ".lock";
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        platform_set_error(errno);
        return nullptr;
    }
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) error = errno;
    else if (!S_ISREG(info.st_mode)) error = EINVAL;
    if (error != 0) {
        close(fd);
        platform_set_error(error);
        return nullptr;
    }
    KernelObject object;
    object.kind = KernelObject::MUTEX;
    object.fd = fd;
    return kernel_new_handle(object);
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    KernelObject* object = kernel_object(handle, KernelObject::MUTEX);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return WAIT_FAILED;
    }
    if (object->owned > 0) {
        ++object->owned;
        return WAIT_OBJECT_0;
    }
    if (milliseconds == INFINITE) {
        while (flock(object->fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                platform_set_error(errno);
                return WAIT_FAILED;
            }
        }
    } else {
        // flock has no time limit: try, then sleep a little, until the limit has passed.
        uint64_t deadline = platform_now_ms() + milliseconds;
        while (flock(object->fd, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                platform_set_error(errno);
                return WAIT_FAILED;
            }
            uint64_t now = platform_now_ms();
            if (now >= deadline) return WAIT_TIMEOUT;
            uint64_t pause = deadline - now < 5 ? deadline - now : 5;
            struct timespec delay = {0, static_cast<long>(pause) * 1000000L};
            nanosleep(&delay, nullptr);
        }
    }
    object->owned = 1;
    return WAIT_OBJECT_0;
}

BOOL ReleaseMutex(HANDLE handle) {
    KernelObject* object = kernel_object(handle, KernelObject::MUTEX);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return FALSE;
    }
    if (object->owned == 0) {
        platform_set_error(EPERM);
        return FALSE;
    }
    if (object->owned > 1) {
        --object->owned;
        return TRUE;
    }
    if (flock(object->fd, LOCK_UN) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    object->owned = 0;
    return TRUE;
}
