// find, extract and replace: offsets, "r", "g", the advance rule for empty matches,
// marks, and an end mark before the start mark.
#include <gtest/gtest.h>

#include <string>

#include "text/string.h"

namespace {

std::string text_of(const String& s) { return std::string(s.text, size_t(s.size())); }

TEST(Find, FirstMatchAtOrAfterTheOffset) {
    struct Case {
        const char* subject;
        const char* pattern;
        int offset, found;
    } cases[] = {
        {"abcabc", "bc", 0, 1},       {"abcabc", "bc", 2, 4},
        {"abcabc", "bc", 3, 4},       {"abcabc", "bc", 5, -1},
        {"abcabc", "{r}bc", 0, 3},                           // the end of the match
        {"abcabc", "{r}b{>}c", 0, 2},                        // the end mark
        {"abcabc", "b{<}c", 0, 2},                           // the start mark
        {"abcabc", "{g}bc", 2, 4},                           // "g" changes nothing here
        {"abcabc", "{^}a", 1, -1},                           // the subject's start, not the offset
        {"abcabc", "{^}a", 0, 0},     {"abc", "{$}", 0, 3},  // the terminating zero is tried
        {"abc", "{$}", 3, 3},         {"", "", 0, 0},
        {"", "a{*}", 0, 0},           {"", "a", 0, -1},
        {"abc", "x", 0, -1},          {"scan1.bmp", "{<>}.{w++$}", 0, 5},
    };
    for (const Case& c : cases) {
        String s = String::literal(c.subject);
        EXPECT_EQ(s.find(c.pattern, c.offset), c.found)
            << "'" << c.pattern << "' in '" << c.subject << "' from " << c.offset;
    }
}

struct Transform {
    const char* subject;
    const char* pattern;
    const char* expected;
};

TEST(Extract, CollectsMatchRegions) {
    const Transform cases[] = {
        {"a1.5b-2", "{d++}", "1.5"},
        {"a1.5b-2", "{g}{d++}", "1.5-2"},
        // Each new search starts just behind the captured digit.
        {"a1b22c333", "{g<}{d}{>d++}", "233"},
        {"abab", "ab", "ab"},
        {"abab", "{g}ab", "abab"},
        {"aXbXc", "{g}x", "XX"},  // the subject's own letters
        {"aXbXc", "{gI}x", ""},
        {"xaby", "{g}a{<}b{>}", "b"},
        {"xay", "{g}{>}a{<}", ""},  // an end before the start adds nothing
        {"ab", "{g<>}", ""},
        {"aaa", "{g}a{*}", ""},
        {"aaa", "{g}a{**}", "aaa"},
        {"abc", "x", ""},
        {"", "{g}", ""},
    };
    for (const Transform& c : cases) {
        String s = String::literal(c.subject);
        String r = s.extract(c.pattern);
        EXPECT_EQ(text_of(r), c.expected) << "'" << c.pattern << "' from '" << c.subject << "'";
        EXPECT_EQ(r.share_count(), 1);
        r.release();
    }
}

TEST(Replace, ReplacesMatchRegions) {
    struct Case {
        const char* subject;
        const char* pattern;
        const char* replacement;
        const char* expected;
    } cases[] = {
        {"abcabc", "{g}b", "XY", "aXYcaXYc"},
        {"abcabc", "b", "XY", "aXYcabc"},
        {"abcabc", "{g}x", "XY", "abcabc"},
        {"abcabc", "{g}B", "", "acac"},
        {"ab", "{g<>}", "-", "-a-b-"},
        {"ab", "{<>}", "-", "-ab"},
        {"", "{<>}", "-", "-"},
        {"", "{g<>}", "-", "-"},
        {"aaa", "{g}a{*}", "-", "-a-a-a-"},  // the lazy star matches empty everywhere
        {"aaa", "{g}a{**}", "-", "--"},      // 'aaa', then the empty match at the end
        {"baaa", "{g}a{**}", "-", "-b--"},
        {"xaby", "{g}a{<}b{>}", "-", "xa-y"},
        {"xay", "{g}{>}a{<}", "-", "xa-ay"},  // copying goes on from the end mark
        {"scan1.bmp", "{<>}.{w++$}", " A", "scan1 A.bmp"},
        {"a.b", "{g}.", "[.]", "a[.]b"},  // "." is a literal outside braces
        {"a.b", "{g.}", "[.]", "[.][.][.]"},
    };
    for (const Case& c : cases) {
        String s = String::literal(c.subject);
        String r = s.replace(c.pattern, c.replacement);
        EXPECT_EQ(text_of(r), c.expected)
            << "'" << c.pattern << "' by '" << c.replacement << "' in '" << c.subject << "'";
        EXPECT_EQ(r.share_count(), 1);
        EXPECT_STREQ(s.text, c.subject);
        r.release();
    }
}

TEST(Replace, ResultGrowsBeyondItsFirstRoom) {
    std::string subject(1000, 'a');
    String s = String::create(int(subject.size()));
    s.append(subject.data(), int(subject.size()));
    String r = s.replace("{g}a", "0123456789");
    EXPECT_EQ(r.size(), 10000);
    EXPECT_EQ(text_of(r).substr(0, 20), "01234567890123456789");
    String e = r.extract("{g}9{<}0");
    EXPECT_EQ(e.size(), 999);
    e.release();
    r.release();
    EXPECT_EQ(s.share_count(), 1);
    s.release();
}

}  // namespace
