// The two job lists and what comes into them: a file, or a folder's pictures in name order,
// once, plain names for review and annotated ones for rendering.

#include "phases.h"

#include "../image/shell.h"
#include "../text/annotation.h"

#include <algorithm>
#include <cstring>
#include <strings.h>

// This process's current folder with a final '/'; empty when it cannot be known.
String current_folder() {
    char path[4096];
    const DWORD length = GetCurrentDirectoryA(sizeof path, path);
    if (length == 0 || length >= sizeof path) return String{};
    const String before = String::literal(path, (int)length);
    const String slash = String::literal(path[length - 1] == '/' ? "" : "/");
    return String::concat_pair(before, slash);
}

namespace {

// Whether an entry of a folder is a picture to add: a name with the extension of a format that
// Zeilgrad reads, not hidden, and not one of the program's own straightened copies.
bool folder_picture(const char* name) {
    return name[0] != '.' && has_picture_extension(name) && !is_program_copy(name);
}

}  // namespace

// The pictures of a folder (not of its subfolders) with the folder's path, in the order of
// their names, byte by byte; false when the folder could not be listed.
bool folder_pictures(const char* folder, std::vector<std::string>* pictures) {
    const size_t length = strlen(folder);
    const bool slashed = length > 0 && folder[length - 1] == '/';
    const std::string pattern = std::string(folder) + (slashed ? "*" : "/*");
    std::vector<std::string> names;
    WIN32_FIND_DATAA entry;
    HANDLE find = FindFirstFileA(pattern.c_str(), &entry);
    if (find == INVALID_HANDLE_VALUE) return false;
    do {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && folder_picture(entry.cFileName))
            names.push_back(entry.cFileName);
    } while (FindNextFileA(find, &entry));
    FindClose(find);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return strcmp(a.c_str(), b.c_str()) < 0; });
    for (const std::string& name : names) pictures->push_back(std::string(folder) + (slashed ? "" : "/") + name);
    return true;
}

namespace {

bool same_chars(const char* a, int a_size, const char* b, int b_size) {
    return a_size == b_size && memcmp(a, b, (size_t)a_size) == 0;
}

// Whether a list entry names the same path as name. A relative name means a file in this
// window's folder (folder: its path with the final '/', empty when it cannot be known, and
// then only equal texts count).
bool names_path(const String& entry, const String& name, const String& folder) {
    if (same_chars(entry.text, entry.size(), name.text, name.size())) return true;
    if (folder.size() == 0 || (entry.text[0] == '/') == (name.text[0] == '/')) return false;
    const String& absolute = entry.text[0] == '/' ? entry : name;
    const String& relative = entry.text[0] == '/' ? name : entry;
    return absolute.size() > folder.size() && memcmp(absolute.text, folder.text, (size_t)folder.size()) == 0 &&
           same_chars(absolute.text + folder.size(), absolute.size() - folder.size(), relative.text, relative.size());
}

// A name waiting in either list or done in this run: adding it again would work on a file
// that has been renamed meanwhile, or do the same job twice.
bool already_listed(const Session& session, const char* name) {
    String folder = current_folder();
    const String text = String::literal(name);
    bool listed = false;
    const Array* lists[] = {&session.work.review_list, &session.work.render_list};
    for (const Array* list : lists)
        for (int i = 0; i < list->count && !listed; ++i) listed = names_path(list->items[i], text, folder);
    folder.release();
    return listed;
}

}  // namespace

bool is_program_copy(const std::string& name) {
    const size_t slash = name.rfind('/');
    const std::string own = slash == std::string::npos ? name : name.substr(slash + 1);
    const size_t dot = own.rfind('.');
    const std::string stem = dot == std::string::npos ? own : own.substr(0, dot);
    const std::string mark = " (gedreht)";
    return stem.size() >= mark.size() && stem.compare(stem.size() - mark.size(), mark.size(), mark) == 0;
}

bool has_picture_extension(const char* name) {
    const size_t length = strlen(name);
    for (const char* extension : REGISTERED_EXTENSIONS) {
        const size_t size = strlen(extension);
        if (length > size && strcasecmp(name + length - size, extension) == 0) return true;
    }
    return false;
}

void add_file(Session& session, const char* name) {
    // A folder brings its pictures; one that cannot be listed is left to the load, which says why.
    const DWORD attributes = GetFileAttributesA(name);
    std::vector<std::string> pictures;
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
        folder_pictures(name, &pictures)) {
        for (const std::string& picture : pictures) add_file(session, picture.c_str());
        return;
    }
    if (already_listed(session, name)) return;
    String copy = String::literal(name).clone();
    if (is_annotated(copy)) {
        session.work.render_list.push(copy);
    } else {
        session.work.review_list.push(copy);
        show_deferred_window(session);  // a picture to review needs the window now
    }
    ++session.files_arrived;
    PostMessageA(session.view.window, MSG_CONTINUE, 0, 0);
    copy.release();
}
