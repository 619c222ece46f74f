// How many worker threads the picture work of this machine may start beside the window thread,
// and the one pool of threads that the loader, the proposal, the renderer and the codecs share.
//
// The pool makes its threads lazily, on the first work that needs one (a process that forks,
// as the batch does, holds none until then), keeps them idle for the next load or render, and
// tells the idle ones to end at exit. A thread has the signal mask of the thread that made it
// and the system's default stack, as the threads each place started for itself had. The pool
// knows no program state and makes no platform call.
//
// It serves two kinds of work, because one kind of thread cannot serve both:
//
// - Fork-join compute (parallel_for): items that only compute and wait on nothing. The calling
//   thread takes items too, and waits only for the pool threads that joined in; a helper is
//   asked of an idle thread (or a new one), never queued behind busy ones. So a parallel_for
//   finishes even when every pool thread is busy or when it runs inside another one's item: the
//   caller alone can do all of it. Helpers across the process stay within render_workers().
//
// - Pipeline roles (role_start): a task that waits on others, such as a decode feeding row
//   workers, row workers waiting for room in a ring, a writer draining it, a feed filling the
//   proposal. Each role gets a thread of its own at once (an idle one, else a new one, up to
//   MOST_POOL_THREADS). A fixed set of threads with a queue would deadlock here: with every
//   thread taken by roles that wait (row workers waiting for rows), the role they wait on (the
//   decode) would sit in the queue behind them for ever.
#pragma once

#include <cstdint>
#include <type_traits>
#include <vector>

// No caller starts more workers than this.
constexpr int MOST_MACHINE_WORKERS = 64;

// The pool's threads at most, roles and helpers together.
constexpr int MOST_POOL_THREADS = 512;

// Worker threads for picture work on this machine: one fewer than the processors it may use,
// so that the window thread keeps one; 0 on a single processor (the work done when asked for).
int render_workers();

// Runs body(context, index) once for every index in [0, count), on the calling thread and on
// at most `helpers` pool threads beside it (fewer when the process's helpers would exceed
// render_workers(), or when no thread can be had). Items are taken in index order, one at a
// time. Given a pause, the calling thread asks it before its first item, after each of its
// items and every fifth of a millisecond while it waits for the helpers; once it says true,
// no item is begun any more. Returns true when every item ran, false when the pause stopped it.
bool parallel_for_calls(int64_t count, int helpers, void (*body)(void* context, int64_t index), void* context,
                        bool (*pause)(void* context) = nullptr);

// The same with a callable body(index) and, optionally, a callable pause().
template <class Body>
bool parallel_for(int64_t count, int helpers, Body&& body) {
    using B = std::remove_reference_t<Body>;
    return parallel_for_calls(
        count, helpers, [](void* c, int64_t index) { (*static_cast<B*>(c))(index); }, (void*)&body);
}

template <class Body, class Pause>
bool parallel_for(int64_t count, int helpers, Body&& body, Pause&& pause) {
    struct Both {
        std::remove_reference_t<Body>* body;
        std::remove_reference_t<Pause>* pause;
    } both{&body, &pause};
    return parallel_for_calls(
        count, helpers, [](void* c, int64_t index) { (*static_cast<Both*>(c)->body)(index); }, &both,
        [](void* c) { return (bool)(*static_cast<Both*>(c)->pause)(); });
}

struct PoolThread;

// A pipeline role under way: join it, or release it when nobody will.
struct Role {
    PoolThread* thread = nullptr;  // null: not started, joined or released
    uint64_t turn = 0;             // which of that thread's roles this is
};

// Starts run(argument) on a pool thread of its own. False (the role left empty) when no
// thread can be had, the pool being full, refused by the system or ended at exit: the caller
// then does without, as when a thread cannot be started.
bool role_start(Role& role, void (*run)(void* argument), void* argument);

// Waits until the role's run has returned; a role not started is ignored.
void role_join(Role& role);

// Lets the role end on its own: its thread goes back to the pool when it is done.
void role_release(Role& role);

// Threads the pool has made in this process so far (they are reused, never made again while
// idle ones are left): for the tests and the benchmarks.
int64_t pool_threads_made();

// The kernel's ids (as /proc/self/task lists them) of the pool's threads that are idle now, so
// that a test can tell a worker still at work from one waiting in the pool.
std::vector<int> pool_idle_threads();
