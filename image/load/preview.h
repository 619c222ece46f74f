// Reading an uncompressed 24-bit BMP in one pass into the two one-directional reductions
// the review view needs, with the preview, strip and window sizes.
#pragma once

#include "../proposal/proposal.h"

#include <cstdint>

struct PreviewImage {
    int32_t source_width;
    int32_t source_height;
    int32_t source_stride;
    int32_t preview_width;
    int32_t preview_height;
    int32_t preview_stride;
    int32_t window_width;
    int32_t window_height;
    uint8_t* width_reduced;   // source_height rows of preview_stride bytes, bottom row first
    uint8_t* height_reduced;  // source_width columns of preview_height * 3 bytes
    // Both reductions come from a JPEG decoded scaled, the strips' pixels blurred: they are
    // to be replaced by those of the full-resolution pixels (refine_preview).
    bool provisional;
};

// Frees both images of a record and zeroes it.
void release_preview(PreviewImage& image);

// One caller's record of its loads: what it asks of them, and what the last one gave. Whoever
// loads makes one and keeps it (the review view keeps the review's; a benchmark or a test
// makes its own); nothing of a load outlives it elsewhere. PreviewLoad{} is the record at
// start: empty, the proposal measured, unreadable files in the failure report.
struct PreviewLoad {
    // The picture the loader fills, owning its images (the review takes it over), and its
    // angle proposal (the review takes it over with the picture).
    PreviewImage loading_preview = {};
    Proposal loading_proposal = {};
    // The strip size of the layout, set with the picture's sizes (lay_out_preview).
    int32_t strip_size = 0;
    // A load into this record is under way (keys served meanwhile must not begin another).
    bool loading_in_progress = false;
    // Set by the review: a file that cannot be read as a picture (missing, unreadable, no
    // picture, damaged, cut short, too large) ends its load without a picture and with
    // load_problem saying why, instead of in the failure report, which stays for faults of the
    // program. load_problem is empty after a load that gave a picture or was stopped.
    bool unreadable_files_refused = false;
    // True unless a benchmark clears it to time a load without the proposal: the load then
    // starts no proposal job (not a user setting).
    bool proposal_measured = true;
    char load_problem[1024] = {};

    // Its picture freed.
    ~PreviewLoad() { release_preview(loading_preview); }
};

// The layout of a preview of a picture of width x height: the picture's, preview's and
// window's sizes in load.loading_preview (the reductions untouched); load.strip_size set.
void lay_out_preview(PreviewLoad& load, int32_t width, int32_t height);

// Reads the file into load.loading_preview and its proposal into load.loading_proposal;
// closing the window (quit_requested) before a row abandons the load and leaves
// loading_preview empty. Any other failure ends the process.
// A JPEG whose preview is at most half its size is decoded scaled (a half, a quarter or an
// eighth of its sizes) for a provisional preview without a proposal, in a fraction of the time
// of its whole decode; a failure of that decode ends the process as any other. (A picture
// loaded ahead while another is under review is loaded whole: load_full_preview.)
// calibration_tilt: the scanner's (degrees), for the proposal's angles. One load at a time
// per process: its work under way (file, threads, memory) is the loader's own.
void load_preview(PreviewLoad& load, const char* file_name, double calibration_tilt);

// Whether the last load into load ended without a picture because its file could not be read
// (only with unreadable_files_refused); load_problem then holds the sentence.
bool load_refused(const PreviewLoad& load);

// load_preview from the full-resolution pixels, never provisional.
void load_full_preview(PreviewLoad& load, const char* file_name, double calibration_tilt);

// Begins measuring the angle proposal of a picture whose reader hands its rows out stored (a
// plain 24-bit BMP) on threads before it is loaded (the first picture of a start, while its
// window is made): a load of the same name that still opens the same, unchanged file takes it
// over; any other load drops it. Any other file, or one that cannot be opened, is left to its
// load.
void propose_ahead(const char* file_name);

// Stops a proposal begun ahead that no load took over (also done at exit).
void drop_proposal_ahead();

// For tests and fuzzers whose failure hook resumes after a failed check inside a load:
// closes the file, frees the load's memory and the loading_preview of the record being loaded,
// clears its loading_in_progress. Nothing when no load is under way.
void abandon_interrupted_load();
