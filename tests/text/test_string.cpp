// String: the header-word layout, growth, sharing, literals, concatenation, formatting.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "source_lines.h"
#include "text/string.h"

namespace {

// Exercises the counted String by reading its text pointer, its length field and the header word
// stored just before the text. The cases run from creation and growth through sharing, literals,
// joining and formatting to the calls that must end the process. Owned strings are released by
// hand, so the counts checked along the way depend on the order of share and release.
std::string text_of(const String& s) { return std::string(s.text, size_t(s.size())); }

// Reads the four bytes in front of the text, which exist only for a string with its own block; a
// literal points at plain characters and has no such word. Copying with memcpy avoids an aliased
// or misaligned read.
uint32_t header_word(const String& s) {
    uint32_t word;
    std::memcpy(&word, s.text - 4, 4);
    return word;
}

TEST(String, CreateRoundsCapacityUpToTheNextMultipleOfFour) {
    struct Case {
        // One byte is set aside for the terminating zero before rounding: n = 3 needs 4 and stays
        // at 4, while n = 4 needs 5 and becomes 8.
        int n, capacity;
    } cases[] = {{0, 4}, {3, 4}, {4, 8}, {5, 8}, {256, 260}};
    for (const Case& c : cases) {
        String s = String::create(c.n);
        EXPECT_EQ(s.capacity(), c.capacity) << "n = " << c.n;
        EXPECT_EQ(s.share_count(), 1);
        EXPECT_EQ(s.size(), 0);
        EXPECT_FALSE(s.is_literal());
        EXPECT_EQ(s.text[0], 0);
        // The capacity sits in the low 28 bits and the holder count starts at bit 28, so a fresh
        // string for n = 5 has the word 0x10000008.
        EXPECT_EQ(header_word(s), uint32_t(c.capacity) | 0x10000000u);
        s.release();
    }
}

TEST(String, AppendGrowsOnlyBeyondTheCapacity) {
    // start: create(n); then one append of `appended` bytes.
    struct Case {
        int n, appended, capacity;
    } cases[] = {
        {0, 3, 4},        // needs exactly the capacity: no growth
        {0, 4, 508},      // needs 5: 5 + 1 + 503, low bits cleared
        {296, 299, 300},  // needs 300 = capacity
        {292, 299, 876},  // needs 300 > 296: 300 + 75 + 503 = 878 -> 876
        {0, 1000, 1752},  // needs 1001: 1001 + 250 + 503 = 1754 -> 1752
    };
    for (const Case& c : cases) {
        std::string bytes(size_t(c.appended), 'x');
        // Cycling letters make a lost or shifted byte visible, which a run of equal characters
        // would hide.
        for (int i = 0; i < c.appended; i++) bytes[size_t(i)] = char('a' + i % 26);
        String s = String::create(c.n);
        s.append(bytes.data(), c.appended);
        EXPECT_EQ(s.capacity(), c.capacity) << "n = " << c.n << ", appended " << c.appended;
        EXPECT_EQ(text_of(s), bytes);
        EXPECT_EQ(s.text[s.size()], 0);
        EXPECT_EQ(s.share_count(), 1);
        s.release();
    }
}

TEST(String, AppendKeepsContentAcrossGrowthAndChains) {
    String s = String::create(0);
    // The second link needs 5 bytes and outgrows the capacity of 4. The later links must act on s
    // itself, or s would keep the old text pointer.
    s.append("ab", 2).append("cd", 2).append("", 0).append("efg", 3);
    EXPECT_EQ(text_of(s), "abcdefg");
    std::string expected = "abcdefg";
    for (int i = 0; i < 300; i++) {
        s.append("0123456789", 10);
        expected += "0123456789";
    }
    EXPECT_EQ(text_of(s), expected);
    // Equal lengths show that no zero was left inside the text by one of the appends and that one
    // follows its end.
    EXPECT_EQ(std::strlen(s.text), expected.size());
    s.release();
}

TEST(String, AppendOfNothingLeavesTheTextUntouched) {
    String s = String::create(8);
    s.text[0] = 'Q';  // no NUL rewritten by an empty append
    s.append("abc", 0);
    s.append("abc", -1);
    EXPECT_EQ(s.text[0], 'Q');
    EXPECT_EQ(s.size(), 0);
    EXPECT_EQ(s.capacity(), 12);
    s.release();
}

TEST(String, SetLengthWritesTheTerminatingZero) {
    String s = String::create(10);
    s.append("abcdefgh", 8);
    s.set_length(3);
    EXPECT_EQ(s.size(), 3);
    EXPECT_STREQ(s.text, "abc");
    // Only the length and the zero behind it are checked here; the characters between 3 and 11 are
    // not.
    s.set_length(11);  // just below the capacity 12
    EXPECT_EQ(s.size(), 11);
    EXPECT_EQ(s.text[11], 0);
    s.release();
}

TEST(String, ShareCountsHoldersAndReleaseFreesWithTheLast) {
    String a = String::create(4);
    a.append("name", 4);
    String b = a.share();
    // Sharing from a sharer raises the same count, so it does not matter which holder is asked.
    String c = b.share();
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(b.length, a.length);
    EXPECT_EQ(a.share_count(), 3);
    EXPECT_EQ(a.capacity(), 8);  // the count never touches the capacity bits
    c.release();
    EXPECT_EQ(c.text, nullptr);
    EXPECT_EQ(a.share_count(), 2);
    b.release();
    EXPECT_EQ(a.share_count(), 1);
    a.release();  // freed here: the sanitizer builds report a leak or double free otherwise
}

TEST(String, SixteenthHolderGetsAPrivateCopy) {
    String first = String::create(5);
    first.append("scan1", 5);
    // Together with first these make fifteen holders, the most that the four count bits above the
    // capacity can express. One more would carry out of the word.
    String holders[14];
    for (String& h : holders) h = first.share();
    EXPECT_EQ(first.share_count(), 15);
    String sixteenth = first.share();
    EXPECT_NE(sixteenth.text, first.text);
    EXPECT_EQ(text_of(sixteenth), "scan1");
    EXPECT_EQ(sixteenth.share_count(), 1);
    EXPECT_EQ(first.share_count(), 15);
    EXPECT_EQ(first.capacity(), 8);
    sixteenth.release();
    for (String& h : holders) h.release();
    EXPECT_EQ(first.share_count(), 1);
    first.release();
}

TEST(String, LiteralsAreNeverCountedOrFreed) {
    static const char text[] = "lade ";
    String a = String::literal(text);
    EXPECT_TRUE(a.is_literal());
    EXPECT_EQ(a.size(), 5);
    // The literal mark lives in the length field, so the raw field differs from size() and must
    // not be used as a character count.
    EXPECT_EQ(a.length, 5u | String::LITERAL);
    String b = a.share();
    EXPECT_EQ(b.text, a.text);
    EXPECT_EQ(b.length, a.length);
    b.release();
    a.release();
    EXPECT_STREQ(text, "lade ");
    // A literal cut short this way is not zero-terminated at its end: text[3] is still 'e'. Only
    // size() tells where it stops.
    String part = String::literal(text, 3);
    EXPECT_EQ(part.size(), 3);
    EXPECT_TRUE(part.is_literal());
}

TEST(String, CloneMakesAnOwnedCopyOfLiteralAndSharedText) {
    String literal = String::literal("lade ");
    String copy = literal.clone();
    EXPECT_FALSE(copy.is_literal());
    EXPECT_NE(copy.text, literal.text);
    EXPECT_EQ(copy.share_count(), 1);
    EXPECT_EQ(copy.capacity(), 8);
    EXPECT_EQ(text_of(copy), "lade ");

    String shared = copy.share();
    String second = shared.clone();
    EXPECT_EQ(second.share_count(), 1);
    // Cloning a shared string leaves the source's count alone: copy and shared are still its two
    // holders.
    EXPECT_EQ(copy.share_count(), 2);
    EXPECT_EQ(text_of(second), "lade ");
    second.release();
    shared.release();
    copy.release();
}

TEST(String, ConcatJoinsInOrder) {
    String lade = String::literal("lade ");
    String name = String::literal("scan1.bmp").clone();
    String title = String::concat_pair(lade, name);
    EXPECT_EQ(text_of(title), "lade scan1.bmp");
    EXPECT_EQ(title.share_count(), 1);
    // 5 + 9 characters and the zero need 15 bytes, rounded up to 16.
    EXPECT_EQ(title.capacity(), 16);

    String empty = String::literal("");
    String three = String::concat(3, &name, &empty, &lade);
    EXPECT_EQ(text_of(three), "scan1.bmplade ");
    // Joining nothing still gives an owned block, which has to be released like any other.
    String none = String::concat(0);
    EXPECT_EQ(none.size(), 0);
    EXPECT_EQ(none.capacity(), 4);
    EXPECT_EQ(none.text[0], 0);
    none.release();
    three.release();
    title.release();
    name.release();
}

TEST(String, FormatTriesTwoHundredFiftySixThenEightTimesMore) {
    // The capacity tells which attempt succeeded.
    struct Case {
        // The attempts have room for 256, 2048 and 16384 characters, and each capacity is 4 above
        // that. 256 characters still fit the first attempt; 257 move on to the second.
        int characters, capacity;
    } cases[] = {{0, 260}, {255, 260}, {256, 260}, {257, 2052}, {2048, 2052}, {2049, 16388}};
    for (const Case& c : cases) {
        std::string padding(size_t(c.characters > 3 ? c.characters - 3 : 0), 'p');
        // "%03d" prints at least three characters, so shorter results are cut from "xyz" by a
        // precision instead.
        String s = c.characters >= 3 ? String::format("%s%03d", padding.c_str(), 42)
                                     : String::format("%.*s", c.characters, "xyz");
        EXPECT_EQ(s.size(), c.characters);
        EXPECT_EQ(s.capacity(), c.capacity) << c.characters << " characters";
        EXPECT_EQ(std::strlen(s.text), size_t(c.characters));
        if (c.characters >= 3) {
            EXPECT_EQ(text_of(s), padding + "042");
        }
        s.release();
    }
}

TEST(String, FormatFormatsEveryAttemptFromTheFirstArgument) {
    std::string long_text(3000, 'n');
    // The result has 6 + 3000 + 8 = 3014 characters, so two attempts fail first. An argument list
    // not restarted for each attempt would print wrong values in the third.
    String s = String::format("[%d/%d] %s %.4f", 2, 5, long_text.c_str(), -0.5);
    EXPECT_EQ(text_of(s), "[2/5] " + long_text + " -0.5000");
    EXPECT_EQ(s.capacity(), 16388);
    s.release();
}

TEST(String, EmptyValueHoldsNothing) {
    String s{};
    String t = s.share();
    EXPECT_EQ(t.text, nullptr);
    s.release();
    EXPECT_EQ(s.capacity(), 0);
    EXPECT_EQ(s.share_count(), 0);
}

using StringDeathTest = testing::Test;

// The largest text has 2^28 - 5 characters (a capacity of 2^28 - 4 with its NUL); one more, or a
// negative size, is refused through the failure report.
TEST(StringDeathTest, CapacityOfTwoToTheTwentyEighthIsRefused) {
    // One character more would need 2^28 - 3 bytes, rounded up to 2^28, which is the lowest bit of
    // the holder count.
    String largest = String::create((1 << 28) - 5);
    EXPECT_EQ(largest.capacity(), (1 << 28) - 4);
    largest.release();
    const std::string refusal = regex_quote("verify() failed in string.cpp line ") + "[0-9]+";
    EXPECT_EXIT(String::create((1 << 28) - 4), testing::ExitedWithCode(255), refusal);
    EXPECT_EXIT(String::create(-1), testing::ExitedWithCode(255), refusal);
}

TEST(StringDeathTest, OnlyAFreshOwnedStringChangesInPlace) {
    String literal = String::literal("abc");
    // The exit happens in a child process, so the strings of this process stay usable for the
    // checks that follow.
    EXPECT_EXIT(literal.append("d", 1), testing::ExitedWithCode(255), "verify\\(\\) failed in string.cpp");
    String owned = String::create(4);
    String shared = owned.share();
    EXPECT_EXIT(owned.append("d", 1), testing::ExitedWithCode(255), "verify\\(\\) failed in string.cpp");
    EXPECT_EXIT(owned.set_length(0), testing::ExitedWithCode(255), "verify\\(\\) failed in string.cpp");
    shared.release();
    // With the second holder gone, only the size is at fault: the capacity is 8 and a length of 8
    // leaves no byte for the zero.
    EXPECT_EXIT(owned.set_length(8), testing::ExitedWithCode(255), "verify\\(\\) failed in string.cpp");
    owned.append("abc", 3);
    // 3 + 2 characters and the zero fit in 8 bytes, so the refusal comes from the source lying in
    // the string's own text, not from growth.
    EXPECT_EXIT(owned.append(owned.text, 2), testing::ExitedWithCode(255), "verify\\(\\) failed in string.cpp");
    owned.release();
}

}  // namespace
