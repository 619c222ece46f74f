// The format of a file by its first bytes, and what every format shares.
#include "picture.h"

#include "../../platform/win32.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Looks at a file's first bytes to pick one of the format readers, and picks the writer by the
// picture's format. Readers draw bytes from a PictureSource, straight or through a SourceStream,
// and writers send theirs to a PictureSink; both remember a failure, so it can be reported after
// the codec returns. A decode that ends in anything but READ leaves the picture empty. Plain
// 24-bit BMP rows skip the decode and are handed out where they lie. The limits are shared by the
// process, the progress belongs to a thread.
static PictureLimits limits;

PictureLimits& picture_limits() { return limits; }

// The progress the decode on this thread reports to; null on the window thread.
static thread_local PictureProgress* picture_progress = nullptr;

// Only the pointer is kept, so the progress must outlive the work or be unbound first.
void bind_picture_progress(PictureProgress* progress) { picture_progress = progress; }

// Each length test comes before the bytes it covers, so short or empty content falls through to
// NONE. "P6" is PNM, while "P7" is NONE.
PictureFormat picture_format(const uint8_t* b, size_t size) {
    if (size >= 2 && b[0] == 'B' && b[1] == 'M') return PictureFormat::BMP;
    if (size >= 8 && memcmp(b, "\x89PNG\r\n\x1A\n", 8) == 0) return PictureFormat::PNG;
    if (size >= 4 && (memcmp(b, "II*\0", 4) == 0 || memcmp(b, "MM\0*", 4) == 0)) return PictureFormat::TIFF;
    if (size >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return PictureFormat::JPEG;
    if (size >= 2 && b[0] == 'P' && b[1] >= '1' && b[1] <= '6') return PictureFormat::PNM;
    return PictureFormat::NONE;
}

PictureRead read_picture(const uint8_t* bytes, size_t size, Picture& picture, char* message, size_t message_size) {
    PictureSource source;
    use_memory_source(source, bytes, size);
    return read_picture(source, picture, message, message_size);
}

namespace {

// A BMP to decode is read from its whole content.
PictureRead read_bmp_source(const PictureSource& source, Picture& picture, char* message, size_t message_size) {
    if (source.bytes != nullptr) return read_bmp(source.bytes, (size_t)source.size, picture, message, message_size);
    // The limit on decoded bytes bounds the file's own bytes here too. One byte is asked for when
    // the size is 0, since malloc(0) may give null, which is taken as a refusal below.
    uint8_t* const bytes = source.size <= (uint64_t)picture_limits().picture_byte_limit
                               ? (uint8_t*)malloc(source.size > 0 ? (size_t)source.size : 1)
                               : nullptr;
    if (bytes == nullptr) {
        snprintf(message, message_size, "cannot be read whole: too large");
        return PictureRead::FAILED;
    }
    PictureRead result = PictureRead::FAILED;
    // A failed read writes no message here: it is recorded in source.failure, from which
    // checked_source_read makes the message.
    if (source.read(0, bytes, (size_t)source.size))
        result = read_bmp(bytes, (size_t)source.size, picture, message, message_size);
    free(bytes);
    return result;
}

}  // namespace

PictureRead read_picture(const PictureSource& source, Picture& picture, char* message, size_t message_size) {
    release_picture(picture);
    PictureRead result = PictureRead::FAILED;
    uint8_t head[8];
    // PictureSource::read refuses a range that passes the end, so a 3-byte file is asked for 3
    // bytes, not 8.
    const size_t known = source.size < sizeof head ? (size_t)source.size : sizeof head;
    // When this read fails the switch takes the NONE case, and its message is then replaced by
    // checked_source_read with the system's.
    const bool have_head = source.read(0, head, known);
    switch (have_head ? picture_format(head, known) : PictureFormat::NONE) {
    case PictureFormat::BMP: result = read_bmp_source(source, picture, message, message_size); break;
    case PictureFormat::PNG: result = read_png(source, picture, message, message_size); break;
    case PictureFormat::TIFF: result = read_tiff(source, picture, message, message_size); break;
    case PictureFormat::JPEG: result = read_jpeg(source, picture, message, message_size); break;
    case PictureFormat::PNM: result = read_pnm(source, picture, message, message_size); break;
    case PictureFormat::NONE:
        snprintf(message, message_size, "not a picture of a known format (BMP, PNG, TIFF, JPEG, PNM)");
        break;
    }
    // Asked even after READ: a decoder may have made a picture of bytes that came from a file
    // changing under it.
    result = checked_source_read(source, result, message, message_size);
    if (result != PictureRead::READ) {
        // A render reading published rows lets go of them before they are freed.
        if (picture_progress != nullptr) {
            // Set before readers is polled: a thread that raises readers first and looks at failed
            // afterwards is then either waited for or sees the failure.
            picture_progress->failed.store(true);
            while (picture_progress->readers.load() > 0) usleep(50);
        }
        release_picture(picture);
    }
    return result;
}

PictureRead checked_source_read(const PictureSource& source, PictureRead result, char* message, size_t message_size) {
    // A stop stays a stop, even when a read failed as well.
    if (result == PictureRead::STOPPED) return result;
    // One that grew is found by its size afterwards.
    struct stat now;
    // The size is compared only when no read has failed, so an earlier system error is not
    // overwritten by -1. A memory source has no descriptor and skips this.
    if (source.failure.load() == 0 && source.file >= 0 &&
        (fstat(source.file, &now) != 0 || (uint64_t)now.st_size != source.size))
        source.failure.store(-1);
    const int failure = source.failure.load();
    if (failure == 0) return result;
    // A positive failure is a system error and is passed on; -1 (changed) has no system error, so
    // 0 is set.
    SetLastError(failure > 0 ? (DWORD)failure : 0);
    if (failure < 0) snprintf(message, message_size, "changed while it was read");
    else snprintf(message, message_size, "cannot be read: %s", strerror(failure));
    return PictureRead::FAILED;
}

// Sets the fields one by one, because the atomic in the record rules out assigning a fresh one. It
// closes nothing: a source that holds an open file must be closed first.
void use_memory_source(PictureSource& source, const uint8_t* bytes, size_t size) {
    source.bytes = bytes;
    source.file = -1;
    source.size = size;
    source.failure.store(0);
}

bool open_picture_source(const char* file_name, PictureSource& source, char* message, size_t message_size) {
    use_memory_source(source, nullptr, 0);
    // Not blocking: the open of a FIFO must not wait for a writer. Only a regular file is read.
    const int file = open(file_name, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat info;
    // errno is taken at once, before close or another call can change it. info is looked at below
    // only when fstat filled it.
    int error = file < 0 ? errno : fstat(file, &info) != 0 ? errno : 0;
    if (error == 0 && S_ISDIR(info.st_mode)) error = EISDIR;
    else if (error == 0 && !S_ISREG(info.st_mode)) error = EINVAL;
    else if (error == 0 && fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK) != 0) error = errno;
    if (error != 0) {
        if (file >= 0) close(file);
        snprintf(message, message_size, "cannot be opened: %s", strerror(error));
        SetLastError((DWORD)error);  // the report says what the system said
        return false;
    }
    SetLastError(0);
    posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
    source.file = file;
    // The size at opening bounds every later read, and checked_source_read compares the file with
    // it at the end.
    source.size = (uint64_t)info.st_size;
    return true;
}

void close_picture_source(PictureSource& source) {
    if (source.file >= 0) close(source.file);
    use_memory_source(source, nullptr, 0);
}

const uint8_t* PictureSource::view(uint64_t at, size_t& count, uint8_t* buffer) const {
    if (at >= size) {
        count = 0;
        return nullptr;
    }
    if (bytes != nullptr) {
        count = (size_t)(size - at);
        return bytes + at;
    }
    // With size 100, at 90 and count 64, count becomes 10, so the exact read below can succeed. A
    // failed read leaves the 10 in count although null is returned.
    if ((uint64_t)count > size - at) count = (size_t)(size - at);
    return read(at, buffer, count) ? buffer : nullptr;
}

bool PictureSource::read(uint64_t at, void* to, size_t count) const {
    // Compared by subtraction, because at + count could wrap for offsets taken from a damaged
    // file; the first test keeps size - at from wrapping.
    if (at > size || count > size - at) return false;
    return read_some(at, to, count) == count;
}

size_t PictureSource::read_some(uint64_t at, void* to, size_t count) const {
    if (at >= size) return 0;
    if ((uint64_t)count > size - at) count = (size_t)(size - at);
    if (bytes != nullptr) {
        memcpy(to, bytes + at, count);
        return count;
    }
    if (limits.before_file_read != nullptr) limits.before_file_read(at);
    size_t done = 0;
    while (done < count) {
        // pread names its offset and leaves the descriptor's own position alone, so threads
        // reading at once don't disturb each other.
        const ssize_t got = pread(file, (uint8_t*)to + done, count - done, (off_t)(at + done));
        if (got < 0 && errno == EINTR) continue;
        // 0 means the file ended before the size it had when opened, which is recorded as -1.
        if (got <= 0) {
            int expected = 0;
            // Exchanged only while still 0, so the first failure stays when several threads fail.
            failure.compare_exchange_strong(expected, got < 0 ? errno : -1);
            break;
        }
        done += (size_t)got;
    }
    return done;
}

// Call it with nothing in hand, since bytes left over are dropped. For a memory source the buffer
// is empty and left goes in as 0, but view then hands over all the remaining content at once.
bool SourceStream::fill() {
    left = buffer.size();
    next = source.view(at, left, buffer.data());
    // view may leave a count beside its null; without this, at would move past bytes that were
    // never read.
    if (next == nullptr) left = 0;
    at += left;
    return left > 0;
}

size_t SourceStream::take(void* to, size_t count) {
    size_t done = 0;
    while (done < count && (left > 0 || fill())) {
        // With 10 bytes in hand and 25 asked for, 10 are copied, fill is called, and the next turn
        // copies up to 15.
        const size_t n = count - done < left ? count - done : left;
        memcpy((uint8_t*)to + done, next, n);
        next += n;
        left -= n;
        done += n;
    }
    return done;
}

// Reads nothing: it only moves the place where the next fill starts.
void SourceStream::skip(uint64_t count) {
    if (count <= left) {
        next += count;
        left -= (size_t)count;
        return;
    }
    // at already lies left bytes beyond next, so only the rest moves it. With at 100 and left 20,
    // skip(50) starts from offset 80 and sets at to 130.
    count -= left;
    left = 0;
    at = count >= source.size - at ? source.size : at + count;  // at never passes the end
}

PictureWrite write_picture(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                           size_t message_size) {
    switch (picture.format) {
    case PictureFormat::BMP: return write_bmp(picture, rows, context, sink, message, message_size);
    case PictureFormat::PNG: return write_png(picture, rows, context, sink, message, message_size);
    case PictureFormat::TIFF: return write_tiff(picture, rows, context, sink, message, message_size);
    case PictureFormat::JPEG: return write_jpeg(picture, rows, context, sink, message, message_size);
    case PictureFormat::PNM: return write_pnm(picture, rows, context, sink, message, message_size);
    case PictureFormat::NONE: break;
    }
    snprintf(message, message_size, "no writer for this picture");
    return PictureWrite::FAILED;
}

PictureWrite write_picture(const Picture& picture, PictureRows rows, void* context, std::vector<uint8_t>& out,
                           char* message, size_t message_size) {
    PictureSink sink = picture_memory_sink(out);
    return write_picture(picture, rows, context, sink, message, message_size);
}

// The first failure sticks: later writes return false without calling put, so error keeps that
// failure's value.
bool PictureSink::write(uint64_t at, const uint8_t* bytes, size_t size) {
    if (failed) return false;
    if (size > 0 && !put(context, at, bytes, size, error)) {
        failed = true;
        return false;
    }
    // end only grows. Rewriting 4 header bytes at offset 2 of 1000 leaves it at 1000, and append
    // goes on from there.
    if (at + size > end) end = at + size;
    return true;
}

namespace {

bool put_memory(void* context, uint64_t at, const uint8_t* bytes, size_t size, uint32_t&) {
    std::vector<uint8_t>& out = *(std::vector<uint8_t>*)context;
    // Growing first fills a gap between the old end and at with zeros.
    if (at + size > out.size()) out.resize((size_t)(at + size));
    memcpy(out.data() + at, bytes, size);
    return true;
}

}  // namespace

// The sink keeps a pointer to out, which must outlive it and stay in place.
PictureSink picture_memory_sink(std::vector<uint8_t>& out) {
    out.clear();
    PictureSink sink;
    sink.put = put_memory;
    sink.context = &out;
    return sink;
}

// The buffer is emptied even when the sink refused the bytes; the sink's failed flag then makes
// later flushes fail too. After a success end() is unchanged, as sink.end grew by what the buffer
// lost.
bool SinkBuffer::flush() {
    const bool ok = sink.append(bytes.data(), bytes.size());
    bytes.clear();
    return ok;
}

PictureWrite sink_failure(const PictureSink& sink, char* message, size_t message_size) {
    snprintf(message, message_size, "cannot be written: %s", strerror((int)sink.error));
    return PictureWrite::FAILED;
}

// The pixels are owned through a bare pointer, so a copied Picture shares them and only one of the
// two may be released.
void release_picture(Picture& picture) {
    free(picture.pixels);
    picture = Picture{};
}

// The reader sets width, height, channels and depth first; stride is computed here, without
// padding between rows.
bool allocate_pixels(Picture& p, char* message, size_t message_size) {
    free(p.pixels);
    // Cleared before the checks, so that a refusal leaves no freed pointer for release_picture to
    // free again.
    p.pixels = nullptr;
    if (p.width < 1 || p.height < 1 || (p.depth != 8 && p.depth != 16) || p.channels < 1 || p.channels > 4) {
        snprintf(message, message_size, "picture of %d x %d pixels cannot be read", (int)p.width, (int)p.height);
        return false;
    }
    p.stride = (int64_t)p.width * p.pixel_bytes();
    // For example, 70000 x 70000 pixels of 8 bytes come to 39.2 billion, beyond the 16 GiB limit
    // at start, and are refused.
    const int64_t bytes = p.stride * p.height;  // both below 2^31 and 8: no overflow
    if (bytes > picture_limits().picture_byte_limit) {
        snprintf(message, message_size, "picture of %d x %d pixels is too large", (int)p.width, (int)p.height);
        return false;
    }
    // Zeroed, so rows a decoder never reaches hold zeros and not old memory.
    p.pixels = (uint8_t*)calloc((size_t)bytes, 1);
    if (p.pixels == nullptr) {
        snprintf(message, message_size, "no memory for a picture of %d x %d pixels", (int)p.width, (int)p.height);
        return false;
    }
    return true;
}

bool picture_pause() {
    if (picture_progress == nullptr) return false;
    if (picture_progress->pause != nullptr) return picture_progress->pause(picture_progress->context);
    return picture_progress->stop.load();
}

void picture_rows_final(int32_t rows) {
    // Call it after the rows are filled: a thread that loads this value from ready also sees the
    // samples written before the store.
    if (picture_progress != nullptr) picture_progress->ready.store(rows);
}

void picture_bgr_row(const Picture& p, int32_t bottom_row, uint8_t* bgr) {
    // In a top-down picture of 10 rows, bottom row 0 is file row 9.
    const int32_t file_row = p.bottom_up ? bottom_row : p.height - 1 - bottom_row;
    const uint8_t* row = p.row(file_row);
    const int n = p.channels;
    // With two channels the second is alpha, so grey takes sample 0 for all three bytes.
    const bool colour = n >= 3;
    if (p.depth == 8) {
        for (int32_t x = 0; x < p.width; ++x, row += n, bgr += 3) {
            bgr[0] = row[colour ? 2 : 0];
            bgr[1] = row[colour ? 1 : 0];
            bgr[2] = row[0];
        }
        return;
    }
    // 16 bits to the nearest 8-bit value.
    const uint16_t* s = (const uint16_t*)row;
    // Adding half the divisor rounds to nearest: 128 gives 0, 129 gives 1, 32768 gives 128 and
    // 65535 gives 255. The largest sum is about 16.7 million, well within 32 bits.
    auto eight = [](uint32_t v) { return (uint8_t)((v * 255 + 32767) / 65535); };
    for (int32_t x = 0; x < p.width; ++x, s += n, bgr += 3) {
        bgr[0] = eight(s[colour ? 2 : 0]);
        bgr[1] = eight(s[colour ? 1 : 0]);
        bgr[2] = eight(s[0]);
    }
}

const uint8_t* PictureRowSource::bgr_row(int32_t bottom_row, uint8_t* bgr) const {
    // bgr is left untouched here, so callers must use the returned pointer. Stored rows are
    // already blue first; picture_bgr_row would swap red and blue.
    if (stored) return picture.pixels + bottom_row * picture.stride;
    picture_bgr_row(picture, bottom_row, bgr);
    return bgr;
}

bool picture_rows_stored(const uint8_t* bytes, size_t size, PictureRowSource& rows) {
    rows = PictureRowSource{};
    return picture_format(bytes, size) == PictureFormat::BMP && bmp_rows_stored(bytes, size, rows);
}

bool use_mapped_rows(PictureRowSource& rows, const uint8_t* file_bytes, uint64_t file_size) {
    if (file_size < rows.stored_end()) return false;
    // rows.mapping is not set, so close_picture_rows won't unmap these bytes: the caller keeps
    // them mapped while the rows are used.
    rows.picture.pixels = const_cast<uint8_t*>(file_bytes + rows.stored_at);
    return true;
}

PictureRead open_picture_rows(const PictureSource& source, PictureRowSource& rows, char* message, size_t message_size) {
    close_picture_rows(rows);
    uint8_t head[STORED_ROWS_HEAD_BYTES];
    const size_t known = source.size < sizeof head ? (size_t)source.size : sizeof head;
    // A failed read of the head also goes to read_picture, which reports it.
    if (!source.read(0, head, known) || !picture_rows_stored(head, known, rows))
        return read_picture(source, rows.picture, message, message_size);
    const uint64_t needed = rows.stored_end();
    // Checked before mapping, so the rows never reach past the size the file had when opened. Ten
    // rows of 16 bytes beginning at 54 need 214 bytes.
    if (source.size < needed) {
        snprintf(message, message_size, "shorter than its rows (%llu of %llu bytes)", (unsigned long long)source.size,
                 (unsigned long long)needed);
        rows = PictureRowSource{};
        return PictureRead::FAILED;
    }
    if (source.bytes != nullptr) {
        rows.picture.pixels = const_cast<uint8_t*>(source.bytes + rows.stored_at);
        return PictureRead::READ;
    }
    // Guarded as the render's view is: a file cut short meanwhile reads as zeros, not SIGBUS.
    void* mapped = needed > (uint64_t)SIZE_MAX ? nullptr : MapDescriptorView(source.file, (size_t)needed);
    if (mapped == nullptr) {
        snprintf(message, message_size, "cannot be mapped: %s",
                 strerror(needed > (uint64_t)SIZE_MAX ? ENOMEM : (int)GetLastError()));
        rows = PictureRowSource{};
        return PictureRead::FAILED;
    }
    madvise(mapped, (size_t)needed, MADV_SEQUENTIAL);
    // The mapping begins at the file's first byte and must be unmapped from there, so it is kept
    // apart from pixels, which point stored_at bytes in.
    rows.mapping = mapped;
    rows.mapped_size = needed;
    rows.picture.pixels = (uint8_t*)mapped + rows.stored_at;
    return PictureRead::READ;
}

// To be asked after the rows were read, as mapped rows don't pass through checked_source_read.
// Rows in memory or decoded have no mapping and give false.
bool picture_rows_cut(const PictureRowSource& rows) {
    return rows.mapping != nullptr && IsBadReadPtr(rows.mapping, (UINT_PTR)rows.mapped_size);
}

void close_picture_rows(PictureRowSource& rows) {
    if (rows.mapping != nullptr) UnmapViewOfFile(rows.mapping);
    // Stored pixels point into a mapping or the caller's memory and must not reach free. The reset
    // below makes a second close do nothing.
    if (!rows.stored) release_picture(rows.picture);
    rows = PictureRowSource{};
}

PictureRead read_picture_file(const char* file_name, Picture& picture, char* message, size_t message_size,
                              PictureFailure* why) {
    release_picture(picture);
    if (why != nullptr) *why = PictureFailure{};
    PictureSource source;
    if (!open_picture_source(file_name, source, message, message_size)) {
        if (why != nullptr) why->error = GetLastError();
        return PictureRead::FAILED;
    }
    const PictureRead result = read_picture(source, picture, message, message_size);
    // Taken before close_picture_source, which sets it back to 0.
    const int failure = source.failure.load();
    // A decoder's own refusal leaves both fields of why empty; only the message then tells the
    // reason.
    if (why != nullptr && result == PictureRead::FAILED) {
        why->error = failure > 0 ? (uint32_t)failure : 0;
        why->changed = failure < 0;
    }
    close_picture_source(source);
    return result;
}

const char* picture_failure_text(const char* file_name, const char* message) {
    // One buffer for all threads; a longer text is cut to fit, still with its ending zero.
    static char text[4096 + 600];
    snprintf(text, sizeof text, "%s: %s", file_name, message);
    return text;
}
