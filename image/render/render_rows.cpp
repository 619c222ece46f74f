// A ring of output rows filled by worker threads. A worker takes the next few rows under the
// lock, together with their start positions (the row starts are summed there, in row order,
// once), computes them without the lock and marks them ready. It takes rows only while their
// slots are free, so the ring bounds the memory whatever the picture's height. The window
// thread, waiting for a row, computes the next few rows itself when they are short. A reader
// thread maps the source's pages ahead of the workers, so that they do not stop at every page
// of a mapped file, all on the one lock of the page tables; of a mapped file it then gives the
// page-table entries of source rows back as soon as no row left to write needs them, so that
// unmapping the source at the end has little left to do. Given a sink, a writer thread takes
// the rows batch by batch in file order and hands them over, so the window thread only waits.
#include "render_rows.h"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace {

constexpr int32_t ROWS_PER_TAKE = 4;    // rows computed side by side
constexpr int32_t GROUPS_PER_TAKE = 4;  // groups of those a worker takes at once, so that
                                        // taking and handing back cost next to nothing
constexpr int32_t MOST_ROWS_PER_TAKE = ROWS_PER_TAKE * GROUPS_PER_TAKE;
// A worker per this many pixels at most: a small picture is done before more threads start.
constexpr int64_t PIXELS_PER_WORKER = 1 << 18;
// The reader maps this much of the source per call; a source smaller than this is left to the
// workers.
constexpr uintptr_t READ_AHEAD_STEP = 2 << 20;
// Source rows given back at a time, in bytes.
constexpr int64_t RELEASE_BYTES = 16 << 20;
#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
constexpr int64_t BATCH_BYTES = 1 << 20;  // about this much per batch
constexpr int32_t LARGEST_BATCH = 64;     // rows
constexpr int32_t BATCHES = 4;            // batches in the ring at least
constexpr int MOST_WORKERS = MOST_MACHINE_WORKERS;
// The window thread computes rows while it waits only up to this many pixels at a time (four
// rows of an A4 page at 1200 dpi), so that it is back at its messages within a fraction of a
// millisecond.
constexpr int64_t HELP_PIXELS = 4 * 10000;

struct RowStart {
    double x, y;
};

}  // namespace

struct RowRing {
    RowJob job;
    int64_t row_bytes = 0;
    int32_t slots = 0;  // rows the ring holds, a whole number of batches
    int32_t batch = 0;
    uint8_t* memory = nullptr;
    // The row each slot holds when ready, else -1: written under the lock, read without it.
    std::atomic<int32_t>* slot_row = nullptr;
    int32_t help_rows = 0;  // rows the window thread computes at a time; 0: none

    std::mutex lock;
    std::condition_variable work_ready;  // for workers: rows to take, or stop
    std::condition_variable row_ready;   // for the window thread, or the writer
    int32_t next_row = 0;                // first row not yet taken
    RowStart next_start{0, 0};           // its start position
    int32_t done = 0;                    // rows before this are written; their slots are free
    int32_t waiting_for = -1;            // the row the window thread (or the writer) waits for
    int32_t waiting_until = -1;          // the writer: and every row after it up to this one
    int32_t idle = 0;                    // workers waiting for room in the ring, not yet woken
    int32_t wakes = 0;                   // wake-ups given to them and not yet taken
    int32_t take_rows = 0;               // rows a worker takes at once
    bool stopping = false;

    Role threads[MOST_WORKERS];
    int thread_count = 0;
    Role reader_thread;
    bool reading = false;
    std::atomic<bool> stop_reading{false};
    bool source_mapped = false;       // the source is a mapped file: its entries may go
    std::condition_variable written;  // for the reader: rows written
    int32_t reader_waits_for = -1;    // rows written that the reader waits for, else -1

    RowSink sink{nullptr, nullptr};
    Role writer_thread;
    bool writing = false;               // a writer thread runs (or ran) for this ring
    bool writing_here = false;          // no workers: rows_written computes and hands them over
    bool writer_ended = false;          // it has handed over every row, failed or stopped
    bool failed = false;                // the sink refused a batch
    std::condition_variable progress;   // for the window thread: the writer ended
    bool paused = false;                // the window thread holds the writer between batches
    bool in_sink = false;               // the writer is handing a batch over
    std::condition_variable sink_idle;  // for the window thread: the batch is handed over
    std::condition_variable resumed;    // for the writer: the pause is over, or stop
};

namespace {

uint8_t* slot_of(RowRing& ring, int32_t row) { return ring.memory + (int64_t)(row % ring.slots) * ring.row_bytes; }

// Under the lock: rows first .. first + count - 1 with their starts, the chain moved on.
int32_t take_rows(RowRing& ring, RowStart* starts, int32_t most) {
    const int32_t height = ring.job.source.height;
    int32_t count = height - ring.next_row;
    if (count > most) count = most;
    const int32_t room = ring.done + ring.slots - ring.next_row;
    if (count > room) count = room;
    for (int32_t r = 0; r < count; ++r) {
        starts[r] = ring.next_start;
        // Source space: the next row's start, by addition only.
        ring.next_start.x += ring.job.row_step_x;
        ring.next_start.y += ring.job.row_step_y;
    }
    ring.next_row += count;
    return count;
}

void compute_rows(RowRing& ring, int32_t first, const RowStart* starts, int32_t count) {
    if (count == 4) {
        const double xs[4] = {starts[0].x, starts[1].x, starts[2].x, starts[3].x};
        const double ys[4] = {starts[0].y, starts[1].y, starts[2].y, starts[3].y};
        uint8_t* const rows[4] = {slot_of(ring, first), slot_of(ring, first + 1), slot_of(ring, first + 2),
                                  slot_of(ring, first + 3)};
        render_four_rows(ring.job.source, xs, ys, ring.job.step_x, ring.job.step_y, rows);
        return;
    }
    for (int32_t r = 0; r < count; ++r)
        render_row(ring.job.source, starts[r].x, starts[r].y, ring.job.step_x, ring.job.step_y,
                   slot_of(ring, first + r));
}

// Under the lock: marks rows first .. first + count - 1 ready and wakes whoever waits for one;
// the writer, waiting for a batch, only once all its rows are ready.
void mark_ready(RowRing& ring, int32_t first, int32_t count) {
    for (int32_t r = 0; r < count; ++r)
        ring.slot_row[(first + r) % ring.slots].store(first + r, std::memory_order_release);
    if (ring.waiting_for < first || ring.waiting_for >= first + count) return;
    // On to the first row of the batch not ready yet, if any.
    while (ring.waiting_for <= ring.waiting_until &&
           ring.slot_row[ring.waiting_for % ring.slots].load(std::memory_order_relaxed) == ring.waiting_for)
        ++ring.waiting_for;
    if (ring.waiting_for > ring.waiting_until) ring.row_ready.notify_one();
}

// The next rows, as many as the calling thread helps with, computed by it instead of waiting
// (the lock let go meanwhile) and marked ready; false when none were left to take.
bool compute_here(RowRing& ring, std::unique_lock<std::mutex>& hold) {
    RowStart starts[ROWS_PER_TAKE];
    const int32_t first = ring.next_row;
    const int32_t count = ring.help_rows > 0 ? take_rows(ring, starts, ring.help_rows) : 0;
    if (count == 0) return false;
    hold.unlock();
    compute_rows(ring, first, starts, count);
    hold.lock();
    mark_ready(ring, first, count);
    return true;
}

void worker(void* argument) {
    RowRing& ring = *static_cast<RowRing*>(argument);
    RowStart starts[MOST_ROWS_PER_TAKE];
    std::unique_lock<std::mutex> hold(ring.lock);
    for (;;) {
        const auto can_go = [&] {
            return ring.stopping || (ring.next_row < ring.job.source.height && ring.next_row < ring.done + ring.slots);
        };
        if (!can_go()) {
            ++ring.idle;
            ring.work_ready.wait(hold, [&] { return ring.stopping || ring.wakes > 0; });
            if (ring.stopping) break;
            --ring.wakes;  // whoever woke this worker counted it as no longer idle
            continue;
        }
        if (ring.stopping) break;
        const int32_t first = ring.next_row;
        const int32_t count = take_rows(ring, starts, ring.take_rows);
        // Room for another take: the next idle worker is woken here rather than by the writer,
        // whose wake-ups would wait in line with its writes.
        const bool more = ring.idle > 0 && ring.next_row < ring.job.source.height &&
                          ring.done + ring.slots - ring.next_row >= ring.take_rows;
        if (more) {
            --ring.idle;
            ++ring.wakes;
        }
        hold.unlock();
        if (more) ring.work_ready.notify_one();
        for (int32_t r = 0; r < count; r += ROWS_PER_TAKE)
            compute_rows(ring, first + r, starts + r, count - r < ROWS_PER_TAKE ? count - r : ROWS_PER_TAKE);
        hold.lock();
        mark_ready(ring, first, count);
    }
}

// Maps the source's pages in file order, READ_AHEAD_STEP at a time, until all are mapped, the
// render stops, or the system declines (an older kernel, or a file cut short meanwhile: then
// the workers meet what is left as before).
void reader(void* argument) {
    RowRing& ring = *static_cast<RowRing*>(argument);
    const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
    const RenderSource& source = ring.job.source;
    const uintptr_t begin = (uintptr_t)source.pixels & ~(page - 1);
    const uintptr_t end = ((uintptr_t)source.pixels + (uintptr_t)(source.stride * source.height) + page - 1) &
                          ~(page - 1);
    for (uintptr_t at = begin; at < end && !ring.stop_reading.load(std::memory_order_relaxed); at += READ_AHEAD_STEP) {
        const uintptr_t length = end - at < READ_AHEAD_STEP ? end - at : READ_AHEAD_STEP;
        if (madvise((void*)at, length, MADV_POPULATE_READ) != 0) break;
    }
    if (!ring.source_mapped) return;

    // Row j starts at start + j * row step and ends a width of steps on; the rows from j on
    // need no source row below the least of those at j and at the last row (it is linear).
    const int32_t height = source.height;
    const double width_y = source.width * ring.job.step_y;
    const int64_t release_rows = RELEASE_BYTES / (source.stride > 0 ? source.stride : 1) + 1;
    uintptr_t released = begin;
    std::unique_lock<std::mutex> hold(ring.lock);
    while (!ring.stopping && ring.done < height) {
        ring.reader_waits_for = (int32_t)(ring.done + release_rows < height ? ring.done + release_rows : height);
        ring.written.wait(hold, [&] { return ring.stopping || ring.done >= ring.reader_waits_for; });
        ring.reader_waits_for = -1;
        if (ring.stopping || ring.done >= height) break;
        const int32_t first = ring.done;
        hold.unlock();
        double lowest = height;
        for (const int32_t j : {first, height - 1}) {
            const double y = ring.job.start_y + j * ring.job.row_step_y;
            if (y < lowest) lowest = y;
            if (y + width_y < lowest) lowest = y + width_y;
        }
        // Two rows' margin for the interpolation and the rounding of the sums.
        const double free_rows = floor(lowest) - 2;
        if (free_rows > 0) {
            const uintptr_t until = ((uintptr_t)source.pixels + (uintptr_t)(free_rows * source.stride)) & ~(page - 1);
            if (until > released && until <= end) {
                madvise((void*)released, until - released, MADV_DONTNEED);
                released = until;
            }
        }
        hold.lock();
    }
}

// Under the lock: the rows before end are written, their slots free. Returns the idle workers
// to wake for them: one, and only when none is at work (a worker at work takes the room when
// it is done, and wakes the next idle one while room remains), since every wake-up costs the
// one who gives it more than writing a batch.
int32_t give_back(RowRing& ring, int32_t end) {
    ring.done = end;
    if (ring.reader_waits_for >= 0 && end >= ring.reader_waits_for) ring.written.notify_one();
    if (ring.idle == 0 || ring.idle < ring.thread_count) return 0;
    --ring.idle;
    ++ring.wakes;
    return 1;
}

void wake_workers(RowRing& ring, int32_t wake) {
    for (int32_t w = 0; w < wake; ++w) ring.work_ready.notify_one();
}

// Hands the rows to the sink a batch at a time, in file order, each batch once all its rows
// are ready; frees their slots after each.
void writer(void* argument) {
    RowRing& ring = *static_cast<RowRing*>(argument);
    const int32_t height = ring.job.source.height;
    std::unique_lock<std::mutex> hold(ring.lock);
    while (!ring.stopping && ring.done < height) {
        const int32_t first = ring.done;
        const int32_t end = first + ring.batch < height ? first + ring.batch : height;
        for (int32_t r = first; r < end && !ring.stopping; ++r) {
            std::atomic<int32_t>& ready = ring.slot_row[r % ring.slots];
            if (ready.load(std::memory_order_acquire) == r) continue;
            ring.waiting_for = r;
            ring.waiting_until = end - 1;
            ring.row_ready.wait(hold, [&] { return ring.stopping || ready.load(std::memory_order_acquire) == r; });
            ring.waiting_for = -1;
            ring.waiting_until = -1;
        }
        ring.resumed.wait(hold, [&] { return ring.stopping || !ring.paused; });
        if (ring.stopping) break;
        ring.in_sink = true;
        hold.unlock();
        // A batch never wraps: the ring holds a whole number of them.
        const bool handed = ring.sink.write(ring.sink.context, slot_of(ring, first),
                                            (int64_t)(end - first) * ring.row_bytes, end);
        hold.lock();
        ring.in_sink = false;
        if (ring.paused) ring.sink_idle.notify_one();
        if (!handed) {
            ring.failed = true;
            break;
        }
        const int32_t wake = give_back(ring, end);
        hold.unlock();
        wake_workers(ring, wake);
        hold.lock();
    }
    ring.writer_ended = true;
    ring.progress.notify_one();
}

void free_ring(RowRing* ring) {
    free(ring->memory);
    delete[] ring->slot_row;
    delete ring;
}

}  // namespace

int render_workers_for(int32_t width, int32_t height) {
    const int64_t pixels = (int64_t)(width > 0 ? width : 0) * (height > 0 ? height : 0);
    const int workers = render_workers();
    return pixels / PIXELS_PER_WORKER < workers ? (int)(pixels / PIXELS_PER_WORKER) : workers;
}

namespace {

// The ring and its threads, roles of the worker pool: the workers, then the writer when there
// is a sink, and the reader last. A thread the pool still has to make maps its stack while the
// address space is free: mapping one has to wait for each populate of the reader under way (a
// few milliseconds each while the workers fault beside it), which held the start of a render
// back by tens of milliseconds.
RowRing* start_ring(const RowJob& job, int64_t row_bytes, int workers, bool source_mapped, const RowSink* sink) {
    if (workers < 0) workers = 0;
    if (workers > MOST_WORKERS) workers = MOST_WORKERS;
    RowRing* ring = new (std::nothrow) RowRing;
    if (ring == nullptr) return nullptr;
    ring->job = job;
    ring->row_bytes = row_bytes;
    ring->next_start = RowStart{job.start_x, job.start_y};
    ring->source_mapped = source_mapped;

    const int32_t height = job.source.height > 0 ? job.source.height : 0;
    ring->take_rows = workers > 0 ? MOST_ROWS_PER_TAKE : ROWS_PER_TAKE;
    int64_t batch = BATCH_BYTES / (row_bytes > 0 ? row_bytes : 1);
    if (batch > LARGEST_BATCH) batch = LARGEST_BATCH;
    if (batch < 1) batch = 1;
    // Room for every worker to be two takes ahead, and for the batch being written.
    int64_t slots = batch * BATCHES;
    const int64_t ahead = 2 * (int64_t)ring->take_rows * workers + batch;
    if (slots < ahead) slots = (ahead + batch - 1) / batch * batch;
    if (slots > height) slots = ((int64_t)height + batch - 1) / batch * batch;
    if (slots < batch) slots = batch;
    ring->batch = (int32_t)batch;
    ring->slots = (int32_t)slots;
    ring->memory = (uint8_t*)calloc((size_t)slots, (size_t)row_bytes);
    ring->slot_row = new (std::nothrow) std::atomic<int32_t>[(size_t)slots];
    if (ring->memory == nullptr || ring->slot_row == nullptr) {
        free_ring(ring);
        return nullptr;
    }
    for (int64_t s = 0; s < slots; ++s) ring->slot_row[s].store(-1, std::memory_order_relaxed);
    for (int w = 0; w < workers; ++w) {
        if (!role_start(ring->threads[ring->thread_count], worker, ring)) break;
        ++ring->thread_count;
    }
    // Without workers (none asked for, or none the system would start) every row is computed
    // here, however wide.
    const int64_t width = job.source.width > 1 ? job.source.width : 1;
    int64_t help = HELP_PIXELS / width;
    if (help > ROWS_PER_TAKE) help = ROWS_PER_TAKE;
    if (help < 1) help = ring->thread_count == 0 ? 1 : 0;
    ring->help_rows = (int32_t)help;
    if (sink != nullptr) {
        ring->sink = *sink;
        // Without workers a thread more would only take turns with the caller's.
        ring->writing_here = ring->thread_count == 0;
        if (!ring->writing_here) {
            ring->writing = role_start(ring->writer_thread, writer, ring);
            if (!ring->writing) {
                // No thread for the writer: the caller, who then computes the rows in order,
                // does all of it, as when the system starts no worker.
                rows_stop(ring);
                return start_ring(job, row_bytes, 0, source_mapped, sink);
            }
        }
    }
    if (workers > 0 && (int64_t)height * job.source.stride > (int64_t)READ_AHEAD_STEP)
        ring->reading = role_start(ring->reader_thread, reader, ring);
    return ring;
}

}  // namespace

RowRing* rows_start(const RowJob& job, int64_t row_bytes, int workers, bool source_mapped) {
    return start_ring(job, row_bytes, workers, source_mapped, nullptr);
}

int32_t rows_batch(const RowRing* ring) { return ring->batch; }

int64_t rows_memory(const RowRing* ring) { return (int64_t)ring->slots * ring->row_bytes; }

const uint8_t* rows_wait(RowRing* ring, int32_t j, int milliseconds) {
    uint8_t* const slot = slot_of(*ring, j);
    std::atomic<int32_t>& ready = ring->slot_row[j % ring->slots];
    if (ready.load(std::memory_order_acquire) == j) return slot;
    std::unique_lock<std::mutex> hold(ring->lock);
    if (ready.load(std::memory_order_acquire) == j) return slot;
    // Rather than wait, compute the next rows here while there are any to take.
    if (compute_here(*ring, hold)) {
        // Back to the caller between rows computed here, ready or not, to serve its messages.
        return ready.load(std::memory_order_acquire) == j ? slot : nullptr;
    }
    if (ring->thread_count == 0) return nullptr;  // nothing to take: j is not the next row
    ring->waiting_for = j;
    const bool done = ring->row_ready.wait_for(hold, std::chrono::milliseconds(milliseconds),
                                               [&] { return ready.load(std::memory_order_acquire) == j; });
    ring->waiting_for = -1;
    return done ? slot : nullptr;
}

const uint8_t* rows_at(const RowRing* ring, int32_t j) {
    return ring->memory + (int64_t)(j % ring->slots) * ring->row_bytes;
}

void rows_done(RowRing* ring, int32_t end) {
    int32_t wake;
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        wake = give_back(*ring, end);
    }
    wake_workers(*ring, wake);
}

RowRing* rows_start_writing(const RowJob& job, int64_t row_bytes, int workers, bool source_mapped, RowSink sink) {
    return start_ring(job, row_bytes, workers, source_mapped, &sink);
}

void rows_pause(RowRing* ring) {
    std::unique_lock<std::mutex> hold(ring->lock);
    ring->paused = true;
    ring->sink_idle.wait(hold, [&] { return !ring->in_sink; });
}

void rows_resume(RowRing* ring) {
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        ring->paused = false;
    }
    ring->resumed.notify_one();
}

int32_t rows_written(RowRing* ring, int milliseconds) {
    std::unique_lock<std::mutex> hold(ring->lock);
    if (ring->writing_here) {
        // The next few rows computed here, then every batch that is whole handed over.
        const int32_t height = ring->job.source.height;
        if (ring->failed) return -1;
        RowStart starts[ROWS_PER_TAKE];
        const int32_t first = ring->next_row;
        const int32_t count = take_rows(*ring, starts, ring->help_rows);
        hold.unlock();
        compute_rows(*ring, first, starts, count);
        for (int32_t r = 0; r < count; ++r)
            ring->slot_row[(first + r) % ring->slots].store(first + r, std::memory_order_release);
        while (ring->done < height) {
            const int32_t end = ring->done + ring->batch < height ? ring->done + ring->batch : height;
            if (ring->next_row < end) break;  // rows are computed in order here
            if (!ring->sink.write(ring->sink.context, slot_of(*ring, ring->done),
                                  (int64_t)(end - ring->done) * ring->row_bytes, end)) {
                hold.lock();
                ring->failed = true;
                return -1;
            }
            hold.lock();
            give_back(*ring, end);
            hold.unlock();
        }
        return ring->done;
    }
    if (ring->failed || ring->writer_ended) return ring->failed ? -1 : ring->done;
    // Rather than wait, compute the next rows here while there are any to take.
    if (compute_here(*ring, hold)) {
        return ring->failed ? -1 : ring->done;
    }
    ring->progress.wait_for(hold, std::chrono::milliseconds(milliseconds),
                            [&] { return ring->failed || ring->writer_ended; });
    return ring->failed ? -1 : ring->done;
}

void rows_stop(RowRing* ring) {
    if (ring == nullptr) return;
    {
        std::lock_guard<std::mutex> hold(ring->lock);
        ring->stopping = true;
    }
    ring->work_ready.notify_all();
    ring->written.notify_all();
    ring->row_ready.notify_all();
    ring->resumed.notify_all();
    ring->stop_reading.store(true, std::memory_order_relaxed);
    for (int w = 0; w < ring->thread_count; ++w) role_join(ring->threads[w]);
    if (ring->reading) role_join(ring->reader_thread);
    if (ring->writing) role_join(ring->writer_thread);
    free_ring(ring);
}
