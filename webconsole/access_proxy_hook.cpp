// The browser sessions' local-port requests ('G', and the ports of viewers
// started through 'J') served by the browser-access proxy.
#include "webconsole/access_proxy_hook.h"

#include "webconsole/access_proxy.h"
#include "webconsole/wss_local.h"

int access_proxy_port_request(const void* payload, size_t len, void* answer, size_t answer_size) {
    if (len == 1 && *static_cast<const char*>(payload) == 'X') {
        access_proxy_close_all();
        return 0;
    }
    wss_port_request r{};
    if (!wss_port_request_read(payload, len, &r)) return -1;
    if (!r.open) {
        access_proxy_close(r.address, r.port);
        return 0;
    }
    wss_port_answer a{};
    if (access_proxy_open(r.address, r.port, r.marked, &a.address, &a.port) != 0) return -1;
    if (!answer || answer_size < WSS_PORT_ANSWER_SIZE) return -1;
    return int(wss_port_answer_write(a, static_cast<uint8_t*>(answer)));
}
