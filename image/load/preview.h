// Reading an uncompressed 24-bit BMP in one pass into the two one-directional reductions
// the review view needs, with the preview, strip and window sizes.
#pragma once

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

// The load's work: the picture the loader fills, owning its images (the review takes it over);
// the strip size of the layout; and whether a load is under way.
struct PreviewState {
    PreviewImage loading_preview;
    int32_t strip_size;
    bool loading_in_progress;
    // Set by the review: a file that cannot be read as a picture (missing, unreadable, no
    // picture, damaged, cut short, too large) ends its load without a picture and with
    // load_problem saying why, instead of in the failure report, which stays for faults of the
    // program. load_problem is empty after a load that gave a picture or was stopped.
    bool unreadable_files_refused;
    char load_problem[1024];
};

// The one preview state of the process, all empty at start.
PreviewState& preview_state();

// Reads the file into loading_preview; closing the window (quit_requested) before a row
// abandons the load and leaves loading_preview empty. Any other failure ends the process.
// A JPEG whose preview is at most half its size is decoded scaled (a half, a quarter or an
// eighth of its sizes) for a provisional preview without a proposal, in a fraction of the time
// of its whole decode; a failure of that decode ends the process as any other. (A picture
// loaded ahead while another is under review is loaded whole: load_full_preview.)
// calibration_tilt: the scanner's (degrees), for the proposal's angles.
void load_preview(const char* file_name, double calibration_tilt);

// Whether the last load ended without a picture because its file could not be read (only with
// unreadable_files_refused); load_problem then holds the sentence.
bool load_refused();

// load_preview from the full-resolution pixels, never provisional.
void load_full_preview(const char* file_name, double calibration_tilt);

// Begins measuring the angle proposal of a picture whose reader hands its rows out stored (a
// plain 24-bit BMP) on threads before it is loaded (the first picture of a start, while its
// window is made): a load of the same name that still opens the same, unchanged file takes it
// over; any other load drops it. Any other file, or one that cannot be opened, is left to its
// load.
void propose_ahead(const char* file_name);

// Stops a proposal begun ahead that no load took over (also done at exit).
void drop_proposal_ahead();

// The layout of a preview of a picture of width x height: the picture's, preview's and
// window's sizes in image (the reductions untouched); strip_size set.
void lay_out_preview(PreviewImage& image, int32_t width, int32_t height);

// Frees both images of a record and zeroes it.
void release_preview(PreviewImage& image);

// For tests and fuzzers whose failure hook resumes after a failed check inside a load:
// closes the file, frees the load's memory and loading_preview, clears loading_in_progress.
void abandon_interrupted_load();
