// The browser's 'G' letter: local ports of the browser-access proxy.
//   "G"                  closes every local port
//   "G<c>;host;port"     c '1' opens a port to host and port, else closes it
// An open is answered "G0;host;port;<local address>;<local port>", or
// "G1;host;port" when no port was opened.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sockets.h"
#include "webconsole/access_proxy.h"
#include "webconsole/access_proxy_letter.h"
#include "webconsole/websocket.h"

namespace {

// The port text as a port number; 0 for anything else.
uint16_t port_number(const char* text) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    return (*text && !*end && v > 0 && v <= 65535) ? uint16_t(v) : 0;
}

}  // namespace

int access_proxy_letter(wss_session* s, char* head, char* rest) {
    if (!rest) {
        if (!head[1]) access_proxy_close_all();
        return WS_MSG_KEEP;
    }
    char* port_text = strchr(rest, ';');
    if (!port_text) return WS_MSG_KEEP;
    *port_text++ = 0;
    uint16_t port = port_number(port_text);
    uint32_t address = 0;
    if (!port || !w32_inet_aton(rest, &address)) return WS_MSG_KEEP;
    if (head[1] != '1') {
        access_proxy_close(address, port);
        return WS_MSG_KEEP;
    }
    uint32_t local = 0;
    uint16_t local_port = 0;
    char out[160];
    if (access_proxy_open(address, port, false, &local, &local_port) == 0) {
        const uint8_t* a = reinterpret_cast<const uint8_t*>(&local);
        snprintf(out, sizeof out, "G0;%s;%s;%u.%u.%u.%u;%u", rest, port_text, a[0], a[1], a[2], a[3],
                 unsigned(local_port));
    } else {
        log_debug("Cannot get local np port");
        snprintf(out, sizeof out, "G1;%s;%s", rest, port_text);
    }
    wss_send_text(s, out, strlen(out));
    return WS_MSG_KEEP;
}
