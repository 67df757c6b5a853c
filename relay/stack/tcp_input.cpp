// TCP input: segments from the PC, and the continuation of a connection whose
// SYN got its verdict or whose host connect finished. The shape follows the
// classic BSD input routine; where this stack differs it says so.
#include <cstring>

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
    if (verify && cksum_fold(cksum_add(pseudo_sum(rdaddr(ip + 12), rdaddr(ip + 16), 6, tlen), th, tlen)) != 0)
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

// Only the MSS option is understood.
void do_options(stack_tcpcb* tp, const tcp_seg& seg) {
    const uint8_t* p = seg.opt;
    uint32_t n = seg.optlen;
    while (n > 0) {
        uint8_t kind = p[0];
        if (kind == 0) break;
        uint32_t olen = 1;
        if (kind != 1) {
            if (n < 2 || p[1] < 2 || p[1] > n) break;
            olen = p[1];
            if (kind == 2 && olen == 4) stack_tcp_mss(tp, rd16(p + 2));
        }
        p += olen;
        n -= olen;
    }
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

// Queues an out-of-order segment (taking m) and delivers what has become
// contiguous. Returns TH_FIN when a delivered segment carried FIN.
uint8_t tcp_reass(stack_tcpcb* tp, const tcp_seg* seg, pkt_buf* m) {
    stack_sock* so = tp->sock;
    if (seg) {
        if (tp->reass_count >= TCP_REASS_MAX_SEGS) {
            pkt_free(m);
            m = nullptr;
        }
    }
    if (seg && m) {
        m->data = seg->data;
        m->len = seg->len;
        m->seg_seq = seg->seq;
        m->seg_len = seg->len;
        m->seg_fin = seg->flags & TH_FIN;
        m->chain = nullptr;
        pkt_buf* prev = nullptr;
        pkt_buf* q = tp->reass;
        while (q && !seq_gt(q->seg_seq, m->seg_seq)) {
            prev = q;
            q = q->chain;
        }
        bool keep = true;
        if (prev) {
            int32_t i = static_cast<int32_t>(prev->seg_seq + prev->seg_len - m->seg_seq);
            if (i > 0) {
                if (static_cast<uint32_t>(i) >= m->seg_len) {
                    keep = false;  // a duplicate
                } else {
                    pkt_adj(m, i);
                    m->seg_seq += static_cast<uint32_t>(i);
                    m->seg_len -= static_cast<uint32_t>(i);
                }
            }
        }
        if (keep) {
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
            m->chain = q;
            if (prev)
                prev->chain = m;
            else
                tp->reass = m;
            tp->reass_count++;
        } else {
            pkt_free(m);
        }
    }
    if (tp->state < TCPS_ESTABLISHED) return 0;
    pkt_buf* q = tp->reass;
    if (!q || q->seg_seq != tp->rcv_nxt) return 0;
    uint8_t fin = 0;
    do {
        tp->rcv_nxt += q->seg_len;
        fin = q->seg_fin ? TH_FIN : 0;
        tp->reass = q->chain;
        tp->reass_count--;
        deliver(so, q->data, q->len, false);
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
    if (!stack_tcp_newcb(so) || !ring_reserve(&so->rcv, TCP_RING_BASE) || !ring_reserve(&so->snd, TCP_RING_BASE)) {
        delete so->tcb;
        so->tcb = nullptr;
        sock_release(so);
        return nullptr;
    }
    so->kind = SOCK_FROM_LAN;
    so->tos = ip[1];
    so->gaddr = rdaddr(ip + 12);
    so->faddr = rdaddr(ip + 16);
    std::memcpy(&so->gport, ip + hlen, 2);
    std::memcpy(&so->fport, ip + hlen + 2, 2);
    so->tcb->state = TCPS_LISTEN;
    sock_link(&g_stack->tcp_head, so);
    g_stack->tcp_last = so;
    return so;
}
}  // namespace

void stack_tcp_input(pkt_buf* m, uint32_t hlen, stack_sock* so) {
    stack_instance* s = g_stack;
    tcp_seg seg{};
    stack_tcpcb* tp = nullptr;
    bool needoutput = false;

    if (m) {
        s->stats.tcp_segments++;
        if (!parse_segment(m, hlen, &seg, true)) {
            s->stats.tcp_bad_sum++;
            pkt_free(m);
            return;
        }
        const uint8_t* ip = m->data;
        uint16_t sport, dport;
        std::memcpy(&sport, ip + hlen, 2);
        std::memcpy(&dport, ip + hlen + 2, 2);
        so = sock_lookup(s->tcp_head, &s->tcp_last, rdaddr(ip + 16), dport, rdaddr(ip + 12), sport);
        if (!so) {
            if ((seg.flags & (TH_FIN | TH_SYN | TH_RST | TH_ACK | TH_URG)) != TH_SYN) {
                drop_with_reset(nullptr, m, seg);
                return;
            }
            if (group_address(rdaddr(ip + 16)) || group_address(rdaddr(ip + 12))) {
                pkt_free(m);
                return;
            }
            so = new_lan_socket(ip, hlen);
            if (!so) {
                pkt_free(m);
                return;
            }
        }
        tp = so->tcb;
        // A parked or connecting socket waits silently, retransmitted SYNs
        // included; the embryonic state takes nothing.
        if (!tp || (so->state & (SS_PARKED | SS_CONNECTING)) || tp->state == TCPS_REDIRECT) {
            pkt_free(m);
            return;
        }
    } else {
        tp = so->tcb;
        m = so->saved;
        so->saved = nullptr;
        if (!tp || !m) {
            pkt_free(m);
            if (tp) stack_tcp_close(tp);
            return;
        }
        hlen = (m->data[0] & 0x0F) * 4u;
        parse_segment(m, hlen, &seg, false);
        if (so->state & SS_PARKED) {
            so->state &= ~SS_PARKED;
            tp->timer[TCPT_KEEP] = 0;
            int verdict = tp->verdict;
            if (verdict == SYN_CONT || verdict == SYN_REDIR) {
                int err = 0;
                if (stack_tcp_connect_host(so, &err) < 0 && !nothing_now(err)) {
                    if (err == WSAECONNREFUSED) {
                        stack_tcp_respond(nullptr, m, seg.seq + seg.len + 1, 0, TH_RST | TH_ACK);
                    } else {
                        stack_icmp_unreach(m);
                        pkt_free(m);
                    }
                    stack_tcp_close(tp);
                    return;
                }
                so->saved = m;
                tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
                tp->state = TCPS_SYN_RCVD;
                return;
            }
            if (verdict == SYN_REJECT)
                stack_tcp_respond(nullptr, m, seg.seq + seg.len + 1, 0, TH_RST | TH_ACK);
            else
                pkt_free(m);
            stack_tcp_close(tp);
            return;
        }
        if (so->state & SS_NOFDREF) {
            // The host connect failed: refuse the PC's SYN.
            stack_tcp_respond(nullptr, m, seg.seq + seg.len + 1, 0, TH_RST | TH_ACK);
            stack_tcp_close(tp);
            return;
        }
        stack_tcp_template(tp);
        tp->iss = s->tcp_iss;
        s->tcp_iss += TCP_ISSINCR;
        tp->irs = seg.seq;
        tp->snd_una = tp->snd_nxt = tp->snd_max = tp->snd_up = tp->iss;
        tp->rcv_adv = tp->rcv_nxt = tp->irs + 1;
        tp->flags |= TF_ACKNOW;
        tp->state = TCPS_SYN_RCVD;
        tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
        tp->rcv_wnd = so->rcv.size - so->rcv.cc;
        goto trimthenstep6;
    }

    {
        uint32_t rspace = so->rcv.size - so->rcv.cc;
        uint32_t adv = seq_gt(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
        tp->rcv_wnd = rspace > adv ? rspace : adv;
    }
    tp->idle = 0;
    if (tp->state >= TCPS_ESTABLISHED) tp->timer[TCPT_KEEP] = TCPTV_KEEP_IDLE;
    if ((seg.flags & TH_SYN) && tp->state != TCPS_LISTEN) do_options(tp, seg);

    // Header prediction: the common cases of an established connection.
    if (tp->state == TCPS_ESTABLISHED && (seg.flags & (TH_SYN | TH_FIN | TH_RST | TH_URG | TH_ACK)) == TH_ACK &&
        seg.seq == tp->rcv_nxt && seg.win && seg.win == tp->snd_wnd && tp->snd_nxt == tp->snd_max) {
        if (seg.len == 0) {
            if (seq_gt(seg.ack, tp->snd_una) && seq_leq(seg.ack, tp->snd_max) && tp->snd_cwnd >= tp->snd_wnd) {
                if (tp->rtt && seq_gt(seg.ack, tp->rtseq)) stack_tcp_xmit_timer(tp, tp->rtt);
                ring_drop(&so->snd, seg.ack - tp->snd_una);
                tp->snd_una = seg.ack;
                s->host_read_wanted = 1;
                pkt_free(m);
                if (tp->snd_una == tp->snd_max)
                    tp->timer[TCPT_REXMT] = 0;
                else if (!tp->timer[TCPT_PERSIST])
                    tp->timer[TCPT_REXMT] = tp->rxtcur;
                if (so->snd.cc) stack_tcp_output(tp);
                return;
            }
        } else if (seg.ack == tp->snd_una && !tp->reass && seg.len <= so->rcv.size - so->rcv.cc) {
            tp->rcv_nxt += seg.len;
            deliver(so, seg.data, seg.len, seg.flags & TH_PUSH);
            ack_policy(tp, seg);
            pkt_free(m);
            // Output decides: an ACK now, or a window update of two MSS.
            stack_tcp_output(tp);
            return;
        }
    }

    switch (tp->state) {
    case TCPS_LISTEN: {
        if (seg.flags & TH_RST) {
            pkt_free(m);
            return;
        }
        if (seg.flags & TH_ACK) {
            drop_with_reset(tp, m, seg);
            return;
        }
        if (!(seg.flags & TH_SYN)) {
            pkt_free(m);
            return;
        }
        if (syn_intercept_active()) {
            so->state |= SS_PARKED;
            std::memcpy(so->syn_ip, m->data, 20);
            so->saved = m;
            // A SYN whose verdict never comes does not wait forever.
            tp->timer[TCPT_KEEP] = TCPTV_KEEP_INIT;
            if (relay_enqueue(so, m->data, m->len) != 0) stack_tcp_close(tp);
            return;
        }
        if (rdaddr(m->data + 16) == s->gateway) {
            stack_tcp_respond(nullptr, m, seg.seq + seg.len + 1, 0, TH_RST | TH_ACK);
        } else {
            stack_icmp_unreach(m);
            pkt_free(m);
        }
        stack_tcp_close(tp);
        return;
    }
    case TCPS_SYN_SENT:
        if ((seg.flags & TH_ACK) && (seq_leq(seg.ack, tp->iss) || seq_gt(seg.ack, tp->snd_max))) {
            drop_with_reset(tp, m, seg);
            return;
        }
        if (seg.flags & TH_RST) {
            if (seg.flags & TH_ACK) stack_tcp_drop(tp);
            pkt_free(m);
            return;
        }
        if (!(seg.flags & TH_SYN)) {
            pkt_free(m);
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
            sock_mark_connected(so);
            tp->state = TCPS_ESTABLISHED;
            tcp_reass(tp, nullptr, nullptr);
            if (tp->rtt) stack_tcp_xmit_timer(tp, tp->rtt);
        } else {
            tp->state = TCPS_SYN_RCVD;
        }
        goto trimthenstep6;
    default: break;
    }

    // RST first: only one inside the window counts, any other is ignored.
    if (seg.flags & TH_RST) {
        uint32_t wnd = tp->rcv_wnd ? tp->rcv_wnd : 1;
        if (seq_geq(seg.seq, tp->rcv_nxt) && seq_lt(seg.seq, tp->rcv_nxt + wnd)) {
            tp->state = TCPS_REDIRECT;
            stack_tcp_close(tp);
        }
        pkt_free(m);
        return;
    }

    {
        // Trim what was already received.
        int32_t todrop = static_cast<int32_t>(tp->rcv_nxt - seg.seq);
        if (todrop > 0) {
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
                tp->flags |= TF_ACKNOW;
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
    }

    if ((so->state & SS_NOFDREF) && tp->state > TCPS_CLOSE_WAIT && seg.len) {
        // Data for a host side that has gone.
        stack_tcp_close(tp);
        drop_with_reset(nullptr, m, seg);
        return;
    }

    {
        // Trim what lies beyond the window.
        int32_t todrop = static_cast<int32_t>((seg.seq + seg.len) - (tp->rcv_nxt + tp->rcv_wnd));
        if (todrop > 0) {
            if (static_cast<uint32_t>(todrop) >= seg.len) {
                if (tp->rcv_wnd == 0 && seg.seq == tp->rcv_nxt) {
                    tp->flags |= TF_ACKNOW;
                } else {
                    drop_after_ack(tp, m, seg);
                    return;
                }
            }
            seg.len -= static_cast<uint32_t>(todrop) < seg.len ? static_cast<uint32_t>(todrop) : seg.len;
            seg.flags &= ~(TH_PUSH | TH_FIN);
        }
    }

    if (seg.flags & TH_SYN) {
        // A SYN inside the window of a synchronized connection ends it.
        stack_tcp_drop(tp);
        pkt_free(m);
        return;
    }
    if (!(seg.flags & TH_ACK)) {
        pkt_free(m);
        return;
    }

    switch (tp->state) {
    case TCPS_SYN_RCVD:
        if (seq_gt(tp->snd_una, seg.ack) || seq_gt(seg.ack, tp->snd_max)) {
            drop_with_reset(tp, m, seg);
            return;
        }
        sock_mark_connected(so);
        tp->state = TCPS_ESTABLISHED;
        tcp_reass(tp, nullptr, nullptr);
        tp->snd_wl1 = seg.seq - 1;
        [[fallthrough]];
    case TCPS_ESTABLISHED:
    case TCPS_FIN_WAIT_1:
    case TCPS_FIN_WAIT_2:
    case TCPS_CLOSE_WAIT:
    case TCPS_CLOSING:
    case TCPS_LAST_ACK:
    case TCPS_TIME_WAIT: {
        if (seq_leq(seg.ack, tp->snd_una)) {
            if (seg.len == 0 && seg.win == tp->snd_wnd) {
                if (!tp->timer[TCPT_REXMT] || seg.ack != tp->snd_una) {
                    tp->dupacks = 0;
                } else if (++tp->dupacks == 3) {
                    // Fast retransmit, then fast recovery.
                    uint32_t onxt = tp->snd_nxt;
                    uint32_t win = (tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd) / 2 / tp->maxseg;
                    if (win < 2) win = 2;
                    tp->snd_ssthresh = win * tp->maxseg;
                    tp->timer[TCPT_REXMT] = 0;
                    tp->rtt = 0;
                    tp->snd_nxt = seg.ack;
                    tp->snd_cwnd = tp->maxseg;
                    stack_tcp_output(tp);
                    tp->snd_cwnd = tp->snd_ssthresh + tp->maxseg * static_cast<uint32_t>(tp->dupacks);
                    if (seq_gt(onxt, tp->snd_nxt)) tp->snd_nxt = onxt;
                    pkt_free(m);
                    return;
                } else if (tp->dupacks > 3) {
                    tp->snd_cwnd += tp->maxseg;
                    stack_tcp_output(tp);
                    pkt_free(m);
                    return;
                }
            } else {
                tp->dupacks = 0;
            }
            break;
        }
        if (tp->dupacks >= 3 && tp->snd_cwnd > tp->snd_ssthresh) tp->snd_cwnd = tp->snd_ssthresh;
        tp->dupacks = 0;
        if (seq_gt(seg.ack, tp->snd_max)) {
            drop_after_ack(tp, m, seg);
            return;
        }
        uint32_t acked = seg.ack - tp->snd_una;
        if (tp->rtt && seq_gt(seg.ack, tp->rtseq)) stack_tcp_xmit_timer(tp, tp->rtt);
        if (seg.ack == tp->snd_max) {
            tp->timer[TCPT_REXMT] = 0;
            needoutput = true;
        } else if (!tp->timer[TCPT_PERSIST]) {
            tp->timer[TCPT_REXMT] = tp->rxtcur;
        }
        {
            uint32_t cw = tp->snd_cwnd, incr = tp->maxseg;
            if (cw > tp->snd_ssthresh) incr = incr * incr / cw;
            uint64_t next = static_cast<uint64_t>(cw) + incr;
            tp->snd_cwnd = next > TCP_MAXWIN ? TCP_MAXWIN : static_cast<uint32_t>(next);
        }
        bool ourfinisacked;
        if (acked > so->snd.cc) {
            tp->snd_wnd -= so->snd.cc < tp->snd_wnd ? so->snd.cc : tp->snd_wnd;
            ring_drop(&so->snd, so->snd.cc);
            ourfinisacked = true;
        } else {
            ring_drop(&so->snd, acked);
            tp->snd_wnd -= acked < tp->snd_wnd ? acked : tp->snd_wnd;
            ourfinisacked = false;
        }
        tp->snd_una = seg.ack;
        if (seq_lt(tp->snd_nxt, tp->snd_una)) tp->snd_nxt = tp->snd_una;
        s->host_read_wanted = 1;
        switch (tp->state) {
        case TCPS_FIN_WAIT_1:
            if (ourfinisacked) {
                if (so->state & SS_HOST_NO_RCV) tp->timer[TCPT_2MSL] = TCPTV_MAXIDLE;
                tp->state = TCPS_FIN_WAIT_2;
            }
            break;
        case TCPS_CLOSING:
            if (ourfinisacked) {
                tp->state = TCPS_TIME_WAIT;
                for (int& t : tp->timer) t = 0;
                tp->timer[TCPT_2MSL] = TCPTV_MSL2;
            }
            break;
        case TCPS_LAST_ACK:
            if (ourfinisacked) {
                stack_tcp_close(tp);
                pkt_free(m);
                return;
            }
            break;
        case TCPS_TIME_WAIT:
            tp->timer[TCPT_2MSL] = TCPTV_MSL2;
            drop_after_ack(tp, m, seg);
            return;
        default: break;
        }
        break;
    }
    default: break;
    }
    goto step6;

trimthenstep6:
    // The SYN takes one sequence number; data beyond the window goes.
    seg.seq++;
    if (seg.len > tp->rcv_wnd) {
        seg.len = tp->rcv_wnd;
        seg.flags &= ~TH_FIN;
    }
    tp->snd_wl1 = seg.seq - 1;
    tp->rcv_up = seg.seq;

step6:
    if ((seg.flags & TH_ACK) &&
        (seq_lt(tp->snd_wl1, seg.seq) ||
         (tp->snd_wl1 == seg.seq && seq_leq(tp->snd_wl2, seg.ack)))) {
        tp->snd_wnd = seg.win;
        tp->snd_wl1 = seg.seq;
        tp->snd_wl2 = seg.ack;
        if (tp->snd_wnd > tp->max_sndwnd) tp->max_sndwnd = tp->snd_wnd;
        needoutput = true;
    }
    // Urgent data is not set apart; only the pointer is followed.
    if ((seg.flags & TH_URG) && seg.urp && !have_rcvd_fin(tp->state)) {
        if (seq_gt(seg.seq + seg.urp, tp->rcv_up)) tp->rcv_up = seg.seq + seg.urp;
    } else if (seq_gt(tp->rcv_nxt, tp->rcv_up)) {
        tp->rcv_up = tp->rcv_nxt;
    }

    if ((seg.len || (seg.flags & TH_FIN)) && !have_rcvd_fin(tp->state)) {
        if (seg.seq == tp->rcv_nxt && !tp->reass && tp->state == TCPS_ESTABLISHED) {
            ack_policy(tp, seg);
            tp->rcv_nxt += seg.len;
            uint8_t fin = seg.flags & TH_FIN;
            deliver(so, seg.data, seg.len, seg.flags & TH_PUSH);
            pkt_free(m);
            seg.flags = static_cast<uint8_t>((seg.flags & ~TH_FIN) | fin);
        } else {
            uint8_t fin = tcp_reass(tp, &seg, m);
            tp->flags |= TF_ACKNOW;
            seg.flags = static_cast<uint8_t>((seg.flags & ~TH_FIN) | fin);
        }
    } else {
        pkt_free(m);
        seg.flags &= ~TH_FIN;
    }
    m = nullptr;

    if (seg.flags & TH_FIN) {
        if (!have_rcvd_fin(tp->state)) {
            fin_received(so);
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
    if (needoutput || (tp->flags & (TF_ACKNOW | TF_DELACK))) stack_tcp_output(tp);
}
