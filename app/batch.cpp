// The batch mode: `zeilgrad --auto [OPTIONS] PATH...` straightens the pictures whose proposal
// is sure without a window, as review, Enter and the render phase do it, and leaves the others.
//
// One process per picture at a time, up to --jobs of them side by side, each forked from this
// one (which starts no threads, so that a fork is safe): a picture's reading, measuring and
// writing overlap with the others', a damaged picture that ends a check in its process fails
// that picture alone, and each process gives its memory back when its picture is done. This
// process hands the pictures out within a memory bound, collects what became of them, keeps
// the progress bar, the CSV rows and the summary, and passes a stop signal on.
//
// The claim: a sure picture takes its annotated name by a rename that never replaces a file,
// before anything is written; a start that finds the plain name gone, or the file locked by
// another start's process, passes it over. A picture whose straightened copy exists is done.
#include "batch.h"

#include "zeilgrad.h"

#include "../image/load/file_proposal.h"
#include "../image/proposal/proposal.h"
#include "../image/render/render.h"
#include "../image/render/render_picture.h"
#include "../image/shell.h"
#include "../report/verify.h"
#include "../text/annotation.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const char* const USAGE_LINE =
    "Aufruf: zeilgrad --auto [--jobs N] [--dry-run] [--csv DATEI] [--quiet] [--recursive] PFAD...";

const char* const HELP_TEXT =
    "Aufruf: zeilgrad --auto [OPTIONEN] PFAD...\n"
    "\n"
    "Richtet jedes Bild der PFADE (Bilder oder Ordner, in der Reihenfolge der Namen) ohne\n"
    "Fenster gerade, dessen Winkelvorschlag sicher ist: wie Durchsicht und Eingabetaste es tun,\n"
    "mit den Winkeln im Namen und einer gedrehten Kopie daneben. Bilder mit unsicherem Vorschlag\n"
    "bleiben unber\xC3\xBChrt f\xC3\xBCr die Durchsicht; ein Bild mit Winkeln im Namen wird mit diesen gedreht.\n"
    "Mehrere Starts auf demselben Ordner teilen sich die Arbeit.\n"
    "\n"
    "  --jobs N      N Bilder zugleich (Vorgabe: einer je Prozessor)\n"
    "  --dry-run     nur messen, nichts \xC3\xA4ndern\n"
    "  --csv DATEI   eine Zeile je Bild: file,status,rotation,tilt,confidence,reason,milliseconds\n"
    "  --quiet       kein Fortschrittsbalken, keine Zusammenfassung\n"
    "  --recursive   auch die Unterordner\n"
    "  --help        diese Hilfe\n"
    "  --version     die Version\n"
    "\n"
    "Exit-Status: 0 ohne Fehler, 1 wenn ein Bild fehlschlug, 2 bei falschem Aufruf,\n"
    "128 + Signal nach SIGINT oder SIGTERM (derselbe Befehl macht den Rest fertig).\n";

#ifndef ZG_VERSION
#define ZG_VERSION "unknown"
#endif

// The most jobs a start takes: far more than any machine's processors.
constexpr long MOST_JOBS = 1024;
// Milliseconds between two redraws of the progress bar.
constexpr int REDRAW_MS = 250;

struct Options {
    long jobs = 0;  // 0: one per processor
    bool dry_run = false;
    bool quiet = false;
    bool recursive = false;
    const char* csv = nullptr;
    std::vector<const char*> paths;
};

// What became of a picture. The first three are the CSV's statuses; the others are not this
// start's to report.
enum class Outcome : uint32_t { STRAIGHTENED, REVIEW, FAILED, STOPPED, PASSED_OVER, DONE_BEFORE, NONE };

struct Page {
    std::string path;
    uint64_t size = 0;  // the file's size when it was listed
    int64_t need = -1;  // memory its process needs at most; -1 until its header is read
    Outcome outcome = Outcome::NONE;
    bool angles = false;  // rotation and tilt are known
    double rotation = 0, tilt = 0;
    bool confidence_known = false;
    double confidence = 0;
    std::string reason;
    int64_t milliseconds = 0;
};

// What a picture's process sends back: the kind, then the outcome's values and its text.
enum class RecordKind : uint32_t { CLAIMED, RESULT };
struct RecordHead {
    RecordKind kind;
    Outcome outcome;
    uint32_t angles, confidence_known;
    double rotation, tilt, confidence;
    uint32_t text_size;
};

// Set by the signal handlers: the stop signal's number, 0 while none came.
volatile sig_atomic_t stop_signal = 0;
// Written to by the handlers in this process, so that its wait for the next event ends.
int wake_pipe[2] = {-1, -1};
// SIGHUP was ignored when the start began (nohup): it stays ignored.
bool hangup_ignored = false;

int64_t now_ms() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (int64_t)t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

// The name as standard error may show it: control characters cannot move the cursor or
// clear the terminal.
std::string shown(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return out;
}

// A word for the shell: single quotes, each quote as '\''; control characters in $'...'.
std::string shell_word(const std::string& text) {
    bool control = false;
    for (char c : text) control = control || (unsigned char)c < 0x20 || c == 0x7F;
    std::string out;
    if (control) {
        out = "$'";
        for (char c : text) {
            char escaped[8];
            if ((unsigned char)c < 0x20 || c == 0x7F || c == '\'' || c == '\\') {
                snprintf(escaped, sizeof escaped, "\\x%02x", (unsigned char)c);
                out += escaped;
            } else {
                out += c;
            }
        }
        return out + "'";
    }
    out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// A CSV field: quoted when it holds a comma, a quote or a line end, its quotes doubled.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

std::string number(const char* format, double value) {
    char text[64];
    snprintf(text, sizeof text, format, value);
    return text;
}

// A number in German writing, for the summary: a comma before the decimals.
std::string german(const char* format, double value) {
    std::string text = number(format, value);
    for (char& c : text)
        if (c == '.') c = ',';
    return text;
}

// A German sentence with the name where its "%s" is.
std::string sentence_with(const char* sentence, const std::string& name) {
    String text = String::format(sentence, name.c_str());
    std::string out = text.text;
    text.release();
    return out;
}

int processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return CPU_COUNT(&set);
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? (int)online : 1;
}

// ---------------------------------------------------------------------------------------------
// The arguments.

// One line on standard error and status 2.
int usage_error(const std::string& problem) {
    fprintf(stderr, "zeilgrad --auto: %s (%s)\n", shown(problem).c_str(), USAGE_LINE);
    return 2;
}

bool parse_jobs(const char* text, long& jobs) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || value < 1 || value > MOST_JOBS) return false;
    jobs = value;
    return true;
}

// -1 when the arguments are good, else the exit status (after --help, --version or a usage error).
int parse_options(int count, char** arguments, Options& options) {
    bool options_end = false;
    for (int i = 0; i < count; ++i) {
        const char* word = arguments[i];
        if (options_end || word[0] != '-' || word[1] == 0) {
            options.paths.push_back(word);
            continue;
        }
        const std::string text = word;
        const size_t equals = text.find('=');
        const std::string name = text.substr(0, equals);
        const bool inline_value = equals != std::string::npos;
        const char* value = inline_value ? word + equals + 1 : nullptr;
        const auto take_value = [&]() -> const char* {
            if (inline_value) return value;
            return i + 1 < count ? arguments[++i] : nullptr;
        };
        const auto no_value = [&] { return !inline_value; };
        if (text == "--") {
            options_end = true;
        } else if (name == "--jobs" || name == "-j") {
            const char* jobs = take_value();
            if (jobs == nullptr) return usage_error("--jobs braucht eine Zahl");
            if (!parse_jobs(jobs, options.jobs))
                return usage_error("--jobs " + std::string(jobs) + " ist keine Zahl von 1 bis " +
                                   std::to_string(MOST_JOBS));
        } else if (name == "--csv") {
            const char* file = take_value();
            if (file == nullptr || *file == 0) return usage_error("--csv braucht einen Dateinamen");
            options.csv = file;
        } else if (name == "--dry-run" && no_value()) {
            options.dry_run = true;
        } else if ((name == "--quiet" || name == "-q") && no_value()) {
            options.quiet = true;
        } else if ((name == "--recursive" || name == "-r") && no_value()) {
            options.recursive = true;
        } else if ((name == "--help" || name == "-h") && no_value()) {
            fputs(HELP_TEXT, stdout);
            return 0;
        } else if (name == "--version" && no_value()) {
            printf("zeilgrad %s\n", ZG_VERSION);
            return 0;
        } else {
            return usage_error("unbekannte Option " + text);
        }
    }
    if (options.paths.empty()) return usage_error("kein Pfad angegeben");
    return -1;
}

// ---------------------------------------------------------------------------------------------
// The pictures of the paths.

struct Lister {
    const Options& options;
    std::vector<Page>& pages;
    std::set<std::pair<dev_t, ino_t>> seen;
    std::string problem;         // the first path that could not be listed
    int unreadable_folders = 0;  // subfolders that could not be listed

    bool first_time(const struct stat& info) { return seen.insert({info.st_dev, info.st_ino}).second; }

    void add_file(const std::string& path, const struct stat& info) {
        if (is_program_copy(path) || !first_time(info)) return;
        Page page;
        page.path = path;
        page.size = (uint64_t)info.st_size;
        pages.push_back(page);
    }

    // A folder's pictures in name order (hidden files and links passed over), and with
    // --recursive its subfolders at their places in that order.
    void add_folder(const std::string& folder, bool top) {
        DIR* listing = opendir(folder.c_str());
        if (listing == nullptr) {
            if (top && problem.empty()) problem = folder + ": " + strerror(errno);
            if (!top) {
                // Its pictures are not done: said, and counted as a failure.
                fprintf(stderr, "%s\n",
                        shown(sentence_with("Der Ordner \xE2\x80\x9E%s\xE2\x80\x9C kann nicht gelesen werden", folder) +
                              " (" + strerror(errno) +
                              ") und wird \xC3\xBC"
                              "bergangen.")
                            .c_str());
                ++unreadable_folders;
            }
            return;
        }
        std::vector<std::string> names;
        while (dirent* entry = readdir(listing))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        closedir(listing);
        std::sort(names.begin(), names.end());
        const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
        for (const std::string& name : names) {
            const std::string path = prefix + name;
            struct stat info;
            if (lstat(path.c_str(), &info) != 0) continue;
            if (S_ISDIR(info.st_mode)) {
                if (options.recursive && first_time(info)) add_folder(path, false);
            } else if (S_ISREG(info.st_mode) && has_picture_extension(name.c_str())) {
                add_file(path, info);
            }
        }
    }

    bool add_path(const char* path) {
        struct stat info;
        if (stat(path, &info) != 0) {
            problem = std::string(path) + ": " + strerror(errno);
            return false;
        }
        if (S_ISDIR(info.st_mode)) {
            if (!first_time(info)) return true;
            add_folder(path, true);
            return problem.empty();
        }
        if (!S_ISREG(info.st_mode)) {
            problem = std::string(path) + ": keine Datei und kein Ordner";
            return false;
        }
        add_file(path, info);
        return true;
    }
};

// ---------------------------------------------------------------------------------------------
// A picture's process.

struct ChildState {
    int out = -1;  // the pipe to the start
    bool dry_run = false;
    int workers = 1;              // the proposal's threads
    double calibration_tilt = 0;  // degrees, from the settings
    std::string plain;            // the name the picture had
    std::string claimed;          // its annotated name while this process holds the claim
    bool claimed_here = false;    // the claim was made here (undone when the picture fails)
    int64_t started = 0;
};
ChildState child;

void child_signal(int signal) { stop_signal = signal; }

bool child_stop() { return stop_signal != 0; }

void send(RecordKind kind, Outcome outcome, const Page& values, const std::string& text) {
    std::string bytes(sizeof(RecordHead), '\0');
    RecordHead head{kind,        outcome,           values.angles,        values.confidence_known, values.rotation,
                    values.tilt, values.confidence, (uint32_t)text.size()};
    memcpy(&bytes[0], &head, sizeof head);
    bytes += text;
    const char* at = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t put = write(child.out, at, left);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        at += put;
        left -= (size_t)put;
    }
}

[[noreturn]] void child_end(Outcome outcome, const Page& values, const std::string& text) {
    send(RecordKind::RESULT, outcome, values, text);
    _exit(0);
}

[[noreturn]] void child_end(Outcome outcome, const std::string& text = std::string()) {
    child_end(outcome, Page{}, text);
}

// A check that failed in this process: the picture failed. A claim made here is undone, so
// that the file is left as it was; the report's first sentence says why.
void child_failed(const char*, const char* text) {
    if (child.claimed_here && !child.claimed.empty()) {
        struct stat info;
        if (stat(child.claimed.c_str(), &info) == 0) MoveFileA(child.claimed.c_str(), child.plain.c_str());
    }
    std::string sentence = text != nullptr ? text : "";
    const size_t end = sentence.find("\n\n");
    if (end != std::string::npos) sentence.resize(end);
    for (char& c : sentence)
        if (c == '\n' || c == '\r') c = ' ';
    child_end(Outcome::FAILED, sentence);
}

std::string unreadable(const std::string& name, const char* detail) {
    return sentence_with("Die Datei \xE2\x80\x9E%s\xE2\x80\x9C kann nicht gelesen werden", name) + " (" + detail + ").";
}

std::string damaged(const std::string& name, const char* detail) {
    return sentence_with(
               "Die Datei \xE2\x80\x9E%s\xE2\x80\x9C ist kein Bild, das Zeilgrad lesen kann, oder ihr Inhalt "
               "ist besch\xC3\xA4"
               "digt",
               name) +
           " (" + detail + ").";
}

bool exists(const std::string& path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The straightened copy's name of a plain or annotated name.
std::string copy_name(const std::string& name) {
    const String text = String::literal(name.c_str());
    String annotated = is_annotated(text) ? text.clone() : annotated_name(text, 0, 0);
    String output = output_name(annotated);
    std::string out = output.text;
    output.release();
    annotated.release();
    return out;
}

// Renders the claimed file as the render phase does; the picture is straightened once its
// annotated name is gone.
[[noreturn]] void child_render(const Page& values) {
    String name = String::literal(child.claimed.c_str()).clone();
    render_file(name, child.calibration_tilt);  // released by the render
    if (exists(child.claimed)) child_end(Outcome::STOPPED, values, std::string());
    child.claimed.clear();
    child_end(Outcome::STRAIGHTENED, values, std::string());
}

[[noreturn]] void child_main(const std::string& path) {
    child.plain = path;
    const String text = String::literal(path.c_str());
    const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file < 0) {
        if (errno == ENOENT) child_end(Outcome::PASSED_OVER);  // claimed by another start meanwhile
        child_end(Outcome::FAILED, unreadable(path, strerror(errno)));
    }
    struct stat opened;
    if (fstat(file, &opened) != 0 || !S_ISREG(opened.st_mode))
        child_end(Outcome::FAILED, unreadable(path, "keine gew\xC3\xB6hnliche Datei"));
    fcntl(file, F_SETFL, fcntl(file, F_GETFL) & ~O_NONBLOCK);
    // Another start's process holds the picture: it is that start's. Where the file system
    // has no locks, the claim by rename alone keeps the work from being done twice.
    if (flock(file, LOCK_EX | LOCK_NB) != 0 && (errno == EWOULDBLOCK || errno == EINTR))
        child_end(Outcome::PASSED_OVER);
    struct stat now;
    if (stat(path.c_str(), &now) != 0 || !same_file(now, opened)) child_end(Outcome::PASSED_OVER);

    Page values;
    if (is_annotated(text)) {
        // Angles in the name: a confirmed picture still to be rendered, or one this or another
        // start claimed and did not finish.
        values.angles = true;
        values.rotation = rotation_of(text);
        values.tilt = tilt_of(text);
        if (child.dry_run) child_end(Outcome::STRAIGHTENED, values, std::string());
        child.claimed = path;
        child.claimed_here = false;
        String plain = plain_name(text);
        child.plain = plain.text;
        plain.release();
        send(RecordKind::CLAIMED, Outcome::NONE, values, child.claimed);
        child_render(values);
    }

    if (exists(copy_name(path))) child_end(Outcome::DONE_BEFORE);
    Proposal proposal;
    char message[1024];
    Picture decoded;  // kept for the render, which then need not decode the file again
    const FileMeasure measured = measure_picture_file(file, child.calibration_tilt, child.workers, child_stop, proposal,
                                                      message, sizeof message, &decoded);
    if (measured == FileMeasure::STOPPED) child_end(Outcome::STOPPED);
    if (measured == FileMeasure::FAILED) child_end(Outcome::FAILED, damaged(path, message));
    values.angles = proposal.present;
    values.rotation = proposal.rotation;
    values.tilt = proposal.tilt;
    values.confidence_known = true;
    values.confidence = proposal.confidence;
    if (!proposal.present || proposal.confidence < PROPOSAL_SURE)
        child_end(Outcome::REVIEW, values, proposal.doubt != nullptr ? proposal.doubt : "");
    if (!can_annotate(text))
        child_end(Outcome::REVIEW, values, "der Name hat keine Endung, vor der die Winkel stehen k\xC3\xB6nnten");
    if (child.dry_run) child_end(Outcome::STRAIGHTENED, values, std::string());
    if (child_stop()) child_end(Outcome::STOPPED);

    String annotated = annotated_name(text, proposal.rotation, proposal.tilt);
    child.claimed = annotated.text;
    annotated.release();
    if (!MoveFileA(path.c_str(), child.claimed.c_str())) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) child_end(Outcome::PASSED_OVER);
        child_end(Outcome::FAILED,
                  sentence_with("Die Datei \xE2\x80\x9E%s\xE2\x80\x9C kann ihre Winkel nicht in den Namen "
                                "bekommen",
                                path) +
                      " (" + strerror((int)error) + ").");
    }
    child.claimed_here = true;
    // The rename took whatever had the name then: another file put there since the open, or a
    // picture another start finished meanwhile, goes back untouched.
    struct stat taken;
    if (stat(child.claimed.c_str(), &taken) != 0 || !same_file(taken, opened) || exists(copy_name(path))) {
        MoveFileA(child.claimed.c_str(), path.c_str());
        child_end(Outcome::PASSED_OVER);
    }
    send(RecordKind::CLAIMED, Outcome::NONE, values, child.claimed);
    if (decoded.pixels != nullptr) {
        HANDLE claimed = CreateFileA(child.claimed.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
        BY_HANDLE_FILE_INFORMATION identity;
        if (claimed != INVALID_HANDLE_VALUE && GetFileInformationByHandle(claimed, &identity))
            adopt_decoded_picture(decoded, identity);
        if (claimed != INVALID_HANDLE_VALUE) CloseHandle(claimed);
    }
    child_render(values);
}

// ---------------------------------------------------------------------------------------------
// The start: hands the pictures out, collects their outcomes.

struct Child {
    pid_t pid = -1;
    int pipe = -1;  // the read end; -1 once at its end
    size_t page = 0;
    std::string bytes;  // records read so far
    bool reaped = false;
    int wait_status = 0;
    int64_t started = 0;
};

void start_signal(int signal) {
    if (signal != SIGCHLD) stop_signal = signal;
    const int saved = errno;
    if (write(wake_pipe[1], "", 1) < 0) {
    }  // a full pipe already wakes the start
    errno = saved;
}

std::vector<Child>* running_children = nullptr;
// Whether a picture has been handed out: a check that fails before (the settings) has touched
// nothing, as a usage error.
bool work_begun = false;

// A check that failed in the start itself: the pictures under way stop whole, and the report's
// first sentence is the one line said.
void start_failed(const char*, const char* text) {
    if (running_children != nullptr)
        for (const Child& c : *running_children) kill(c.pid, SIGTERM);
    std::string sentence = text != nullptr ? text : "";
    const size_t end = sentence.find("\n\n");
    if (end != std::string::npos) sentence.resize(end);
    for (char& c : sentence)
        if (c == '\n') c = ' ';
    fprintf(stderr, "zeilgrad --auto: %s\n", shown(sentence).c_str());
    _exit(stop_signal != 0 ? 128 + stop_signal : work_begun ? 1 : 2);
}

struct Batch {
    Options options;
    std::vector<Page> pages;
    FILE* csv = nullptr;
    bool progress = false;  // the bar on standard error
    size_t next = 0;        // the next page to hand out
    size_t finished = 0;    // pages whose outcome is known
    int64_t memory_bound = 0;
    int64_t memory_used = 0;
    int jobs = 1;
    int workers = 1;
    double calibration_tilt = 0;  // degrees, from the settings
    int64_t started = 0;
    int64_t last_drawn = 0;
    bool progress_shown = false;
    std::vector<Child> children;
    int unreadable_folders = 0;  // subfolders passed over, each a failure

    void draw_progress(bool force) {
        if (!progress) return;
        const int64_t now = now_ms();
        if (!force && now - last_drawn < REDRAW_MS) return;
        last_drawn = now;
        int columns = 80;
        winsize size;
        if (ioctl(2, TIOCGWINSZ, &size) == 0 && size.ws_col > 20) columns = size.ws_col;
        const double seconds = (double)(now - started) / 1000;
        const double rate = seconds > 0 ? (double)finished / seconds : 0;
        const size_t left = pages.size() - finished;
        std::string time_left = "--:--";
        if (rate > 0) {
            const long eta = (long)((double)left / rate + 0.5);
            char text[32];
            snprintf(text, sizeof text, "%ld:%02ld", eta / 60, eta % 60);
            time_left = text;
        }
        char tail[128];
        snprintf(tail, sizeof tail, " %zu/%zu  %s Bilder/s  noch %s", finished, pages.size(),
                 german("%.1f", rate).c_str(), time_left.c_str());
        const int bar = std::max(10, columns - (int)strlen(tail) - 4);
        const int full = pages.empty() ? bar : (int)((int64_t)bar * (int64_t)finished / (int64_t)pages.size());
        std::string line = "\r[" + std::string((size_t)full, '#') + std::string((size_t)(bar - full), '.') + "]" +
                           tail + "\x1b[K";
        fputs(line.c_str(), stderr);
        fflush(stderr);
        progress_shown = true;
    }

    void clear_progress() {
        if (progress_shown) fputs("\r\x1b[K", stderr);
        progress_shown = false;
    }

    void write_csv(const Page& page) {
        if (csv == nullptr) return;
        const char* status = page.outcome == Outcome::STRAIGHTENED ? "straightened"
                             : page.outcome == Outcome::REVIEW     ? "review"
                                                                   : "failed";
        std::string row = csv_field(page.path) + "," + status + ",";
        if (page.angles) row += number("%.4f", page.rotation) + "," + number("%.4f", page.tilt) + ",";
        else row += ",,";
        if (page.confidence_known) row += number("%.3f", page.confidence);
        row += "," + csv_field(page.reason) + "," + std::to_string(page.milliseconds) + "\n";
        fputs(row.c_str(), csv);
        fflush(csv);
    }

    void note(Page& page) {
        ++finished;
        if (page.outcome == Outcome::FAILED) {
            clear_progress();
            fprintf(stderr, "%s\n", shown(page.reason).c_str());
        }
        if (page.outcome == Outcome::STRAIGHTENED || page.outcome == Outcome::REVIEW || page.outcome == Outcome::FAILED)
            write_csv(page);
        draw_progress(true);
    }

    // The records of a process that has ended, and the outcome they give its page.
    void collect(Child& c) {
        Page& page = pages[c.page];
        Outcome outcome = Outcome::NONE;
        size_t at = 0;
        while (at + sizeof(RecordHead) <= c.bytes.size()) {
            RecordHead head;
            memcpy(&head, c.bytes.data() + at, sizeof head);
            if (at + sizeof head + head.text_size > c.bytes.size()) break;
            const std::string text = c.bytes.substr(at + sizeof head, head.text_size);
            at += sizeof head + head.text_size;
            if (head.kind == RecordKind::CLAIMED) continue;
            outcome = head.outcome;
            page.angles = head.angles != 0;
            page.rotation = head.rotation;
            page.tilt = head.tilt;
            page.confidence_known = head.confidence_known != 0;
            page.confidence = head.confidence;
            page.reason = text;
        }
        page.milliseconds = now_ms() - c.started;
        if (outcome == Outcome::NONE) {
            // The process ended without saying how: the picture failed.
            outcome = Outcome::FAILED;
            std::string how = WIFSIGNALED(c.wait_status)
                                  ? std::string("Signal ") + std::to_string(WTERMSIG(c.wait_status))
                                  : "Status " + std::to_string(WEXITSTATUS(c.wait_status));
            page.reason = sentence_with("Die Datei \xE2\x80\x9E%s\xE2\x80\x9C konnte nicht bearbeitet werden",
                                        page.path) +
                          " (die Arbeit endete mit " + how + ").";
        }
        page.outcome = outcome;
        if (outcome == Outcome::STOPPED) return;  // left for the same command to finish
        note(page);
    }

    bool can_start() {
        if (stop_signal != 0 || next >= pages.size() || (int)children.size() >= jobs) return false;
        return children.empty() || memory_used + need_of(pages[next]) <= memory_bound;
    }

    // The memory a page's process is counted for, from its header, read when the page is next
    // to be handed out rather than while the folders are listed (a large folder starts at once).
    static int64_t need_of(Page& page) {
        if (page.need >= 0) return page.need;
        page.need = (int64_t)64 << 20;
        const int file = open(page.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (file >= 0) {
            uint8_t head[4096];
            const ssize_t got = pread(file, head, sizeof head, 0);
            if (got > 0) page.need = picture_memory_need(head, (size_t)got, page.size);
            close(file);
        }
        return page.need;
    }

    void start_next() {
        const size_t index = next++;
        work_begun = true;
        int pipe_ends[2];
        verify(pipe2(pipe_ends, O_CLOEXEC) == 0);
        fflush(stdout);
        fflush(stderr);
        if (csv != nullptr) fflush(csv);
        sigset_t all, previous;
        sigfillset(&all);
        sigprocmask(SIG_BLOCK, &all, &previous);
        const pid_t pid = fork();
        if (pid == 0) {
            close(pipe_ends[0]);
            close(wake_pipe[0]);
            close(wake_pipe[1]);
            child.out = pipe_ends[1];
            child.dry_run = options.dry_run;
            child.workers = workers;
            child.calibration_tilt = calibration_tilt;
            struct sigaction action {};
            action.sa_handler = child_signal;
            sigemptyset(&action.sa_mask);
            sigaction(SIGINT, &action, nullptr);
            sigaction(SIGTERM, &action, nullptr);
            if (!hangup_ignored) sigaction(SIGHUP, &action, nullptr);
            signal(SIGCHLD, SIG_DFL);
            set_failure_hook(child_failed);
            sigprocmask(SIG_SETMASK, &previous, nullptr);
            if (stop_signal != 0) child_end(Outcome::STOPPED);
            child_main(pages[index].path);
        }
        sigprocmask(SIG_SETMASK, &previous, nullptr);
        close(pipe_ends[1]);
        verify(pid > 0);
        fcntl(pipe_ends[0], F_SETFL, O_NONBLOCK);
        Child c;
        c.pid = pid;
        c.pipe = pipe_ends[0];
        c.page = index;
        c.started = now_ms();
        children.push_back(c);
        memory_used += need_of(pages[index]);
    }

    void read_pipe(Child& c) {
        char buffer[8192];
        for (;;) {
            const ssize_t got = read(c.pipe, buffer, sizeof buffer);
            if (got > 0) {
                c.bytes.append(buffer, (size_t)got);
                continue;
            }
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) {
                close(c.pipe);
                c.pipe = -1;
            }
            return;
        }
    }

    // Waits for the next event (a record, a process's end, a signal) or the next redraw.
    void wait_for_events() {
        std::vector<pollfd> fds;
        fds.push_back(pollfd{wake_pipe[0], POLLIN, 0});
        for (const Child& c : children)
            if (c.pipe >= 0) fds.push_back(pollfd{c.pipe, POLLIN, 0});
        if (poll(fds.data(), fds.size(), REDRAW_MS) > 0 && (fds[0].revents & POLLIN)) {
            char drained[64];
            while (read(wake_pipe[0], drained, sizeof drained) > 0) {
            }
        }
        for (Child& c : children)
            if (c.pipe >= 0) read_pipe(c);
        for (;;) {
            int status = 0;
            const pid_t pid = waitpid(-1, &status, WNOHANG);
            if (pid <= 0) break;
            for (Child& c : children)
                if (c.pid == pid) {
                    c.reaped = true;
                    c.wait_status = status;
                }
        }
        for (size_t i = 0; i < children.size();) {
            Child& c = children[i];
            if (c.reaped && c.pipe >= 0) read_pipe(c);  // everything it wrote is in the pipe
            if (c.reaped && c.pipe < 0) {
                memory_used -= pages[c.page].need;
                collect(c);
                children.erase(children.begin() + (long)i);
            } else {
                ++i;
            }
        }
    }

    void pass_signal_on() {
        static bool passed = false;
        if (passed || stop_signal == 0) return;
        passed = true;
        for (const Child& c : children) kill(c.pid, stop_signal);
    }

    int count(Outcome outcome) const {
        int n = 0;
        for (const Page& page : pages) n += page.outcome == outcome;
        return n;
    }

    void summary() {
        clear_progress();
        if (options.quiet) return;
        const double seconds = (double)(now_ms() - started) / 1000;
        const int straightened = count(Outcome::STRAIGHTENED), review = count(Outcome::REVIEW),
                  failed = count(Outcome::FAILED);
        const int handled = straightened + review + failed;
        const int elsewhere = count(Outcome::PASSED_OVER) + count(Outcome::DONE_BEFORE);
        const int left = (int)pages.size() - handled - elsewhere;
        std::string line = stop_signal != 0  ? "Abgebrochen: "
                           : options.dry_run ? "Probelauf, nichts ge\xC3\xA4ndert: "
                                             : "Fertig: ";
        line += std::to_string(straightened) + (options.dry_run ? " zu drehen, " : " gedreht, ");
        line += std::to_string(review) + " zur Durchsicht, " + std::to_string(failed) + " fehlgeschlagen";
        if (elsewhere > 0)
            line += ", " + std::to_string(elsewhere) + " schon gedreht oder von einem anderen Start bearbeitet";
        line += " in " + german(seconds < 10 ? "%.2f" : "%.1f", seconds) + " s (" +
                german("%.1f", seconds > 0 ? handled / seconds : 0) + " Bilder/s)";
        if (left > 0)
            line += "; " + std::to_string(left) + (left == 1 ? " Bild" : " Bilder") +
                    " \xC3\xBC"
                    "brig, derselbe Befehl macht sie fertig";
        line += ".";
        if (review > 0) {
            line += " Zur Durchsicht: zeilgrad";
            for (const Page& page : pages)
                if (page.outcome == Outcome::REVIEW) line += " " + shell_word(page.path);
        }
        printf("%s\n", line.c_str());
        fflush(stdout);
    }

    int run() {
        started = now_ms();
        while (next < pages.size() || !children.empty()) {
            pass_signal_on();
            while (can_start()) start_next();
            if (children.empty()) break;  // stopped before the rest was handed out
            wait_for_events();
            draw_progress(false);
        }
        summary();
        if (csv != nullptr && fclose(csv) != 0) {
            fprintf(stderr, "zeilgrad --auto: %s: %s\n", shown(options.csv).c_str(), strerror(errno));
            if (stop_signal == 0) return 1;
        }
        if (stop_signal != 0) return 128 + stop_signal;
        return count(Outcome::FAILED) > 0 || unreadable_folders > 0 ? 1 : 0;
    }
};

}  // namespace

int run_batch(int count, char** arguments, SettingsPlace place) {
    Batch batch;
    const int parsed = parse_options(count, arguments, batch.options);
    if (parsed >= 0) return parsed;
    Lister lister{batch.options, batch.pages, {}, {}, 0};
    for (const char* path : batch.options.paths)
        if (!lister.add_path(path)) return usage_error(lister.problem);
    batch.unreadable_folders = lister.unreadable_folders;

    // Nothing in this start may open a display: a failed check says its sentence and ends.
    set_failure_hook(start_failed);
    batch.calibration_tilt = read_calibration_setting(place);

    if (batch.options.csv != nullptr) {
        batch.csv = fopen(batch.options.csv, "we");
        if (batch.csv == nullptr) return usage_error(std::string(batch.options.csv) + ": " + strerror(errno));
        fputs("file,status,rotation,tilt,confidence,reason,milliseconds\n", batch.csv);
        fflush(batch.csv);
    }
    const int cores = processors();
    batch.jobs = batch.options.jobs > 0 ? (int)batch.options.jobs : cores;
    // Each picture's proposal gets its share of the processors; one thread at least.
    batch.workers = std::max(1, std::min(proposal_workers(), cores / batch.jobs - 1));
    // Half the memory for the pictures under way; a picture that needs more runs alone.
    const long pages = sysconf(_SC_PHYS_PAGES), page_size = sysconf(_SC_PAGESIZE);
    batch.memory_bound = pages > 0 && page_size > 0 ? (int64_t)pages * page_size / 2 : (int64_t)4 << 30;
    batch.progress = !batch.options.quiet && isatty(2);
    shell_state().windowless_stop = child_stop;

    verify(pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) == 0);
    struct sigaction action {};
    action.sa_handler = start_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGCHLD, &action, nullptr);
    // A closed terminal stops the start as Ctrl+C does, unless the start was told to outlive it
    // (nohup).
    struct sigaction hangup {};
    sigaction(SIGHUP, nullptr, &hangup);
    hangup_ignored = hangup.sa_handler == SIG_IGN;
    if (!hangup_ignored) sigaction(SIGHUP, &action, nullptr);
    running_children = &batch.children;
    return batch.run();
}
