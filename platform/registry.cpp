// Registry: RegSetValueA / RegQueryValueA under HKEY_CLASSES_ROOT, kept in a small store
// file, $XDG_DATA_HOME/zeilgrad/registry (default ~/.local/share). A shell verb set as
// "TYPE\shell\VERB\command" with a command of the form "PATH" %1 is also written as a
// freedesktop desktop entry, so that file managers offer the verb for files of that type
// (one entry per verb and program, for every type that has it; none for a program installed
// with an entry of its own), while the program a double-click opens stays the one it was.
//
// Implements: default (unnamed) REG_SZ values only; keys created as needed with their
// ancestors; key names matched without regard to ASCII letter case and kept as first spelled.
// Does not implement: other roots, named values, other value types, deleting keys.
//
// Store format: a first line "zeilgrad-registry 1", then one line per key, sorted:
//   K<TAB>path            a key without a default value
//   V<TAB>path<TAB>value  a key with its default value
// In path and value every backslash is written as "\\" and every byte below 0x20 and 0x7F
// as "\xHH", so that no stored text can break a line or a field. Anything else in the file
// makes the store corrupt: reads and writes then fail with ERROR_INVALID_DATA and the file
// is never overwritten, so a damaged store is left for the user to inspect.
// Writes replace the file atomically (temporary file in the same folder, fsync, rename).

#include "internal.h"
#include "win32.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace {

const char STORE_HEADER[] = "zeilgrad-registry 1";
const char PROGRAM_FOLDER[] = "zeilgrad";
const char DESKTOP_PREFIX[] = "zeilgrad-";
// A store larger than this is not a store we wrote.
const uint64_t MAX_STORE_BYTES = 16u << 20;
// Key names are limited as on Windows.
const size_t MAX_KEY_NAME = 255;
// Bound on waiting for update-desktop-database.
const int HELPER_TIMEOUT_MS = 10000;

struct Key {
    std::string path;  // as first spelled, components separated by '\'
    bool has_value = false;
    std::string value;
};

// Keyed by the path with ASCII letters lowered.
typedef std::map<std::string, Key> Store;

std::string fold(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

// The user's home folder: $HOME when it is absolute, else the one of the user database.
// Empty text when none is known.
std::string home_folder() {
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return home;
    struct passwd entry;
    struct passwd* found = nullptr;
    char buffer[4096];
    if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "";
}

// The data folder of the XDG base directory rules: $XDG_DATA_HOME when it is absolute,
// else $HOME/.local/share. Empty text when no home folder is known.
std::string data_home() {
    const char* xdg = getenv("XDG_DATA_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    std::string home_dir = home_folder();
    if (home_dir.empty()) return "";
    return home_dir + "/.local/share";
}

// False with the last error set to code: the failure of an internal helper.
bool failed(int code) {
    platform_set_error(code);
    return false;
}

// Creates each missing folder of an absolute path (mode 0700, as the XDG rules ask).
bool make_folders(const std::string& path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i < path.size() && path[i] != '/') continue;
        std::string part = path.substr(0, i);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return failed(errno);
    }
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return failed(errno);
    if (!S_ISDIR(info.st_mode)) return failed(ENOTDIR);
    return true;
}

// ------------------------------------------------------------------ escaping of store fields

std::string escape_field(const std::string& text) {
    static const char HEX[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// False for text that escape_field cannot have produced (raw control bytes, unknown or
// cut escapes, an escaped NUL, which no C string value can hold).
bool unescape_field(const std::string& text, std::string* out) {
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned char c = (unsigned char)text[i];
        if (c < 0x20 || c == 0x7F) return false;
        if (c != '\\') {
            *out += char(c);
            continue;
        }
        if (i + 1 >= text.size()) return false;
        if (text[i + 1] == '\\') {
            *out += '\\';
            i += 1;
            continue;
        }
        if (text[i + 1] != 'x' || i + 3 >= text.size()) return false;
        int high = hex_digit(text[i + 2]), low = hex_digit(text[i + 3]);
        if (high < 0 || low < 0) return false;
        int byte = high * 16 + low;
        if (byte == 0) return false;
        *out += char(byte);
        i += 3;
    }
    return true;
}

// Splits a key path at '\'. False for an empty path, an empty name or a name that is too long.
bool split_path(const std::string& path, std::vector<std::string>* names) {
    names->clear();
    size_t start = 0;
    while (true) {
        size_t end = path.find('\\', start);
        std::string name = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (name.empty() || name.size() > MAX_KEY_NAME) return false;
        names->push_back(name);
        if (end == std::string::npos) return true;
        start = end + 1;
    }
}

// ------------------------------------------------------------------ reading and writing the store

std::string store_folder() {
    std::string home = data_home();
    if (home.empty()) return "";
    return home + "/" + PROGRAM_FOLDER;
}

// Reads a whole regular file of at most `limit` bytes.
bool read_file(const std::string& path, uint64_t limit, std::string* out) {
    out->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed(errno);
    struct stat info;
    if (fstat(fd, &info) != 0) {
        int code = errno;
        close(fd);
        return failed(code);
    }
    if (!S_ISREG(info.st_mode)) {
        close(fd);
        return failed(S_ISDIR(info.st_mode) ? EISDIR : ERROR_INVALID_DATA);
    }
    if ((uint64_t)info.st_size > limit) {
        close(fd);
        return failed(ERROR_INVALID_DATA);
    }
    char buffer[65536];
    while (true) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            int code = errno;
            close(fd);
            return failed(code);
        }
        if (got == 0) break;
        out->append(buffer, (size_t)got);
        if ((uint64_t)out->size() > limit) {
            close(fd);
            return failed(ERROR_INVALID_DATA);
        }
    }
    close(fd);
    return true;
}

// Parses the store text. False when it is not a store that write_store produced.
bool parse_store(const std::string& text, Store* store) {
    store->clear();
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) return false;  // every line ends with a line feed
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (lines.empty() || lines[0] != STORE_HEADER) return false;
    for (size_t i = 1; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        std::vector<std::string> fields;
        size_t field_start = 0;
        while (true) {
            size_t tab = line.find('\t', field_start);
            fields.push_back(
                line.substr(field_start, tab == std::string::npos ? std::string::npos : tab - field_start));
            if (tab == std::string::npos) break;
            field_start = tab + 1;
        }
        Key key;
        if (fields[0] == "K" && fields.size() == 2) {
            key.has_value = false;
        } else if (fields[0] == "V" && fields.size() == 3) {
            key.has_value = true;
            if (!unescape_field(fields[2], &key.value)) return false;
        } else {
            return false;
        }
        std::vector<std::string> names;
        if (!unescape_field(fields[1], &key.path) || !split_path(key.path, &names)) return false;
        std::string folded = fold(key.path);
        if (store->count(folded)) return false;
        (*store)[folded] = key;
    }
    // Ancestors of every key exist, as keys are only ever created with their ancestors.
    for (const auto& entry : *store) {
        size_t cut = entry.first.rfind('\\');
        if (cut != std::string::npos && !store->count(entry.first.substr(0, cut))) return false;
    }
    return true;
}

// Loads the store. A missing file is an empty store.
bool load_store(Store* store) {
    store->clear();
    std::string folder = store_folder();
    if (folder.empty()) return failed(ERROR_FILE_NOT_FOUND);
    std::string text;
    if (!read_file(folder + "/registry", MAX_STORE_BYTES, &text)) return GetLastError() == ENOENT;
    if (!parse_store(text, store)) return failed(ERROR_INVALID_DATA);
    return true;
}

bool write_store(const Store& store) {
    std::string folder = store_folder();
    if (folder.empty()) return failed(ERROR_FILE_NOT_FOUND);
    if (!make_folders(folder)) return false;
    std::string text = std::string(STORE_HEADER) + "\n";
    for (const auto& entry : store) {
        const Key& key = entry.second;
        if (key.has_value) {
            text += "V\t" + escape_field(key.path) + "\t" + escape_field(key.value) + "\n";
        } else {
            text += "K\t" + escape_field(key.path) + "\n";
        }
    }
    return platform_replace_file(folder + "/registry", text, 0600);
}

// ------------------------------------------------------------------ desktop entry of a shell verb

// MIME types of the file types that can be mirrored, by extension key.
struct FileType {
    const char* extension;
    const char* mime_types;  // as the MimeType value lists them
};
const FileType FILE_TYPES[] = {
    {".bmp", "image/bmp;image/x-bmp;image/x-ms-bmp;"},
    {".png", "image/png;"},
    {".tif", "image/tiff;"},
    {".tiff", "image/tiff;"},
    {".jpg", "image/jpeg;"},
    {".jpeg", "image/jpeg;"},
    {".pnm", "image/x-portable-anymap;"},
    {".pbm", "image/x-portable-bitmap;"},
    {".pgm", "image/x-portable-graymap;"},
    {".ppm", "image/x-portable-pixmap;"},
};

// Appends each type of a MimeType list to `out` that it does not hold yet.
void add_mime_types(const std::string& list, std::vector<std::string>* out) {
    size_t start = 0;
    while (start < list.size()) {
        size_t end = list.find(';', start);
        if (end == std::string::npos) end = list.size();
        std::string type = list.substr(start, end - start);
        if (!type.empty() && std::find(out->begin(), out->end(), type) == out->end()) out->push_back(type);
        start = end + 1;
    }
}

// The MIME types of a file-type key: an extension of the table, or a file class that the
// default value of such extensions names. Empty when we cannot describe the type.
std::vector<std::string> mime_types_of(const Store& store, const std::string& type_name) {
    std::vector<std::string> out;
    std::string folded = fold(type_name);
    for (const FileType& type : FILE_TYPES) {
        if (folded == type.extension) add_mime_types(type.mime_types, &out);
    }
    if (!out.empty()) return out;
    for (const FileType& type : FILE_TYPES) {
        auto found = store.find(type.extension);
        if (found != store.end() && found->second.has_value && !found->second.value.empty() &&
            fold(found->second.value) == folded)
            add_mime_types(type.mime_types, &out);
    }
    return out;
}

bool valid_utf8(const std::string& text) {
    size_t i = 0;
    while (i < text.size()) {
        unsigned char c = (unsigned char)text[i];
        size_t extra;
        uint32_t code;
        if (c < 0x80) {
            extra = 0;
            code = c;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            unsigned char next = (unsigned char)text[i + k];
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static const uint32_t MIN_CODE[] = {0, 0x80, 0x800, 0x10000};
        if (code < MIN_CODE[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += extra + 1;
    }
    return true;
}

bool has_control_byte(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// The program path of a command "PATH" %1, or false for any other shape. Only an absolute
// path of printable UTF-8 text is taken: anything else could not be written faithfully.
bool command_program(const std::string& command, std::string* program) {
    const std::string TAIL = "\" %1";
    if (command.size() < 1 + 1 + TAIL.size() || command[0] != '"') return false;
    if (command.compare(command.size() - TAIL.size(), TAIL.size(), TAIL) != 0) return false;
    *program = command.substr(1, command.size() - 1 - TAIL.size());
    return (*program)[0] == '/' && !has_control_byte(*program) && valid_utf8(*program);
}

// A string value under the desktop file's escape rules.
std::string desktop_string(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == ' ' && i == 0) {
            out += "\\s";  // a leading blank would otherwise be dropped by readers
        } else {
            out += c;
        }
    }
    return out;
}

// The Exec value that runs `program` on the selected files, all in one start and in their
// order: the path in double quotes with ", `, $ and \ escaped by a backslash, every %
// doubled, then %F.
std::string exec_value(const std::string& program) {
    std::string quoted = "\"";
    for (char c : program) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') {
            quoted += '\\';
            quoted += c;
        } else if (c == '%') {
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    quoted += "\" %F";
    return quoted;
}

// The desktop file name of a verb: its letters and digits (lowered), '-' and '_', every
// other byte as '_'.
std::string desktop_file_name(const std::string& verb) {
    std::string safe;
    for (unsigned char c : fold(verb)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        safe += keep ? char(c) : '_';
        if (safe.size() >= 200) break;
    }
    return std::string(DESKTOP_PREFIX) + safe + ".desktop";
}

// Finds a program in $PATH. Empty text when it is not there.
std::string find_in_path(const char* name) {
    const char* path = getenv("PATH");
    if (!path) return "";
    std::string all = path;
    size_t start = 0;
    while (start <= all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string folder = all.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') {
            std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return "";
}

// Runs update-desktop-database on the folder when the program exists, directly (no shell),
// with its output discarded; waits a bounded time and ignores how it ends.
void update_desktop_database(const std::string& folder) {
    std::string program = find_in_path("update-desktop-database");
    if (program.empty()) return;
    std::vector<char*> argv;
    std::string name = "update-desktop-database";
    argv.push_back(&name[0]);
    std::string argument = folder;
    argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child < 0) return;
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0) {
            dup2(null_fd, 0);
            dup2(null_fd, 1);
            dup2(null_fd, 2);
        }
        close_range(3, ~0u, 0);  // the helper needs none of our files, locks or sockets
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    for (int waited = 0;; waited += 5) {
        int status;
        pid_t done = waitpid(child, &status, WNOHANG);
        if (done == child || (done < 0 && errno != EINTR)) return;
        if (waited >= HELPER_TIMEOUT_MS) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            return;
        }
        struct timespec pause = {0, 5 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// ------------------------------------------------------------------ keeping the default program
//
// A desktop entry in the user's own data folder comes first among the programs of a MIME
// type, so where nothing chose a default it would become the program a double-click opens.
// Before the entry is written, the program that opens each of its types now is therefore
// named as the default in $XDG_CONFIG_HOME/mimeapps.list, wherever no mimeapps.list names
// one yet. Lists, entries and caches are looked up in the order of the freedesktop rules
// for associating MIME types with programs.

// Absolute folders of a colon-separated list, or the fallback when the variable is unset or empty.
std::vector<std::string> folder_list(const char* variable, const char* fallback) {
    const char* value = getenv(variable);
    std::string all = value && *value ? value : fallback;
    std::vector<std::string> out;
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string folder = all.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') out.push_back(folder);
        start = end + 1;
    }
    return out;
}

// $XDG_CONFIG_HOME when it is absolute, else $HOME/.config (the home from the user database
// when HOME is not set). Empty text when no home folder is known.
std::string config_home() {
    const char* xdg = getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    std::string home = home_folder();
    return home.empty() ? "" : home + "/.config";
}

// The data folders in the order they count: the user's, then $XDG_DATA_DIRS.
std::vector<std::string> data_folders() {
    std::vector<std::string> folders;
    std::string data = data_home();
    if (!data.empty()) folders.push_back(data);
    for (const std::string& f : folder_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) folders.push_back(f);
    return folders;
}

// The mimeapps.list files in the order they count; `plain` tells the files that may add
// and remove associations (those not meant for one desktop only).
struct ListFile {
    std::string path;
    bool plain;
};
std::vector<ListFile> mimeapps_files() {
    std::vector<std::string> desktops;
    const char* current = getenv("XDG_CURRENT_DESKTOP");
    std::string all = current ? current : "";
    size_t start = 0;
    while (start < all.size()) {
        size_t end = all.find(':', start);
        if (end == std::string::npos) end = all.size();
        std::string name = fold(all.substr(start, end - start));
        if (!name.empty() && name.find('/') == std::string::npos) desktops.push_back(name);
        start = end + 1;
    }
    std::vector<std::string> folders;
    std::string config = config_home();
    if (!config.empty()) folders.push_back(config);
    for (const std::string& f : folder_list("XDG_CONFIG_DIRS", "/etc/xdg")) folders.push_back(f);
    for (const std::string& f : data_folders()) folders.push_back(f + "/applications");
    std::vector<ListFile> out;
    for (const std::string& folder : folders) {
        for (const std::string& desktop : desktops) out.push_back({folder + "/" + desktop + "-mimeapps.list", false});
        out.push_back({folder + "/mimeapps.list", true});
    }
    return out;
}

// The items listed for `key` in a group of a key file's text ("a.desktop;b.desktop;").
std::vector<std::string> listed_ids(const std::string& text, const std::string& group, const std::string& key) {
    std::vector<std::string> out;
    std::string current;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
        if (!line.empty() && line[0] == '[') {
            current = line;
            continue;
        }
        if (current != "[" + group + "]") continue;
        size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && name.back() == ' ') name.pop_back();
        if (name != key) continue;
        std::string value = line.substr(equals + 1);
        size_t first = value.find_first_not_of(' ');
        add_mime_types(first == std::string::npos ? "" : value.substr(first), &out);
    }
    return out;
}

// Whether a desktop id names an entry that can be started: the first data folder that
// holds it ("a-b.desktop" may also be applications/a/b.desktop) has it, not hidden.
bool usable_entry(const std::string& id) {
    for (const std::string& folder : data_folders()) {
        std::string nested = id;
        for (char& c : nested)
            if (c == '-') c = '/';
        for (const std::string& path : {folder + "/applications/" + id, folder + "/applications/" + nested}) {
            std::string text;
            if (!read_file(path, MAX_STORE_BYTES, &text)) {
                if (GetLastError() == ENOENT || GetLastError() == ENOTDIR) continue;
                return false;
            }
            return listed_ids(text, "Desktop Entry", "Hidden") != std::vector<std::string>{"true"};
        }
    }
    return false;
}

// The desktop ids of one applications folder that list `type`: from its mimeinfo.cache, as
// the lookup tools read it, else from its entries' MimeType keys in name order.
std::vector<std::string> folder_handlers(const std::string& applications, const std::string& type) {
    std::string cache;
    if (read_file(applications + "/mimeinfo.cache", MAX_STORE_BYTES, &cache))
        return listed_ids(cache, "MIME Cache", type);
    std::vector<std::string> names;
    DIR* dir = opendir(applications.c_str());
    if (!dir) return {};
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".desktop") == 0) names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    std::vector<std::string> out;
    for (const std::string& name : names) {
        std::string text;
        if (!read_file(applications + "/" + name, MAX_STORE_BYTES, &text)) continue;
        std::vector<std::string> types = listed_ids(text, "Desktop Entry", "MimeType");
        if (std::find(types.begin(), types.end(), type) != types.end()) out.push_back(name);
    }
    return out;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// The program a double-click opens for `type` when no mimeapps.list names a default: the
// most preferred usable entry other than `own_id`. Empty when there is none, and when a
// default is named somewhere (then a new entry changes nothing).
std::string default_to_keep(const std::string& type, const std::string& own_id) {
    std::vector<ListFile> lists = mimeapps_files();
    std::vector<std::string> texts;
    for (const ListFile& list : lists) {
        std::string text;
        if (!read_file(list.path, MAX_STORE_BYTES, &text)) text.clear();
        if (!listed_ids(text, "Default Applications", type).empty()) return "";
        texts.push_back(text);
    }
    std::vector<std::string> removed;
    for (size_t i = 0; i < lists.size(); ++i) {
        if (!lists[i].plain) continue;
        for (const std::string& id : listed_ids(texts[i], "Added Associations", type)) {
            if (id != own_id && !contains(removed, id) && usable_entry(id)) return id;
        }
        for (const std::string& id : listed_ids(texts[i], "Removed Associations", type)) removed.push_back(id);
    }
    for (const std::string& folder : data_folders()) {
        for (const std::string& id : folder_handlers(folder + "/applications", type)) {
            if (id != own_id && !contains(removed, id) && usable_entry(id)) return id;
        }
    }
    return "";
}

// Names the program of each (type, desktop id) as the type's default in the user's
// mimeapps.list, keeping everything else in it.
bool write_defaults(const std::vector<std::pair<std::string, std::string>>& keep) {
    if (keep.empty()) return true;
    std::string folder = config_home();
    if (folder.empty()) return failed(ERROR_FILE_NOT_FOUND);
    if (!make_folders(folder)) return false;
    // A list that is a symbolic link (kept with the user's other settings elsewhere) is
    // written where it points, so that it stays a link.
    std::string path = folder + "/mimeapps.list";
    if (char* target = realpath(path.c_str(), nullptr)) {
        path = target;
        free(target);
    }
    std::string text;
    if (!read_file(path, MAX_STORE_BYTES, &text) && GetLastError() != ENOENT) return false;
    if (!text.empty() && text.back() != '\n') text += '\n';
    // The group's header line, and whether the file's lines end in CR LF.
    size_t after_header = std::string::npos;
    bool crlf = false;
    for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        size_t stop = end;
        while (stop > start && (text[stop - 1] == '\r' || text[stop - 1] == ' ')) --stop;
        if (text.compare(start, stop - start, "[Default Applications]") == 0) {
            after_header = end + 1;
            crlf = end > start && text[end - 1] == '\r';
            break;
        }
        start = end + 1;
    }
    const std::string line_end = crlf ? "\r\n" : "\n";
    std::string lines;
    for (const auto& entry : keep) lines += entry.first + "=" + entry.second + ";" + line_end;
    if (after_header == std::string::npos) {
        text += (text.empty() ? "" : "\n") + std::string("[Default Applications]\n") + lines;
    } else {
        text.insert(after_header, lines);
    }
    return platform_replace_file(path, text, 0644);
}

// The program that an Exec value starts: its first word, or the first argument in double
// quotes with the backslash escapes undone.
std::string exec_program(const std::string& exec) {
    if (exec.empty() || exec[0] != '"') return exec.substr(0, exec.find(' '));
    std::string program;
    for (size_t i = 1; i < exec.size(); ++i) {
        if (exec[i] == '"') return program;
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        program += exec[i];
    }
    return "";  // no closing quote
}

// The desktop entry that `program` was installed with, empty when there is none: an entry
// named like the program in a folder of $XDG_DATA_DIRS whose Exec starts this very file (by
// its path, or by its name through $PATH). That entry offers the program already.
std::string installed_entry(const std::string& program) {
    struct stat self;
    if (stat(program.c_str(), &self) != 0) return "";
    std::string name = program.substr(program.rfind('/') + 1);
    for (const std::string& folder : folder_list("XDG_DATA_DIRS", "/usr/local/share:/usr/share")) {
        std::string text, entry = folder + "/applications/" + name + ".desktop";
        if (!read_file(entry, MAX_STORE_BYTES, &text)) continue;
        std::vector<std::string> exec = listed_ids(text, "Desktop Entry", "Exec");
        if (exec.size() != 1) continue;
        std::string command = exec_program(exec[0]);
        if (command.find('/') == std::string::npos) command = find_in_path(command.c_str());
        struct stat other;
        if (!command.empty() && stat(command.c_str(), &other) == 0 && other.st_dev == self.st_dev &&
            other.st_ino == self.st_ino)
            return entry;
    }
    return "";
}

// The Icon value for `program`: an icon file named like the program beside it (a build
// keeps its icon there), else the program's name, which an installed icon theme resolves.
std::string icon_value(const std::string& program) {
    size_t slash = program.rfind('/');
    std::string name = program.substr(slash + 1);
    std::string beside = program.substr(0, slash + 1) + name + ".svg";
    if (access(beside.c_str(), R_OK) == 0) return beside;
    return name;
}

// When `path` is TYPE\shell\VERB\command and `value` has the shape "PATH" %1, writes the
// desktop entry that offers VERB for files of every type that holds the same verb and
// command. True when written or not applicable.
bool mirror_shell_verb(const Store& store, const std::string& path, const std::string& value) {
    std::vector<std::string> names;
    if (!split_path(path, &names) || names.size() != 4) return true;
    if (fold(names[1]) != "shell" || fold(names[3]) != "command") return true;
    const std::string& verb = names[2];
    std::string program;
    if (!command_program(value, &program)) return true;
    if (has_control_byte(verb) || !valid_utf8(verb)) return true;
    if (mime_types_of(store, names[0]).empty()) return true;
    std::vector<std::string> mime_types;
    for (const auto& entry : store) {
        std::vector<std::string> other;
        if (!entry.second.has_value || entry.second.value != value) continue;
        if (!split_path(entry.second.path, &other) || other.size() != 4) continue;
        if (fold(other[1]) != "shell" || fold(other[2]) != fold(verb) || fold(other[3]) != "command") continue;
        for (const std::string& type : mime_types_of(store, other[0]))
            if (std::find(mime_types.begin(), mime_types.end(), type) == mime_types.end()) mime_types.push_back(type);
    }

    std::string home = data_home();
    if (home.empty()) return failed(ERROR_FILE_NOT_FOUND);
    std::string folder = home + "/applications";
    std::string id = desktop_file_name(verb);
    if (!installed_entry(program).empty()) {
        // A second entry would offer the program twice; one written before it was installed goes.
        if (unlink((folder + "/" + id).c_str()) == 0) update_desktop_database(folder);
        return true;
    }
    if (!make_folders(folder)) return false;
    std::vector<std::pair<std::string, std::string>> keep;
    for (const std::string& type : mime_types) {
        std::string other = default_to_keep(type, id);
        if (!other.empty()) keep.push_back({type, other});
    }
    if (!write_defaults(keep)) return false;
    std::string text;
    text += "[Desktop Entry]\n";
    text += "Type=Application\n";
    text += "Version=1.4\n";
    text += "Name=" + desktop_string(verb) + "\n";
    text += "Exec=" + desktop_string(exec_value(program)) + "\n";
    text += "Icon=" + desktop_string(icon_value(program)) + "\n";
    text += "Categories=Graphics;Scanning;\n";
    text += "MimeType=";
    for (const std::string& type : mime_types) text += type + ";";
    text += "\n";
    text += "Terminal=false\n";
    if (!platform_replace_file(folder + "/" + id, text, 0644)) return false;
    update_desktop_database(folder);
    return true;
}

LONG fail(LONG code) {
    platform_set_error((int)code);
    return code;
}

// The result of a call whose helper failed: the code that helper set as the last error.
LONG last_error_code() { return (LONG)GetLastError(); }

}  // namespace

// Stores the value, then mirrors a shell verb. When the mirror cannot be written the value
// stays stored and the mirror's error is returned, so a registration is not reported as
// done while file managers cannot offer it. The length argument is ignored, as the API
// documents: the value is the zero-terminated text.
LONG RegSetValueA(HKEY root, LPCSTR key, DWORD type, LPCSTR data, DWORD length) {
    (void)length;
    if (root != HKEY_CLASSES_ROOT) return fail(ERROR_INVALID_HANDLE);
    if (!key || type != REG_SZ || !data) return fail(ERROR_INVALID_PARAMETER);
    std::string path = key;
    std::vector<std::string> names;
    if (!split_path(path, &names)) return fail(ERROR_INVALID_PARAMETER);

    Store store;
    if (!load_store(&store)) return last_error_code();

    // Create the key and its ancestors; an existing key keeps the spelling it was made with.
    std::string spelled, folded;
    for (size_t i = 0; i < names.size(); ++i) {
        std::string next_spelled = i == 0 ? names[i] : spelled + "\\" + names[i];
        std::string next_folded = fold(i == 0 ? names[i] : folded + "\\" + names[i]);
        auto found = store.find(next_folded);
        if (found == store.end()) {
            Key created;
            created.path = next_spelled;
            store[next_folded] = created;
            spelled = next_spelled;
        } else {
            spelled = found->second.path;
        }
        folded = next_folded;
    }
    Key& target = store[folded];
    target.has_value = true;
    target.value = data;

    if (!write_store(store)) return last_error_code();
    if (!mirror_shell_verb(store, target.path, target.value)) return last_error_code();
    return ERROR_SUCCESS;
}

// *size is the buffer size in and the bytes stored, NUL included, out. When the value
// with its NUL does not fit, ERROR_MORE_DATA with *size set to the size needed and the
// buffer left as it was. An existing key without a default value reads as "".
LONG RegQueryValueA(HKEY root, LPCSTR key, LPSTR data, LONG* size) {
    if (root != HKEY_CLASSES_ROOT) return fail(ERROR_INVALID_HANDLE);
    if (!key || (data && !size) || (size && *size < 0)) return fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> names;
    if (!split_path(key, &names)) return fail(ERROR_FILE_NOT_FOUND);

    Store store;
    if (!load_store(&store)) return last_error_code();
    auto found = store.find(fold(key));
    if (found == store.end()) return fail(ERROR_FILE_NOT_FOUND);
    const std::string& value = found->second.value;
    uint64_t needed = (uint64_t)value.size() + 1;
    if (needed > 0x7FFFFFFFu) return fail(ERROR_INVALID_DATA);
    if (!data) {
        if (size) *size = (LONG)needed;
        return ERROR_SUCCESS;
    }
    if ((uint64_t)*size < needed) {
        *size = (LONG)needed;
        return fail(ERROR_MORE_DATA);
    }
    memcpy(data, value.c_str(), (size_t)needed);
    *size = (LONG)needed;
    return ERROR_SUCCESS;
}

DWORD platform_installed_desktop_entry(LPCSTR program, LPSTR path, DWORD size) {
    if (program == nullptr || path == nullptr || size == 0) return 0;
    const std::string entry = installed_entry(program);
    if (entry.empty() || entry.size() >= size) return 0;
    memcpy(path, entry.c_str(), entry.size() + 1);
    return (DWORD)entry.size();
}
