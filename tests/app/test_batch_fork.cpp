// The batch's start forks a process per picture from a process that holds no thread beside its
// own, so that no lock a thread held at the fork is left locked for ever in the child.
#include "harness.h"

#include <dirent.h>
#include <pthread.h>

#include <atomic>

using namespace harness;

namespace {

// The most threads the forking process had at any fork, and the forks seen.
std::atomic<int> most_threads_at_fork{0};
std::atomic<int> forks{0};

int threads_of_this_process() {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(tasks))
        if (entry->d_name[0] != '.') ++count;
    closedir(tasks);
    return count;
}

void before_each_fork() {
    const int threads = threads_of_this_process();
    if (threads > most_threads_at_fork.load() || threads < 0) most_threads_at_fork.store(threads < 0 ? 1000 : threads);
    forks.fetch_add(1);
}

TEST(BatchFork, TheStartHoldsNoThreadWhenItForks) {
    in_child([] {
        TempDir folder;
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp", "d.bmp"}) write_bmp(folder.file(name), 640, 480);
        ASSERT_EQ(pthread_atfork(before_each_fork, nullptr, nullptr), 0);
        ProgramRun run;
        run.start(folder, {"--auto", "--quiet", "--jobs", "3", folder.path});
        EXPECT_EQ(run.result, 0);
        EXPECT_GE(forks.load(), 4) << "a process for each picture";
        EXPECT_EQ(most_threads_at_fork.load(), 1);
    });
}

}  // namespace
