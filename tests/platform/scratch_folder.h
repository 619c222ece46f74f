// A fresh folder under /tmp for each test of the file services, removed afterwards, with
// whole-file writes and reads by name.
#pragma once

#include "tests/folder_files.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

class ScratchFolderTest : public testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zg-platform-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0); }
    std::string path(const char* name) const { return dir + "/" + name; }
    void write(const char* name, const std::string& content) const {
        FILE* f = fopen(path(name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        fclose(f);
    }
    // The whole content, or "<missing>".
    std::string read(const char* name) const { return folder_files::contents(path(name)); }
    std::string dir;
};
