// fl-tlsprobe: runs the client handshake against a server and echoes data, so
// the TLS client can be checked against real servers before the server link
// exists.
//
//   fl-tlsprobe HOST PORT [--offer-all] [--lock N:LEVEL:KIND] [--send TEXT]...
//               [--expect TEXT] [--handshakes N] [--timeout SECONDS] [--quiet] [--rss]
//
// Prints "established version 0x%04x suite 0x%04x cert #%X level %d kind %d"
// (the certificate fields as given to the device core's lock check, which
// --lock feeds), then for every --send a
// "received: ..." line with what came back for TEXT and a line end in application-data records until
// --expect (default: the reversed text, as `openssl s_server -rev` answers)
// was matched; with --rss the peak resident size at the end. Log lines of the client go to standard error as
// "log <level>: <text>". Exit: 0 ok, 2 handshake failed ("handshake failed:
// <result>"), 3 data exchange failed, 1 usage or connection.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <ftw.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/conf.h"
#include "core/device.h"
#include "core/host.h"
#include "core/log.h"
#include "crypto/tls.h"

namespace {

int g_fd = -1;
int g_timeout_ms = 10000;
bool g_quiet = false;

struct seen_cert {
    uint32_t number = 0;
    int level = -1, kind = -1;
} g_seen;

// The device core's certificate-lock check, on the lock given with --lock.
int lock_check(void*, uint32_t number, int level, int kind) {
    g_seen = {number, level, kind};
    return cert_lock_check(0, number, level, kind);
}

void log_write(int level, const char* fmt, va_list ap) {
    char buf[1024];
    vsnprintf(buf, sizeof buf, fmt, ap);
    fprintf(stderr, "log %d: %s\n", level, buf);
}

int send_all(void*, const uint8_t* data, size_t len) {
    while (len) {
        ssize_t n = send(g_fd, data, len, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        data += n;
        len -= size_t(n);
    }
    return 0;
}

// Exactly n bytes; false on end of stream, error or time-out.
bool recv_all(uint8_t* p, size_t n) {
    while (n) {
        pollfd pfd{g_fd, POLLIN, 0};
        if (poll(&pfd, 1, g_timeout_ms) <= 0) return false;
        ssize_t r = recv(g_fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// One record: header and body. A body over 16,384 bytes is not read: the
// client refuses it from its header alone.
bool read_record(uint8_t header[5], std::vector<uint8_t>& body) {
    if (!recv_all(header, 5)) return false;
    size_t len = size_t(header[3]) << 8 | header[4];
    body.assign(TLS_MAX_RECORD + 1, 0);
    return len > TLS_MAX_RECORD || recv_all(body.data(), len);
}

int connect_to(const char* host, const char* port) {
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    if (getaddrinfo(host, port, &hints, &res) != 0) return -1;
    int fd = -1;
    for (addrinfo* a = res; a; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            // The key exchange goes out as three records in a row.
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            break;
        }
        if (fd >= 0) close(fd);
        fd = -1;
    }
    freeaddrinfo(res);
    return fd;
}

// 0 established; else the handshake result (or -1000 for a lost connection).
int handshake(tls_context** out, aes_ctx* cipher, bool offer_all) {
    static const tls_callbacks callbacks = {send_all, lock_check, nullptr};
    tls_context* ctx = nullptr;
    if (tls_client_new(&ctx, nullptr, cipher, offer_all, &callbacks) != CRYPTO_OK) return -1001;
    uint8_t header[5];
    std::vector<uint8_t> body;
    while (!tls_is_established(ctx)) {
        if (!read_record(header, body)) {
            tls_context_free(ctx);
            return -1000;
        }
        int rc = tls_handle_record(ctx, header, body.data());
        if (rc != 0) {
            tls_context_free(ctx);
            return rc;
        }
    }
    *out = ctx;
    return 0;
}

std::string reversed_lines(const std::string& s) {
    std::string out, line;
    for (char c : s) {
        if (c == '\n') {
            out += std::string(line.rbegin(), line.rend()) + "\n";
            line.clear();
        } else {
            line += c;
        }
    }
    return out + std::string(line.rbegin(), line.rend());
}

char g_store[] = "/tmp/fl-tlsprobe-XXXXXX";

// Removes the private configuration store on every way out.
void remove_store() {
    conf_release();
    nftw(g_store, [](const char* path, const struct stat*, int, FTW*) { return remove(path); }, 8, FTW_DEPTH | FTW_PHYS);
}

int usage() {
    fprintf(stderr,
            "usage: fl-tlsprobe HOST PORT [--offer-all] [--lock N:LEVEL:KIND] [--send TEXT]... [--expect TEXT]\n"
            "                   [--handshakes N] [--timeout SECONDS] [--quiet]\n");
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    const char* host = argv[1];
    const char* port = argv[2];
    bool offer_all = false;
    std::vector<std::string> sends;
    std::string expect;
    bool have_expect = false;
    int handshakes = 1;
    bool rss = false;
    const char* lock = nullptr;
    for (int i = 3; i < argc; i++) {
        std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        if (a == "--offer-all") {
            offer_all = true;
        } else if (a == "--rss") {
            rss = true;
        } else if (a == "--quiet") {
            g_quiet = true;
        } else if (a == "--lock") {
            lock = value();
            if (!lock) return usage();
        } else if (a == "--send") {
            const char* v = value();
            if (!v) return usage();
            sends.push_back(v);
        } else if (a == "--expect") {
            const char* v = value();
            if (!v) return usage();
            expect = v;
            have_expect = true;
        } else if (a == "--handshakes") {
            const char* v = value();
            if (!v || (handshakes = atoi(v)) < 1) return usage();
        } else if (a == "--timeout") {
            const char* v = value();
            if (!v) return usage();
            g_timeout_ms = atoi(v) * 1000;
        } else {
            return usage();
        }
    }
    static device_record rec{};
    rec.vendor.oem_vendor_id = 0x9001;
    rec.log.write = log_write;
    core_entry(&rec);
    // The configuration store holds the lock; a private store, so nothing
    // of the user's is read or written.
    if (!mkdtemp(g_store)) return 1;
    atexit(remove_store);
    setenv("FL_REGISTRY_ROOT", g_store, 1);
    conf_init(nullptr);
    if (lock) conf_set(CONF_KSCERTSERIAL, lock);
    log_console_echo = 100;  // the core's own log lines (info too) to standard error
    log_debug_level = 1;

    for (int h = 0; h < handshakes; h++) {
        g_fd = connect_to(host, port);
        if (g_fd < 0) {
            fprintf(stderr, "cannot connect to %s:%s\n", host, port);
            return 1;
        }
        aes_ctx cipher{};
        tls_context* ctx = nullptr;
        int rc = handshake(&ctx, &cipher, offer_all);
        if (rc != 0) {
            printf("handshake failed: %d\n", rc);
            close(g_fd);
            return 2;
        }
        if (!g_quiet)
            printf("established version 0x%04x suite 0x%04x cert #%X level %d kind %d\n", ctx->version, ctx->suite_id,
                   g_seen.number, g_seen.level, g_seen.kind);
        fflush(stdout);
        for (const auto& line : sends) {
            std::string text = line + "\n";
            std::string want = have_expect ? expect : reversed_lines(text);
            std::vector<uint8_t> buf(TLS_HEADROOM + text.size() + TLS_TAILROOM);
            memcpy(buf.data() + TLS_HEADROOM, text.data(), text.size());
            if (tls_send_app_data(ctx, buf.data() + TLS_HEADROOM, text.size()) != 0) {
                printf("send failed\n");
                return 3;
            }
            std::string got;
            uint8_t header[5];
            std::vector<uint8_t> body;
            while (got.size() < want.size() || got.find(want) == std::string::npos) {
                if (!read_record(header, body)) break;
                if (header[0] == 21) break;  // the peer closes
                uint8_t* p = body.data();
                int n = tls_open_app_data(ctx, header, &p);
                if (n < 0) {
                    printf("bad record\n");
                    return 3;
                }
                got.append(reinterpret_cast<char*>(p), size_t(n));
            }
            while (!got.empty() && got.back() == '\n') got.pop_back();
            printf("received: %s\n", got.c_str());
            fflush(stdout);
            if (got.find(want.substr(0, want.find_last_not_of('\n') + 1)) == std::string::npos) return 3;
        }
        tls_close(&ctx);
        close(g_fd);
    }
    uint32_t pn;
    int pl, pk;
    if (!g_quiet && cert_lock_pending(&pn, &pl, &pk)) printf("pending lock #%X level %d kind %d\n", pn, pl, pk);
    if (rss) {
        rusage ru{};
        getrusage(RUSAGE_SELF, &ru);
        printf("peak rss kB: %ld\n", ru.ru_maxrss);
    }
    return 0;
}
