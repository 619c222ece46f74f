// Kernel services: files by handle, mapping, the classic file calls, process information,
// last error and its text, exit status, memory and the private runtime folder.
#include "platform/kernel_objects.h"
#include "platform/win32.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using KernelFiles = ScratchFolderTest;

// An empty file at name.
void make_empty(const std::string& name) {
    FILE* made = fopen(name.c_str(), "w");
    ASSERT_NE(made, nullptr);
    fclose(made);
}

// A handle that reads the file and lets others read it too.
HANDLE open_to_read(const std::string& name) {
    return CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
}

// An exclusive lock that fails at once where another handle holds one.
const DWORD EXCLUSIVE_AT_ONCE = LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY;

// A lock of a file held by one handle keeps every other handle (here the same process's, as
// another process's would be) from it until it is unlocked or its handle closed; a read-only
// handle can hold it. A lock held elsewhere fails at once with ERROR_LOCK_VIOLATION.
TEST_F(KernelFiles, AFileLockedByOneHandleIsRefusedToTheOthersUntilItsHandleGoes) {
    const std::string name = path("locked");
    ASSERT_NO_FATAL_FAILURE(make_empty(name));
    auto open_it = [&] { return open_to_read(name); };
    const DWORD exclusive = EXCLUSIVE_AT_ONCE;
    HANDLE first = open_it(), second = open_it();
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    EXPECT_FALSE(LockFileEx(first, exclusive, 0, 1, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    ASSERT_TRUE(LockFileEx(first, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    EXPECT_FALSE(LockFileEx(second, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_LOCK_VIOLATION);
    EXPECT_TRUE(UnlockFileEx(first, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    EXPECT_TRUE(LockFileEx(second, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    EXPECT_FALSE(LockFileEx(first, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    EXPECT_TRUE(CloseHandle(second));
    EXPECT_TRUE(LockFileEx(first, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    EXPECT_TRUE(CloseHandle(first));
}

// A child made by fork (as the display library makes to show a message box, which can outlive
// the program) does not keep its parent's lock alive: once the parent's handle is closed, the
// file can be locked again while the child still lives.
TEST_F(KernelFiles, AForkedChildDoesNotKeepItsParentsLock) {
    const std::string name = path("locked");
    ASSERT_NO_FATAL_FAILURE(make_empty(name));
    auto open_it = [&] { return open_to_read(name); };
    const DWORD exclusive = EXCLUSIVE_AT_ONCE;
    OVERLAPPED whole{};
    HANDLE first = open_it();
    ASSERT_TRUE(LockFileEx(first, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole));
    int go[2], ready[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(go[1]);
        close(ready[0]);
        char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) _exit(2);  // past fork: its handlers have run
        _exit(::read(go[0], &byte, 1) == 0 ? 0 : 1);     // until the parent closes its end
    }
    close(go[0]);
    close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);  // or 0 at once, should the child have ended
    close(ready[0]);
    EXPECT_TRUE(CloseHandle(first));
    HANDLE second = open_it();
    EXPECT_TRUE(LockFileEx(second, exclusive, 0, 0xFFFFFFFFu, 0xFFFFFFFFu, &whole)) << "the child kept the lock";
    close(go[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(CloseHandle(second));
}

// Each way of opening, against a present file, a missing one, a folder and a FIFO.
TEST_F(KernelFiles, CreateFileOpensOnlyWhatItsFlagsAllow) {
    struct Case {
        const char* target;  // "file" holds "old", "missing" is absent, "folder", "fifo"
        DWORD access, creation;
        int error;            // 0: the open succeeds
        const char* content;  // of the target afterwards
    } cases[] = {
        {"file", GENERIC_READ, OPEN_EXISTING, 0, "old"},
        {"missing", GENERIC_READ, OPEN_EXISTING, ENOENT, "<missing>"},
        {"file", GENERIC_WRITE, CREATE_ALWAYS, 0, ""},
        {"missing", GENERIC_WRITE, CREATE_ALWAYS, 0, ""},
        {"file", GENERIC_WRITE, CREATE_NEW, EEXIST, "old"},
        {"missing", GENERIC_WRITE, CREATE_NEW, 0, ""},
        {"folder", GENERIC_READ, OPEN_EXISTING, EISDIR, "<missing>"},
        {"fifo", GENERIC_READ, OPEN_EXISTING, EINVAL, "<missing>"},
        {"file", 0, OPEN_EXISTING, EINVAL, "old"},
        {"file", GENERIC_READ, 99, EINVAL, "old"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.target) + " access " + std::to_string(c.access) + " creation " +
                     std::to_string(c.creation));
        folder.clear();
        write("file", "old");
        ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
        ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
        SetLastError(0);
        HANDLE file = CreateFileA(path(c.target).c_str(), c.access, FILE_SHARE_READ, nullptr, c.creation,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (c.error == 0) {
            ASSERT_NE(file, INVALID_HANDLE_VALUE);
            EXPECT_TRUE(CloseHandle(file));
        } else {
            EXPECT_EQ(file, INVALID_HANDLE_VALUE);
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.error));
        }
        if (strcmp(c.target, "folder") != 0 && strcmp(c.target, "fifo") != 0) {
            EXPECT_EQ(read(c.target), c.content);
        }
    }
}

// One call has to move all 3145745 bytes, even if the system underneath takes them in parts. The
// odd 17 bytes keep the size off any block boundary.
TEST_F(KernelFiles, ReadAndWriteMoveWholeBuffersAndStopAtTheEnd) {
    std::vector<char> data(3 * 1024 * 1024 + 17);
    // i * 7 alone repeats every 256 bytes, which would hide blocks that were swapped or written
    // twice. The i / 251 term shifts the pattern: byte 0 is 0, while byte 256 is 1792 + 1, which
    // is 1 modulo 256.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 251);
    HANDLE out = CreateFileA(path("big").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_ARCHIVE, nullptr);
    ASSERT_NE(out, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(out, data.data(), static_cast<DWORD>(data.size()), &written, nullptr));
    EXPECT_EQ(written, data.size());
    ASSERT_TRUE(CloseHandle(out));

    HANDLE in = CreateFileA(path("big").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    // Starts at a wrong value to show that the call stores a zero high part for a small file too,
    // rather than leaving the variable alone.
    DWORD high = 99;
    EXPECT_EQ(GetFileSize(in, &high), data.size());
    EXPECT_EQ(high, 0u);
    // The buffer is 100 bytes larger than the file, so the read must meet the end and report what
    // it got.
    std::vector<char> back(data.size() + 100);
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(in, back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
    EXPECT_EQ(got, data.size());  // short at the end of the file, and still a success
    EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
    // At the end a read succeeds with a count of 0. Callers therefore tell the end from an error
    // by the return value, not by the count.
    ASSERT_TRUE(ReadFile(in, back.data(), 10, &got, nullptr));
    EXPECT_EQ(got, 0u);
    // Reading on a read-only handle works, writing does not.
    EXPECT_FALSE(WriteFile(in, "x", 1, &written, nullptr));
    // The count still held the full size from the first write, so 0 proves that a failing call
    // resets it.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    ASSERT_TRUE(CloseHandle(in));
}

// Reads through a handle's descriptor, as another thread makes them: at an offset without
// moving the position, or on from the position, whole buffers, short only at the end.
TEST_F(KernelFiles, DescriptorReadsAtAnOffsetLeaveThePositionAndReadsOnFromItMoveIt) {
    // The position runs through the whole test: 54 after the first ReadFile, still 54 after both
    // reads at an offset, 1054 after ReadDescriptor, 1064 after the next ReadFile, and the end
    // after the last read.
    std::string data(1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + i / 509);
    write("rows", data);
    HANDLE in = CreateFileA(path("rows").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(in, INVALID_HANDLE_VALUE);
    // The descriptor belongs to the handle and shares its position. It is not closed here on its
    // own; CloseHandle ends both.
    const int descriptor = GetFileDescriptor(in);
    ASSERT_GE(descriptor, 0);
    std::vector<char> back(data.size());
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(in, back.data(), 54, &got, nullptr));
    // 700000 lies far from position 54. If this read moved the position, the ReadDescriptor below
    // would return bytes from the wrong place.
    ASSERT_TRUE(ReadDescriptorAt(descriptor, back.data(), 4096, 700000, &got));
    EXPECT_EQ(got, 4096u);
    EXPECT_EQ(memcmp(back.data(), data.data() + 700000, 4096), 0);
    ASSERT_TRUE(ReadDescriptorAt(descriptor, back.data(), 100, data.size() - 5, &got));
    EXPECT_EQ(got, 5u);  // short at the end of the file, and still a success
    ASSERT_TRUE(ReadDescriptor(descriptor, back.data(), 1000, &got));  // on from the headers
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(memcmp(back.data(), data.data() + 54, 1000), 0);
    // Back through the handle: it goes on at 1054, where the descriptor read stopped, so neither
    // side may keep a position of its own.
    ASSERT_TRUE(ReadFile(in, back.data(), 10, &got, nullptr));
    EXPECT_EQ(memcmp(back.data(), data.data() + 1054, 10), 0);
    // Asks for the whole size again but only 1048581 - 1064 = 1047517 bytes are left, which is a
    // short success.
    ASSERT_TRUE(ReadDescriptor(descriptor, back.data(), static_cast<DWORD>(back.size()), &got));
    EXPECT_EQ(got, data.size() - 1064);
    ASSERT_TRUE(CloseHandle(in));
    // got still holds the large count of the last read, so the 0 checked below must come from the
    // failing call.
    EXPECT_FALSE(ReadDescriptorAt(-1, back.data(), 10, 0, &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(got, 0u);
    EXPECT_FALSE(ReadDescriptor(-1, back.data(), 10, &got));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

TEST_F(KernelFiles, FileSizeBeyondFourGigabytesHasAHighPart) {
    int fd = open(path("sparse").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so on a file system with holes the 5 GiB
    // take almost no disk space.
    ASSERT_EQ(ftruncate(fd, (5LL << 30) + 123), 0);
    close(fd);
    HANDLE file = CreateFileA(path("sparse").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD high = 0;
    // 5 GiB + 123 is 1 * 2^32 + 2^30 + 123: the high part is 1 and the low part 1073741947. A size
    // cut to 32 bits would lose the 1.
    EXPECT_EQ(GetFileSize(file, &high), (1u << 30) + 123);
    EXPECT_EQ(high, 1u);
    CloseHandle(file);
}

// Positions from each origin, 64-bit ones through the high part, and the end moved to them.
TEST_F(KernelFiles, FilePointerAndEndOfFileShortenAndLengthen) {
    write("file", "0123456789");
    HANDLE file = CreateFileA(path("file").c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // The ten bytes make the sums easy to follow: 4 from the start, 4 + 2 = 6 from the current
    // position, 10 - 3 = 7 from the end.
    EXPECT_EQ(SetFilePointer(file, 4, nullptr, FILE_BEGIN), 4u);
    EXPECT_EQ(SetFilePointer(file, 2, nullptr, FILE_CURRENT), 6u);
    EXPECT_EQ(SetFilePointer(file, -3, nullptr, FILE_END), 7u);
    // SetEndOfFile cuts at the current position, so it has to go back from 7 to 4 first.
    EXPECT_EQ(SetFilePointer(file, 4, nullptr, FILE_BEGIN), 4u);
    ASSERT_TRUE(SetEndOfFile(file));
    EXPECT_EQ(read("file"), "0123");
    // A position past the end is allowed and does not lengthen the file by itself. SetEndOfFile
    // does that, and the two new bytes read as zero.
    EXPECT_EQ(SetFilePointer(file, 6, nullptr, FILE_BEGIN), 6u);
    ASSERT_TRUE(SetEndOfFile(file));
    // The length is given because a string built from the literal alone would stop at the first
    // zero byte.
    EXPECT_EQ(read("file"), std::string("0123\0\0", 6));

    // 5 GiB + 3: low part 1 GiB + 3, high part 1.
    LONG high = 1;
    // With a high part the distance has 64 bits, and the same variable takes the high part of the
    // new position, so it must be set again before each call.
    EXPECT_EQ(SetFilePointer(file, (1 << 30) + 3, &high, FILE_BEGIN), (1u << 30) + 3);
    EXPECT_EQ(high, 1);
    ASSERT_TRUE(SetEndOfFile(file));
    DWORD size_high = 0;
    EXPECT_EQ(GetFileSize(file, &size_high), (1u << 30) + 3);
    EXPECT_EQ(size_high, 1u);
    high = -2;  // back by 5 GiB - 1 (-2 * 2^32 + 2^32 - 2^30 + 1): position 4
    // The low part is negative as a LONG but counts as an unsigned 32-bit value under the high
    // part. From 5 GiB + 3, going back 5 GiB - 1 ends at 4, and high becomes 0.
    EXPECT_EQ(SetFilePointer(file, -((1 << 30) - 1), &high, FILE_CURRENT), 4u);
    EXPECT_EQ(high, 0);

    // INVALID_SET_FILE_POINTER may also be the low part of a real position, so the last error has
    // to confirm the failure. Without a high part, -20 keeps its sign and would end before the
    // start of the file.
    SetLastError(0);
    EXPECT_EQ(SetFilePointer(file, -20, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    // 7 names none of the three origins.
    EXPECT_EQ(SetFilePointer(file, 0, nullptr, 7), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    ASSERT_TRUE(CloseHandle(file));

    // Only a handle open for writing moves the end; a closed one does nothing.
    HANDLE reading = CreateFileA(path("file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                 nullptr);
    ASSERT_NE(reading, INVALID_HANDLE_VALUE);
    // Moving the position needs no write access, so this succeeds and leaves the refusal below to
    // SetEndOfFile alone.
    EXPECT_EQ(SetFilePointer(reading, 1, nullptr, FILE_BEGIN), 1u);
    EXPECT_FALSE(SetEndOfFile(reading));
    ASSERT_TRUE(CloseHandle(reading));
    EXPECT_FALSE(SetEndOfFile(reading));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    EXPECT_EQ(SetFilePointer(reading, 0, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

TEST_F(KernelFiles, ClosedOrForeignHandlesAreRefused) {
    write("file", "x");
    HANDLE file = CreateFileA(path("file").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(CloseHandle(file));
    int dummy = 0;
    HANDLE bad[] = {file, INVALID_HANDLE_VALUE, nullptr, &dummy};
    for (HANDLE handle : bad) {
        char byte;
        DWORD got = 5;
        SetLastError(0);
        EXPECT_FALSE(ReadFile(handle, &byte, 1, &got, nullptr));
        EXPECT_EQ(got, 0u);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
        EXPECT_FALSE(CloseHandle(handle));
        EXPECT_EQ(GetFileSize(handle, nullptr), INVALID_FILE_SIZE);
    }
}

TEST_F(KernelFiles, MoveNeverReplacesAnExistingFile) {
    write("a", "first");
    write("b", "second");
    SetLastError(0);
    // A plain POSIX rename would silently replace "b". Both contents are checked afterwards, as a
    // refused move must leave source and target alone.
    EXPECT_FALSE(MoveFileA(path("a").c_str(), path("b").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EEXIST));
    EXPECT_EQ(read("a"), "first");
    EXPECT_EQ(read("b"), "second");

    EXPECT_TRUE(MoveFileA(path("a").c_str(), path("c").c_str()));
    EXPECT_EQ(read("a"), "<missing>");
    EXPECT_EQ(read("c"), "first");

    // "a" became "c" above, so now the source is what is missing.
    EXPECT_FALSE(MoveFileA(path("a").c_str(), path("d").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
}

// Writing a range out, waiting or only starting it: the bytes are kept as written, a closed
// handle or a range past what a file can hold is refused, an empty range does nothing.
TEST_F(KernelFiles, FileRangesAreWrittenOutOrRefused) {
    using RangeCall = BOOL (*)(HANDLE, uint64_t, uint64_t);
    // Both functions share one signature and must keep the same rules, so they run through the
    // same checks. CREATE_ALWAYS empties the file that the first round left behind.
    for (RangeCall call : {&FlushFileRange, &StartFileRangeWrite}) {
        HANDLE file = CreateFileA(path("out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0,
                                  nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE);
        // Three pages of 4096 bytes and a partial one, so the ranges below can end on a page
        // boundary, inside a page or past the end.
        std::string content(3 * 4096 + 123, 0);
        for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 % 251);
        DWORD written = 0;
        ASSERT_TRUE(WriteFile(file, content.data(), (DWORD)content.size(), &written, nullptr));
        EXPECT_TRUE(call(file, 0, 4096));
        // The file has 12411 bytes and the range ends at 12511, so its last 100 bytes do not
        // exist.
        EXPECT_TRUE(call(file, 100, content.size()));  // past the end: only what there is
        EXPECT_TRUE(call(file, 0, 0));
        SetLastError(0);
        // File offsets are signed 64-bit values, so INT64_MAX + 1 fits in the parameter but not in
        // an offset.
        EXPECT_FALSE(call(file, (uint64_t)INT64_MAX + 1, 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
        // Here offset and length each fit but their sum, 2^63, does not. The limit has to be
        // checked on the end of the range, not on the two values alone.
        EXPECT_FALSE(call(file, 1, (uint64_t)INT64_MAX));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
        // The refused ranges must leave the handle usable, so a flush of the whole file still
        // works.
        EXPECT_TRUE(FlushFileBuffers(file));
        ASSERT_TRUE(CloseHandle(file));
        EXPECT_EQ(read("out"), content);
        SetLastError(0);
        EXPECT_FALSE(call(file, 0, 1));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    }
}

// Space set aside for a file: its size stays, the blocks are there for the bytes written later,
// which read back as written; a closed handle or an impossible size is refused.
TEST_F(KernelFiles, ReservedSpaceKeepsTheSizeAndHoldsTheBytesWrittenLater) {
    HANDLE file = CreateFileA(path("out").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    const uint64_t size = 1 << 20;
    SetLastError(0);
    const bool reserved = ReserveFileSpace(file, size);
    if (!reserved) {
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EOPNOTSUPP));  // a file system without it
    }
    EXPECT_EQ(GetFileSize(file, nullptr), 0u);
    struct stat info;
    ASSERT_EQ(stat(path("out").c_str(), &info), 0);
    if (reserved) {
        EXPECT_GE((uint64_t)info.st_blocks * 512, size);
    }
    std::string content(size - 77, 0);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13 % 251);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, content.data(), (DWORD)content.size(), &written, nullptr));
    EXPECT_TRUE(ReserveFileSpace(file, 0));
    SetLastError(0);
    EXPECT_FALSE(ReserveFileSpace(file, (uint64_t)INT64_MAX + 1));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    ASSERT_TRUE(CloseHandle(file));
    EXPECT_EQ(read("out"), content);
    SetLastError(0);
    EXPECT_FALSE(ReserveFileSpace(file, size));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
}

TEST_F(KernelFiles, DeleteRemovesFilesOnly) {
    write("a", "x");
    EXPECT_TRUE(DeleteFileA(path("a").c_str()));
    EXPECT_EQ(read("a"), "<missing>");
    EXPECT_FALSE(DeleteFileA(path("a").c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    ASSERT_EQ(mkdir(path("folder").c_str(), 0700), 0);
    // A folder must survive the call, even an empty one that could be removed; stat confirms that
    // it is still there.
    EXPECT_FALSE(DeleteFileA(path("folder").c_str()));
    struct stat info;
    EXPECT_EQ(stat(path("folder").c_str(), &info), 0);
}

TEST_F(KernelFiles, ViewOutlivesItsHandlesAndShowsTheWholeFile) {
    std::string content(10000, 0);
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 253);
    write("source", content);
    HANDLE file = CreateFileA(path("source").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    // Each handle is closed as soon as the next step has what it needs: the mapping must work
    // without the file handle, and the view without the mapping handle. If either gave up its hold
    // too early, the comparison below would fail or crash.
    ASSERT_TRUE(CloseHandle(file));
    // Offset 0 and length 0 ask for the whole mapping.
    const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(CloseHandle(mapping));
    EXPECT_EQ(memcmp(view, content.data(), content.size()), 0);
    EXPECT_TRUE(UnmapViewOfFile(view));
    // munmap accepts a range that is no longer mapped, so the refusal of a second unmap cannot be
    // left to it: the address has to be known as a live view.
    EXPECT_FALSE(UnmapViewOfFile(view));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST_F(KernelFiles, MappingRefusesEmptyFilesWriteOnlyHandlesAndOtherModes) {
    write("empty", "");
    write("full", "abc");
    HANDLE empty = CreateFileA(path("empty").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                               nullptr);
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    EXPECT_EQ(CreateFileMappingA(empty, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENODATA));
    CloseHandle(empty);

    HANDLE full = CreateFileA(path("full").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(CreateFileMappingA(full, nullptr, PAGE_EXECUTE_READWRITE, 0, 0, nullptr), nullptr);
    EXPECT_EQ(CreateFileMappingA(full, nullptr, PAGE_READONLY, 0, 4, nullptr), nullptr);  // beyond the end
    HANDLE mapping = CreateFileMappingA(full, nullptr, PAGE_READONLY, 0, 0, nullptr);
    ASSERT_NE(mapping, nullptr);
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 1, 0), nullptr);
    EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 4), nullptr);
    EXPECT_EQ(MapViewOfFile(full, FILE_MAP_READ, 0, 0, 0), nullptr);  // a file is no mapping
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));
    CloseHandle(mapping);
    CloseHandle(full);

    HANDLE write_only = CreateFileA(path("full").c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
    ASSERT_NE(write_only, INVALID_HANDLE_VALUE);
    mapping = CreateFileMappingA(write_only, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping != nullptr) {
        EXPECT_EQ(MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0), nullptr);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EACCES));
        CloseHandle(mapping);
    }
    CloseHandle(write_only);
}

TEST_F(KernelFiles, ClassicCallsReadSeekAndClose) {
    write("lines", "one\ntwo\nthree");
    HFILE file = _lopen(path("lines").c_str(), OF_READ);
    ASSERT_NE(file, HFILE_ERROR);
    char buffer[32] = {};
    // The 13 bytes are followed by position: 6 after this read, 4 after going back 2, and 13 after
    // the 9 bytes that remain. The next read gives 0, and a seek to the end reports 13.
    EXPECT_EQ(_lread(file, buffer, 6), 6u);
    EXPECT_EQ(std::string(buffer, 6), "one\ntw");
    EXPECT_EQ(_llseek(file, -2, FILE_CURRENT), 4);
    EXPECT_EQ(_lread(file, buffer, sizeof buffer), 9u);
    EXPECT_EQ(std::string(buffer, 9), "two\nthree");
    EXPECT_EQ(_lread(file, buffer, sizeof buffer), 0u);
    EXPECT_EQ(_llseek(file, 0, FILE_END), 13);
    EXPECT_EQ(_llseek(file, -1, FILE_BEGIN), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    EXPECT_EQ(_lclose(file), 0);
    // _lread returns an unsigned count, so its error value is HFILE_ERROR converted to UINT,
    // larger than any count asked for here.
    EXPECT_EQ(_lread(file, buffer, 1), static_cast<UINT>(HFILE_ERROR));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EBADF));

    EXPECT_EQ(_lopen(path("missing").c_str(), OF_READ), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
    EXPECT_EQ(_lopen(path("fifo").c_str(), OF_READ), HFILE_ERROR);  // returns at once
    EXPECT_EQ(_lopen(dir.c_str(), OF_READ), HFILE_ERROR);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
}

TEST(KernelProcess, ModuleFileNameIsTheProgramAndIsCutLikeTheApi) {
    char real[PATH_MAX + 1];
    // readlink does not terminate what it stores. One byte is kept back for the zero set below.
    ssize_t length = readlink("/proc/self/exe", real, sizeof real - 1);
    ASSERT_GT(length, 3);
    real[length] = 0;
    char buffer[PATH_MAX + 1];
    EXPECT_EQ(GetModuleFileNameA(nullptr, buffer, sizeof buffer), static_cast<DWORD>(length));
    EXPECT_STREQ(buffer, real);

    // One character too few: cut, terminated, and the buffer size as the result.
    std::vector<char> small(static_cast<size_t>(length) + 8, 'x');
    // The size counts the terminator. With a path of 20 characters and a size of 20, the buffer
    // gets 19 characters and a zero, and the result is 20. A result equal to the size therefore
    // means the name was cut.
    EXPECT_EQ(GetModuleFileNameA(nullptr, small.data(), static_cast<DWORD>(length)), static_cast<DWORD>(length));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOBUFS));
    EXPECT_EQ(std::string(small.data()), std::string(real, static_cast<size_t>(length - 1)));
    // The first byte past the given size still holds its filler, so nothing was written beyond it.
    EXPECT_EQ(small[static_cast<size_t>(length)], 'x');
    EXPECT_EQ(GetModuleFileNameA(nullptr, small.data(), 0), 0u);
    // With size 0 not even a terminator may be stored, so the start of the name from the call
    // before is still there.
    EXPECT_EQ(small[0], real[0]);
}

TEST(KernelProcess, CurrentDirectoryOrTheSizeItNeeds) {
    char real[PATH_MAX + 1];
    ASSERT_NE(getcwd(real, sizeof real), nullptr);
    DWORD length = static_cast<DWORD>(strlen(real));
    char buffer[PATH_MAX + 1];
    EXPECT_EQ(GetCurrentDirectoryA(sizeof buffer, buffer), length);
    EXPECT_STREQ(buffer, real);
    memset(buffer, 'x', sizeof buffer);
    // The two results count differently: on success the characters without the terminator, on a
    // short buffer the size needed with it. For "/tmp" that is 4, or 5 when the size given is 4. A
    // result not below the given size means nothing was stored.
    EXPECT_EQ(GetCurrentDirectoryA(length, buffer), length + 1);
    EXPECT_EQ(buffer[0], 'x');  // left alone
    EXPECT_EQ(GetCurrentDirectoryA(length + 1, buffer), length);
}

TEST(KernelProcess, ErrorTextsComeFromTheSystem) {
    struct Case {
        DWORD code;
        DWORD size;
        const char* text;  // nullptr: no message
    } cases[] = {
        {ENOENT, 100, "No such file or directory"},
        {EACCES, 100, "Permission denied"},
        {0, 100, "Success"},
        {ENOENT, 5, nullptr},  // does not fit
        {100000, 100, nullptr},
        {0xFFFFFFFFu, 100, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        char buffer[100];
        memset(buffer, 'x', sizeof buffer);
        DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, c.code, LANG_USER_DEFAULT, buffer, c.size,
                                      nullptr);
        if (c.text == nullptr) {
            EXPECT_EQ(length, 0u);
            EXPECT_EQ(buffer[0], 0);
        } else {
            EXPECT_EQ(length, strlen(c.text));
            EXPECT_STREQ(buffer, c.text);
        }
    }
}

TEST(KernelProcess, LastErrorIsKeptUntilTheNextFailure) {
    SetLastError(1234);
    EXPECT_EQ(GetLastError(), 1234u);
    char buffer[16];
    EXPECT_GT(GetCurrentDirectoryA(0, nullptr), 0u);  // a size query is no failure
    EXPECT_EQ(GetLastError(), 1234u);
    // platform_set_error and SetLastError write the same value, which GetLastError reads.
    platform_set_error(EPERM);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPERM));
    // Any module handle but null would ask for another module's name; 8 stands for such a one and
    // is refused.
    EXPECT_EQ(GetModuleFileNameA(reinterpret_cast<HMODULE>(8), buffer, sizeof buffer), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
}

TEST(KernelProcessDeathTest, ExitStatusIsTheLowByteOfTheCode) {
    // EXPECT_EXIT runs each call in a child process, so ending it does not end the tests. A parent
    // gets just the low 8 bits of an exit code: -1 is 0xFFFFFFFF as a UINT and arrives as 255.
    EXPECT_EXIT(ExitProcess(static_cast<UINT>(-1)), testing::ExitedWithCode(255), "");
    EXPECT_EXIT(ExitProcess(3), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(ExitProcess(0), testing::ExitedWithCode(0), "");
}

TEST(KernelProcess, MonotonicMillisecondsAdvance) {
    uint64_t before = platform_now_ms();
    usleep(20000);
    uint64_t after = platform_now_ms();
    // One millisecond of slack below the 20 ms sleep. There is no upper limit, because a busy
    // machine may wake the test much later.
    EXPECT_GE(after - before, 19u);
}

// The private folder: accepted only as a real folder of the user without group or other access.
TEST_F(KernelFiles, PrivateFolderIsCreatedOrRefused) {
    // Each refused row breaks one rule. "open" and "group" give others access, "link" points to a
    // folder that would pass by itself, "file" has private permissions but is no folder, and
    // "foreign" belongs to another user.
    struct Case {
        const char* name;
        const char* setup;  // shell commands run in the test folder first
        bool accepted;
    } cases[] = {
        {"new", "", true},
        {"own", "mkdir -m 700 own", true},
        {"open", "mkdir -m 755 open", false},
        {"group", "mkdir -m 770 group", false},
        {"link", "mkdir -m 700 real && ln -s real link", false},
        {"file", "touch file && chmod 600 file", false},
        {"foreign", "mkdir -m 700 foreign && chown 1:1 foreign", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The && needs a command after it, so a row without setup runs true.
        std::string setup = std::string("cd '") + dir + "' && " + (c.setup[0] ? c.setup : "true");
        if (strcmp(c.name, "foreign") == 0 && geteuid() != 0) continue;  // only root can give a folder away
        ASSERT_EQ(system(setup.c_str()), 0);
        // "new" does not exist yet and must be created, while "own" is already right and must be
        // accepted as it stands.
        EXPECT_EQ(platform_private_dir(path(c.name).c_str()), c.accepted);
        if (c.accepted) {
            struct stat info;
            // lstat looks at the name itself, so a link to a folder would not pass as one.
            ASSERT_EQ(lstat(path(c.name).c_str(), &info), 0);
            EXPECT_TRUE(S_ISDIR(info.st_mode));
            EXPECT_EQ(info.st_mode & 0777, 0700u);
        } else {
            EXPECT_NE(GetLastError(), 0u);
        }
    }
    // A relative path would mean another folder after each change of the current directory.
    EXPECT_FALSE(platform_private_dir("relative"));
}

// Without $XDG_RUNTIME_DIR the folder is a private one in the user's cache folder, not in the
// shared /tmp, where another user could make a folder of its name first (before: the start was
// then refused for good).
TEST(KernelRuntime, RuntimeFolderFromTheEnvironmentOrPrivateInTheCacheFolder) {
    const char* saved = getenv("XDG_RUNTIME_DIR");
    const char* saved_cache = getenv("XDG_CACHE_HOME");
    const char* saved_home = getenv("HOME");
    const std::string saved_value = saved ? saved : "", saved_cache_value = saved_cache ? saved_cache : "",
                      saved_home_value = saved_home ? saved_home : "";
    folder_files::ScratchFolder scratch;
    const std::string home = scratch.path;

    setenv("XDG_RUNTIME_DIR", "/run/some-folder", 1);
    EXPECT_EQ(platform_runtime_dir(), "/run/some-folder");
    unsetenv("XDG_CACHE_HOME");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_RUNTIME_DIR", "relative/folder", 1);  // not valid: ignored
    const std::string fallback = home + "/.cache/zeilgrad-runtime";
    EXPECT_EQ(platform_runtime_dir(), fallback);
    unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(platform_runtime_dir(), fallback);
    struct stat info;
    ASSERT_EQ(lstat(fallback.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 077, 0u);
    setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
    EXPECT_EQ(platform_runtime_dir(), home + "/cache/zeilgrad-runtime");
    // A folder of that name open to others is refused, as under /tmp before.
    ASSERT_EQ(chmod((home + "/cache/zeilgrad-runtime").c_str(), 0777), 0);
    EXPECT_EQ(platform_runtime_dir(), "");

    if (saved) setenv("XDG_RUNTIME_DIR", saved_value.c_str(), 1);
    if (saved_cache) setenv("XDG_CACHE_HOME", saved_cache_value.c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
    if (saved_home) setenv("HOME", saved_home_value.c_str(), 1);
}

}  // namespace
