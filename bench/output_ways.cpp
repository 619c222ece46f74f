// Ways of writing a new file of an A4 1200 dpi output's size (14031 rows of 29764 bytes) from
// 1 to 15 threads: write() of 35-row batches from one thread, as the window thread does; every
// thread copying its 16-row takes into a shared mapping of the file, its blocks set aside first
// (fallocate) or only its size set (ftruncate); every thread writing its takes with pwrite() into
// its own ranges, the blocks set aside first. Each way in turns, the order turning every round;
// median (min-max) in ms of the time from creating the file to its last byte written, or to it
// being on the disk with --flush. Beside them the program's own way: its blocks set aside
// (fallocate, size kept), write() of 35-row batches from one thread with the writing out started
// behind them 8 MiB at a time (sync_file_range); with --flush the least a render of that page
// can take to leave its output on the disk, however fast its rows are computed.
//
//   output_ways FILE [ROUNDS] [--flush] [--page WIDTH HEIGHT] [--behind]
//     FILE: a new name on the disk to measure (removed); --page: the output of a page of WIDTH x
//     HEIGHT pixels instead; --behind: the program's own way alone
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

size_t ROW = 29764, ROWS = 14031, SIZE = ROW * ROWS;
constexpr size_t BATCH = 35, TAKE = 16;

enum Way { WRITE, WRITE_BEHIND, MAPPED_RESERVED, MAPPED_SIZED, PWRITE_RESERVED };

constexpr size_t WRITE_OUT_STEP = 8 << 20;

double now() {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void fail(const char* what) {
    perror(what);
    exit(1);
}

double run(const char* path, Way way, int threads, bool flush, const std::vector<unsigned char>& rows) {
    unlink(path);
    const double start = now();
    const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0644);
    if (fd < 0) fail("open");
    if (way == WRITE || way == WRITE_BEHIND) {
        if (way == WRITE_BEHIND && fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, SIZE) != 0) fail("fallocate");
        size_t written = 0, started = 0;
        for (size_t r = 0; r < ROWS; r += BATCH) {
            const size_t n = std::min(BATCH, ROWS - r) * ROW;
            if (write(fd, rows.data(), n) != (ssize_t)n) fail("write");
            written += n;
            if (way == WRITE_BEHIND && written >= started + WRITE_OUT_STEP) {
                const size_t bytes = (written - started) / WRITE_OUT_STEP * WRITE_OUT_STEP;
                if (sync_file_range(fd, (off_t)started, (off_t)bytes, SYNC_FILE_RANGE_WRITE) != 0)
                    fail("sync_file_range");
                started += bytes;
            }
        }
    } else if (way == PWRITE_RESERVED) {
        if (posix_fallocate(fd, 0, SIZE) != 0) fail("fallocate");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (size_t r = t * TAKE; r < ROWS; r += TAKE * threads) {
                    const size_t n = std::min(TAKE, ROWS - r) * ROW;
                    if (pwrite(fd, rows.data(), n, (off_t)(r * ROW)) != (ssize_t)n) fail("pwrite");
                }
            });
        for (auto& w : workers) w.join();
    } else {
        if (way == MAPPED_RESERVED && posix_fallocate(fd, 0, SIZE) != 0) fail("fallocate");
        if (way == MAPPED_SIZED && ftruncate(fd, SIZE) != 0) fail("ftruncate");
        unsigned char* const file = (unsigned char*)mmap(nullptr, SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (file == MAP_FAILED) fail("mmap");
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (size_t r = t * TAKE; r < ROWS; r += TAKE * threads)
                    memcpy(file + r * ROW, rows.data(), std::min(TAKE, ROWS - r) * ROW);
            });
        for (auto& w : workers) w.join();
        munmap(file, SIZE);
    }
    if (flush && fdatasync(fd) != 0) fail("fdatasync");
    const double end = now();
    close(fd);
    unlink(path);
    return end - start;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: output_ways FILE [ROUNDS] [--flush]\n");
        return 2;
    }
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    bool flush = false, behind_only = false;
    for (int i = 3; i < argc; ++i) {
        if (strcmp(argv[i], "--flush") == 0) {
            flush = true;
        } else if (strcmp(argv[i], "--behind") == 0) {
            behind_only = true;
        } else if (strcmp(argv[i], "--page") == 0 && i + 2 < argc && atol(argv[i + 1]) > 0 && atol(argv[i + 2]) > 0) {
            ROW = (3 * (size_t)atol(argv[i + 1]) + 3) & ~(size_t)3;
            ROWS = (size_t)atol(argv[i + 2]);
            SIZE = ROW * ROWS;
            i += 2;
        } else {
            fprintf(stderr, "output_ways: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    std::vector<unsigned char> rows(ROW * BATCH);
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = (unsigned char)(i * 7);
    struct Case {
        Way way;
        int threads;
        std::string name;
    };
    std::vector<Case> cases = {{WRITE, 1, "write, 1 thread"}, {WRITE_BEHIND, 1, "write, written out behind"}};
    if (behind_only) {
        cases = {{WRITE_BEHIND, 1, "write, written out behind"}};
    } else {
        for (int t : {1, 2, 4, 8, 15}) cases.push_back({MAPPED_RESERVED, t, "mapped, fallocate, " + std::to_string(t)});
        for (int t : {1, 2, 4, 8, 15}) cases.push_back({PWRITE_RESERVED, t, "pwrite, fallocate, " + std::to_string(t)});
        for (int t : {1, 8, 15}) cases.push_back({MAPPED_SIZED, t, "mapped, ftruncate, " + std::to_string(t)});
    }
    std::vector<std::vector<double>> times(cases.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < cases.size(); ++i) {
            const size_t k = r % 2 ? cases.size() - 1 - i : i;
            times[k].push_back(run(argv[1], cases[k].way, cases[k].threads, flush, rows));
        }
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<double> v = times[i];
        std::sort(v.begin(), v.end());
        printf("%-24s %8.1f (%.1f-%.1f)\n", cases[i].name.c_str(), v[v.size() / 2], v.front(), v.back());
    }
    return 0;
}
