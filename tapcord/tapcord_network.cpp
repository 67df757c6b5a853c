/*
 * Resolves an attach operand to a connected TCP socket, sets socket options, and sends buffers
 * whole on a non-blocking socket. tcp_connect splits the operand into host and port, resolves
 * them, and hands each resolved address to try_address until one connects. try_address sets
 * NODELAY and keepalive before connecting. The NODELAY state is shared across the process.
 * send_all waits on the socket and an optional stop descriptor whenever a send would block.
 */
#include "tapcord/tapcord_network.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "platform/errors.h"
#include "platform/wait.h"
#include "tapcord/log.h"

namespace {
constexpr char TC_MODULE[] = "tapcord_network";
constexpr size_t NUMERIC_HOST_MAX = 1025;
constexpr size_t NUMERIC_PORT_MAX = 32;

// After one successful tapcord_set_nodelay, every later call returns 0 without touching its
// socket, until tapcord_nodelay_forget clears this.
std::atomic<bool> g_nodelay_done{false};

int set_flag(plat_socket_t s, int level, int name) {
    int on = 1;
    return plat_setsockopt(s, level, name, &on, sizeof on);
}

// One address of the list: a connected socket or PLAT_INVALID_SOCKET.
plat_socket_t try_address(const tapcord_target& t, const addrinfo* ai) {
    char host[NUMERIC_HOST_MAX];
    char port[NUMERIC_PORT_MAX];
    // The numeric host and port are used only for logging; if they cannot be formatted, the
    // address is skipped without trying to connect.
    int rc = plat_getnameinfo_numeric(ai->ai_addr, ai->ai_addrlen, host, sizeof host, port, sizeof port);
    if (rc != 0) {
        TC_ERR(TC_OP_TCP_CONNECT, "%s %s: %s\n", t.host, t.port, plat_gai_text(rc));
        return PLAT_INVALID_SOCKET;
    }
    TC_DBG(TC_OP_TCP_CONNECT, "trying %s port %s\n\n", host, port);
    plat_socket_t s = plat_socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
    if (s == PLAT_INVALID_SOCKET) {
        TC_ERR(TC_OP_TCP_CONNECT, "socket\n");
        return PLAT_INVALID_SOCKET;
    }
    tapcord_set_nodelay(s);
    tapcord_set_keepalive(s);
    if (plat_connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) {
        TC_DBG(TC_OP_TCP_CONNECT, "connected to %s:%s\n", host, port);
        return s;
    }
    plat_closesocket(s);
    return PLAT_INVALID_SOCKET;
}
}  // namespace

tapcord_target tapcord_split_target(const char* operand) {
    tapcord_target t{};
    std::snprintf(t.host, sizeof t.host, "%s", operand);
    // The split is at the first ':', so "peer:1300" gives host "peer" and port "1300", while
    // "a:1:2" gives port "1:2". An operand longer than the host buffer is cut by snprintf.
    char* colon = std::strchr(t.host, ':');
    if (colon) {
        *colon = 0;
        std::snprintf(t.port, sizeof t.port, "%s", colon + 1);
    } else {
        std::snprintf(t.port, sizeof t.port, "%s", TAPCORD_DEFAULT_PORT);
    }
    return t;
}

plat_socket_t tcp_connect(const char* operand) {
    tapcord_target t = tapcord_split_target(operand);
    addrinfo* list = nullptr;
    int rc = plat_getaddrinfo_stream(t.host, t.port, &list);
    if (rc != 0) {
        TC_ERR(TC_OP_TCP_CONNECT, "%s %s: %s\n", t.host, t.port, plat_gai_text(rc));
        return PLAT_INVALID_SOCKET;
    }
    plat_socket_t s = PLAT_INVALID_SOCKET;
    // Stops at the first address that connects; the list is freed whether or not any did.
    for (const addrinfo* ai = list; ai && s == PLAT_INVALID_SOCKET; ai = ai->ai_next) s = try_address(t, ai);
    plat_freeaddrinfo(list);
    if (s == PLAT_INVALID_SOCKET) TC_DBG(TC_OP_TCP_CONNECT, "%s:%s, %s\n", t.host, t.port, "no destination to connect to");
    return s;
}

int tapcord_set_nodelay(plat_socket_t s) {
    if (g_nodelay_done) return 0;
    if (set_flag(s, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY) != 0) {
        TC_ERR(TC_OP_SET_NODELAY, "setsockopt TCP_NODELAY\n");
        return -1;
    }
    g_nodelay_done = true;
    return 0;
}

int tapcord_set_keepalive(plat_socket_t s) {
    if (set_flag(s, PLAT_SOL_SOCKET, PLAT_SO_KEEPALIVE) != 0) {
        TC_ERR(TC_OP_SET_KEEPALIVE, "setsockopt SO_KEEPALIVE\n");
        return -1;
    }
    return 0;
}

int tapcord_set_reuseaddr(plat_socket_t s) { return set_flag(s, PLAT_SOL_SOCKET, PLAT_SO_REUSEADDR); }

long send_all(plat_socket_t s, const uint8_t* buf, size_t n, int64_t stop) {
    size_t done = 0;
    while (done < n) {
        size_t left = n - done;
        // plat_send takes an int length, so a larger buffer goes out in chunks of at most
        // INT32_MAX.
        int chunk = left > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(left);
        int r = plat_send(s, buf + done, chunk, 0);
        if (r > 0) {
            done += static_cast<size_t>(r);
            continue;
        }
        // A return of 0 or any error other than would-block ends the send with -1. The caller is
        // not told how many bytes already went out.
        if (r == 0 || plat_last_error() != WSAEWOULDBLOCK) return -1;
        plat_wait_item items[2] = {{s, PLAT_WAIT_WRITE, 0, 0}, {stop, PLAT_WAIT_READ, 0, 0}};
        if (plat_wait(items, stop >= 0 ? 2 : 1, -1) < 0) return -1;
        // A set stop descriptor is only seen here and is not consumed.
        if (stop >= 0 && items[1].got) return TAPCORD_SEND_STOPPED;
    }
    return static_cast<long>(n);
}

void tapcord_nodelay_forget() { g_nodelay_done = false; }
