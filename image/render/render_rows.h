// The rows of one render, computed ahead by worker threads and handed in file order to the
// window thread or, given a sink, to a writer thread that passes them on batch by batch. The
// workers read the source pixels and write the ring of rows, nothing else: no platform call, no
// value of the program; the writer calls the sink and nothing else. The window thread never
// waits for them for more than the time it names, so it can serve its messages meanwhile.
#pragma once

#include "../workers.h"
#include "render_core.h"

#include <cstdint>

// What the rows are made of: the source, the position of column 0 of row 0, the step per
// column, and the step per row. Row j starts where row j - 1 started plus the row step,
// summed in row order exactly once, so every row starts where a row-by-row loop would.
struct RowJob {
    RenderSource source;
    double start_x, start_y;
    double step_x, step_y;
    double row_step_x, row_step_y;
};

struct RowRing;

// Where a writer thread puts the rows: write is called on that thread for each batch in file
// order, with the batch's bytes (rows one after another) and the row after its last. False
// stops the writing; the sink keeps its own record of why (in context).
struct RowSink {
    bool (*write)(void* context, const uint8_t* bytes, int64_t size, int32_t end);
    void* context;
};

// As many workers (render_workers) as a picture of width x height pixels can keep busy: none
// for a small one, which is done before more threads would have started.
int render_workers_for(int32_t width, int32_t height);

// Starts computing the source.height rows of job, row_bytes each (at least 3 * width; the
// bytes beyond 3 * width are zero), with this many workers (fewer if the system starts fewer).
// Null when the memory cannot be had. source_mapped: the source is a read-only view of a file,
// whose page-table entries may be dropped once no row left needs them (the file's pages stay
// cached); never for memory of the program's own, which that would empty.
RowRing* rows_start(const RowJob& job, int64_t row_bytes, int workers, bool source_mapped = false);
// The same with a writer thread that hands every row to sink (null also when that thread cannot
// be started); without workers, the caller's thread does that in rows_written instead. The
// caller then follows it with rows_written only, never rows_wait or rows_done.
RowRing* rows_start_writing(const RowJob& job, int64_t row_bytes, int workers, bool source_mapped, RowSink sink);

// Of a ring with a writer: the rows handed to the sink so far (all of them once it is done),
// or -1 once the sink has failed. While rows remain to be taken, computes the next few here
// instead of waiting; else waits at most milliseconds for the writing to end. A ring without
// workers has every batch that is whole handed to the sink here too.
int32_t rows_written(RowRing* ring, int milliseconds);
// Holds the writer between batches (waiting for the batch it is handing over, if any) until
// rows_resume, so that the caller can serve the window and, if it is closed, stop the ring with
// nothing handed over after that.
void rows_pause(RowRing* ring);
void rows_resume(RowRing* ring);

// Rows per batch: the rows of a batch lie one after another in memory. Batch b holds rows
// b * rows_batch .. (b + 1) * rows_batch - 1 (the last batch fewer).
int32_t rows_batch(const RowRing* ring);

// Bytes the ring holds its rows in.
int64_t rows_memory(const RowRing* ring);

// Row j once computed, waiting at most milliseconds for it; null if it is not ready by then.
// While rows remain to be taken, the caller computes the next few itself instead of waiting
// (a fraction of a millisecond) and gets null sooner if row j is still not ready after them.
// Rows are asked for in order, and only rows not yet given back with rows_done.
const uint8_t* rows_wait(RowRing* ring, int32_t j, int milliseconds);

// Row j, which rows_wait has already returned and which is not yet given back.
const uint8_t* rows_at(const RowRing* ring, int32_t j);

// The rows before end are written: their memory may take further rows.
void rows_done(RowRing* ring, int32_t end);

// Stops the workers, waits until each has ended (a worker finishes at most its current few
// rows) and frees the ring. Null is ignored.
void rows_stop(RowRing* ring);
