// Helpers for failure-report tests of the text library: where a check stands in its
// source, and the report text expected on standard error.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// Line number of the first line of text/<file> that contains needle, at or after the
// first line that contains anchor (the whole file with an empty anchor); 0 if none.
inline int source_line(const char* file, const char* anchor, const char* needle) {
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("tests/text/"));
    std::ifstream in(root + "text/" + file);
    std::string line;
    bool anchored = *anchor == 0;
    for (int number = 1; std::getline(in, line); number++) {
        if (!anchored && line.find(anchor) != std::string::npos) anchored = true;
        if (anchored && line.find(needle) != std::string::npos) return number;
    }
    return 0;
}

// Extended regular expression that matches text literally.
inline std::string regex_quote(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// What a failed check at line of file shows on standard error, with report_argument shown.
inline std::string report_regex(const char* file, int line, const std::string& argument) {
    return regex_quote("verify() failed in " + std::string(file) + " line " + std::to_string(line)) +
           ".*" + regex_quote("S = \"" + argument + "\"");
}
