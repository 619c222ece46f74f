// Telling files apart: every name of one file is that file, an equal copy is another, and a
// file written again (longer, or with another time of its last write) is no longer unchanged.
#include "image/file_identity.h"
#include "tests/platform/file_information.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace {

using file_information::info_of;

TEST(FileIdentity, NamesCopiesAndChangedFiles) {
    folder_files::ScratchFolder dir;
    const struct {
        const char* what;
        std::function<std::string()> make;  // makes the other file from "a", returns its name
        bool same;
        bool unchanged;
    } cases[] = {
        {"a hard link",
         [&] {
             EXPECT_EQ(link(dir.file("a").c_str(), dir.file("b").c_str()), 0);
             return dir.file("b");
         },
         true, true},
        {"a symbolic link",
         [&] {
             EXPECT_EQ(symlink("a", dir.file("b").c_str()), 0);
             return dir.file("b");
         },
         true, true},
        {"an equal copy",
         [&] {
             EXPECT_TRUE(dir.write("b", "twelve bytes"));
             return dir.file("b");
         },
         false, false},
        {"written longer",
         [&] {
             EXPECT_TRUE(dir.write("a", "thirteen bytes"));
             return dir.file("a");
         },
         true, false},
        {"another time",
         [&] {
             const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
             EXPECT_EQ(utimensat(AT_FDCWD, dir.file("a").c_str(), times, 0), 0);
             return dir.file("a");
         },
         true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        dir.clear();
        ASSERT_TRUE(dir.write("a", "twelve bytes"));
        const BY_HANDLE_FILE_INFORMATION before = info_of(dir.file("a"));
        const BY_HANDLE_FILE_INFORMATION other = info_of(c.make());
        EXPECT_EQ(same_file(before, other), c.same);
        EXPECT_EQ(same_unchanged_file(before, other), c.unchanged);
        EXPECT_TRUE(same_file(before, before));
        EXPECT_TRUE(same_unchanged_file(before, before));
    }
}

}  // namespace
