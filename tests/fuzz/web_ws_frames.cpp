// Feeds bytes to the WebSocket frame reader in pieces whose sizes come from
// the input, with a sink that keeps what the reader sends back.
#include "webconsole/websocket.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

int sink(void*, const void*, size_t len) { return len > 0; }

int message(void*, const char* text, size_t len) {
    if (text && (len > WS_MESSAGE_MAX || text[len] != 0)) abort();
    return text && len > 0 && text[0] == '0' ? WS_MSG_FAILED : WS_MSG_KEEP;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    static websocket_conn ws;
    memset(&ws, 0, sizeof ws);
    ws.send = sink;
    ws.on_message = message;
    size_t piece = data[0] % 16 + 1;
    data++;
    size--;
    while (size > 0) {
        size_t n = size < piece ? size : piece;
        if (websocket_recv(&ws, data, n) < 0) break;
        if (ws.in_len > sizeof ws.in || ws.fill > WS_MESSAGE_MAX) abort();
        data += n;
        size -= n;
    }
    return 0;
}
