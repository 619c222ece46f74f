// What the kernel tells of a file by its name (volume, index, times, links), read through a
// handle of its own.
#pragma once

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <string>

namespace file_information {

inline BY_HANDLE_FILE_INFORMATION info_of(const std::string& name) {
    BY_HANDLE_FILE_INFORMATION info{};
    HANDLE file = CreateFileA(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << name;
    EXPECT_TRUE(GetFileInformationByHandle(file, &info)) << name;
    CloseHandle(file);
    return info;
}

}  // namespace file_information
