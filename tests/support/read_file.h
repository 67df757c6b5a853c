// A whole file as a string ("" when it cannot be read), for tests.
#pragma once
#include <fstream>
#include <iterator>
#include <string>

inline std::string read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// How many times part occurs in text, without overlaps (lines of a log).
inline int count_of(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = 0; !part.empty() && (at = text.find(part, at)) != std::string::npos; at += part.size()) n++;
    return n;
}
