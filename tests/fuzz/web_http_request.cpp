// Feeds bytes to the request framing, as held whole or after the peer
// closed, and the query and multipart parsers with the result.
#include "webconsole/cgi.h"
#include "webconsole/http_request.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

void inside(http_span s, size_t len) {
    if (s.at > len || s.len > len - s.at) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > HTTP_REQUEST_MAX) return 0;
    const char* buf = reinterpret_cast<const char*>(data);
    for (bool closed : {false, true}) {
        http_request q;
        if (http_parse(buf, size, closed, &q) != HTTP_COMPLETE) continue;
        inside(q.line, size);
        inside(q.path, size);
        inside(q.headers, size);
        inside(q.body, size);
        if (q.has_ims) inside(q.ims, size);
        if (q.has_host) inside(q.host, size);
        if (q.total > size) abort();
        http_span v;
        if (http_header_value(buf, q.headers, "Content-Type", &v)) inside(v, size);
    }
    // The variable parsers work in place on a NUL-terminated copy.
    std::vector<char> copy(data, data + size);
    copy.push_back(0);
    cgi_var* list = nullptr;
    cgi_parse_query(&list, copy.data(), CGI_SRC_QUERY);
    cgi_get("a", list, CGI_NONCE_ANY);
    cgi_vars_free(&list);
    std::vector<char> body(data, data + size);
    body.push_back(0);
    cgi_parse_multipart(&list, "multipart/form-data; boundary=XY", body.data(), size);
    cgi_vars_free(&list);
    return 0;
}
