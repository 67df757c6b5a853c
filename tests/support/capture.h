// A shell command's standard output and error, for tests that drive tools.
#pragma once
#include <cstdio>
#include <string>

// errors: where standard error goes, as a redirection (its own output
// alone, such as an image's bytes, with " 2>/dev/null").
inline std::string capture(const std::string& cmd, const char* errors = " 2>&1") {
    std::string out;
    if (FILE* f = popen((cmd + errors).c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        pclose(f);
    }
    return out;
}
