// The scratch folder of a test: one kind for the tests of every folder.
#pragma once

#include "tests/folder_files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace folder_files {

// The process that started this run of the tests: for the child of a death test (which runs
// the test again from its start) its parent, so that both work in the same folders, while
// another run of the same program at the same time has folders of its own.
inline std::string run_owner() {
    static const std::string owner = std::to_string(GTEST_FLAG_GET(internal_run_death_test).empty() ? getpid()
                                                                                                    : getppid());
    return owner;
}

// A scratch folder of the running test under /tmp, empty at the start and removed with all it
// holds at the end. A fresh one has a short name of its own. One named after the test takes its
// name from the program, the run and the test, so that the child of a death test, which runs
// the test again from its start, works in the same folder as its parent; the name is safe in a
// regular expression, and a name that anything but a folder of this user's has taken ends the
// test program.
struct ScratchFolder {
    enum class Naming { FRESH, AFTER_THE_TEST };
    std::string path;

    // suffix (letters, digits and '_') tells apart several folders of one test.
    explicit ScratchFolder(Naming naming = Naming::FRESH, const std::string& suffix = "") {
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = test != nullptr ? std::string(test->test_suite_name()) + "_" + test->name()
                                           : "outside_tests";
        name += suffix;
        for (char& c : name)
            if (!isalnum((unsigned char)c)) c = '_';
        if (naming == Naming::FRESH) {
            // Short: a socket's whole path inside it must stay within 107 bytes.
            std::string pattern = "/tmp/zgtest-XXXXXX";
            if (mkdtemp(&pattern[0]) == nullptr) {
                perror("mkdtemp");
                abort();
            }
            path = pattern;
            return;
        }
        char program[4096] = {};
        const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
        const size_t program_hash = std::hash<std::string>()(std::string(program, length > 0 ? length : 0));
        path = "/tmp/zgtest_" + std::to_string(program_hash % 1000000) + "_" + run_owner() + "_" + name;
        mkdir(path.c_str(), 0700);
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) {
            fprintf(stderr, "%s is not a folder of this user's\n", path.c_str());
            abort();
        }
        chmod(path.c_str(), 0700);
        clear();
    }
    ~ScratchFolder() {
        chmod(path.c_str(), 0700);
        clear();
        rmdir(path.c_str());
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    std::string file(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> names() const { return names_in(path); }
    // Empties the folder, subfolders included.
    void clear() const { empty_folder(path); }
    // Writes a whole file; false when it cannot be written.
    bool write(const std::string& name, const std::string& content) const {
        std::ofstream out(file(name), std::ios::binary);
        out.write(content.data(), (std::streamsize)content.size());
        return bool(out.flush());
    }
    // The whole content, or "<missing>".
    std::string read(const std::string& name) const { return contents(file(name)); }
};

// The scratch folder named after the running test.
struct TestFolder : ScratchFolder {
    explicit TestFolder(const std::string& suffix = "") : ScratchFolder(Naming::AFTER_THE_TEST, suffix) {}
};

}  // namespace folder_files

// A test with a scratch folder of its own: dir is its path; files written and read by name.
class ScratchFolderTest : public testing::Test {
protected:
    std::string path(const char* name) const { return folder.file(name); }
    void write(const char* name, const std::string& content) const { ASSERT_TRUE(folder.write(name, content)) << name; }
    // The whole content, or "<missing>".
    std::string read(const char* name) const { return folder.read(name); }
    folder_files::ScratchFolder folder;
    const std::string dir = folder.path;
};
