#include "output_file.h"

#include "../../report/verify.h"
#include "picture.h"

#include <chrono>
#include <random>

namespace {

// Bytes written out per step of a commit: a few milliseconds of disk work on a fast disk.
constexpr uint64_t FLUSH_STEP = 8 << 20;

// Bytes per call of a write.
constexpr DWORD WRITE_STEP = 1u << 30;

// Tries per creation: a name taken (by an earlier run's leftover, or planted by someone else
// in a shared folder) is passed over for another.
constexpr int NAME_TRIES = 64;

int folder_end(const String& name) {
    int end = name.size();
    while (end > 0 && name.text[end - 1] != '/') --end;
    return end;
}

uint64_t fresh_number() {
    static std::mt19937_64 numbers(std::random_device{}() ^
                                   (uint64_t)std::chrono::steady_clock::now().time_since_epoch().count());
    return numbers();
}

}  // namespace

bool output_file_create(OutputFile& file, const String& final_name) {
    output_file_discard(file);
    const String folder = String::literal(final_name.text, folder_end(final_name));
    for (int i = 0; i < NAME_TRIES; ++i) {
        String own = String::format(".zeilgrad-%016llx.part", (unsigned long long)fresh_number());
        String name = String::concat_pair(folder, own);
        own.release();
        // CREATE_NEW: the name must not exist (O_EXCL); a file opened for writing is never a link.
        file.handle = CreateFileA(name.text, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_ARCHIVE, nullptr);
        if (file.handle != INVALID_HANDLE_VALUE) {
            file.temporary = name;
            file.started = 0;
            file.descriptor = GetFileDescriptor(file.handle);
            report_state().unfinished_file = file.temporary.text;
            return true;
        }
        const DWORD error = GetLastError();
        name.release();
        if (error != ERROR_ALREADY_EXISTS) {
            SetLastError(error);
            return false;
        }
    }
    return false;
}

void output_file_reserve(OutputFile& file, uint64_t size) { ReserveFileSpace(file.handle, size); }

void output_file_written(OutputFile& file, uint64_t end) {
    if (end < file.started + FLUSH_STEP) return;
    const uint64_t bytes = (end - file.started) / FLUSH_STEP * FLUSH_STEP;
    StartDescriptorRangeWrite(file.descriptor, file.started, bytes);
    file.started += bytes;
}

bool output_file_write(OutputFile& file, uint64_t at, const void* bytes, size_t size) {
    LONG high = (LONG)(at >> 32);
    SetLastError(0);
    if (SetFilePointer(file.handle, (LONG)(uint32_t)at, &high, FILE_BEGIN) == INVALID_SET_FILE_POINTER &&
        GetLastError() != 0)
        return false;
    for (size_t done = 0; done < size;) {
        const DWORD part = size - done > WRITE_STEP ? WRITE_STEP : (DWORD)(size - done);
        DWORD written = 0;
        if (!WriteFile(file.handle, (const uint8_t*)bytes + done, part, &written, nullptr) || written != part)
            return false;
        done += part;
    }
    output_file_written(file, at + size);
    return true;
}

bool output_file_commit(OutputFile& file, const String& final_name) {
    // Written out a few MiB at a time with the caller's pause between (where the window is
    // served), so that a slow disk does not stop it for the whole flush; the flush then has
    // little more than the size to write.
    DWORD high = 0;
    SetLastError(0);
    const DWORD low = GetFileSize(file.handle, &high);
    if (low == INVALID_FILE_SIZE && GetLastError() != 0) return false;
    const uint64_t size = (uint64_t)high << 32 | low;
    for (uint64_t at = 0; at < size; at += FLUSH_STEP) {
        if (!FlushFileRange(file.handle, at, size - at < FLUSH_STEP ? size - at : FLUSH_STEP)) return false;
        picture_pause();  // the flush goes on to its end, a closed window or not
    }
    if (!FlushFileBuffers(file.handle)) return false;
    const HANDLE handle = file.handle;
    file.handle = INVALID_HANDLE_VALUE;
    file.descriptor = -1;
    if (!CloseHandle(handle)) return false;
    // A failure leaves the temporary name to the failure report or output_file_discard; when
    // only the sync of the folder failed, the name is gone already and its removal does nothing.
    if (!MoveFileExA(file.temporary.text, final_name.text, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return false;
    report_state().unfinished_file = nullptr;
    file.temporary.release();
    file.temporary = String{};
    return true;
}

void output_file_discard(OutputFile& file) {
    if (file.handle != INVALID_HANDLE_VALUE) CloseHandle(file.handle);
    file.handle = INVALID_HANDLE_VALUE;
    file.descriptor = -1;
    if (file.temporary.text != nullptr) {
        DeleteFileA(file.temporary.text);
        if (report_state().unfinished_file == file.temporary.text) report_state().unfinished_file = nullptr;
        file.temporary.release();
        file.temporary = String{};
    }
}
