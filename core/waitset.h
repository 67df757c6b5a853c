// One pass's wait set (ios_waitset, on the caller's stack) and the small
// pieces the event loop's modules share: the lazily created lock, an intrusive
// list, the per-thread trace flag.
//
// A pass clears a wait set, adds what it waits for besides the thread's
// records (sockets by kind, handles, the thread's message endpoint), lets
// ios_collect (core/loop.h) bring the records' interest into the thread's
// lasting set, waits once with ios_wait and asks the set what is ready. The
// records are not listed in the set one by one: they stay registered in the
// thread's lasting set (an epoll set, what an event selection is on this
// system), so a pass costs in proportion to what is ready. A socket that
// belongs to one of the thread's records is waited for through its record.
//
// Limits: 256 sockets per kind ("No space for socket in FD_SET") and 64
// handles ("No space for handle in wait set"); what does not fit is not added.
#pragma once
#include "platform/net.h"
#include "platform/wait.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <sys/time.h>

struct ios_sock;

constexpr int IOS_MAX_SOCKETS = 256;
constexpr int IOS_MAX_HANDLES = 64;
// The log level of the wait set's traces (debug).
constexpr int IOS_TRACE_LEVEL = 7;
constexpr int IOS_MAX_READY = 256; // records and lingering sockets taken from one wait

enum : int { IOS_KIND_READ = 0, IOS_KIND_WRITE = 1, IOS_KIND_EXCEPT = 2, IOS_KINDS = 3 };

struct ios_waitset {
    struct socket_set {
        int count;
        plat_socket_t sockets[IOS_MAX_SOCKETS];
        uint64_t ready[IOS_MAX_SOCKETS / 64]; // by position in sockets
    };
    struct ready_record {
        ios_sock* rec;
        uint64_t order;
        uint32_t index;
        uint16_t got;
    };
    socket_set sets[IOS_KINDS];
    plat_handle handles[IOS_MAX_HANDLES];
    int nhandles;
    uint64_t signalled; // bit i: handles[i] was signalled
    int ipc_index;      // the thread's endpoint among the handles, -1 none
    plat_socket_t highest;
    // Filled by ios_wait from the thread's lasting set, served by ios_dispatch.
    ready_record records[IOS_MAX_READY];
    int nrecords;
    void* linger[IOS_MAX_READY];
    int nlinger;
};

void ios_waitset_clear(ios_waitset* ws);
void ios_waitset_add(ios_waitset* ws, plat_socket_t s, int kind);
void ios_waitset_add_read(ios_waitset* ws, plat_socket_t s);
void ios_waitset_add_write(ios_waitset* ws, plat_socket_t s);
void ios_waitset_add_except(ios_waitset* ws, plat_socket_t s);
// The handle's index in the set, or -1 when the set is full.
int ios_waitset_add_handle(ios_waitset* ws, plat_handle h);
// Adds the thread's message endpoint (core/ipc.h); -1 when it is not open.
int ios_waitset_add_ipc(ios_waitset* ws);
// 1 when the last ios_wait found the socket ready for the kind (a socket of
// the thread's records: its record was found so), else 0.
int ios_waitset_ready(const ios_waitset* ws, plat_socket_t s, int kind);
int ios_waitset_readable(const ios_waitset* ws, plat_socket_t s);
int ios_waitset_writable(const ios_waitset* ws, plat_socket_t s);
int ios_waitset_excepted(const ios_waitset* ws, plat_socket_t s);
int ios_waitset_handle_ready(const ios_waitset* ws, plat_handle h);
int ios_waitset_ipc_ready(const ios_waitset* ws);
// Waits once (tv null: without limit) on the set, the thread's records and
// lingering sockets, its throttle timers and the signal word's wake event.
// Returns the number of ready items, 0 on time-out, -1 with errno 4 when the
// wait was interrupted (a throttle tick ran and nothing else was ready, or a
// signal of the default mask is pending), -1 with errno set from the error
// when the wait failed ("Wait failed (error 0x%x)").
int ios_wait(ios_waitset* ws, timeval* tv);
// Closes the thread's lasting set; the next pass makes a new one and
// registers the thread's records and lingering sockets afresh. A thread whose
// loop has ended calls it, so its descriptor goes at once.
void ios_close_wsa_event();

// The lazily created lock of a module: the first user moves the state from 0
// to 1, makes the lock and stores 2; a user that finds 1 sleeps 1 ms and looks
// again. Recursive, like the critical section it stands for. Usable with
// std::lock_guard.
struct ios_lazy_lock {
    std::atomic<int> state{0};
    alignas(std::recursive_mutex) unsigned char cs[sizeof(std::recursive_mutex)];
    ios_lazy_lock() = default;
    ios_lazy_lock(const ios_lazy_lock&) = delete;
    ios_lazy_lock& operator=(const ios_lazy_lock&) = delete;
    ~ios_lazy_lock();
    void lock();
    void unlock();
};
void ios_lock(ios_lazy_lock* l);
void ios_unlock(ios_lazy_lock* l);

// Intrusive doubly linked list; the head is a node of its own (empty: it
// points at itself).
struct ios_list {
    ios_list* next;
    ios_list* prev;
};
void ios_list_init(ios_list* head);
bool ios_list_empty(const ios_list* head);
void ios_list_insert_head(ios_list* head, ios_list* node);
void ios_list_remove(ios_list* node);
// Removes the node and poisons its links, so a second removal faults at once.
void ios_list_remove_poison(ios_list* node);
constexpr uintptr_t IOS_LIST_POISON_NEXT = 0x100100;
constexpr uintptr_t IOS_LIST_POISON_PREV = 0x200200;

// Per-thread trace flag: while set, the thread's wait sets log what they are
// given and what their waits found (debug).
void ios_set_trace(bool on);
bool ios_trace();
// The empty trace hook at the wait set's three trace points (a socket or a
// handle given, a wait's result): a place to attach a tracer, doing nothing.
void trace_nop(int level, const void* data, const char* format, const char* buffer);
// Offered, without a caller: two stubs that answer 1 and two that do
// nothing, for tables of the loop's callbacks that need a filler.
int ios_stub_yes();
int ios_stub_yes_for(ios_sock* rec);
void ios_stub_nothing();
void ios_stub_nothing_for(ios_sock* rec);
