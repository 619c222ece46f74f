// The memory a picture's batch process is counted for, from the file's first bytes: its decoded
// size for the formats that are decoded, little for a plain 24-bit BMP (read from its mapping),
// and a bound from the file's size where the header says nothing. A plain BMP cut short while its
// mapped rows are measured fails with a sentence.

#include "image/load/file_proposal.h"
#include "tests/image/image_files.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    b[at] = (uint8_t)(v >> 24), b[at + 1] = (uint8_t)(v >> 16), b[at + 2] = (uint8_t)(v >> 8), b[at + 3] = (uint8_t)v;
}
void put_le32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void put_le16(std::vector<uint8_t>& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }

std::vector<uint8_t> png(uint32_t width, uint32_t height, uint8_t depth) {
    std::vector<uint8_t> b(64, 0);
    memcpy(b.data(), "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
    put_be32(b, 16, width);
    put_be32(b, 20, height);
    b[24] = depth;
    b[25] = 2;
    return b;
}

std::vector<uint8_t> bmp(int32_t width, int32_t height, uint16_t bits) {
    std::vector<uint8_t> b(54, 0);
    b[0] = 'B', b[1] = 'M';
    put_le32(b, 10, 54);
    put_le32(b, 14, 40);
    put_le32(b, 18, (uint32_t)width);
    put_le32(b, 22, (uint32_t)height);
    put_le16(b, 26, 1);
    put_le16(b, 28, bits);
    return b;
}

std::vector<uint8_t> tiff(uint32_t width, uint32_t length) {
    std::vector<uint8_t> b(8 + 2 + 2 * 12 + 4, 0);
    memcpy(b.data(), "II*\0", 4);
    put_le32(b, 4, 8);
    put_le16(b, 8, 2);
    const uint16_t tags[2] = {256, 257};
    const uint32_t values[2] = {width, length};
    for (int i = 0; i < 2; ++i) {
        const size_t at = 10 + 12 * (size_t)i;
        put_le16(b, at, tags[i]);
        put_le16(b, at + 2, 4);  // LONG
        put_le32(b, at + 4, 1);
        put_le32(b, at + 8, values[i]);
    }
    return b;
}

TEST(PictureMemoryNeed, FromTheHeaderOfEachFormat) {
    const int64_t work = (int64_t)64 << 20;
    const int64_t big = (int64_t)28000 * 28000;  // a picture of 2.3 GB at three bytes a pixel
    struct Case {
        const char* what;
        std::vector<uint8_t> head;
        uint64_t file_size;
        int64_t at_least, at_most;
    } cases[] = {
        {"PNG, 8 bits", png(28000, 28000, 8), 1 << 20, big * 3, big * 4 + work},
        {"PNG, 16 bits", png(28000, 28000, 16), 1 << 20, big * 6, big * 8 + work},
        {"TIFF", tiff(28000, 28000), 1 << 20, big * 3, big * 8 + work},
        {"BMP, 8 bits", bmp(28000, -28000, 8), 1 << 20, big * 3, big * 4 + work},
        {"plain 24-bit BMP, mapped", bmp(28000, 28000, 24), (uint64_t)big * 3 + 54, 0, work},
        {"unknown content", std::vector<uint8_t>(64, 'x'), 1 << 20, (int64_t)1 << 20, ((int64_t)16 << 20) + work},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t need = picture_memory_need(c.head.data(), c.head.size(), c.file_size);
        EXPECT_GE(need, c.at_least);
        EXPECT_LE(need, c.at_most);
    }
}

using namespace image_test;

// The file the measure's stop question cuts short at its first asking, before any row is read.
std::string file_to_cut;

bool cut_the_file() {
    if (!file_to_cut.empty()) {
        EXPECT_EQ(truncate(file_to_cut.c_str(), 4096), 0);
        file_to_cut.clear();
    }
    return false;
}

TEST(MeasurePictureFile, APlainBmpCutShortWhileMappedFailsWithASentence) {
    ScratchDir dir;
    const std::string name = dir.file("page.bmp");
    write_file(name, make_bmp(600, 2000, pattern).bytes);
    const int file = open(name.c_str(), O_RDONLY);
    ASSERT_GE(file, 0);
    file_to_cut = name;
    Proposal proposal;
    char message[512] = "";
    EXPECT_EQ(measure_picture_file(file, 0, 2, cut_the_file, proposal, message, sizeof message), FileMeasure::FAILED);
    EXPECT_NE(strstr(message, "cut short"), nullptr) << message;
    EXPECT_FALSE(proposal.present);
    close(file);
}

}  // namespace
