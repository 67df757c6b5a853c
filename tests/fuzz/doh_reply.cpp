// Feeds bytes to the DNS-over-HTTP answer reader (open and closed) and the
// body it finds to the fallback table's lookup, as a table and as a name.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "serverlink/connect.h"
#include "serverlink/doh.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    for (bool closed : {false, true}) {
        size_t body = 0;
        int r = doh_reply(p, size, closed, &body);
        if (closed && r == DOH_MORE) abort();
        if (r != DOH_DONE) continue;
        if (body > size) abort();
        std::string table(p + body, size - body);
        char out[256];
        bool wild = false;
        int n = ks_net_fallback_parse(table.c_str(), "ks1.test", out, sizeof out, &wild);
        if (n < 0 || size_t(n) >= sizeof out) abort();
        std::string name(p, body < 300 ? body : 300);
        ks_net_fallback_parse("?ks1.test=ks2.test\n?*=x\n", name.c_str(), out, sizeof out, &wild);
    }
    return 0;
}
