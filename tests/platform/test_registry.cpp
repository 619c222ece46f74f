// Registry store and the desktop entries that mirror shell verbs, each test under its own
// temporary XDG_DATA_HOME.
#include "platform/win32.h"
#include "tests/scratch_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Tests the registry calls against the two things they produce: a text store under XDG_DATA_HOME,
// and desktop entries for shell verbs in the applications folder beside it. The fixture points the
// XDG variables into a scratch folder before a test makes its first call, and puts them back
// afterwards. Tests set values through short helpers, then read them back through the API and also
// look at the files directly. Small decoders undo the desktop file's escaping and quoting, so that
// a program path can be followed from the registered command to the Exec line and back.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// A folder that does not exist gives an empty list, so a check for no entries also holds before
// the applications folder has been created. The order is whatever readdir delivers, so callers
// compare with lists of one name or go through the names one by one.
std::vector<std::string> folder_entries(const std::string& path) {
    std::vector<std::string> names;
    DIR* dir = opendir(path.c_str());
    if (!dir) return names;
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::vector<std::string> desktop_files(const std::string& folder) {
    std::vector<std::string> out;
    for (const std::string& name : folder_entries(folder)) {
        // The suffix has 8 characters and the name must be longer, so a file called just
        // ".desktop" does not count. For zeilgrad-zeilgrad.desktop, 25 characters, the comparison
        // starts at position 17.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) out.push_back(name);
    }
    return out;
}

// Looks through PATH for an executable file, so that checks relying on optional tools can be left
// out where these are not installed. Empty PATH elements are skipped.
bool program_exists(const char* name) {
    const char* path = getenv("PATH");
    std::stringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// Runs desktop-file-validate on a file; its output in *output. True when it accepts it.
bool desktop_file_valid(const std::string& file, std::string* output) {
    // The path stands between single quotes and must not contain one itself. Errors are merged
    // into standard output because popen passes on just that stream, and the final check wants it
    // empty.
    std::string command = "desktop-file-validate '" + file + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return false;
    char buffer[4096];
    output->clear();
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, got);
    int status = pclose(pipe);
    // A warning counts as a failure even when the tool exits with 0, since the output must be
    // empty too.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 && output->empty();
}

// The value of `key` in a desktop file's text, still escaped. Empty when missing.
std::string desktop_key(const std::string& text, const std::string& key) {
    std::stringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // Comparing with the equals sign included keeps a longer key from matching: looking for
        // Name does not stop at a line such as NameX=. The first match in the text wins, whichever
        // group it is in.
        if (line.compare(0, key.size() + 1, key + "=") == 0) return line.substr(key.size() + 1);
    }
    return "";
}

// Undoes the desktop file's string escapes. False for an unknown escape.
bool unescape_desktop_string(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            *out += text[i];
            continue;
        }
        // Steps onto the character after the backslash; a text that ends in a lone backslash is
        // malformed and is rejected before anything is read past its end.
        if (++i >= text.size()) return false;
        switch (text[i]) {
        case 's': *out += ' '; break;
        case 'n': *out += '\n'; break;
        case 't': *out += '\t'; break;
        case 'r': *out += '\r'; break;
        case '\\': *out += '\\'; break;
        default: return false;
        }
    }
    return true;
}

// Reads an Exec value of the form "PROGRAM" %F back as a launcher would: quoting rules
// inside the double quotes, %% as a literal percent sign.
bool parse_exec(const std::string& exec, std::string* program) {
    // Expects text whose string escapes unescape_desktop_string has already undone, as the two
    // layers lie one inside the other. The program is collected up to the first unescaped double
    // quote.
    program->clear();
    if (exec.empty() || exec[0] != '"') return false;
    size_t i = 1;
    for (; i < exec.size() && exec[i] != '"'; ++i) {
        char c = exec[i];
        if (c == '\\') {
            if (i + 1 >= exec.size()) return false;
            char next = exec[i + 1];
            // Inside the quotes a backslash may precede just these four characters. Any other pair
            // means the writer quoted wrongly, so it is refused instead of being passed through.
            if (next != '"' && next != '`' && next != '$' && next != '\\') return false;
            *program += next;
            ++i;
        } else if (c == '%') {
            // A single percent sign would be a field code to a launcher. A folder named 100%
            // therefore has to arrive as 100%%, and a lone % fails the parse.
            if (i + 1 >= exec.size() || exec[i + 1] != '%') return false;
            *program += '%';
            ++i;
        } else if (c == '`' || c == '$') {
            return false;  // must have been escaped
        } else {
            *program += c;
        }
    }
    // The length check comes first: without a closing quote the loop ends at the end of the text
    // and there is no rest to compare. Otherwise the rest must be exactly the closing quote, a
    // blank and %F.
    return i < exec.size() && exec.substr(i) == "\" %F";
}

// Returns "" on failure as well as for an empty value, so callers need *result to tell them apart.
// On success the reported size must be the text's length plus one for the terminator.
std::string query(const char* key, LONG* result, LONG buffer_size = 1024) {
    std::vector<char> buffer((size_t)buffer_size + 1, '#');
    LONG size = buffer_size;
    *result = RegQueryValueA(HKEY_CLASSES_ROOT, key, buffer.data(), &size);
    if (*result != ERROR_SUCCESS) return "";
    EXPECT_EQ(size, (LONG)strlen(buffer.data()) + 1);
    return buffer.data();
}

// Passes the length without the terminator and returns the API's result unchanged, which may be an
// errno value such as ENOTDIR.
LONG set(const std::string& key, const std::string& value) {
    return RegSetValueA(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, value.c_str(), (DWORD)value.size());
}

std::string command_for(const std::string& program) { return "\"" + program + "\" %1"; }

class Registry : public testing::Test {
protected:
    // Has to finish before the first registry call of a test, since the store and the applications
    // folder are looked for under XDG_DATA_HOME. The old values are saved before anything is
    // overwritten.
    void SetUp() override {
        root = folder.path;
        const char* old = getenv("XDG_DATA_HOME");
        had_old = old != nullptr;
        if (old) old_value = old;
        setenv("XDG_DATA_HOME", root.c_str(), 1);
        // The lookup of the default program sees only the test's own folders.
        for (const char* name : {"XDG_CONFIG_HOME", "XDG_CONFIG_DIRS", "XDG_DATA_DIRS", "XDG_CURRENT_DESKTOP"}) {
            const char* value = getenv(name);
            // The marker text records that a variable was not set, which differs from being set to
            // an empty text. TearDown recognises it and unsets the variable again.
            saved.push_back({name, value ? std::string(value) : std::string("\x01unset")});
        }
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_CONFIG_DIRS", (root + "/etc").c_str(), 1);
        setenv("XDG_DATA_DIRS", (root + "/system").c_str(), 1);
        unsetenv("XDG_CURRENT_DESKTOP");
        store = root + "/zeilgrad/registry";
        applications = root + "/applications";
    }
    void TearDown() override {
        if (had_old) {
            setenv("XDG_DATA_HOME", old_value.c_str(), 1);
        } else {
            unsetenv("XDG_DATA_HOME");
        }
        for (const auto& entry : saved) {
            if (entry.second == "\x01unset") unsetenv(entry.first.c_str());
            else setenv(entry.first.c_str(), entry.second.c_str(), 1);
        }
    }
    folder_files::ScratchFolder folder;
    std::string root, store, applications;
    bool had_old = false;
    std::string old_value;
    std::vector<std::pair<std::string, std::string>> saved;
};

TEST_F(Registry, ValuesRoundTripWhateverBytesTheyHold) {
    struct Case {
        const char* key;
        std::string value;
    } cases[] = {
        {".bmp", "Paint.Picture"},
        {"a\\b\\c", "with\ttab and\nnew line and \\ backslash"},
        {"controls", std::string("\x01\x1f\x7f end")},
        {"utf8 \xC2\xB0 key", "Grad \xC2\xB0 and single byte \xB0"},
        {"empty", ""},
        {"looks like escapes", "\\x41 \\\\ \\"},
    };
    for (const Case& c : cases) ASSERT_EQ(set(c.key, c.value), ERROR_SUCCESS) << c.key;
    for (const Case& c : cases) {
        LONG result;
        EXPECT_EQ(query(c.key, &result), c.value) << c.key;
        EXPECT_EQ(result, ERROR_SUCCESS) << c.key;
    }
    // A later value replaces the earlier one.
    ASSERT_EQ(set(".bmp", "other"), ERROR_SUCCESS);
    LONG result;
    EXPECT_EQ(query(".bmp", &result), "other");

    // No stored byte breaks the store's lines: header plus one line per key and ancestor.
    std::string text = read_text(store);
    // The eight keys are the six from the table plus a and a\b, the ancestors of a\b\c. Setting
    // .bmp a second time adds no line, and the line break inside a value must be stored escaped,
    // or the count would be higher.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1 + 8);
    // Nothing is left behind by the replacing writes.
    EXPECT_EQ(folder_entries(root + "/zeilgrad"), std::vector<std::string>{"registry"});
}

TEST_F(Registry, BufferHoldsValueAndItsTerminator) {
    // The buffer holds 160 bytes including the terminator: 159 characters need 160 and fit, 160
    // characters need 161 and do not. The array has one byte more, which must stay '#'.
    struct Case {
        size_t length;
        LONG result;
    } cases[] = {
        {0, ERROR_SUCCESS}, {158, ERROR_SUCCESS}, {159, ERROR_SUCCESS}, {160, ERROR_MORE_DATA}, {400, ERROR_MORE_DATA}};
    for (const Case& c : cases) {
        std::string value(c.length, 'x');
        ASSERT_EQ(set(".bmp", value), ERROR_SUCCESS);
        char buffer[161];
        memset(buffer, '#', sizeof buffer);
        LONG size = 160;
        EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, ".bmp", buffer, &size), c.result) << c.length;
        // The size needed comes back on ERROR_MORE_DATA too, so a caller can allocate that much
        // and ask again.
        EXPECT_EQ(size, (LONG)c.length + 1) << c.length;
        EXPECT_EQ(buffer[160], '#') << "written beyond the buffer";
        if (c.result == ERROR_SUCCESS) {
            EXPECT_EQ(std::string(buffer), value);
        } else {
            EXPECT_EQ(buffer[0], '#') << "buffer left as it was";
        }
    }
    // Without a buffer the size needed comes back.
    LONG size = 0;
    EXPECT_EQ(RegQueryValueA(HKEY_CLASSES_ROOT, ".bmp", nullptr, &size), ERROR_SUCCESS);
    // The last case of the loop stored 400 characters, which makes 401 with the terminator.
    EXPECT_EQ(size, 401);
}

TEST_F(Registry, MissingKeysAndKeysWithoutValue) {
    LONG result;
    query(".bmp", &result);
    EXPECT_EQ(result, ERROR_FILE_NOT_FOUND) << "no store yet";

    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/z/zeilgrad")), ERROR_SUCCESS);
    // The ancestors were created on the way and read as empty text, as on Windows.
    for (const char* key : {".bmp", ".bmp\\shell", ".bmp\\shell\\Zeilgrad"}) {
        EXPECT_EQ(query(key, &result), "") << key;
        EXPECT_EQ(result, ERROR_SUCCESS) << key;
    }
    // The last two are near misses: a key below an existing one, and .bm, which is merely the
    // beginning of .bmp. Neither may be taken for a stored key.
    for (const char* key : {".png", ".bmp\\shell\\Other", ".bmp\\shell\\Zeilgrad\\command\\deeper", ".bm"}) {
        query(key, &result);
        EXPECT_EQ(result, ERROR_FILE_NOT_FOUND) << key;
    }
}

TEST_F(Registry, KeyNamesIgnoreLetterCaseAndKeepTheirFirstSpelling) {
    ASSERT_EQ(set("Paint.Picture\\Shell", "one"), ERROR_SUCCESS);
    LONG result;
    EXPECT_EQ(query("paint.picture\\SHELL", &result), "one");
    EXPECT_EQ(result, ERROR_SUCCESS);
    ASSERT_EQ(set("PAINT.PICTURE\\shell", "two"), ERROR_SUCCESS);
    ASSERT_EQ(set("paint.PICTURE\\shell\\New", "three"), ERROR_SUCCESS);
    EXPECT_EQ(query("Paint.Picture\\Shell", &result), "two");

    std::string text = read_text(store);
    // A key without a value is kept as a K line, one with a value as a V line, and the separators
    // in key names are written as doubled backslashes. The later calls used other letter case, yet
    // the first spelling stands, also in the ancestors of New.
    EXPECT_NE(text.find("K\tPaint.Picture\n"), std::string::npos) << text;
    EXPECT_NE(text.find("V\tPaint.Picture\\\\Shell\ttwo\n"), std::string::npos) << text;
    EXPECT_NE(text.find("V\tPaint.Picture\\\\Shell\\\\New\tthree\n"), std::string::npos) << text;
    // The header, Paint.Picture, its Shell and Shell's New. A fourth key line would mean that a
    // different spelling had made a second key.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);
}

TEST_F(Registry, RejectsWhatItCannotStore) {
    // A root other than HKEY_CLASSES_ROOT and a type other than REG_SZ are turned down, each with
    // its own error code.
    EXPECT_EQ(RegSetValueA((HKEY)(uintptr_t)0x80000001u, "a", REG_SZ, "v", 1), ERROR_INVALID_HANDLE);
    EXPECT_EQ(RegSetValueA(HKEY_CLASSES_ROOT, "a", 4, "v", 1), ERROR_INVALID_PARAMETER);
    // All four hold an empty name: the whole key, the part before a leading separator, the part
    // after a trailing one, or the part between two in a row.
    for (const char* key : {"", "\\a", "a\\", "a\\\\b"}) EXPECT_EQ(set(key, "v"), ERROR_INVALID_PARAMETER) << key;
    // These keys have no separator, so they test a single name: 255 bytes are accepted and 256 are
    // not.
    EXPECT_EQ(set(std::string(256, 'k'), "v"), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(set(std::string(255, 'k'), "v"), ERROR_SUCCESS);
}

TEST_F(Registry, CorruptStoreIsReportedAndLeftAlone) {
    const std::string header = "zeilgrad-registry 1\n";
    // Each text breaks one rule of the store's format. The backslashes are halved twice, by C++
    // and by the store: "a\\\\b" here is a\\b in the file and the key a\b, whose ancestor a has no
    // line. With twice as many, the key has an empty name between its two separators.
    const std::string cases[] = {
        "",
        "not a store\n",
        header + "V\t.bmp\tvalue",  // cut last line
        header + "V\t.bmp\tbad \\q escape\n",
        header + "V\t.bmp\tcut \\x4\n",
        header + "V\t.bmp\tnul \\x00\n",
        header + "V\t.bmp\traw \x01 byte\n",
        header + "X\t.bmp\n",
        header + "K\t.bmp\textra\n",
        header + "K\t.bmp\nK\t.BMP\n",  // the same key twice
        header + "K\ta\\\\b\n",         // no ancestor
        header + "K\ta\\\\\\\\b\n",     // empty key name
        header + "\n",
    };
    // write_text creates a file but not its folder, and no registry call has made the folder yet.
    ASSERT_EQ(mkdir((root + "/zeilgrad").c_str(), 0700), 0);
    for (const std::string& text : cases) {
        write_text(store, text);
        LONG result;
        query(".bmp", &result);
        EXPECT_EQ(result, ERROR_INVALID_DATA) << text;
        // A write has to read the store before it can replace it. If it went ahead on a damaged
        // one, the lines it could not read would be lost, so it must fail, leave the bytes alone
        // and create no desktop entry.
        EXPECT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_INVALID_DATA) << text;
        EXPECT_EQ(read_text(store), text) << "store overwritten";
        EXPECT_TRUE(desktop_files(applications).empty());
    }
    // A store that cannot be read at all is an error too, and stays as it is.
    ASSERT_EQ(unlink(store.c_str()), 0);
    // A folder in the store's place makes reading fail for a reason other than bad content, and
    // the errno value comes back as the result instead of ERROR_INVALID_DATA.
    ASSERT_EQ(mkdir(store.c_str(), 0700), 0);
    LONG result;
    query(".bmp", &result);
    EXPECT_EQ(result, EISDIR);
    EXPECT_EQ(set(".bmp", "x"), EISDIR);
    struct stat info;
    ASSERT_EQ(stat(store.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
}

TEST_F(Registry, ShellVerbBecomesOneDesktopEntry) {
    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad/zeilgrad")), ERROR_SUCCESS);
    ASSERT_EQ(desktop_files(applications), std::vector<std::string>{"zeilgrad-zeilgrad.desktop"});
    std::string file = applications + "/zeilgrad-zeilgrad.desktop";
    EXPECT_EQ(read_text(file),
              "[Desktop Entry]\n"
              "Type=Application\n"
              "Version=1.4\n"
              "Name=Zeilgrad\n"
              "Exec=\"/opt/zeilgrad/zeilgrad\" %F\n"
              "Icon=zeilgrad\n"
              "Categories=Graphics;Scanning;\n"
              "MimeType=image/bmp;image/x-bmp;image/x-ms-bmp;\n"
              "Terminal=false\n");
    if (program_exists("desktop-file-validate")) {
        std::string output;
        EXPECT_TRUE(desktop_file_valid(file, &output)) << output;
    } else {
        std::printf("desktop-file-validate is not installed: entry not validated\n");
    }

    // The file managers' cache of MIME type handlers is brought up to date where it is kept.
    if (program_exists("update-desktop-database")) {
        // update-desktop-database writes this cache into the folder it is run on, so its line for
        // image/bmp shows that the tool ran after the entry was written.
        std::string cache = read_text(applications + "/mimeinfo.cache");
        EXPECT_NE(cache.find("image/bmp=zeilgrad-zeilgrad.desktop;"), std::string::npos) << cache;
    }

    // Registering again, also through the file class that ".bmp" names, keeps one entry.
    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad/zeilgrad")), ERROR_SUCCESS);
    ASSERT_EQ(set(".bmp", "Paint.Picture"), ERROR_SUCCESS);
    ASSERT_EQ(set("Paint.Picture\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad/zeilgrad")), ERROR_SUCCESS);
    ASSERT_EQ(set(".BMP\\Shell\\zeilgrad\\Command", command_for("/opt/zeilgrad/zeilgrad")), ERROR_SUCCESS);
    EXPECT_EQ(desktop_files(applications), std::vector<std::string>{"zeilgrad-zeilgrad.desktop"});
    EXPECT_EQ(desktop_key(read_text(file), "MimeType"), "image/bmp;image/x-bmp;image/x-ms-bmp;");
    // Names are checked for a leading dot instead of being compared with a fixed list, because
    // mimeinfo.cache may or may not be in the folder, depending on the tools installed.
    for (const std::string& name : folder_entries(applications)) EXPECT_NE(name[0], '.') << "left over: " << name;
}

// Every file type that holds the same verb and command shares the one entry.
TEST_F(Registry, OneEntryListsEveryTypeOfTheVerb) {
    std::string command = command_for("/opt/zeilgrad/zeilgrad");
    ASSERT_EQ(set(".png", "Png.Picture"), ERROR_SUCCESS);
    // Png.Picture is reached through the value of .png and adds no type of its own, and .tif and
    // .tiff both stand for image/tiff, which is listed once.
    for (const char* key :
         {".bmp\\shell\\Zeilgrad\\command", ".png\\shell\\Zeilgrad\\command", "Png.Picture\\shell\\Zeilgrad\\command",
          ".tif\\shell\\Zeilgrad\\command", ".tiff\\shell\\Zeilgrad\\command", ".ppm\\shell\\Zeilgrad\\command"})
        ASSERT_EQ(set(key, command), ERROR_SUCCESS) << key;
    // Another program's verb of the same name is not this entry's.
    ASSERT_EQ(set(".jpg\\shell\\Zeilgrad\\command", command_for("/opt/other/zeilgrad")), ERROR_SUCCESS);
    // Setting .ppm again makes this program's command the last one registered before the entry is
    // read. The type of .jpg must be missing from the list, as its command names another program.
    ASSERT_EQ(set(".ppm\\shell\\Zeilgrad\\command", command), ERROR_SUCCESS);
    EXPECT_EQ(desktop_key(read_text(applications + "/zeilgrad-zeilgrad.desktop"), "MimeType"),
              "image/bmp;image/x-bmp;image/x-ms-bmp;image/png;image/x-portable-pixmap;image/tiff;");
}

// An icon named like the program beside it is the entry's icon.
TEST_F(Registry, IconBesideTheProgram) {
    // No program file is created here. The same path is the folder that holds the store, and the
    // test needs just the .svg file whose name is the program's path plus the suffix.
    std::string program = root + "/zeilgrad";
    write_text(program + ".svg", "<svg/>");
    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for(program)), ERROR_SUCCESS);
    EXPECT_EQ(desktop_key(read_text(applications + "/zeilgrad-zeilgrad.desktop"), "Icon"), program + ".svg");
}

// A program installed with an entry of its own (make install, the package) gets no second
// entry; one written before the installation goes.
TEST_F(Registry, AnInstalledEntryIsNotDoubled) {
    std::string bin = root + "/bin", system_apps = root + "/system/applications";
    ASSERT_EQ(system(("mkdir -p '" + bin + "' '" + system_apps + "'").c_str()), 0);
    std::string program = bin + "/zeilgrad";
    // The file has to exist and be executable for the bare name zeilgrad in an Exec line to be
    // found through PATH.
    write_text(program, "#!/bin/sh\n");
    ASSERT_EQ(chmod(program.c_str(), 0755), 0);
    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for(program)), ERROR_SUCCESS);
    // The user's entry exists before any installed one does, so the first case below shows that it
    // is removed and not merely left unwritten.
    ASSERT_EQ(desktop_files(applications), std::vector<std::string>{"zeilgrad-zeilgrad.desktop"});
    const char* old_path = getenv("PATH");
    std::string saved_path = old_path ? old_path : "";
    setenv("PATH", (bin + ":" + saved_path).c_str(), 1);
    struct Case {
        std::string exec;
        bool installed;
    } cases[] = {
        {"zeilgrad %F", true},              // found through PATH
        {program + " %F", true},            // by its path
        {"/opt/other/zeilgrad %F", false},  // another program of that name
    };
    for (const Case& c : cases) {
        // Each case overwrites the same system entry and registers again. The third must bring
        // back the user's entry that the first two had removed.
        write_text(system_apps + "/zeilgrad.desktop",
                   "[Desktop Entry]\nType=Application\nName=Zeilgrad\nExec=" + c.exec + "\nMimeType=image/bmp;\n");
        ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for(program)), ERROR_SUCCESS) << c.exec;
        EXPECT_EQ(desktop_files(applications).empty(), c.installed) << c.exec;
    }
    // PATH is not among the variables that TearDown puts back, so the test restores it itself.
    setenv("PATH", saved_path.c_str(), 1);
}

// Where no list names a default program, the one that opened the type before the entry
// existed is named the default in the user's mimeapps.list; nothing else changes there.
TEST_F(Registry, TheFormerDefaultProgramStaysTheDefault) {
    std::string system_apps = root + "/system/applications", user_list = root + "/config/mimeapps.list";
    ASSERT_EQ(system(("mkdir -p '" + system_apps + "' '" + root + "/etc' '" + root + "/config'").c_str()), 0);
    auto entry = [](const char* types) {
        return std::string("[Desktop Entry]\nType=Application\nName=V\nExec=v %f\nMimeType=") + types + "\n";
    };
    // viewer.desktop handles all three types and is the expected answer throughout. The other two
    // are rivals that must lose: gone.desktop is hidden, and aaa-removed.desktop has its
    // association with image/tiff taken away by a list further down.
    write_text(system_apps + "/viewer.desktop", entry("image/bmp;image/png;image/tiff;"));
    write_text(system_apps + "/gone.desktop", entry("image/png;") + "Hidden=true\n");
    write_text(system_apps + "/aaa-removed.desktop", entry("image/tiff;"));
    // An empty user_before or system_list means that the file does not exist. In the last case the
    // existing line has no line end; it gets one, and the new line goes directly below the group's
    // heading.
    struct Case {
        const char* name;
        std::string user_before, system_list;
        std::string user_after;  // "" for no file
    } cases[] = {
        {"nothing chosen", "", "", "[Default Applications]\nimage/bmp=viewer.desktop;\n"},
        {"the user's choice stays", "[Default Applications]\nimage/bmp=mine.desktop;\n", "",
         "[Default Applications]\nimage/bmp=mine.desktop;\n"},
        {"a system default counts", "", "[Default Applications]\nimage/bmp=viewer.desktop;\n", ""},
        {"other groups are kept", "[Added Associations]\nimage/png=v.desktop;\n", "",
         "[Added Associations]\nimage/png=v.desktop;\n\n[Default Applications]\nimage/bmp=viewer.desktop;\n"},
        {"the group is added to", "[Default Applications]\ntext/plain=ed.desktop;", "",
         "[Default Applications]\nimage/bmp=viewer.desktop;\ntext/plain=ed.desktop;\n"},
    };
    // Both lists are removed first so that no case sees the result of the one before. The
    // registration is the same each time, and an unchanged command must still lead to a fresh look
    // at the lists.
    for (const Case& c : cases) {
        unlink(user_list.c_str());
        unlink((root + "/etc/mimeapps.list").c_str());
        if (!c.user_before.empty()) write_text(user_list, c.user_before);
        if (!c.system_list.empty()) write_text(root + "/etc/mimeapps.list", c.system_list);
        ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS) << c.name;
        struct stat info;
        if (c.user_after.empty()) EXPECT_NE(stat(user_list.c_str(), &info), 0) << c.name;
        else EXPECT_EQ(read_text(user_list), c.user_after) << c.name;
    }
    // A list with CR LF line ends: its group is found and added to in its own line ends.
    unlink(user_list.c_str());
    write_text(user_list, "[Default Applications]\r\ntext/plain=ed.desktop;\r\n");
    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS);
    EXPECT_EQ(read_text(user_list),
              "[Default Applications]\r\nimage/bmp=viewer.desktop;\r\ntext/plain=ed.desktop;\r\n");
    // A list that is a symbolic link to one kept elsewhere stays a link; what it points to is written.
    unlink(user_list.c_str());
    const std::string kept = root + "/dotfiles/mimeapps.list";
    ASSERT_EQ(system(("mkdir -p '" + root + "/dotfiles'").c_str()), 0);
    write_text(kept, "[Added Associations]\nimage/png=v.desktop;\n");
    // The link's target is relative and is resolved from the config folder, which leads to the
    // file in dotfiles. lstat below looks at the link itself, where stat would report the file
    // behind it.
    ASSERT_EQ(symlink("../dotfiles/mimeapps.list", user_list.c_str()), 0);
    ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS);
    struct stat link_info;
    ASSERT_EQ(lstat(user_list.c_str(), &link_info), 0);
    EXPECT_TRUE(S_ISLNK(link_info.st_mode));
    EXPECT_EQ(read_text(kept),
              "[Added Associations]\nimage/png=v.desktop;\n\n[Default Applications]\nimage/bmp=viewer.desktop;\n");
    unlink(user_list.c_str());
    // A hidden entry and a removed association open nothing; no program at all: no default.
    unlink(user_list.c_str());
    write_text(root + "/etc/mimeapps.list", "[Removed Associations]\nimage/tiff=aaa-removed.desktop;\n");
    ASSERT_EQ(set(".png\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS);
    ASSERT_EQ(set(".tif\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS);
    ASSERT_EQ(set(".ppm\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS);
    // image/bmp appears although none of the last three calls names it, because the shared entry
    // still lists it from the earlier ones. image/tiff comes first since a later addition goes
    // directly below the heading. No program handles the type of .ppm, so it gets no line.
    EXPECT_EQ(
        read_text(user_list),
        "[Default Applications]\nimage/tiff=viewer.desktop;\nimage/bmp=viewer.desktop;\nimage/png=viewer.desktop;\n");
}

TEST_F(Registry, ProgramPathSurvivesExecQuoting) {
    // The characters that need care are those with a meaning in one of the two layers. A $ becomes
    // \$ by the quoting and \\$ in the file; a single backslash becomes two and then four. A
    // percent sign is doubled, so %f in a folder name does not turn into a field code.
    const std::string paths[] = {
        "/home/user/my programs/zeilgrad",
        "/opt/\"quoted\"/zeilgrad",
        "/opt/$HOME/`id`/zeilgrad",
        "/opt/100%/%f %1/zeilgrad",
        "/opt/back\\slash/ and\\\\two/zeilgrad",
        "/opt/it's;&|<>*?#()~/zeilgrad",
        "/opt/Gr\xC3\xBC\xC3\x9F"
        "e \xC2\xB0/zeilgrad",
        "/ leading blank after slash",
    };
    bool validate = program_exists("desktop-file-validate");
    if (!validate) std::printf("desktop-file-validate is not installed: entries not validated\n");
    for (const std::string& path : paths) {
        // The verb stays the same, so each path replaces the Exec line of the same file, and the
        // text read next belongs to this path.
        ASSERT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for(path)), ERROR_SUCCESS) << path;
        std::string text = read_text(applications + "/zeilgrad-zeilgrad.desktop");
        std::string exec, program;
        ASSERT_TRUE(unescape_desktop_string(desktop_key(text, "Exec"), &exec)) << text;
        ASSERT_TRUE(parse_exec(exec, &program)) << exec;
        EXPECT_EQ(program, path);
        if (validate) {
            std::string output;
            EXPECT_TRUE(desktop_file_valid(applications + "/zeilgrad-zeilgrad.desktop", &output)) << path << "\n"
                                                                                                  << output;
        }
        // The stored command is the text as given.
        LONG result;
        EXPECT_EQ(query(".bmp\\shell\\Zeilgrad\\command", &result), command_for(path));
    }
}

TEST_F(Registry, OtherCommandsAreStoredButNotMirrored) {
    struct Case {
        std::string key, value;
    } cases[] = {
        {".bmp\\shell\\Zeilgrad\\command", "/opt/zeilgrad %1"},
        {".bmp\\shell\\Zeilgrad\\command", "\"/opt/zeilgrad\" %2"},
        {".bmp\\shell\\Zeilgrad\\command", "\"/opt/zeilgrad\" %1 more"},
        {".bmp\\shell\\Zeilgrad\\command", "\"/opt/zeilgrad\"%1"},
        {".bmp\\shell\\Zeilgrad\\command", "\"relative/zeilgrad\" %1"},
        {".bmp\\shell\\Zeilgrad\\command", "\"\" %1"},
        {".bmp\\shell\\Zeilgrad\\command", "\" %1"},
        {".bmp\\shell\\Zeilgrad\\command", "\"/opt/new\nline\" %1"},
        {".bmp\\shell\\Zeilgrad\\command", "\"/opt/bad\xFF utf8\" %1"},
        {".bmp\\shell\\Zeilgrad\\other", "\"/opt/zeilgrad\" %1"},
        {".bmp\\shell\\Zeilgrad\\command\\deeper", "\"/opt/zeilgrad\" %1"},
        {".bmp\\verbs\\Zeilgrad\\command", "\"/opt/zeilgrad\" %1"},
        {".xyz\\shell\\Zeilgrad\\command", "\"/opt/zeilgrad\" %1"},
        {"Unknown.Class\\shell\\Zeilgrad\\command", "\"/opt/zeilgrad\" %1"},
    };
    // The rows share one store and one applications folder, and none may produce an entry. The
    // values fail by missing quotes, a wrong or misplaced argument, a relative, empty or unclosed
    // path, a line break or invalid UTF-8. The later keys fail by their shape, or by a type that
    // maps to no MIME type. Storing must succeed regardless.
    for (const Case& c : cases) {
        ASSERT_EQ(set(c.key, c.value), ERROR_SUCCESS) << c.key << " " << c.value;
        LONG result;
        EXPECT_EQ(query(c.key.c_str(), &result), c.value);
        EXPECT_TRUE(desktop_files(applications).empty()) << c.key << " " << c.value;
    }
}

TEST_F(Registry, VerbNameGivesSafeFileName) {
    ASSERT_EQ(set(".bmp\\shell\\Open With ../Zeilgrad\\command", command_for("/opt/zeilgrad")), ERROR_SUCCESS);
    // The verb is put into lower case, and the blank, two dots and slash before Zeilgrad become
    // four underscores, so the name cannot lead out of the folder. The displayed Name keeps the
    // original text.
    EXPECT_EQ(desktop_files(applications), std::vector<std::string>{"zeilgrad-open_with____zeilgrad.desktop"});
    std::string text = read_text(applications + "/zeilgrad-open_with____zeilgrad.desktop");
    EXPECT_EQ(desktop_key(text, "Name"), "Open With ../Zeilgrad");
}

// A registration that file managers cannot see is not reported as done; the value itself
// is kept.
TEST_F(Registry, FailedDesktopEntryIsReported) {
    write_text(applications, "a file where the folder belongs\n");
    // The value is stored although the call reports an error, so a failure here does not mean that
    // nothing changed. ENOTDIR comes from the plain file standing where the applications folder
    // should be.
    EXPECT_EQ(set(".bmp\\shell\\Zeilgrad\\command", command_for("/opt/zeilgrad")), ENOTDIR);
    LONG result;
    EXPECT_EQ(query(".bmp\\shell\\Zeilgrad\\command", &result), command_for("/opt/zeilgrad"));
    EXPECT_EQ(result, ERROR_SUCCESS);
    // Values that are not shell verbs do not need the folder.
    EXPECT_EQ(set(".bmp", "Paint.Picture"), ERROR_SUCCESS);
}

}  // namespace
