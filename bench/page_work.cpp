/*
 * Gives benchmark programs one page to work on, as rows in memory or as a file on disk. The
 * in-memory renders share the bytes and row job that page() loads on first use, and differ in
 * whether this thread or the ring's workers compute the rows. The file functions go by path
 * instead, and render_once moves the page to another name, so anything that opens page_path()
 * depends on the name being back.
 */
#include "page_work.h"

#include "image/load/preview.h"
#include "image/render/render.h"
#include "image/render/render_core.h"
#include "image/shell.h"
#include "platform/headless.h"
#include "text/string.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Spells out BENCH_ROTATION and BENCH_TILT as text, so a change to either constant has to be made
// here too.
const char* const BENCH_ANNOTATION = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";

std::string page_path() {
    const char* path = getenv("ZG_BENCH_PAGE");
    return path != nullptr ? path : "bench-data/page.bmp";
}

std::string annotated_path() {
    std::string page = page_path();
    // Cuts exactly four characters, so the path must end in an extension as long as .bmp.
    return page.substr(0, page.size() - 4) + BENCH_ANNOTATION + ".bmp";
}

namespace {
std::string scratch_path() { return page_path() + ".copy"; }
}  // namespace

int64_t size_of(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

void set_up_display() {
    headless::use();
    headless::reset();
    headless::set_work_area(RECT{0, 0, 1920, 1040});
    headless::set_metrics(23, 3, 3);
}

Page& page() {
    static Page p;
    // Non-empty bytes mark the page as loaded; p.job points into them, so they must not be resized
    // afterwards.
    if (!p.bytes.empty()) return p;
    FILE* f = fopen(page_path().c_str(), "rb");
    if (f == nullptr) exit(1);
    p.bytes.resize((size_t)size_of(page_path()));
    if (fread(p.bytes.data(), 1, p.bytes.size(), f) != p.bytes.size()) exit(1);
    fclose(f);
    int32_t w, h;
    memcpy(&w, &p.bytes[18], 4);
    memcpy(&h, &p.bytes[22], 4);
    // Stored BMP rows are padded to a multiple of four bytes: width 5 gives 15, and (15 + 3) & ~3
    // is 16.
    p.stride = (3 * (int64_t)w + 3) & ~(int64_t)3;
    p.job = row_job(RenderSource{p.bytes.data() + 54, w, h, p.stride}, BENCH_ROTATION, BENCH_TILT, BENCH_CALIBRATION);
    return p;
}

void render_core_one_thread(std::vector<uint8_t>& out) {
    Page& p = page();
    out.resize((size_t)(p.stride * p.job.source.height));
    double x = p.job.start_x, y = p.job.start_y;
    for (int32_t j = 0; j < p.job.source.height; j += 4) {
        double xs[4], ys[4];
        uint8_t* rows[4];
        // The last group may be short: height 10 gives groups of 4, 4 and 2, and the last two rows
        // go through render_row.
        const int32_t count = p.job.source.height - j < 4 ? p.job.source.height - j : 4;
        for (int32_t r = 0; r < count; ++r) {
            xs[r] = x;
            ys[r] = y;
            rows[r] = out.data() + (j + r) * p.stride;
            x += p.job.row_step_x;
            y += p.job.row_step_y;
        }
        if (count == 4) {
            render_four_rows(p.job.source, xs, ys, p.job.step_x, p.job.step_y, rows);
        } else {
            for (int32_t r = 0; r < count; ++r)
                render_row(p.job.source, xs[r], ys[r], p.job.step_x, p.job.step_y, rows[r]);
        }
    }
}

void render_core_workers() {
    Page& p = page();
    RowRing* ring = rows_start(p.job, p.stride, render_workers());
    const int32_t batch = rows_batch(ring);
    for (int32_t j = 0; j < p.job.source.height; ++j) {
        while (rows_wait(ring, j, 1) == nullptr) {
        }
        // Rows are handed back a batch at a time, and the last row closes an incomplete batch:
        // with batch 4 and height 10, after 4, 8 and 10 rows.
        if ((j + 1) % batch == 0 || j + 1 == p.job.source.height) rows_done(ring, j + 1);
    }
    rows_stop(ring);
}

void load_once() {
    load_preview(page_path().c_str(), BENCH_CALIBRATION);
    release_preview(preview_state().loading_preview);
}

void render_once() {
    const std::string annotated = annotated_path();
    if (rename(page_path().c_str(), annotated.c_str()) != 0) {
        perror(annotated.c_str());
        exit(1);
    }
    // Only the path and the calibration are passed, so rotation and tilt travel in the name.
    render_file(String::format("%s", annotated.c_str()), BENCH_CALIBRATION);
}

void remove_render_output() {
    const std::string page = page_path();
    unlink((page.substr(0, page.size() - 4) + " (gedreht).bmp").c_str());
}

void read_once() {
    // The first call to page() loads the whole file, so call it beforehand if that should not
    // count here.
    std::vector<uint8_t> row((size_t)page().stride);
    const int fd = open(page_path().c_str(), O_RDONLY);
    while (read(fd, row.data(), row.size()) > 0) {
    }
    close(fd);
}

void read_and_write_once() {
    std::vector<uint8_t> block(1 << 20);
    const int in = open(page_path().c_str(), O_RDONLY);
    const int out = open(scratch_path().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ssize_t got;
    while ((got = read(in, block.data(), block.size())) > 0)
        if (write(out, block.data(), (size_t)got) != got) exit(1);
    close(out);
    close(in);
}

void remove_scratch() { unlink(scratch_path().c_str()); }
