#include "workers.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

int render_workers() {
    cpu_set_t set;
    int processors = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) processors = CPU_COUNT(&set);
    if (processors <= 0) processors = (int)sysconf(_SC_NPROCESSORS_ONLN);
    int workers = processors - 1;
    if (workers < 0) workers = 0;
    if (workers > MOST_MACHINE_WORKERS) workers = MOST_MACHINE_WORKERS;
    return workers;
}

namespace {

// One parallel_for: its items, and the helpers that joined in.
struct Share {
    int64_t count = 0;
    std::atomic<int64_t> next{0};
    std::atomic<bool> stop{false};
    void (*body)(void*, int64_t) = nullptr;
    void* context = nullptr;
    int helping = 0;  // pool threads given this share and not yet done with it (under the lock)
    std::condition_variable helpers_done;
};

// Takes the share's items one by one until none is left or it is stopped.
void run_items(Share& share) {
    for (int64_t i; !share.stop.load(std::memory_order_relaxed) &&
                    (i = share.next.fetch_add(1, std::memory_order_relaxed)) < share.count;)
        share.body(share.context, i);
}

}  // namespace

// A thread of the pool, and the work it has been given.
struct PoolThread {
    pthread_t id{};
    int kernel_id = 0;  // as /proc/self/task lists it
    std::condition_variable wake;
    void (*run)(void*) = nullptr;  // a role to run
    void* argument = nullptr;
    Share* share = nullptr;    // a share to help with
    uint64_t turns_begun = 0;  // roles given to this thread
    uint64_t turns_done = 0;   // of those, the ones that have returned
    std::condition_variable role_done;
};

namespace {

struct Pool {
    std::mutex lock;
    std::vector<PoolThread*> all;   // every thread made (they are never freed)
    int threads = 0;                // made, or being made
    std::vector<PoolThread*> idle;  // waiting for work
    std::vector<PoolThread*> gone;  // a forked child's: the parent's, not there any more
    int helping = 0;                // threads helping a share now
    bool ending = false;            // at exit: idle threads end
    bool exit_hook = false;
    std::atomic<int64_t> made{0};
};

// Never destroyed: threads still busy at exit may come back to it.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

void* pool_thread(void* argument) {
    PoolThread& t = *static_cast<PoolThread*>(argument);
    Pool& p = pool();
    std::unique_lock<std::mutex> hold(p.lock);
    t.kernel_id = (int)gettid();
    for (;;) {
        t.wake.wait(hold, [&] { return t.run != nullptr || t.share != nullptr || p.ending; });
        if (t.run != nullptr) {
            void (*run)(void*) = t.run;
            void* run_argument = t.argument;
            hold.unlock();
            run(run_argument);
            hold.lock();
            t.run = nullptr;
            ++t.turns_done;
            t.role_done.notify_all();
        } else if (t.share != nullptr) {
            Share& share = *t.share;
            hold.unlock();
            run_items(share);
            hold.lock();
            t.share = nullptr;
            --p.helping;
            if (--share.helping == 0) share.helpers_done.notify_one();
        } else {
            break;  // ending, and idle
        }
        if (p.ending) break;
        p.idle.push_back(&t);
    }
    return nullptr;
}

// At exit: the idle threads are told to end and end on their own, and no work is handed out
// any more. They are not waited for (waiting for each held the end of a render-only start back
// by about a millisecond, a tenth of it); a busy one (a role nobody stopped) is left to the end
// of the process. What they touch, the pool and their records, is never destroyed.
void end_pool() {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    p.ending = true;
    for (PoolThread* t : p.idle) t->wake.notify_one();
    p.idle.clear();
}

// The fork's child has only the thread that forked: it starts with an empty pool (the threads
// that were are not there to join or to wake).
void before_fork() { pool().lock.lock(); }
void after_fork_parent() { pool().lock.unlock(); }
void after_fork_child() {
    Pool& p = pool();
    p.lock.unlock();
    // Kept where they can be reached, so that a leak check at the child's exit is not misled.
    p.gone.insert(p.gone.end(), p.all.begin(), p.all.end());
    p.all.clear();
    p.idle.clear();
    p.helping = 0;
    p.threads = 0;
    p.made.store(0, std::memory_order_relaxed);
}

// Under the lock: a thread for new work, idle or new (then started by start_thread, outside
// the lock, once its work is set). Null when the pool is full or ending.
PoolThread* take_thread(Pool& p, bool& fresh) {
    fresh = false;
    if (p.ending) return nullptr;
    if (!p.idle.empty()) {
        PoolThread* t = p.idle.back();
        p.idle.pop_back();
        return t;
    }
    if (p.threads >= MOST_POOL_THREADS) return nullptr;
    if (!p.exit_hook) {
        if (atexit(end_pool) != 0 || pthread_atfork(before_fork, after_fork_parent, after_fork_child) != 0)
            return nullptr;
        p.exit_hook = true;
    }
    PoolThread* t = new (std::nothrow) PoolThread;
    if (t == nullptr) return nullptr;
    ++p.threads;
    fresh = true;
    return t;
}

// Without the lock (so that the threads made before it can start at once): starts a thread
// that take_thread made, detached, since nobody joins a pool thread (its roles are joined
// instead). False when the system will not start it; the caller then takes its work back and
// calls forget_thread.
bool start_thread(Pool& p, PoolThread* t) {
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    const bool started = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED) == 0 &&
                         pthread_create(&t->id, &attributes, pool_thread, t) == 0;
    pthread_attr_destroy(&attributes);
    if (!started) return false;
    std::lock_guard<std::mutex> hold(p.lock);
    p.all.push_back(t);
    p.made.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Under the lock: a thread from take_thread that could not be started.
void forget_thread(Pool& p, PoolThread* t) {
    --p.threads;
    delete t;
}

}  // namespace

bool parallel_for_calls(int64_t count, int helpers, void (*body)(void*, int64_t), void* context, bool (*pause)(void*)) {
    if (count <= 0) return pause == nullptr || !pause(context);
    Share share;
    share.count = count;
    share.body = body;
    share.context = context;
    Pool& p = pool();
    int64_t wanted = count - 1 < helpers ? count - 1 : helpers;
    PoolThread* fresh_threads[MOST_MACHINE_WORKERS];
    int fresh_count = 0;
    if (wanted > 0) {
        const int most = render_workers();
        std::lock_guard<std::mutex> hold(p.lock);
        const int room = most - p.helping;
        if (wanted > room) wanted = room;
        for (int64_t h = 0; h < wanted; ++h) {
            bool fresh;
            PoolThread* t = take_thread(p, fresh);
            if (t == nullptr) break;
            t->share = &share;
            ++share.helping;
            ++p.helping;
            if (fresh) fresh_threads[fresh_count++] = t;
            else t->wake.notify_one();
        }
    }
    for (int f = 0; f < fresh_count; ++f) {
        if (start_thread(p, fresh_threads[f])) continue;
        std::lock_guard<std::mutex> hold(p.lock);
        --share.helping;
        --p.helping;
        forget_thread(p, fresh_threads[f]);
    }
    bool stopped = pause != nullptr && pause(context);
    if (stopped) share.stop.store(true, std::memory_order_relaxed);
    for (int64_t i; !stopped && (i = share.next.fetch_add(1, std::memory_order_relaxed)) < count;) {
        body(context, i);
        if (pause != nullptr && pause(context)) {
            stopped = true;
            share.stop.store(true, std::memory_order_relaxed);
        }
    }
    std::unique_lock<std::mutex> hold(p.lock);
    while (share.helping > 0) {
        if (pause == nullptr) {
            share.helpers_done.wait(hold, [&] { return share.helping == 0; });
            break;
        }
        if (share.helpers_done.wait_for(hold, std::chrono::microseconds(200), [&] { return share.helping == 0; }))
            break;
        if (!stopped) {
            hold.unlock();
            stopped = pause(context);
            if (stopped) share.stop.store(true, std::memory_order_relaxed);
            hold.lock();
        }
    }
    return !stopped;
}

bool role_start(Role& role, void (*run)(void*), void* argument) {
    Pool& p = pool();
    bool fresh;
    PoolThread* t;
    {
        std::lock_guard<std::mutex> hold(p.lock);
        t = take_thread(p, fresh);
        if (t == nullptr) return false;
        t->run = run;
        t->argument = argument;
        role.thread = t;
        role.turn = ++t->turns_begun;
        if (!fresh) {
            t->wake.notify_one();
            return true;
        }
    }
    if (start_thread(p, t)) return true;
    std::lock_guard<std::mutex> hold(p.lock);
    forget_thread(p, t);
    role = Role{};
    return false;
}

void role_join(Role& role) {
    if (role.thread == nullptr) return;
    PoolThread& t = *role.thread;
    std::unique_lock<std::mutex> hold(pool().lock);
    t.role_done.wait(hold, [&] { return t.turns_done >= role.turn; });
    role = Role{};
}

void role_release(Role& role) { role = Role{}; }

int64_t pool_threads_made() { return pool().made.load(std::memory_order_relaxed); }

std::vector<int> pool_idle_threads() {
    Pool& p = pool();
    std::lock_guard<std::mutex> hold(p.lock);
    std::vector<int> ids;
    for (const PoolThread* t : p.idle) ids.push_back(t->kernel_id);
    return ids;
}
