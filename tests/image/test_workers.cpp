// The worker pool: every item of a parallel_for runs once, whatever the helpers; nested ones and
// ones begun while every pool thread is busy finish; pipeline roles that wait on each other all
// get a thread, more of them than processors; threads are reused, not made again; a process
// exits with idle threads, and with a role still at work. The scenarios that would hang on a
// fault run in a child process that is killed after a bound.
#include "image/workers.h"

#include "image/proposal/proposal.h"
#include "image/render/render_rows.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Runs work in a child process: true when it exited with status 0 within the seconds given
// (the child is killed if not).
bool in_child_within(int seconds, bool (*work)()) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) _exit(work() ? 0 : 1);
    if (pid < 0) return false;
    int status = 0;
    for (int tries = 0; tries < seconds * 100; ++tries) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return false;
}

// A gate that roles wait at until it opens.
struct Gate {
    std::mutex lock;
    std::condition_variable opened_now;
    bool opened = false;
    void open() {
        std::lock_guard<std::mutex> hold(lock);
        opened = true;
        opened_now.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> hold(lock);
        opened_now.wait(hold, [&] { return opened; });
    }
};

struct ForCase {
    int64_t count;
    int helpers;
};

class ParallelFor : public ::testing::TestWithParam<ForCase> {};

TEST_P(ParallelFor, RunsEveryItemOnce) {
    const ForCase c = GetParam();
    std::vector<std::atomic<int>> runs((size_t)c.count);
    for (auto& r : runs) r.store(0);
    EXPECT_TRUE(parallel_for(c.count, c.helpers, [&](int64_t i) { runs[(size_t)i].fetch_add(1); }));
    for (int64_t i = 0; i < c.count; ++i) ASSERT_EQ(runs[(size_t)i].load(), 1) << "item " << i;
}

INSTANTIATE_TEST_SUITE_P(Cases, ParallelFor,
                         ::testing::Values(ForCase{0, 4}, ForCase{1, 4}, ForCase{2, 1}, ForCase{7, 0}, ForCase{1000, 3},
                                           ForCase{5000, MOST_MACHINE_WORKERS}));

// Once the pause says stop, no item is begun; items under way end; the call says it stopped.
TEST(ParallelForPause, StopsBeginningItems) {
    std::atomic<int64_t> ran{0};
    int pauses = 0;
    const bool finished = parallel_for(
        100000, 3,
        [&](int64_t) {
            ran.fetch_add(1);
            usleep(10);
        },
        [&] { return ++pauses >= 5; });
    EXPECT_FALSE(finished);
    EXPECT_GE(pauses, 5);
    EXPECT_LT(ran.load(), 100000);
    // A pause that never stops asks between the caller's items and still sees every item run.
    std::atomic<int64_t> all{0};
    EXPECT_TRUE(parallel_for(
        500, 3, [&](int64_t) { all.fetch_add(1); }, [] { return false; }));
    EXPECT_EQ(all.load(), 500);
}

// Items that run parallel_fors of their own, on every helper at once: all of it done.
bool nested_finish() {
    std::atomic<int64_t> sum{0};
    const bool outer = parallel_for(16, render_workers(), [&](int64_t i) {
        parallel_for(200, render_workers(),
                     [&](int64_t j) { parallel_for(3, 2, [&](int64_t k) { sum.fetch_add(i * 10000 + j * 10 + k); }); });
    });
    int64_t expected = 0;
    for (int64_t i = 0; i < 16; ++i)
        for (int64_t j = 0; j < 200; ++j)
            for (int64_t k = 0; k < 3; ++k) expected += i * 10000 + j * 10 + k;
    return outer && sum.load() == expected;
}

TEST(WorkerPool, NestedParallelForsFinish) { EXPECT_TRUE(in_child_within(60, nested_finish)); }

// Every helper the process may have is held by items waiting at a gate that only the end of a
// second parallel_for opens: the second's caller must do all of it alone.
bool busy_helpers_leave_the_caller() {
    if (render_workers() < 1) return true;
    Gate gate;
    std::atomic<int> waiting{0};
    struct Outer {
        Gate* gate;
        std::atomic<int>* waiting;
    } outer{&gate, &waiting};
    Role role;
    const bool started = role_start(
        role,
        [](void* argument) {
            Outer& o = *static_cast<Outer*>(argument);
            parallel_for(render_workers() + 1, render_workers(), [&](int64_t) {
                o.waiting->fetch_add(1);
                o.gate->wait();
            });
        },
        &outer);
    if (!started) return false;
    while (waiting.load() < render_workers() + 1) usleep(100);
    std::atomic<int64_t> ran{0};
    const bool finished = parallel_for(1000, render_workers(), [&](int64_t) { ran.fetch_add(1); });
    gate.open();
    role_join(role);
    return finished && ran.load() == 1000;
}

TEST(WorkerPool, AParallelForFinishesWhileEveryHelperIsBusy) {
    EXPECT_TRUE(in_child_within(60, busy_helpers_leave_the_caller));
}

// The pool full of roles waiting at a gate: no role more is started (the caller does without),
// and a parallel_for is done by its caller alone.
bool full_pool_leaves_the_caller() {
    Gate gate;
    std::vector<Role> roles(MOST_POOL_THREADS);
    int started = 0;
    for (Role& role : roles) {
        if (!role_start(
                role, [](void* g) { static_cast<Gate*>(g)->wait(); }, &gate))
            break;
        ++started;
    }
    Role one_more;
    const bool refused = !role_start(
        one_more, [](void*) {}, nullptr);
    std::atomic<int64_t> ran{0};
    const bool finished = parallel_for(300, render_workers(), [&](int64_t) { ran.fetch_add(1); });
    gate.open();
    for (Role& role : roles) role_join(role);
    role_join(one_more);  // never started: ignored
    return started == MOST_POOL_THREADS && refused && finished && ran.load() == 300;
}

TEST(WorkerPool, AFullPoolRefusesRolesAndLeavesParallelForsToTheCaller) {
    EXPECT_TRUE(in_child_within(120, full_pool_leaves_the_caller));
}

// A chain of roles, each waiting for the token of the one before it, started so that the role
// every other waits on starts last; more of them than processors. A pool with a fixed number of
// threads would hang here.
struct Chain {
    std::mutex lock;
    std::condition_variable passed;
    int token = 0;  // roles before this one have passed it on
    std::vector<int> order;
};

struct Link {
    Chain* chain;
    int place;
};

void pass_token(void* argument) {
    Link& link = *static_cast<Link*>(argument);
    Chain& chain = *link.chain;
    std::unique_lock<std::mutex> hold(chain.lock);
    chain.passed.wait(hold, [&] { return chain.token == link.place; });
    chain.order.push_back(link.place);
    ++chain.token;
    chain.passed.notify_all();
}

bool run_chain() {
    const int count = 4 * (render_workers() + 1) + 3;
    Chain chain;
    std::vector<Link> links((size_t)count);
    std::vector<Role> roles((size_t)count);
    for (int k = count - 1; k >= 0; --k) {
        links[(size_t)k] = Link{&chain, k};
        if (!role_start(roles[(size_t)k], pass_token, &links[(size_t)k])) return false;
    }
    for (Role& role : roles) role_join(role);
    if ((int)chain.order.size() != count) return false;
    for (int k = 0; k < count; ++k)
        if (chain.order[(size_t)k] != k) return false;
    return true;
}

bool chain_of_roles() { return run_chain(); }

TEST(WorkerPool, RolesThatWaitOnEachOtherMoreThanProcessorsAllRun) { EXPECT_TRUE(in_child_within(60, chain_of_roles)); }

// The second round of the same work makes no thread: the first round's are idle and taken.
bool rounds_reuse_threads() {
    if (!run_chain()) return false;
    std::atomic<int64_t> ran{0};
    parallel_for(1000, render_workers(), [&](int64_t) { ran.fetch_add(1); });
    const int64_t made = pool_threads_made();
    if (made < 1) return false;
    for (int round = 0; round < 3; ++round) {
        if (!run_chain()) return false;
        parallel_for(1000, render_workers(), [&](int64_t) { ran.fetch_add(1); });
    }
    return pool_threads_made() == made && ran.load() == 4000;
}

TEST(WorkerPool, ASecondRoundMakesNoThread) { EXPECT_TRUE(in_child_within(60, rounds_reuse_threads)); }

// A ring of rendered rows, twice: the second makes no thread, and after each its workers, its
// reader and its writer are back in the pool, idle.
bool ring_round() {
    const int32_t width = 600, height = 900;
    const int64_t stride = (3 * width + 3) & ~(int64_t)3;
    std::vector<uint8_t> pixels((size_t)(stride * height), 77);
    RowJob job;
    job.source = RenderSource{pixels.data(), width, height, stride};
    job.start_x = 0.5;
    job.start_y = 0.25;
    job.step_x = 1;
    job.step_y = 0;
    job.row_step_x = 0;
    job.row_step_y = 1;
    int64_t bytes = 0;
    RowSink sink{[](void* context, const uint8_t*, int64_t size, int32_t) {
                     *static_cast<int64_t*>(context) += size;
                     return true;
                 },
                 &bytes};
    RowRing* ring = rows_start_writing(job, stride, render_workers() > 0 ? render_workers() : 1, false, sink);
    if (ring == nullptr) return false;
    int32_t written = 0;
    for (int tries = 0; tries < 60000 && written >= 0 && written < height; ++tries) written = rows_written(ring, 1);
    rows_stop(ring);
    return written == height && bytes == stride * height;
}

bool rings_reuse_threads() {
    if (!ring_round()) return false;
    const int64_t made = pool_threads_made();
    const size_t idle = pool_idle_threads().size();
    if (!ring_round() || !ring_round()) return false;
    return (made >= 1 || render_workers() == 0) && pool_threads_made() == made && pool_idle_threads().size() == idle &&
           (int64_t)idle == made;
}

TEST(WorkerPool, ASecondRenderOfRowsMakesNoThread) { EXPECT_TRUE(in_child_within(60, rings_reuse_threads)); }

// A proposal measured twice: its workers are made once.
bool proposals_reuse_threads() {
    const int32_t width = 800, height = 1000;
    std::vector<uint8_t> pixels((size_t)width * height * 3);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)((i / 3 / width) % 40 < 3 ? 0 : 255);
    measure_page(pixels.data(), width, height, (int64_t)width * 3, 3, 3);
    const int64_t made = pool_threads_made();
    measure_page(pixels.data(), width, height, (int64_t)width * 3, 3, 3);
    return made >= 3 && pool_threads_made() == made;
}

TEST(WorkerPool, ASecondProposalMakesNoThread) { EXPECT_TRUE(in_child_within(60, proposals_reuse_threads)); }

// A process exits through exit() with idle threads in the pool, and with a role still waiting
// that nobody will stop: the exit neither hangs nor fails.
bool exit_with_idle_threads() {
    if (!run_chain()) return false;
    parallel_for(100, render_workers(), [](int64_t) {});
    exit(0);
}

bool exit_with_a_role_at_work() {
    Gate* never = new Gate;  // never freed: the role still waits at it when the process ends
    Role role;
    if (!run_chain() || !role_start(
                            role, [](void* g) { static_cast<Gate*>(g)->wait(); }, never))
        return false;
    role_release(role);
    exit(0);
}

TEST(WorkerPool, ExitEndsIdleThreadsAndLeavesBusyOnes) {
    EXPECT_TRUE(in_child_within(30, exit_with_idle_threads));
    EXPECT_TRUE(in_child_within(30, exit_with_a_role_at_work));
}

// A child forked while the parent's pool holds idle threads has none of them: its roles still
// each get a thread (none is handed to a thread that is not there).
bool chain_after_fork() { return run_chain() && in_child_within(30, chain_of_roles); }

TEST(WorkerPool, AForkedChildStartsWithAnEmptyPool) { EXPECT_TRUE(in_child_within(60, chain_after_fork)); }

// A pool thread has the signal mask of the thread that made it, as a thread started in its
// place would: a signal blocked there stays blocked, one that is not stays deliverable.
bool roles_keep_the_makers_signal_mask() {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    pthread_sigmask(SIG_SETMASK, &blocked, nullptr);
    sigset_t seen;
    sigemptyset(&seen);
    Role role;
    if (!role_start(
            role, [](void* s) { pthread_sigmask(SIG_SETMASK, nullptr, static_cast<sigset_t*>(s)); }, &seen))
        return false;
    role_join(role);
    return sigismember(&seen, SIGUSR2) == 1 && sigismember(&seen, SIGUSR1) == 0 && sigismember(&seen, SIGTERM) == 0;
}

TEST(WorkerPool, ARoleHasTheSignalMaskOfTheThreadThatMadeItsThread) {
    EXPECT_TRUE(in_child_within(30, roles_keep_the_makers_signal_mask));
}

// The pool makes no thread before work needs one (the batch forks its children from a process
// that must hold none): asking the worker count or running a single item starts nothing.
int listed_threads() {
    int count = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count;
}

bool no_thread_before_work() {
    const int at_start = listed_threads();  // this thread, and a sanitizer's own if any
    const int workers = render_workers();
    bool ran = false;
    parallel_for(1, workers, [&](int64_t) { ran = true; });
    if (!ran || pool_threads_made() != 0 || listed_threads() != at_start) return false;
    Role role;
    if (!role_start(
            role, [](void*) {}, nullptr))
        return false;
    role_join(role);
    return pool_threads_made() == 1;
}

TEST(WorkerPool, NoThreadIsMadeBeforeWorkNeedsOne) { EXPECT_TRUE(in_child_within(30, no_thread_before_work)); }

// A released role runs to its end and its thread goes back to the pool.
TEST(WorkerPool, AReleasedRoleRunsAndItsThreadComesBack) {
    struct Done {
        std::mutex lock;
        std::condition_variable now;
        bool done = false;
    } done;
    Role role;
    ASSERT_TRUE(role_start(
        role,
        [](void* d) {
            Done& done = *static_cast<Done*>(d);
            std::lock_guard<std::mutex> hold(done.lock);
            done.done = true;
            done.now.notify_all();
        },
        &done));
    role_release(role);
    EXPECT_EQ(role.thread, nullptr);
    std::unique_lock<std::mutex> hold(done.lock);
    EXPECT_TRUE(done.now.wait_for(hold, std::chrono::seconds(30), [&] { return done.done; }));
}

}  // namespace
