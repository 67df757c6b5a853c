// The stack's host operations on the program's own layers: the logged socket
// layer for host sockets, platform events and the platform wait. This is the
// host the stack uses unless a test installs another.
#include <cstring>

#include "core/sockets.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/net.h"
#include "platform/wait.h"
#include "relay/stack/stack_impl.h"

namespace {
// Both values are already in network byte order and are stored as they are; the struct is zeroed
// first so its unused fields are clear.
sockaddr_in endpoint(uint32_t addr, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = port;
    sa.sin_addr.s_addr = addr;
    return sa;
}

stack_handle c_socket(int* err) {
    plat_socket_t s = w32_socket(AF_INET, SOCK_STREAM, 0);
    if (s == PLAT_INVALID_SOCKET) {
        *err = plat_last_error();
        return STACK_NO_HANDLE;
    }
    // Accepted sockets get the same mode call in c_accept, so created and accepted sockets come
    // out alike.
    socket_set_mode(s, 1, 4096);
    return s;
}

int c_option(stack_handle s, stack_sockopt opt, int value) {
    // Starts from the socket-level reuse-address option, so STACK_OPT_REUSEADDR only has to break;
    // the other cases replace the name, and only NODELAY also changes the level.
    int level = PLAT_SOL_SOCKET, name = PLAT_SO_REUSEADDR;
    switch (opt) {
    case STACK_OPT_REUSEADDR: break;
    case STACK_OPT_NODELAY:
        level = PLAT_IPPROTO_TCP;
        name = PLAT_TCP_NODELAY;
        break;
    case STACK_OPT_SNDBUF: name = PLAT_SO_SNDBUF; break;
    case STACK_OPT_RCVBUF: name = PLAT_SO_RCVBUF; break;
    }
    return w32_setsockopt(s, level, name, &value, sizeof value);
}

int c_connect(stack_handle s, uint32_t addr, uint16_t port, int* err) {
    sockaddr_in sa = endpoint(addr, port);
    if (w32_connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return 0;
    *err = plat_last_error();
    return -1;
}

int c_listen(stack_handle s, uint32_t addr, uint16_t port, int backlog, int* err) {
    sockaddr_in sa = endpoint(addr, port);
    // Bind and listen share one error path: if bind fails, listen is never called, and *err holds
    // the error of whichever call failed.
    if (w32_bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && w32_listen(s, backlog) == 0) return 0;
    *err = plat_last_error();
    return -1;
}

stack_handle c_accept(stack_handle s, int* err) {
    plat_socket_t a = w32_accept(s, nullptr, nullptr);
    if (a == PLAT_INVALID_SOCKET) {
        *err = plat_last_error();
        return STACK_NO_HANDLE;
    }
    socket_set_mode(a, 1, 4096);
    return a;
}

long c_recv(stack_handle s, void* buf, size_t n, int* err) {
    // The platform call takes an int length, so a request above 0x7FFFFFFF bytes is cut to that
    // size and comes back as a short count; send does the same.
    int r = w32_recv(s, buf, static_cast<int>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), 0);
    if (r < 0) *err = plat_last_error();
    return r;
}

long c_recv2(stack_handle s, void* buf1, size_t n1, void* buf2, size_t n2, int* err) {
    long r = plat_recv2(s, buf1, n1, buf2, n2);
    if (r < 0) *err = plat_last_error();
    return r;
}

long c_send(stack_handle s, const void* buf, size_t n, int* err) {
    int r = w32_send(s, buf, static_cast<int>(n > 0x7FFFFFFF ? 0x7FFFFFFF : n), 0);
    if (r < 0) *err = plat_last_error();
    return r;
}

// Argument 1 shuts down only the sending direction, which is what shutdown_send asks for;
// receiving stays open.
void c_shutdown(stack_handle s) { w32_shutdown(s, 1); }
void c_close(stack_handle s) { w32_closesocket(s); }

int c_pending(stack_handle s) {
    int e = 0, len = sizeof e;
    // If the query itself fails, that error is returned in place of SO_ERROR, so 0 means both that
    // the query worked and that no error is pending.
    if (w32_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &e, &len) != 0) return plat_last_error();
    return e;
}

int c_name(stack_handle s, uint32_t* addr, uint16_t* port, bool peer) {
    sockaddr_in sa{};
    int len = sizeof sa;
    int r = peer ? w32_getpeername(s, reinterpret_cast<sockaddr*>(&sa), &len)
                 : w32_getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
    // On failure or a non-IPv4 address, *addr and *port are left untouched; on success both stay
    // in network byte order.
    if (r != 0 || sa.sin_family != AF_INET) return -1;
    *addr = sa.sin_addr.s_addr;
    *port = sa.sin_port;
    return 0;
}
int c_local(stack_handle s, uint32_t* a, uint16_t* p) { return c_name(s, a, p, false); }
int c_peer(stack_handle s, uint32_t* a, uint16_t* p) { return c_name(s, a, p, true); }

stack_handle c_event_new() { return plat_event_create(true, false); }
void c_event_set(stack_handle e) { plat_event_set(e); }
void c_event_reset(stack_handle e) { plat_event_reset(e); }
// Polls with a zero timeout, and a result of 0 means signalled; waiting does not reset a
// manual-reset event, so a check does not consume the signal.
bool c_event_is_set(stack_handle e) { return plat_wait_one(e, 0) == 0; }
void c_event_close(stack_handle e) { plat_handle_close(e); }

int c_wait(stack_wait_entry* set, int n, int timeout_ms) {
    // One buffer per thread, reused so a wait allocates only when n is larger than any earlier n.
    static thread_local std::vector<plat_wait_item> items;
    items.resize(static_cast<size_t>(n));
    for (int i = 0; i < n; i++) {
        uint16_t want = 0;
        if (set[i].want & STACK_WANT_READ) want |= PLAT_WAIT_READ;
        if (set[i].want & STACK_WANT_WRITE) want |= PLAT_WAIT_WRITE;
        if (set[i].want & STACK_WANT_EXCEPT) want |= PLAT_WAIT_EXCEPT;
        items[static_cast<size_t>(i)] = {set[i].handle, want, 0, 0};
        // got is cleared before waiting, so on a time-out or an error every entry reports nothing.
        set[i].got = 0;
    }
    int r = plat_wait(items.data(), static_cast<size_t>(n), timeout_ms);
    if (r <= 0) return r;
    for (int i = 0; i < n; i++) {
        uint16_t got = items[static_cast<size_t>(i)].got;
        unsigned g = 0;
        // A signalled event is reported as READ, as the host contract requires for events.
        if (got & (PLAT_WAIT_READ | PLAT_WAIT_SIGNALLED)) g |= STACK_WANT_READ;
        if (got & PLAT_WAIT_WRITE) g |= STACK_WANT_WRITE;
        if (got & PLAT_WAIT_EXCEPT) g |= STACK_WANT_EXCEPT;
        set[i].got = g;
    }
    return r;
}
}  // namespace

// The initializer is positional, so its order must match the fields of stack_host_ops from now_ms
// to recv2; extern gives this namespace-scope const external linkage.
extern const stack_host_ops stack_core_host = {
    plat_tick_ms, c_socket, c_option, c_connect, c_listen, c_accept, c_recv, c_send, c_shutdown, c_close,
    c_pending, c_local, c_peer, c_event_new, c_event_set, c_event_reset, c_event_is_set, c_event_close, c_wait,
    c_recv2,
};
