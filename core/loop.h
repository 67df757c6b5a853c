// The event loop's core: records, the wait and the dispatch. One loop per
// thread; a thread's records are never touched by another thread.
//
// Results of the loop's calls (here, core/sendq.h, core/mailbox.h): IOS_OK (0)
// for success, a negative value for failure (IOS_ERR), a count where a count
// is the result. The one positive non-count result is ios_txq_flush's
// IOS_TXQ_PENDING (bytes still wait in the queue); ios_poll keeps its own
// (1 signal, -1 link lost, 0 otherwise).
//
// A record (ios_sock, usually the head of a larger record of the module that
// owns it) is registered with its socket and a type that says what the loop
// waits for on its behalf. One pass (ios_poll) waits once on the thread's
// records, its message endpoint (core/ipc.h), its throttle timers and the
// signal word's wake event (core/signal_word.h), then calls back the ready
// records in registry order. Registrations stay in a lasting wait set and
// readiness comes back by record index, so a pass costs in proportion to what
// is ready, not to how many records are registered.
//
// What a record waits for follows its type, flags, queue and the thread's
// blocked classes. The loop looks at it again when it serves the record, when
// the loop's own calls change it (writes, throttle), and before every wait
// while the record waits for no reading (connecting, paused, blocked, ...);
// a record that still waits to read meets a pause or a block when it becomes
// ready, and is then served no more until the pause ends.
//
// Not here: the send queue and throttle (core/sendq.h), mailboxes
// (core/mailbox.h), the signal word (core/signal_word.h). The loop never frees
// a record; its owner does, after ios_unregister. A socket belongs to one
// record at a time.
#pragma once
#include "platform/net.h"
#include "platform/wait.h"
#include "core/waitset.h"

#include <cstdint>
#include <sys/time.h>

struct ios_txq;
struct ios_mailbox;

enum : int {
    IOS_OK = 0,
    IOS_ERR = -1,
    IOS_TXQ_PENDING = 1,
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
    ios_mailbox* mailbox;      // mailbox records: posted messages
    plat_handle mailbox_event; // manual reset, set by posters
    uint64_t tx_budget;        // 0: unlimited
    uint64_t tx_sent;
    uint32_t quantum;
    uint32_t burst;
    ios_throttle_fn throttle_cb;
    plat_handle throttle_timer;
    ios_sock* prev;
    ios_txq* txq;
    ios_event_fn on_event;      // read-ready (0) or connect result (Winsock error); non-zero: link lost
    ios_control_fn ios_control; // 0: backlog started, 1: drained
    ios_tick_fn on_tick;
    // The loop's own bookkeeping (zero until registered).
    uint32_t loop_slot;     // index + 1 in the thread's record table
    uint32_t loop_watch;    // index + 1 in the list looked at before each wait
    uint16_t loop_want;     // readiness registered for loop_object
    bool loop_timed;        // throttle_timer is registered as loop_timer
    int64_t loop_object;    // the registered socket or mailbox event
    int64_t loop_timer;
    uint64_t loop_order;    // dispatch order, fixed at registration
};

void ios_init(ios_sock* rec, ios_event_fn on_event, ios_control_fn control, ios_tick_fn on_tick);
void ios_register(ios_sock* rec, plat_socket_t s, uint8_t type);
// The owner moves its record to another type (a connect done, a stream
// parked); the loop looks at the record again as it does after any change.
void ios_set_type(ios_sock* rec, uint8_t type);
// Takes the record out of the loop and closes its socket; a socket with
// queued output lingers until the queue is sent (30 s, 3600 s for
// IOS_CLOSING) or the loop shuts down.
void ios_unregister(ios_sock* rec);
// One pass: clears a wait set, adds the thread's message endpoint, collects,
// waits at most timeout_us (ios_wait), drains the endpoint and dispatches. 1 when a signal is pending (stored in *signals; without signals
// a pending signal of the default mask ends the pass with 0), -1 when a
// record's on_event reported the link lost, else 0.
int ios_poll(int64_t timeout_us, uint32_t* signals);
// The error of the calling thread's last pass when its wait failed (logged
// "Wait failed"), else 0. Such a pass returns 0 like a time-out; a caller
// that must not go on as if it had waited looks here.
int ios_wait_error();
// Brings the interest of the thread's records into its lasting set (core/waitset.h)
// and returns the highest socket the wait set and the records hold.
plat_socket_t ios_collect(ios_waitset* ws);
// Serves at most *ready items of the last ios_wait: writable lingering sockets
// (flushed), then ready records in registry order; what was not used up is
// left in *ready. 0, or -1 when a record's on_event reported the link lost.
int ios_dispatch(int* ready, ios_waitset* ws);
// Every record's on_tick, then a flush of each lingering socket and ten
// seconds off its time (the loops tick every 5 or 10 s).
void ios_tick();
// Closes every record and lingering socket at once, queued output dropped.
void ios_close_all();
// Unregisters every record, then gives lingering sockets `passes` flush
// passes a second apart before closing what is left.
void ios_shutdown(int passes);
// Dispatches the messages waiting at the thread's endpoint (at most 1024).
void ios_drain_ipc();

// The thread's server-link record: its queue length holds back yielding
// readers, and a lost link is reported through core_hooks.link_lost
// (core/hooks.h; the server link fills it in, disconnects and returns non-zero
// when it should be logged).
void ios_set_server_link(ios_sock* link);
ios_sock* ios_server_link();
// The thread's blocked-class mask (set and cleared by the server link).
uint32_t ios_blocked_classes();
void ios_set_blocked_classes(uint32_t mask);
// The registry head, in dispatch order (for tests and for modules that walk it).
ios_sock* ios_registry();

// The device core's own loop while no server link runs it: polls this
// thread's records, ticks them every tick_ms, and returns once terminate is
// raised. Other signals have no handler here and are cleared.
int ios_run_until_terminate(uint32_t tick_ms);
// Attaches a socket to the calling thread's loop as an always-read record that
// calls cb(user, socket) when readable; null when memory is short.
void* ios_attach_socket(int socket, void (*cb)(void* user, int socket), void* user);
void ios_detach_record(void* record);
// A message handler that ignores its argument and returns 0 (the server
// link's handler of opcode 20).
int ks_zid_ignore(const void* arg);
// seconds plus a random part below bound_us microseconds.
void ios_random_timeout(timeval* tv, long seconds, uint32_t bound_us);
