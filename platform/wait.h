// Waitable objects and the one wait over sockets and handles.
//
// A handle is a flat 64-bit value (no allocation behind it): the kind in the
// high word, the descriptor in the low one. Events are eventfds (manual reset:
// signalled until reset; auto reset: a wait that sees it signalled resets it),
// waitable timers are timerfds (a wait that sees one fire consumes the firing).
// Message endpoints (platform/endpoint.h) are handles too, signalled while
// they hold messages. Everything is close-on-exec.
#pragma once
#include <cstddef>
#include <cstdint>

using plat_handle = int64_t;
constexpr plat_handle PLAT_INVALID_HANDLE = -1;

plat_handle plat_event_create(bool manual_reset, bool initially_set);
bool plat_event_set(plat_handle ev);
bool plat_event_reset(plat_handle ev);

// A synchronisation timer: fires after due_us microseconds and then every
// period_ms milliseconds (0: once).
plat_handle plat_timer_create();
bool plat_timer_set(plat_handle t, uint64_t due_us, uint32_t period_ms);
bool plat_timer_cancel(plat_handle t);

void plat_handle_close(plat_handle h);
bool plat_is_handle(int64_t object);

// One entry of a wait: a socket (plat_socket_t) with the readiness it wants, or
// a handle (want is ignored). After the wait, got holds what is ready.
enum : uint16_t {
    PLAT_WAIT_READ = 1,
    PLAT_WAIT_WRITE = 2,
    PLAT_WAIT_EXCEPT = 4,
    PLAT_WAIT_SIGNALLED = 8,
};
struct plat_wait_item {
    int64_t object;
    uint16_t want;
    uint16_t got;
    uint32_t fired; // timers: firings consumed by this wait
};

// Waits until an entry is ready or timeout_ms passes (negative: no limit).
// Returns the number of entries with something in got, 0 on time-out, -1 on
// error (plat_last_error). Signalled auto-reset events and fired timers are
// consumed. The same socket may appear in several entries.
int plat_wait(plat_wait_item* items, size_t count, int64_t timeout_ms);
// Waits for one handle: 0 signalled, 1 time-out, -1 error.
int plat_wait_one(plat_handle h, int64_t timeout_ms);

// A lasting wait set (epoll): entries stay registered from one wait to the
// next, so a wait costs in proportion to what is ready rather than to what is
// registered. An entry is a socket with the readiness it wants, or a handle,
// with the caller's 64-bit token; a descriptor takes part once per set. As in
// plat_wait, a hang-up is reported as what the socket wants, and signalled
// auto-reset events and fired timers are consumed by the wait that reports
// them. A set belongs to one thread.
struct plat_poller;
plat_poller* plat_poller_create();
void plat_poller_destroy(plat_poller* p);
// Adds the object or changes its entry; a socket must want something (remove
// it instead). false with the last error set when the system refuses it.
bool plat_poller_set(plat_poller* p, int64_t object, uint16_t want, uint64_t token);
// Removes the object's entry when it still carries token: a descriptor number
// that was closed and taken by a new owner keeps the new owner's entry.
void plat_poller_remove(plat_poller* p, int64_t object, uint64_t token);
// The token of the object's entry, when the set holds one.
bool plat_poller_token(const plat_poller* p, int64_t object, uint64_t* token);
struct plat_poll_event {
    uint64_t token;
    uint16_t got;
    uint32_t fired; // timers: firings consumed by this wait
};
// Waits until an entry is ready or timeout_ms passes (negative: no limit) and
// fills at most max events. Returns their number, 0 on time-out, -1 on error
// (plat_last_error).
int plat_poller_wait(plat_poller* p, plat_poll_event* out, int max, int64_t timeout_ms);
