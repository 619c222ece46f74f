// Helpers for failure-report tests of the text library: the report text expected on
// standard error.
#pragma once

#include <gtest/gtest.h>

#include <string>

// Extended regular expression that matches text literally.
inline std::string regex_quote(const std::string& text) {
    std::string quoted;
    for (char c : text) {
        if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) quoted += '\\';
        quoted += c;
    }
    return quoted;
}

// What a failed check of file shows on standard error, with report_argument shown.
inline std::string report_regex(const char* file, const std::string& argument) {
    return regex_quote("verify() failed in " + std::string(file) + " line ") + "[0-9]+" + ".*" +
           regex_quote("S = \"" + argument + "\"");
}
