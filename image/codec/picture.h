// Pictures of every format the program reads and writes, behind one interface: what the
// picture is (size, channels, depth, resolution, profile, how its file stores it) and its
// decoded rows in file order. BMP is read by our own code; PNG, TIFF and JPEG through
// libpng, libtiff and TurboJPEG; PNM by our own code. The format is told by the content.
// The load, the render and the batch's measure take a picture's rows through one source
// (PictureRowSource): rows a file stores as the program works on them are handed out where they
// lie, without decoding; every other picture's are decoded.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

enum class PictureFormat { NONE, BMP, PNG, TIFF, JPEG, PNM };

// How the file stores the picture, as far as a copy in the same kind needs to know it.
struct PictureKind {
    // BMP: the source's bits per pixel, whether RLE8 is used, whether rows were top-down.
    int bmp_bits = 0;
    bool bmp_rle8 = false;
    // TIFF: the compression and predictor tags, the photometric tag, the JPEG quality.
    int tiff_compression = 1;
    int tiff_predictor = 1;
    int tiff_photometric = 1;
    // JPEG: the estimated quality and the TurboJPEG subsampling; the source's EXIF block
    // (orientation set to 1 in the copy) and where its orientation value lies in it.
    int jpeg_quality = 95;
    int jpeg_subsampling = 0;
    bool jpeg_progressive = false;
    std::vector<uint8_t> jpeg_exif;
    int64_t jpeg_orientation_at = -1;
    // PNM: the magic number's digit (1 to 6) and the largest value.
    int pnm_type = 0;
    int pnm_maxval = 255;
    // PNG: the ICC profile's name.
    std::vector<char> png_profile_name;
};

// A decoded picture. Samples are 8 bits (uint8_t) or 16 bits (native uint16_t) per channel;
// colour is R, G, B in that order, alpha last. Black-and-white pictures (bilevel) are held
// as 8-bit grey of 0 and 255 only. Rows lie in file order, row 0 the first in the file;
// bottom_up says whether that is the picture's bottom row.
struct Picture {
    PictureFormat format = PictureFormat::NONE;
    int32_t width = 0;
    int32_t height = 0;
    int channels = 0;      // 1 grey, 2 grey and alpha, 3 colour, 4 colour and alpha
    int depth = 0;         // bits per sample in memory: 8 or 16
    bool bilevel = false;  // black and white: written with one bit per pixel
    bool bottom_up = false;
    double dpi_x = 0, dpi_y = 0;  // 0: the file does not say
    std::vector<uint8_t> icc;     // the embedded ICC profile, if any
    PictureKind kind;
    uint8_t* pixels = nullptr;  // height rows of stride bytes (malloc)
    int64_t stride = 0;

    int64_t sample_bytes() const { return depth / 8; }
    int64_t pixel_bytes() const { return channels * sample_bytes(); }
    uint8_t* row(int32_t file_row) const { return pixels + file_row * stride; }
};

// The format a file's first bytes show; NONE for any other content.
PictureFormat picture_format(const uint8_t* bytes, size_t size);

enum class PictureRead { READ, STOPPED, FAILED };

// Where a reader takes a picture's bytes from: a block in memory (tests, fuzzers), or an open
// file read in pieces as the decode consumes them, so that the file is never held whole. A file
// source is safe to read from several threads at once.
struct PictureSource {
    const uint8_t* bytes = nullptr;  // a memory source's content
    int file = -1;                   // a file source's descriptor
    uint64_t size = 0;               // the content's size; a file's when it was opened
    // The first read that failed: its system error, or -1 when the file came short of size
    // (it changed while read); 0 while every read has succeeded.
    mutable std::atomic<int> failure{0};

    // The bytes from at on, as many as lie before the end but at most count (a memory source
    // may give more): in memory, or read into buffer (count bytes at least). count is set to how
    // many there are; null when a read fails (failure set) or nothing is left.
    const uint8_t* view(uint64_t at, size_t& count, uint8_t* buffer) const;
    // Exactly count bytes from at into to; false when they are not there or cannot be read.
    bool read(uint64_t at, void* to, size_t count) const;
    // Up to count bytes from at into to, as many as were read: fewer at the end of the content,
    // or when the file came short of its size or a read failed (failure then set).
    size_t read_some(uint64_t at, void* to, size_t count) const;
};

// What a read from source that ended so comes to: FAILED, saying so, when a read of the file
// failed or the file's size changed meanwhile (whatever the decoder made of the bytes it got).
PictureRead checked_source_read(const PictureSource& source, PictureRead result, char* message, size_t message_size);

// A source over bytes in memory.
void use_memory_source(PictureSource& source, const uint8_t* bytes, size_t size);
// A source over the file of that name (a regular file); false (message set) when it cannot be
// opened. Closed with close_picture_source.
bool open_picture_source(const char* file_name, PictureSource& source, char* message, size_t message_size);
void close_picture_source(PictureSource& source);

// A source read from front to back through a buffer of its own: what the decoders that take
// their bytes in order (libpng, libjpeg, PNM) are given.
struct SourceStream {
    const PictureSource& source;
    uint64_t at;  // where the bytes after those in hand begin
    const uint8_t* next = nullptr;
    size_t left = 0;  // bytes in hand from next on
    std::vector<uint8_t> buffer;
    SourceStream(const PictureSource& s, uint64_t from, size_t buffer_size = 256 << 10)
        : source(s), at(from), buffer(s.bytes != nullptr ? 0 : buffer_size) {}
    uint64_t offset() const { return at - left; }  // where next lies in the source
    bool fill();                                   // more bytes in hand; false at the end or on failure
    size_t take(void* to, size_t count);           // up to count bytes: fewer only at the end
    int get() { return left > 0 || fill() ? (--left, *next++) : -1; }
    int peek() { return left > 0 || fill() ? *next : -1; }
    void skip(uint64_t count);  // passes over count bytes (or to the end)
};

// Decodes a whole file's content into picture. The window is served between rows, and a
// set quit_requested stops the decode (STOPPED, picture empty). FAILED: message names what
// is wrong (the library's own words where it has them), picture empty.
PictureRead read_picture(const uint8_t* bytes, size_t size, Picture& picture, char* message, size_t message_size);
// The same from a source; a file source that fails or changes while read is FAILED, saying so.
PictureRead read_picture(const PictureSource& source, Picture& picture, char* message, size_t message_size);

// Frees the pixels and empties the record.
void release_picture(Picture& picture);

// PictureLimits{} holds the limits at start.
struct PictureLimits {
    // The largest decoded picture accepted, in bytes (16 GiB); larger declared sizes are refused
    // before anything is allocated. Fuzzers make it small.
    int64_t picture_byte_limit = (int64_t)1 << 34;
    // Bytes of output rows a picture render holds ahead of the copy's writer (at least a few
    // rows per worker); tests make it small so that the rows go round the ring many times.
    int64_t picture_ring_bytes = 16 << 20;
    // Bytes of decoded rows a render has passed for good that it gives back to the system at a
    // time (a few system calls per picture); tests make it small.
    int64_t picture_release_bytes = 1 << 20;
    // Called before each read of a file source with where it reads: tests change the file at
    // the moment a reader has got so far. Null at start.
    void (*before_file_read)(uint64_t at) = nullptr;
};

// The one set of limits of the process. Process-wide on purpose: the program never changes
// them (they are its constants, read by the codecs and the render on any thread); only tests
// and fuzzers set them, before the work they bound.
PictureLimits& picture_limits();

// Row r counted from the picture's bottom (as a 24-bit BMP stores it) as the three bytes
// blue, green, red per pixel a 24-bit BMP of the same picture holds: grey in all three,
// 16-bit samples brought to 8 bits, alpha left out.
void picture_bgr_row(const Picture& picture, int32_t bottom_row, uint8_t* bgr);

// A picture's rows as its reader hands them out, the one source the load, the render and the
// batch's measure take them from. A file that stores its rows as the program works on them,
// 8 bits of blue, green and red per pixel from the bottom row up, each row padded to four bytes
// (the plain 24-bit BMP, whose reader is so the fastest), hands them out stored: as they lie in
// the file from stored_at on, picture.stride apart, without decoding, in a read-only mapping of
// the file (no copy) or read at their place. Every other picture hands out its decoded rows.
struct PictureRowSource {
    // The layout and metadata. Stored rows: format, sizes, 3 channels of depth 8 in the order
    // blue, green, red, bottom_up, stride and resolution; pixels the bottom row in the file's
    // bytes once they are there (never freed as a decoded picture's). Otherwise the decoded
    // picture.
    Picture picture;
    bool stored = false;
    uint64_t stored_at = 0;   // where the bottom row begins: the headers lie before it
    void* mapping = nullptr;  // open_picture_rows's own mapping, of mapped_size bytes
    uint64_t mapped_size = 0;

    // The file's bytes the stored rows need, headers and every row.
    uint64_t stored_end() const { return stored_at + (uint64_t)picture.height * (uint64_t)picture.stride; }
    // Row r from the picture's bottom as 24-bit BMP rows hold it (see picture_bgr_row): a stored
    // row where it lies, any other made in bgr (3 * width bytes at least).
    const uint8_t* bgr_row(int32_t bottom_row, uint8_t* bgr) const;
};

// The first bytes of a file that tell whether its rows are handed out stored.
constexpr size_t STORED_ROWS_HEAD_BYTES = 54;

// The place that picks a reader: whether the file that begins with these bytes (its first
// STORED_ROWS_HEAD_BYTES at least) is one whose reader hands its rows out stored; if so, rows
// gets their layout (no pixels yet), else it is left empty. The rest of the file is not needed
// to tell. rows must hold nothing of its own (fresh or closed).
bool picture_rows_stored(const uint8_t* bytes, size_t size, PictureRowSource& rows);
// Stored rows taken from a mapping of the whole file (its size bytes from its start); false
// when the file is shorter than its rows.
bool use_mapped_rows(PictureRowSource& rows, const uint8_t* file_bytes, uint64_t file_size);
// Opens the picture of a file source: stored rows mapped read-only, any other picture decoded
// (read_picture). FAILED (message set) for a file shorter than its stored rows, a mapping that
// cannot be made, or what the reader refuses. Closed with close_picture_rows.
PictureRead open_picture_rows(const PictureSource& source, PictureRowSource& rows, char* message, size_t message_size);
// Whether the file of mapped rows was cut short while mapped: the rows read since then may be
// zeros where its pages were lost, and are not the file's.
bool picture_rows_cut(const PictureRowSource& rows);
// Unmaps the rows or frees the decoded picture; the record is empty afterwards.
void close_picture_rows(PictureRowSource& rows);

// The rows of a picture being written: the samples of a file row (the picture's layout), or
// null when the work is to stop. Asked for in file order, each row once; a row given stays
// where it is only until the next is asked for (a render keeps a few rows at a time).
typedef const uint8_t* (*PictureRows)(void* context, int32_t file_row);

// Where a writer puts the copy's bytes as it makes them: put writes bytes at a place of the
// file (most writers only add at its end; TIFF and BMP go back to their headers) and is false
// when they cannot be written, its system error then in error.
struct PictureSink {
    bool (*put)(void* context, uint64_t at, const uint8_t* bytes, size_t size, uint32_t& error) = nullptr;
    void* context = nullptr;
    uint64_t end = 0;     // the bytes from the start written so far
    bool failed = false;  // a write failed: the writer stopped, FAILED
    uint32_t error = 0;   // that write's system error

    bool write(uint64_t at, const uint8_t* bytes, size_t size);
    bool append(const uint8_t* bytes, size_t size) { return write(end, bytes, size); }
};

// A sink that fills out (for tests and tools; out is emptied first).
PictureSink picture_memory_sink(std::vector<uint8_t>& out);

// Bytes made a few at a time, passed on to a sink in steps of a MiB or so.
struct SinkBuffer {
    PictureSink& sink;
    std::vector<uint8_t> bytes;
    explicit SinkBuffer(PictureSink& s) : sink(s) {}
    uint64_t end() const { return sink.end + bytes.size(); }  // where the next byte goes
    bool full() const { return bytes.size() >= (1u << 20); }
    bool flush();  // false when the sink failed
    bool flush_when_full() { return !full() || flush(); }
};

enum class PictureWrite { WRITTEN, STOPPED, FAILED };

// Encodes a picture of picture's kind, format and metadata (its pixels are not used; rows
// come from rows) into sink, as the rows come.
PictureWrite write_picture(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                           size_t message_size);
// The same into out, whole.
PictureWrite write_picture(const Picture& picture, PictureRows rows, void* context, std::vector<uint8_t>& out,
                           char* message, size_t message_size);

// The per-format halves, for the dispatch above.
PictureRead read_bmp(const uint8_t* bytes, size_t size, Picture& picture, char* message, size_t message_size);
// Whether a BMP's first bytes are of the plain 24-bit kind, whose rows the reader hands out
// stored (see PictureRowSource); its layout into rows when so.
bool bmp_rows_stored(const uint8_t* bytes, size_t size, PictureRowSource& rows);
PictureRead read_png(const PictureSource& source, Picture& picture, char* message, size_t message_size);
PictureRead read_tiff(const PictureSource& source, Picture& picture, char* message, size_t message_size);
PictureRead read_jpeg(const PictureSource& source, Picture& picture, char* message, size_t message_size);
PictureRead read_pnm(const PictureSource& source, Picture& picture, char* message, size_t message_size);

// A JPEG decoded by libjpeg-turbo at eighths / 8 of its sizes (1, 2, 4 or 8; each size
// rounded up), its EXIF orientation applied: a small picture for a preview, without the time
// of the whole decode.
PictureRead read_jpeg_scaled(const uint8_t* bytes, size_t size, int eighths, Picture& picture, char* message,
                             size_t message_size);
// The same from a source.
PictureRead read_jpeg_scaled(const PictureSource& source, int eighths, Picture& picture, char* message,
                             size_t message_size);
// A JPEG's stored sizes and whether its EXIF orientation swaps them; false for other content
// or a header that cannot be read.
bool jpeg_stored_size(const PictureSource& source, int32_t& width, int32_t& height, bool& turned);
PictureWrite write_bmp(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                       size_t message_size);
PictureWrite write_png(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                       size_t message_size);
PictureWrite write_tiff(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                        size_t message_size);
PictureWrite write_jpeg(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                        size_t message_size);
PictureWrite write_pnm(const Picture& picture, PictureRows rows, void* context, PictureSink& sink, char* message,
                       size_t message_size);

// Shared by the writers: the message of a sink that failed ("cannot be written: ...").
PictureWrite sink_failure(const PictureSink& sink, char* message, size_t message_size);

// Shared by the readers: the pixel block for picture's sizes, within picture_byte_limit;
// false (message set) when it is too large or cannot be had.
bool allocate_pixels(Picture& picture, char* message, size_t message_size);

// Called by the readers and writers between rows of a long decode or encode, and by the output
// file between the steps of its flush: reports to the progress bound to this thread and gives
// true when the work is to stop. Without a progress bound the work goes on and nothing else
// happens: the codecs know no window, their caller serves it through its pause.
bool picture_pause();

// What a decode or encode reports to, bound to the thread it runs on by its caller. A reader
// that fills the rows in file order publishes how many are final; others leave that to the end.
struct PictureProgress {
    std::atomic<int32_t> ready{-1};   // file rows final from row 0; -1 before the layout is known
    std::atomic<bool> stop{false};    // set by the caller: the work is to stop
    std::atomic<bool> failed{false};  // set by the decode before its pixels are freed
    std::atomic<int> readers{0};      // threads reading the pixels at this moment
    // Asked at each pause instead of stop when set (on the window thread: serving the window);
    // true when the work is to stop.
    bool (*pause)(void* context) = nullptr;
    void* context = nullptr;
};
// Binds the work on the calling thread to the progress it reports to; null unbinds.
void bind_picture_progress(PictureProgress* progress);
// Readers: rows [0, rows) of picture are final, as are its layout, pixel block and metadata.
void picture_rows_final(int32_t rows);

// Why a read of a file failed, beyond its message: the system's error of a failed open or read
// (0: none), and whether the file was cut short or grew while it was read.
struct PictureFailure {
    uint32_t error = 0;
    bool changed = false;
};

// Reads and decodes a whole file (read_picture on its source, read as the decode goes); a file
// that cannot be opened or read is FAILED with the system's message (and why, when asked).
PictureRead read_picture_file(const char* file_name, Picture& picture, char* message, size_t message_size,
                              PictureFailure* why = nullptr);

// "file name: message" in a buffer of its own, for report_argument: a failure report then
// names the file and says what is wrong with it. Valid until the next call.
const char* picture_failure_text(const char* file_name, const char* message);
