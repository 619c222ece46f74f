// Zeilgrad's work on a benchmark page (tools/make_page; $ZG_BENCH_PAGE, else
// bench-data/page.bmp), shared by the benchmark programs: the render core in memory, a load,
// a render from file to file, and what bounds them (the page read once; read and written).
#pragma once

#include "image/render/render_rows.h"

#include <cstdint>
#include <string>
#include <vector>

// The rotation, tilt and calibration of the render benchmarks.
extern const char* const BENCH_ANNOTATION;
constexpr double BENCH_ROTATION = 1.25, BENCH_TILT = -0.5, BENCH_CALIBRATION = -0.35;

std::string page_path();
// The page's name with the annotation before its extension.
std::string annotated_path();
int64_t size_of(const std::string& path);

// A full-HD work area with a caption and a dialog frame, as on a common desktop.
void set_up_display();

// The page in memory and the renderer's start and steps for it, as render_file sets them up.
struct Page {
    std::vector<uint8_t> bytes;
    RowJob job;
    int64_t stride = 0;
};
Page& page();

// Every row of the page into out (stride * height bytes) on this thread: four rows side by
// side, as a worker takes them, the row starts summed in order.
void render_core_one_thread(std::vector<uint8_t>& out);
// Every row computed by the render's workers and handed over in file order, unwritten.
void render_core_workers();

// load_preview of the page, its images released again.
void load_once();
// render_file of the page under its annotated name; the page gets its plain name back.
void render_once();
// Removes the output of render_once.
void remove_render_output();

// The page read once, a stored row per read as the loader reads it.
void read_once();
// The page read and as many bytes written to a new file, a mebibyte at a time: the least a
// render from file to file has to do.
void read_and_write_once();
void remove_scratch();
