// The rows of a picture as its reader hands them out: stored rows where they lie in the file's
// bytes, every other picture's decoded, and both alike as 24-bit BMP rows.
#include "image/codec/picture.h"
#include "image_files.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace image_test;

namespace {

// A 24-bit BMP of the pattern whose header is then changed by change (stored rows, bottom up).
std::vector<uint8_t> bmp_changed(int width, int height, const std::function<void(Bmp&)>& change = nullptr) {
    Bmp bmp = make_bmp(width, height, pattern);
    // An empty std::function tests as false, so the "plain" case, whose change is nullptr, keeps
    // the BMP as make_bmp built it.
    if (change) change(bmp);
    return bmp.bytes;
}

// The same picture as a top-down 24-bit BMP: a reader must decode it.
std::vector<uint8_t> top_down_of(int width, int height) {
    const std::vector<uint8_t> bottom_up = make_bmp(width, height, pattern).bytes;
    // The first 54 bytes are the 14-byte file header and the 40-byte info header. They are taken
    // over whole, and only the height is changed below.
    std::vector<uint8_t> out(bottom_up.begin(), bottom_up.begin() + 54);
    const int64_t stride = stride_of(width);
    // A bottom-up file ends with the picture's top row, so walking from the last stored row to the
    // first writes the top row first. Each row is copied with its fill bytes.
    for (int row = height - 1; row >= 0; --row)
        out.insert(out.end(), bottom_up.begin() + 54 + row * stride, bottom_up.begin() + 54 + (row + 1) * stride);
    const int32_t negative = -height;
    // The height is a signed 32-bit field at offset 22, and a negative value marks the rows as
    // top-down. The header's other fields hold for both orders.
    memcpy(&out[22], &negative, 4);
    return out;
}

struct HeadCase {
    const char* name;
    std::function<void(Bmp&)> change;
    // What picture_rows_stored must return for the changed header.
    bool stored;
};

class StoredHeads : public testing::TestWithParam<HeadCase> {};

TEST_P(StoredHeads, OnlyThePlain24BitBottomUpKindIsHandedOutStored) {
    const HeadCase& c = GetParam();
    const std::vector<uint8_t> bytes = bmp_changed(5, 3, c.change);
    PictureRowSource rows;
    ASSERT_EQ(picture_rows_stored(bytes.data(), bytes.size(), rows), c.stored);
    // A refused header gives no layout to check; the expectations below hold for the "plain" case
    // alone.
    if (!c.stored) return;
    EXPECT_TRUE(rows.stored);
    EXPECT_EQ(rows.picture.format, PictureFormat::BMP);
    EXPECT_EQ(rows.picture.width, 5);
    EXPECT_EQ(rows.picture.height, 3);
    EXPECT_EQ(rows.picture.channels, 3);
    EXPECT_EQ(rows.picture.depth, 8);
    EXPECT_TRUE(rows.picture.bottom_up);
    // 5 pixels take 15 bytes, filled up to a multiple of four: 16. The three rows therefore end at
    // 54 + 3 * 16 = 102, the file's size.
    EXPECT_EQ(rows.picture.stride, 16);
    EXPECT_EQ(rows.stored_at, 54u);
    EXPECT_EQ(rows.stored_end(), bytes.size());
    // BMP keeps its resolution in whole pixels per metre, so 600 dpi comes back only
    // approximately.
    EXPECT_NEAR(rows.picture.dpi_x, 600, 0.01);
    // Recognising the layout sets no pixel pointer; that is left to open_picture_rows.
    EXPECT_EQ(rows.picture.pixels, nullptr);
}

// Each refused case changes one thing in an otherwise plain file: the height (22), bits per pixel
// (28), compression (30), info header size (14), offset of the pixels (10, 58 instead of 54), the
// signature, or a length one byte short of the 54-byte head.
INSTANTIATE_TEST_SUITE_P(Cases, StoredHeads,
                         testing::Values(HeadCase{"plain", nullptr, true},
                                         HeadCase{"top_down", [](Bmp& b) { b.put32(22, (uint32_t)-3); }, false},
                                         HeadCase{"bits_32", [](Bmp& b) { b.put16(28, 32); }, false},
                                         HeadCase{"bit_fields", [](Bmp& b) { b.put32(30, 3); }, false},
                                         HeadCase{"info_header_124", [](Bmp& b) { b.put32(14, 124); }, false},
                                         HeadCase{"rows_after_a_gap", [](Bmp& b) { b.put32(10, 58); }, false},
                                         HeadCase{"not_a_bmp", [](Bmp& b) { b.bytes[0] = 'X'; }, false},
                                         HeadCase{"head_cut_short", [](Bmp& b) { b.bytes.resize(53); }, false}),
                         [](const testing::TestParamInfo<HeadCase>& info) { return std::string(info.param.name); });

// Every row from the bottom as the BMP stores it, fill bytes left out.
std::vector<std::vector<uint8_t>> bgr_rows(const PictureRowSource& rows) {
    std::vector<std::vector<uint8_t>> out;
    std::vector<uint8_t> buffer(3 * (size_t)rows.picture.width + 16);
    for (int32_t r = 0; r < rows.picture.height; ++r) {
        const uint8_t* row = rows.bgr_row(r, buffer.data());
        // Copied at once, because the row may lie in buffer, which the next call is given again.
        out.emplace_back(row, row + 3 * rows.picture.width);
    }
    return out;
}

TEST(PictureRows, StoredRowsLieInTheBytesAndMatchTheDecodedPicturesRows) {
    const int width = 7, height = 5;  // rows with fill bytes
    // Both vectors must outlive the row sources: the stored rows point straight into plain.
    const std::vector<uint8_t> plain = bmp_changed(width, height), top_down = top_down_of(width, height);
    PictureSource plain_source, top_down_source;
    use_memory_source(plain_source, plain.data(), plain.size());
    use_memory_source(top_down_source, top_down.data(), top_down.size());
    char message[256] = "";
    PictureRowSource stored, decoded;
    ASSERT_EQ(open_picture_rows(plain_source, stored, message, sizeof message), PictureRead::READ) << message;
    ASSERT_EQ(open_picture_rows(top_down_source, decoded, message, sizeof message), PictureRead::READ) << message;
    EXPECT_TRUE(stored.stored);
    EXPECT_FALSE(decoded.stored);
    // Not copied: the rows are the source's own bytes.
    EXPECT_EQ(stored.picture.pixels, plain.data() + 54);
    uint8_t unused[3 * width + 16];
    // Row 2 counts from the bottom: with 21 bytes filled up to 24, it starts at 54 + 2 * 24 = 102.
    // The pointer lies in plain, so the buffer passed in is not used.
    EXPECT_EQ(stored.bgr_row(2, unused), plain.data() + 54 + 2 * stride_of(width));
    const std::vector<std::vector<uint8_t>> from_stored = bgr_rows(stored), from_decoded = bgr_rows(decoded);
    EXPECT_EQ(from_stored, from_decoded);
    // Equality alone would also hold if both readers erred alike, so the values are checked
    // against the pattern too.
    for (int r = 0; r < height; ++r)
        for (int x = 0; x < width; ++x)
            for (int k = 0; k < 3; ++k) ASSERT_EQ(from_stored[r][3 * x + k], pattern(x, r, k)) << x << " " << r;
    close_picture_rows(stored);
    close_picture_rows(decoded);
    EXPECT_FALSE(stored.stored);
    EXPECT_EQ(stored.picture.pixels, nullptr);
    EXPECT_EQ(decoded.picture.pixels, nullptr);
}

TEST(PictureRows, AFileIsMappedAndGivesTheSameRows) {
    folder_files::ScratchFolder folder;
    const std::string path = folder.file("page.bmp");
    const std::vector<uint8_t> plain = bmp_changed(6, 4);
    write_file(path, plain);
    char message[256] = "";
    PictureSource source;
    ASSERT_TRUE(open_picture_source(path.c_str(), source, message, sizeof message)) << message;
    PictureRowSource rows;
    ASSERT_EQ(open_picture_rows(source, rows, message, sizeof message), PictureRead::READ) << message;
    EXPECT_TRUE(rows.stored);
    EXPECT_NE(rows.mapping, nullptr);
    // The mapping covers the whole file, headers included, while pixels points 54 bytes into it.
    EXPECT_EQ(rows.mapped_size, plain.size());
    // Compares all 4 rows of 20 bytes, fill bytes included. This has to come before
    // close_picture_rows, which ends the mapping.
    EXPECT_EQ(0, memcmp(rows.picture.pixels, plain.data() + 54, plain.size() - 54));
    close_picture_rows(rows);
    EXPECT_EQ(rows.mapping, nullptr);
    close_picture_source(source);
}

TEST(PictureRows, StoredRowsCutShortAreRefusedBeforeAnyIsHandedOut) {
    folder_files::ScratchFolder folder;
    const std::string path = folder.file("short.bmp");
    std::vector<uint8_t> plain = bmp_changed(6, 4);
    // 6 pixels take 18 bytes, filled up to 20, so the whole file has 54 + 4 * 20 = 134 bytes. The
    // byte removed is only a fill byte of the last row, and the file is refused all the same.
    plain.resize(plain.size() - 1);
    write_file(path, plain);
    for (bool in_memory : {true, false}) {
        char message[256] = "";
        PictureSource source;
        if (in_memory) use_memory_source(source, plain.data(), plain.size());
        else ASSERT_TRUE(open_picture_source(path.c_str(), source, message, sizeof message)) << message;
        PictureRowSource rows;
        EXPECT_EQ(open_picture_rows(source, rows, message, sizeof message), PictureRead::FAILED);
        EXPECT_STREQ(message, "shorter than its rows (133 of 134 bytes)");
        // A failed open leaves neither pixels nor a mapping, so there are no rows to close here.
        EXPECT_EQ(rows.picture.pixels, nullptr);
        EXPECT_EQ(rows.mapping, nullptr);
        // The mapped rows of the render are refused alike.
        PictureRowSource layout;
        // The head is intact, so the layout is still recognised from 133 bytes; it is
        // use_mapped_rows that compares the length with the end of the rows.
        ASSERT_TRUE(picture_rows_stored(plain.data(), plain.size(), layout));
        EXPECT_FALSE(use_mapped_rows(layout, plain.data(), plain.size()));
        if (!in_memory) close_picture_source(source);
    }
}

}  // namespace
