// The file-name protocol: where the annotation goes, which names count as annotated,
// the angles read back, the output and plain names, both forms of the degree sign.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "text/annotation.h"
#include "tests/scratch_folder.h"

namespace {

std::string text_of(const String& s) { return std::string(s.text, size_t(s.size())); }

std::string annotated(const std::string& name, double rotation, double tilt) {
    String n = String::literal(name.c_str());
    String r = annotated_name(n, rotation, tilt);
    std::string result = text_of(r);
    r.release();
    return result;
}

std::string output(const std::string& name) {
    String n = String::literal(name.c_str());
    String r = output_name(n);
    std::string result = text_of(r);
    r.release();
    return result;
}

std::string plain(const std::string& name) {
    String n = String::literal(name.c_str());
    String r = plain_name(n);
    std::string result = text_of(r);
    r.release();
    return result;
}

bool annotated_p(const std::string& name) { return is_annotated(String::literal(name.c_str())); }

double rotation(const std::string& name) { return rotation_of(String::literal(name.c_str())); }

double tilt(const std::string& name) { return tilt_of(String::literal(name.c_str())); }

const std::string A = " (drehen um 1.2500\xC2\xB0 und kippen um -0.5000\xC2\xB0)";

TEST(Annotation, FormatWritesFourDecimalsAndTheUtf8DegreeSign) {
    String a = String::format(ANNOTATION_FORMAT, 1.25, -0.5);
    EXPECT_EQ(text_of(a), A);
    a.release();
    EXPECT_EQ(annotated("x.bmp", 0.0, 12.34567), "x (drehen um 0.0000\xC2\xB0 und kippen um 12.3457\xC2\xB0).bmp");
}

TEST(Annotation, GoesJustBeforeTheExtension) {
    struct Case {
        const char* name;
        std::string expected;
    } cases[] = {
        {"scan1.bmp", "scan1" + A + ".bmp"},
        {"a.b.bmp", "a.b" + A + ".bmp"},  // before the last dot
        {"f.BMP", "f" + A + ".BMP"},
        {"a.b_c", "a" + A + ".b_c"},  // '_' is a word character
        {".bmp", A + ".bmp"},
        {"/home/u/scans.2024/scan1.bmp", "/home/u/scans.2024/scan1" + A + ".bmp"},
        {"scan", "scan"},          // no extension
        {"scan.", "scan."},        // nothing after the dot
        {"x.tar-gz", "x.tar-gz"},  // '-' is no word character
        {"C:\\dir.x\\file", "C:\\dir.x\\file"},
        {"/home/u/dir.x/file", "/home/u/dir.x/file"},
        {"bild.b\xC3\xA4r", "bild.b\xC3\xA4r"},  // UTF-8 letters are no word characters here
    };
    for (const Case& c : cases) {
        EXPECT_EQ(annotated(c.name, 1.25, -0.5), c.expected) << c.name;
        bool changes = c.expected != c.name;
        EXPECT_EQ(can_annotate(String::literal(c.name)), changes) << c.name;
    }
}

TEST(Annotation, DetectionAndAnglesRead) {
    struct Case {
        std::string name;
        bool annotated;
        double rotation, tilt;
    } cases[] = {
        {"scan1.bmp", false, 0, 0},
        {"scan1" + A + ".bmp", true, 1.25, -0.5},
        {"scan1 (drehen um 1.2500\xB0 und kippen um -0.5000\xB0).bmp", true, 1.25, -0.5},  // single byte
        {"scan1 (drehen um 1\xC2\xB0 und kippen um 2\xB0).bmp", true, 1, 2},               // mixed
        {"x (DREHEN UM 1\xC2\xB0 und kippen um 2\xC2\xB0).bmp", true, 1, 2},
        {"x (DREHEN UM 1\xB0 UND KIPPEN UM 2\xB0).bmp", true, 1, 2},
        // Invalid number runs still count; conversion stops where the number ends.
        {"x (drehen um 1.2.3\xC2\xB0 und kippen um --\xC2\xB0).bmp", true, 1.2, 0},
        // No annotation, so no angle, whatever angle-like words the name holds.
        {"x (drehen um \xC2\xB0 und kippen um 2\xC2\xB0).bmp", false, 0, 0},    // an empty run
        {"x (drehen um +1\xC2\xB0 und kippen um 2\xC2\xB0).bmp", false, 0, 0},  // a '+' sign
        {"x (drehen um 1\xC2 und kippen um 2\xC2).bmp", false, 0, 0},           // no degree sign
        {"x (drehen um 1 \xB0 und kippen um 2\xB0).bmp", false, 0, 0},          // blank before it
        {"x (drehen um 1\xC2\xC2\xB0 und kippen um 2\xB0).bmp", false, 0, 0},
        // Only the file's own name counts: an annotated folder does not make its files annotated.
        {"/s (drehen um 3\xB0 und kippen um 4\xB0)/scan1.bmp", false, 0, 0},
        {"/s (drehen um 3\xB0 und kippen um 4\xB0)/scan1 (drehen um 5\xB0 und kippen um 6\xB0).bmp", true, 5, 6},
        // Two annotations: the first of each angle.
        {"a (drehen um 1\xC2\xB0 und kippen um 2\xC2\xB0) (drehen um 5\xC2\xB0 und kippen um 6\xC2\xB0).bmp", true, 1,
         2},
        {"drehen um 7\xB0.bmp", false, 0, 0},
        // Angle words outside the annotation set nothing: only the annotation's own count.
        {"Anleitung drehen um 90\xC2\xB0 Seite 3 (drehen um 0.0000\xC2\xB0 und kippen um 0.0000\xC2\xB0).bmp", true, 0,
         0},
        {"kippen um 9\xB0 a (drehen um 1\xC2\xB0 und kippen um 2\xC2\xB0) drehen um 8\xB0.bmp", true, 1, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(annotated_p(c.name), c.annotated) << c.name;
        EXPECT_EQ(rotation(c.name), c.rotation) << c.name;
        EXPECT_EQ(tilt(c.name), c.tilt) << c.name;
    }
}

// One reading gives every part, all from the same annotation: its place, the plain name, the
// output name and both angles.
TEST(Annotation, ANameIsReadOnceIntoAllItsParts) {
    const std::string folder = "/s (drehen um 3\xB0 und kippen um 4\xB0)/";
    const std::string stem = "Seite drehen um 90\xC2\xB0";
    const std::string name = folder + stem + A + " Rest.bmp";
    String text = String::literal(name.c_str());
    NameParts parts = parse_name(text);
    EXPECT_TRUE(parts.annotated());
    EXPECT_EQ(parts.annotation_start, (int)(folder + stem).size());
    EXPECT_EQ(parts.annotation_end, (int)(folder + stem + A).size());
    EXPECT_EQ(parts.rotation, 1.25);
    EXPECT_EQ(parts.tilt, -0.5);
    EXPECT_EQ(text_of(parts.plain), folder + stem + " Rest.bmp");
    EXPECT_EQ(text_of(parts.output), folder + stem + " (gedreht) Rest.bmp");
    parts.release();

    NameParts plain = parse_name(String::literal("/a/b drehen um 5\xB0.bmp"));
    EXPECT_FALSE(plain.annotated());
    EXPECT_EQ(plain.rotation, 0);
    EXPECT_EQ(text_of(plain.plain), "/a/b drehen um 5\xB0.bmp");
    EXPECT_EQ(text_of(plain.output), "/a/b drehen um 5\xB0.bmp");
    plain.release();
}

TEST(Annotation, OutputAndPlainNamesReplaceTheFirstAnnotation) {
    struct Case {
        std::string name, output, plain;
    } cases[] = {
        {"scan1" + A + ".bmp", "scan1 (gedreht).bmp", "scan1.bmp"},
        {"scan1 (drehen um 1.2500\xB0 und kippen um -0.5000\xB0).bmp", "scan1 (gedreht).bmp", "scan1.bmp"},
        {"a" + A + A + ".bmp", "a (gedreht)" + A + ".bmp", "a" + A + ".bmp"},
        {"scan1.bmp", "scan1.bmp", "scan1.bmp"},
        // The folder part stays as it is, even when it looks like an annotation.
        {"/d" + A + "/s" + A + ".bmp", "/d" + A + "/s (gedreht).bmp", "/d" + A + "/s.bmp"},
        {"/d" + A + "/s.bmp", "/d" + A + "/s.bmp", "/d" + A + "/s.bmp"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(output(c.name), c.output) << c.name;
        EXPECT_EQ(plain(c.name), c.plain) << c.name;
    }
}

TEST(Annotation, RenderedFileHandedBackStartsANewRound) {
    std::string name = "/scans/scan1.bmp";
    EXPECT_FALSE(annotated_p(name));
    std::string reviewed = annotated(name, 1.25, -0.5);
    EXPECT_TRUE(annotated_p(reviewed));
    EXPECT_EQ(rotation(reviewed), 1.25);
    EXPECT_EQ(tilt(reviewed), -0.5);
    std::string rendered = output(reviewed);
    EXPECT_EQ(rendered, "/scans/scan1 (gedreht).bmp");
    EXPECT_EQ(plain(reviewed), name);

    EXPECT_FALSE(annotated_p(rendered));
    std::string again = annotated(rendered, -3.0, 0.125);
    EXPECT_EQ(again, "/scans/scan1 (gedreht) (drehen um -3.0000\xC2\xB0 und kippen um 0.1250\xC2\xB0).bmp");
    EXPECT_EQ(output(again), "/scans/scan1 (gedreht) (gedreht).bmp");
    EXPECT_EQ(plain(again), rendered);
}

TEST(Annotation, AnglesTravelWithFourDecimals) {
    std::string name = annotated("s.bmp", 0.123456, -359.99996);
    EXPECT_EQ(rotation(name), 0.1235);
    EXPECT_EQ(tilt(name), -360.0);
}

// A German locale for the test: an installed one, else one made with localedef in a
// temporary folder (glibc reads LOCPATH on every setlocale).
class GermanLocale : public testing::Test {
protected:
    void SetUp() override {
        if (std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr) return;
        made = folder.path;
        std::string command = "timeout 60 localedef -i de_DE -f UTF-8 " + made + "/de_DE.UTF-8 >/dev/null 2>&1";
        int status = std::system(command.c_str());
        setenv("LOCPATH", made.c_str(), 1);
        if (status != 0 || std::setlocale(LC_ALL, "de_DE.UTF-8") == nullptr)
            GTEST_SKIP() << "no German locale available";
    }
    void TearDown() override {
        std::setlocale(LC_ALL, "C");
        if (!made.empty()) {
            unsetenv("LOCPATH");
        }
    }
    folder_files::ScratchFolder folder;
    std::string made;  // the folder, when the locale was made there
};

TEST_F(GermanLocale, DecimalCommaDoesNotReachTheAngles) {
    char comma[8];
    std::snprintf(comma, sizeof comma, "%.1f", 1.5);
    ASSERT_STREQ(comma, "1,5");  // the locale is in effect
    std::string name = annotated("s.bmp", 1.5, -0.25);
    EXPECT_EQ(name, "s (drehen um 1.5000\xC2\xB0 und kippen um -0.2500\xC2\xB0).bmp");
    EXPECT_EQ(rotation(name), 1.5);
    EXPECT_EQ(tilt(name), -0.25);
    EXPECT_TRUE(annotated_p(name));
}

}  // namespace
