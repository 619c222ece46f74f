// GetFileInformationByHandle: the identity of a file (volume and file index) is the same through
// every name of it, hard or symbolic, and differs between files, also between equal copies.
#include "platform/win32.h"
#include "file_information.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using file_information::info_of;

// Checks the record GetFileInformationByHandle fills for a file, using the fresh folder that
// ScratchFolderTest makes for each test. A file's identity is the volume serial number with both
// halves of the file index, which same compares field by field. Names made with write, link and
// symlink go through info_of, and the numbers are held against what stat reports for the same
// file. Handles that are no file must be refused with EBADF.
class FileInfo : public ScratchFolderTest {
protected:
    static bool same(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
        return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
               a.nFileIndexLow == b.nFileIndexLow;
    }
};

TEST_F(FileInfo, EveryNameOfAFileGivesItsIdentity) {
    write("a", "twelve bytes");
    write("copy", "twelve bytes");
    ASSERT_EQ(link(path("a").c_str(), path("hard").c_str()), 0);
    ASSERT_EQ(symlink("a", path("soft").c_str()), 0);
    const BY_HANDLE_FILE_INFORMATION a = info_of(path("a"));
    EXPECT_TRUE(same(a, info_of(path("hard"))));
    EXPECT_TRUE(same(a, info_of(path("soft"))));
    EXPECT_FALSE(same(a, info_of(path("copy"))));

    struct stat st;
    ASSERT_EQ(stat(path("a").c_str(), &st), 0);
    // The index comes in two 32-bit halves, so the high one is widened to 64 bits before the
    // shift.
    EXPECT_EQ(((uint64_t)a.nFileIndexHigh << 32 | a.nFileIndexLow), (uint64_t)st.st_ino);
    EXPECT_EQ(a.nFileSizeHigh, 0u);
    EXPECT_EQ(a.nFileSizeLow, 12u);
    // The names "a" and "hard" count as links; the symbolic link does not.
    EXPECT_EQ(a.nNumberOfLinks, 2u);
    EXPECT_EQ(a.dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    // Write time as 100-ns intervals since 1601.
    const uint64_t ticks = (uint64_t)a.ftLastWriteTime.dwHighDateTime << 32 | a.ftLastWriteTime.dwLowDateTime;
    // Ten million ticks make a second, and 11644473600 seconds lie between 1601 and 1970. The
    // division drops the fraction, so whole seconds are compared.
    EXPECT_EQ(ticks / 10000000 - 11644473600ull, (uint64_t)st.st_mtim.tv_sec);

    ASSERT_EQ(chmod(path("copy").c_str(), 0444), 0);
    EXPECT_EQ(info_of(path("copy")).dwFileAttributes, FILE_ATTRIBUTE_READONLY);
}

TEST_F(FileInfo, ANonFileHandleIsRefused) {
    BY_HANDLE_FILE_INFORMATION info;
    EXPECT_FALSE(GetFileInformationByHandle(INVALID_HANDLE_VALUE, &info));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    write("a", "x");
    HANDLE file = CreateFileA(path("a").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // The mapping is a valid handle of another kind, so being valid is not enough.
    EXPECT_FALSE(GetFileInformationByHandle(mapping, &info));
    EXPECT_EQ(GetLastError(), (DWORD)EBADF);
    CloseHandle(mapping);
    CloseHandle(file);
}

}  // namespace
