// The proposal of a picture file without a window, from its rows as its reader hands them out
// (PictureRowSource): stored rows where they lie in the file's mapping, as the review's feed
// reads them from the file, any other picture's decoded rows as 24-bit BMP rows, as the review's
// load hands them on.
#include "file_proposal.h"

#include "../codec/picture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Rows between two questions whether to stop: well under a millisecond of work.
constexpr int32_t ROWS_PER_CHECK = 64;
// What a measurement or render holds beside a picture's pixels: row rings, band buffers, the
// coders' own buffers.
constexpr int64_t WORK_BYTES = (int64_t)64 << 20;

uint32_t big32(const uint8_t* p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint32_t little32(const uint8_t* p) { return (uint32_t)p[3] << 24 | (uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]; }
uint16_t tiff16(const uint8_t* p, bool big) {
    return big ? (uint16_t)(p[0] << 8 | p[1]) : (uint16_t)(p[1] << 8 | p[0]);
}
uint32_t tiff32(const uint8_t* p, bool big) { return big ? big32(p) : little32(p); }

bool should_stop(bool (*stop)()) { return stop != nullptr && stop(); }

// Waits for the search at the end, asking stop in between; false when stopped.
bool wait_for_angles(ProposalJob* job, bool (*stop)()) {
    while (!proposal_wait(job, 20))
        if (should_stop(stop)) return false;
    return true;
}

FileMeasure finish(ProposalJob* job, double calibration_tilt, bool (*stop)(), Proposal& proposal) {
    if (job == nullptr) {
        proposal = Proposal{};
        proposal.doubt = "kein Speicher f\xC3\xBCr die Messung";
        return FileMeasure::MEASURED;
    }
    if (!wait_for_angles(job, stop)) {
        proposal_stop(job);
        return FileMeasure::STOPPED;
    }
    proposal = proposal_for(proposal_angles(job), calibration_tilt);
    proposal_stop(job);
    return FileMeasure::MEASURED;
}

}  // namespace

FileMeasure measure_picture_file(int descriptor, double calibration_tilt, int workers, bool (*stop)(),
                                 Proposal& proposal, char* message, size_t message_size, Picture* decoded) {
    proposal = Proposal{};
    message[0] = 0;
    struct stat info;
    if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
        snprintf(message, message_size, "cannot be read: %s", strerror(errno != 0 ? errno : EINVAL));
        return FileMeasure::FAILED;
    }
    // A file that cannot be read at all says so in the system's words.
    uint8_t head[64];
    if (pread(descriptor, head, sizeof head, 0) < 0) {
        snprintf(message, message_size, "cannot be read: %s", strerror(errno));
        return FileMeasure::FAILED;
    }
    PictureSource source;
    source.file = descriptor;
    source.size = (uint64_t)info.st_size;
    // Stored rows are taken where they lie in the file's mapping; any other picture's decode asks
    // stop at its pauses.
    PictureProgress progress;
    progress.pause = [](void* context) { return should_stop((bool (*)())context); };
    progress.context = (void*)stop;
    bind_picture_progress(&progress);
    PictureRowSource rows;
    const PictureRead read = open_picture_rows(source, rows, message, message_size);
    bind_picture_progress(nullptr);
    if (read == PictureRead::STOPPED) return FileMeasure::STOPPED;
    if (read == PictureRead::FAILED) return FileMeasure::FAILED;
    const Picture& picture = rows.picture;
    std::vector<uint8_t> row(rows.stored ? 0 : 3 * (size_t)picture.width + 16);
    ProposalJob* job = proposal_start(picture.width, picture.height, 3, workers);
    bool stopped = false;
    for (int32_t r = 0; job != nullptr && r < picture.height && !stopped; ++r) {
        if (r % ROWS_PER_CHECK == 0 && should_stop(stop)) {
            stopped = true;
            break;
        }
        proposal_add_row(job, rows.bgr_row(r, row.data()));
    }
    if (!stopped && picture_rows_cut(rows)) {
        snprintf(message, message_size, "cut short while it was read");
        close_picture_rows(rows);
        proposal_stop(job);
        return FileMeasure::FAILED;
    }
    if (decoded != nullptr && !stopped && !rows.stored) {
        release_picture(*decoded);
        *decoded = rows.picture;
        rows.picture = Picture{};
    }
    close_picture_rows(rows);
    if (stopped) {
        proposal_stop(job);
        return FileMeasure::STOPPED;
    }
    return finish(job, calibration_tilt, stop, proposal);
}

int64_t picture_memory_need(const uint8_t* bytes, size_t size, uint64_t file_size) {
    int64_t pixels = -1, bytes_per_pixel = 4;
    PictureRowSource stored;
    if (picture_rows_stored(bytes, size, stored)) {
        return WORK_BYTES;  // mapped, never decoded
    } else if (size >= 26 && bytes[0] == 'B' && bytes[1] == 'M') {
        const int32_t height = (int32_t)little32(bytes + 22);
        pixels = (int64_t)(int32_t)little32(bytes + 18) * (height < 0 ? -(int64_t)height : height);
    } else if (size >= 26 && memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0) {
        pixels = (int64_t)big32(bytes + 16) * big32(bytes + 20);
        bytes_per_pixel = 4 * (bytes[24] == 16 ? 2 : 1);
    } else if (size >= 8 && (memcmp(bytes, "II*\0", 4) == 0 || memcmp(bytes, "MM\0*", 4) == 0)) {
        // The first directory's width and length, when it lies among the bytes at hand.
        const bool big = bytes[0] == 'M';
        const uint64_t at = tiff32(bytes + 4, big);
        if (at + 2 <= size) {
            const uint32_t entries = tiff16(bytes + at, big);
            int64_t width = -1, length = -1;
            for (uint32_t i = 0; i < entries && at + 2 + 12 * (uint64_t)(i + 1) <= size; ++i) {
                const uint8_t* entry = bytes + at + 2 + 12 * i;
                const uint16_t tag = tiff16(entry, big), type = tiff16(entry + 2, big);
                const int64_t value = type == 3 ? tiff16(entry + 8, big) : tiff32(entry + 8, big);
                if (tag == 256) width = value;
                if (tag == 257) length = value;
            }
            if (width >= 0 && length >= 0) pixels = width * length;
            bytes_per_pixel = 8;  // up to four channels of 16 bits
        }
    } else if (size >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') {
        long long width = -1, height = -1;
        char text[64] = {};
        memcpy(text, bytes, size < sizeof text - 1 ? size : sizeof text - 1);
        if (sscanf(text + 2, "%lld %lld", &width, &height) == 2 && width >= 0 && height >= 0) pixels = width * height;
        bytes_per_pixel = 6;
    } else {
        int32_t width, height;
        bool turned;
        PictureSource head;
        use_memory_source(head, bytes, size);
        if (jpeg_stored_size(head, width, height, turned)) {
            pixels = (int64_t)width * height;
            bytes_per_pixel = 3;
        }
    }
    if (pixels < 0 || pixels > ((int64_t)1 << 40)) {
        // Unknown sizes: compressed pictures rarely come to more than this.
        const int64_t bound = (int64_t)(file_size < ((uint64_t)1 << 36) ? file_size : ((uint64_t)1 << 36)) * 16;
        return bound + WORK_BYTES;
    }
    return pixels * bytes_per_pixel + WORK_BYTES;
}
