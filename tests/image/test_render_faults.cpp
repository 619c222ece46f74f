// The renderer when the world goes wrong: the disk fills, the folder cannot be written, the
// source is cut short by another process while it is mapped. Each ends in the failure report
// naming the file concerned; the source is never lost and a later render finishes the job.
#include "image/codec/picture.h"
#include "image/render/render.h"
#include "image/shell.h"
#include "image_files.h"
#include "text/string.h"

#include <signal.h>
#include <sys/resource.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <fstream>

using namespace image_test;

namespace {

const char* const ANNOTATION = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";

// The report of a check in the renderer with that error and argument (and, when given, the start
// of its first sentence). The line is left open: the error and the name tell the cases apart,
// and the renderer's lines move.
std::string failure_with(const std::string& error, const std::string& argument, const std::string& sentence = "") {
    return "verify\\(\\) failed in render.cpp line [0-9]+" + sentence + "(.|\n)*GetLastError\\(\\) = " + error +
           "(.|\n)*S = \"" + argument + "\"";
}

using RenderFaults = ImageTest;

// The disk fills in the middle of the output (a file-size limit with SIGXFSZ ignored, as a full
// disk looks to the writer): the report names the output; the unfinished output is removed, so
// the disk is not left full and an earlier output keeps its bytes; the source keeps its
// annotated name and its bytes; the next render writes the whole output.
TEST_F(RenderFaults, ADiskFullInTheMiddleIsReportedAndLeavesNoPartialOutput) {
    const int width = 300, height = 1000;
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string name = std::string("full") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    const std::string output = dir.file("full (gedreht).bmp");
    write_file(source, bmp.bytes);
    const std::vector<uint8_t> earlier(777, 3);
    write_file(output, earlier);
    const rlim_t limit = 54 + 150 * stride_of(width) + 100;  // the limit falls inside a row
    EXPECT_EXIT(
        {
            HWND window = open_window();
            if (window == nullptr) _exit(3);
            signal(SIGXFSZ, SIG_IGN);
            rlimit size_limit;
            size_limit.rlim_cur = size_limit.rlim_max = limit;
            setrlimit(RLIMIT_FSIZE, &size_limit);
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        failure_with("27: File too large", dir.file("full \\(gedreht\\).bmp"),
                     "\nAuf dem Datentr\xC3\xA4ger ist kein Platz mehr f\xC3\xBCr "));
    EXPECT_EQ(dir.names(), (std::vector<std::string>{name, "full (gedreht).bmp"}));
    EXPECT_EQ(read_file(source), bmp.bytes);
    EXPECT_EQ(read_file(output), earlier);

    ASSERT_NE(open_window(), nullptr);
    render(source);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"full (gedreht).bmp", "full.bmp"}));
    EXPECT_EQ(read_file(dir.file("full.bmp")), bmp.bytes);
    EXPECT_EQ(file_size(output), (int64_t)bmp.bytes.size());
}

// The threads of the process when a render starts; compared once its failure is reported.
std::set<std::string> threads_at_start;

void exit_with_threads_left(const char*, const char*) { _exit(threads_started_since(threads_at_start) == 0 ? 0 : 1); }

// A failed write ends the render's workers and its writer before the report is made, so that
// nothing of the render runs on while the report is read.
TEST_F(RenderFaults, ADiskFullEndsEveryThreadOfTheRenderBeforeTheReport) {
    const int width = 1000, height = 1000;  // large enough for workers beside the writer
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string source = dir.file(std::string("threads") + ANNOTATION + ".bmp");
    write_file(source, bmp.bytes);
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            signal(SIGXFSZ, SIG_IGN);
            rlimit size_limit;
            size_limit.rlim_cur = size_limit.rlim_max = 54 + 150 * stride_of(width) + 100;
            setrlimit(RLIMIT_FSIZE, &size_limit);
            threads_at_start = threads_of_this_process();
            set_failure_hook(exit_with_threads_left);
            render(source);
            _exit(2);
        },
        testing::ExitedWithCode(0), "");
}

// A folder the user may not write: the output cannot be made and the report says so before
// any pixel is computed; the source stays as it was. Run as another user when run as root,
// since root writes everywhere.
TEST_F(RenderFaults, AFolderThatCannotBeWrittenIsReportedAndTheSourceStays) {
    const Bmp bmp = make_bmp(20, 10, pattern);
    const std::string name = std::string("locked") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    ASSERT_EQ(chmod(source.c_str(), 0644), 0);
    ASSERT_EQ(chmod(dir.path.c_str(), 0555), 0);
    EXPECT_EXIT(
        {
            if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
            if (open_window() == nullptr) _exit(4);
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255), failure_with("13: Permission denied", dir.file("locked \\(gedreht\\).bmp")));
    ASSERT_EQ(chmod(dir.path.c_str(), 0700), 0);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), bmp.bytes);
}

struct CutCase {
    const char* name;
    int width, height;
};

class RenderFaultsCut : public RenderFaults, public ::testing::WithParamInterface<CutCase> {};

// Another process cuts the source short while it is rendered: no bus error, but the report
// naming the source, which keeps its annotated name (it is not renamed as if rendered). A small
// picture is rendered by the window thread alone; a larger one by workers, with the source's
// pages mapped ahead of them.
TEST_P(RenderFaultsCut, ASourceCutShortWhileRenderedEndsInTheReportNamingIt) {
    const int width = GetParam().width, height = GetParam().height;
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string name = std::string("cut") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    const std::string source_pattern = dir.path + "/cut \\(drehen um 1.2500[^\"]*\\).bmp";
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            headless::consult_every_call(true);  // the hook sees each row, however fast they come
            // After a few rows: cut it to its headers and the first rows.
            headless::set_poll_hook([&] {
                if (file_size(unfinished_output(dir)) > 54 + 10 * stride_of(width) &&
                    file_size(source) == (int64_t)bmp.bytes.size())
                    truncate(source.c_str(), 54 + 20 * stride_of(width));
            });
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255), failure_with("5: Input/output error", source_pattern));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name}) << "the source keeps its annotated name, nothing else stays";
}

INSTANTIATE_TEST_SUITE_P(Cases, RenderFaultsCut,
                         ::testing::Values(CutCase{"WindowThreadAlone", 64, 4000},
                                           CutCase{"WorkersAndReadAhead", 2000, 3000}),
                         [](const testing::TestParamInfo<CutCase>& info) { return std::string(info.param.name); });

// Another process puts a new file under the source's name while it is rendered (a rename
// over it): the output shows the old picture, so the new one must not get the plain name as
// if it had been rendered; the report names the source, and the new file keeps its name.
TEST_F(RenderFaults, ASourceReplacedWhileRenderedIsNotRenamedAsIfRendered) {
    const int width = 64, height = 4000;
    const Bmp bmp = make_bmp(width, height, pattern);
    const Bmp other = make_bmp(width, height, [](int x, int row, int k) { return (uint8_t)(x + row + k); });
    const std::string name = std::string("swap") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    write_file(dir.file("new"), other.bytes);
    const std::string source_pattern = dir.path + "/swap \\(drehen um 1.2500[^\"]*\\).bmp";
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            headless::consult_every_call(true);  // the hook sees each row, however fast they come
            headless::set_poll_hook([&] {
                if (file_size(unfinished_output(dir)) > 54 + 10 * stride_of(width) && exists(dir.file("new")))
                    rename(dir.file("new").c_str(), source.c_str());
            });
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255), "verify\\(\\) failed in render.cpp line [0-9]+(.|\n)*S = \"" + source_pattern);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), other.bytes);
}

// ---------------------------------------------------------------- small files, huge claims

void put_be32(std::vector<uint8_t>& out, uint32_t v) {
    for (int k = 3; k >= 0; --k) out.push_back((uint8_t)(v >> (8 * k)));
}

// A PNG chunk with its length (declared, which may differ from the data given) and its CRC.
void png_chunk(std::vector<uint8_t>& out, const char* type, const std::vector<uint8_t>& data, uint32_t declared) {
    put_be32(out, declared);
    const size_t start = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data.begin(), data.end());
    put_be32(out, (uint32_t)crc32(0, out.data() + start, (uInt)(out.size() - start)));
}

std::vector<uint8_t> png_header(uint32_t width, uint32_t height, uint8_t bit_depth, uint8_t colour_type) {
    std::vector<uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr.insert(ihdr.end(), {bit_depth, colour_type, 0, 0, 0});
    png_chunk(out, "IHDR", ihdr, 13);
    return out;
}

// 61 bytes: a text chunk that declares 2 GB, the file ending after its first bytes.
std::vector<uint8_t> png_with_a_huge_text() {
    std::vector<uint8_t> out = png_header(16, 16, 8, 0);
    png_chunk(out, "tEXt", {'T', 'i', 't', 'l', 'e', 0, 'x', 'y', 'z', 'w', 'v', 'u', 't', 's'}, 0x7FFFFFFF);
    return out;
}

// 69 bytes: one row of 2^31 - 1 pixels, its data a few bytes.
std::vector<uint8_t> png_of_a_huge_row() {
    std::vector<uint8_t> out = png_header(0x7FFFFFFF, 1, 8, 2);
    png_chunk(out, "IDAT", {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00}, 8);
    png_chunk(out, "IEND", {}, 0);
    return out;
}

// A small baseline (or progressive) JPEG whose frame header says 65000 x 65000.
std::vector<uint8_t> jpeg_claiming_65000_squared(bool progressive) {
    std::vector<uint8_t> grey(64 * 64, 128);
    tjhandle tj = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int flags = progressive ? TJFLAG_PROGRESSIVE : 0;
    EXPECT_EQ(tjCompress2(tj, grey.data(), 64, 64, 64, TJPF_GRAY, &jpeg, &size, TJSAMP_GRAY, 75, flags), 0);
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    tjDestroy(tj);
    for (size_t at = 2; at + 9 < out.size(); ++at)
        if (out[at] == 0xFF && (out[at + 1] == 0xC0 || out[at + 1] == 0xC2)) {
            out[at + 5] = out[at + 7] = 65000 >> 8;
            out[at + 6] = out[at + 8] = 65000 & 255;
            break;
        }
    return out;
}

// An uncompressed grey TIFF that says 60000 x 60000 pixels in one strip of a few bytes.
std::vector<uint8_t> tiff_claiming_60000_squared() {
    std::vector<uint8_t> out = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) { out.push_back((uint8_t)v), out.push_back((uint8_t)(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF), put16(v >> 16); };
    const uint32_t entries[8][3] = {{256, 4, 60000}, {257, 4, 60000}, {258, 3, 8},     {259, 3, 1},
                                    {262, 3, 1},     {273, 4, 110},   {278, 4, 60000}, {279, 4, 3600000000u}};
    put16(8);
    for (const auto& e : entries) {
        put16(e[0]), put16(e[1]), put32(1);
        if (e[1] == 3) put16(e[2]), put16(0);
        else put32(e[2]);
    }
    put32(0);
    out.resize(110 + 16, 0);
    return out;
}

// The process's address space now, in KiB (0 when /proc does not say).
uint64_t address_space_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    uint64_t kib = 0;
    while (std::getline(status, line))
        if (line.rfind("VmSize:", 0) == 0) kib = strtoull(line.c_str() + 7, nullptr, 10);
    return kib;
}

// The memory runs out just as the ring of rows is to be made (the address space limited to what
// the process holds, the source's mapping and less than the ring needs): the report says that the
// memory is short, not the error some earlier call left behind; nothing is written, and the
// source keeps its name and bytes.
TEST_F(RenderFaults, NoMemoryForTheRowsIsReportedAsSuch) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's allocator ends the process when the address space runs out";
#endif
    const int width = 6000, height = 300;  // a ring of some 4 MB at least, however many workers
    const Bmp bmp = make_bmp(width, height, pattern);
    const std::string name = std::string("memory") + ANNOTATION + ".bmp";
    const std::string source = dir.file(name);
    write_file(source, bmp.bytes);
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            const uint64_t kib = address_space_kib();
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = (kib << 10) + bmp.bytes.size() + (1u << 20);
            if (kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        failure_with("12: Cannot allocate memory", dir.file("memory \\(gedreht\\).bmp"),
                     "\nDer Arbeitsspeicher reicht nicht aus"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), bmp.bytes);
}

struct HugeClaim {
    const char* name;
    const char* extension;
    std::function<std::vector<uint8_t>()> file;
    const char* message;  // the reader's words in the report
};

class RenderFaultsHugeClaim : public RenderFaults, public ::testing::WithParamInterface<HugeClaim> {};

// A few bytes that claim a picture of gigabytes are refused before the picture (or a chunk) is
// given memory, within a limit of the address space far below the claim: the report names the
// file as one Zeilgrad cannot read, and nothing is written. Before, libpng allocated the 2 GB
// chunk or row, and a JPEG's 12 GB were decoded as grey before the file was found short.
TEST_P(RenderFaultsHugeClaim, IsRefusedWithinTheMemoryTheFileCouldFill) {
    const HugeClaim& c = GetParam();
    const std::string name = std::string("claim") + ANNOTATION + "." + c.extension;
    const std::string source = dir.file(name);
    const std::vector<uint8_t> bytes = c.file();
    write_file(source, bytes);
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            // The process's address space now and 512 MiB more (the render's threads included).
            const uint64_t kib = address_space_kib();
            rlimit limit;
            limit.rlim_cur = limit.rlim_max = (kib << 10) + (512u << 20);
            if (kib == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(4);
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        std::string("ist kein Bild, das Zeilgrad lesen kann(.|\n)*S = \"[^\"]*: ") + c.message);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    EXPECT_EQ(read_file(source), bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderFaultsHugeClaim,
    ::testing::Values(HugeClaim{"PngTextOf2GB", "png", png_with_a_huge_text, "PNG: file cut short"},
                      HugeClaim{"PngRowOf2To31Pixels", "png", png_of_a_huge_row,
                                "PNG: the file is too short for a picture of 2147483647 x 1 pixels"},
                      HugeClaim{"JpegBaseline65000Squared", "jpg", [] { return jpeg_claiming_65000_squared(false); },
                                "JPEG: the file is too short for a picture of 65000 x 65000 pixels"},
                      HugeClaim{"JpegProgressive65000Squared", "jpg", [] { return jpeg_claiming_65000_squared(true); },
                                "JPEG: the file is too short for a picture of 65000 x 65000 pixels"},
                      HugeClaim{"TiffPlain60000Squared", "tif", tiff_claiming_60000_squared,
                                "TIFF: the file is too short for a picture of 60000 x 60000 pixels"}),
    [](const ::testing::TestParamInfo<HugeClaim>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- a source changed meanwhile

// An RGB PNG of noise, its rows stored (filter 0) and deflated by zlib: about as large as its
// samples, so that its decode reads it in many pieces.
std::vector<uint8_t> noise_png(uint32_t width, uint32_t height) {
    std::vector<uint8_t> raw;
    uint32_t noise = 11;
    for (uint32_t y = 0; y < height; ++y) {
        raw.push_back(0);
        for (uint32_t i = 0; i < 3 * width; ++i) raw.push_back((uint8_t)((noise = noise * 1103515245u + 12345u) >> 24));
    }
    uLongf size = compressBound((uLong)raw.size());
    std::vector<uint8_t> packed(size);
    EXPECT_EQ(compress2(packed.data(), &size, raw.data(), (uLong)raw.size(), 1), Z_OK);
    packed.resize(size);
    std::vector<uint8_t> out = png_header(width, height, 8, 2);
    png_chunk(out, "IDAT", packed, (uint32_t)packed.size());
    png_chunk(out, "IEND", {}, 0);
    return out;
}

enum class Change { CUT, GROWN, REPLACED };

struct ChangeCase {
    const char* name;
    const char* extension;
    std::function<std::vector<uint8_t>()> file;
    Change change;
};

// Where the source changes: the file (a replacement waits beside it as "new"), the read at
// which it is changed, and that it was.
std::string changing_path;
uint64_t change_at = 0;
bool changed_yet = false;
Change change_made = Change::CUT;

void change_the_source(uint64_t at) {
    if (changed_yet || at < change_at) return;
    changed_yet = true;
    if (change_made == Change::CUT) {
        if (truncate(changing_path.c_str(), 100000) != 0) _exit(5);
    } else if (change_made == Change::REPLACED) {
        const std::string other = changing_path.substr(0, changing_path.rfind('/')) + "/new";
        if (rename(other.c_str(), changing_path.c_str()) != 0) _exit(5);
    } else {
        FILE* file = fopen(changing_path.c_str(), "ab");
        if (file == nullptr || fwrite("more", 1, 4, file) != 4 || fclose(file) != 0) _exit(5);
    }
}

class RenderFaultsChanged : public RenderFaults, public ::testing::WithParamInterface<ChangeCase> {};

// A PNG or TIFF that another program cuts short (to 100 000 bytes), lengthens or replaces while
// it is rendered: the report says so in its first sentence and names the source, which keeps its
// name and bytes as they are now; no copy is left. Before, a TIFF cut short overflowed libtiff's
// buffer, a PNG cut short was reported as missing ("gibt es nicht", the window thread's error of
// an earlier call) and a replaced one as an unforeseen error.
TEST_P(RenderFaultsChanged, IsReportedAsWhatHappened) {
    const ChangeCase& c = GetParam();
    const std::string name = std::string("page") + ANNOTATION + "." + c.extension;
    const std::string source = dir.file(name);
    const std::vector<uint8_t> bytes = c.file();
    write_file(source, bytes);
    std::vector<uint8_t> other = bytes;
    other[other.size() - 20] ^= 1;
    if (c.change == Change::REPLACED) write_file(dir.file("new"), other);
    const std::string sentence = c.change == Change::REPLACED
                                     ? "wurde w\xC3\xA4hrend der Arbeit durch eine andere ersetzt"
                                     : "wurde w\xC3\xA4hrend der Arbeit von einem anderen Programm ver\xC3\xA4ndert";
    const std::string named = c.change == Change::REPLACED ? "\"" : ": changed while it was read\"";
    EXPECT_EXIT(
        {
            if (open_window() == nullptr) _exit(3);
            // Changed when the decode has read half of the file (a replaced file is still read
            // from its descriptor to the end).
            changing_path = source;
            change_at = bytes.size() / 2;
            change_made = c.change;
            picture_limits().before_file_read = change_the_source;
            render(source);
            _exit(0);
        },
        testing::ExitedWithCode(255),
        sentence + "(.|\n)*S = \"[^\"]*page \\(drehen um[^\"]*\\)\\." + c.extension + named);
    EXPECT_EQ(dir.names(), std::vector<std::string>{name});
    if (c.change == Change::REPLACED) EXPECT_EQ(read_file(source), other);
    else EXPECT_NE(read_file(source).size(), bytes.size());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RenderFaultsChanged,
    ::testing::Values(
        ChangeCase{"PngCutShort", "png", [] { return noise_png(600, 400); }, Change::CUT},
        ChangeCase{"PngGrown", "png", [] { return noise_png(600, 400); }, Change::GROWN},
        ChangeCase{"PngReplaced", "png", [] { return noise_png(600, 400); }, Change::REPLACED},
        ChangeCase{"TiffCutShort", "tif",
                   [] { return plain_tiff(9000, 20, [](uint32_t y, size_t i) { return (uint8_t)(i + y); }); },
                   Change::CUT},
        ChangeCase{"TiffGrown", "tif",
                   [] { return plain_tiff(9000, 20, [](uint32_t y, size_t i) { return (uint8_t)(i + y); }); },
                   Change::GROWN},
        ChangeCase{"TiffReplaced", "tif",
                   [] { return plain_tiff(9000, 20, [](uint32_t y, size_t i) { return (uint8_t)(i + y); }); },
                   Change::REPLACED}),
    [](const ::testing::TestParamInfo<ChangeCase>& info) { return std::string(info.param.name); });

}  // namespace
