// wsxhost: fernlock-core whose device agent also takes connections on
// 127.0.0.1:$FL_WSX_PORT and opens a channel from this side for each
// (wsx_connect_ws), holding what the connection sent first for the channel,
// as a local server that has read a request would. Arguments as
// fernlock-core's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/device.h"
#include "core/loop.h"
#include "platform/signals.h"
#include "serverlink/zid.h"
#include "webconsole/session_events.h"
#include "webconsole/webchan.h"

namespace {

constexpr int FIRST_BYTES_WAIT_MS = 5000;

ks_channel_provider provider;
ios_sock listener;

int on_accept(ios_sock* rec, int) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int s = accept4(int(rec->socket), reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (s < 0) return 0;
    pollfd p{s, POLLIN, 0};
    poll(&p, 1, FIRST_BYTES_WAIT_MS);
    uint8_t first[8192];
    ssize_t n = recv(s, first, sizeof first, MSG_DONTWAIT);
    char name[32];
    snprintf(name, sizeof name, "127.0.0.1:%u", unsigned(ntohs(from.sin_port)));
    int slot = wsx_connect_ws(s, name, first, n > 0 ? size_t(n) : 0);
    fprintf(stderr, "wsxhost: %s held %zd bytes, slot %d\n", name, n > 0 ? n : 0, slot);
    return 0;
}

// The agent's slots are set up on every connection; the listener once.
int attach(ks_zid_module* m, uint8_t* count) {
    int r = webchan_provider.attach(m, count);
    if (listener.socket != PLAT_INVALID_SOCKET) return r;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(uint16_t(atoi(getenv("FL_WSX_PORT"))));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) || listen(s, 32)) {
        fprintf(stderr, "wsxhost: cannot listen\n");
        close(s);
        return r;
    }
    ios_register(&listener, s, IOS_READER);
    fprintf(stderr, "wsxhost: listening\n");
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (plat_signals_start() != 0 || !getenv("FL_WSX_PORT")) return 1;
    ios_init(&listener, on_accept, nullptr, nullptr);
    listener.socket = PLAT_INVALID_SOCKET;
    ks_zid_hook_table hooks = {};
    webconsole_install(&hooks);
    provider = *hooks.web_provider;
    provider.attach = attach;
    hooks.web_provider = &provider;
    serverlink_install(&hooks);
    return core_main_entry(argc, argv);
}
