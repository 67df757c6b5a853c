// Feeds bytes to the PAC scan as a PAC file's text and as an environment
// proxy URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serverlink/proxy_discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    for (const std::string& e : pac_scan(p, size, 10))
        if (e.empty() || e.size() > size) abort();
    std::string text(p, size);
    proxy_found f;
    if (proxy_url_parse(text.c_str(), &f) && f.address.empty()) abort();
    proxy_no_proxy_match(text.c_str(), "ks.example.test");
    return 0;
}
