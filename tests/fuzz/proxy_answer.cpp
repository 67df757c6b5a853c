// Feeds bytes to the proxy answer reader as an answer's header, the body
// that may follow it, and the challenges it carries through every scheme
// and stage of the authorization builder.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "serverlink/proxy_auth.h"
#include "serverlink/proxy_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const char* p = reinterpret_cast<const char*>(data);
    size_t skip = proxy_answer_skip(p, size);
    if (skip > size) abort();
    proxy_answer a;
    int r = proxy_answer_parse(p + skip, size - skip, &a);
    if (r != PROXY_DONE) return 0;
    if (a.header_len > size - skip || a.scheme_count > PROXY_MAX_SCHEMES) abort();
    proxy_drain d;
    proxy_drain_start(&d, &a);
    size_t used = 0;
    const uint8_t* body = data + skip + a.header_len;
    proxy_drain_feed(&d, body, size - skip - a.header_len, &used);
    if (used > size - skip - a.header_len) abort();
    static const char* const users[] = {"bob", "ws:DOM\\bob", "bob@dom"};
    proxy_auth_inputs in{};
    char out[4000];
    for (const char* u : users) {
        proxy_account acct;
        proxy_account_parse(u, "p&#228;ss", "Wardbox", &acct);
        for (int stage = PROXY_ST_PLAIN; stage <= PROXY_ST_BASIC; stage++) {
            int st = stage;
            const char* why;
            size_t n = proxy_auth_build(&acct, &a, "ks.test:443", &st, &in, out, sizeof out, &why);
            if (n >= sizeof out || (n && strlen(out) != n)) abort();
        }
    }
    return 0;
}
