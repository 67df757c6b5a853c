// TCP input: segments from the PC, and the continuation of a connection whose
// SYN got its verdict or whose host connect finished. A segment of a known
// connection goes to its state's handler (state_table); the synchronized
// states share one acceptability check (reset, window, SYN, ACK), one ACK
// step, to which each closing state adds its own part (the table's second
// column), and one end (window update, data, FIN). The rules are the classic
// BSD input routine's; where this stack differs it says so.
#include <cstring>
#include <iterator>

#include "platform/errors.h"
#include "relay/stack/stack_impl.h"

namespace {
struct tcp_seg {
    uint32_t seq, ack, win;
    uint16_t urp;
    uint8_t flags;
    uint8_t* opt;
    uint32_t optlen;
    uint8_t* data;
    uint32_t len;
};

// Parses the segment in m (data at the IP header); false when it is malformed
// or, with verify, when its checksum is wrong.
bool parse_segment(pkt_buf* m, uint32_t hlen, tcp_seg* seg, bool verify) {
    uint8_t* ip = m->data;
    if (m->len < hlen + 20) return false;
    uint32_t tlen = m->len - hlen;
    uint8_t* th = ip + hlen;
    uint32_t off = (th[12] >> 4) * 4u;
    if (off < 20 || off > tlen) return false;
    if (verify && !(m->flags & PKT_CSUM_TRUSTED) && cksum_fold(cksum_add(pseudo_sum(rdaddr(ip + 12), rdaddr(ip + 16), 6, tlen), th, tlen)) != 0)
        return false;
    seg->seq = rd32(th + 4);
    seg->ack = rd32(th + 8);
    seg->flags = th[13] & 0x3F;
    seg->win = rd16(th + 14);
    seg->urp = rd16(th + 18);
    seg->opt = th + 20;
    seg->optlen = off - 20;
    seg->data = th + off;
    seg->len = tlen - off;
    return true;
}

bool have_rcvd_fin(int state) {
    return state == TCPS_CLOSE_WAIT || state == TCPS_CLOSING || state == TCPS_LAST_ACK || state == TCPS_TIME_WAIT;
}

bool group_address(uint32_t addr) {
    uint32_t h = addr_host(addr);
    uint32_t net = addr_host(g_stack->network);
    return h >= 0xE0000000u || h == 0 || h == (net | ~g_stack->netmask);
}

// The PC's SYN offers a window scale. Ours goes out with our SYN (which
// offers one whenever options are on) or with the SYN+ACK that answers it,
// so from here both sides have sent the option and the shifts hold for every
// segment after the SYNs.
void window_scale_offered(stack_tcpcb* tp, uint8_t shift) {
    // A SYN once synchronized changes nothing.
    if ((tp->flags & (TF_REQ_SCALE | TF_NOOPT)) != TF_REQ_SCALE || tp->state >= TCPS_ESTABLISHED) return;
    tp->flags |= TF_RCVD_SCALE;
    tp->snd_scale = shift < TCP_MAX_WINSHIFT ? shift : TCP_MAX_WINSHIFT;
    tp->rcv_scale = TCP_RCV_WINSHIFT;
}

// The MSS and window scale options of a SYN; others are passed over.
void do_options(stack_tcpcb* tp, const tcp_seg& seg) {
    const uint8_t* p = seg.opt;
    uint32_t n = seg.optlen;
    while (n > 0) {
        uint8_t kind = p[0];
        if (kind == TCPOPT_EOL) break;
        uint32_t olen = 1;
        if (kind != TCPOPT_NOP) {
            if (n < 2 || p[1] < 2 || p[1] > n) break;
            olen = p[1];
            if (kind == TCPOPT_MSS && olen == 4) stack_tcp_mss(tp, rd16(p + 2));
            if (kind == TCPOPT_WINDOW && olen == 3) window_scale_offered(tp, p[2]);
        }
        p += olen;
        n -= olen;
    }
    stack_tcp_size_rings(tp);
}

// The PC sent a FIN: its data goes on to the host, then the host socket's
// sending side is shut.
void fin_received(stack_sock* so) {
    so->state |= SS_FIN_DRAIN;
    if (so->rcv.cc == 0 && so->host != STACK_NO_HANDLE && !(so->state & SS_HOST_NO_SEND)) {
        stack_host().shutdown_send(so->host);
        so->state |= SS_HOST_NO_SEND;
        so->state &= ~SS_FIN_DRAIN;
        if (so->state & SS_HOST_NO_RCV) so->state |= SS_NOFDREF;
    }
}

void deliver(stack_sock* so, const uint8_t* data, uint32_t len, bool push) {
    if (!(so->state & SS_HOST_NO_SEND)) stack_sock_append(so, data, len, push);
}

// Trims an out-of-order segment's front against the one queued before it;
// false when nothing of it is new.
bool reass_trim_front(const pkt_buf* prev, pkt_buf* m) {
    if (!prev) return true;
    int32_t i = static_cast<int32_t>(prev->seg_seq + prev->seg_len - m->seg_seq);
    if (i <= 0) return true;
    if (static_cast<uint32_t>(i) >= m->seg_len) return false;
    pkt_adj(m, i);
    m->seg_seq += static_cast<uint32_t>(i);
    m->seg_len -= static_cast<uint32_t>(i);
    return true;
}

// Frees the queued segments from q on that m covers wholly and trims the
// first one it covers in part; returns the first one left.
pkt_buf* reass_cover(stack_tcpcb* tp, pkt_buf* m, pkt_buf* q) {
    while (q) {
        int32_t i = static_cast<int32_t>(m->seg_seq + m->seg_len - q->seg_seq);
        if (i <= 0) break;
        if (static_cast<uint32_t>(i) < q->seg_len) {
            pkt_adj(q, i);
            q->seg_seq += static_cast<uint32_t>(i);
            q->seg_len -= static_cast<uint32_t>(i);
            break;
        }
        pkt_buf* gone = q;
        q = q->chain;
        if (gone->seg_fin) m->seg_fin = 1;
        pkt_free(gone);
        tp->reass_count--;
    }
    return q;
}

// Queues an out-of-order segment by sequence, taking m.
void reass_insert(stack_tcpcb* tp, const tcp_seg& seg, pkt_buf* m) {
    if (tp->reass_count >= TCP_REASS_MAX_SEGS) {
        pkt_free(m);
        return;
    }
    m->data = seg.data;
    m->len = seg.len;
    m->seg_seq = seg.seq;
    m->seg_len = seg.len;
    m->seg_fin = seg.flags & TH_FIN;
    m->chain = nullptr;
    pkt_buf* prev = nullptr;
    pkt_buf* q = tp->reass;
    while (q && !seq_gt(q->seg_seq, m->seg_seq)) {
        prev = q;
        q = q->chain;
    }
    if (!reass_trim_front(prev, m)) {
        pkt_free(m);  // a duplicate
        return;
    }
    m->chain = reass_cover(tp, m, q);
    if (prev)
        prev->chain = m;
    else
        tp->reass = m;
    tp->reass_count++;
}

// Delivers what has become contiguous. Returns TH_FIN when a delivered
// segment carried FIN.
uint8_t reass_deliver(stack_tcpcb* tp) {
    if (tp->state < TCPS_ESTABLISHED) return 0;
    pkt_buf* q = tp->reass;
    if (!q || q->seg_seq != tp->rcv_nxt) return 0;
    uint8_t fin = 0;
    do {
        tp->rcv_nxt += q->seg_len;
        fin = q->seg_fin ? TH_FIN : 0;
        tp->reass = q->chain;
        tp->reass_count--;
        deliver(tp->sock, q->data, q->len, false);
        pkt_free(q);
        q = tp->reass;
    } while (q && q->seg_seq == tp->rcv_nxt && !fin);
    return fin;
}

// Acknowledgement policy for in-order data: a short escape sequence or
// pushed data is acknowledged at once, the rest after the fast tick or with
// the window update that follows the write to the host socket.
void ack_policy(stack_tcpcb* tp, const tcp_seg& seg) {
    if ((seg.len >= 1 && seg.len <= 5 && seg.data[0] == 27) || (seg.flags & TH_PUSH))
        tp->flags |= TF_ACKNOW;
    else
        tp->flags |= TF_DELACK;
}

// Answers a segment that has no connection, or a bad one, with a reset;
// never a reset or a segment to a group address.
void drop_with_reset(stack_tcpcb* tp, pkt_buf* m, const tcp_seg& seg) {
    if ((seg.flags & TH_RST) || group_address(rdaddr(m->data + 16)) || group_address(rdaddr(m->data + 12))) {
        pkt_free(m);
        return;
    }
    if (seg.flags & TH_ACK) {
        stack_tcp_respond(tp, m, 0, seg.ack, TH_RST);
    } else {
        uint32_t len = seg.len + ((seg.flags & TH_SYN) ? 1 : 0) + ((seg.flags & TH_FIN) ? 1 : 0);
        stack_tcp_respond(tp, m, seg.seq + len, 0, TH_RST | TH_ACK);
    }
}

void drop_after_ack(stack_tcpcb* tp, pkt_buf* m, const tcp_seg& seg) {
    pkt_free(m);
    if (seg.flags & TH_RST) return;
    tp->flags |= TF_ACKNOW;
    stack_tcp_output(tp);
}

bool nothing_now(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS || err == WSAENOTCONN; }

// A socket of kind 2 with its control block, for a SYN from the PC.
stack_sock* new_lan_socket(const uint8_t* ip, uint32_t hlen) {
    stack_sock* so = sock_new();
    if (!so) return nullptr;
    if (!stack_tcp_newcb(so)) {
        sock_release(so);
        return nullptr;
    }
    // Sizes only: the buffers come with the establishment.
    ring_reserve(&so->rcv, TCP_RING_BASE);
    ring_reserve(&so->snd, TCP_RING_BASE);
    so->kind = SOCK_FROM_LAN;
    so->tos = ip[1];
    so->gaddr = rdaddr(ip + 12);
    so->faddr = rdaddr(ip + 16);
    std::memcpy(&so->gport, ip + hlen, 2);
    std::memcpy(&so->fport, ip + hlen + 2, 2);
    so->tcb->state = TCPS_LISTEN;
    backlog_enter(so);
    sock_link(&g_stack->tcp_head, so);
    g_stack->tcp_last = so;
    return so;
}
// A refused SYN: RST+ACK acknowledging it.
void refuse_syn(pkt_buf* m, const tcp_seg& seg) {
    stack_tcp_respond(nullptr, m, seg.seq + seg.len + 1, 0, TH_RST | TH_ACK);
}

// One segment on its way through input, and whether the connection owes
// output once the segment has been taken.
struct tcp_in {
    stack_sock* so;
    stack_tcpcb* tp;
    pkt_buf* m;  // the segment's buffer until it is freed or handed on
    tcp_seg seg;
    bool needoutput;
};

// --- the end of every accepted segment: window, urgent pointer, data, FIN --------------

void update_send_window(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    const tcp_seg& seg = in.seg;
    if ((seg.flags & TH_ACK) &&
        (seq_lt(tp->snd_wl1, seg.seq) || (tp->snd_wl1 == seg.seq && seq_leq(tp->snd_wl2, seg.ack)))) {
        tp->snd_wnd = seg.win;
        tp->snd_wl1 = seg.seq;
        tp->snd_wl2 = seg.ack;
        if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
        in.needoutput = true;
    }
}

// Urgent data is not set apart; only the pointer is followed.
void follow_urgent(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    const tcp_seg& seg = in.seg;
    if ((seg.flags & TH_URG) && seg.urp && !have_rcvd_fin(tp->state)) {
        if (seq_gt(seg.seq + seg.urp, tp->rcv_up)) tp->rcv_up = seg.seq + seg.urp;
    } else if (seq_gt(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }
}

// Delivers the segment's data in order or queues it; the buffer is gone
// afterwards. Returns TH_FIN when a FIN has become due.
uint8_t take_data(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    tcp_seg& seg = in.seg;
    pkt_buf* m = in.m;
    in.m = nullptr;
    if (!(seg.len || (seg.flags & TH_FIN)) || have_rcvd_fin(tp->state)) {
        pkt_free(m);
        return 0;
    }
    if (seg.seq == tp->rcv_nxt && !tp->reass && tp->state == TCPS_ESTABLISHED) {
        ack_policy(tp, seg);
        tp->rcv_nxt += seg.len;
        deliver(in.so, seg.data, seg.len, seg.flags & TH_PUSH);
        pkt_free(m);
        return seg.flags & TH_FIN;
    }
    reass_insert(tp, seg, m);
    tp->flags |= TF_ACKNOW;
    return reass_deliver(tp);
}

// The PC's FIN: the transitions it makes, in one place.
void fin_arrived(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    if (!have_rcvd_fin(tp->state)) {
        fin_received(in.so);
        tp->flags |= TF_ACKNOW;
        tp->rcv_nxt++;
    }
    switch (tp->state) {
    case TCPS_SYN_RCVD:
    case TCPS_ESTABLISHED: tp->state = TCPS_CLOSE_WAIT; break;
    case TCPS_FIN_WAIT_1: tp->state = TCPS_CLOSING; break;
    case TCPS_FIN_WAIT_2:
        tp->state = TCPS_TIME_WAIT;
        for (int& t : tp->timer) t = 0;
        tp->timer[TCPT_2MSL] = TCPTV_MSL2;
        break;
    case TCPS_TIME_WAIT: tp->timer[TCPT_2MSL] = TCPTV_MSL2; break;
    default: break;
    }
}

void finish_segment(tcp_in& in) {
    update_send_window(in);
    follow_urgent(in);
    if (take_data(in)) fin_arrived(in);
    if (in.needoutput || (in.tp->flags & (TF_ACKNOW | TF_DELACK))) stack_tcp_output(in.tp);
}

// The SYN takes one sequence number; data beyond the window goes.
void syn_then_data(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    tcp_seg& seg = in.seg;
    seg.seq++;
    if (seg.len > tp->rcv_wnd) {
        seg.len = tp->rcv_wnd;
        seg.flags &= ~TH_FIN;
    }
    tp->snd_wl1 = seg.seq - 1;
    tp->rcv_up = seg.seq;
    finish_segment(in);
}

// --- the check every synchronized state makes first ------------------------------------

// Only a reset inside the window counts; any other is ignored.
void reset_arrived(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    uint32_t wnd = tp->rcv_wnd ? tp->rcv_wnd : 1;
    if (seq_geq(in.seg.seq, tp->rcv_nxt) && seq_lt(in.seg.seq, tp->rcv_nxt + wnd)) {
        tp->state = TCPS_REDIRECT;
        stack_tcp_close(tp);
    }
    pkt_free(in.m);
}

// Trims what was already received (a SYN among it included).
void trim_received(tcp_in& in) {
    tcp_seg& seg = in.seg;
    int32_t todrop = static_cast<int32_t>(in.tp->rcv_nxt - seg.seq);
    if (todrop <= 0) return;
    if (seg.flags & TH_SYN) {
        seg.flags &= ~TH_SYN;
        seg.seq++;
        if (seg.urp > 1)
            seg.urp--;
        else
            seg.flags &= ~TH_URG;
        todrop--;
    }
    if (static_cast<uint32_t>(todrop) > seg.len ||
        (static_cast<uint32_t>(todrop) == seg.len && !(seg.flags & TH_FIN))) {
        seg.flags &= ~TH_FIN;
        in.tp->flags |= TF_ACKNOW;
        todrop = static_cast<int32_t>(seg.len);
    }
    seg.data += todrop;
    seg.seq += static_cast<uint32_t>(todrop);
    seg.len -= static_cast<uint32_t>(todrop);
    if (seg.urp > static_cast<uint32_t>(todrop)) {
        seg.urp = static_cast<uint16_t>(seg.urp - todrop);
    } else {
        seg.flags &= ~TH_URG;
        seg.urp = 0;
    }
}

// Trims what lies beyond the window; false when nothing of it is left to take.
bool trim_beyond_window(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    tcp_seg& seg = in.seg;
    int32_t todrop = static_cast<int32_t>((seg.seq + seg.len) - (tp->rcv_nxt + tp->rcv_wnd));
    if (todrop <= 0) return true;
    if (static_cast<uint32_t>(todrop) >= seg.len) {
        if (tp->rcv_wnd == 0 && seg.seq == tp->rcv_nxt) {
            tp->flags |= TF_ACKNOW;
        } else {
            drop_after_ack(tp, in.m, seg);
            return false;
        }
    }
    seg.len -= static_cast<uint32_t>(todrop) < seg.len ? static_cast<uint32_t>(todrop) : seg.len;
    seg.flags &= ~(TH_PUSH | TH_FIN);
    return true;
}

// A reset, what lies outside the window, a SYN, a missing ACK. False when
// the segment has been used up.
bool segment_acceptable(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    if (in.seg.flags & TH_RST) {
        reset_arrived(in);
        return false;
    }
    trim_received(in);
    if ((in.so->state & SS_NOFDREF) && tp->state > TCPS_CLOSE_WAIT && in.seg.len) {
        // Data for a host side that has gone.
        stack_tcp_close(tp);
        drop_with_reset(nullptr, in.m, in.seg);
        return false;
    }
    if (!trim_beyond_window(in)) return false;
    if (in.seg.flags & TH_SYN) {
        // A SYN inside the window of a synchronized connection ends it.
        stack_tcp_drop(tp);
        pkt_free(in.m);
        return false;
    }
    if (!(in.seg.flags & TH_ACK)) {
        pkt_free(in.m);
        return false;
    }
    return true;
}

// --- acknowledgements ------------------------------------------------------------------

enum ack_outcome { ACK_OLD, ACK_NEW, ACK_NEW_FIN, ACK_USED_UP };

// Three duplicates start a fast retransmit, then fast recovery.
void fast_retransmit(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    uint32_t onxt = tp->snd_nxt;
    uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
    if (win < 2) win = 2;
    tp->snd_ssthresh = win * tp->maxseg;
    tp->timer[TCPT_REXMT] = 0;
    tp->rtt = 0;
    tp->snd_nxt = in.seg.ack;
    tp->snd_cwnd = tp->maxseg;
    stack_tcp_output(tp);
    tp->snd_cwnd = tp->snd_ssthresh + tp->maxseg * static_cast<uint32_t>(tp->dupacks);
    if (seq_gt(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
}

// An ACK that acknowledges nothing new; true when it used the segment up.
bool old_ack(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    const tcp_seg& seg = in.seg;
    if (seg.len != 0 || seg.win != tp->snd_wnd || !tp->timer[TCPT_REXMT] || seg.ack != tp->snd_una) {
        tp->dupacks = 0;
        return false;
    }
    if (++tp->dupacks == 3) {
        fast_retransmit(in);
    } else if (tp->dupacks > 3) {
        tp->snd_cwnd += tp->maxseg;
        stack_tcp_output(tp);
    } else {
        return false;
    }
    pkt_free(in.m);
    return true;
}

void open_congestion_window(stack_tcpcb* tp) {
    uint32_t cw = tp->snd_cwnd, incr = tp->maxseg;
    if (cw > tp->snd_ssthresh) incr = incr * incr / cw;
    uint64_t next = static_cast<uint64_t>(cw) + incr;
    uint32_t maxwin = TCP_MAXWIN << tp->snd_scale;
    tp->snd_cwnd = next > maxwin ? maxwin : static_cast<uint32_t>(next);
}

// Drops acknowledged bytes from the send ring; true when our FIN is among them.
bool drop_acked(stack_sock* so, stack_tcpcb* tp, uint32_t acked) {
    if (acked > so->snd.cc) {
        tp->snd_wnd -= so->snd.cc < tp->snd_wnd ? so->snd.cc : tp->snd_wnd;
        ring_drop(&so->snd, so->snd.cc);
        return true;
    }
    ring_drop(&so->snd, acked);
    tp->snd_wnd -= acked < tp->snd_wnd ? acked : tp->snd_wnd;
    return false;
}

ack_outcome ack_arrived(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    const tcp_seg& seg = in.seg;
    if (seq_leq(seg.ack, tp->snd_una)) return old_ack(in) ? ACK_USED_UP : ACK_OLD;
    if (tp->dupacks >= 3 && tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
    tp->dupacks = 0;
    if (seq_gt(seg.ack, tp->snd_max)) {
        drop_after_ack(tp, in.m, seg);
        return ACK_USED_UP;
    }
    uint32_t acked = seg.ack - tp->snd_una;
    if (tp->rtt && seq_gt(seg.ack, tp->rtseq)) stack_tcp_xmit_timer(tp, tp->rtt);
    if (seg.ack == tp->snd_max) {
        tp->timer[TCPT_REXMT] = 0;
        in.needoutput = true;
    } else if (!tp->timer[TCPT_PERSIST]) {
        tp->timer[TCPT_REXMT] = tp->rxtcur;
    }
    open_congestion_window(tp);
    bool fin_acked = drop_acked(in.so, tp, acked);
    tp->snd_una = seg.ack;
    if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
    g_stack->host_read_wanted = 1;
    return fin_acked ? ACK_NEW_FIN : ACK_NEW;
}

// --- what the closing states do with an ACK --------------------------------------------
// Each returns true when that used the segment up.

// Our FIN is out; once it is acknowledged the PC's FIN is awaited.
bool fin_wait_1_acked(tcp_in& in, ack_outcome a) {
    if (a == ACK_NEW_FIN) {
        if (in.so->state & SS_HOST_NO_RCV) in.tp->timer[TCPT_2MSL] = TCPTV_MAXIDLE;
        in.tp->state = TCPS_FIN_WAIT_2;
    }
    return false;
}

// Both FINs crossed; the acknowledgement of ours leads to time-wait.
bool closing_acked(tcp_in& in, ack_outcome a) {
    if (a == ACK_NEW_FIN) {
        in.tp->state = TCPS_TIME_WAIT;
        for (int& t : in.tp->timer) t = 0;
        in.tp->timer[TCPT_2MSL] = TCPTV_MSL2;
    }
    return false;
}

// The PC closed first and our FIN is out; its acknowledgement ends the connection.
bool last_ack_acked(tcp_in& in, ack_outcome a) {
    if (a != ACK_NEW_FIN) return false;
    stack_tcp_close(in.tp);
    pkt_free(in.m);
    return true;
}

// A new ACK here is a retransmitted FIN's: acknowledge it and wait 2MSL again.
bool time_wait_acked(tcp_in& in, ack_outcome a) {
    if (a == ACK_OLD) return false;
    in.tp->timer[TCPT_2MSL] = TCPTV_MSL2;
    drop_after_ack(in.tp, in.m, in.seg);
    return true;
}

bool state_ack_step(tcp_in& in, ack_outcome a);  // the state's step from the table below

// The ACK, the state's own step on it, then the rest of the segment.
void ack_then_finish(tcp_in& in) {
    ack_outcome a = ack_arrived(in);
    if (a == ACK_USED_UP) return;
    if (!state_ack_step(in, a)) finish_segment(in);
}

// The handshake is complete; false when the connection had to be dropped
// (no memory for its rings) and the segment with it.
bool establish(tcp_in& in) {
    if (!sock_mark_connected(in.so)) {
        stack_tcp_drop(in.tp);
        pkt_free(in.m);
        return false;
    }
    in.tp->state = TCPS_ESTABLISHED;
    reass_deliver(in.tp);
    return true;
}

// --- one handler per state -------------------------------------------------------------

// A SYN for a socket that has just been made for it.
void in_listen(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    pkt_buf* m = in.m;
    if (in.seg.flags & TH_RST) {
        pkt_free(m);
        return;
    }
    if (in.seg.flags & TH_ACK) {
        drop_with_reset(tp, m, in.seg);
        return;
    }
    if (!(in.seg.flags & TH_SYN)) {
        pkt_free(m);
        return;
    }
    if (syn_intercept_active()) {
        in.so->state |= SS_PARKED;
        std::memcpy(in.so->syn_ip, m->data, 20);
        in.so->saved = m;
        // A SYN whose verdict never comes does not wait forever.
        tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
        if (relay_enqueue(in.so, m->data, m->len) != 0) stack_tcp_close(tp);
        return;
    }
    if (rdaddr(m->data + 16) == g_stack->gateway) {
        refuse_syn(m, in.seg);
    } else {
        stack_icmp_unreach(m);
        pkt_free(m);
    }
    stack_tcp_close(tp);
}

// Our SYN to the PC is out (a connection into the LAN); its SYN+ACK, or a SYN
// of a simultaneous open, is due.
void in_syn_sent(tcp_in& in) {
    stack_tcpcb* tp = in.tp;
    const tcp_seg& seg = in.seg;
    if ((seg.flags & TH_ACK) && (seq_leq(seg.ack, tp->iss) || seq_gt(seg.ack, tp->snd_max))) {
        drop_with_reset(tp, in.m, seg);
        return;
    }
    if (seg.flags & TH_RST) {
        if (seg.flags & TH_ACK) stack_tcp_drop(tp);
        pkt_free(in.m);
        return;
    }
    if (!(seg.flags & TH_SYN)) {
        pkt_free(in.m);
        return;
    }
    if (seg.flags & TH_ACK) {
        tp->snd_una = seg.ack;
        if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
    }
    tp->timer[TCPT_REXMT] = 0;
    tp->irs = seg.seq;
    tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
    tp->flags |= TF_ACKNOW;
    if ((seg.flags & TH_ACK) && seq_gt(tp->snd_una, tp->iss)) {
        if (!establish(in)) return;
        if (tp->rtt) stack_tcp_xmit_timer(tp, tp->rtt);
    } else {
        tp->state = TCPS_SYN_RCVD;
    }
    syn_then_data(in);
}

// Every synchronized state but syn-received: the shared check, then the ACK.
void in_synchronized(tcp_in& in) {
    if (segment_acceptable(in)) ack_then_finish(in);
}

// Our SYN+ACK is out; the PC's ACK of it establishes the connection.
void in_syn_rcvd(tcp_in& in) {
    if (!segment_acceptable(in)) return;
    stack_tcpcb* tp = in.tp;
    if (seq_gt(tp->snd_una, in.seg.ack) || seq_gt(in.seg.ack, tp->snd_max)) {
        drop_with_reset(tp, in.m, in.seg);
        return;
    }
    if (!establish(in)) return;
    tp->snd_wl1 = in.seg.seq - 1;
    ack_then_finish(in);
}

// Header prediction: a pure ACK of new data, or the next in-order data,
// taken without the general path. True when it took the segment.
bool predicted(tcp_in& in) {
    stack_sock* so = in.so;
    stack_tcpcb* tp = in.tp;
    const tcp_seg& seg = in.seg;
    if ((seg.flags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) != TH_ACK || seg.seq != tp->rcv_nxt || !seg.win ||
        seg.win != tp->snd_wnd || tp->snd_nxt != tp->snd_max)
        return false;
    if (seg.len == 0) {
        if (!seq_gt(seg.ack, tp->snd_una) || !seq_leq(seg.ack, tp->snd_max) || tp->snd_cwnd < tp->snd_wnd) return false;
        if (tp->rtt && seq_gt(seg.ack, tp->rtseq)) stack_tcp_xmit_timer(tp, tp->rtt);
        ring_drop(&so->snd, seg.ack - tp->snd_una);
        tp->snd_una = seg.ack;
        g_stack->host_read_wanted = 1;
        pkt_free(in.m);
        if (tp->snd_una == tp->snd_max)
            tp->timer[TCPT_REXMT] = 0;
        else if (!tp->timer[TCPT_PERSIST])
            tp->timer[TCPT_REXMT] = tp->rxtcur;
        if (so->snd.cc) stack_tcp_output(tp);
        return true;
    }
    if (seg.ack != tp->snd_una || tp->reass || seg.len > so->rcv.size - so->rcv.cc) return false;
    tp->rcv_nxt += seg.len;
    deliver(so, seg.data, seg.len, seg.flags & TH_PUSH);
    ack_policy(tp, seg);
    pkt_free(in.m);
    // Output decides: an ACK now, or a window update of two MSS.
    stack_tcp_output(tp);
    return true;
}

void in_established(tcp_in& in) {
    if (!predicted(in)) in_synchronized(in);
}

// A state's handler for a segment, and what it does of its own with an ACK
// (true when that used the segment up; none for most).
struct state_row {
    int state;
    void (*handle)(tcp_in& in);
    bool (*acked)(tcp_in& in, ack_outcome a);
};
// By state; the redirect state never gets a segment (input drops it first).
constexpr state_row state_table[] = {
    {TCPS_REDIRECT, nullptr, nullptr},
    {TCPS_LISTEN, in_listen, nullptr},
    {TCPS_SYN_SENT, in_syn_sent, nullptr},
    {TCPS_SYN_RCVD, in_syn_rcvd, nullptr},
    {TCPS_ESTABLISHED, in_established, nullptr},
    {TCPS_CLOSE_WAIT, in_synchronized, nullptr},
    {TCPS_FIN_WAIT_1, in_synchronized, fin_wait_1_acked},
    {TCPS_CLOSING, in_synchronized, closing_acked},
    {TCPS_LAST_ACK, in_synchronized, last_ack_acked},
    {TCPS_FIN_WAIT_2, in_synchronized, nullptr},
    {TCPS_TIME_WAIT, in_synchronized, time_wait_acked},
};
constexpr bool table_in_state_order() {
    for (int i = 0; i < static_cast<int>(std::size(state_table)); i++)
        if (state_table[i].state != i) return false;
    return true;
}
static_assert(table_in_state_order() && std::size(state_table) == TCPS_TIME_WAIT + 1);

bool state_ack_step(tcp_in& in, ack_outcome a) {
    bool (*step)(tcp_in&, ack_outcome) = state_table[in.tp->state].acked;
    return step && step(in, a);
}

// --- segments from the PC --------------------------------------------------------------

// The segment's connection, or a new one for a SYN; nullptr when the segment
// has been answered or dropped.
stack_sock* find_or_open(tcp_in& in, uint32_t hlen) {
    stack_instance* s = g_stack;
    const uint8_t* ip = in.m->data;
    uint16_t sport, dport;
    std::memcpy(&sport, ip + hlen, 2);
    std::memcpy(&dport, ip + hlen + 2, 2);
    stack_sock* so = sock_lookup(s->tcp_head, &s->tcp_last, rdaddr(ip + 16), dport, rdaddr(ip + 12), sport);
    if (so) return so;
    if ((in.seg.flags & (TH_FIN | TH_SYN | TH_RST | TH_ACK | TH_URG)) != TH_SYN) {
        drop_with_reset(nullptr, in.m, in.seg);
        return nullptr;
    }
    if (group_address(rdaddr(ip + 16)) || group_address(rdaddr(ip + 12))) {
        pkt_free(in.m);
        return nullptr;
    }
    so = new_lan_socket(ip, hlen);
    if (!so) pkt_free(in.m);
    return so;
}

// What every segment of a known connection updates before its state's handler.
void segment_arrived(tcp_in& in) {
    stack_sock* so = in.so;
    stack_tcpcb* tp = in.tp;
    uint32_t rspace = so->rcv.size - so->rcv.cc;
    uint32_t adv = seq_gt(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
    tp->rcv_wnd = rspace > adv ? rspace : adv;
    tp->idle = 0;
    if (tp->state >= TCPS_ESTABLISHED) tp->timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;
    if ((in.seg.flags & TH_SYN) && tp->state != TCPS_LISTEN) do_options(tp, in.seg);
    // A SYN's window is never scaled.
    if (!(in.seg.flags & TH_SYN)) in.seg.win <<= tp->snd_scale;
}

void segment_from_pc(pkt_buf* m, uint32_t hlen) {
    stack_instance* s = g_stack;
    tcp_in in{};
    in.m = m;
    s->stats.tcp_segments++;
    if (!parse_segment(m, hlen, &in.seg, true)) {
        s->stats.tcp_bad_sum++;
        pkt_free(m);
        return;
    }
    in.so = find_or_open(in, hlen);
    if (!in.so) return;
    in.tp = in.so->tcb;
    // A parked or connecting socket waits silently, retransmitted SYNs
    // included; the embryonic state takes nothing.
    if (!in.tp || (in.so->state & (SS_PARKED | SS_CONNECTING)) || in.tp->state == TCPS_REDIRECT) {
        pkt_free(m);
        return;
    }
    segment_arrived(in);
    state_table[in.tp->state].handle(in);
}

// --- a parked SYN's verdict, a host connect's end --------------------------------------

void verdict_arrived(tcp_in& in) {
    stack_sock* so = in.so;
    stack_tcpcb* tp = in.tp;
    so->state &= ~SS_PARKED;
    tp->timer[TCPT_KEEP] = 0;
    int verdict = tp->verdict;
    if (verdict == SYN_CONT || verdict == SYN_REDIR) {
        int err = 0;
        if (stack_tcp_connect_host(so, &err) < 0 && !nothing_now(err)) {
            if (err == WSAECONNREFUSED) {
                refuse_syn(in.m, in.seg);
            } else {
                stack_icmp_unreach(in.m);
                pkt_free(in.m);
            }
            stack_tcp_close(tp);
            return;
        }
        so->saved = in.m;
        tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
        tp->state = TCPS_SYN_RCVD;
        return;
    }
    if (verdict == SYN_REJECT)
        refuse_syn(in.m, in.seg);
    else
        pkt_free(in.m);
    stack_tcp_close(tp);
}

// The host connect succeeded: the PC's SYN is answered.
void host_connected(tcp_in& in) {
    stack_instance* s = g_stack;
    stack_tcpcb* tp = in.tp;
    stack_tcp_template(tp);
    tp->iss = s->tcp_iss;
    s->tcp_iss += TCP_ISSINCR;
    tp->irs = in.seg.seq;
    tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
    tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
    tp->flags |= TF_ACKNOW;
    tp->state = TCPS_SYN_RCVD;
    tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
    do_options(tp, in.seg);
    tp->rcv_wnd = in.so->rcv.size - in.so->rcv.cc;
    syn_then_data(in);
}

void continue_saved_syn(stack_sock* so) {
    tcp_in in{};
    in.so = so;
    in.tp = so->tcb;
    in.m = so->saved;
    so->saved = nullptr;
    if (!in.tp || !in.m) {
        pkt_free(in.m);
        if (in.tp) stack_tcp_close(in.tp);
        return;
    }
    parse_segment(in.m, (in.m->data[0] & 0x0F) * 4u, &in.seg, false);
    if (so->state & SS_PARKED) {
        verdict_arrived(in);
    } else if (so->state & SS_NOFDREF) {
        // The host connect failed: refuse the PC's SYN.
        refuse_syn(in.m, in.seg);
        stack_tcp_close(in.tp);
    } else {
        host_connected(in);
    }
}
}  // namespace

void stack_tcp_input(pkt_buf* m, uint32_t hlen, stack_sock* so) {
    if (m)
        segment_from_pc(m, hlen);
    else
        continue_saved_syn(so);
}
