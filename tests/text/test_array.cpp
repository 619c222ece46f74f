// Array: the first block of 20 elements, growth by a quarter plus 503, destroy.
#include <gtest/gtest.h>

#include <string>

#include "text/array.h"

namespace {

// Returns a counted string holding one share, which the caller must give back with release(); the
// share counts below start from that 1.
String owned(const std::string& text) {
    String s = String::create(int(text.size()));
    s.append(text.data(), int(text.size()));
    return s;
}

TEST(Array, GrowsAtTheTwentyFirstPushAndKeepsItsElements) {
    Array a = Array::create();
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(a.capacity(), 20);
    String names[25];
    for (int i = 0; i < 25; i++) names[i] = owned("file" + std::to_string(i));
    // Capacity after each push: 20 up to the 20th, then (168 + 42 + 503) & ~3 = 712 bytes.
    for (int i = 0; i < 25; i++) {
        a.push(names[i]);
        EXPECT_EQ(a.count, i + 1);
        // An element takes 8 bytes, so 712 bytes hold 89, enough for the remaining pushes without
        // growing again.
        EXPECT_EQ(a.capacity(), i < 20 ? 20 : 89) << "after push " << i + 1;
    }
    for (int i = 0; i < 25; i++) {
        EXPECT_EQ(a.items[i].text, names[i].text);  // shared, not copied
        EXPECT_STREQ(a.items[i].text, ("file" + std::to_string(i)).c_str());
        EXPECT_EQ(names[i].share_count(), 2);
    }
    a.destroy();
    for (String& s : names) {
        // destroy() gives back only the array's share, so the one in names remains and must be
        // released here.
        EXPECT_EQ(s.share_count(), 1);
        s.release();
    }
}

TEST(Array, LaterGrowthFollowsTheSameRule) {
    Array a = Array::create();
    String s = String::literal("x");
    // Fills the grown block exactly, so the next push needs room for 90 elements, 90 * 8 = 720
    // bytes.
    for (int i = 0; i < 89; i++) a.push(s);
    EXPECT_EQ(a.capacity(), 89);
    a.push(s);  // needed 720: 720 + 180 + 503 = 1403 -> 1400 bytes
    EXPECT_EQ(a.capacity(), 175);
    EXPECT_EQ(a.count, 90);
    for (int i = 0; i < 90; i++) ASSERT_EQ(a.items[i].text, s.text);
    a.destroy();
}

TEST(Array, PushOfItsOwnElementSurvivesTheMove) {
    Array a = Array::create();
    String first = owned("first");
    a.push(first);
    // From here the array holds the only share, so the text lives only as long as its slot does.
    first.release();
    String filler = String::literal("filler");
    // Starts at 1 because "first" already fills slot 0; the block is then full at 20.
    for (int i = 1; i < 20; i++) a.push(filler);
    a.push(a.items[0]);  // the 21st push moves the storage the argument lies in
    EXPECT_EQ(a.capacity(), 89);
    EXPECT_STREQ(a.items[20].text, "first");
    EXPECT_EQ(a.items[20].text, a.items[0].text);
    EXPECT_EQ(a.items[0].share_count(), 2);
    a.destroy();
}

TEST(Array, DestroyReleasesExactlyCountElements) {
    String kept = owned("kept");
    Array a = Array::create();
    a.push(kept);
    a.push(kept);
    a.push(String::literal("lit"));
    // One share is the test's own and two come from the pushes: the same string pushed twice is
    // counted twice.
    EXPECT_EQ(kept.share_count(), 3);
    a.destroy();
    EXPECT_EQ(kept.share_count(), 1);
    EXPECT_EQ(a.items, nullptr);
    EXPECT_EQ(a.count, 0);
    a.destroy();  // an emptied array holds nothing
    kept.release();
}

TEST(Array, RemoveReleasesTheElementAndMovesTheRestDown) {
    String names[4] = {owned("a"), owned("b"), owned("c"), owned("d")};
    Array a = Array::create();
    for (String& s : names) a.push(s);
    a.remove(1);  // from the middle
    ASSERT_EQ(a.count, 3);
    EXPECT_STREQ(a.items[0].text, "a");
    EXPECT_STREQ(a.items[1].text, "c");
    EXPECT_STREQ(a.items[2].text, "d");
    EXPECT_EQ(names[1].share_count(), 1);
    // "d" moved from index 3 to 2 with the first removal, so this drops its share and the next
    // push takes a new one.
    a.remove(2);  // the last
    a.push(names[3]);
    ASSERT_EQ(a.count, 3);
    EXPECT_STREQ(a.items[2].text, "d");
    EXPECT_EQ(a.capacity(), 20);
    a.destroy();
    for (String& s : names) {
        // A count other than 1 would mean that moving the elements down had lost or doubled a
        // share.
        EXPECT_EQ(s.share_count(), 1);
        s.release();
    }
}

}  // namespace
