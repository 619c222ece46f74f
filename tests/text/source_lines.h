// Helpers for failure-report tests of the text library: where a check stands in its
// source, and the report text expected on standard error.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// Line number of the check of text/<file> named name: the one line that ends with the marker
// comment "// check: name", so that a check keeps its name when its expression is reworded or
// it moves; 0 when no line or more than one carries it.
inline int check_line(const char* file, const char* name) {
    std::string here = __FILE__;
    std::string root = here.substr(0, here.rfind("tests/text/"));
    std::ifstream in(root + "text/" + file);
    const std::string marker = std::string("// check: ") + name;
    std::string line;
    int found = 0, hits = 0;
    for (int number = 1; std::getline(in, line); number++) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.size() >= marker.size() && line.compare(line.size() - marker.size(), marker.size(), marker) == 0) {
            found = number;
            ++hits;
        }
    }
    return hits == 1 ? found : 0;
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
