// The named mutex across processes: exclusion, hand-over, release by a holder's death, and the
// lock file it lives in. Every wait has a limit; children end on their own within seconds.
#include "platform/internal.h"
#include "platform/win32.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace {

const DWORD CHILD_WAIT_MS = 10000;

// Waits for a child at most timeout_ms, then kills it; its exit status, or -1 when it was killed.
int reap(pid_t pid, int timeout_ms = 15000) {
    uint64_t deadline = platform_now_ms() + static_cast<uint64_t>(timeout_ms);
    for (;;) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (platform_now_ms() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        usleep(2000);
    }
}

// Reads one byte from fd within timeout_ms; 0 when none came.
char receive(int fd, int timeout_ms) {
    pollfd entry = {fd, POLLIN, 0};
    char byte = 0;
    if (poll(&entry, 1, timeout_ms) == 1 && read(fd, &byte, 1) == 1) return byte;
    return 0;
}

class NamedMutex : public testing::Test {
protected:
    void SetUp() override {
        const char* saved = getenv("XDG_RUNTIME_DIR");
        had_runtime = saved != nullptr;
        if (saved) saved_runtime = saved;
        runtime = folder.path;
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        if (had_runtime) setenv("XDG_RUNTIME_DIR", saved_runtime.c_str(), 1);
        else unsetenv("XDG_RUNTIME_DIR");
    }

    // A child that takes the mutex, says 'L', then waits for a byte: 'R' releases and ends,
    // anything else (or nothing within the limit) ends without releasing.
    struct Holder {
        pid_t pid;
        int command;  // parent writes
        int report;   // parent reads
    };
    Holder start_holder(const char* name) {
        int to_child[2], from_child[2];
        EXPECT_EQ(pipe(to_child), 0);
        EXPECT_EQ(pipe(from_child), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(to_child[1]);
            close(from_child[0]);
            HANDLE mutex = CreateMutexA(nullptr, FALSE, name);
            if (mutex == nullptr) _exit(10);
            if (WaitForSingleObject(mutex, CHILD_WAIT_MS) != WAIT_OBJECT_0) _exit(11);
            if (write(from_child[1], "L", 1) != 1) _exit(12);
            char command = receive(to_child[0], static_cast<int>(CHILD_WAIT_MS));
            if (command == 'R' && !ReleaseMutex(mutex)) _exit(13);
            _exit(0);
        }
        close(to_child[0]);
        close(from_child[1]);
        Holder holder{pid, to_child[1], from_child[0]};
        EXPECT_EQ(receive(holder.report, static_cast<int>(CHILD_WAIT_MS)), 'L');
        return holder;
    }
    void finish(const Holder& holder, int expected_status) {
        EXPECT_EQ(reap(holder.pid), expected_status);
        close(holder.command);
        close(holder.report);
    }

    folder_files::ScratchFolder folder;
    std::string runtime, saved_runtime;
    bool had_runtime = false;
};

TEST_F(NamedMutex, OneHolderAtATimeAndHandedOverOnRelease) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Zeilgrad");
    ASSERT_NE(mutex, nullptr);
    Holder holder = start_holder("Zeilgrad");
    EXPECT_EQ(WaitForSingleObject(mutex, 100), WAIT_TIMEOUT);
    ASSERT_EQ(write(holder.command, "R", 1), 1);
    // Bounded: the holder releases now, or ends (and so releases) within its own limit.
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);
    finish(holder, 0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_TRUE(CloseHandle(mutex));
}

TEST_F(NamedMutex, AHolderThatDiesReleasesIt) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Zeilgrad");
    ASSERT_NE(mutex, nullptr);
    Holder holder = start_holder("Zeilgrad");
    EXPECT_EQ(WaitForSingleObject(mutex, 50), WAIT_TIMEOUT);
    kill(holder.pid, SIGKILL);
    EXPECT_EQ(WaitForSingleObject(mutex, CHILD_WAIT_MS), WAIT_OBJECT_0);  // not abandoned: simply ours
    finish(holder, -1);
    EXPECT_TRUE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(NamedMutex, DifferentNamesDoNotExcludeEachOther) {
    Holder holder = start_holder("first");
    HANDLE other = CreateMutexA(nullptr, FALSE, "second");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(other));
    ASSERT_EQ(write(holder.command, "R", 1), 1);
    finish(holder, 0);
    CloseHandle(other);
}

// Children add to a counter file under the mutex; a lock that does not exclude loses updates.
TEST_F(NamedMutex, ExcludesAcrossManyProcesses) {
    std::string counter = runtime + "/counter";
    FILE* f = fopen(counter.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("0", f);
    fclose(f);
    const int children = 4, rounds = 40;
    pid_t pids[children];
    for (int c = 0; c < children; ++c) {
        pids[c] = fork();
        if (pids[c] == 0) {
            HANDLE mutex = CreateMutexA(nullptr, FALSE, "counter");
            if (mutex == nullptr) _exit(10);
            for (int r = 0; r < rounds; ++r) {
                if (WaitForSingleObject(mutex, CHILD_WAIT_MS) != WAIT_OBJECT_0) _exit(11);
                int fd = open(counter.c_str(), O_RDWR);
                char text[32] = {};
                if (fd < 0 || read(fd, text, sizeof text - 1) < 0) _exit(12);
                usleep(200);  // widen the window a lost update would need
                std::string next = std::to_string(atoi(text) + 1);
                if (pwrite(fd, next.data(), next.size(), 0) != static_cast<ssize_t>(next.size())) _exit(13);
                close(fd);
                if (!ReleaseMutex(mutex)) _exit(14);
            }
            _exit(0);
        }
    }
    for (int c = 0; c < children; ++c) EXPECT_EQ(reap(pids[c], 30000), 0);
    f = fopen(counter.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int total = 0;
    ASSERT_EQ(fscanf(f, "%d", &total), 1);
    fclose(f);
    EXPECT_EQ(total, children * rounds);
}

TEST_F(NamedMutex, TakenAgainByItsOwnerAndReleasedAsOften) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Zeilgrad");
    ASSERT_NE(mutex, nullptr);
    EXPECT_FALSE(ReleaseMutex(mutex));  // not owned
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EPERM));
    EXPECT_EQ(WaitForSingleObject(mutex, INFINITE), WAIT_OBJECT_0);  // free: returns at once
    EXPECT_EQ(WaitForSingleObject(mutex, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    // Still held once: another process cannot have it.
    pid_t pid = fork();
    if (pid == 0) {
        HANDLE other = CreateMutexA(nullptr, FALSE, "Zeilgrad");
        _exit(other != nullptr && WaitForSingleObject(other, 50) == WAIT_TIMEOUT ? 0 : 1);
    }
    EXPECT_EQ(reap(pid), 0);
    EXPECT_TRUE(ReleaseMutex(mutex));
    EXPECT_FALSE(ReleaseMutex(mutex));
    CloseHandle(mutex);
}

TEST_F(NamedMutex, LockFileIsPrivateAndNeverFollowsALink) {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "Zeilgrad");
    ASSERT_NE(mutex, nullptr);
    struct stat info;
    ASSERT_EQ(lstat((runtime + "/Zeilgrad.lock").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    CloseHandle(mutex);

    std::string elsewhere = runtime + "/elsewhere";
    ASSERT_EQ(symlink(elsewhere.c_str(), (runtime + "/planted.lock").c_str()), 0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "planted"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ELOOP));
    EXPECT_NE(lstat(elsewhere.c_str(), &info), 0);  // nothing created through the link

    ASSERT_EQ(mkdir((runtime + "/folder.lock").c_str(), 0700), 0);
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, "folder"), nullptr);
    const char* bad_names[] = {"../escape", "a/b", ""};
    for (const char* name : bad_names) {
        EXPECT_EQ(CreateMutexA(nullptr, FALSE, name), nullptr) << name;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    }
    EXPECT_EQ(CreateMutexA(nullptr, FALSE, nullptr), nullptr);
    EXPECT_EQ(CreateMutexA(nullptr, TRUE, "owner"), nullptr);  // initial ownership is not offered
    EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
    EXPECT_FALSE(ReleaseMutex(nullptr));
}

}  // namespace
