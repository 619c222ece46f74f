// Folder listings (FindFirstFileA, FindNextFileA, FindClose) and GetFileAttributesA.
#include "platform/win32.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>

namespace {

using Folders = ScratchFolderTest;

// Every entry of a listing with its attributes; false when the listing could not begin.
bool list(const std::string& pattern, std::map<std::string, DWORD>* entries, DWORD* error) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) {
        *error = GetLastError();
        return false;
    }
    // FindFirstFileA has already put the first entry in data, so it is stored before FindNextFileA
    // overwrites it.
    do (*entries)[data.cFileName] = data.dwFileAttributes;
    while (FindNextFileA(find, &data));
    *error = GetLastError();
    // The error is read before the handle is closed, so that FindClose cannot replace the reason
    // the listing ended.
    EXPECT_TRUE(FindClose(find));
    return true;
}

TEST_F(Folders, AListingHasEveryEntryWithWhatItIs) {
    write("a.bmp", "abc");
    write(".hidden", "");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("a.bmp", path("link.bmp").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", path("broken.bmp").c_str()), 0);
    // The name must come back whole in cFileName, since the expected map uses all 200 characters
    // as its key.
    const std::string long_name(200, 'x');
    write(long_name.c_str(), "");
    std::map<std::string, DWORD> entries;
    DWORD error = 0;
    ASSERT_TRUE(list(dir + "/*", &entries, &error));
    EXPECT_EQ(error, (DWORD)ERROR_NO_MORE_FILES);
    // The maps are compared whole, so an extra entry fails the test like an absent one. The order
    // of the listing does not matter. A link to a file and a link to nowhere are both listed as
    // normal files.
    const std::map<std::string, DWORD> expected = {
        {".", FILE_ATTRIBUTE_DIRECTORY},       {"..", FILE_ATTRIBUTE_DIRECTORY},  {"a.bmp", FILE_ATTRIBUTE_NORMAL},
        {".hidden", FILE_ATTRIBUTE_NORMAL},    {"sub", FILE_ATTRIBUTE_DIRECTORY}, {"link.bmp", FILE_ATTRIBUTE_NORMAL},
        {"broken.bmp", FILE_ATTRIBUTE_NORMAL}, {long_name, FILE_ATTRIBUTE_NORMAL}};
    EXPECT_EQ(entries, expected);
    // A folder given with its final '/' lists the same.
    std::map<std::string, DWORD> again;
    ASSERT_TRUE(list(dir + "//*", &again, &error));
    EXPECT_EQ(again, expected);
}

TEST_F(Folders, AListingThatCannotBeginSaysWhy) {
    write("file", "x");
    // Each case pairs a pattern with the error it must leave. The file used as a folder gives the
    // errno value ENOTDIR, the others give Windows codes.
    struct Case {
        const char* what;
        std::string pattern;
        DWORD error;
    } cases[] = {
        {"a missing folder", dir + "/missing/*", ERROR_FILE_NOT_FOUND},
        {"a file", dir + "/file/*", (DWORD)ENOTDIR},
        {"another pattern", dir + "/*.bmp", ERROR_INVALID_PARAMETER},
        {"no pattern", dir, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::map<std::string, DWORD> entries;
        // Zero is none of the expected codes, so a listing that leaves the error unset fails the
        // comparison.
        DWORD error = 0;
        EXPECT_FALSE(list(c.pattern, &entries, &error));
        EXPECT_EQ(error, c.error);
    }
    WIN32_FIND_DATAA data;
    // INVALID_HANDLE_VALUE is what a failed FindFirstFileA returns, so both calls must refuse it.
    EXPECT_FALSE(FindNextFileA(INVALID_HANDLE_VALUE, &data));
    EXPECT_FALSE(FindClose(INVALID_HANDLE_VALUE));
}

TEST_F(Folders, AttributesTellAFolderFromAFileAndAMissingName) {
    write("a.bmp", "abc");
    ASSERT_EQ(mkdir(path("sub").c_str(), 0700), 0);
    ASSERT_EQ(symlink("sub", path("to sub").c_str()), 0);
    EXPECT_EQ(GetFileAttributesA(path("a.bmp").c_str()), (DWORD)FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(GetFileAttributesA(path("sub").c_str()), (DWORD)FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(GetFileAttributesA(path("to sub").c_str()), (DWORD)FILE_ATTRIBUTE_DIRECTORY) << "links are followed";
    EXPECT_EQ(GetFileAttributesA(path("missing").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // An empty name is refused too; which error it leaves is not checked.
    EXPECT_EQ(GetFileAttributesA(""), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
