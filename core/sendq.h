// The send side of event-loop records: writes that queue what the socket
// cannot take at once, the per-record output queue the loop flushes when the
// socket turns writable, and an optional transmit rate limit.
//
// A record with an ios_control callback is told when its backlog starts (0)
// and when the queue has drained (1); without one a write that would block is
// an error. The rate limit gives a budget of a tenth of the rate (at least
// 2095 bytes) every 100 ms, up to two such quanta ahead of what was sent; the
// loop ticks it from the record's own timer.
#pragma once
#include "core/loop.h"

#include <cstddef>
#include <cstdint>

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

// 1 accepted (sent or queued), 0 error: the caller tears the record down.
int ios_write(ios_sock* rec, const void* data, size_t len);
// A write buffer that can join the send queue without a copy: data holds
// capacity bytes; free it with free().
ios_txq_node* ios_block_new(size_t capacity);
// Writes the first len bytes of *block like ios_write, except that what must
// wait is queued in the block itself: the queue then owns it and *block
// becomes null; otherwise it stays the caller's.
int ios_write_block(ios_sock* rec, ios_txq_node** block, size_t len);
// rate in bytes a second; 0 lifts the limit. cb is called when the queue has
// drained under a limit.
void ios_set_tx_throttle(ios_sock* rec, uint64_t rate, ios_throttle_fn cb);
void ios_set_nodelay(ios_sock* rec);

int ios_txq_append(ios_txq** q, const void* data, size_t len);
// 1 emptied (queue freed), 0 would block or out of budget, negative: error.
int ios_txq_flush(ios_txq** q, plat_socket_t s, ios_sock* rec);
void ios_txq_free(ios_txq** q);
