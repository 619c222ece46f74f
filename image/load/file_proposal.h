// The angle proposal of a picture file measured without a window, from the same rows in the
// same order as the review's load gives them, so that both come to the same angles.
#pragma once

#include "../codec/picture.h"
#include "../proposal/proposal.h"

#include <cstddef>
#include <cstdint>

enum class FileMeasure { MEASURED, STOPPED, FAILED };

// Measures the picture in the open regular file `descriptor` (left open) with `workers` threads
// and turns the angles into the review's proposal under the calibration tilt. stop, when not
// null, is asked between rows: true ends the work (STOPPED). FAILED: message says in English
// what is wrong with the file (the reader's words), as the review's report would. A picture
// that had to be decoded is handed to `decoded` when it is not null (for its render), and
// freed otherwise; rows handed out stored (a plain 24-bit BMP) leave `decoded` empty.
FileMeasure measure_picture_file(int descriptor, double calibration_tilt, int workers, bool (*stop)(),
                                 Proposal& proposal, char* message, size_t message_size, Picture* decoded = nullptr);

// The memory a render or measurement of the picture in these first bytes of a file of
// file_size bytes needs at most (its decoded pixels and the work around them), from its header;
// for content whose sizes cannot be read there, a bound from the file's size.
int64_t picture_memory_need(const uint8_t* bytes, size_t size, uint64_t file_size);
