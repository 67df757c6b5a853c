// Feeds bytes to the PAC scan as a PAC file's text, to the PAC answer
// reader as an HTTP answer (open and closed), as a PAC URL, and as an
// environment proxy URL.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serverlink/proxy_discover.h"
#include "serverlink/proxy_pac.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    for (const std::string& e : pac_scan(p, size, 10))
        if (e.empty() || e.size() > size) abort();
    for (bool closed : {false, true}) {
        std::vector<std::string> found;
        int r = pac_reply_parse(p, size, closed, &found);
        if (r != PAC_DONE && !found.empty()) abort();
        if (closed && r == PAC_MORE) abort();
        for (const std::string& e : found)
            if (e.empty() || e.size() > size) abort();
    }
    std::string text(p, size);
    pac_target t;
    if (pac_request(text.c_str(), true, &t) && (t.name.empty() || t.port <= 0 || t.port > 65535)) abort();
    proxy_found f;
    if (proxy_url_parse(text.c_str(), &f) && f.address.empty()) abort();
    proxy_no_proxy_match(text.c_str(), "ks.example.test");
    return 0;
}
