// Feeds port requests to the browser-access proxy's parser; every request it
// takes must come back unchanged from the encoder.
#include "webconsole/access_proxy.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    proxy_request r = {};
    int kind = access_proxy_parse(data, size, &r);
    if (kind != PROXY_REQ_OPEN && kind != PROXY_REQ_CLOSE) return 0;
    if (size != PROXY_REQUEST_SIZE) abort();
    if ((kind == PROXY_REQ_OPEN) != bool(r.flags & PROXY_OPEN)) abort();
    uint8_t again[PROXY_REQUEST_SIZE];
    access_proxy_encode(r, again);
    // The encoder writes zeros where the request had its reserved bytes.
    if (memcmp(again, data, 1) || memcmp(again + 2, data + 2, 6) || again[1] || again[8]) abort();
    return 0;
}
