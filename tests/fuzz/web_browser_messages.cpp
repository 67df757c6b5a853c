// Feeds browser messages (split at NUL bytes of the input) to one session of
// the WSS thread's dispatcher, with the session's output thrown away.
#include "webconsole/wss_session.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace {

int sink(void*, const void*, size_t) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static wss_session s;
    memset(&s, 0, sizeof s);
    s.rec.socket = -1;
    s.ws.owner = &s;
    s.ws.send = sink;
    s.ws.on_message = wss_browser_message;
    s.owner.id = 1;
    s.drop_mode = 1;
    // Access granted for half the inputs, so the gated letters run too.
    s.access = size % 2 ? 2 : 0;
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
