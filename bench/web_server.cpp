// The local web server's benchmark helper (bench/web_server.sh runs it):
//   web_server host PORT            the web server and the WSS thread on
//                                   127.0.0.1:PORT until SIGTERM; prints
//                                   "ready PORT"
//   web_server ws-rtt PORT PATH ORIGIN PREFIX COUNT
//                                   WebSocket round trips of 32-byte text
//                                   messages: PREFIX + payload out, one message
//                                   back; prints the median in microseconds
// A server that greets first (ours sends its version line) is read past
// before timing starts: PREFIX "E" marks the echo letter of our sessions.
#include "core/ioloop.h"
#include "core/log.h"
#include "platform/signals.h"
#include "webconsole/web.h"
#include "webconsole/wss.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int host(unsigned port) {
    if (plat_signals_start() != 0) return 1;
    plat_signals_set_handler([](int) { ios_raise_signal(15); });
    log_debug_level = 0;
    if (wss_thread_start(port) != 0) return 1;
    printf("ready %u\n", web_server_port());
    fflush(stdout);
    ios_run_until_terminate(1000);
    wss_thread_stop();
    web_server_shutdown();
    return 0;
}

bool read_exact(int s, void* buf, size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
        ssize_t k = recv(s, p, n, 0);
        if (k <= 0) return false;
        p += k;
        n -= size_t(k);
    }
    return true;
}

// One whole server frame (unmasked, 7- or 16-bit length); its payload.
bool read_frame(int s, std::string* payload) {
    uint8_t h[4];
    if (!read_exact(s, h, 2)) return false;
    size_t len = h[1] & 0x7f;
    if (len == 126) {
        if (!read_exact(s, h + 2, 2)) return false;
        len = size_t(h[2]) << 8 | h[3];
    } else if (len == 127) {
        return false;
    }
    payload->resize(len);
    return len == 0 || read_exact(s, payload->data(), len);
}

std::string masked_frame(const std::string& text) {
    std::string f;
    f += char(0x81);
    f += char(0x80 | text.size());
    const uint8_t mask[4] = {0x12, 0x34, 0x56, 0x78};
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (size_t i = 0; i < text.size(); i++) f += char(text[i] ^ mask[i % 4]);
    return f;
}

int ws_rtt(unsigned port, const char* path, const char* origin, const char* prefix, int count) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 1;
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char req[512];
    int n = snprintf(req, sizeof req,
                     "GET %s HTTP/1.1\r\nHost: 127.0.0.1:%u\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
                     "Sec-WebSocket-Protocol: text\r\nOrigin: %s\r\n\r\n",
                     path, port, origin);
    send(s, req, size_t(n), 0);
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && recv(s, &c, 1, 0) == 1) head += c;
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) {
        fprintf(stderr, "no upgrade: %s\n", head.c_str());
        return 1;
    }
    std::string got;
    // Our version line greets only a session of an accepted portal: a
    // session that names none gets its echoes alone.
    bool greeting_possible = strcmp(prefix, "E") == 0;
    std::string out = masked_frame(std::string(prefix) + std::string(32, 'x'));
    std::vector<double> us;
    for (int i = 0; i < count; i++) {
        auto t0 = std::chrono::steady_clock::now();
        send(s, out.data(), out.size(), 0);
        if (!read_frame(s, &got)) return 1;
        if (greeting_possible && got.compare(0, 1, "V") == 0 && !read_frame(s, &got)) return 1;
        greeting_possible = false;
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    close(s);
    std::sort(us.begin(), us.end());
    printf("%.2f\n", us[us.size() / 2]);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "host") == 0) return host(unsigned(atoi(argv[2])));
    if (argc == 7 && strcmp(argv[1], "ws-rtt") == 0)
        return ws_rtt(unsigned(atoi(argv[2])), argv[3], argv[4], argv[5], atoi(argv[6]));
    fprintf(stderr, "usage: web_server host PORT | ws-rtt PORT PATH ORIGIN PREFIX COUNT\n");
    return 2;
}
