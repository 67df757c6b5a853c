#include "core/sendq.h"

#include "core/log.h"
#include "core/loop_internal.h"
#include "core/sockets.h"
#include "platform/errors.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr uint64_t THROTTLE_FLOOR = 2095;
constexpr uint32_t THROTTLE_PERIOD_MS = 100;
// One send never asks for more than this.
constexpr size_t SEND_CHUNK_MAX = 0x40000000;

// How much of len the record's budget lets out now.
uint64_t budget_room(const ios_sock* rec, uint64_t len) {
    if (!rec || !rec->tx_budget) return len;
    if (rec->tx_budget <= rec->tx_sent) return 0;
    uint64_t room = rec->tx_budget - rec->tx_sent;
    return room < len ? room : len;
}

// Sends what the socket takes at once (within the throttle budget): the bytes
// sent, or -1 on an error the caller must report.
int64_t send_now(ios_sock* rec, const unsigned char* p, size_t len) {
    size_t sent = 0;
    while (sent < len) {
        size_t chunk = static_cast<size_t>(budget_room(rec, len - sent));
        if (chunk == 0) break;
        if (chunk > SEND_CHUNK_MAX) chunk = SEND_CHUNK_MAX;
        int n = w32_send(rec->socket, p + sent, static_cast<int>(chunk), 0);
        if (n > 0) {
            rec->tx_sent += static_cast<uint64_t>(n);
            sent += static_cast<size_t>(n);
            continue;
        }
        if ((n == 0 || ios_would_block()) && rec->ios_control) break;
        log_debug("ios_write(%d) error %d", static_cast<int>(rec->socket), plat_last_error());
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

// A queue just started: the loop must wait for the socket to take it, and the
// owner learns of the backlog.
void backlog_started(ios_sock* rec) {
    ios_watch(rec);
    if (rec->txq->nodes == 1 && rec->ios_control) rec->ios_control(rec, 0);
}

} // namespace

int ios_write(ios_sock* rec, const void* data, size_t len) {
    if (rec->socket < 0 || len == 0) return IOS_OK;
    if (rec->txq) return ios_txq_append(&rec->txq, data, len);
    auto* p = static_cast<const unsigned char*>(data);
    int64_t sent = send_now(rec, p, len);
    if (sent < 0) return IOS_ERR;
    if (static_cast<size_t>(sent) == len) return IOS_OK;
    // The rest must be queued in full, or the stream would lose a piece of the
    // block while later writes go on: a failed append is an error.
    if (ios_txq_append(&rec->txq, p + sent, len - static_cast<size_t>(sent)) != IOS_OK) return IOS_ERR;
    backlog_started(rec);
    return IOS_OK;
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

int ios_write_block(ios_sock* rec, ios_txq_node** block, size_t len) {
    ios_txq_node* n = *block;
    if (rec->socket < 0 || len == 0) return IOS_OK;
    int64_t sent = 0;
    if (!rec->txq) {
        sent = send_now(rec, n->data, len);
        if (sent < 0) return IOS_ERR;
        if (static_cast<size_t>(sent) == len) return IOS_OK;
    }
    // The block joins the queue as it is, the part sent skipped by its offset.
    if (!txq_make(&rec->txq)) return IOS_ERR;
    n->offset = static_cast<uint64_t>(sent);
    n->length = len - static_cast<size_t>(sent);
    txq_link(rec->txq, n);
    *block = nullptr;
    backlog_started(rec);
    return IOS_OK;
}

void ios_set_tx_throttle(ios_sock* rec, uint64_t rate, ios_throttle_fn cb) {
    bool was_set = rec->tx_budget != 0;
    rec->tx_budget = 0;
    rec->throttle_cb = nullptr;
    ios_watch(rec);
    if (rate > 0) {
        if (!rec->ios_control) {
            log_at_level(2, "ios_set_tx_throttle without ios_control");
            return;
        }
        if (!was_set) rec->tx_sent = 0;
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
        // Only stopped: the loop may still hold the timer in its wait set, and
        // a new timer could get the same descriptor. ios_unregister closes it.
        if (rec->throttle_timer >= 0) plat_timer_cancel(rec->throttle_timer);
    }
}

void ios_set_nodelay(ios_sock* rec) {
    int one = 1;
    w32_setsockopt(rec->socket, PLAT_IPPROTO_TCP, PLAT_TCP_NODELAY, &one, sizeof one);
}

// Whether the queue's head may go out now. A head larger than the burst
// could never fit under the capped budget, so it asks only for a full burst
// of room; the flush then sends what the budget allows.
bool ios_fits_budget(const ios_sock* rec) {
    if (!rec->txq || !rec->txq->head) return false;
    if (rec->tx_budget == 0) return true;
    uint64_t need = rec->txq->head->length;
    if (need > rec->burst) need = rec->burst;
    return rec->tx_sent + need <= rec->tx_budget;
}

void ios_throttle_tick(ios_sock* rec, uint32_t fired) {
    if (rec->tx_budget == 0) return;
    uint64_t step = rec->txq ? rec->quantum : rec->quantum / 2;
    rec->tx_budget += step * (fired ? fired : 1);
    uint64_t cap = rec->tx_sent + rec->burst;
    if (rec->tx_budget > cap) rec->tx_budget = cap;
}

// ---------------------------------------------------------------- queues

int ios_txq_append(ios_txq** q, const void* data, size_t len) {
    if (!txq_make(q)) return IOS_ERR;
    auto* n = static_cast<ios_txq_node*>(std::malloc(sizeof(ios_txq_node) + len));
    if (!n) {
        ios_txq_free(q);
        return IOS_ERR;
    }
    n->length = len;
    n->offset = 0;
    std::memcpy(n->data, data, len);
    txq_link(*q, n);
    return IOS_OK;
}

int ios_txq_flush(ios_txq** qp, plat_socket_t s, ios_sock* rec) {
    ios_txq* q = *qp;
    if (!q) return IOS_OK;
    while (q->head) {
        ios_txq_node* n = q->head;
        uint64_t chunk = budget_room(rec, n->length);
        if (chunk == 0) return IOS_TXQ_PENDING;
        if (chunk > SEND_CHUNK_MAX) chunk = SEND_CHUNK_MAX;
        int r = w32_send(s, n->data + n->offset, static_cast<int>(chunk), 0);
        if (r < 0) return ios_would_block() ? IOS_TXQ_PENDING : IOS_ERR;
        if (r == 0) return IOS_TXQ_PENDING;
        if (rec) rec->tx_sent += static_cast<uint64_t>(r);
        q->total -= static_cast<uint64_t>(r);
        if (static_cast<uint64_t>(r) < n->length) {
            // An offset instead of moving the rest to the front: a large block
            // sent in pieces would otherwise be copied over and over.
            n->offset += static_cast<uint64_t>(r);
            n->length -= static_cast<uint64_t>(r);
            return IOS_TXQ_PENDING;
        }
        q->head = n->next;
        if (!q->head) q->tail = nullptr;
        q->nodes--;
        std::free(n);
    }
    std::free(q);
    *qp = nullptr;
    return IOS_OK;
}

ios_txq* ios_txq_take(ios_sock* rec) {
    ios_txq* q = rec->txq;
    rec->txq = nullptr;
    return q;
}

void ios_txq_give(ios_sock* rec, ios_txq* q) { rec->txq = q; }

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
