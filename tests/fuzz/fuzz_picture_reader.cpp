// The picture readers (BMP of every kind, PNG, TIFF, JPEG, PNM, told apart by content) on
// arbitrary bytes: every input is either read or refused with a message; nothing may crash,
// leak or read out of bounds. What is read is also turned into the review's 24-bit rows and
// written again in its own kind, as a render does; a JPEG is also decoded scaled. The same
// bytes read as a file (in memory, through a file source) must give the same picture, and a
// file that is shorter or longer than its size at opening must be refused. The rows handed out
// for the load, the render and the measure are the decoded picture's rows.
#include "image/codec/picture.h"
#include "image/shell.h"
#include "tests/fuzz/image_target.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The rows the reader hands out (stored where they lie, or decoded) must be the decoded
// picture's: the same outcome, except that stored rows need no memory for pixels (so a picture
// too large to decode may still be handed out), and the same 24-bit rows.
void check_row_source(const PictureSource& source, const Picture& decoded) {
    PictureRowSource rows;
    char message[512];
    const PictureRead read = open_picture_rows(source, rows, message, sizeof message);
    const bool was_decoded = decoded.pixels != nullptr;
    if (was_decoded && read != PictureRead::READ) abort();
    if (!rows.stored && (read == PictureRead::READ) != was_decoded) abort();
    if (read == PictureRead::READ && was_decoded) {
        if (rows.picture.width != decoded.width || rows.picture.height != decoded.height) abort();
        std::vector<uint8_t> mine(3 * (size_t)decoded.width + 16), theirs(3 * (size_t)decoded.width + 16);
        for (int32_t row = 0; row < decoded.height; row += 1 + decoded.height / 8) {
            const uint8_t* given = rows.bgr_row(row, mine.data());
            picture_bgr_row(decoded, row, theirs.data());
            if (memcmp(given, theirs.data(), 3 * (size_t)decoded.width) != 0) abort();
        }
    }
    close_picture_rows(rows);
    if (rows.picture.pixels != nullptr || rows.mapping != nullptr) abort();
}

const uint8_t* first_rows(void* context, int32_t file_row) {
    const Picture& p = *(const Picture*)context;
    return p.row(file_row);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    image_target::set_up_at_first_input(64 << 20, false);
    shell_state().quit_requested = false;
    Picture picture;
    char message[512];
    if (read_picture(data, size, picture, message, sizeof message) == PictureRead::READ) {
        std::vector<uint8_t> bgr(3 * (size_t)picture.width);
        for (int32_t row = 0; row < picture.height; row += 1 + picture.height / 8)
            picture_bgr_row(picture, row, bgr.data());
        if ((int64_t)picture.width * picture.height <= 1 << 16) {
            std::vector<uint8_t> out;
            write_picture(picture, first_rows, &picture, out, message, sizeof message);
        }
    }
    PictureSource memory;
    use_memory_source(memory, data, size);
    check_row_source(memory, picture);
    // The bytes as a file read in pieces: the same outcome, the same samples.
    const int file = memfd_create("picture", MFD_CLOEXEC);
    if (file >= 0 && write(file, data, size) == (ssize_t)size) {
        PictureSource source;
        source.file = file;
        source.size = size;
        Picture pieces;
        char pieces_message[512];
        const bool read = picture.pixels != nullptr;
        if ((read_picture(source, pieces, pieces_message, sizeof pieces_message) == PictureRead::READ) != read) abort();
        if (read &&
            (pieces.width != picture.width || pieces.height != picture.height || pieces.stride != picture.stride ||
             memcmp(pieces.pixels, picture.pixels, (size_t)(picture.stride * picture.height)) != 0))
            abort();
        release_picture(pieces);
        check_row_source(source, picture);
    }
    // The same file as if it had been cut short, or had grown, after it was opened: the read is
    // refused whatever the decoder made of the bytes it got, and nothing is read beyond them.
    if (file >= 0 && size >= 2) {
        for (const bool cut : {true, false}) {
            PictureSource source;
            source.file = file;
            source.size = cut ? size + size / 2 : size / 2;
            Picture changed;
            char changed_message[512];
            if (read_picture(source, changed, changed_message, sizeof changed_message) != PictureRead::FAILED) abort();
            if (changed.pixels != nullptr) abort();
        }
    }
    if (file >= 0) close(file);
    release_picture(picture);
    // A JPEG also through the scaled decodes of the preview.
    if (picture_format(data, size) == PictureFormat::JPEG)
        for (int eighths : {1, 4}) {
            Picture small;
            read_jpeg_scaled(data, size, eighths, small, message, sizeof message);
            release_picture(small);
        }
    return 0;
}
