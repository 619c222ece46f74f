// GetFileInformationByHandle for file handles: attributes, times, size, link count and the
// file's identity. The volume serial number is the device number folded to 32 bits, the file
// index the inode number; together they tell whether two handles refer to the same file.
// Creation time is not kept by every Linux file system: the last status change stands for it.
#include "kernel_objects.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr uint64_t EPOCH_DIFFERENCE = 11644473600ull;

FILETIME file_time(const struct timespec& t) {
    const uint64_t ticks = ((uint64_t)t.tv_sec + EPOCH_DIFFERENCE) * 10000000ull + (uint64_t)t.tv_nsec / 100;
    return FILETIME{(DWORD)ticks, (DWORD)(ticks >> 32)};
}

}  // namespace

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information) {
    KernelObject* object = kernel_object(file, KernelObject::FILE);
    if (object == nullptr || information == nullptr) {
        platform_set_error(object == nullptr ? EBADF : EINVAL);
        return FALSE;
    }
    struct stat st;
    if (fstat(object->fd, &st) != 0) {
        platform_set_error(errno);
        return FALSE;
    }
    BY_HANDLE_FILE_INFORMATION info;
    memset(&info, 0, sizeof info);
    info.dwFileAttributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : 0;
    if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) info.dwFileAttributes |= FILE_ATTRIBUTE_READONLY;
    if (info.dwFileAttributes == 0) info.dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
    info.ftCreationTime = file_time(st.st_ctim);
    info.ftLastAccessTime = file_time(st.st_atim);
    info.ftLastWriteTime = file_time(st.st_mtim);
    const uint64_t device = (uint64_t)st.st_dev;
    info.dwVolumeSerialNumber = (DWORD)(device ^ (device >> 32));
    const uint64_t size = (uint64_t)st.st_size;
    info.nFileSizeHigh = (DWORD)(size >> 32);
    info.nFileSizeLow = (DWORD)size;
    info.nNumberOfLinks = (DWORD)st.st_nlink;
    const uint64_t inode = (uint64_t)st.st_ino;
    info.nFileIndexHigh = (DWORD)(inode >> 32);
    info.nFileIndexLow = (DWORD)inode;
    *information = info;
    return TRUE;
}
