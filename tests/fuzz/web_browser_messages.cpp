// Feeds browser messages (split at NUL bytes of the input) to one session of
// the WSS thread's dispatcher, with the session's output thrown away.
#include "webconsole/wss_local.h"
#include "webconsole/wss_session.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

int sink(void*, const void*, size_t) { return 1; }

// A proxy that always gives a port and a launcher that knows every service,
// so the local-port and viewer requests are parsed to their end.
int any_port(const void*, size_t, void* answer, size_t size) {
    uint8_t out[WSS_PORT_ANSWER_SIZE];
    size_t n = wss_port_answer_write({0x0100007f, 40000}, out);
    if (answer && size >= n) memcpy(answer, out, n);
    return answer ? int(n) : 0;
}
bool any_viewer(const char*, bool, wss_viewer* v) {
    v->flags = WSS_VIEWER_ANY_HOST | WSS_VIEWER_MARKED_PORT;
    return true;
}
int launched(const wss_viewer&, const wss_viewer_request& r, std::string* text) {
    *text = std::string(r.host) + r.port + r.real_host + r.real_port + r.server + r.path + r.user + r.password;
    return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wss_hooks = {any_port, any_viewer, launched, nullptr};
    static wss_session s;
    memset(&s, 0, sizeof s);
    s.rec.socket = -1;
    s.ws.owner = &s;
    s.ws.send = sink;
    s.ws.on_message = wss_browser_message;
    s.owner.id = 1;
    s.drop_mode = 1;
    // Access granted for half the inputs, so the gated letters run too; a
    // portal the user has not accepted for a quarter.
    s.access = size % 2 ? 2 : 0;
    s.portal_accepted = size % 4 != 3;
    if (!s.portal_accepted) memcpy(s.portal, "http://127.0.0.2:9", 19);
    size_t at = 0;
    while (at < size) {
        const void* end = memchr(data + at, 0, size - at);
        size_t n = end ? size_t(static_cast<const uint8_t*>(end) - (data + at)) : size - at;
        if (n > WS_MESSAGE_MAX) n = WS_MESSAGE_MAX;
        std::string msg(reinterpret_cast<const char*>(data + at), n);
        wss_browser_message(&s, msg.data(), msg.size());
        at += n + 1;
    }
    return 0;
}
