// INI profile files: "[section]" lines, "key=value" lines, ';' comment lines.
//
// Implements: GetPrivateProfileStringA and WritePrivateProfileStringA for one key of one
// section; a UTF-8 byte order mark at the start of the file is skipped and kept. Sections and keys match without regard to ASCII letter case; a key is found in the
// first section of that name that holds it. Values are trimmed of surrounding blanks and tabs
// and are not unquoted. Does not implement: listing sections or keys (null section or key),
// deleting keys or sections (null value or key).
// Files larger than MAX_PROFILE_BYTES are not read: reading gives the default with EFBIG,
// writing fails with EFBIG (a file that cannot be read whole cannot be rewritten whole).
// Writing replaces the file through a temporary file in the same folder (written, synced,
// renamed over the original), so a crash leaves either the old or the new file.
#include "kernel_objects.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

static const size_t MAX_PROFILE_BYTES = 1 << 20;

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

static bool same_name(const std::string& text, size_t begin, size_t end, const char* name) {
    size_t length = strlen(name);
    if (end - begin != length) return false;
    for (size_t i = 0; i < length; ++i)
        if (ascii_lower(text[begin + i]) != ascii_lower(name[i])) return false;
    return true;
}

static void trim(const std::string& text, size_t* begin, size_t* end) {
    while (*begin < *end && is_blank(text[*begin])) ++*begin;
    while (*end > *begin && is_blank(text[*end - 1])) --*end;
}

// One line of the file: its text without the line end, and where the next line starts.
struct ProfileLine {
    size_t begin, end, next;
};

// A UTF-8 byte order mark before the first line (as some editors write) is not part of it, and
// stays where it is when the file is rewritten.
static std::vector<ProfileLine> split_lines(const std::string& text) {
    std::vector<ProfileLine> lines;
    size_t position = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    while (position < text.size()) {
        size_t line_feed = text.find('\n', position);
        size_t next = line_feed == std::string::npos ? text.size() : line_feed + 1;
        size_t end = line_feed == std::string::npos ? text.size() : line_feed;
        if (end > position && text[end - 1] == '\r') --end;
        lines.push_back(ProfileLine{position, end, next});
        position = next;
    }
    return lines;
}

// A "[name]" line: true with the trimmed name's bounds.
static bool section_line(const std::string& text, const ProfileLine& line, size_t* begin, size_t* end) {
    size_t b = line.begin, e = line.end;
    trim(text, &b, &e);
    if (b == e || text[b] != '[') return false;
    size_t close = text.find(']', b);
    if (close == std::string::npos || close >= e) return false;
    *begin = b + 1;
    *end = close;
    trim(text, begin, end);
    return true;
}

// A "key=value" line: true with the trimmed key's bounds and where the '=' stands.
static bool key_line(const std::string& text, const ProfileLine& line, size_t* key_begin, size_t* key_end,
                     size_t* equals) {
    size_t b = line.begin, e = line.end;
    trim(text, &b, &e);
    if (b == e || text[b] == ';' || text[b] == '[') return false;
    size_t found = text.find('=', b);
    if (found == std::string::npos || found >= e) return false;
    *key_begin = b;
    *key_end = found;
    trim(text, key_begin, key_end);
    *equals = found;
    return true;
}

// Where a key stands: the line of the key (or none), and the line after which a new key of
// the first section of that name goes (or none when there is no such section).
struct ProfilePlace {
    long key_line = -1;
    size_t equals = 0;
    long insert_after = -1;
};

static ProfilePlace find_key(const std::string& text, const std::vector<ProfileLine>& lines, const char* section,
                             const char* key) {
    ProfilePlace place;
    bool inside = false, first_section = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t b, e, equals;
        if (section_line(text, lines[i], &b, &e)) {
            inside = same_name(text, b, e, section);
            first_section = inside && place.insert_after < 0;
            if (first_section) place.insert_after = static_cast<long>(i);
            continue;
        }
        if (!inside) continue;
        // Blank lines at a section's end stay between it and the next section.
        size_t lb = lines[i].begin, le = lines[i].end;
        trim(text, &lb, &le);
        if (first_section && lb != le) place.insert_after = static_cast<long>(i);
        if (key_line(text, lines[i], &b, &e, &equals) && same_name(text, b, e, key)) {
            place.key_line = static_cast<long>(i);
            place.equals = equals;
            return place;
        }
    }
    return place;
}

// Reads a whole profile file of at most MAX_PROFILE_BYTES; false with the error set otherwise.
static bool read_profile(int fd, std::string* text) {
    struct stat info;
    if (fstat(fd, &info) != 0) {
        platform_set_error(errno);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > MAX_PROFILE_BYTES) {
        platform_set_error(EFBIG);
        return false;
    }
    text->clear();
    char block[16384];
    for (;;) {
        ssize_t got = read(fd, block, sizeof block);
        if (got < 0) {
            if (errno == EINTR) continue;
            platform_set_error(errno);
            return false;
        }
        if (got == 0) return true;
        // The file may have grown since fstat.
        if (text->size() + static_cast<size_t>(got) > MAX_PROFILE_BYTES) {
            platform_set_error(EFBIG);
            return false;
        }
        text->append(block, static_cast<size_t>(got));
    }
}

// Copies text[begin, end) (up to a NUL byte) cut to size - 1 characters and terminated.
static DWORD copy_result(const char* text, size_t length, LPSTR buffer, DWORD size) {
    if (buffer == nullptr || size == 0) return 0;
    const void* nul = memchr(text, 0, length);
    if (nul != nullptr) length = static_cast<size_t>(static_cast<const char*>(nul) - text);
    if (length > size - 1) length = size - 1;
    memcpy(buffer, text, length);
    buffer[length] = 0;
    return static_cast<DWORD>(length);
}

DWORD GetPrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR default_value, LPSTR buffer, DWORD size,
                               LPCSTR file) {
    // The default loses its trailing blanks, as the value of a key does.
    const char* fallback = default_value != nullptr ? default_value : "";
    size_t fallback_length = strlen(fallback);
    while (fallback_length > 0 && is_blank(fallback[fallback_length - 1])) --fallback_length;
    if (section == nullptr || key == nullptr) {
        copy_result("", 0, buffer, size);
        platform_set_error(EINVAL);
        return 0;
    }
    int fd = kernel_open_regular(file, O_RDONLY, 0);
    std::string text;
    bool readable = fd >= 0 && read_profile(fd, &text);
    if (fd >= 0) close(fd);
    if (readable) {
        std::vector<ProfileLine> lines = split_lines(text);
        ProfilePlace place = find_key(text, lines, section, key);
        if (place.key_line >= 0) {
            size_t b = place.equals + 1, e = lines[static_cast<size_t>(place.key_line)].end;
            trim(text, &b, &e);
            return copy_result(text.data() + b, e - b, buffer, size);
        }
        platform_set_error(ENOENT);
    }
    return copy_result(fallback, fallback_length, buffer, size);
}

static bool has_line_break(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

BOOL WritePrivateProfileStringA(LPCSTR section, LPCSTR key, LPCSTR value, LPCSTR file) {
    // Texts that would break the line structure (or become another section or key) are refused.
    if (section == nullptr || key == nullptr || value == nullptr || file == nullptr || file[0] == 0 ||
        has_line_break(section) || strchr(section, ']') != nullptr || has_line_break(key) ||
        strchr(key, '=') != nullptr || key[0] == 0 || key[0] == '[' || key[0] == ';' || has_line_break(value)) {
        platform_set_error(EINVAL);
        return FALSE;
    }

    // The present file, if any: never through a symbolic link, and only a regular file.
    std::string text;
    mode_t permissions;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    int fd = kernel_open_regular(file, O_RDONLY | O_NOFOLLOW, 0);
    if (fd >= 0) {
        struct stat info;
        bool ok = fstat(fd, &info) == 0;
        if (!ok) platform_set_error(errno);
        ok = ok && read_profile(fd, &text);
        close(fd);
        if (!ok) return FALSE;
        permissions = info.st_mode & 07777;
        owner = info.st_uid;
        group = info.st_gid;
    } else if (GetLastError() == ENOENT) {
        mode_t mask = umask(0);
        umask(mask);
        permissions = 0666 & ~mask;
    } else {
        return FALSE;  // a folder, a link, a device or an unreadable file
    }

    // The edit, keeping every other line as it stands.
    std::vector<ProfileLine> lines = split_lines(text);
    std::string line_end = "\n";
    if (!lines.empty() && lines[0].next > lines[0].end + 1) line_end = "\r\n";
    ProfilePlace place = find_key(text, lines, section, key);
    if (place.key_line >= 0) {
        const ProfileLine& line = lines[static_cast<size_t>(place.key_line)];
        size_t keep = place.equals + 1;
        while (keep < line.end && is_blank(text[keep])) ++keep;
        text.replace(keep, line.end - keep, value);
    } else if (place.insert_after >= 0) {
        const ProfileLine& line = lines[static_cast<size_t>(place.insert_after)];
        std::string insert = std::string(key) + "=" + value + line_end;
        // The last line without a line feed is ended first; a carriage return alone there is
        // completed, so that it does not become part of that line's value or of the new key.
        if (line.next == text.size() && text.back() != '\n')
            insert = (text.back() == '\r' ? "\n" : line_end) + std::string(key) + "=" + value;
        text.insert(line.next, insert);
    } else {
        if (!text.empty() && text != "\xEF\xBB\xBF" && text.back() != '\n')
            text += text.back() == '\r' ? "\n" : line_end;
        text += "[" + std::string(section) + "]" + line_end + key + "=" + value + line_end;
    }

    return platform_replace_file(file, text, permissions, owner, group) ? TRUE : FALSE;
}
