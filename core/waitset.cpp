/*
 * Keeps the bookkeeping of one pass's wait set and the small helpers the loop modules share.
 * Sockets sit per kind in fixed arrays whose positions index a ready bitmap, and handles sit in an
 * array whose positions are the bits of signalled. ios_waitset_clear must run before a pass's
 * adds, and the ready queries read what a later wait filled in. The lazy lock builds its recursive
 * mutex in place on first use, the list helpers keep circular doubly linked lists, and a
 * thread-local flag switches debug logging of adds.
 */
#include "core/waitset.h"

#include "core/ipc.h"
#include "core/log.h"
#include "core/loop.h"
#include "platform/clock.h"

#include <new>

namespace {

constexpr char KIND_LETTER[IOS_KINDS] = {'r', 'w', 'x'};
constexpr int WARN_LEVEL = 4;
constexpr uint32_t LAZY_WAIT_MS = 1;

// Thread-local, so turning tracing on in one thread leaves other threads' wait sets silent.
thread_local bool t_trace = false;

bool valid_kind(int kind) { return kind >= 0 && kind < IOS_KINDS; }

int find_socket(const ios_waitset::socket_set& set, plat_socket_t s) {
    for (int i = 0; i < set.count; i++)
        if (set.sockets[i] == s) return i;
    return -1;
}

int find_handle(const ios_waitset* ws, plat_handle h) {
    for (int i = 0; i < ws->nhandles; i++)
        if (ws->handles[i] == h) return i;
    return -1;
}

// Maps a kind to the flag a ready record's got mask carries for it; kind must already be valid, as
// the table is indexed unchecked.
uint16_t want_of_kind(int kind) {
    static constexpr uint16_t WANT[IOS_KINDS] = {PLAT_WAIT_READ, PLAT_WAIT_WRITE, PLAT_WAIT_EXCEPT};
    return WANT[kind];
}

} // namespace

// ---------------------------------------------------------------- wait set

void ios_waitset_clear(ios_waitset* ws) {
    // Only counts and ready bits are reset; stale entries past count are never read.
    for (auto& set : ws->sets) {
        set.count = 0;
        for (auto& bits : set.ready) bits = 0;
    }
    ws->nhandles = 0;
    ws->signalled = 0;
    ws->ipc_index = -1;
    ws->highest = PLAT_INVALID_SOCKET;
    ws->nrecords = 0;
    ws->nlinger = 0;
}

void ios_waitset_add(ios_waitset* ws, plat_socket_t s, int kind) {
    // Negative sockets and unknown kinds are ignored without a log; a socket already in this
    // kind's set is not added twice.
    if (s < 0 || !valid_kind(kind)) return;
    ios_waitset::socket_set& set = ws->sets[kind];
    if (find_socket(set, s) >= 0) return;
    if (set.count >= IOS_MAX_SOCKETS) {
        log_at_level(WARN_LEVEL, "No space for socket in FD_SET");
        return;
    }
    set.sockets[set.count++] = s;
    // highest holds the largest socket across all kinds since the last clear.
    if (s > ws->highest) ws->highest = s;
    trace_nop(IOS_TRACE_LEVEL, ws, "ios wait set: %d %c", nullptr);
    if (t_trace) log_debug("ios wait set: %d %c", static_cast<int>(s), KIND_LETTER[kind]);
}

void ios_waitset_add_read(ios_waitset* ws, plat_socket_t s) { ios_waitset_add(ws, s, IOS_KIND_READ); }
void ios_waitset_add_write(ios_waitset* ws, plat_socket_t s) { ios_waitset_add(ws, s, IOS_KIND_WRITE); }
void ios_waitset_add_except(ios_waitset* ws, plat_socket_t s) { ios_waitset_add(ws, s, IOS_KIND_EXCEPT); }

int ios_waitset_add_handle(ios_waitset* ws, plat_handle h) {
    // A handle already present gets back its existing index, so each handle maps to one bit of
    // signalled.
    if (h < 0) return -1;
    int i = find_handle(ws, h);
    if (i >= 0) return i;
    if (ws->nhandles >= IOS_MAX_HANDLES) {
        log_at_level(WARN_LEVEL, "No space for handle in wait set");
        return -1;
    }
    ws->handles[ws->nhandles] = h;
    trace_nop(IOS_TRACE_LEVEL, ws, "ios wait set: handle %d", nullptr);
    if (t_trace) log_debug("ios wait set: handle %d", ws->nhandles);
    // Returns the index before the increment: the first handle gets 0, and its readiness is bit 0
    // of signalled.
    return ws->nhandles++;
}

int ios_waitset_add_ipc(ios_waitset* ws) {
    const int i = ios_waitset_add_handle(ws, ipc_read_event());
    // Kept so ios_waitset_ipc_ready needs no search; on failure ipc_index keeps the value clear
    // gave it.
    if (i >= 0) ws->ipc_index = i;
    return i;
}

int ios_waitset_ready(const ios_waitset* ws, plat_socket_t s, int kind) {
    if (s < 0 || !valid_kind(kind)) return 0;
    const ios_waitset::socket_set& set = ws->sets[kind];
    const int i = find_socket(set, s);
    // Position i lives in word i / 64 at bit i % 64: position 70 is word 1, bit 6.
    if (i >= 0) return (set.ready[i / 64] >> (i % 64)) & 1;
    // A socket not listed for this kind is looked up among the records the last wait returned,
    // matched by the record's socket.
    for (int r = 0; r < ws->nrecords; r++) {
        const ios_waitset::ready_record& rr = ws->records[r];
        if (rr.rec->socket == s) return (rr.got & want_of_kind(kind)) != 0;
    }
    return 0;
}

int ios_waitset_readable(const ios_waitset* ws, plat_socket_t s) { return ios_waitset_ready(ws, s, IOS_KIND_READ); }
int ios_waitset_writable(const ios_waitset* ws, plat_socket_t s) { return ios_waitset_ready(ws, s, IOS_KIND_WRITE); }
int ios_waitset_excepted(const ios_waitset* ws, plat_socket_t s) { return ios_waitset_ready(ws, s, IOS_KIND_EXCEPT); }

int ios_waitset_handle_ready(const ios_waitset* ws, plat_handle h) {
    const int i = find_handle(ws, h);
    return i >= 0 ? static_cast<int>((ws->signalled >> i) & 1) : 0;
}

int ios_waitset_ipc_ready(const ios_waitset* ws) {
    return ws->ipc_index >= 0 ? static_cast<int>((ws->signalled >> ws->ipc_index) & 1) : 0;
}

// ---------------------------------------------------------------- lazy lock

ios_lazy_lock::~ios_lazy_lock() {
    // The mutex exists only once state reached 2; a lock never used has nothing to destroy.
    if (state.load(std::memory_order_acquire) == 2) reinterpret_cast<std::recursive_mutex*>(cs)->~recursive_mutex();
}

void ios_lazy_lock::lock() {
    int s = state.load(std::memory_order_acquire);
    if (s != 2) {
        int expected = 0;
        // Only one thread wins the 0-to-1 exchange and builds the mutex; the release store of 2
        // publishes the built object to threads that see 2 through their acquire loads.
        if (state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
            new (cs) std::recursive_mutex;
            state.store(2, std::memory_order_release);
        } else {
            while (state.load(std::memory_order_acquire) != 2) plat_sleep_ms(LAZY_WAIT_MS);
        }
    }
    reinterpret_cast<std::recursive_mutex*>(cs)->lock();
}

void ios_lazy_lock::unlock() { reinterpret_cast<std::recursive_mutex*>(cs)->unlock(); }

void ios_lock(ios_lazy_lock* l) { l->lock(); }
void ios_unlock(ios_lazy_lock* l) { l->unlock(); }

// ---------------------------------------------------------------- list

void ios_list_init(ios_list* head) { head->next = head->prev = head; }
bool ios_list_empty(const ios_list* head) { return head->next == head; }

void ios_list_insert_head(ios_list* head, ios_list* node) {
    // Links node right after head; node must not be on a list, since its old neighbours are not
    // updated.
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}

void ios_list_remove(ios_list* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // Self-linking makes the removed node look like an empty list, so removing it again changes
    // nothing.
    node->next = node->prev = node;
}

void ios_list_remove_poison(ios_list* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = reinterpret_cast<ios_list*>(IOS_LIST_POISON_NEXT);
    node->prev = reinterpret_cast<ios_list*>(IOS_LIST_POISON_PREV);
}

// ---------------------------------------------------------------- trace flag

void ios_set_trace(bool on) { t_trace = on; }
bool ios_trace() { return t_trace; }
void trace_nop(int, const void*, const char*, const char*) {}

int ios_stub_yes() { return 1; }
int ios_stub_yes_for(ios_sock*) { return 1; }
void ios_stub_nothing() {}
void ios_stub_nothing_for(ios_sock*) {}
