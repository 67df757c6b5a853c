/*
 * Gives the platform's socket calls their Winsock-style names and behaviour: each wrapper calls
 * the matching plat_* function, logs the last-error code when the result is negative, and traces
 * the result at high debug levels without disturbing errno or the last error. A per-thread count
 * of open sockets rises on each successful socket or accept, falls on each successful close, and
 * can be shifted by socket_transfer_count. w32_select waits on the sockets together with the
 * signal word's wake event, so a pending signal of the default mask ends the wait with WSAEINTR;
 * plat_select then decides what is ready. The rest are small helpers: address parsing, strsep, and
 * connect or listen made non-blocking and non-inheritable first.
 */
#include "core/sockets.h"

#include "core/log.h"
#include "core/signal_word.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

struct sockets_state {
    // Sockets opened or accepted minus those closed on this thread, plus any deltas given to
    // socket_transfer_count.
    int open_count;
};
thread_local sockets_state t_sockets = {0};

unsigned long tid() { return plat_thread_id(); }

// A failed call leaves its Winsock error in the thread's last-error value,
// where callers look; errno keeps whatever the system put there.
void copy_error(const char* call, long s) {
    int code = plat_last_error();
    // The errno and last-error values are only logged, at debug levels above 9; neither is
    // changed.
    if (log_debug_level > 9) log_debug("[%lx] %s(%d) => errno: %d/%d", tid(), call, static_cast<int>(s), errno, code);
}

// Traces a call without disturbing either error value the caller will read.
void trace(const char* name, long s, long result) {
    if (log_debug_level <= 10) return;
    int saved_errno = errno, saved_last = plat_last_error();
    fprintf(stderr, "%s[%lx] (%ld) => %ld\r\n", name, tid(), s, result);
    if (log_debug_level > 15) log_debug("%s(%ld) => %ld", name, s, result);
    errno = saved_errno;
    plat_set_last_error(saved_last);
}

// Shared tail of the plain wrappers: a negative rc logs its error, every rc is traced, and rc
// comes back unchanged.
int finish(const char* call, const char* name, plat_socket_t s, int rc) {
    if (rc < 0) copy_error(call, static_cast<long>(s));
    trace(name, static_cast<long>(s), rc);
    return rc;
}

} // namespace

int socket_open_count() { return t_sockets.open_count; }

plat_socket_t w32_socket(int family, int type, int protocol) {
    plat_socket_t s = plat_socket(family, type, protocol);
    if (s < 0) {
        // On failure the protocol is logged where the other calls log a socket.
        copy_error("socket", protocol);
    } else {
        int n = ++t_sockets.open_count;
        if (log_debug_level > 5) {
            fprintf(stderr, "[%lx] SOCKET OPEN => %d #%d\r\n", tid(), static_cast<int>(s), n);
            log_debug("SOCKET OPEN => %d #%d", static_cast<int>(s), n);
        }
    }
    trace("w32_socket", static_cast<long>(s), 0);
    return s;
}

namespace {

// An accept's result, counted and traced as every accept is.
plat_socket_t accepted(plat_socket_t s, plat_socket_t n, const char* name) {
    if (n < 0) {
        copy_error("accept", static_cast<long>(s));
    } else {
        int c = ++t_sockets.open_count;
        if (log_debug_level > 5)
            fprintf(stderr, "[%lx] SOCKET ACCEPT(%d) => %d #%d\r\n", tid(), static_cast<int>(s), static_cast<int>(n), c);
    }
    trace(name, static_cast<long>(s), static_cast<long>(n));
    return n;
}

}  // namespace

plat_socket_t w32_accept_mode(plat_socket_t s, sockaddr* addr, int* addrlen, bool non_blocking) {
    return accepted(s, plat_accept_mode(s, addr, addrlen, non_blocking), "w32_accept");
}

plat_socket_t w32_accept(plat_socket_t s, sockaddr* addr, int* addrlen) {
    return accepted(s, plat_accept(s, addr, addrlen), "w32_accept");
}

// The count drops only when the close succeeds, so a failed close keeps the socket counted.
int w32_closesocket(plat_socket_t s) {
    int rc = plat_closesocket(s);
    if (rc < 0) {
        copy_error("closesocket", static_cast<long>(s));
    } else {
        int c = --t_sockets.open_count;
        if (log_debug_level > 5) {
            fprintf(stderr, "[%lx] SOCKET CLOSE(%d) #%d\r\n", tid(), static_cast<int>(s), c);
            log_debug("SOCKET CLOSE(%d) #%d", static_cast<int>(s), c);
        }
    }
    trace("w32_closesocket", static_cast<long>(s), rc);
    return rc;
}

int w32_bind(plat_socket_t s, const sockaddr* addr, int addrlen) {
    return finish("bind", "w32_bind", s, plat_bind(s, addr, addrlen));
}
int w32_connect(plat_socket_t s, const sockaddr* addr, int addrlen) {
    return finish("connect", "w32_connect", s, plat_connect(s, addr, addrlen));
}
int w32_listen(plat_socket_t s, int backlog) {
    return finish("listen", "w32_listen", s, plat_listen(s, backlog));
}
int w32_getpeername(plat_socket_t s, sockaddr* addr, int* addrlen) {
    return finish("getpeername", "w32_getpeername", s, plat_getpeername(s, addr, addrlen));
}
int w32_getsockname(plat_socket_t s, sockaddr* addr, int* addrlen) {
    return finish("getsockname", "w32_getsockname", s, plat_getsockname(s, addr, addrlen));
}
int w32_getsockopt(plat_socket_t s, int level, int name, void* value, int* len) {
    return finish("getsockopt", "w32_getsockopt", s, plat_getsockopt(s, level, name, value, len));
}
int w32_setsockopt(plat_socket_t s, int level, int name, const void* value, int len) {
    return finish("setsockopt", "w32_setsockopt", s, plat_setsockopt(s, level, name, value, len));
}
int w32_send(plat_socket_t s, const void* buf, int len, int flags) {
    return finish("send", "w32_send", s, plat_send(s, buf, len, flags));
}
int w32_recv(plat_socket_t s, void* buf, int len, int flags) {
    return finish("recv", "w32_recv", s, plat_recv(s, buf, len, flags));
}

int w32_recvfrom(plat_socket_t s, void* buf, int len, int flags, sockaddr* from, int* fromlen) {
    // Kept because plat_recvfrom may rewrite *fromlen; restoring it gives getpeername the caller's
    // full buffer, e.g. 16 given, 0 returned, 16 restored.
    int given = fromlen ? *fromlen : 0;
    int rc = plat_recvfrom(s, buf, len, flags, from, fromlen);
    if (rc < 0) {
        copy_error("recvfrom", static_cast<long>(s));
    } else if (from && fromlen && given > 0 && *fromlen == 0) {
        // Linux names no sender on a connected stream; the peer is the sender.
        *fromlen = given;
        w32_getpeername(s, from, fromlen);
    }
    trace("w32_recvfrom", static_cast<long>(s), rc);
    return rc;
}

int w32_ioctlsocket(plat_socket_t s, long cmd, unsigned long* arg) {
    return finish("ioctlsocket", "w32_ioctlsocket", s, plat_ioctlsocket(s, cmd, arg));
}
int w32_ioctl(plat_socket_t s, unsigned long request, void* arg) {
    return finish("ioctl", "w32_ioctl", s, plat_ioctl(s, request, arg));
}
int w32_sendto(plat_socket_t s, const void* buf, int len, int flags, const sockaddr* to, int tolen) {
    return finish("sendto", "w32_sendto", s, plat_sendto(s, buf, len, flags, to, tolen));
}
int w32_shutdown(plat_socket_t s, int how) {
    return finish("shutdown", "w32_shutdown", s, plat_shutdown(s, how));
}
int w32_open(const char* path, int flags, unsigned mode) {
    // Windows keeps only its read and write permission bits for a new file.
    if (flags & O_CREAT) mode &= 0666;
    return plat_open(path, flags, mode);
}

int w32_creat(const char* path, unsigned mode) { return w32_open(path, O_WRONLY | O_CREAT | O_TRUNC, mode); }

int w32_gethostname(char* name, int len) {
    int rc = plat_gethostname(name, len);
    if (rc < 0) copy_error("gethostname", 0);
    return rc;
}

hostent* w32_gethostbyname(const char* name) {
    hostent* h = plat_gethostbyname(name);
    if (!h) copy_error("gethostbyname", 0);
    return h;
}

hostent* w32_gethostbyaddr(const void* addr, int len, int family) {
    hostent* h = plat_gethostbyaddr(addr, len, family);
    if (!h) copy_error("gethostbyaddr", 0);
    return h;
}

namespace {

// Waits on the sockets of the sets and the signal word's wake event until a
// socket is ready in select's terms, a signal of the default mask is pending
// (-1, last error 10004), or `ms` pass (0, the sets emptied).
int select_until(plat_fd_set* sets[3], int64_t ms) {
    // Indexed like sets: read, write, except.
    static const uint16_t want[3] = {PLAT_WAIT_READ, PLAT_WAIT_WRITE, PLAT_WAIT_EXCEPT};
    std::vector<plat_wait_item> items;
    unsigned counts[3] = {0, 0, 0};
    for (int i = 0; i < 3; i++) {
        if (!sets[i]) continue;
        // Saved because plat_select rewrites the sets to what is ready and a zero result leaves
        // them empty; the counts are put back before waiting again.
        counts[i] = sets[i]->count < PLAT_FD_SETSIZE ? sets[i]->count : PLAT_FD_SETSIZE;
        for (unsigned j = 0; j < counts[i]; j++) items.push_back(plat_wait_item{sets[i]->array[j], want[i], 0, 0});
    }
    const size_t nsockets = items.size();
    const plat_handle wake = ios_signal_wake_event();
    // Appended after the sockets, so the first nsockets items are sockets only.
    if (wake >= 0) items.push_back(plat_wait_item{wake, 0, 0, 0});
    const uint64_t deadline = plat_tick_ms() + static_cast<uint64_t>(ms);
    for (;;) {
        // Checked before every wait, so a signal raised before the call or during the wait both
        // end it.
        if (ios_signal_pending(0)) {
            plat_set_last_error(WSAEINTR);
            return -1;
        }
        const uint64_t now = plat_tick_ms();
        if (now >= deadline) break;
        int n = plat_wait(items.data(), items.size(), static_cast<int64_t>(deadline - now));
        if (n < 0) {
            copy_error("select", 0);
            return -1;
        }
        bool socket_ready = false;
        for (size_t i = 0; i < nsockets; i++) socket_ready = socket_ready || items[i].got;
        // A wake by the wake event alone loops back, where the pending check returns -1.
        if (!socket_ready) continue;
        // The wait only sleeps; select itself says what is ready, in its terms.
        timeval none{};
        int rc = plat_select(static_cast<int>(nsockets), sets[0], sets[1], sets[2], &none);
        if (rc < 0) copy_error("select", 0);
        // Both a ready count and an error are returned; only zero, nothing ready after all, waits
        // again.
        if (rc != 0) return rc;
        for (int i = 0; i < 3; i++)
            if (sets[i]) sets[i]->count = counts[i];
    }
    // At the deadline the sets are emptied, as select reports nothing ready.
    for (int i = 0; i < 3; i++)
        if (sets[i] && nsockets > 0) sets[i]->count = 0;
    return 0;
}

} // namespace

int w32_select(int count, plat_fd_set* readfds, plat_fd_set* writefds, plat_fd_set* exceptfds, timeval* timeout) {
    if (log_debug_level > 12)
        log_debug("select(%d, %s, %s, %s, %ld.%ld)", count, readfds ? "r" : "-", writefds ? "w" : "-",
                  exceptfds ? "x" : "-", timeout ? static_cast<long>(timeout->tv_sec) : 0L,
                  timeout ? static_cast<long>(timeout->tv_usec) : 0L);
    int rc = 0;
    // A null timeout or one under a millisecond goes straight to plat_select, without the wake
    // event; a count below 1 then returns 0 at once, even with a null timeout.
    if (!timeout || (timeout->tv_sec == 0 && timeout->tv_usec < 1000)) {
        if (count < 1) return 0;
        rc = plat_select(count, readfds, writefds, exceptfds, timeout);
        if (rc < 0) copy_error("select", 0);
        trace("w32_select", count, rc);
        // Under a millisecond given, none is left.
        if (timeout) *timeout = timeval{};
        return rc;
    }
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0) {
        plat_set_last_error(WSAEINVAL);
        copy_error("select", 0);
        return -1;
    }
    const uint64_t start = plat_tick_ms();
    // Whole seconds carried in tv_usec are counted: tv_sec 2 and tv_usec 1500000 give (2 + 1) *
    // 1000 + 500 = 3500 ms.
    const int64_t given_ms = (timeout->tv_sec + timeout->tv_usec / 1000000) * 1000 + timeout->tv_usec % 1000000 / 1000;
    // Without a count the sockets are left out: the call only sleeps.
    plat_fd_set* sets[3] = {nullptr, nullptr, nullptr};
    if (count > 0) {
        sets[0] = readfds;
        sets[1] = writefds;
        sets[2] = exceptfds;
    }
    rc = select_until(sets, given_ms);
    trace("w32_select", count, rc);
    // The time left is written back into timeout: 3500 ms given and 1200 spent leave tv_sec 2,
    // tv_usec 300000.
    int64_t left = given_ms - static_cast<int64_t>(plat_tick_ms() - start);
    if (left < 0) left = 0;
    timeout->tv_sec = static_cast<time_t>(left / 1000);
    timeout->tv_usec = static_cast<suseconds_t>((left % 1000) * 1000);
    return rc;
}

int socket_set_mode(plat_socket_t s, int kind, int value) {
    // Only two requests act: kind 1 with 4096 sets non-blocking mode and with 0 clears it; kind 2
    // with 2 makes the socket non-inheritable. Others are ignored, and 0 is returned in every
    // case.
    if (kind == 1 && (value == 4096 || value == 0)) {
        // No network-event selection exists to cancel here: waits are polls.
        unsigned long nb = value == 4096 ? 1 : 0;
        w32_ioctlsocket(s, PLAT_FIONBIO, &nb);
    } else if (kind == 2 && value == 2) {
        if (plat_socket_set_inherit(s, false) < 0) copy_error("setinherit", static_cast<long>(s));
    }
    return 0;
}

void socket_transfer_count(plat_socket_t s, int delta) {
    // delta may be negative, taking sockets out of this thread's count.
    int n = t_sockets.open_count += delta;
    if (log_debug_level >= 6) {
        fprintf(stderr, "[%lx] SOCKET TRANSFER(%d) %d #%d\r\n", tid(), static_cast<int>(s), delta, n);
        log_debug("SOCKET TRANSFER(%d) %d #%d", static_cast<int>(s), delta, n);
    }
}

int w32_inet_aton(const char* text, uint32_t* out) {
    in_addr a{};
    if (!text || !out || !plat_inet_aton(text, &a) || a.s_addr == 0xffffffffu) return 0;
    *out = a.s_addr;
    return 1;
}

char* w32_strsep(char** text, const char* delim) {
    if (!text || !*text) return nullptr;
    char* tok = *text;
    // Splits at the first delimiter only; with none left, *text becomes null and the next call
    // returns null.
    char* hit = delim ? strpbrk(tok, delim) : nullptr;
    if (hit) {
        *hit = 0;
        *text = hit + 1;
    } else {
        *text = nullptr;
    }
    return tok;
}

int sockaddr_parse(const char* text, sockaddr_in* out) {
    if (!out) return -1;
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    // Preset to the all-ones address and port 0, which is what a failed parse leaves behind.
    out->sin_addr.s_addr = 0xffffffffu;
    if (!text) return -1;
    char host[256];
    const char* colon = strrchr(text, ':');
    size_t hl = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (hl == 0 || hl >= sizeof host) return -1;
    std::memcpy(host, text, hl);
    host[hl] = 0;
    if (colon) {
        char* end = nullptr;
        errno = 0;
        unsigned long port = strtoul(colon + 1, &end, 10);
        // An empty port, trailing characters, or a value over 65535 are refused.
        if (end == colon + 1 || *end || port > 65535 || errno) return -1;
        out->sin_port = htons(static_cast<uint16_t>(port));
    }
    uint32_t a;
    // A dotted address is tried first; otherwise the name is looked up and its first address
    // taken.
    if (w32_inet_aton(host, &a)) {
        out->sin_addr.s_addr = a;
        return 0;
    }
    hostent* h = w32_gethostbyname(host);
    if (!h || !h->h_addr_list[0]) return -1;
    std::memcpy(&out->sin_addr, h->h_addr_list[0], 4);
    return 0;
}

int ios_connect(plat_socket_t s, const sockaddr* addr, int len) {
    // Non-blocking mode is set before connecting, so the connect returns at once with a
    // would-block or in-progress error, which ios_would_block accepts; the mode calls' results are
    // ignored.
    socket_set_mode(s, 1, 4096);
    socket_set_mode(s, 2, 2);
    return w32_connect(s, addr, len);
}

int ios_listen(plat_socket_t s, int backlog) {
    socket_set_mode(s, 1, 4096);
    socket_set_mode(s, 2, 2);
    return w32_listen(s, backlog);
}

// True for a send or receive that would block and for a connect still in progress.
bool ios_would_block() {
    int err = plat_last_error();
    return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS;
}
