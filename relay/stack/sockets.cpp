// The stack's socket records and their host sockets: byte rings, look-up,
// host connects, listeners and accepts, host reads and writes, and the poll
// step that joins the host sockets to the TAP thread's wait.
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

#include "core/log.h"
#include "platform/errors.h"
#include "relay/stack/stack_impl.h"

// --- rings --------------------------------------------------------------------------
namespace {
// Rings from this size on are mapped on their own: the heap would keep what
// a stream's large send ring held long after the connection ended, once
// malloc's adaptive threshold had moved such blocks onto it.
constexpr uint32_t RING_MAPPED_MIN = 256 * 1024;

// Sizes from RING_MAPPED_MIN upward come from an anonymous mapping. A size of 0 still mallocs one
// byte, so the result is non-null on success.
uint8_t* ring_buf_new(uint32_t size) {
    if (size < RING_MAPPED_MIN) return static_cast<uint8_t*>(std::malloc(size ? size : 1));
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
}

// size must be the one the buffer was made with, since it alone chooses free() or munmap().
void ring_buf_delete(uint8_t* buf, uint32_t size) {
    if (!buf) return;
    if (size < RING_MAPPED_MIN)
        std::free(buf);
    else
        munmap(buf, size);
}
}  // namespace

// Records the new size and empties the ring. An existing buffer is replaced by one of the new size
// and its contents are discarded. With no buffer, allocation waits for ring_alloc. On failure the
// ring is left as it was.
bool ring_reserve(sock_ring* r, uint32_t size) {
    if (r->buf) {
        uint8_t* b = ring_buf_new(size);
        if (!b) return false;
        ring_buf_delete(r->buf, r->size);
        r->buf = b;
    }
    r->size = size;
    r->cc = r->wpos = r->rpos = 0;
    return true;
}

// Allocates lazily at the recorded size; it does nothing when a buffer exists.
bool ring_alloc(sock_ring* r) {
    if (!r->buf) r->buf = ring_buf_new(r->size);
    return r->buf != nullptr;
}

// Zeroes the whole record (size 0, no buffer), so a later ring_append stores nothing.
void ring_free(sock_ring* r) {
    ring_buf_delete(r->buf, r->size);
    *r = sock_ring{};
}

// Stores at most the free space, split at the end of the buffer, and returns how many bytes were
// stored. For example, size 8, cc 5, wpos 6 and len 4 give n = 3, with bytes going to 6, 7 and 0;
// wpos then becomes 1 and cc 8.
uint32_t ring_append(sock_ring* r, const uint8_t* data, uint32_t len) {
    if (!r->buf) return 0;
    uint32_t n = r->size - r->cc < len ? r->size - r->cc : len;
    uint32_t first = r->size - r->wpos < n ? r->size - r->wpos : n;
    std::memcpy(r->buf + r->wpos, data, first);
    std::memcpy(r->buf, data + first, n - first);
    r->wpos = (r->wpos + n) % (r->size ? r->size : 1);
    r->cc += n;
    return n;
}

// Consumes from the read side, clamped to the bytes held.
void ring_drop(sock_ring* r, uint32_t n) {
    if (n > r->cc) n = r->cc;
    if (!r->size) return;
    r->rpos = (r->rpos + n) % r->size;
    r->cc -= n;
}

// Copies len bytes that start off bytes past rpos without consuming them. This needs a non-zero
// size and off+len no more than cc.
void ring_copy(const sock_ring* r, uint32_t off, uint32_t len, uint8_t* out) {
    uint32_t pos = (r->rpos + off) % r->size;
    uint32_t first = r->size - pos < len ? r->size - pos : len;
    std::memcpy(out, r->buf + pos, first);
    std::memcpy(out + first, r->buf, len - first);
}

// --- records --------------------------------------------------------------------------
stack_sock* sock_new() {
    stack_sock* so = new (std::nothrow) stack_sock();
    if (!so) return nullptr;
    so->host = STACK_NO_HANDLE;
    so->poll_index = -1;
    so->state = SS_NOFDREF;
    return so;
}

void sock_link(stack_sock** head, stack_sock* so) {
    so->prev = nullptr;
    so->next = *head;
    if (*head) (*head)->prev = so;
    *head = so;
    so->in_list = true;
}

// Does nothing for a record not in a list. It clears the look-up cache when that points at the
// record, so sock_lookup cannot return it afterwards.
void sock_unlink(stack_sock** head, stack_sock** last, stack_sock* so) {
    if (!so->in_list) return;
    if (so->prev)
        so->prev->next = so->next;
    else
        *head = so->next;
    if (so->next) so->next->prev = so->prev;
    so->prev = so->next = nullptr;
    so->in_list = false;
    if (*last == so) *last = nullptr;
}

// The record's tcb is not deleted here; callers such as stack_tcp_listen delete it themselves.
void sock_release(stack_sock* so) {
    // Packets of it still in the output queue free it when they leave.
    if (so->queued > 0) return;
    ring_free(&so->rcv);
    ring_free(&so->snd);
    pkt_free(so->saved);
    delete so;
}

// Tries the cached last match first, then walks the list and caches whatever it finds.
stack_sock* sock_lookup(stack_sock* head, stack_sock** last, uint32_t faddr, uint16_t fport, uint32_t gaddr,
                        uint16_t gport) {
    stack_sock* so = *last;
    if (so && so->faddr == faddr && so->fport == fport && so->gaddr == gaddr && so->gport == gport) return so;
    for (so = head; so; so = so->next) {
        if (so->faddr == faddr && so->fport == fport && so->gaddr == gaddr && so->gport == gport) {
            *last = so;
            return so;
        }
    }
    return nullptr;
}

// Allocates both rings at the sizes ring_reserve recorded. If either allocation fails, the state
// and backlog membership stay as they were.
bool sock_mark_connected(stack_sock* so) {
    if (!ring_alloc(&so->rcv) || !ring_alloc(&so->snd)) return false;
    backlog_leave(so);
    so->state &= ~(SS_NOFDREF | SS_CONNECTING | SS_FIN_DRAIN);
    so->state |= SS_CONNECTED;
    return true;
}

// --- the SYN backlog ----------------------------------------------------------------
// Half-open connections are what a flood of SYNs makes, each with a host
// socket; the backlog bounds them, dropping the oldest without a word as a
// server's SYN backlog does (a PC that is still there sends its SYN again).
void backlog_enter(stack_sock* so) {
    stack_instance* s = g_stack;
    if (s->backlog_count >= TCP_BACKLOG_MAX) {
        if (!s->backlog_full)
            log_info("tcp: SYN backlog full (%d), the oldest half-open connections go", s->backlog_count);
        s->backlog_full = true;
        s->stats.tcp_backlog_drops++;
        stack_tcp_close(s->backlog_oldest->tcb);
    }
    so->backlog_older = s->backlog_newest;
    so->backlog_newer = nullptr;
    if (s->backlog_newest)
        s->backlog_newest->backlog_newer = so;
    else
        s->backlog_oldest = so;
    s->backlog_newest = so;
    so->in_backlog = true;
    s->backlog_count++;
}

void backlog_leave(stack_sock* so) {
    if (!so->in_backlog) return;
    stack_instance* s = g_stack;
    (so->backlog_newer ? so->backlog_newer->backlog_older : s->backlog_newest) = so->backlog_older;
    (so->backlog_older ? so->backlog_older->backlog_newer : s->backlog_oldest) = so->backlog_newer;
    so->backlog_newer = so->backlog_older = nullptr;
    so->in_backlog = false;
    s->backlog_count--;
    // Hysteresis: "full" ends only once the count falls to half the maximum, which keeps a flood
    // from logging on every SYN.
    if (s->backlog_full && s->backlog_count <= TCP_BACKLOG_MAX / 2) {
        log_info("tcp: SYN backlog down to %d after %llu dropped", s->backlog_count,
                 static_cast<unsigned long long>(s->stats.tcp_backlog_drops));
        s->backlog_full = false;
    }
}

namespace {
// Errors that mean "try later" rather than the end of the host socket.
bool nothing_now(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAENOTCONN; }

// The record loses its host reference only once both directions have ended.
void host_no_more_receive(stack_sock* so) {
    so->state |= SS_HOST_NO_RCV;
    if (so->state & SS_HOST_NO_SEND) so->state |= SS_NOFDREF;
}

// No shutdown is pending once sending has ended, so FIN_DRAIN is cleared.
void host_no_more_send(stack_sock* so) {
    so->state |= SS_HOST_NO_SEND;
    so->state &= ~SS_FIN_DRAIN;
    if (so->state & SS_HOST_NO_RCV) so->state |= SS_NOFDREF;
}

void host_options(stack_handle h) {
    const stack_host_ops& host = stack_host();
    host.set_option(h, STACK_OPT_REUSEADDR, 1);
    host.set_option(h, STACK_OPT_NODELAY, 1);
    host.set_option(h, STACK_OPT_SNDBUF, 65537);
}
}  // namespace

// --- data between the rings and the host socket ------------------------------------
void stack_sock_append(stack_sock* so, const uint8_t* data, uint32_t len, bool push) {
    // Bytes from the PC headed for the host socket go into the rcv ring.
    if (!len || (so->state & SS_HOST_NO_SEND)) return;
    // Pushed data goes straight out; a bulk stream collects in the ring and
    // is written in larger pieces by the poll step, which saves the host
    // socket's reader a wake-up per segment.
    if (push && so->rcv.cc == 0 && so->host != STACK_NO_HANDLE) {
        int err = 0;
        long n = stack_host().send(so->host, data, len, &err);
        // A failed send is left to the next write from the ring, which sees
        // the error again and ends the host side.
        if (n > 0) {
            data += n;
            len -= static_cast<uint32_t>(n);
        }
    }
    if (len) ring_append(&so->rcv, data, len);
}

// Bytes read, 0 when nothing is to be done now, -1 when the host side ended
// (the record may be gone then).
int stack_sock_read(stack_sock* so) {
    sock_ring* r = &so->snd;
    uint32_t space = r->size - r->cc;
    if (!space) return 0;
    // Reads above one segment are rounded down to whole segments. For example, space 10000 with
    // mss 1460 gives want = 10000 - 1240 = 8760, which is six segments.
    uint32_t mss = so->tcb ? so->tcb->maxseg : 1460;
    uint32_t want = space;
    if (want > mss) want -= want % mss;
    uint32_t first = r->size - r->wpos < want ? r->size - r->wpos : want;
    int err = 0;
    const stack_host_ops& host = stack_host();
    // Both pieces in one call where the host layer can, which halves the
    // reads (and the host sender's wake-ups) of a ring that wraps.
    bool both = want > first && host.recv2;
    long n = both ? host.recv2(so->host, r->buf + r->wpos, first, r->buf, want - first, &err)
                  : host.recv(so->host, r->buf + r->wpos, first, &err);
    if (n < 0 && nothing_now(err)) return 0;
    // A zero return is end of stream; either it or a real error ends host reception and tells TCP.
    if (n <= 0) {
        host_no_more_receive(so);
        stack_tcp_sockclosed(so->tcb);
        return -1;
    }
    uint32_t got = static_cast<uint32_t>(n);
    // The wrapped part is read only when the first read filled its piece, since a short read means
    // nothing more was waiting. An error from this second read is ignored.
    if (!both && got == first && want > first) {
        long n2 = stack_host().recv(so->host, r->buf, want - first, &err);
        if (n2 > 0) got += static_cast<uint32_t>(n2);
    }
    r->wpos = (r->wpos + got) % r->size;
    r->cc += got;
    return static_cast<int>(got);
}

int stack_sock_write(stack_sock* so) {
    sock_ring* r = &so->rcv;
    uint32_t total = 0;
    int err = 0;
    // Sends one contiguous piece per call. It stops on would-block or on a short write, which
    // means the host socket's buffer is full.
    while (r->cc) {
        uint32_t piece = r->size - r->rpos < r->cc ? r->size - r->rpos : r->cc;
        long n = stack_host().send(so->host, r->buf + r->rpos, piece, &err);
        if (n < 0) {
            if (nothing_now(err)) break;
            host_no_more_send(so);
            stack_tcp_sockclosed(so->tcb);
            return -1;
        }
        ring_drop(r, static_cast<uint32_t>(n));
        total += static_cast<uint32_t>(n);
        if (static_cast<uint32_t>(n) < piece) break;
    }
    // Once the ring is drained with a shutdown pending, the host's send side is shut and sending
    // is marked ended.
    if (r->cc == 0 && (so->state & SS_FIN_DRAIN)) {
        stack_host().shutdown_send(so->host);
        host_no_more_send(so);
    }
    return static_cast<int>(total);
}

// --- host connects, listeners, accepts ------------------------------------------------
int stack_tcp_connect_host(stack_sock* so, int* err) {
    // The target is the redirect listener for a REDIR verdict, loopback when the PC addressed the
    // gateway, and otherwise the PC's destination. The chosen endpoint is recorded in
    // host_faddr/host_fport.
    const stack_host_ops& host = stack_host();
    stack_handle h = host.tcp_socket(err);
    if (h == STACK_NO_HANDLE) return -1;
    host_options(h);
    uint32_t addr = so->faddr;
    uint16_t port = so->fport;
    if (so->tcb && so->tcb->verdict == SYN_REDIR) {
        stack_addr t = stack_redirect_target();
        addr = t.addr;
        port = t.port;
    } else if (addr == g_stack->gateway) {
        addr = g_stack->loopback;
    }
    so->host = h;
    // Clears every connection-state flag and marks the record connecting, so stack_poll_fill waits
    // for write readiness.
    so->state = (so->state & ~(SS_NOFDREF | SS_CONNECTED | SS_HOST_NO_RCV | SS_HOST_NO_SEND | SS_FIN_DRAIN)) |
                SS_CONNECTING;
    so->host_faddr = addr;
    so->host_fport = port;
    int r = host.connect(h, addr, port, err);
    // The local endpoint is read whatever connect returned.
    host.local_name(h, &so->host_laddr, &so->host_lport);
    return r;
}

// Listens on loopback at port (converted to network order). A new listener carries the given state
// flags and waits in TCPS_REDIRECT. On failure the last error is WSAENOBUFS for a record or tcb
// failure, or the host's error otherwise.
stack_sock* stack_tcp_listen(uint16_t port, uint32_t gaddr, uint16_t gport, uint32_t flags) {
    const stack_host_ops& host = stack_host();
    stack_sock* so = sock_new();
    if (!so || !stack_tcp_newcb(so)) {
        if (so) sock_release(so);
        plat_set_last_error(WSAENOBUFS);
        return nullptr;
    }
    int err = 0;
    stack_handle h = host.tcp_socket(&err);
    if (h != STACK_NO_HANDLE) {
        host.set_option(h, STACK_OPT_REUSEADDR, 1);
        if (host.bind_listen(h, g_stack->loopback, port_net(port), 1, &err) == 0) {
            so->host = h;
            so->kind = SOCK_ACCEPTED;
            so->gaddr = gaddr;
            so->gport = gport;
            so->state = flags | SS_LISTENING;
            so->tcb->state = TCPS_REDIRECT;
            if (flags & SS_ACCEPT_ONCE) so->tcb->timer[TCPT_KEEP] = TCPTV_LISTEN_ONCE;
            sock_link(&g_stack->tcp_head, so);
            return so;
        }
        host.close(h);
    }
    // sock_release does not delete the tcb, so it is removed here first.
    delete so->tcb;
    so->tcb = nullptr;
    sock_release(so);
    plat_set_last_error(err);
    return nullptr;
}

// An accept-once listener closes its listening handle and becomes the connection itself. Otherwise
// a new record takes the listener's endpoints. Either way the stack then opens toward the PC:
// SYN_SENT, an iss from the instance counter (advanced by TCP_ISSINCR), and stack_tcp_output
// sending the SYN.
void stack_tcp_accept(stack_sock* listener) {
    const stack_host_ops& host = stack_host();
    int err = 0;
    stack_handle h = host.accept(listener->host, &err);
    if (h == STACK_NO_HANDLE) return;
    stack_sock* so;
    if (listener->state & SS_ACCEPT_ONCE) {
        so = listener;
        host.close(so->host);
        so->state = SS_NOFDREF;
    } else {
        so = sock_new();
        if (!so || !stack_tcp_newcb(so)) {
            if (so) sock_release(so);
            host.close(h);
            return;
        }
        so->kind = SOCK_ACCEPTED;
        so->gaddr = listener->gaddr;
        so->gport = listener->gport;
        so->faddr = listener->faddr;
        so->fport = listener->fport;
        sock_link(&g_stack->tcp_head, so);
    }
    so->host = h;
    host_options(h);
    so->tos = 0;
    stack_tcpcb* tp = so->tcb;
    // Sizes only: the buffers come with the establishment.
    ring_reserve(&so->rcv, TCP_RING_BASE);
    ring_reserve(&so->snd, TCP_RING_BASE);
    stack_tcp_mss(tp, 0);
    stack_tcp_template(tp);
    tp->state = TCPS_SYN_SENT;
    tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
    tp->iss = g_stack->tcp_iss;
    g_stack->tcp_iss += TCP_ISSINCR;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    stack_tcp_output(tp);
}

// --- the poll step ------------------------------------------------------------------
int stack_waitset::add(stack_handle h, unsigned want) {
    // Returns the entry's index, or -1 when it cannot be stored. A -1 in poll_index makes
    // stack_poll skip the socket.
    try {
        entries.push_back({h, want, 0});
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return count() - 1;
}

// Builds the wait set and the timeout: 5 ms while any delayed ACK is pending, 500 ms while timers
// are needed, otherwise 60000 ms. delack_since marks when a pending delayed ACK was first seen and
// is reset when none is pending. Expired UDP flows are detached here.
void stack_poll_fill(stack_waitset* ws, int* timeout_ms) {
    stack_instance* s = g_stack;
    uint64_t now = stack_clock();
    bool delack = false;
    s->timers_needed = s->reass_queues > 0 || s->tcp_head != nullptr;
    for (stack_sock* so = s->tcp_head; so; so = so->next) {
        so->poll_index = -1;
        if (so->tcb && (so->tcb->flags & TF_DELACK) && !delack) {
            delack = true;
            if (!s->delack_since) s->delack_since = now;
        }
        if (so->host == STACK_NO_HANDLE || (so->state & SS_NOFDREF)) continue;
        unsigned want = 0;
        if (so->state & SS_LISTENING) {
            want = STACK_WANT_READ;
        } else if (so->state & SS_CONNECTING) {
            want = STACK_WANT_WRITE;
        } else if (so->state & SS_CONNECTED) {
            if (so->rcv.cc && !(so->state & SS_HOST_NO_SEND)) want |= STACK_WANT_WRITE;
            // Host reads are wanted only while the snd ring is under half full, which holds back
            // the host sender while the PC has not taken data.
            if (!(so->state & SS_HOST_NO_RCV) && so->snd.cc < so->snd.size / 2)
                want |= STACK_WANT_READ | STACK_WANT_EXCEPT;
        }
        if (want) so->poll_index = ws->add(so->host, want);
    }
    if (!delack) s->delack_since = 0;
    for (stack_sock* so = s->udp_head; so;) {
        stack_sock* next = so->next;
        if (so->expire_ms) {
            if (so->expire_ms <= now)
                stack_udp_detach(so);
            else
                s->timers_needed = 1;
        }
        so = next;
    }
    *timeout_ms = delack ? 5 : s->timers_needed ? 500 : 60000;
}

void stack_poll(stack_waitset* ws) {
    stack_instance* s = g_stack;
    uint64_t now = stack_clock();
    // The fast tick runs once a delayed ACK has waited over 4 ms; the slow ticks run about every
    // 500 ms.
    if (s->delack_since && now - s->delack_since > 4) {
        stack_tcp_fast_tick();
        s->delack_since = 0;
    }
    if (s->timers_needed && now - s->last_slow > 498) {
        s->last_slow = now;
        stack_ip_slow_tick();
        stack_tcp_slow_tick();
    }
    for (stack_sock* so = s->tcp_head; so;) {
        // next is read first because an accept, read or input call can end or free the record.
        stack_sock* next = so->next;
        int idx = so->poll_index;
        so->poll_index = -1;
        // The index was stored by stack_poll_fill; it is cleared so a record that was not added
        // this round is never matched with someone else's entry.
        if (idx < 0 || idx >= ws->count() || so->host == STACK_NO_HANDLE || (so->state & SS_NOFDREF)) {
            so = next;
            continue;
        }
        unsigned got = ws->entries[idx].got;
        if (got & (STACK_WANT_READ | STACK_WANT_EXCEPT)) {
            if (so->state & SS_LISTENING) {
                stack_tcp_accept(so);
                so = next;
                continue;
            }
            // A connecting socket's readiness is handled through write readiness below.
            if (!(so->state & SS_CONNECTING)) {
                int n = stack_sock_read(so);
                if (n < 0) {
                    so = next;
                    continue;
                }
                if (n > 0) stack_tcp_output(so->tcb);
            }
        }
        if (got & STACK_WANT_WRITE) {
            if (so->state & SS_CONNECTING) {
                so->state &= ~SS_CONNECTING;
                int err = stack_host().pending_error(so->host);
                // A real pending error marks the record finished. stack_tcp_input with no packet
                // lets TCP act on the outcome of the connect either way.
                if (err != 0 && !nothing_now(err)) so->state = SS_NOFDREF;
                stack_tcp_input(nullptr, 0, so);
            } else if (so->rcv.cc) {
                int n = stack_sock_write(so);
                if (n > 0) stack_tcp_output(so->tcb);
            }
        }
        so = next;
    }
    // Sends whatever the handlers queued for the PC.
    if (s->outq_head) stack_if_start();
}

// For example, with a 65536-byte ring it reads while under 32768 bytes are held. Above that, it
// reads only when every held byte has been sent and at least 4096 bytes are free.
bool snd_ring_wants_host(const stack_sock* so) {
    const sock_ring& r = so->snd;
    if (r.cc < r.size / 2) return true;
    // Once everything in the ring is on the wire, the peer's window can be
    // open while the ring is still half full; waiting for it to drain below
    // half would leave a stream's window a quarter empty on average. A
    // sixteenth of the ring keeps each read at two segments or more.
    const stack_tcpcb* tp = so->tcb;
    if (!tp) return false;
    uint32_t sent = tp->snd_nxt - tp->snd_una;
    return sent >= r.cc && r.size - r.cc >= r.size / 16;
}

// Tops up the send rings outside the poll step, for connected sockets that still read from their
// host and whose rings want more data.
void stack_sock_refill() {
    stack_instance* s = g_stack;
    for (stack_sock* so = s->tcp_head; so;) {
        stack_sock* next = so->next;
        uint32_t st = so->state;
        if (so->host != STACK_NO_HANDLE && (st & SS_CONNECTED) &&
            !(st & (SS_NOFDREF | SS_LISTENING | SS_CONNECTING | SS_HOST_NO_RCV)) && snd_ring_wants_host(so)) {
            if (stack_sock_read(so) > 0) stack_tcp_output(so->tcb);
        }
        so = next;
    }
    if (s->outq_head) stack_if_start();
}

void stack_sock_dump() {
    stack_instance* s = g_stack;
    uint64_t now = stack_clock();
    for (stack_sock* so = s->tcp_head; so; so = so->next)
        log_debug("tcp[%s] %s:%u -> %s:%u state %x", so->tcb ? tcp_state_name(so->tcb->state) : "NONE",
                  stack_ntoa(so->gaddr), port_host(so->gport), stack_ntoa(so->faddr), port_host(so->fport), so->state);
    for (stack_sock* so = s->udp_head; so; so = so->next)
        log_debug("udp[%lld sec] %s:%u -> %s:%u",
                  static_cast<long long>(so->expire_ms > now ? (so->expire_ms - now) / 1000 : 0), stack_ntoa(so->gaddr),
                  port_host(so->gport), stack_ntoa(so->faddr), port_host(so->fport));
}
