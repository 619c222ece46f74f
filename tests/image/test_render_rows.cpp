// The ring of rows computed ahead: whatever the number of workers, the ring size and the order
// in which rows are given back, every row equals the row a plain row-by-row loop computes, with
// its row start summed row after row; the fill bytes are zero; no worker outlives the ring.
#include "image/render/render_rows.h"
#include "image/workers.h"
#include "image_files.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

int64_t stride_of(int64_t width) { return (3 * width + 3) & ~(int64_t)3; }

struct RingCase {
    const char* name;
    int width, height, workers;
};

class RowRingRows : public ::testing::TestWithParam<RingCase> {};

TEST_P(RowRingRows, EqualTheRowByRowLoop) {
    const RingCase& c = GetParam();
    const int64_t stride = stride_of(c.width);
    std::vector<uint8_t> pixels((size_t)(stride * c.height));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)(i * 131 + i / 7);
    RowJob job;
    job.source = RenderSource{pixels.data(), c.width, c.height, stride};
    // A turn of a few degrees about the centre, with steps that do not sum exactly.
    job.start_x = -0.1 * c.width + 0.3;
    job.start_y = 0.05 * c.height - 0.7;
    job.step_x = 0.9981347;
    job.step_y = 0.0610485;
    job.row_step_x = -0.0610485;
    job.row_step_y = 0.9981347;

    const std::set<std::string> threads_before = image_test::threads_of_this_process();
    RowRing* ring = rows_start(job, stride, c.workers);
    ASSERT_NE(ring, nullptr);
    const int32_t batch = rows_batch(ring);
    ASSERT_GE(batch, 1);

    std::vector<uint8_t> expected((size_t)stride, 0);
    double row_x = job.start_x, row_y = job.start_y;
    int32_t given_back = 0;
    for (int32_t j = 0; j < c.height; ++j) {
        const uint8_t* row = nullptr;
        // Bounded: a row not ready within a minute is a failure, not a hang.
        for (int tries = 0; tries < 60000 && row == nullptr; ++tries) row = rows_wait(ring, j, 1);
        ASSERT_NE(row, nullptr) << "row " << j;
        render_row_portable(job.source, row_x, row_y, job.step_x, job.step_y, expected.data());
        ASSERT_EQ(memcmp(row, expected.data(), (size_t)stride), 0) << "row " << j;
        row_x += job.row_step_x;
        row_y += job.row_step_y;
        if ((j + 1) % batch == 0 || j + 1 == c.height) {
            // A batch lies in one piece: its rows follow each other in memory.
            const uint8_t* first = rows_at(ring, given_back);
            for (int32_t r = given_back; r <= j; ++r) ASSERT_EQ(rows_at(ring, r), first + (r - given_back) * stride);
            given_back = j + 1;
            rows_done(ring, given_back);
        }
    }
    rows_stop(ring);
    EXPECT_EQ(image_test::threads_started_since(threads_before), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, RowRingRows,
                         ::testing::Values(RingCase{"NoWorkers", 50, 300, 0}, RingCase{"OneWorker", 50, 300, 1},
                                           RingCase{"ThreeWorkers", 33, 1001, 3}, RingCase{"Many", 64, 997, 16},
                                           // Rows of more than the batch size: one row per batch.
                                           RingCase{"WideRows", 120000, 9, 4},
                                           // Too wide for the caller to compute rows while
                                           // workers run; without workers it computes one a time.
                                           RingCase{"WideRowsNoWorkers", 50000, 6, 0},
                                           // The caller computes most rows beside one worker.
                                           RingCase{"CallerAndOneWorker", 1500, 200, 1},
                                           RingCase{"FewerRowsThanWorkers", 10, 3, 16}, RingCase{"OneRow", 7, 1, 2}),
                         [](const testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// The rows a writer hands to its sink, as the sink saw them.
struct Handed {
    std::vector<uint8_t> bytes;
    std::vector<int32_t> ends;  // the row after each batch
    int32_t fail_at_call = -1;  // this call (from 0) refuses its batch
    int calls = 0;
};

bool take_batch(void* context, const uint8_t* bytes, int64_t size, int32_t end) {
    Handed& handed = *static_cast<Handed*>(context);
    if (handed.calls++ == handed.fail_at_call) return false;
    handed.bytes.insert(handed.bytes.end(), bytes, bytes + size);
    handed.ends.push_back(end);
    return true;
}

// Polls rows_written as the window thread does until every row is handed over or the sink has
// failed; bounded: a minute without the end is a failure, not a hang.
int32_t written_in_the_end(RowRing* ring, int32_t height) {
    int32_t written = 0;
    for (int tries = 0; tries < 60000 && written >= 0 && written < height; ++tries) written = rows_written(ring, 1);
    return written;
}

void set_turn(RowJob& job, std::vector<uint8_t>& pixels, int width, int height) {
    const int64_t stride = stride_of(width);
    pixels.resize((size_t)(stride * height));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = (uint8_t)(i * 131 + i / 7);
    job.source = RenderSource{pixels.data(), width, height, stride};
    job.start_x = -0.1 * width + 0.3;
    job.start_y = 0.05 * height - 0.7;
    job.step_x = 0.9981347;
    job.step_y = 0.0610485;
    job.row_step_x = -0.0610485;
    job.row_step_y = 0.9981347;
}

class RowRingWriter : public ::testing::TestWithParam<RingCase> {};

// With a writer (or, without workers, the caller) handing the rows over: the sink gets every
// row once, in file order, in batches of at most rows_batch rows, equal to the row-by-row loop.
TEST_P(RowRingWriter, HandsEveryRowOverOnceInFileOrder) {
    const RingCase& c = GetParam();
    const int64_t stride = stride_of(c.width);
    std::vector<uint8_t> pixels;
    RowJob job;
    set_turn(job, pixels, c.width, c.height);
    const std::set<std::string> threads_before = image_test::threads_of_this_process();
    Handed handed;
    RowRing* ring = rows_start_writing(job, stride, c.workers, false, RowSink{take_batch, &handed});
    ASSERT_NE(ring, nullptr);
    const int32_t batch = rows_batch(ring);
    EXPECT_EQ(written_in_the_end(ring, c.height), c.height);
    rows_stop(ring);
    EXPECT_EQ(image_test::threads_started_since(threads_before), 0);

    ASSERT_EQ(handed.bytes.size(), (size_t)(stride * c.height));
    int32_t previous = 0;
    for (const int32_t end : handed.ends) {
        EXPECT_GT(end, previous);
        EXPECT_LE(end - previous, batch);
        previous = end;
    }
    std::vector<uint8_t> expected((size_t)stride, 0);
    double row_x = job.start_x, row_y = job.start_y;
    for (int32_t j = 0; j < c.height; ++j) {
        render_row_portable(job.source, row_x, row_y, job.step_x, job.step_y, expected.data());
        ASSERT_EQ(memcmp(handed.bytes.data() + j * stride, expected.data(), (size_t)stride), 0) << "row " << j;
        row_x += job.row_step_x;
        row_y += job.row_step_y;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RowRingWriter,
                         ::testing::Values(RingCase{"NoWorkers", 50, 300, 0}, RingCase{"OneWorker", 50, 300, 1},
                                           RingCase{"ThreeWorkers", 33, 1001, 3}, RingCase{"Many", 64, 997, 16},
                                           RingCase{"WideRows", 120000, 9, 4},
                                           RingCase{"WideRowsNoWorkers", 50000, 6, 0},
                                           RingCase{"FewerRowsThanWorkers", 10, 3, 16}, RingCase{"OneRow", 7, 1, 2}),
                         [](const testing::TestParamInfo<RingCase>& info) { return std::string(info.param.name); });

// A sink that refuses a batch ends the writing: rows_written says so from then on, the sink is
// not called again, and stopping ends every thread.
TEST(RowRingWriterFails, ARefusedBatchEndsTheWriting) {
    for (const int workers : {0, 3}) {
        std::vector<uint8_t> pixels;
        RowJob job;
        set_turn(job, pixels, 40, 2000);
        const std::set<std::string> threads_before = image_test::threads_of_this_process();
        Handed handed;
        handed.fail_at_call = 2;
        RowRing* ring = rows_start_writing(job, stride_of(40), workers, false, RowSink{take_batch, &handed});
        ASSERT_NE(ring, nullptr);
        EXPECT_EQ(written_in_the_end(ring, 2000), -1) << workers << " workers";
        EXPECT_EQ(rows_written(ring, 1), -1);
        EXPECT_EQ(handed.calls, 3) << workers << " workers";
        EXPECT_EQ(handed.ends.size(), 2u);
        rows_stop(ring);
        EXPECT_EQ(image_test::threads_started_since(threads_before), 0);
    }
}

// While paused, the writer hands nothing over (the window is served then, and a close must find
// nothing written after it); after resuming it goes on to the end. Stopping while paused ends it.
TEST(RowRingWriterPause, NothingIsHandedOverWhilePaused) {
    std::vector<uint8_t> pixels;
    RowJob job;
    set_turn(job, pixels, 300, 3000);
    const std::set<std::string> threads_before = image_test::threads_of_this_process();
    for (const bool finish : {true, false}) {
        Handed handed;
        RowRing* ring = rows_start_writing(job, stride_of(300), 4, false, RowSink{take_batch, &handed});
        ASSERT_NE(ring, nullptr);
        rows_pause(ring);
        const int calls = handed.calls;
        for (int i = 0; i < 20; ++i) rows_written(ring, 1);
        EXPECT_EQ(handed.calls, calls);
        if (finish) {
            rows_resume(ring);
            EXPECT_EQ(written_in_the_end(ring, 3000), 3000);
            EXPECT_EQ(handed.bytes.size(), (size_t)(stride_of(300) * 3000));
        }
        rows_stop(ring);
        if (!finish) {
            EXPECT_EQ(handed.calls, calls);
        }
        EXPECT_EQ(image_test::threads_started_since(threads_before), 0);
    }
}

void* no_work(void*) { return nullptr; }

// Run in a child of its own: the exit status says which step went wrong (0: none). The pool
// is given idle_threads idle threads first; after that the system starts no thread.
[[noreturn]] void render_without_thread_starts(int idle_threads = 0) {
    std::vector<Role> roles((size_t)idle_threads);
    for (Role& role : roles)
        if (!role_start(
                role, [](void*) {}, nullptr))
            _exit(2);
    for (Role& role : roles) role_join(role);
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, (size_t)1 << 50) != 0 ||
        pthread_setattr_default_np(&attributes) != 0)
        _exit(3);
    pthread_t probe;
    if (pthread_create(&probe, nullptr, no_work, nullptr) == 0) _exit(4);
    const int width = 50000, height = 6;
    const int64_t stride = stride_of(width);
    std::vector<uint8_t> pixels;
    RowJob job;
    set_turn(job, pixels, width, height);
    std::vector<uint8_t> expected((size_t)(stride * height), 0);
    double row_x = job.start_x, row_y = job.start_y;
    for (int32_t j = 0; j < height; ++j) {
        render_row_portable(job.source, row_x, row_y, job.step_x, job.step_y, expected.data() + j * stride);
        row_x += job.row_step_x;
        row_y += job.row_step_y;
    }

    Handed handed;
    RowRing* ring = rows_start_writing(job, stride, 2, false, RowSink{take_batch, &handed});
    if (ring == nullptr) _exit(5);
    if (written_in_the_end(ring, height) != height) _exit(6);
    rows_stop(ring);
    if (handed.bytes != expected) _exit(7);

    ring = rows_start(job, stride, 2);
    if (ring == nullptr) _exit(8);
    for (int32_t j = 0; j < height; ++j) {
        const uint8_t* row = nullptr;
        for (int tries = 0; tries < 60000 && row == nullptr; ++tries) row = rows_wait(ring, j, 1);
        if (row == nullptr) _exit(9);
        if (memcmp(row, expected.data() + j * stride, (size_t)stride) != 0) _exit(10);
        rows_done(ring, j + 1);
    }
    rows_stop(ring);
    _exit(0);
}

// The system starts none of the workers asked for (here every thread's stack is larger than the
// address space): rows too wide for the caller to compute beside workers are then computed by
// the caller one at a time all the same, with a writer and without, so a render still ends.
TEST(RowRingNoThreadStarts, TheCallerComputesEveryRow) {
    EXPECT_EXIT(render_without_thread_starts(), testing::ExitedWithCode(0), "");
}

// The pool has a thread left for a worker, and the system starts none for the second worker and
// the writer: the caller then writes, and the render still ends with every row.
TEST(RowRingNoThreadStarts, AWriterThatCannotStartLeavesTheWritingToTheCaller) {
    EXPECT_EXIT(render_without_thread_starts(1), testing::ExitedWithCode(0), "");
}

// Stopped in the middle, with workers waiting for room and others computing: every worker
// ends and nothing is left running.
TEST(RowRingStop, InTheMiddleEndsEveryWorker) {
    const int width = 2000, height = 5000;
    const int64_t stride = stride_of(width);
    std::vector<uint8_t> pixels((size_t)(stride * height), 77);
    RowJob job{RenderSource{pixels.data(), width, height, stride}, 0.5, 0.5, 1, 0.001, -0.001, 1};
    const std::set<std::string> threads_before = image_test::threads_of_this_process();
    for (int after : {0, 1, 100}) {
        RowRing* ring = rows_start(job, stride, 8);
        ASSERT_NE(ring, nullptr);
        for (int32_t j = 0; j < after; ++j) {
            const uint8_t* row = nullptr;
            for (int tries = 0; tries < 60000 && row == nullptr; ++tries) row = rows_wait(ring, j, 1);
            ASSERT_NE(row, nullptr);
        }
        rows_stop(ring);
        EXPECT_EQ(image_test::threads_started_since(threads_before), 0) << "stopped after " << after << " rows";
    }
}

}  // namespace
