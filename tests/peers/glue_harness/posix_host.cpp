/*
 * Fills the stack's host operations table for Linux. Sockets are IPv4 TCP file descriptors opened
 * non-blocking, events are eventfds, and waiting is one poll() over a caller-built set. A
 * stack_handle is the descriptor number itself, cast back on each call. Failures are returned as
 * -1 or a negative count, with the reason mapped by plat_error_from_errno into *err. Addresses and
 * ports travel in network order and are copied into sockaddr_in without swapping.
 */
#include "posix_host.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "platform/clock.h"
#include "platform/errors.h"

namespace {
// No byte-order conversion is done here; callers pass addr and port already in network order.
sockaddr_in endpoint(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    return sa;
}

stack_handle p_socket(int* err) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) *err = plat_error_from_errno(errno);
    return s;
}

int p_option(stack_handle s, stack_sockopt opt, int value) {
    // Defaults to SO_REUSEADDR, which STACK_OPT_REUSEADDR keeps. Each option is set as an int
    // value.
    int level = SOL_SOCKET, name = SO_REUSEADDR;
    switch (opt) {
    case STACK_OPT_REUSEADDR: break;
    case STACK_OPT_NODELAY: level = IPPROTO_TCP; name = TCP_NODELAY; break;
    case STACK_OPT_SNDBUF: name = SO_SNDBUF; break;
    case STACK_OPT_RCVBUF: name = SO_RCVBUF; break;
    }
    return ::setsockopt(static_cast<int>(s), level, name, &value, sizeof value);
}

int p_connect(stack_handle s, uint32_t addr, uint16_t port, int* err) {
    sockaddr_in sa = endpoint(addr, port);
    // On a non-blocking socket, connect usually fails with EINPROGRESS, which is reported through
    // *err. Completion is then seen as writability and checked with p_pending.
    if (::connect(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    *err = plat_error_from_errno(errno);
    return -1;
}

int p_listen(stack_handle s, uint32_t addr, uint16_t port, int backlog, int* err) {
    sockaddr_in sa = endpoint(addr, port);
    if (::bind(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        ::listen(static_cast<int>(s), backlog) == 0)
        return 0;
    *err = plat_error_from_errno(errno);
    return -1;
}

stack_handle p_accept(stack_handle s, int* err) {
    int a = ::accept4(static_cast<int>(s), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (a < 0) *err = plat_error_from_errno(errno);
    return a;
}

long p_recv(stack_handle s, void* buf, size_t n, int* err) {
    ssize_t r;
    // Retried on EINTR. A return of 0 means end of stream, and *err is set only for negative
    // results.
    do r = ::recv(static_cast<int>(s), buf, n, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0) *err = plat_error_from_errno(errno);
    return r;
}

long p_send(stack_handle s, const void* buf, size_t n, int* err) {
    ssize_t r;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error rather than a SIGPIPE.
    do r = ::send(static_cast<int>(s), buf, n, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    if (r < 0) *err = plat_error_from_errno(errno);
    return r;
}

// Half-close: sends FIN while reading remains possible.
void p_shutdown(stack_handle s) { ::shutdown(static_cast<int>(s), SHUT_WR); }
void p_close(stack_handle s) { ::close(static_cast<int>(s)); }

int p_pending(stack_handle s) {
    int e = 0;
    socklen_t len = sizeof e;
    // SO_ERROR returns and clears the socket's pending error; e stays 0 when there is none. If
    // getsockopt itself fails, its errno is reported instead.
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &e, &len) < 0) e = errno;
    return plat_error_from_errno(e);
}

int name_of(stack_handle s, uint32_t* addr, uint16_t* port, bool peer) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    int r = peer ? ::getpeername(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len)
                 : ::getsockname(static_cast<int>(s), reinterpret_cast<sockaddr*>(&sa), &len);
    // Non-IPv4 names are rejected, since the stack only handles 32-bit addresses.
    if (r < 0 || sa.sin_family != AF_INET) return -1;
    *addr = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}
int p_local(stack_handle s, uint32_t* a, uint16_t* p) { return name_of(s, a, p, false); }
int p_peer(stack_handle s, uint32_t* a, uint16_t* p) { return name_of(s, a, p, true); }

stack_handle p_event_new() { return ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }
void p_event_set(stack_handle e) {
    uint64_t one = 1;
    // Adds 1 to the eventfd counter, which makes it readable.
    while (::write(static_cast<int>(e), &one, sizeof one) < 0 && errno == EINTR) {}
}
void p_event_reset(stack_handle e) {
    uint64_t v;
    // Reads until the non-blocking read fails, which leaves the counter at zero.
    while (::read(static_cast<int>(e), &v, sizeof v) > 0) {}
}
bool p_event_is_set(stack_handle e) {
    pollfd p{static_cast<int>(e), POLLIN, 0};
    // Checks readability without waiting, using a timeout of 0.
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}
void p_event_close(stack_handle e) { ::close(static_cast<int>(e)); }

int p_wait(stack_wait_entry* set, int n, int timeout_ms) {
    // Reused per thread so that each wait does not allocate.
    static thread_local std::vector<pollfd> fds;
    fds.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        short ev = 0;
        if (set[i].want & STACK_WANT_READ) ev |= POLLIN;
        if (set[i].want & STACK_WANT_WRITE) ev |= POLLOUT;
        if (set[i].want & STACK_WANT_EXCEPT) ev |= POLLPRI;
        fds[static_cast<size_t>(i)] = {static_cast<int>(set[i].handle), ev, 0};
        // Cleared up front so that a time-out or EINTR leaves every entry at 0.
        set[i].got = 0;
    }
    int r = ::poll(fds.data(), static_cast<nfds_t>(n), timeout_ms);
    // Both a time-out and an interrupted poll are reported as 0; only other errors give -1.
    if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
    for (int i = 0; i < n; i++) {
        short re = fds[static_cast<size_t>(i)].revents;
        unsigned got = 0;
        if (re & POLLIN) got |= STACK_WANT_READ;
        if (re & POLLOUT) got |= STACK_WANT_WRITE;
        if (re & POLLPRI) got |= STACK_WANT_EXCEPT;
        // End of file and errors must surface through a read or a write.
        if (re & (POLLERR | POLLHUP | POLLNVAL)) got |= STACK_WANT_READ | STACK_WANT_WRITE;
        // The result is masked by what was asked for, and an entry with want 0 gets everything.
        // Example: want READ with revents POLLHUP gives READ|WRITE, masked to READ.
        set[i].got = got & (set[i].want ? set[i].want : got);
    }
    return r;
}
}  // namespace

// A positional initializer, so the order must match the field order of stack_host_ops.
const stack_host_ops posix_host_ops = {
    plat_tick_ms, p_socket, p_option, p_connect, p_listen, p_accept, p_recv, p_send, p_shutdown, p_close,
    p_pending, p_local, p_peer, p_event_new, p_event_set, p_event_reset, p_event_is_set, p_event_close, p_wait,
};
