// The pattern language: quantifiers, marks, case switches, anchors, classes, groups,
// the compiled size and the syntax errors.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <regex>
#include <string>

#include "report/verify.h"
#include "source_lines.h"
#include "text/string.h"

namespace {

struct Run {
    bool matched;
    long start, end;  // the match region as offsets into the subject
};

// A literal over text, valid while text lives.
String literal(const std::string& text) { return String::literal(text.c_str(), int(text.size())); }

// One run of pattern at the start of subject: behind "{^}" only the run from offset 0 can
// succeed, so find_region tells whether it matched and where its region lies.
Run run(const char* pattern, const std::string& subject) {
    const std::string anchored = std::string("{^}") + pattern;
    const MatchRegion region = literal(subject).find_region(anchored.c_str(), 0);
    if (!region.found) return Run{false, -1, -1};
    return Run{true, region.start, region.end};
}

// The text of a result, which is released.
std::string text_of(String result) {
    std::string text(result.text, size_t(result.size()));
    result.release();
    return text;
}

jmp_buf refusal;
char refusal_caption[300];

[[noreturn]] void resume_after_refusal(const char* caption, const char*) {
    snprintf(refusal_caption, sizeof refusal_caption, "%s", caption);
    longjmp(refusal, 1);
}

// Whether compiling pattern is refused through the failure report, as a pattern that does not
// fit is: the report shows the pattern from the element that did not fit on; the hook brings
// the test back here. Any other failure fails the test.
bool refused(const std::string& pattern) {
    set_failure_hook(resume_after_refusal);
    if (setjmp(refusal) != 0) {
        set_failure_hook(nullptr);
        const char* shown = report_state().report_argument;
        report_state().report_argument = nullptr;
        EXPECT_TRUE(std::regex_match(refusal_caption, std::regex("verify\\(\\) failed in pattern\\.cpp line [0-9]+")))
            << refusal_caption;
        EXPECT_TRUE(shown != nullptr && shown > pattern.c_str() && shown <= pattern.c_str() + pattern.size())
            << "the report shows no place in the pattern";
        return true;
    }
    compile_pattern(pattern.c_str());
    set_failure_hook(nullptr);
    return false;
}

// Pattern text compiled to exactly bytes bytes (at least 46) with no effect on what comes
// before it: exact literals of 9 bytes, literals without case of 17 and marks of 6.
std::string padding(int bytes) {
    const int without_case = (3 - bytes % 3) % 3;  // 17 bytes each, 2 modulo 3
    const int rest = bytes - 17 * without_case;    // a multiple of 3
    const int marks = rest % 9 == 0 ? 0 : rest % 9 == 6 ? 1 : 2;
    const int exact = (rest - 6 * marks) / 9;
    std::string text = "{I}" + std::string(size_t(exact), 'x') + "{i}" + std::string(size_t(without_case), 'x');
    for (int i = 0; i < marks; i++) text += "{<}";
    return text;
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
        {"", "abc", true, 0, 0},         {"a{?}", "aaab", true, 0, 0},  // zero tried first
        {"a{??}", "aaab", true, 0, 1},                                  // one tried first
        {"a{??}ab", "ab", true, 0, 2},                                  // the optional a is given back
        {"a{*}", "aaab", true, 0, 0},    {"a{**}", "aaab", true, 0, 3},
        {"a{+}", "aaab", true, 0, 1},    {"a{++}", "aaab", true, 0, 3},
        {"a{++}", "baaa", false, 0, 0},  {"a{+}b", "aaab", true, 0, 4},  // lazy repetition extends until the rest fits
        {"a{*}b", "b", true, 0, 1},      {"a{**}b", "b", true, 0, 1},
        {"a{**}a", "aaa", false, 0, 0},                                   // never given back
        {"a{++}b", "aab", true, 0, 3},   {"a{?}{?}b", "ab", true, 0, 2},  // the second applies to 'a{?}' again
        {"a{???}b", "ab", true, 0, 2},                                    // "??" then "?"
        {"a{??}b{??}", "b", true, 0, 1},                                  // independent optionals
        {"a{??}b{??}", "a", true, 0, 1}, {"a{??}b{??}", "ab", true, 0, 2},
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
        {"abc", "AbC", true, 0, 3},    {"ABC", "abc", true, 0, 3},       {"{I}abc", "AbC", false, 0, 0},
        {"{I}abc", "abc", true, 0, 3}, {"a{I}B{i}c", "ABC", true, 0, 3}, {"a{I}B{i}c", "AbC", false, 0, 0},
        {"{I}a{i}", "A", false, 0, 0}, {"\xC4", "\xE4", false, 0, 0},  // only ASCII letters have a case pair here
    };
    check(cases, std::size(cases));
}

TEST(Pattern, AnchorsAndAny) {
    const Case cases[] = {
        {".", "", false, 0, 0},  // "." refuses the terminating zero
        {"{$}", "", true, 0, 0},     {"a{$}", "a", true, 0, 1},  {"a{$}", "ab", false, 0, 0},
        {"{^}a", "a", true, 0, 1},   {"a{^}", "a", false, 0, 0}, {"{...}", "abc", true, 0, 3},
        {"{.}", "\xB0", true, 0, 1},
    };
    check(cases, std::size(cases));
    // "^" is the subject's start, not where the search begins.
    const String subject = String::literal("aa");
    EXPECT_EQ(subject.find("{^}a", 1), -1);
    EXPECT_EQ(subject.find("{^}a", 0), 0);
}

TEST(Pattern, Classes) {
    const Case cases[] = {
        {"{d++}", "-1.5e3", true, 0, 4}, {"{w++}", "aZ_09\xDF", true, 0, 6},  {"{w++}", "ab-c", true, 0, 2},
        {"{w}", "\xC4", false, 0, 0},  // a byte above 0x7F is part of a UTF-8 character
        {"{w}", "\xB0", false, 0, 0},    {"{s++}", "\t\n\f\r x", true, 0, 5}, {"{s}", "\v", false, 0, 0},
        {"{d}", "+", false, 0, 0},       {"{d}", "a", false, 0, 0},           {"{w}", ".", false, 0, 0},
    };
    check(cases, std::size(cases));
}

// Every byte against every byte: without case a literal matches its ASCII case pair and
// nothing else; with {I} only itself.
TEST(Pattern, CaseTable) {
    auto lower = [](int b) { return (b >= 'A' && b <= 'Z') ? b + 32 : b; };
    for (int p = 1; p < 256; p++) {
        const std::string literal_byte = p == '{' ? "{{" : std::string(1, char(p));
        const std::string without_case = "{^}" + literal_byte;
        const std::string exact = "{^I}" + literal_byte;
        for (int b = 1; b < 256; b++) {
            const std::string byte(1, char(b));
            const String subject = literal(byte);
            ASSERT_EQ(subject.find(without_case.c_str(), 0) == 0, lower(p) == lower(b)) << p << " " << b;
            ASSERT_EQ(subject.find(exact.c_str(), 0) == 0, p == b) << p << " " << b;
        }
    }
}

// Each byte in each class: {w} letters, digits, '_' and 0xDF; {d} digits, '.' and '-';
// {s} tab, line feed, form feed, carriage return and blank. The terminating zero is in none.
TEST(Pattern, ClassTable) {
    for (int b = 0; b < 256; b++) {
        bool word = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || b == '_' || b == 0xDF;
        bool number = false;
        if (b >= '0' && b <= '9') word = number = true;
        if (b == '.' || b == '-') number = true;
        const bool space = b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' ';
        const std::string byte = b == 0 ? std::string() : std::string(1, char(b));
        const String subject = literal(byte);
        ASSERT_EQ(subject.find("{^w}", 0) == 0, word) << b;
        ASSERT_EQ(subject.find("{^d}", 0) == 0, number) << b;
        ASSERT_EQ(subject.find("{^s}", 0) == 0, space) << b;
    }
}

TEST(Pattern, LiteralBraces) {
    const Case cases[] = {
        {"{{", "{", true, 0, 1},        {"a}b", "a}b", true, 0, 3},   {"x{}y", "xy", true, 0, 2},
        {"x{}{}{}y", "xy", true, 0, 2}, {"{{{+}", "{{{", true, 0, 1},  // '{' literal, then one or more
    };
    check(cases, std::size(cases));
}

TEST(Pattern, Groups) {
    const Case cases[] = {
        {"{(}ab{)**}", "ababa", true, 0, 4},
        {"{(}ab{)}{**}", "ababa", true, 0, 4},  // closed in one brace, quantified in the next
        {"{(}ab{)*}a{$}", "ababa", true, 0, 5},
        {"{(}ab{)+}", "abab", true, 0, 2},
        {"{((}", "abc", true, 0, 0},             // open groups are closed silently
        {"{((((((((((}a", "a", true, 0, 1},      // ten open groups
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
        {"{(}a{?)**}", "aaa", true, 0, 0},    // the first way of a lazy optional is empty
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
        {"{(}a{*}b{)++}", "aababc", true, 0, 5}, {"{(}a{*}b{)++}c", "aababc", true, 0, 6},
        {"{(}a{??}a{)**}", "aaa", true, 0, 3},  // 'aa', then 'a' with the optional given back
        {"{(}a{?}b{)++}", "bab", true, 0, 3},    {"{(}a{+}b{)**}x", "abaabx", true, 0, 6},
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
    struct Size {
        const char* pattern;
        int bytes;
    } cases[] = {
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
    // A pattern of n bytes fits the 4096-byte code area with padding of 4096 - n bytes
    // behind it, and not with one byte more.
    for (const Size& c : cases) {
        EXPECT_FALSE(refused(c.pattern + padding(4096 - c.bytes))) << "'" << c.pattern << "'";
        EXPECT_TRUE(refused(c.pattern + padding(4097 - c.bytes))) << "'" << c.pattern << "'";
    }
    // The largest pattern of optionals that fits: 17 + 339 * 12 + 2 = 4087 bytes.
    std::string pattern = "a";
    for (int i = 0; i < 339; i++) pattern += "{?}";
    EXPECT_FALSE(refused(pattern));
    EXPECT_FALSE(refused(pattern + "{I}x"));                      // 4096
    EXPECT_TRUE(refused(pattern + "{<}{<}"));                     // 4099
    EXPECT_EQ(String::literal("b").find(pattern.c_str(), 0), 0);  // 339 nested invocations
}

// {g}: extract and replace take every match; {r}: find gives where the region ends; {I}:
// exact case. Without flags a pattern matches without case, once, and find gives its start.
TEST(Pattern, FlagsAreResetByEveryCompilation) {
    const String subject = String::literal("xAxa");
    EXPECT_EQ(subject.find("{gr}a", 0), 2);
    EXPECT_EQ(text_of(subject.extract("{gr}a")), "Aa");
    EXPECT_EQ(text_of(subject.replace("{gr}a", "-")), "x-x-");
    EXPECT_EQ(subject.find("{I}a", 0), 3);
    EXPECT_EQ(text_of(subject.extract("{I}x")), "x");
    EXPECT_EQ(text_of(subject.replace("{I}x", "-")), "-Axa");
    EXPECT_EQ(subject.find("a", 0), 1);
    EXPECT_EQ(text_of(subject.extract("X")), "x");
    EXPECT_EQ(text_of(subject.replace("X", "-")), "-Axa");
}

struct SyntaxError {
    const char* pattern;
    const char* rule;   // what the pattern breaks
    const char* shown;  // report_argument: the pattern from the offending character
};

const SyntaxError SYNTAX_ERRORS[] = {
    {"{", "the pattern ends inside braces", ""},
    {"ab{<", "the pattern ends inside braces", ""},
    {"{a", "no operator", "a"},
    {"x{ }", "no operator", " }"},
    {"x{<{}", "no operator", "{}"},
    {"{?}", "an optional of nothing", "?}"},
    {"{??}", "an optional of nothing", "??}"},
    {"{(}{?}", "an optional of nothing", "?}"},
    {"{i?}a", "an optional of nothing", "?}a"},
    {"{*}", "a star of nothing", "*}"},
    {"{**}", "a star of nothing", "**}"},
    {"{+}", "a plus of nothing", "+}"},
    {"{++}", "a plus of nothing", "++}"},
    {"{(((((((((((}", "more than ten groups", "(}"},
    {"{)}", "a group closed that is not open", ")}"},
    {"a{()}{)}", "a group closed that is not open", ")}"},
};

void PrintTo(const SyntaxError& e, std::ostream* out) { *out << "'" << e.pattern << "' (" << e.rule << ")"; }

using PatternDeathTest = testing::TestWithParam<SyntaxError>;

TEST_P(PatternDeathTest, SyntaxErrorShowsThePatternFromTheOffendingCharacter) {
    const SyntaxError& e = GetParam();
    EXPECT_EXIT(compile_pattern(e.pattern), testing::ExitedWithCode(255), report_regex("pattern.cpp", e.shown));
}

INSTANTIATE_TEST_SUITE_P(Errors, PatternDeathTest, testing::ValuesIn(SYNTAX_ERRORS));

TEST(PatternSizeDeathTest, APatternBeyondTheCodeAreaIsRefused) {
    std::string pattern = "a";
    for (int i = 0; i < 340; i++) pattern += "{?}";
    EXPECT_EXIT(compile_pattern(pattern.c_str()), testing::ExitedWithCode(255), report_regex("pattern.cpp", "?}"));
    std::string literals(4094 / 17 + 1, 'x');  // 241 literals: 4097 + 2 bytes
    EXPECT_EXIT(compile_pattern(literals.c_str()), testing::ExitedWithCode(255), report_regex("pattern.cpp", "x"));
}

}  // namespace
