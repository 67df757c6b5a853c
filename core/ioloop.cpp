/*
 * Runs a per-thread event loop over a registry of socket records. ios_collect turns each record's
 * type and flags into a wait set, ios_wait blocks on it, and ios_dispatch serves the ready records
 * through their on_event and ios_control callbacks. Output that a socket cannot take at once goes
 * to a per-record queue of nodes, flushed when the socket is writable, optionally within a byte
 * budget that a 100 ms timer refills; unregistered sockets with queued data linger until flushed
 * or timed out. The registry, the linger list and the blocked classes are thread_local, while the
 * signal word is one process-wide atomic that any thread may raise and that ends waits and
 * ios_run_until_terminate. A record is set up with ios_init before ios_register, and only the loop
 * of the registering thread serves it.
 */
#include "core/ioloop.h"

#include "core/ipc.h"
#include "core/log.h"
#include "core/sockets.h"
#include "platform/clock.h"
#include "platform/errors.h"
#include "platform/random.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// A socket whose record was unregistered with output still queued. It stays open until the queue
// is flushed, a flush fails, or the countdown runs out.
struct ios_linger {
    ios_linger* next;
    ios_txq* txq;
    plat_socket_t socket;
    // Starts at 3600 for a record of type IOS_CLOSING and at 30 for others. ios_tick takes 10 per
    // call, so 30 becomes 20, then 10, then 0, and the entry closes on the third tick.
    int countdown; // seconds
};

struct ioloop_state {
    ios_sock* head;
    ios_linger* linger;
    uint32_t blocked; // classes whose readers wait for the server link's backlog
    // serve and ios_tick compare it before and after callbacks; a change means the next pointer
    // they saved may no longer be valid.
    uint64_t generation; // bumped by register/unregister: ends a dispatch or tick walk
    ios_sock* link;
    // While set, ios_raise_signal drops every raise made on this thread.
    bool mute;
};
thread_local ioloop_state t_ios = {nullptr, nullptr, 0, 0, nullptr, false};

// One bit per signal code, taken modulo 32.
std::atomic<uint32_t> g_signals{0};

constexpr uint64_t THROTTLE_FLOOR = 2095;
constexpr uint32_t THROTTLE_PERIOD_MS = 100;
// Once the server link has more than this many nodes queued, ios_collect leaves stream and
// yielding reads out of the wait set unless the record sets IOS_READ_DESPITE_BACKLOG.
constexpr uint64_t LINK_BACKLOG_NODES = 100;

void ws_mark(ios_waitset* ws, plat_socket_t s) {
    // The highest socket only grows until the set is cleared; ios_collect returns it.
    if (s > ws->highest) ws->highest = s;
}

bool class_blocked(const ios_sock* rec) { return (rec->class_bits & t_ios.blocked) != 0; }
bool paused(const ios_sock* rec) { return (rec->flags & IOS_PAUSED) != 0; }

bool link_backlogged() {
    const ios_sock* l = t_ios.link;
    return l && l->txq && l->txq->nodes > LINK_BACKLOG_NODES;
}

// Whether the queue's head may go out now. A head larger than the burst
// could never fit under the capped budget, so it asks only for a full burst
// of room; the flush then sends what the budget allows.
bool fits_budget(const ios_sock* rec) {
    if (!rec->txq || !rec->txq->head) return false;
    // Without a throttle budget, any queued data may go out.
    if (rec->tx_budget == 0) return true;
    uint64_t need = rec->txq->head->length;
    // With burst 4190 and a head of 10000 bytes, only 4190 bytes of room are required: the head
    // fits once tx_sent + 4190 <= tx_budget.
    if (need > rec->burst) need = rec->burst;
    return rec->tx_sent + need <= rec->tx_budget;
}

void throttle_tick(ios_sock* rec, uint32_t fired) {
    if (rec->tx_budget == 0) return;
    // A record without a queue gains half a quantum per tick. fired counts the timer expiries
    // since the last wait, each adding one step, and 0 counts as 1. The cap keeps the budget at
    // most one burst ahead of what was sent: with quantum 2095, burst 4190, tx_sent 1000, a budget
    // of 3000, a queue and two expiries, 3000 + 4190 = 7190 is capped to 5190.
    uint64_t step = rec->txq ? rec->quantum : rec->quantum / 2;
    rec->tx_budget += step * (fired ? fired : 1);
    uint64_t cap = rec->tx_sent + rec->burst;
    if (rec->tx_budget > cap) rec->tx_budget = cap;
}

void linger_close(ios_linger* e) {
    if (e->socket >= 0) w32_closesocket(e->socket);
    ios_txq_free(&e->txq);
    delete e;
}

// Flushes every lingering entry; those that finished (or failed) are closed,
// the others lose `step` seconds of their countdown (0: only writable ones
// are flushed and nothing counts down).
void linger_pass(int step, const ios_waitset* ws, int* ready) {
    // Walks through the link fields themselves, so a finished entry is unlinked without tracking
    // its predecessor.
    ios_linger** pp = &t_ios.linger;
    while (*pp) {
        ios_linger* e = *pp;
        if (ws) {
            // With a wait set, each writable entry uses up one ready count; once none are left,
            // the remaining entries are not flushed in this pass.
            if (*ready <= 0) return;
            if (!ios_waitset_writable(ws, e->socket)) {
                pp = &e->next;
                continue;
            }
            (*ready)--;
        }
        // With no record the flush ignores any budget. A non-zero result, either an emptied queue
        // (1) or an error (negative), closes the entry.
        int r = ios_txq_flush(&e->txq, e->socket, nullptr);
        bool done = r != 0;
        // ios_dispatch passes a step of 0, so countdowns only move in ios_tick and ios_shutdown.
        if (!done && step > 0) {
            e->countdown -= step;
            done = e->countdown <= 0;
        }
        if (done) {
            *pp = e->next;
            linger_close(e);
        } else {
            pp = &e->next;
        }
    }
}

} // namespace

// The unregister hook runs before a mailbox record's mail is freed. The link-lost hook runs when
// an on_event returns non-zero, and a non-zero result from the hook is logged.
void (*ios_mailbox_unregister_hook)(ios_sock* rec) = nullptr;
int (*ios_link_lost_hook)() = nullptr;

// ---------------------------------------------------------------- locks, lists

void ios_lock(ios_lazy_lock* l) { l->m.lock(); }
void ios_unlock(ios_lazy_lock* l) { l->m.unlock(); }

// Circular list with a sentinel head, which is empty when it points to itself.
void ios_list_init(ios_list* head) { head->next = head->prev = head; }
bool ios_list_empty(const ios_list* head) { return head->next == head; }
void ios_list_insert_head(ios_list* head, ios_list* node) {
    node->next = head->next;
    node->prev = head;
    head->next->prev = node;
    head->next = node;
}
void ios_list_insert_tail(ios_list* head, ios_list* node) {
    node->prev = head->prev;
    node->next = head;
    head->prev->next = node;
    head->prev = node;
}
void ios_list_remove(ios_list* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    // The node is left linked to itself, so a second remove leaves the list unchanged.
    node->next = node->prev = node;
}
void ios_list_remove_poison(ios_list* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = reinterpret_cast<ios_list*>(0x100100);
    // Unlike ios_list_remove, this leaves the node pointing at fixed values outside any list, so
    // the node must not be removed or walked again.
    node->prev = reinterpret_cast<ios_list*>(0x200200);
}

// ---------------------------------------------------------------- mailbox

int ios_mailbox_put(ios_sock* rec, const void* data, size_t len) {
    // Only records initialised as mailboxes, whose lock was allocated, accept mail. The result is
    // 0 otherwise and when allocation fails.
    if (!(rec->flags & IOS_MAILBOX_REC) || !rec->mailbox_lock) return 0;
    // The payload is stored inline after the header, in one allocation per mail that ios_mail_free
    // releases.
    auto* m = static_cast<ios_mail*>(std::malloc(sizeof(ios_mail) + len));
    if (!m) return 0;
    m->length = len;
    if (len) std::memcpy(m->bytes, data, len);
    ios_lock(rec->mailbox_lock);
    ios_list_insert_tail(&rec->mailbox, &m->link);
    // The event is set under the same lock that ios_mailbox_take holds when it resets the event,
    // so a put cannot be lost between take's emptiness test and its reset.
    plat_event_set(rec->mailbox_event);
    ios_unlock(rec->mailbox_lock);
    return 1;
}

ios_mail* ios_mailbox_take(ios_sock* rec) {
    if (!(rec->flags & IOS_MAILBOX_REC) || !rec->mailbox_lock) return nullptr;
    ios_mail* m = nullptr;
    ios_lock(rec->mailbox_lock);
    if (!ios_list_empty(&rec->mailbox)) {
        ios_list* n = rec->mailbox.next;
        ios_list_remove(n);
        // Recovers the mail from the address of its embedded link.
        m = reinterpret_cast<ios_mail*>(reinterpret_cast<char*>(n) - offsetof(ios_mail, link));
    }
    // The event is reset only while the list is empty under the lock, so a mailbox that still
    // holds mail stays signalled for the loop.
    if (ios_list_empty(&rec->mailbox)) plat_event_reset(rec->mailbox_event);
    ios_unlock(rec->mailbox_lock);
    return m;
}

void ios_mail_free(ios_mail* m) { std::free(m); }

// ---------------------------------------------------------------- records

void ios_init(ios_sock* rec, ios_event_fn on_event, ios_control_fn control, ios_tick_fn on_tick) {
    // Flag bits above the low four survive the reset; the low four are cleared.
    uint32_t flags = rec->flags & ~0x0fu;
    std::memset(static_cast<void*>(rec), 0, sizeof *rec);
    rec->flags = flags;
    rec->socket = PLAT_INVALID_SOCKET;
    rec->mailbox_event = PLAT_INVALID_HANDLE;
    rec->throttle_timer = PLAT_INVALID_HANDLE;
    rec->on_event = on_event;
    rec->ios_control = control;
    rec->on_tick = on_tick;
    ios_list_init(&rec->mailbox);
    // Only mailbox records get a lock and an event. When allocating the lock fails it stays null,
    // and put and take then treat the record as having no mailbox.
    if (flags & IOS_MAILBOX_REC) {
        rec->mailbox_lock = new (std::nothrow) ios_lazy_lock;
        rec->mailbox_event = plat_event_create(true, false);
    }
}

void ios_register(ios_sock* rec, plat_socket_t s, uint8_t type) {
    // A type other than IOS_NONE means the record is already registered; the call logs and changes
    // nothing.
    if (rec->type != IOS_NONE) {
        log_at_level(2, "socket %d already registered", static_cast<int>(rec->socket));
        return;
    }
    rec->socket = s;
    rec->type = type;
    ios_sock* head = t_ios.head;
    // A record goes to the front unless the front group carries IOS_KEEP_FRONT and the record does
    // not. With the registry K1, K2, A, where only the Ks carry the flag, registering B gives K1,
    // K2, B, A.
    if (!head || (rec->flags & IOS_KEEP_FRONT) || !(head->flags & IOS_KEEP_FRONT)) {
        rec->prev = nullptr;
        rec->next = head;
        if (head) head->prev = rec;
        t_ios.head = rec;
    } else {
        // Behind the front group: in front of the first record without the flag.
        ios_sock* p = head;
        while (p->next && (p->next->flags & IOS_KEEP_FRONT)) p = p->next;
        rec->next = p->next;
        rec->prev = p;
        if (p->next) p->next->prev = rec;
        p->next = rec;
    }
    // Ends any dispatch or tick walk in progress.
    t_ios.generation++;
}

void ios_unregister(ios_sock* rec) {
    if (rec->type == IOS_NONE) return;
    // Switching off the throttle first also cancels and closes its timer.
    ios_set_tx_throttle(rec, 0, nullptr);
    if (rec->prev) rec->prev->next = rec->next;
    else if (t_ios.head == rec) t_ios.head = rec->next;
    if (rec->next) rec->next->prev = rec->prev;
    rec->next = rec->prev = nullptr;
    t_ios.generation++;
    // A mailbox record has no socket to close; any mail still pending is freed with it.
    if (rec->flags & IOS_MAILBOX_REC) {
        if (ios_mailbox_unregister_hook) ios_mailbox_unregister_hook(rec);
        if (rec->mailbox_lock) {
            ios_lock(rec->mailbox_lock);
            while (!ios_list_empty(&rec->mailbox)) {
                ios_list* n = rec->mailbox.next;
                ios_list_remove(n);
                std::free(reinterpret_cast<char*>(n) - offsetof(ios_mail, link));
            }
            ios_unlock(rec->mailbox_lock);
            delete rec->mailbox_lock;
            rec->mailbox_lock = nullptr;
        }
        plat_handle_close(rec->mailbox_event);
        rec->mailbox_event = PLAT_INVALID_HANDLE;
    } else if (rec->socket >= 0) {
        if (rec->txq) {
            auto* e = new (std::nothrow) ios_linger;
            if (e) {
                *e = ios_linger{t_ios.linger, rec->txq, rec->socket, rec->type == IOS_CLOSING ? 3600 : 30};
                t_ios.linger = e;
                rec->txq = nullptr;
            } else {
                // Without memory for a linger entry, the queued bytes are dropped and the socket
                // is closed at once.
                w32_closesocket(rec->socket);
                ios_txq_free(&rec->txq);
            }
        } else {
            w32_closesocket(rec->socket);
        }
    }
    ios_txq_free(&rec->txq);
    rec->socket = PLAT_INVALID_SOCKET;
    rec->flags &= ~IOS_PAUSED;
    rec->owner = 0;
    rec->class_bits = 0;
    rec->blocking_classes = 0;
    // The type is reset last; IOS_NONE lets the record be registered again.
    rec->type = IOS_NONE;
}

namespace {

// Sends what the socket takes at once (within the throttle budget): the bytes
// sent, or -1 on an error the caller must report.
int64_t send_now(ios_sock* rec, const unsigned char* p, size_t len) {
    size_t sent = 0;
    while (sent < len) {
        size_t chunk = len - sent;
        // The budget caps each chunk at the remaining room; once the room is spent the loop ends
        // with a partial count.
        if (rec->tx_budget) {
            if (rec->tx_budget <= rec->tx_sent) break;
            uint64_t room = rec->tx_budget - rec->tx_sent;
            if (room < chunk) chunk = static_cast<size_t>(room);
        }
        // Chunks are capped at 1 GiB so that the length fits the int that send takes.
        if (chunk > 0x40000000) chunk = 0x40000000;
        int n = w32_send(rec->socket, p + sent, static_cast<int>(chunk), 0);
        if (n > 0) {
            rec->tx_sent += static_cast<uint64_t>(n);
            sent += static_cast<size_t>(n);
            continue;
        }
        // A would-block or zero result counts as a partial write only for records with
        // ios_control, which can be told to watch for writability; without it the result is
        // treated as an error.
        if ((n == 0 || ios_would_block(errno)) && rec->ios_control) break;
        log_debug("ios_write(%d) error %d", static_cast<int>(rec->socket), errno);
        return -1;
    }
    return static_cast<int64_t>(sent);
}

void txq_link(ios_txq* q, ios_txq_node* n) {
    n->next = nullptr;
    if (q->tail) q->tail->next = n;
    else q->head = n;
    q->tail = n;
    q->total += n->length;
    q->nodes++;
}

bool txq_make(ios_txq** q) {
    if (!*q) *q = static_cast<ios_txq*>(std::calloc(1, sizeof(ios_txq)));
    return *q != nullptr;
}

} // namespace

int ios_write(ios_sock* rec, const void* data, size_t len) {
    if (rec->socket < 0 || len == 0) return 1;
    // Once a queue exists, new data goes behind it so that the byte order is kept.
    if (rec->txq) return ios_txq_append(&rec->txq, data, len);
    auto* p = static_cast<const unsigned char*>(data);
    int64_t sent = send_now(rec, p, len);
    if (sent < 0) return 0;
    if (static_cast<size_t>(sent) == len) return 1;
    // The rest must be queued in full, or the stream would lose a piece of the
    // block while later writes go on: a failed append is an error.
    if (!ios_txq_append(&rec->txq, p + sent, len - static_cast<size_t>(sent))) return 0;
    // The first queued node tells the owner through ios_control(rec, 0) that output is pending;
    // serve calls ios_control(rec, 1) once the queue has drained or been dropped.
    if (rec->txq->nodes == 1 && rec->ios_control) rec->ios_control(rec, 0);
    return 1;
}

ios_txq_node* ios_block_new(size_t capacity) {
    auto* n = static_cast<ios_txq_node*>(std::malloc(sizeof(ios_txq_node) + capacity));
    if (n) {
        n->next = nullptr;
        n->length = 0;
        n->offset = 0;
    }
    return n;
}

// The block's data is sent from its start. The caller keeps the block when it is sent in full or
// when the call fails; when any part is queued, the queue takes it and *block becomes null.
int ios_write_block(ios_sock* rec, ios_txq_node** block, size_t len) {
    ios_txq_node* n = *block;
    if (rec->socket < 0 || len == 0) return 1;
    int64_t sent = 0;
    if (!rec->txq) {
        sent = send_now(rec, n->data, len);
        if (sent < 0) return 0;
        if (static_cast<size_t>(sent) == len) return 1;
    }
    // The block joins the queue as it is, the part sent skipped by its offset.
    if (!txq_make(&rec->txq)) return 0;
    // The offset skips the bytes already sent and the length covers only the rest: with len 1000
    // and 300 sent, the offset is 300 and the length 700.
    n->offset = static_cast<uint64_t>(sent);
    n->length = len - static_cast<size_t>(sent);
    txq_link(rec->txq, n);
    *block = nullptr;
    if (rec->txq->nodes == 1 && rec->ios_control) rec->ios_control(rec, 0);
    return 1;
}

void ios_set_tx_throttle(ios_sock* rec, uint64_t rate, ios_throttle_fn cb) {
    // A rate of 0 switches the throttle off.
    bool was_set = rec->tx_budget != 0;
    rec->tx_budget = 0;
    rec->throttle_cb = nullptr;
    if (rate > 0) {
        // Throttling needs ios_control. Without it the call logs and leaves the record
        // unthrottled, since the budget has already been zeroed.
        if (!rec->ios_control) {
            log_at_level(2, "ios_set_tx_throttle without ios_control");
            return;
        }
        // tx_sent restarts at 0 only when throttling starts, so a change of rate keeps the budget
        // relative to what has already been sent.
        if (!was_set) rec->tx_sent = 0;
        // The quantum is the rate divided by 10, one share per 100 ms period. A rate of 100000
        // gives quantum 10000 and burst 20000, while a rate of 1000 gives 100, raised to 2095 with
        // burst 4190.
        uint64_t q = rate / 10;
        if (q < THROTTLE_FLOOR) q = THROTTLE_FLOOR;
        if (q > 0x7fffffff) q = 0x7fffffff;
        rec->quantum = static_cast<uint32_t>(q);
        rec->throttle_cb = cb;
        rec->burst = static_cast<uint32_t>(2 * q > 0xffffffffu ? 0xffffffffu : 2 * q);
        rec->tx_budget = rec->tx_sent + rec->burst;
        if (!was_set) {
            if (rec->throttle_timer < 0) rec->throttle_timer = plat_timer_create();
            if (rec->throttle_timer >= 0)
                plat_timer_set(rec->throttle_timer, THROTTLE_PERIOD_MS * 1000u, THROTTLE_PERIOD_MS);
        }
    } else if (was_set) {
        rec->tx_sent = 0;
        rec->quantum = 0;
        if (rec->throttle_timer >= 0) {
            plat_timer_cancel(rec->throttle_timer);
            plat_handle_close(rec->throttle_timer);
            rec->throttle_timer = PLAT_INVALID_HANDLE;
        }
    }
}

void ios_set_nodelay(ios_sock* rec) {
    int one = 1;
    w32_setsockopt(rec->socket, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &one, sizeof one);
}

int ios_connect(plat_socket_t s, const sockaddr* addr, int len) {
    socket_set_mode(s, 1, 4096);
    socket_set_mode(s, 2, 2);
    return w32_connect(s, addr, len);
}

int ios_listen(plat_socket_t s, int backlog) {
    socket_set_mode(s, 1, 4096);
    socket_set_mode(s, 2, 2);
    return w32_listen(s, backlog);
}

// ---------------------------------------------------------------- queues

int ios_txq_append(ios_txq** q, const void* data, size_t len) {
    if (!txq_make(q)) return 0;
    auto* n = static_cast<ios_txq_node*>(std::malloc(sizeof(ios_txq_node) + len));
    if (!n) {
        // On allocation failure the whole queue is freed and *q becomes null, so the bytes queued
        // earlier are dropped as well.
        ios_txq_free(q);
        return 0;
    }
    n->length = len;
    n->offset = 0;
    std::memcpy(n->data, data, len);
    txq_link(*q, n);
    return 1;
}

// Returns 1 when the queue is empty and freed (or was null), 0 when the socket or the budget stops
// it with data left, and a negative value on an error.
int ios_txq_flush(ios_txq** qp, plat_socket_t s, ios_sock* rec) {
    ios_txq* q = *qp;
    if (!q) return 1;
    while (q->head) {
        ios_txq_node* n = q->head;
        uint64_t chunk = n->length;
        if (rec && rec->tx_budget) {
            // With the budget spent, the flush stops with data left; throttle_tick raises the
            // budget later.
            if (rec->tx_budget <= rec->tx_sent) return 0;
            uint64_t room = rec->tx_budget - rec->tx_sent;
            if (room < chunk) chunk = room;
        }
        if (chunk > 0x40000000) chunk = 0x40000000;
        int r = w32_send(s, n->data + n->offset, static_cast<int>(chunk), 0);
        if (r < 0) return ios_would_block(errno) ? 0 : r;
        // A send of zero bytes is treated as "try again later".
        if (r == 0) return 0;
        if (rec) rec->tx_sent += static_cast<uint64_t>(r);
        q->total -= static_cast<uint64_t>(r);
        if (static_cast<uint64_t>(r) < n->length) {
            // An offset instead of moving the rest to the front: a large block
            // sent in pieces would otherwise be copied over and over.
            n->offset += static_cast<uint64_t>(r);
            n->length -= static_cast<uint64_t>(r);
            return 0;
        }
        q->head = n->next;
        if (!q->head) q->tail = nullptr;
        q->nodes--;
        std::free(n);
    }
    // An emptied queue is freed, so the record's queue pointer is null again and ios_write goes
    // back to direct sends.
    std::free(q);
    *qp = nullptr;
    return 1;
}

void ios_txq_free(ios_txq** qp) {
    ios_txq* q = *qp;
    if (!q) return;
    while (q->head) {
        ios_txq_node* n = q->head;
        q->head = n->next;
        std::free(n);
    }
    std::free(q);
    *qp = nullptr;
}

// ---------------------------------------------------------------- wait sets

void ios_waitset_clear(ios_waitset* ws) {
    ws->nsockets = 0;
    ws->per_kind[0] = ws->per_kind[1] = ws->per_kind[2] = 0;
    ws->nhandles = 0;
    ws->signalled = 0;
    // An ipc_index of -1 means the set holds no IPC endpoint.
    ws->ipc_index = -1;
    ws->highest = -1;
}

void ios_waitset_add(ios_waitset* ws, plat_socket_t s, int kind) {
    if (kind < 0 || kind > 2 || s < 0) return;
    if (ws->per_kind[kind] >= IOS_MAX_SOCKETS) {
        log_at_level(4, "No space for socket in FD_SET");
        return;
    }
    ws->sockets[ws->nsockets++] = ios_waitset::entry{s, static_cast<uint8_t>(kind), 0};
    ws->per_kind[kind]++;
    ws_mark(ws, s);
    // Logs the kind as one of the letters r, w or x.
    if (log_debug_level > 12) log_debug("waitset add %c %d", "rwx"[kind], static_cast<int>(s));
}
void ios_waitset_add_read(ios_waitset* ws, plat_socket_t s) { ios_waitset_add(ws, s, 0); }
void ios_waitset_add_write(ios_waitset* ws, plat_socket_t s) { ios_waitset_add(ws, s, 1); }
void ios_waitset_add_except(ios_waitset* ws, plat_socket_t s) { ios_waitset_add(ws, s, 2); }

int ios_waitset_add_handle(ios_waitset* ws, plat_handle h) {
    if (ws->nhandles >= IOS_MAX_HANDLES) {
        log_at_level(4, "No space for handle in wait set");
        return -1;
    }
    // Cleared so that a plain handle is not taken for a throttle timer; ios_collect sets the owner
    // after adding a timer.
    ws->timer_owner[ws->nhandles] = nullptr;
    ws->handles[ws->nhandles] = h;
    // The returned index is also the handle's bit in signalled.
    return ws->nhandles++;
}

int ios_waitset_add_ipc(ios_waitset* ws) {
    plat_handle h = ipc_read_event();
    if (h < 0) return -1;
    ws->ipc_index = ios_waitset_add_handle(ws, h);
    return ws->ipc_index;
}

int ios_waitset_ready(const ios_waitset* ws, plat_socket_t s, int kind) {
    for (int i = 0; i < ws->nsockets; i++)
        if (ws->sockets[i].socket == s && ws->sockets[i].kind == kind) return ws->sockets[i].ready;
    return 0;
}
int ios_waitset_readable(const ios_waitset* ws, plat_socket_t s) { return ios_waitset_ready(ws, s, 0); }
int ios_waitset_writable(const ios_waitset* ws, plat_socket_t s) { return ios_waitset_ready(ws, s, 1); }
int ios_waitset_excepted(const ios_waitset* ws, plat_socket_t s) { return ios_waitset_ready(ws, s, 2); }

int ios_waitset_handle_ready(const ios_waitset* ws, plat_handle h) {
    for (int i = 0; i < ws->nhandles; i++)
        if (ws->handles[i] == h) return (ws->signalled >> i) & 1;
    return 0;
}
int ios_waitset_ipc_ready(const ios_waitset* ws) {
    return ws->ipc_index >= 0 && ((ws->signalled >> ws->ipc_index) & 1);
}

int ios_wait(ios_waitset* ws, timeval* tv) {
    static const uint16_t want[3] = {PLAT_WAIT_READ, PLAT_WAIT_WRITE, PLAT_WAIT_EXCEPT};
    plat_wait_item items[3 * IOS_MAX_SOCKETS + IOS_MAX_HANDLES];
    const int ns = ws->nsockets, nh = ws->nhandles;
    // Sockets come first and handles after them, so handle i is item ns + i.
    for (int i = 0; i < ns; i++) items[i] = plat_wait_item{ws->sockets[i].socket, want[ws->sockets[i].kind], 0, 0};
    for (int i = 0; i < nh; i++) items[ns + i] = plat_wait_item{ws->handles[i], 0, 0, 0};
    for (int i = 0; i < ns; i++) ws->sockets[i].ready = 0;
    ws->signalled = 0;

    // Waits in slices of at most a second so that a signal raised by another
    // thread ends the wait soon, as the sliced select does.
    int64_t left = tv ? static_cast<int64_t>(tv->tv_sec) * 1000 + tv->tv_usec / 1000 : -1;
    if (left < -1) left = 0;
    int rc;
    for (;;) {
        // Any pending signal ends the wait with -1 before the next slice.
        if (ios_signal_pending(0)) {
            errno = 4;
            return -1;
        }
        int64_t slice = (left < 0 || left > 1000) ? 1000 : left;
        uint64_t t0 = plat_tick_ms();
        rc = plat_wait(items, static_cast<size_t>(ns + nh), slice);
        if (rc != 0) break;
        // Elapsed time is subtracted only for a finite wait; when nothing is ready in time the
        // result is 0.
        if (left >= 0) {
            left -= static_cast<int64_t>(plat_tick_ms() - t0);
            if (left <= 0) return 0;
        }
    }
    if (rc < 0) {
        int err = plat_last_error();
        errno = err;
        log_error("Wait failed (error 0x%x)", static_cast<unsigned>(err));
        return -1;
    }
    int count = 0;
    bool ticked = false;
    for (int i = 0; i < ns; i++) {
        if (items[i].got) {
            ws->sockets[i].ready = 1;
            count++;
        }
    }
    for (int i = 0; i < nh; i++) {
        if (!(items[ns + i].got & PLAT_WAIT_SIGNALLED)) continue;
        // Throttle timers are not reported as ready; their budgets are refilled here instead.
        if (ws->timer_owner[i]) {
            // The throttle tick runs here, on the record's own thread.
            throttle_tick(ws->timer_owner[i], items[ns + i].fired);
            ticked = true;
            continue;
        }
        ws->signalled |= uint64_t{1} << i;
        count++;
    }
    // When only throttle timers fired, the call returns -1 as an interrupted wait would, and
    // ios_poll then returns 0, so the next pass collects again with the new budgets.
    if (count == 0 && ticked) {
        errno = 4;
        return -1;
    }
    return count;
}

void ios_close_wsa_event() {}

// ---------------------------------------------------------------- loop

plat_socket_t ios_collect(ios_waitset* ws) {
    // The backlog is checked once per collection.
    const bool backlog = link_backlogged();
    for (ios_sock* rec = t_ios.head; rec; rec = rec->next) {
        const plat_socket_t s = rec->socket;
        switch (rec->type) {
        case IOS_CONNECTING:
            ios_waitset_add_write(ws, s);
            ios_waitset_add_except(ws, s);
            break;
        case IOS_STREAM:
            if (fits_budget(rec)) ios_waitset_add_write(ws, s);
            // Streams also want reads, under the same conditions as yielding records.
            [[fallthrough]];
        case IOS_YIELDING:
            if (!paused(rec) && !class_blocked(rec) && (!backlog || (rec->flags & IOS_READ_DESPITE_BACKLOG)))
                ios_waitset_add_read(ws, s);
            break;
        case IOS_READER:
        case IOS_MAILBOX:
            // Mailbox records wait on their event rather than on a socket.
            if (rec->flags & IOS_MAILBOX_REC) {
                if (rec->mailbox_event >= 0) ios_waitset_add_handle(ws, rec->mailbox_event);
            } else {
                ios_waitset_add_read(ws, s);
            }
            break;
        case IOS_PAUSABLE:
            if (!paused(rec) && !class_blocked(rec)) ios_waitset_add_read(ws, s);
            break;
        case IOS_CLOSING_KEEP:
        case IOS_CLOSING:
            // Closing records only wait to write out their queues.
            if (fits_budget(rec)) ios_waitset_add_write(ws, s);
            break;
        default:
            break;
        }
        // A throttled record's timer is added whatever its type, with the record noted as its
        // owner so that ios_wait runs its tick.
        if (rec->tx_budget && rec->throttle_timer >= 0) {
            int i = ios_waitset_add_handle(ws, rec->throttle_timer);
            if (i >= 0) ws->timer_owner[i] = rec;
        }
    }
    // Lingering sockets always wait for writability.
    for (ios_linger* e = t_ios.linger; e; e = e->next) ios_waitset_add_write(ws, e->socket);
    return ws->highest;
}

namespace {

// Serves one ready record. Returns the result of its on_event (non-zero: the
// link is lost); *stop is set when the registry changed under the callbacks.
int serve(ios_sock* rec, ios_waitset* ws, int* ready, bool* stop) {
    const uint64_t gen = t_ios.generation;
    const plat_socket_t s = rec->socket;
    // Sets *stop when the generation moved. A record whose type became IOS_NONE also ends its own
    // service, but does not stop the walk.
    auto changed = [&] { return (*stop = t_ios.generation != gen) || rec->type == IOS_NONE; };
    switch (rec->type) {
    case IOS_CONNECTING: {
        int w = ios_waitset_writable(ws, s), x = ios_waitset_excepted(ws, s);
        if (!w && !x) return 0;
        *ready -= w + x;
        int err = 0, len = sizeof err;
        // The connect result is read from SO_ERROR, 0 on success, and handed to on_event.
        if (w32_getsockopt(s, PLAT_SOL_SOCKET, PLAT_SO_ERROR, &err, &len) != 0) err = errno;
        return rec->on_event ? rec->on_event(rec, err) : 0;
    }
    case IOS_STREAM:
    case IOS_CLOSING_KEEP:
    case IOS_CLOSING: {
        const uint8_t type = rec->type;
        if (ios_waitset_writable(ws, s)) {
            (*ready)--;
            int r = ios_txq_flush(&rec->txq, s, rec);
            // A closing record whose flush has ended, emptied or failed, is closed and marked
            // IOS_CLOSED, but it stays in the registry.
            if (r != 0 && type == IOS_CLOSING) {
                w32_closesocket(s);
                ios_txq_free(&rec->txq);
                rec->socket = PLAT_INVALID_SOCKET;
                rec->type = IOS_CLOSED;
                return 0;
            }
            if (r < 0) {
                // The peer is gone: the queued bytes cannot be delivered. Drop
                // them so the write interest ends, and let the owner's read
                // meet the error (a stream) or finish its close.
                log_debug("ios flush(%d) error %d", static_cast<int>(s), errno);
                ios_txq_free(&rec->txq);
                if (type == IOS_STREAM) return rec->on_event ? rec->on_event(rec, 0) : 0;
            }
            // Reached after the queue has emptied, or after an error on a record that is not a
            // stream. The owner learns that output has ended, and throttle_cb may then supply more
            // while a budget is set.
            if (r != 0 && rec->ios_control) {
                rec->ios_control(rec, 1);
                if (changed()) return 0;
                if (rec->throttle_cb && rec->tx_budget) rec->throttle_cb(rec);
                if (changed()) return 0;
            }
        }
        // The read is served only if the record was a stream and is still one after the write
        // step.
        if (type == IOS_STREAM && rec->type == IOS_STREAM && ios_waitset_readable(ws, s)) {
            (*ready)--;
            // Readiness is counted even when the read is ignored, so the ready count stays in
            // step.
            if (paused(rec) || class_blocked(rec)) return 0;
            return rec->on_event ? rec->on_event(rec, 0) : 0;
        }
        return 0;
    }
    case IOS_READER:
    case IOS_MAILBOX:
        if (rec->flags & IOS_MAILBOX_REC) {
            if (!ios_waitset_handle_ready(ws, rec->mailbox_event)) return 0;
        } else if (!ios_waitset_readable(ws, s)) {
            return 0;
        }
        (*ready)--;
        return rec->on_event ? rec->on_event(rec, 0) : 0;
    case IOS_PAUSABLE:
    case IOS_YIELDING:
        if (!ios_waitset_readable(ws, s)) return 0;
        (*ready)--;
        if (paused(rec) || class_blocked(rec)) return 0;
        return rec->on_event ? rec->on_event(rec, 0) : 0;
    default:
        return 0;
    }
}

} // namespace

int ios_dispatch(int* ready, ios_waitset* ws) {
    if (*ready <= 0) return 0;
    // Lingering entries are served first, using up ready counts.
    linger_pass(0, ws, ready);
    ios_sock* rec = t_ios.head;
    while (rec && *ready > 0) {
        // The next record is saved before serving because a callback may unregister this one; a
        // changed registry ends the walk instead.
        ios_sock* next = rec->next;
        bool stop = false;
        if (serve(rec, ws, ready, &stop) != 0) {
            // Any non-zero on_event ends dispatch with -1, and the remaining ready records wait
            // for the next pass.
            if (ios_link_lost_hook && ios_link_lost_hook()) log_debug("ks connection lost");
            return -1;
        }
        if (stop) break;
        rec = next;
    }
    return 0;
}

void ios_tick() {
    ios_sock* rec = t_ios.head;
    while (rec) {
        ios_sock* next = rec->next;
        uint64_t gen = t_ios.generation;
        if (rec->on_tick) rec->on_tick(rec);
        // The same generation guard as in dispatch.
        if (t_ios.generation != gen) break;
        rec = next;
    }
    // Each tick takes 10 seconds from every lingering countdown.
    linger_pass(10, nullptr, nullptr);
}

int ios_poll(int64_t timeout_us, uint32_t* signals) {
    ios_waitset ws;
    ios_waitset_clear(&ws);
    if (ipc_read_event() >= 0) ios_waitset_add_ipc(&ws);
    ios_collect(&ws);
    // A pending signal returns 1 before waiting, with the signal word in *signals.
    if (signals && (*signals = g_signals.load())) return 1;
    if (timeout_us < 0) timeout_us = 0;
    // A negative timeout becomes 0, a poll that does not wait.
    timeval tv{static_cast<time_t>(timeout_us / 1000000), static_cast<suseconds_t>(timeout_us % 1000000)};
    int rc = ios_wait(&ws, &tv);
    if (signals && (*signals = g_signals.load())) return 1;
    if (rc <= 0) return 0;
    if (ios_waitset_ipc_ready(&ws)) {
        ios_drain_ipc();
        // IPC readiness uses up one ready count.
        if (--rc <= 0) return 0;
    }
    return ios_dispatch(&rc, &ws);
}

void ios_close_all() {
    // Blocked classes are lifted before the records are closed.
    t_ios.blocked = 0;
    while (t_ios.head) {
        ios_sock* rec = t_ios.head;
        // The queue is freed before unregistering, so no linger entry is made and the socket
        // closes at once.
        ios_txq_free(&rec->txq);
        ios_unregister(rec);
    }
    while (t_ios.linger) {
        ios_linger* e = t_ios.linger;
        t_ios.linger = e->next;
        linger_close(e);
    }
}

void ios_shutdown(int passes) {
    while (t_ios.head) ios_unregister(t_ios.head);
    for (;;) {
        // Each pass flushes the lingering entries and takes one second from their countdowns. With
        // passes 3 there are three flush passes and two one-second sleeps, after which
        // ios_close_all closes whatever remains.
        linger_pass(1, nullptr, nullptr);
        if (!t_ios.linger) return;
        if (passes < 2) {
            ios_close_all();
            return;
        }
        plat_sleep_ms(1000);
        passes--;
    }
}

void ios_drain_ipc() {
    unsigned char buf[IPC_MAX_PAYLOAD];
    // Bounded, so that a flood of posts cannot hold the loop here for ever;
    // what is left keeps the endpoint signalled for the next pass.
    for (int i = 0; i < 1024 && ipc_read_event() >= 0; i++) {
        int n = ipc_recv(0xff, buf, IPC_MAX_PAYLOAD, -1);
        // A result of -2 ends the draining; any other negative result skips only that read.
        if (n == -2) break;
        if (n < 0) continue;
        ipc_dispatch(buf, static_cast<size_t>(n));
    }
}

// ---------------------------------------------------------------- thread words

void ios_set_server_link(ios_sock* link) { t_ios.link = link; }
void ios_set_signal_mute(bool mute) { t_ios.mute = mute; }
// Returned by reference, so callers change this thread's blocked classes directly.
uint32_t& ios_blocked_classes() { return t_ios.blocked; }
ios_sock* ios_registry() { return t_ios.head; }

// ---------------------------------------------------------------- signals

void ios_raise_signal(int code) {
    if (t_ios.mute) return;
    ios_signal_set(code);
}

void ios_signal_set(int code) {
    // Code 2 is folded into 15, the code core_raise_terminate raises.
    if (code == 2) code = 15;
    // Codes are taken modulo 32, so 33 sets bit 1.
    const uint32_t bit = uint32_t{1} << (static_cast<unsigned>(code) % 32u);
    uint32_t w = g_signals.load();
    // Frozen once terminate is set; otherwise no raise from any thread is lost.
    while (!(w & IOS_SIG_TERMINATE) && !g_signals.compare_exchange_weak(w, w | bit)) {}
}

// A mask of 0 selects the default mask.
uint32_t ios_signal_pending(uint32_t mask) { return g_signals.load() & (mask ? mask : IOS_SIG_DEFAULT_MASK); }

void ios_signal_clear(uint32_t bits) {
    uint32_t w = g_signals.load();
    while (!(w & IOS_SIG_TERMINATE) && !g_signals.compare_exchange_weak(w, w & ~bits)) {}
}

uint32_t ios_signal_word() { return g_signals.load(); }

void ios_random_timeout(timeval* tv, long seconds, uint32_t bound_us) {
    uint32_t r = 0;
    plat_random_bytes(&r, sizeof r);
    // r * 1000 wraps modulo 2^32 before the remainder is taken, which keeps part below bound_us.
    // With bound 2500000 and part 1700000, the result is seconds + 1 and 700000 µs.
    uint32_t part = bound_us ? static_cast<uint32_t>(r * 1000u) % bound_us : 0;
    tv->tv_sec = static_cast<time_t>(seconds + part / 1000000);
    tv->tv_usec = static_cast<suseconds_t>(part % 1000000);
}

bool ios_would_block(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

// ---------------------------------------------------------------- the core's loop

int ios_run_until_terminate(uint32_t tick_ms) {
    // A tick period of 0 means 10 seconds.
    if (tick_ms == 0) tick_ms = 10000;
    uint64_t next = plat_tick_ms() + tick_ms;
    while (!(g_signals.load() & IOS_SIG_TERMINATE)) {
        uint64_t now = plat_tick_ms();
        if (now >= next) {
            ios_tick();
            next = now + tick_ms;
        }
        uint32_t sig = 0;
        // Signals reported by the poll are cleared unless terminate is among them, which then ends
        // the loop.
        if (ios_poll(static_cast<int64_t>(next - now) * 1000, &sig) == 1 && !(sig & IOS_SIG_TERMINATE))
            ios_signal_clear(sig);
    }
    return 0;
}

namespace {
// rec is the first member, so the ios_sock pointer passed to on_event converts back to the
// attached wrapper.
struct attached {
    ios_sock rec;
    void (*cb)(void* user, int socket);
    void* user;
};
int attached_event(ios_sock* rec, int) {
    auto* a = reinterpret_cast<attached*>(rec);
    if (a->cb) a->cb(a->user, static_cast<int>(rec->socket));
    return 0;
}
} // namespace

// Registers the socket as a plain reader on the calling thread's registry, and the callback
// receives it each time it is readable. The returned pointer is what ios_detach_record takes.
void* ios_attach_socket(int socket, void (*cb)(void* user, int socket), void* user) {
    auto* a = new (std::nothrow) attached{};
    if (!a) return nullptr;
    ios_init(&a->rec, attached_event, nullptr, nullptr);
    a->cb = cb;
    a->user = user;
    ios_register(&a->rec, socket, IOS_READER);
    return a;
}

void ios_detach_record(void* record) {
    auto* a = static_cast<attached*>(record);
    if (!a) return;
    ios_unregister(&a->rec);
    // Unregistering closes the socket before the wrapper is freed, since an attached record queues
    // no output.
    delete a;
}
