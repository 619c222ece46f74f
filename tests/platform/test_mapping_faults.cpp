// A mapped file cut short by someone else: the lost pages read as zeros instead of raising
// SIGBUS, the view is reported damaged, and a SIGBUS anywhere else keeps its usual action.
#include "platform/win32.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

class MappingFaults : public testing::Test {
protected:
    void SetUp() override {
        testing::FLAGS_gtest_death_test_style = "threadsafe";
        dir = folder.path;
        page = (size_t)sysconf(_SC_PAGESIZE);
    }

    // A file of `pages` pages, each byte 1 + its page number.
    std::string make_file(const char* name, size_t pages) {
        std::string path = dir + "/" + name;
        std::vector<char> bytes(pages * page);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(1 + i / page);
        FILE* f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return path;
    }

    // A read-only view of the whole file through the platform calls; the handles are closed.
    static const volatile char* map_view(const std::string& path) {
        HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return nullptr;
        HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
        CloseHandle(file);
        if (mapping == nullptr) return nullptr;
        void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
        CloseHandle(mapping);
        return (const volatile char*)view;
    }

    folder_files::ScratchFolder folder;
    std::string dir;
    size_t page = 4096;
};

// Cut to one and a half pages while mapped: what is still in the file reads as before
// (the rest of the last page as zeros, as always), whole pages beyond it read as zeros;
// the damage shows in IsBadReadPtr and in the unmap, and only for that view.
TEST_F(MappingFaults, PagesLostToATruncationReadAsZerosAndMarkTheView) {
    const std::string cut = make_file("cut", 4);
    const std::string whole = make_file("whole", 2);
    const volatile char* view = map_view(cut);
    const volatile char* other = map_view(whole);
    ASSERT_NE(view, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(view[3 * page], 4);  // in the page cache before the cut
    EXPECT_FALSE(IsBadReadPtr((const void*)view, 4 * page));

    ASSERT_EQ(truncate(cut.c_str(), (off_t)(page + page / 2)), 0);
    EXPECT_EQ(view[0], 1);
    EXPECT_EQ(view[page + page / 2 - 1], 2);
    EXPECT_EQ(view[page + page / 2], 0);
    EXPECT_FALSE(IsBadReadPtr((const void*)view, 4 * page)) << "nothing lost has been read yet";
    EXPECT_EQ(view[3 * page + 17], 0);
    // A worker thread reading a lost page is helped the same way.
    int from_thread = -1;
    std::thread reader([&] { from_thread = view[2 * page + 5]; });
    reader.join();
    EXPECT_EQ(from_thread, 0);

    EXPECT_TRUE(IsBadReadPtr((const void*)view, 4 * page));
    EXPECT_EQ(GetLastError(), (DWORD)EIO);
    EXPECT_TRUE(IsBadReadPtr((const void*)(view + page), 1)) << "the whole view counts as damaged";
    EXPECT_FALSE(IsBadReadPtr((const void*)other, 2 * page));
    EXPECT_FALSE(IsBadReadPtr((const void*)(view + 4 * page), 1)) << "just behind the view is not in it";
    EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
    EXPECT_TRUE(IsBadReadPtr(nullptr, 1));

    EXPECT_FALSE(UnmapViewOfFile((const void*)view));
    EXPECT_EQ(GetLastError(), (DWORD)EIO);
    EXPECT_TRUE(UnmapViewOfFile((const void*)other));
    EXPECT_FALSE(UnmapViewOfFile((const void*)view)) << "the view is gone all the same";
    EXPECT_EQ(GetLastError(), (DWORD)EINVAL);

    // A new view of the cut file starts undamaged.
    const volatile char* again = map_view(cut);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again[page], 2);
    EXPECT_FALSE(IsBadReadPtr((const void*)again, page + page / 2));
    EXPECT_TRUE(UnmapViewOfFile((const void*)again));
}

// Faults that are not reads of our views keep what SIGBUS did before the first view (here
// the default action, whatever a sanitizer runtime had installed).
TEST_F(MappingFaults, AFaultOutsideOurViewsEndsTheProcessAsBefore) {
    const std::string path = make_file("foreign", 3);
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_DFL);
            const volatile char* ours = map_view(path);  // installs the handler
            if (ours == nullptr) _exit(3);
            int fd = open(path.c_str(), O_RDONLY);
            const volatile char* foreign = (const volatile char*)mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
            if (ftruncate(open(path.c_str(), O_WRONLY), 0) != 0) _exit(4);
            (void)foreign[2 * page];
            _exit(5);
        },
        testing::KilledBySignal(SIGBUS), "");
    EXPECT_EXIT(
        {
            signal(SIGBUS, SIG_DFL);
            if (map_view(path) == nullptr) _exit(3);
            kill(getpid(), SIGBUS);
            _exit(5);
        },
        testing::KilledBySignal(SIGBUS), "");
}

void earlier_handler(int) { _exit(7); }

TEST_F(MappingFaults, AnEarlierHandlerStillGetsFaultsThatAreNotOurs) {
    const std::string path = make_file("chained", 3);
    EXPECT_EXIT(
        {
            signal(SIGBUS, earlier_handler);
            if (map_view(path) == nullptr) _exit(3);
            int fd = open(path.c_str(), O_RDONLY);
            const volatile char* foreign = (const volatile char*)mmap(nullptr, 3 * page, PROT_READ, MAP_SHARED, fd, 0);
            if (ftruncate(open(path.c_str(), O_WRONLY), 0) != 0) _exit(4);
            (void)foreign[2 * page];
            _exit(5);
        },
        testing::ExitedWithCode(7), "");
}

}  // namespace
