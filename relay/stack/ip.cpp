// IPv4 input and output: header checks, reassembly of fragments, output with
// fragmentation, and the output queue. Headers stay in network byte order in
// the buffer; input code reads the fields it needs.
#include <cstring>
#include <new>

#include "relay/stack/stack_impl.h"

namespace {
constexpr uint16_t IP_DF = 0x4000;
constexpr uint16_t IP_MF = 0x2000;
constexpr uint16_t IP_OFFMASK = 0x1FFF;
constexpr int REASS_TTL = 60;  // slow ticks, 30 s

// Frees every fragment, unlinks q from its bucket's doubly linked list (moving the head if q was
// first) and updates both counters. q is deleted, so a caller must read q->next before calling.
void free_queue(reass_queue* q, int bucket) {
    stack_instance* s = g_stack;
    while (q->frags) {
        pkt_buf* f = q->frags;
        q->frags = f->chain;
        pkt_free(f);
        s->reass_frags--;
    }
    if (q->prev)
        q->prev->next = q->next;
    else
        s->reass[bucket] = q->next;
    if (q->next) q->next->prev = q->prev;
    s->reass_queues--;
    delete q;
}

int bucket_of(const uint8_t* ip, uint16_t id) {
    // Packs the low nibbles of the first two source-address bytes into 8 bits and XORs in the id;
    // for example, bytes 0x0A and 0x01 give 0x1A. The mask assumes REASS_BUCKETS is a power of
    // two.
    return (((ip[12] & 0x0F) | ((ip[13] & 0x0F) << 4)) ^ id) & (REASS_BUCKETS - 1);
}
}  // namespace

void stack_ip_input(pkt_buf* m) {
    stack_instance* s = g_stack;
    s->stats.ip_received++;
    if (m->len < 20) {
        s->stats.ip_short++;
        pkt_free(m);
        return;
    }
    uint8_t* ip = m->data;
    uint32_t hlen = (ip[0] & 0x0F) * 4u;
    if ((ip[0] >> 4) != 4 || hlen < 20 || hlen > m->len) {
        s->stats.ip_bad_hlen++;
        pkt_free(m);
        return;
    }
    if (stack_checksum(ip, hlen) != 0) {
        s->stats.ip_bad_sum++;
        pkt_free(m);
        return;
    }
    uint32_t total = rd16(ip + 2);
    if (total < hlen || m->len < total) {
        s->stats.ip_short++;
        pkt_free(m);
        return;
    }
    // Trims link-layer padding beyond the IP total length.
    m->len = total;
    if (ip[8] == 0) {
        // A TTL of 0 on arrival gets a time-exceeded error; stack_icmp_error does not take m, so
        // it is freed here.
        stack_icmp_error(m, 11, 0, false);
        pkt_free(m);
        return;
    }
    uint16_t frag = rd16(ip + 6);
    if (frag & (IP_MF | IP_OFFMASK)) {
        s->stats.ip_fragments++;
        // Null means the fragment was kept or dropped; a non-null result is the whole datagram, so
        // its header length is read again.
        m = stack_ip_reass(m);
        if (!m) return;
        s->stats.ip_reassembled++;
        ip = m->data;
        hlen = (ip[0] & 0x0F) * 4u;
    }
    switch (ip[9]) {
    case 1: stack_icmp_input(m, hlen); break;
    case 6: stack_tcp_input(m, hlen, nullptr); break;
    case 17: stack_udp_input(m, hlen); break;
    default: pkt_free(m); break;
    }
}

pkt_buf* stack_ip_reass(pkt_buf* m) {
    stack_instance* s = g_stack;
    uint8_t* ip = m->data;
    uint32_t hlen = (ip[0] & 0x0F) * 4u;
    uint32_t payload = rd16(ip + 2) - hlen;
    uint16_t frag = rd16(ip + 6);
    uint16_t id = rd16(ip + 4);
    uint32_t off = (frag & IP_OFFMASK) * 8u;
    bool more = frag & IP_MF;
    // A fragment that could never be part of a legal datagram, or one more
    // than the reassembly budget allows, is not kept.
    if ((more && (payload == 0 || (payload & 7))) || off + payload > 65535 - hlen ||
        s->reass_frags >= REASS_MAX_FRAGS) {
        s->stats.ip_frag_dropped++;
        pkt_free(m);
        return nullptr;
    }
    int bucket = bucket_of(ip, id);
    uint32_t src = rdaddr(ip + 12), dst = rdaddr(ip + 16);
    reass_queue* q = s->reass[bucket];
    while (q && !(q->src == src && q->dst == dst && q->id == id && q->proto == ip[9])) q = q->next;

    // From here m holds only payload: frag_off is in bytes, and ip points at the header, which
    // stays in the same buffer in front of data.
    m->flags = (m->flags & ~static_cast<uint32_t>(PKT_MORE_FRAGS)) | (more ? static_cast<uint32_t>(PKT_MORE_FRAGS) : 0u);
    m->frag_off = off;
    m->ip = ip;
    m->data += hlen;
    m->len = payload;
    m->chain = nullptr;

    if (!q) {
        q = new (std::nothrow) reass_queue();
        if (!q) {
            pkt_free(m);
            return nullptr;
        }
        q->src = src;
        q->dst = dst;
        q->id = id;
        q->proto = ip[9];
        q->ttl = REASS_TTL;
        q->count = 1;
        q->frags = m;
        q->next = s->reass[bucket];
        if (q->next) q->next->prev = q;
        s->reass[bucket] = q;
        s->reass_queues++;
        s->reass_frags++;
        // A lone fragment has MF set or a nonzero offset, so a new queue is never complete.
        return nullptr;
    }

    pkt_buf* prev = nullptr;
    pkt_buf* cur = q->frags;
    while (cur && cur->frag_off <= m->frag_off) {
        prev = cur;
        cur = cur->chain;
    }
    if (prev) {
        uint32_t end = prev->frag_off + prev->len;
        // At the front, older data wins. With prev at 0 holding 1480 bytes and m at 1000 holding
        // 1480 bytes, m loses 480 bytes and keeps 1000 starting at 1480; a fragment that prev
        // covers entirely is dropped.
        if (end > m->frag_off) {
            uint32_t overlap = end - m->frag_off;
            if (overlap >= m->len) {
                s->stats.ip_frag_dropped++;
                pkt_free(m);
                return nullptr;
            }
            pkt_adj(m, static_cast<int>(overlap));
            m->frag_off += overlap;
        }
    }
    // At the back, newer data wins: later fragments that m covers completely are freed, and the
    // first one it covers only partly loses its head, which ends the loop.
    while (cur && cur->frag_off < m->frag_off + m->len) {
        uint32_t overlap = m->frag_off + m->len - cur->frag_off;
        if (overlap < cur->len) {
            pkt_adj(cur, static_cast<int>(overlap));
            cur->frag_off += overlap;
            break;
        }
        pkt_buf* gone = cur;
        cur = cur->chain;
        pkt_free(gone);
        q->count--;
        s->reass_frags--;
    }
    m->chain = cur;
    if (prev)
        prev->chain = m;
    else
        q->frags = m;
    q->count++;
    s->reass_frags++;

    uint32_t next = 0;
    pkt_buf* last = nullptr;
    // The datagram is complete only when the fragments run from offset 0 with no gap and the last
    // one has MF clear.
    for (pkt_buf* f = q->frags; f; f = f->chain) {
        if (f->frag_off != next) return nullptr;
        next += f->len;
        last = f;
    }
    if (last->flags & PKT_MORE_FRAGS) return nullptr;

    pkt_buf* first = q->frags;
    // The header length is the distance from the first fragment's saved header to its payload.
    uint32_t first_hlen = static_cast<uint32_t>(first->data - first->ip);
    // A datagram of 65536 bytes or more cannot be expressed, so the whole queue is discarded.
    if (first_hlen + next >= 65536) {
        free_queue(q, bucket);
        return nullptr;
    }
    q->frags = first->chain;
    first->chain = nullptr;
    s->reass_frags--;
    for (pkt_buf* f = q->frags; f; f = f->chain) {
        if (!pkt_cat(first, f)) {
            pkt_free(first);
            free_queue(q, bucket);
            return nullptr;
        }
    }
    free_queue(q, bucket);
    // Steps back over the first fragment's header, still in the buffer, and rewrites total length,
    // fragment field and checksum for the joined datagram.
    first->data -= first_hlen;
    first->len += first_hlen;
    first->ip = nullptr;
    first->flags &= ~PKT_MORE_FRAGS;
    uint8_t* h = first->data;
    wr16(h + 2, static_cast<uint16_t>(first->len));
    wr16(h + 6, 0);
    wr16(h + 10, 0);
    wr16(h + 10, stack_checksum(h, first_hlen));
    return first;
}

void stack_ip_slow_tick() {
    stack_instance* s = g_stack;
    if (!s->reass_queues) return;
    for (int b = 0; b < REASS_BUCKETS; b++) {
        reass_queue* q = s->reass[b];
        while (q) {
            // next is read first because free_queue deletes q; an expired queue counts each of its
            // fragments as dropped.
            reass_queue* next = q->next;
            if (--q->ttl <= 0) {
                s->stats.ip_frag_dropped += static_cast<uint64_t>(q->count);
                free_queue(q, b);
            }
            q = next;
        }
    }
}

int stack_ip_output(stack_sock* so, pkt_buf* m) {
    stack_instance* s = g_stack;
    uint8_t* ip = m->data;
    // The header is always written as 20 bytes with no options, and only DF is kept from the
    // caller's fragment field; the id counter wraps at 16 bits.
    ip[0] = 0x45;
    uint16_t df = rd16(ip + 6) & IP_DF;
    uint16_t id = s->ip_id++;
    wr16(ip + 4, id);
    s->stats.ip_sent++;
    if (m->len <= static_cast<uint32_t>(s->mtu)) {
        wr16(ip + 2, static_cast<uint16_t>(m->len));
        wr16(ip + 6, df);
        wr16(ip + 10, 0);
        wr16(ip + 10, stack_checksum(ip, 20));
        stack_if_output(so, m);
        return 0;
    }
    // A packet that is too big and marked do-not-fragment is dropped, and -1 is returned to the
    // caller.
    if (df) {
        s->stats.ip_dropped_out++;
        pkt_free(m);
        return -1;
    }
    // With an MTU of 1500, chunk is 1480. A 3000-byte payload goes out as m carrying 1480 bytes,
    // then 1480 bytes at offset field 185 with MF, then 40 bytes at 370 without MF.
    const uint32_t chunk = static_cast<uint32_t>(s->mtu - 20) & ~7u;
    const uint32_t payload = m->len - 20;
    pkt_buf* head = nullptr;
    pkt_buf** tail = &head;
    for (uint32_t off = chunk; off < payload; off += chunk) {
        uint32_t n = payload - off < chunk ? payload - off : chunk;
        pkt_buf* f = pkt_new_room();
        // If any fragment cannot be allocated, the ones built so far and the original are freed,
        // and nothing is sent.
        if (!f) {
            while (head) {
                pkt_buf* g = head;
                head = g->chain;
                pkt_free(g);
            }
            pkt_free(m);
            s->stats.ip_dropped_out++;
            return -1;
        }
        std::memcpy(f->data, ip, 20);
        std::memcpy(f->data + 20, ip + 20 + off, n);
        f->len = 20 + n;
        uint16_t field = static_cast<uint16_t>(off / 8);
        if (off + n < payload) field |= IP_MF;
        wr16(f->data + 2, static_cast<uint16_t>(f->len));
        wr16(f->data + 6, field);
        wr16(f->data + 10, 0);
        wr16(f->data + 10, stack_checksum(f->data, 20));
        *tail = f;
        tail = &f->chain;
    }
    // m becomes the first fragment, at offset 0 with MF set; the copies took its header before
    // these fields changed.
    m->len = 20 + chunk;
    wr16(ip + 2, static_cast<uint16_t>(m->len));
    wr16(ip + 6, IP_MF);
    wr16(ip + 10, 0);
    wr16(ip + 10, stack_checksum(ip, 20));
    m->chain = head;
    for (pkt_buf* f = m; f;) {
        pkt_buf* next = f->chain;
        f->chain = nullptr;
        s->stats.ip_frag_sent++;
        stack_if_output(so, f);
        f = next;
    }
    return 0;
}

void stack_if_output(stack_sock* so, pkt_buf* m) {
    stack_instance* s = g_stack;
    m->owner = so;
    // Counting the packet against its socket lets stack_if_start hold off releasing the socket
    // until its last queued packet is gone.
    if (so) so->queued++;
    m->next = nullptr;
    m->prev = s->outq_tail;
    if (s->outq_tail)
        s->outq_tail->next = m;
    else
        s->outq_head = m;
    s->outq_tail = m;
    s->outq_count++;
    stack_if_start();
}

void stack_if_start() {
    stack_instance* s = g_stack;
    while (pkt_buf* m = s->outq_head) {
        s->outq_head = m->next;
        if (s->outq_head)
            s->outq_head->prev = nullptr;
        else
            s->outq_tail = nullptr;
        s->outq_count--;
        stack_sock* so = m->owner;
        bool send = true;
        if (so) {
            so->queued--;
            // Packets of a socket that is no longer in the list are discarded unsent, and the last
            // of them releases the socket.
            if (!so->in_list) {
                send = false;
                if (so->queued == 0) sock_release(so);
            }
        }
        if (send) stack_eth_output(m->data, m->len);
        // Every buffer taken off the queue is freed here, whether it was sent or not.
        pkt_free(m);
    }
}
