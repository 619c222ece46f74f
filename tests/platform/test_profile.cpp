// INI profile files: reading one key with its default, and rewriting one key in place.
#include "platform/win32.h"
#include "scratch_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Tests reading and writing single keys of an INI file through GetPrivateProfileStringA and
// WritePrivateProfileStringA, on real files in a scratch folder. The fixture fixes the file name,
// so a test typically writes a whole text, makes a call and compares the returned value or the
// file's bytes. Reads mostly go through a helper that also checks the returned count and the byte
// after the buffer. Several write tests list the folder afterwards, because an update puts a new
// file in place of the old one and no helper file may remain. Causes of failure are told apart by
// the errno values in GetLastError.
constexpr const char* INI = "Zeilgrad.ini";

// The file under test is Zeilgrad.ini in the scratch folder.
class Profile : public ScratchFolderTest {
protected:
    void SetUp() override {
        ScratchFolderTest::SetUp();
        ini = path(INI);
    }
    // These two hide the base class's functions of the same name and fix the file to the INI file.
    // A test that needs another file calls the base function by its qualified name, as the
    // symbolic link test does for target.ini.
    void write(const std::string& content) const { ScratchFolderTest::write(INI, content); }
    std::string read() const { return ScratchFolderTest::read(INI); }
    // Hands over a buffer eight bytes larger than the size it states, filled with '#', so a write
    // just past the stated size shows. The count must equal the text's length without its
    // terminator. The size must be at least 1: with 0 nothing is terminated and strlen would run
    // on through the fill, so the zero-size case calls the API directly.
    std::string get(const char* section, const char* key, const char* fallback, DWORD size = 64,
                    DWORD* count = nullptr) const {
        std::vector<char> buffer(size + 8, '#');
        DWORD n = GetPrivateProfileStringA(section, key, fallback, buffer.data(), size, ini.c_str());
        if (count) *count = n;
        EXPECT_EQ(strlen(buffer.data()), n);
        EXPECT_EQ(buffer[size], '#');  // nothing beyond the buffer size
        return buffer.data();
    }
    // Names in the folder other than the INI file: temporary files must not be left behind.
    std::vector<std::string> others() const {
        std::vector<std::string> names;
        DIR* d = opendir(dir.c_str());
        while (dirent* entry = readdir(d)) {
            std::string name = entry->d_name;
            if (name != "." && name != ".." && name != "Zeilgrad.ini") names.push_back(name);
        }
        closedir(d);
        return names;
    }
    std::string ini;
};

TEST_F(Profile, ReadsTheKeyOfItsSection) {
    // Tilt occurs three times with different values: 9 before any heading, 8 under [Other] and
    // -0.35 under the calibration heading. A lookup that mixes up sections therefore returns a
    // recognisably wrong number.
    const char* file =
        "; scanner settings\n"
        "Tilt=9\n"  // before any section: belongs to none
        "[Other]\n"
        "Tilt=8\n"
        "  [ calibration ]  \n"
        "  tilt  =  -0.35  \t\n"
        "Empty=\n"
        "Equals=a=b\n"
        ";Hidden=1\n"
        "[Calibration]\n"
        "Second=2\n"
        "[CRLF]\r\n"
        "Key=windows\r\n";
    write(file);
    struct Case {
        const char* section;
        const char* key;
        const char* expected;
    } cases[] = {
        {"Calibration", "Tilt", "-0.35"},  // letter case, blanks around key and value
        {"CALIBRATION", "TILT", "-0.35"}, {"Other", "Tilt", "8"},
        {"Calibration", "Empty", ""},                                      // present and empty: no default
        {"Calibration", "Equals", "a=b"}, {"Calibration", "Hidden", "."},  // a comment is no key
        {"Calibration", "Second", "2"},  // the second section of that name is searched too
        {"CRLF", "Key", "windows"},       {"Calibration", "Missing", "."},
        {"Missing", "Tilt", "."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.key);
        // The default "." is not a value in the file, so a key that is present but empty gives ""
        // while a missing key gives ".".
        EXPECT_EQ(get(c.section, c.key, "."), c.expected);
    }
}

TEST_F(Profile, ResultIsCutToTheBufferAndCounted) {
    write("[S]\nK=abcdef\n");
    DWORD count = 99;
    // The size counts the terminator: 4 leaves room for three characters of abcdef, 1 for none,
    // and 7 is just enough for all six. A default is cut the same way, so size 5 gives "defa".
    EXPECT_EQ(get("S", "K", ".", 4, &count), "abc");
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(get("S", "K", ".", 1, &count), "");
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(get("S", "K", ".", 7, &count), "abcdef");
    EXPECT_EQ(get("S", "Missing", "default value  ", 5, &count), "defa");
    EXPECT_EQ(get("S", "Missing", "dflt  ", 64, &count), "dflt");  // trailing blanks dropped
    EXPECT_EQ(get("S", "Missing", nullptr, 64, &count), "");
    char untouched = '#';
    EXPECT_EQ(GetPrivateProfileStringA("S", "K", ".", &untouched, 0, ini.c_str()), 0u);
    EXPECT_EQ(untouched, '#');
}

TEST_F(Profile, UnusableFilesGiveTheDefault) {
    EXPECT_EQ(get("S", "K", "."), ".");  // no file
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ENOENT));
    ASSERT_EQ(mkdir(ini.c_str(), 0700), 0);
    EXPECT_EQ(get("S", "K", "."), ".");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
    ASSERT_EQ(rmdir(ini.c_str()), 0);
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    EXPECT_EQ(get("S", "K", "."), ".");  // returns at once, without a writer
    ASSERT_EQ(unlink(ini.c_str()), 0);
    // Larger than a profile file can be: not read at all.
    write("[S]\nK=1\n" + std::string(1 << 20, ';'));
    EXPECT_EQ(get("S", "K", "."), ".");
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EFBIG));
    // The two lines before the filler take 8 bytes, so this file has exactly 1 << 20 = 1048576
    // bytes and is still read. The one before it was 8 bytes longer and failed with EFBIG.
    write("[S]\nK=1\n" + std::string((1 << 20) - 8, ';'));
    EXPECT_EQ(get("S", "K", "."), "1");
}

TEST_F(Profile, WriteChangesOnlyTheOneKey) {
    struct Case {
        const char* name;
        const char* before;  // nullptr: no file
        const char* section;
        const char* key;
        const char* value;
        const char* after;
    } cases[] = {
        {"new file", nullptr, "Calibration", "Tilt", "0", "[Calibration]\nTilt=0\n"},
        {"value in place", "; c\n[A]\nx=1\n[Calibration]\nTilt=.\nOther=2\n[B]\ny=3\n", "calibration", "TILT", "0",
         "; c\n[A]\nx=1\n[Calibration]\nTilt=0\nOther=2\n[B]\ny=3\n"},
        {"spacing kept", "[S]\n  Key = old value  \n", "S", "key", "new", "[S]\n  Key = new\n"},
        {"key added at the section's end", "[S]\na=1\n\n[T]\nb=2\n", "S", "c", "3", "[S]\na=1\nc=3\n\n[T]\nb=2\n"},
        {"empty section", "[S]\n[T]\n", "S", "k", "v", "[S]\nk=v\n[T]\n"},
        {"section added", "[S]\na=1", "New", "k", "v", "[S]\na=1\n[New]\nk=v\n"},
        {"line ends kept", "[S]\r\na=1\r\n", "S", "b", "2", "[S]\r\na=1\r\nb=2\r\n"},
        {"last line without end", "[S]\na=1", "S", "b", "2", "[S]\na=1\nb=2"},
        {"last line ending in a carriage return alone", "[S]\na=1\r", "S", "b", "2", "[S]\na=1\r\nb=2"},
        {"section added after a carriage return alone", "[S]\r\na=1\r", "New", "k", "v",
         "[S]\r\na=1\r\n[New]\r\nk=v\r\n"},
        {"empty value", "[S]\na=1\n", "S", "a", "", "[S]\na=\n"},
        // A byte order mark is no part of the first section's name, and stays (before: the
        // section was not found and a second one was appended).
        {"byte order mark", "\xEF\xBB\xBF[Calibration]\nTilt=.\n", "Calibration", "Tilt", "0",
         "\xEF\xBB\xBF[Calibration]\nTilt=0\n"},
        {"byte order mark alone", "\xEF\xBB\xBF", "S", "k", "v", "\xEF\xBB\xBF[S]\nk=v\n"},
    };
    // The unlink makes each case start from its own text or from no file. Comparing the whole text
    // catches a changed comment, blank or line end elsewhere in the file, and reading the key back
    // shows that writer and reader agree on where it is.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unlink(ini.c_str());
        if (c.before) write(c.before);
        ASSERT_TRUE(WritePrivateProfileStringA(c.section, c.key, c.value, ini.c_str()));
        EXPECT_EQ(read(), c.after);
        EXPECT_EQ(get(c.section, c.key, "<default>"), c.value);
        EXPECT_TRUE(others().empty());
    }
}

// What start-up does with the calibration value: missing -> ".", then "0" is written.
TEST_F(Profile, MissingCalibrationIsWrittenAsZero) {
    write("[Calibration]\n");
    ASSERT_EQ(get("Calibration", "Tilt", ".", 20), ".");
    ASSERT_TRUE(WritePrivateProfileStringA("Calibration", "Tilt", "0", ini.c_str()));
    EXPECT_EQ(get("Calibration", "Tilt", ".", 20), "0");
    EXPECT_EQ(read(), "[Calibration]\nTilt=0\n");
}

TEST_F(Profile, WriteReplacesTheFileWholeAndKeepsItsPermissions) {
    write("[S]\na=1\n");
    ASSERT_EQ(chmod(ini.c_str(), 0640), 0);
    // An update in place would keep the inode number, a replacement changes it. The new file must
    // nevertheless carry over the mode 0640 and the owner.
    struct stat before, after;
    ASSERT_EQ(stat(ini.c_str(), &before), 0);
    ASSERT_TRUE(WritePrivateProfileStringA("S", "a", "2", ini.c_str()));
    ASSERT_EQ(stat(ini.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0640u);
    EXPECT_NE(after.st_ino, before.st_ino);  // a new file took the name: never half written
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_TRUE(others().empty());
}

TEST_F(Profile, WriteRefusesWhatIsNoRegularFileAndTextsThatBreakLines) {
    std::string target = path("target.ini");
    ScratchFolderTest::write("target.ini", "[S]\na=1\n");
    // The target is a valid INI file that has the key, so a call that followed the link would
    // succeed. ELOOP shows that the link itself is refused.
    ASSERT_EQ(symlink(target.c_str(), ini.c_str()), 0);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "a", "2", ini.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ELOOP));
    ASSERT_EQ(unlink(ini.c_str()), 0);
    ASSERT_EQ(mkdir(ini.c_str(), 0700), 0);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "a", "2", ini.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(EISDIR));
    ASSERT_EQ(rmdir(ini.c_str()), 0);
    ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0);
    EXPECT_FALSE(WritePrivateProfileStringA("S", "a", "2", ini.c_str()));
    ASSERT_EQ(unlink(ini.c_str()), 0);

    write("[S]\na=1\n");
    // Texts that would read back as something else: a line break in a value can start a section, ]
    // ends a section name early, = in a key moves the split between key and value, and a leading [
    // or ; turns the key into a heading or a comment. Null pointers are refused as well.
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    } refused[] = {
        {"S", "a", "2\n[Evil]"}, {"S", "a", "2\r"},   {"S]x", "a", "2"},   {"S\n", "a", "2"},
        {"S", "a=b", "2"},       {"S", "", "2"},      {"S", "[T]", "2"},   {"S", ";c", "2"},
        {nullptr, "a", "2"},     {"S", nullptr, "2"}, {"S", "a", nullptr},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(WritePrivateProfileStringA(c.section, c.key, c.value, ini.c_str()));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(EINVAL));
    }
    EXPECT_EQ(read(), "[S]\na=1\n");
    EXPECT_EQ(others(), std::vector<std::string>{"target.ini"});
}

}  // namespace
