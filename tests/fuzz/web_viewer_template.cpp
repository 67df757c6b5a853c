// Feeds viewer command templates and request values to the template
// expander and the value check.
#include "webconsole/viewer.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    // The template, then up to three values separated by NUL bytes.
    std::string part[4];
    size_t at = 0;
    for (int i = 0; i < 4 && at <= in.size(); i++) {
        size_t nul = in.find('\0', at);
        part[i] = in.substr(at, nul == std::string::npos ? std::string::npos : nul - at);
        at = nul == std::string::npos ? in.size() + 1 : nul + 1;
    }
    viewer_request req = {"ssh", part[1].c_str(), part[2].c_str(), nullptr, nullptr,
                          part[3].c_str(), part[3].c_str(), part[1].c_str()};
    viewer_expansion e;
    if (viewer_expand(part[0].c_str(), "/usr/bin/putty", req, &e)) {
        if (e.text.size() > 1900) abort();
        if (e.password_at + e.password_len > e.text.size()) abort();
        if (!e.text.empty() && e.text.back() == ' ') abort();
    }
    for (int i = 1; i < 4; i++) {
        if (viewer_value_ok(part[i].c_str(), true) && !part[i].empty() &&
            (part[i][0] == '-' || part[i].find_first_of(" ;&|$`'\"\n") != std::string::npos))
            abort();
    }
    return 0;
}
