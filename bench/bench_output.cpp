// What putting an output on the disk before it takes its name costs: a page-sized output
// (A4 at 600 dpi, as the renderer writes it) written in batches of rows and committed through
// OutputFile (fdatasync, rename over the final name, sync of the folder), in turns with the same
// bytes written and renamed without any sync. Rounds alternate which goes first.
//
// bench_output [FOLDER] [ROUNDS]: FOLDER (by default the program's own) must be on the disk
// being measured, not tmpfs.
#include "image/codec/output_file.h"
#include "platform/win32.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int64_t WIDTH = 4960, HEIGHT = 7016;
constexpr int64_t STRIDE = (3 * WIDTH + 3) & ~(int64_t)3;
constexpr int64_t ROWS_PER_WRITE = 64;

double now_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

bool write_page(HANDLE file, const std::vector<uint8_t>& rows) {
    DWORD written = 0;
    for (int64_t j = 0; j < HEIGHT; j += ROWS_PER_WRITE) {
        const int64_t count = std::min(ROWS_PER_WRITE, HEIGHT - j);
        if (!WriteFile(file, rows.data(), (DWORD)(count * STRIDE), &written, nullptr)) return false;
    }
    return true;
}

// The whole write and commit; *commit_ms: the commit alone, during which the window waits.
double synced(const std::string& final_name, const std::vector<uint8_t>& rows, double* commit_ms) {
    const double start = now_ms();
    OutputFile file;
    String name = String::literal(final_name.c_str());
    if (!output_file_create(file, name) || !write_page(file.handle, rows)) {
        fprintf(stderr, "synced output failed: %d\n", (int)GetLastError());
        exit(1);
    }
    const double commit_start = now_ms();
    if (!output_file_commit(file, name)) {
        fprintf(stderr, "commit failed: %d\n", (int)GetLastError());
        exit(1);
    }
    const double end = now_ms();
    *commit_ms = end - commit_start;
    return end - start;
}

double unsynced(const std::string& final_name, const std::vector<uint8_t>& rows) {
    const double start = now_ms();
    const std::string temporary = final_name + ".unsynced-part";
    HANDLE file = CreateFileA(temporary.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE || !write_page(file, rows) || !CloseHandle(file) ||
        !MoveFileExA(temporary.c_str(), final_name.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        fprintf(stderr, "unsynced output failed: %d\n", (int)GetLastError());
        exit(1);
    }
    return now_ms() - start;
}

void summary(const char* what, std::vector<double> times) {
    std::sort(times.begin(), times.end());
    printf("%-44s median %8.1f ms   min %8.1f   max %8.1f   (%zu runs)\n", what, times[times.size() / 2], times.front(),
           times.back(), times.size());
}

}  // namespace

int main(int argc, char** argv) {
    std::string own = argv[0];
    own = own.find('/') == std::string::npos ? "." : own.substr(0, own.rfind('/'));
    const std::string folder = argc > 1 && argv[1][0] != 0 ? argv[1] : own;
    const int rounds = argc > 2 ? atoi(argv[2]) : 9;
    std::vector<uint8_t> rows((size_t)(ROWS_PER_WRITE * STRIDE));
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = (uint8_t)(i * 131 + (i >> 9));
    const std::string synced_name = folder + "/bench synced (gedreht).bmp";
    const std::string unsynced_name = folder + "/bench unsynced (gedreht).bmp";
    std::vector<double> with_sync, without_sync, ratios, commits;
    for (int round = 0; round < rounds + 1; ++round) {
        double a, b, commit;
        if (round % 2 == 0) {
            a = synced(synced_name, rows, &commit);
            b = unsynced(unsynced_name, rows);
        } else {
            b = unsynced(unsynced_name, rows);
            a = synced(synced_name, rows, &commit);
        }
        if (round == 0) continue;  // the first round only makes both final names exist
        with_sync.push_back(a);
        without_sync.push_back(b);
        ratios.push_back(a / b);
        commits.push_back(commit);
    }
    printf("output of %lld bytes, A4 at 600 dpi, %d rounds in turns\n", (long long)(STRIDE * HEIGHT), rounds);
    summary("flushed, renamed, folder synced", with_sync);
    summary("renamed without any sync", without_sync);
    summary("the commit alone (flush, rename, folder sync)", commits);
    std::sort(ratios.begin(), ratios.end());
    printf("ratio flushed / unsynced: median %.2f, min %.2f, max %.2f\n", ratios[ratios.size() / 2], ratios.front(),
           ratios.back());
    DeleteFileA(synced_name.c_str());
    DeleteFileA(unsynced_name.c_str());
    return 0;
}
