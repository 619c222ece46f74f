// Kernel services on Linux: files by handle, the read-only file mapping, the classic _l* file
// calls, module file name, current directory, last error and its text, process exit,
// and the runtime folder shared by the mutex and the hand-off socket.
//
// Implements: CreateFileA (GENERIC_READ/WRITE, CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING,
// OPEN_ALWAYS, TRUNCATE_EXISTING; FILE_FLAG_SEQUENTIAL_SCAN as a read-ahead hint), ReadFile,
// WriteFile, GetFileSize, SetFilePointer, SetEndOfFile, CloseHandle (files, mappings, mutexes),
// LockFileEx and UnlockFileEx (flock of the whole file),
// MoveFileA, MoveFileExA (REPLACE_EXISTING, WRITE_THROUGH), DeleteFileA, FlushFileBuffers,
// FlushFileRange and StartFileRangeWrite (our own: sync_file_range), ReserveFileSpace (our own:
// fallocate), GetFileDescriptor, WriteDescriptor, StartDescriptorRangeWrite, ReadDescriptor and
// ReadDescriptorAt (our own: for a thread other than the handles' own),
// CreateFileMappingA / MapViewOfFile / UnmapViewOfFile (read-only, whole file; a file cut short
// while mapped reads as zeros and marks its view damaged), IsBadReadPtr (for views), _lopen family,
// GetModuleFileNameA, GetCurrentDirectoryA, Get/SetLastError, FormatMessageA, ExitProcess.
// Does not implement: share modes (Linux has no mandatory sharing; they are accepted and
// ignored), overlapped I/O, named mappings, views at an offset.
// Only regular files can be opened: a directory, FIFO or device name fails at once, as a
// directory does on the original platform, and a FIFO can never block the open. A name that
// is a symbolic link cannot be opened for writing (ELOOP).
#include "kernel_objects.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <pthread.h>
#include <algorithm>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <csignal>
#include <vector>

// ---------------------------------------------------------------- last error

static thread_local DWORD last_error = 0;

DWORD GetLastError() { return last_error; }
void SetLastError(DWORD code) { last_error = code; }
void platform_set_error(int code) { last_error = static_cast<DWORD>(code); }

// ---------------------------------------------------------------- handle table
// Handles are small numbers (slot + 1, shifted so they never look like a pointer or like
// INVALID_HANDLE_VALUE); a closed or foreign handle is refused instead of crashing.

static std::vector<KernelObject> objects;

HANDLE kernel_new_handle(const KernelObject& object) {
    size_t slot = 0;
    while (slot < objects.size() && objects[slot].kind != KernelObject::FREE) ++slot;
    if (slot == objects.size()) objects.push_back(object);
    else objects[slot] = object;
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(slot + 1) << 4);
}

KernelObject* kernel_object(HANDLE handle, KernelObject::Kind kind) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    if (value == 0 || (value & 0xF) != 0 || (value >> 4) > objects.size()) return nullptr;
    KernelObject& object = objects[(value >> 4) - 1];
    if (object.kind == KernelObject::FREE || (kind != KernelObject::FREE && object.kind != kind)) return nullptr;
    return &object;
}

static void free_handle(KernelObject* object) { *object = KernelObject{}; }

// ---------------------------------------------------------------- files by handle

// Opens name with flags and checks that it is a regular file; -1 with the error set otherwise.
// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; it is cleared again.
int kernel_open_regular(const char* name, int flags, unsigned mode) {
    if (name == nullptr) {
        platform_set_error(EINVAL);
        return -1;
    }
    int fd = open(name, flags | O_CLOEXEC | O_NONBLOCK, mode);
    if (fd < 0) {
        platform_set_error(errno);
        return -1;
    }
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) error = errno;
    else if (S_ISDIR(info.st_mode)) error = EISDIR;
    else if (!S_ISREG(info.st_mode)) error = EINVAL;
    else if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error != 0) {
        close(fd);
        platform_set_error(error);
        return -1;
    }
    return fd;
}

HANDLE CreateFileA(LPCSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security, DWORD creation, DWORD flags,
                   HANDLE template_file) {
    (void)share;
    (void)security;
    int open_flags;
    switch (access & (GENERIC_READ | GENERIC_WRITE)) {
    case GENERIC_READ: open_flags = O_RDONLY; break;
    case GENERIC_WRITE: open_flags = O_WRONLY; break;
    case GENERIC_READ | GENERIC_WRITE: open_flags = O_RDWR; break;
    default: platform_set_error(EINVAL); return INVALID_HANDLE_VALUE;
    }
    switch (creation) {
    case CREATE_NEW: open_flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: open_flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: open_flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: open_flags |= O_TRUNC; break;
    default: platform_set_error(EINVAL); return INVALID_HANDLE_VALUE;
    }
    if (template_file != nullptr || ((open_flags & O_TRUNC) && !(access & GENERIC_WRITE))) {
        platform_set_error(EINVAL);
        return INVALID_HANDLE_VALUE;
    }
    // A file opened for writing is never reached through a symbolic link: a link planted under
    // the name of a file the program writes (in a folder others may write to) would make it
    // replace whatever file the link points at.
    if (access & GENERIC_WRITE) open_flags |= O_NOFOLLOW;
    int fd = kernel_open_regular(name, open_flags, 0666);
    if (fd < 0) return INVALID_HANDLE_VALUE;
    if (flags & FILE_FLAG_SEQUENTIAL_SCAN) posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    KernelObject object;
    object.kind = KernelObject::FILE;
    object.fd = fd;
    return kernel_new_handle(object);
}

// Reads until count bytes, end of file or an error; short reads and EINTR are retried.
// False with the error set after an error; *done holds the bytes read either way.
static bool read_fully(int fd, void* buffer, size_t count, size_t* done) {
    size_t total = 0;
    while (total < count) {
        ssize_t got = read(fd, static_cast<char*>(buffer) + total, count - total);
        if (got < 0) {
            if (errno == EINTR) continue;
            platform_set_error(errno);
            *done = total;
            return false;
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    *done = total;
    return true;
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read_count, LPOVERLAPPED overlapped) {
    if (read_count) *read_count = 0;
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr || overlapped != nullptr || (buffer == nullptr && to_read != 0)) {
        platform_set_error(object == nullptr ? EBADF : EINVAL);
        return FALSE;
    }
    size_t done = 0;
    bool ok = read_fully(object->fd, buffer, to_read, &done);
    if (read_count) *read_count = static_cast<DWORD>(done);
    return ok ? TRUE : FALSE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
    if (written) *written = 0;
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr || overlapped != nullptr || (buffer == nullptr && to_write != 0)) {
        platform_set_error(object == nullptr ? EBADF : EINVAL);
        return FALSE;
    }
    size_t done = 0;
    bool ok = platform_write_all(object->fd, buffer, to_write, &done);
    if (written) *written = static_cast<DWORD>(done);
    return ok ? TRUE : FALSE;
}

// Descriptors that hold a lock. A child made by fork (the display library shows its message
// boxes from one, and such a child can outlive the program) would keep the lock alive with its
// copy of the descriptor: the child closes its copies, the parent's locks stay as they are.
static std::vector<int>& locked_descriptors() {
    static std::vector<int>& fds = *new std::vector<int>;
    return fds;
}

static void forget_locks_in_child() {
    for (int fd : locked_descriptors()) close(fd);
    locked_descriptors().clear();
}

static void forget_lock(int fd) {
    std::vector<int>& fds = locked_descriptors();
    fds.erase(std::remove(fds.begin(), fds.end(), fd), fds.end());
}

BOOL LockFileEx(HANDLE file, DWORD flags, DWORD, DWORD, DWORD, LPOVERLAPPED overlapped) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr || overlapped == nullptr) {
        platform_set_error(object == nullptr ? EBADF : EINVAL);
        return FALSE;
    }
    // flock: held by the open file, not the process, and taken on a file open for reading.
    const int operation = ((flags & LOCKFILE_EXCLUSIVE_LOCK) ? LOCK_EX : LOCK_SH) |
                          ((flags & LOCKFILE_FAIL_IMMEDIATELY) ? LOCK_NB : 0);
    int result;
    do result = flock(object->fd, operation);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    static bool watched = false;
    if (!watched) watched = pthread_atfork(nullptr, nullptr, forget_locks_in_child) == 0;
    forget_lock(object->fd);
    locked_descriptors().push_back(object->fd);
    return TRUE;
}

BOOL UnlockFileEx(HANDLE file, DWORD, DWORD, DWORD, LPOVERLAPPED overlapped) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr || overlapped == nullptr) {
        platform_set_error(object == nullptr ? EBADF : EINVAL);
        return FALSE;
    }
    if (flock(object->fd, LOCK_UN) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    forget_lock(object->fd);
    return TRUE;
}

DWORD GetFileSize(HANDLE file, LPDWORD high) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return INVALID_FILE_SIZE;
    }
    struct stat info;
    if (fstat(object->fd, &info) != 0) {
        platform_set_error(errno);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (high) *high = static_cast<DWORD>(size >> 32);
    // A true low part of 0xFFFFFFFF is told from a failure by the cleared error.
    if (static_cast<DWORD>(size) == INVALID_FILE_SIZE) platform_set_error(0);
    return static_cast<DWORD>(size);
}

// FILE_BEGIN, FILE_CURRENT or FILE_END as lseek's whence; -1 with the error set for others.
static int whence_of(DWORD origin) {
    switch (origin) {
    case FILE_BEGIN: return SEEK_SET;
    case FILE_CURRENT: return SEEK_CUR;
    case FILE_END: return SEEK_END;
    default: platform_set_error(EINVAL); return -1;
    }
}

DWORD SetFilePointer(HANDLE file, LONG distance, PLONG high, DWORD method) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return INVALID_SET_FILE_POINTER;
    }
    const int whence = whence_of(method);
    if (whence < 0) return INVALID_SET_FILE_POINTER;
    // Without high the distance is the signed 32-bit value alone.
    const int64_t offset = high != nullptr ? (int64_t)(((uint64_t)(uint32_t)*high << 32) | (uint32_t)distance)
                                           : (int64_t)distance;
    const off_t position = lseek(object->fd, (off_t)offset, whence);
    if (position < 0) {
        platform_set_error(errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (high != nullptr) *high = (LONG)((uint64_t)position >> 32);
    // A true low part of 0xFFFFFFFF is told from a failure by the cleared error.
    if ((DWORD)position == INVALID_SET_FILE_POINTER) platform_set_error(0);
    return (DWORD)position;
}

BOOL SetEndOfFile(HANDLE file) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return FALSE;
    }
    const off_t position = lseek(object->fd, 0, SEEK_CUR);
    if (position < 0 || ftruncate(object->fd, position) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
    KernelObject* object = kernel_object(handle, KernelObject::FREE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return FALSE;
    }
    // The descriptor is gone after close even when close reports an error.
    if (object->kind == KernelObject::FILE) forget_lock(object->fd);
    int result = close(object->fd);
    int error = errno;
    free_handle(object);
    if (result != 0 && error != EINTR) {
        platform_set_error(error);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileA(LPCSTR existing, LPCSTR new_name) {
    if (existing == nullptr || new_name == nullptr) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    if (renameat2(AT_FDCWD, existing, AT_FDCWD, new_name, RENAME_NOREPLACE) == 0) return TRUE;
    if (errno != EINVAL && errno != ENOSYS) {
        platform_set_error(errno);
        return FALSE;
    }
    // File systems without RENAME_NOREPLACE: link() never replaces a name either.
    if (link(existing, new_name) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    if (unlink(existing) != 0) {
        int error = errno;
        unlink(new_name);
        platform_set_error(error);
        return FALSE;
    }
    return TRUE;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR new_name, DWORD flags) {
    if (existing == nullptr || new_name == nullptr || (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
        if (!MoveFileA(existing, new_name)) return FALSE;
    } else if (rename(existing, new_name) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH) {
        // The folder holds the new name: synced, the rename survives a power cut.
        std::string folder(new_name);
        const size_t slash = folder.rfind('/');
        folder = slash == std::string::npos ? "." : slash == 0 ? "/" : folder.substr(0, slash);
        const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || fsync(fd) != 0) {
            platform_set_error(errno);
            if (fd >= 0) close(fd);
            return FALSE;
        }
        close(fd);
    }
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return FALSE;
    }
    int result;
    do result = fdatasync(object->fd);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    return TRUE;
}

namespace {

BOOL sync_range(int fd, uint64_t offset, uint64_t length, unsigned flags) {
    if (fd < 0 || offset > (uint64_t)INT64_MAX || length > (uint64_t)INT64_MAX - offset) {
        platform_set_error(fd < 0 ? EBADF : EINVAL);
        return FALSE;
    }
    if (length == 0) return TRUE;  // 0 would mean "to the end of the file" to the kernel
    int result;
    do result = sync_file_range(fd, (off64_t)offset, (off64_t)length, flags);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    return TRUE;
}

}  // namespace

BOOL FlushFileRange(HANDLE file, uint64_t offset, uint64_t length) {
    return sync_range(GetFileDescriptor(file), offset, length,
                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
}

BOOL StartFileRangeWrite(HANDLE file, uint64_t offset, uint64_t length) {
    return sync_range(GetFileDescriptor(file), offset, length, SYNC_FILE_RANGE_WRITE);
}

int GetFileDescriptor(HANDLE file) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return -1;
    }
    return object->fd;
}

BOOL WriteDescriptor(int descriptor, LPCVOID buffer, DWORD to_write) {
    if (descriptor < 0 || (buffer == nullptr && to_write != 0)) {
        platform_set_error(descriptor < 0 ? EBADF : EINVAL);
        return FALSE;
    }
    return platform_write_all(descriptor, buffer, to_write, nullptr) ? TRUE : FALSE;
}

BOOL StartDescriptorRangeWrite(int descriptor, uint64_t offset, uint64_t length) {
    return sync_range(descriptor, offset, length, SYNC_FILE_RANGE_WRITE);
}

BOOL ReadDescriptor(int descriptor, LPVOID buffer, DWORD to_read, LPDWORD read_count) {
    if (read_count) *read_count = 0;
    if (descriptor < 0 || (buffer == nullptr && to_read != 0)) {
        platform_set_error(descriptor < 0 ? EBADF : EINVAL);
        return FALSE;
    }
    size_t done = 0;
    const bool ok = read_fully(descriptor, buffer, to_read, &done);
    if (read_count) *read_count = static_cast<DWORD>(done);
    return ok ? TRUE : FALSE;
}

BOOL ReadDescriptorAt(int descriptor, LPVOID buffer, DWORD to_read, uint64_t offset, LPDWORD read_count) {
    if (read_count) *read_count = 0;
    if (descriptor < 0 || (buffer == nullptr && to_read != 0) || offset > (uint64_t)INT64_MAX - to_read) {
        platform_set_error(descriptor < 0 ? EBADF : EINVAL);
        return FALSE;
    }
    size_t total = 0;
    while (total < to_read) {
        const ssize_t got = pread(descriptor, static_cast<char*>(buffer) + total, to_read - total,
                                  (off_t)(offset + total));
        if (got < 0) {
            if (errno == EINTR) continue;
            platform_set_error(errno);
            if (read_count) *read_count = static_cast<DWORD>(total);
            return FALSE;
        }
        if (got == 0) break;
        total += static_cast<size_t>(got);
    }
    if (read_count) *read_count = static_cast<DWORD>(total);
    return TRUE;
}

BOOL ReserveFileSpace(HANDLE file, uint64_t size) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr || size > (uint64_t)INT64_MAX) {
        platform_set_error(object == nullptr ? EBADF : EINVAL);
        return FALSE;
    }
    if (size == 0) return TRUE;
    int result;
    do result = fallocate(object->fd, FALLOC_FL_KEEP_SIZE, 0, (off_t)size);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR name) {
    if (name == nullptr) {
        platform_set_error(EINVAL);
        return FALSE;
    }
    if (unlink(name) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    return TRUE;
}

// ---------------------------------------------------------------- read-only mapping
// The mapping keeps its own descriptor, so the file may be closed before the view is taken,
// and a view stays valid after both handles are closed. An empty file cannot be mapped: the
// mapping fails with ENODATA (the original platform refuses it too), so a caller never gets
// a view it would have to treat specially.
//
// Another process may cut the file short while it is mapped; a read of a page beyond the new
// end then raises SIGBUS. The handler below puts a zero page in place of the lost page and
// marks the view damaged, so the read goes on harmlessly; IsBadReadPtr then reports the view
// and UnmapViewOfFile fails with EIO, so no caller takes those zeros for the file. A SIGBUS
// at any other address keeps the action it had before.

namespace {

// A fixed table, so that the signal handler reads it without taking a lock or the heap.
constexpr size_t MAX_VIEWS = 256;
struct MappedView {
    std::atomic<uintptr_t> address{0};  // 0: free slot
    std::atomic<size_t> length{0};
    std::atomic<bool> damaged{false};
};
MappedView views[MAX_VIEWS];

uintptr_t page_size = 4096;
struct sigaction previous_bus_action;
bool bus_handler_installed = false;

MappedView* view_at(uintptr_t address) {
    for (MappedView& view : views) {
        uintptr_t start = view.address.load(std::memory_order_acquire);
        if (start != 0 && address >= start && address - start < view.length.load(std::memory_order_acquire))
            return &view;
    }
    return nullptr;
}

void on_bus_error(int signal_number, siginfo_t* info, void* context) {
    int saved_errno = errno;
    // Only a fault raised by a read (not a signal sent by someone) inside one of our views.
    MappedView* view = info != nullptr && info->si_code > 0 ? view_at(reinterpret_cast<uintptr_t>(info->si_addr))
                                                            : nullptr;
    if (view != nullptr) {
        void* page = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(info->si_addr) & ~(page_size - 1));
        if (mmap(page, page_size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
            view->damaged.store(true, std::memory_order_release);
            errno = saved_errno;
            return;  // the read is repeated and finds zeros
        }
    }
    // Not ours: whoever handled SIGBUS before us, else the default action.
    if ((previous_bus_action.sa_flags & SA_SIGINFO) && previous_bus_action.sa_sigaction != nullptr) {
        previous_bus_action.sa_sigaction(signal_number, info, context);
        errno = saved_errno;
        return;
    }
    if (!(previous_bus_action.sa_flags & SA_SIGINFO) && previous_bus_action.sa_handler != SIG_DFL &&
        previous_bus_action.sa_handler != SIG_IGN) {
        previous_bus_action.sa_handler(signal_number);
        errno = saved_errno;
        return;
    }
    signal(SIGBUS, SIG_DFL);
    // A fault repeats when the handler returns and now ends the process; a sent signal is raised.
    if (info == nullptr || info->si_code <= 0) raise(SIGBUS);
    errno = saved_errno;
}

void install_bus_handler_now() {
    if (bus_handler_installed) return;
    long size = sysconf(_SC_PAGESIZE);
    if (size > 0) page_size = static_cast<uintptr_t>(size);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = on_bus_error;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, &previous_bus_action) == 0) bus_handler_installed = true;
}

// Once per process, whichever threads map at the same time (a static's first use is serialised).
void install_bus_handler() {
    static const bool once = [] {
        install_bus_handler_now();
        return true;
    }();
    (void)once;
}

// A read-only view of the descriptor's first length bytes in a slot of the table. A slot is
// claimed by marking it with an address no view has (1, of no length) so that two threads
// mapping at once never share one; the handler matches no address against it.
void* map_guarded_view(int fd, size_t length) {
    MappedView* slot = nullptr;
    for (MappedView& view : views) {
        uintptr_t free_slot = 0;
        if (view.address.compare_exchange_strong(free_slot, 1, std::memory_order_acq_rel)) {
            slot = &view;
            break;
        }
    }
    if (slot == nullptr) {
        platform_set_error(ENOMEM);
        return nullptr;
    }
    install_bus_handler();
    void* address = mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, 0);
    if (address == MAP_FAILED) {
        platform_set_error(errno);
        slot->address.store(0, std::memory_order_release);
        return nullptr;
    }
    slot->damaged.store(false, std::memory_order_relaxed);
    slot->length.store(length, std::memory_order_release);
    slot->address.store(reinterpret_cast<uintptr_t>(address), std::memory_order_release);
    return address;
}

}  // namespace

HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES security, DWORD protect, DWORD size_high, DWORD size_low,
                          LPCSTR name) {
    (void)security;
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return nullptr;
    }
    if (protect != PAGE_READONLY || name != nullptr) {
        platform_set_error(EINVAL);
        return nullptr;
    }
    struct stat info;
    if (fstat(object->fd, &info) != 0) {
        platform_set_error(errno);
        return nullptr;
    }
    uint64_t file_size = static_cast<uint64_t>(info.st_size);
    uint64_t size = (static_cast<uint64_t>(size_high) << 32) | size_low;
    if (size == 0) size = file_size;
    if (size == 0) {
        platform_set_error(ENODATA);
        return nullptr;
    }
    if (size > file_size || size > SIZE_MAX) {
        // A read-only mapping cannot grow the file.
        platform_set_error(EINVAL);
        return nullptr;
    }
    int fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        platform_set_error(errno);
        return nullptr;
    }
    KernelObject mapping;
    mapping.kind = KernelObject::MAPPING;
    mapping.fd = fd;
    mapping.size = size;
    return kernel_new_handle(mapping);
}

LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low, size_t bytes) {
    KernelObject* object = kernel_object(mapping, KernelObject::MAPPING);
    if (object == nullptr) {
        platform_set_error(EBADF);
        return nullptr;
    }
    if (access != FILE_MAP_READ || offset_high != 0 || offset_low != 0 || bytes > object->size) {
        platform_set_error(EINVAL);
        return nullptr;
    }
    return map_guarded_view(object->fd, bytes != 0 ? bytes : static_cast<size_t>(object->size));
}

LPVOID MapDescriptorView(int descriptor, size_t bytes) {
    if (descriptor < 0 || bytes == 0) {
        platform_set_error(descriptor < 0 ? EBADF : EINVAL);
        return nullptr;
    }
    return map_guarded_view(descriptor, bytes);
}

BOOL UnmapViewOfFile(LPCVOID view) {
    uintptr_t address = reinterpret_cast<uintptr_t>(view);
    for (MappedView& slot : views) {
        if (address == 0 || slot.address.load(std::memory_order_relaxed) != address) continue;
        size_t length = slot.length.load(std::memory_order_relaxed);
        bool damaged = slot.damaged.load(std::memory_order_acquire);
        // The slot is given up before the pages go, so the handler never takes a page that
        // a later mapping may reuse for a view of ours.
        slot.address.store(0, std::memory_order_release);
        slot.length.store(0, std::memory_order_release);
        int result = munmap(const_cast<void*>(view), length);
        int error = errno;
        if (result != 0) {
            platform_set_error(error);
            return FALSE;
        }
        if (damaged) {
            // What was read from the view was not all the file's.
            platform_set_error(EIO);
            return FALSE;
        }
        return TRUE;
    }
    platform_set_error(EINVAL);
    return FALSE;
}

// Checks views of mapped files only: a range that touches a view whose file was cut short
// while mapped is bad. Every other address counts as readable; nothing is probed.
BOOL IsBadReadPtr(LPCVOID pointer, UINT_PTR bytes) {
    if (bytes == 0) return FALSE;
    uintptr_t start = reinterpret_cast<uintptr_t>(pointer);
    if (start == 0) return TRUE;
    uintptr_t last = start + (bytes - 1);
    if (last < start) return TRUE;
    for (MappedView& slot : views) {
        uintptr_t view_start = slot.address.load(std::memory_order_acquire);
        if (view_start == 0) continue;
        uintptr_t view_last = view_start + (slot.length.load(std::memory_order_acquire) - 1);
        if (last < view_start || start > view_last) continue;
        if (slot.damaged.load(std::memory_order_acquire)) {
            platform_set_error(EIO);
            return TRUE;
        }
    }
    return FALSE;
}

// ---------------------------------------------------------------- classic file calls
// HFILE is the descriptor itself. No heap is used: the failure report relies on these.

HFILE _lopen(LPCSTR path, int mode) {
    int flags;
    switch (mode & 3) {
    case OF_READ: flags = O_RDONLY; break;
    case 1: flags = O_WRONLY; break;
    case 2: flags = O_RDWR; break;
    default: platform_set_error(EINVAL); return HFILE_ERROR;
    }
    int fd = kernel_open_regular(path, flags, 0);
    return fd < 0 ? HFILE_ERROR : fd;
}

UINT _lread(HFILE file, LPVOID buffer, UINT bytes) {
    if (file < 0 || (buffer == nullptr && bytes != 0)) {
        platform_set_error(file < 0 ? EBADF : EINVAL);
        return static_cast<UINT>(HFILE_ERROR);
    }
    size_t done = 0;
    if (!read_fully(file, buffer, bytes, &done) && done == 0) return static_cast<UINT>(HFILE_ERROR);
    return static_cast<UINT>(done);
}

LONG _llseek(HFILE file, LONG offset, int origin) {
    const int whence = whence_of((DWORD)origin);
    if (whence < 0) return HFILE_ERROR;
    off_t position = lseek(file, offset, whence);
    if (position < 0) {
        platform_set_error(errno);
        return HFILE_ERROR;
    }
    if (position > INT32_MAX) {
        platform_set_error(EOVERFLOW);
        return HFILE_ERROR;
    }
    return static_cast<LONG>(position);
}

HFILE _lclose(HFILE file) {
    if (close(file) != 0 && errno != EINTR) {
        platform_set_error(errno);
        return HFILE_ERROR;
    }
    return 0;
}

// ---------------------------------------------------------------- process

DWORD GetModuleFileNameA(HMODULE module, LPSTR buffer, DWORD size) {
    if (module != nullptr || (buffer == nullptr && size != 0)) {
        platform_set_error(EINVAL);
        return 0;
    }
    char path[PATH_MAX + 1];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length < 0) {
        platform_set_error(errno);
        return 0;
    }
    if (static_cast<size_t>(length) >= sizeof path) {
        platform_set_error(ENAMETOOLONG);
        return 0;
    }
    if (static_cast<DWORD>(length) < size) {
        memcpy(buffer, path, static_cast<size_t>(length));
        buffer[length] = 0;
        return static_cast<DWORD>(length);
    }
    // Too small: as much as fits, terminated, and the buffer size as the result.
    if (size > 0) {
        memcpy(buffer, path, size - 1);
        buffer[size - 1] = 0;
    }
    platform_set_error(ENOBUFS);
    return size;
}

DWORD GetCurrentDirectoryA(DWORD size, LPSTR buffer) {
    char path[PATH_MAX + 1];
    if (getcwd(path, sizeof path) == nullptr) {
        platform_set_error(errno);
        return 0;
    }
    size_t length = strlen(path);
    if (buffer == nullptr || length >= size) return static_cast<DWORD>(length + 1);
    memcpy(buffer, path, length + 1);
    return static_cast<DWORD>(length);
}

// Error texts are strerror's; a code without a text of its own has no message (0 returned),
// so a report does not show "Unknown error".
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD message_id, DWORD language, LPSTR buffer, DWORD size,
                     void* arguments) {
    (void)source;
    (void)language;
    (void)arguments;
    if (!(flags & FORMAT_MESSAGE_FROM_SYSTEM) || buffer == nullptr) {
        platform_set_error(EINVAL);
        return 0;
    }
    if (size > 0) buffer[0] = 0;
    const char* text = message_id <= INT_MAX ? strerrordesc_np(static_cast<int>(message_id)) : nullptr;
    if (text == nullptr) {
        platform_set_error(ENOENT);
        return 0;
    }
    size_t length = strlen(text);
    if (length >= size) {
        platform_set_error(ENOBUFS);
        return 0;
    }
    memcpy(buffer, text, length + 1);
    return static_cast<DWORD>(length);
}

void ExitProcess(UINT exit_code) {
    // The status is the low 8 bits: -1 ends with 255. Nothing else runs.
    _exit(static_cast<int>(exit_code & 0xFF));
}

// ---------------------------------------------------------------- runtime folder and clock

bool platform_private_dir(const char* path) {
    if (path == nullptr || path[0] != '/') {
        platform_set_error(EINVAL);
        return false;
    }
    if (mkdir(path, 0700) != 0 && errno != EEXIST) {
        platform_set_error(errno);
        return false;
    }
    // O_NOFOLLOW: a symbolic link planted under the name is refused, not followed.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        platform_set_error(errno == ELOOP ? EPERM : errno);
        return false;
    }
    struct stat info;
    int error = 0;
    if (fstat(fd, &info) != 0) error = errno;
    else if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid() || (info.st_mode & 077) != 0) error = EPERM;
    close(fd);
    if (error != 0) {
        platform_set_error(error);
        return false;
    }
    return true;
}

// The user's cache folder: $XDG_CACHE_HOME, else .cache in the home folder ($HOME, else the
// user database); empty when none is known.
static std::string cache_dir() {
    const char* xdg = getenv("XDG_CACHE_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = getenv("HOME");
    if (home == nullptr || home[0] != '/') {
        const passwd* user = getpwuid(geteuid());
        home = user != nullptr ? user->pw_dir : nullptr;
    }
    if (home == nullptr || home[0] != '/') return std::string();
    return std::string(home) + "/.cache";
}

std::string platform_runtime_dir() {
    const char* xdg = getenv("XDG_RUNTIME_DIR");
    // A relative value is not a valid runtime folder and is ignored.
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    // Not a folder in the shared /tmp: another user could make one of its name first and so keep
    // this user from ever starting. The cache folder is the user's own.
    const std::string cache = cache_dir();
    if (cache.empty()) {
        platform_set_error(ENOENT);
        return std::string();
    }
    if (mkdir(cache.c_str(), 0700) != 0 && errno != EEXIST) {
        platform_set_error(errno);
        return std::string();
    }
    const std::string path = cache + "/zeilgrad-runtime";
    if (!platform_private_dir(path.c_str())) return std::string();
    return path;
}

void* platform_open_library(const char* name) {
    void* library = dlopen(name, RTLD_LAZY | RTLD_LOCAL);
    if (library == nullptr) {
        const char* why = dlerror();
        fprintf(stderr, "Zeilgrad kann die Bibliothek %s nicht laden: %s\n", name, why ? why : "?");
        fflush(stderr);
    }
    return library;
}

uint64_t platform_now_ms() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}
