// The pattern language: quantifiers, marks, case switches, anchors, classes, groups,
// the compiled size and the syntax errors.
#include <gtest/gtest.h>

#include <string>

#include "report/verify.h"
#include "source_lines.h"
#include "text/string.h"

namespace {

struct Run {
    bool matched;
    long start, end;  // match_start and match_end as offsets into the subject
};

// One run of pattern at offset `at` of subject.
Run run(const char* pattern, const std::string& subject, int at = 0) {
    compile_pattern(pattern);
    subject_start = subject.c_str();
    bool matched = match_at(subject.c_str() + at);
    if (!matched) return Run{false, -1, -1};
    return Run{true, match_start - subject.c_str(), match_end - subject.c_str()};
}

struct Case {
    const char* pattern;
    std::string subject;
    bool matched;
    long start, end;
};

void check(const Case* cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const Case& c = cases[i];
        Run r = run(c.pattern, c.subject);
        EXPECT_EQ(r.matched, c.matched) << "'" << c.pattern << "' on '" << c.subject << "'";
        if (c.matched && r.matched) {
            EXPECT_EQ(r.start, c.start) << "'" << c.pattern << "' on '" << c.subject << "'";
            EXPECT_EQ(r.end, c.end) << "'" << c.pattern << "' on '" << c.subject << "'";
        }
    }
}

TEST(Pattern, Quantifiers) {
    const Case cases[] = {
        {"", "abc", true, 0, 0},
        {"a{?}", "aaab", true, 0, 0},   // zero tried first
        {"a{??}", "aaab", true, 0, 1},  // one tried first
        {"a{??}ab", "ab", true, 0, 2},  // the optional a is given back
        {"a{*}", "aaab", true, 0, 0},
        {"a{**}", "aaab", true, 0, 3},
        {"a{+}", "aaab", true, 0, 1},
        {"a{++}", "aaab", true, 0, 3},
        {"a{++}", "baaa", false, 0, 0},
        {"a{+}b", "aaab", true, 0, 4},  // lazy repetition extends until the rest fits
        {"a{*}b", "b", true, 0, 1},
        {"a{**}b", "b", true, 0, 1},
        {"a{**}a", "aaa", false, 0, 0},  // never given back
        {"a{++}b", "aab", true, 0, 3},
        {"a{?}{?}b", "ab", true, 0, 2},     // the second applies to 'a{?}' again
        {"a{???}b", "ab", true, 0, 2},      // "??" then "?"
        {"a{??}b{??}", "b", true, 0, 1},  // independent optionals
        {"a{??}b{??}", "a", true, 0, 1},
        {"a{??}b{??}", "ab", true, 0, 2},
        {"x{+}", "xxy", true, 0, 1},
    };
    check(cases, std::size(cases));
}

TEST(Pattern, MarksAreStoresAndTheLastOneWins) {
    const Case cases[] = {
        {"{<}a{*}{>}b", "aaab", true, 0, 3},
        {"{<}a{*}{>}ab", "aaab", true, 0, 2},
        {"{<}a{**}{>}ab", "aaab", false, 0, 0},
        // The failed branch of the greedy optional leaves its end mark behind.
        {"a{(}bb{>}c{)??}b", "abbd", true, 0, 3},
        {"a{(}bb{>}c{)??}b", "abbcb", true, 0, 3},
        {"a{(}bb{)??}b", "abbd", true, 0, 2},  // without a mark: where the run stopped
        {"a{<}b", "ab", true, 1, 2},
        {"a{>}b", "ab", true, 0, 1},
        {"{>}a{<}", "a", true, 1, 0},  // an end before the start is kept as it is
    };
    check(cases, std::size(cases));
}

TEST(Pattern, CaseSwitches) {
    const Case cases[] = {
        {"abc", "AbC", true, 0, 3},
        {"ABC", "abc", true, 0, 3},
        {"{I}abc", "AbC", false, 0, 0},
        {"{I}abc", "abc", true, 0, 3},
        {"a{I}B{i}c", "ABC", true, 0, 3},
        {"a{I}B{i}c", "AbC", false, 0, 0},
        {"{I}a{i}", "A", false, 0, 0},
        {"\xC4", "\xE4", false, 0, 0},  // only ASCII letters have a case pair here
    };
    check(cases, std::size(cases));
}

TEST(Pattern, AnchorsAndAny) {
    const Case cases[] = {
        {".", "", false, 0, 0},  // "." refuses the terminating zero
        {"{$}", "", true, 0, 0},
        {"a{$}", "a", true, 0, 1},
        {"a{$}", "ab", false, 0, 0},
        {"{^}a", "a", true, 0, 1},
        {"a{^}", "a", false, 0, 0},
        {"{...}", "abc", true, 0, 3},
        {"{.}", "\xB0", true, 0, 1},
    };
    check(cases, std::size(cases));
    compile_pattern("{^}a");
    std::string subject = "aa";
    subject_start = subject.c_str();
    EXPECT_FALSE(match_at(subject.c_str() + 1));
    EXPECT_TRUE(match_at(subject.c_str()));
}

TEST(Pattern, Classes) {
    const Case cases[] = {
        {"{d++}", "-1.5e3", true, 0, 4},
        {"{w++}", "aZ_09\xDF", true, 0, 6},
        {"{w++}", "ab-c", true, 0, 2},
        {"{w}", "\xC4", false, 0, 0},  // a byte above 0x7F is part of a UTF-8 character
        {"{w}", "\xB0", false, 0, 0},
        {"{s++}", "\t\n\f\r x", true, 0, 5},
        {"{s}", "\v", false, 0, 0},
        {"{d}", "+", false, 0, 0},
        {"{d}", "a", false, 0, 0},
        {"{w}", ".", false, 0, 0},
    };
    check(cases, std::size(cases));
}

TEST(Pattern, Tables) {
    compile_pattern("");  // the tables are built by the first compilation
    for (int b = 0; b < 256; b++) {
        int expected = (b >= 'A' && b <= 'Z') ? b + 32 : b;
        ASSERT_EQ(lower_map[b], expected) << b;
    }
    for (int b = 0; b < 256; b++) {
        int expected = 0;
        if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == 0xDF) expected = CLASS_WORD;
        if (b >= '0' && b <= '9') expected = CLASS_WORD | CLASS_NUMBER;
        if (b == '.' || b == '-') expected = CLASS_NUMBER;
        if (b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ') expected = CLASS_SPACE;
        ASSERT_EQ(char_class[b], expected) << b;
    }
}

TEST(Pattern, LiteralBraces) {
    const Case cases[] = {
        {"{{", "{", true, 0, 1},
        {"a}b", "a}b", true, 0, 3},
        {"x{}y", "xy", true, 0, 2},
        {"x{}{}{}y", "xy", true, 0, 2},
        {"{{{+}", "{{{", true, 0, 1},  // '{' literal, then one or more
    };
    check(cases, std::size(cases));
}

TEST(Pattern, Groups) {
    const Case cases[] = {
        {"{(}ab{)**}", "ababa", true, 0, 4},
        {"{(}ab{)}{**}", "ababa", true, 0, 4},  // closed in one brace, quantified in the next
        {"{(}ab{)*}a{$}", "ababa", true, 0, 5},
        {"{(}ab{)+}", "abab", true, 0, 2},
        {"{((}", "abc", true, 0, 0},  // open groups are closed silently
        {"{((((((((((}a", "a", true, 0, 1},  // ten open groups
        {"{(}a{(}b{))??}c", "abc", true, 0, 3},  // the outer group is optional
        {"{(}a{(}b{))??}c", "c", true, 0, 1},
        {"{(}a{(}b{))??}c", "ac", false, 0, 0},
        {"{(}a{(}b{)?\?)}c", "ac", true, 0, 2},  // the inner one
        {"{(}a{(}b{)?\?)}c", "c", false, 0, 0},
        // "(" and the flags are no elements: the quantifier applies to what precedes them.
        {"x{(?)}y", "y", true, 0, 1},
        {"x{(?)}y", "xy", true, 0, 2},
        {"x{i?}y", "y", true, 0, 1},
        {"{(}a{)(?}b", "b", true, 0, 1},
        {"{(}a{)(?}b", "ab", true, 0, 2},
        // The group opened before the quantifier holds only what follows it.
        {"{(}a{)(?}b{)++}", "abbb", true, 0, 4},
        {"{(}a{)(?}b{)++}", "bba", true, 0, 2},
        {"x{(?}b{)++}", "bb", true, 0, 2},
        {"x{(?}b{)++}", "xbx", true, 0, 2},
        {"{()}", "a", true, 0, 0},
        {"{()+}x", "x", true, 0, 1},
        {"a{?*}", "aa", true, 0, 0},
    };
    check(cases, std::size(cases));
}

TEST(Pattern, RepetitionOfElementsThatMatchNothingEnds) {
    const Case cases[] = {
        {"{(^)*}b", "b", true, 0, 1},
        {"{(^)+}b", "ab", false, 0, 0},
        {"{(^)**}a", "a", true, 0, 1},
        {"{(^)++}a", "a", true, 0, 1},
        {"{(<)++}a", "a", true, 0, 1},
        {"{(}a{?)**}", "aaa", true, 0, 0},   // the first way of a lazy optional is empty
        {"{(}a{?\?)++}", "aab", true, 0, 2},  // the last pass matches empty and ends the loop
        // The element's first way is empty, so the loop ends before the rest can fit.
        {"{(}a{*)+}b", "aab", false, 0, 0},
        {"{(}a{+)+}b", "aab", true, 0, 3},
        {"{()*}b", "b", true, 0, 1},
    };
    check(cases, std::size(cases));
}

TEST(Pattern, PossessiveGroupsWithInnerQuantifiersTakeTheFirstWayEachPass) {
    const Case cases[] = {
        {"{(}ab{?\?)**}", "abaab", true, 0, 5},  // passes 'ab', 'a', 'ab'
        {"{(}a{*}b{)++}", "aababc", true, 0, 5},
        {"{(}a{*}b{)++}c", "aababc", true, 0, 6},
        {"{(}a{??}a{)**}", "aaa", true, 0, 3},  // 'aa', then 'a' with the optional given back
        {"{(}a{?}b{)++}", "bab", true, 0, 3},
        {"{(}a{+}b{)**}x", "abaabx", true, 0, 6},
    };
    check(cases, std::size(cases));
}

TEST(Pattern, StackDepthDoesNotGrowWithTheSubject) {
    std::string subject(2000000, 'a');
    subject += "b";
    const Case cases[] = {
        {"a{*}b", subject, true, 0, long(subject.size())},
        {"a{+}b", subject, true, 0, long(subject.size())},
        {"a{**}b", subject, true, 0, long(subject.size())},
        {"a{++}{$}", subject, false, 0, 0},
        {"{.*}{$}", subject, true, 0, long(subject.size())},
        {"{(}aa{)**}", subject, true, 0, long(subject.size() - 1)},
        {"{(}a{?\?)**}b", subject, true, 0, long(subject.size())},
    };
    check(cases, std::size(cases));
}

TEST(Pattern, CompiledSizeCountsEveryStep) {
    struct Size { const char* pattern; int bytes; } cases[] = {
        {"", 2},
        {"{<>}.{w++$}", 83},
        {" (drehen um {d++}\xB0 und kippen um {d++}\xB0)", 598},
        {"drehen um {<d++>}\xB0", 244},
        {"kippen um {<d++>}\xB0", 244},
        {"a{I}a", 2 + 17 + 9},
        {"{.^$}", 2 + 9 + 12 + 9},
        {"a{?}a{??}a{*}a{**}a{+}a{++}", 2 + 6 * 17 + 12 + 16 + 28 + 16 + 21 + 26},
        {"{ig(rI)}", 2},
    };
    for (const Size& c : cases) {
        compile_pattern(c.pattern);
        EXPECT_EQ(pattern_size, c.bytes) << "'" << c.pattern << "'";
    }
    // The largest pattern that fits: 17 + 339 * 12 + 2 = 4087 bytes.
    std::string pattern = "a";
    for (int i = 0; i < 339; i++) pattern += "{?}";
    compile_pattern(pattern.c_str());
    EXPECT_EQ(pattern_size, 4087);
    std::string subject = "b";
    subject_start = subject.c_str();
    EXPECT_TRUE(match_at(subject.c_str()));  // 339 nested invocations
}

TEST(Pattern, FlagsAreResetByEveryCompilation) {
    compile_pattern("{gr}");
    EXPECT_EQ(pattern_flags, FLAG_NOCASE | FLAG_GLOBAL | FLAG_REPORT_END);
    compile_pattern("{I}");
    EXPECT_EQ(pattern_flags, 0);
    compile_pattern("x");
    EXPECT_EQ(pattern_flags, FLAG_NOCASE);
}

struct SyntaxError {
    const char* pattern;
    const char* check;  // the name of the check that refuses it (its marker in string.cpp)
    const char* shown;  // report_argument: the pattern from the offending character
};

const SyntaxError SYNTAX_ERRORS[] = {
    {"{", "end_inside_braces", ""},
    {"ab{<", "end_inside_braces", ""},
    {"{a", "known_operator", "a"},
    {"x{ }", "known_operator", " }"},
    {"x{<{}", "known_operator", "{}"},
    {"{?}", "element_before_optional", "?}"},
    {"{??}", "element_before_optional", "??}"},
    {"{(}{?}", "element_before_optional", "?}"},
    {"{i?}a", "element_before_optional", "?}a"},
    {"{*}", "element_before_star", "*}"},
    {"{**}", "element_before_star", "**}"},
    {"{+}", "element_before_plus", "+}"},
    {"{++}", "element_before_plus", "++}"},
    {"{(((((((((((}", "group_limit", "(}"},
    {"{)}", "group_open", ")}"},
    {"a{()}{)}", "group_open", ")}"},
};

void PrintTo(const SyntaxError& e, std::ostream* out) {
    *out << "'" << e.pattern << "'";
}

using PatternDeathTest = testing::TestWithParam<SyntaxError>;

TEST_P(PatternDeathTest, SyntaxErrorShowsThePatternFromTheOffendingCharacter) {
    const SyntaxError& e = GetParam();
    int line = check_line("string.cpp", e.check);
    ASSERT_GT(line, 0);
    EXPECT_EXIT(compile_pattern(e.pattern), testing::ExitedWithCode(255),
                report_regex("string.cpp", line, e.shown));
}

INSTANTIATE_TEST_SUITE_P(Errors, PatternDeathTest, testing::ValuesIn(SYNTAX_ERRORS));

TEST(PatternSizeDeathTest, APatternBeyondTheCodeAreaIsRefused) {
    std::string pattern = "a";
    for (int i = 0; i < 340; i++) pattern += "{?}";
    int line = check_line("string.cpp", "code_area");
    ASSERT_GT(line, 0);
    EXPECT_EXIT(compile_pattern(pattern.c_str()), testing::ExitedWithCode(255),
                report_regex("string.cpp", line, "?}"));
    std::string literals(4094 / 17 + 1, 'x');  // 241 literals: 4097 + 2 bytes
    EXPECT_EXIT(compile_pattern(literals.c_str()), testing::ExitedWithCode(255),
                report_regex("string.cpp", line, "x"));
}

}  // namespace
