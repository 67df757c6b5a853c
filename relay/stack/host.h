// What the user-mode stack needs from the program that hosts it: a clock,
// stream sockets towards 127.0.0.1 and real destinations, manual-reset
// events, and one wait over sockets, events and the TAP device together.
//
// The stack never talks to the operating system itself. By default it uses
// the program's socket layer, platform events and the platform wait; tests
// install another table (stack_set_host) before stack_start, which is how
// timers run on a clock the test controls.
//
// Handles are plain integers (-1 = none). Socket errors are the Winsock-style
// numbers of platform/errors.h (10035 would block, 10061 refused, ...).
#pragma once
#include <cstddef>
#include <cstdint>

using stack_handle = int64_t;
constexpr stack_handle STACK_NO_HANDLE = -1;

enum : unsigned { STACK_WANT_READ = 1, STACK_WANT_WRITE = 2, STACK_WANT_EXCEPT = 4 };

// One entry of a wait: what to wait for, and after the wait what happened.
// An event is waited for with STACK_WANT_READ and reports it when set.
// Errors and hang-ups on a socket report both read and write.
struct stack_wait_entry {
    stack_handle handle;
    unsigned want;
    unsigned got;
};

enum stack_sockopt { STACK_OPT_REUSEADDR, STACK_OPT_NODELAY, STACK_OPT_SNDBUF, STACK_OPT_RCVBUF };

struct stack_host_ops {
    uint64_t (*now_ms)();  // monotonic milliseconds

    // Non-blocking, close-on-exec IPv4 stream socket; -1 with *err.
    stack_handle (*tcp_socket)(int* err);
    int (*set_option)(stack_handle s, stack_sockopt opt, int value);
    // Addresses and ports in network byte order. 0, or -1 with *err
    // (a connect that has begun reports 10035 or 10036).
    int (*connect)(stack_handle s, uint32_t addr, uint16_t port, int* err);
    int (*bind_listen)(stack_handle s, uint32_t addr, uint16_t port, int backlog, int* err);
    stack_handle (*accept)(stack_handle s, int* err);  // non-blocking result
    // Bytes moved, 0 for end of file (recv), or -1 with *err.
    long (*recv)(stack_handle s, void* buf, size_t n, int* err);
    long (*send)(stack_handle s, const void* buf, size_t n, int* err);
    void (*shutdown_send)(stack_handle s);
    void (*close)(stack_handle s);
    int (*pending_error)(stack_handle s);  // SO_ERROR as a Winsock number, 0 = connected
    int (*local_name)(stack_handle s, uint32_t* addr, uint16_t* port);  // 0 or -1
    int (*peer_name)(stack_handle s, uint32_t* addr, uint16_t* port);

    // Manual-reset events.
    stack_handle (*event_new)();
    void (*event_set)(stack_handle e);
    void (*event_reset)(stack_handle e);
    bool (*event_is_set)(stack_handle e);
    void (*event_close)(stack_handle e);

    // Waits until an entry is ready or timeout_ms (-1 = forever) passes; fills
    // `got`. Number of ready entries, 0 on time-out, -1 on error.
    int (*wait)(stack_wait_entry* set, int n, int timeout_ms);

    // As recv, into two buffers in turn with one call; may be left out.
    long (*recv2)(stack_handle s, void* buf1, size_t n1, void* buf2, size_t n2, int* err);
};

void stack_set_host(const stack_host_ops* ops);  // nullptr: back to the default
const stack_host_ops& stack_host();
