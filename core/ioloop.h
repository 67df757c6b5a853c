// The I/O event loop: one single-threaded readiness loop per thread.
//
// Each thread keeps its own registry of records (ios_sock, usually the head
// of a larger record of the module that owns it). One pass (ios_poll) collects
// every record's interest into a wait set, waits once on sockets, the
// thread's message endpoint (core/ipc.h) and timers, and calls back the ready
// records. Beside it: per-record output queues, an optional transmit rate
// limit ticked every 100 ms, a process-wide signal word that interrupts every
// loop, and a lingering list that lets a closed socket finish sending.
//
// Not here: records are never shared between threads (only mailbox records
// take posts from other threads, under their lock), and the loop never frees
// a record; its owner does, after ios_unregister.
#pragma once
#include "platform/net.h"
#include "platform/wait.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <sys/time.h>

// The lazily created lock of the modules. std::mutex needs no run-time
// initialisation, so "first user initialises" is already true; the lock is
// not recursive.
struct ios_lazy_lock {
    std::mutex m;
};
void ios_lock(ios_lazy_lock* l);
void ios_unlock(ios_lazy_lock* l);

// Intrusive doubly linked list (mailbox queues).
struct ios_list {
    ios_list* next;
    ios_list* prev;
};
void ios_list_init(ios_list* head);
void ios_list_insert_head(ios_list* head, ios_list* node);
void ios_list_insert_tail(ios_list* head, ios_list* node);
void ios_list_remove(ios_list* node);
// Removes and poisons the links, so a second removal faults at once.
void ios_list_remove_poison(ios_list* node);
bool ios_list_empty(const ios_list* head);

// Output queue: a copy of every block written while the socket could not take it.
struct ios_txq_node {
    ios_txq_node* next;
    uint64_t length; // bytes still to send, from data + offset
    uint64_t offset;
    unsigned char data[];
};
struct ios_txq {
    ios_txq_node* head;
    ios_txq_node* tail;
    uint64_t total; // queued bytes
    uint64_t nodes;
};

enum : uint8_t {
    IOS_NONE = 0,
    IOS_CONNECTING = 1,
    IOS_STREAM = 2,
    IOS_READER = 3,
    IOS_MAILBOX = 4,
    IOS_PARKED = 5,
    IOS_PARKED2 = 6,
    IOS_PAUSABLE = 7,
    IOS_YIELDING = 8,
    IOS_CLOSING_KEEP = 9,
    IOS_CLOSING = 10,
    IOS_CLOSED = 11,
};
enum : uint32_t {
    IOS_PAUSED = 0x01,
    IOS_READ_DESPITE_BACKLOG = 0x02,
    IOS_KEEP_FRONT = 0x04,
    IOS_MAILBOX_REC = 0x40,
};

struct ios_sock;
using ios_event_fn = int (*)(ios_sock* rec, int error);
using ios_control_fn = void (*)(ios_sock* rec, int what);
using ios_tick_fn = void (*)(ios_sock* rec);
using ios_throttle_fn = void (*)(ios_sock* rec);

struct ios_sock {
    ios_sock* next;
    plat_socket_t socket; // -1 when none
    uint32_t owner;
    uint32_t class_bits;
    uint32_t blocking_classes; // classes blocked while this record's output is backlogged
    uint8_t type;
    uint32_t flags;
    ios_list mailbox;           // mailbox records: posted ios_mail entries
    ios_lazy_lock* mailbox_lock; // mailbox records
    plat_handle mailbox_event;  // manual reset, set by posters
    uint64_t tx_budget;         // 0: unlimited
    uint64_t tx_sent;
    uint32_t quantum;
    uint32_t burst;
    ios_throttle_fn throttle_cb;
    plat_handle throttle_timer;
    ios_sock* prev;
    ios_txq* txq;
    ios_event_fn on_event;     // read-ready (0) or connect result (Winsock error); non-zero: link lost
    ios_control_fn ios_control; // 0: backlog started, 1: drained
    ios_tick_fn on_tick;
};

// A mailbox entry: a heap copy of one posted message.
struct ios_mail {
    ios_list link;
    size_t length;
    unsigned char bytes[];
};
// Posts a copy of data to a mailbox record from any thread: 1, or 0 when memory
// is short or the record is no mailbox.
int ios_mailbox_put(ios_sock* rec, const void* data, size_t len);
// The oldest entry (free it with ios_mail_free), or null; resets the event when
// the mailbox is or becomes empty.
ios_mail* ios_mailbox_take(ios_sock* rec);
void ios_mail_free(ios_mail* m);
// Called with a mailbox record being unregistered (the stack's ping handler
// lets go of it); filled in by the program.
extern void (*ios_mailbox_unregister_hook)(ios_sock* rec);

void ios_init(ios_sock* rec, ios_event_fn on_event, ios_control_fn control, ios_tick_fn on_tick);
void ios_register(ios_sock* rec, plat_socket_t s, uint8_t type);
void ios_unregister(ios_sock* rec);
// 1 accepted (sent or queued), 0 error: the caller tears the record down.
int ios_write(ios_sock* rec, const void* data, size_t len);
// A write buffer that can join the send queue without a copy: data holds
// capacity bytes; free it with free().
ios_txq_node* ios_block_new(size_t capacity);
// Writes the first len bytes of *block like ios_write, except that what must
// wait is queued in the block itself: the queue then owns it and *block
// becomes null; otherwise it stays the caller's.
int ios_write_block(ios_sock* rec, ios_txq_node** block, size_t len);
void ios_set_tx_throttle(ios_sock* rec, uint64_t rate, ios_throttle_fn cb);
void ios_set_nodelay(ios_sock* rec);
int ios_connect(plat_socket_t s, const sockaddr* addr, int len);
int ios_listen(plat_socket_t s, int backlog);

int ios_txq_append(ios_txq** q, const void* data, size_t len);
// 1 emptied (queue freed), 0 would block or out of budget, negative: error.
int ios_txq_flush(ios_txq** q, plat_socket_t s, ios_sock* rec);
void ios_txq_free(ios_txq** q);

// A wait set (on the caller's stack): up to 256 sockets per kind and 64 handles.
constexpr int IOS_MAX_SOCKETS = 256;
constexpr int IOS_MAX_HANDLES = 64;
struct ios_waitset {
    struct entry {
        plat_socket_t socket;
        uint8_t kind;
        uint8_t ready;
    };
    entry sockets[3 * IOS_MAX_SOCKETS];
    int nsockets;
    int per_kind[3];
    plat_handle handles[IOS_MAX_HANDLES];
    ios_sock* timer_owner[IOS_MAX_HANDLES]; // throttle timers: their record
    int nhandles;
    uint64_t signalled; // bitmap over handles
    int ipc_index;      // handle index of the thread's endpoint, -1 none
    plat_socket_t highest;
};
void ios_waitset_clear(ios_waitset* ws);
void ios_waitset_add(ios_waitset* ws, plat_socket_t s, int kind);
void ios_waitset_add_read(ios_waitset* ws, plat_socket_t s);
void ios_waitset_add_write(ios_waitset* ws, plat_socket_t s);
void ios_waitset_add_except(ios_waitset* ws, plat_socket_t s);
// The handle's index, or -1 when the set is full.
int ios_waitset_add_handle(ios_waitset* ws, plat_handle h);
int ios_waitset_add_ipc(ios_waitset* ws);
int ios_waitset_ready(const ios_waitset* ws, plat_socket_t s, int kind);
int ios_waitset_readable(const ios_waitset* ws, plat_socket_t s);
int ios_waitset_writable(const ios_waitset* ws, plat_socket_t s);
int ios_waitset_excepted(const ios_waitset* ws, plat_socket_t s);
int ios_waitset_handle_ready(const ios_waitset* ws, plat_handle h);
int ios_waitset_ipc_ready(const ios_waitset* ws);
// Count of ready items, 0 on time-out, -1 on error or interruption (errno).
int ios_wait(ios_waitset* ws, timeval* tv);
void ios_close_wsa_event();

plat_socket_t ios_collect(ios_waitset* ws);
int ios_dispatch(int* ready, ios_waitset* ws);
void ios_tick();
// 1 when a signal is pending, 0 otherwise, -1 when the link was lost.
int ios_poll(int64_t timeout_us, uint32_t* signals);
void ios_close_all();
void ios_shutdown(int passes);
void ios_drain_ipc();

// The thread's server-link record: its queue length holds back yielding
// readers, and a lost link is reported through the hook (the server link fills
// it in; it disconnects and returns non-zero when it should be logged).
void ios_set_server_link(ios_sock* link);
extern int (*ios_link_lost_hook)();
// Threads with the mute flag never raise signals (the relay driver sets it).
void ios_set_signal_mute(bool mute);
// The thread's blocked-class mask (set and cleared by the server link).
uint32_t& ios_blocked_classes();
// The registry head (for tests and for modules that walk it).
ios_sock* ios_registry();

// The process-wide signal word: bit 15 terminate, other bits their code.
constexpr uint32_t IOS_SIG_TERMINATE = 0x8000;
constexpr uint32_t IOS_SIG_DEFAULT_MASK = 0x07008004;
void ios_raise_signal(int code);
void ios_signal_set(int code);
uint32_t ios_signal_pending(uint32_t mask);
// Clears the given bits (not terminate once it is set).
void ios_signal_clear(uint32_t bits);
uint32_t ios_signal_word();
void ios_random_timeout(timeval* tv, long seconds, uint32_t bound_us);

// Winsock error 10035 or 10036.
bool ios_would_block(int err);

// The device core's own loop while no server link runs it: polls this
// thread's records, ticks them every tick_ms, and returns once terminate is
// raised. Other signals have no handler here and are cleared.
int ios_run_until_terminate(uint32_t tick_ms);
// Attaches a socket to the calling thread's loop as an always-read record that
// calls cb(user, socket) when readable; null when memory is short.
void* ios_attach_socket(int socket, void (*cb)(void* user, int socket), void* user);
void ios_detach_record(void* record);
