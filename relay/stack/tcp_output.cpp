// TCP output and the control block's life: what to send and when, bare
// segments (resets and acknowledgements), the MSS, the RTT estimator, and
// opening, dropping and closing connections.
#include <cstring>
#include <new>

#include "relay/stack/stack_impl.h"

namespace {
// Indexed by tp->state, in the order tcp_state_name lists, giving the flags a segment carries by
// default in that state. stack_tcp_output then strips FIN or adds PUSH and URG as the data
// requires. Entry 0 is RST|ACK, which is what stack_tcp_drop sends after moving a connection to
// REDIRECT.
const uint8_t tcp_outflags[] = {
    TH_RST | TH_ACK, 0, TH_SYN, TH_SYN | TH_ACK, TH_ACK, TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK, TH_FIN | TH_ACK,
    TH_ACK, TH_ACK,
};

// Multiplier on the base timeout for each retransmit shift. rxtshift indexes it and is kept within
// 0..TCP_MAXRXTSHIFT, hence TCP_MAXRXTSHIFT+1 entries. Shift 3 multiplies the base by 8; from
// shift 6 on, the factor stays at 64.
constexpr int tcp_backoff[TCP_MAXRXTSHIFT + 1] = {1, 2, 4, 8, 16, 32, 64, 64, 64, 64, 64, 64, 64};

// Clamps value into [lo, hi]; for example, range_set(1, 2, 128) is 2 and range_set(200, 2, 128) is
// 128.
int range_set(int value, int lo, int hi) { return value < lo ? lo : value > hi ? hi : value; }

// Free bytes in a ring: its capacity less the bytes it holds.
uint32_t ring_space(const sock_ring& r) { return r.size - r.cc; }

// MSS, then NOP and window scale.
constexpr uint32_t TCP_SYN_OPTLEN = 8;

// The options of our SYN or SYN+ACK; returns their length. The window scale
// goes in a SYN, and in a SYN+ACK only when the PC's SYN carried one.
uint32_t syn_options(stack_tcpcb* tp, uint8_t flags, uint8_t* opt) {
    // Offer 0 means the MSS comes from the interface limits alone. The call also resets snd_cwnd
    // to one segment and may reserve the rings again.
    uint32_t mss = stack_tcp_mss(tp, 0);
    opt[0] = TCPOPT_MSS;
    opt[1] = 4;
    wr16(opt + 2, static_cast<uint16_t>(mss));
    // Only the 4-byte MSS option goes out when we do not want scaling, or when this SYN+ACK
    // answers a SYN that carried no scale option.
    if (!(tp->flags & TF_REQ_SCALE) || ((flags & TH_ACK) && !(tp->flags & TF_RCVD_SCALE))) return 4;
    opt[4] = TCPOPT_NOP;
    opt[5] = TCPOPT_WINDOW;
    opt[6] = 3;
    opt[7] = TCP_RCV_WINSHIFT;
    return TCP_SYN_OPTLEN;
}

// A window as its field carries it: never scaled in a SYN, else shifted by
// our scale, at most what the field holds.
uint16_t window_field(const stack_tcpcb* tp, uint32_t win, uint8_t flags) {
    // The window in a SYN is never shifted, because scaling only takes effect once both sides have
    // exchanged the option.
    if (!(flags & TH_SYN)) win >>= tp->rcv_scale;
    return static_cast<uint16_t>(win > TCP_MAXWIN ? TCP_MAXWIN : win);
}

// Fills the TCP checksum over the pseudo-header and tcplen bytes after a fixed 20-byte IP header.
// The field is zeroed first so that it does not count in its own sum.
void fill_checksum(uint8_t* ip, uint32_t tcplen) {
    uint8_t* th = ip + 20;
    wr16(th + 16, 0);
    wr16(th + 16, cksum_fold(cksum_add(pseudo_sum(rdaddr(ip + 12), rdaddr(ip + 16), 6, tcplen), th, tcplen)));
}
}  // namespace

// Maps states 0..10 to names for logging; any other value gives "NONE".
const char* tcp_state_name(int state) {
    static const char* const names[] = {"REDIRECT",    "LISTEN",     "SYN_SENT",  "SYN_RCVD",   "ESTABLISHED", "CLOSE_WAIT",
                                        "FIN_WAIT_1", "CLOSING",    "LAST_ACK",  "FIN_WAIT_2", "TIME_WAIT"};
    return state >= 0 && state <= 10 ? names[state] : "NONE";
}

// srtt is stored times 8, so srtt >> 3 is the smoothed RTT in ticks, and rttvar is added to it.
// For example, srtt 24 and rttvar 6 give 3 + 6 = 9 ticks.
int tcp_rexmtval(const stack_tcpcb* tp) { return (tp->srtt >> 3) + tp->rttvar; }

// Allocates without throwing. On failure nothing is attached to the socket and nullptr is
// returned.
stack_tcpcb* stack_tcp_newcb(stack_sock* so) {
    stack_tcpcb* tp = new (std::nothrow) stack_tcpcb();
    if (!tp) return nullptr;
    tp->sock = so;
    tp->maxseg = 1460;
    tp->flags = TF_REQ_SCALE | TF_REQ_TSTMP;
    tp->srtt = 0;
    tp->rttvar = 24;
    tp->rttmin = TCPTV_MIN;
    // With srtt 0 and rttvar 24 this is (0 + 24) >> 1 = 12 ticks, before clamping to
    // TCPTV_MIN..TCPTV_REXMTMAX.
    tp->rxtcur = range_set(((tp->srtt >> 2) + tp->rttvar) >> 1, TCPTV_MIN, TCPTV_REXMTMAX);
    // Congestion window and threshold start effectively unlimited; stack_tcp_mss cuts snd_cwnd to
    // one segment when it runs.
    tp->snd_cwnd = 0x3FFFC000;
    tp->snd_ssthresh = 0x3FFFC000;
    so->tcb = tp;
    return tp;
}

// Builds the 40-byte IPv4+TCP header that every segment and bare reply starts from: version/IHL
// 0x45, TTL 64, protocol 6, data offset 5 words. Source is faddr/fport and destination
// gaddr/gport; the ports are copied raw, already in network order.
void stack_tcp_template(stack_tcpcb* tp) {
    stack_sock* so = tp->sock;
    uint8_t* t = tp->tmpl;
    std::memset(t, 0, 40);
    t[0] = 0x45;
    t[1] = so->tos;
    t[8] = 64;
    t[9] = 6;
    wraddr(t + 12, so->faddr);
    wraddr(t + 16, so->gaddr);
    std::memcpy(t + 20, &so->fport, 2);
    std::memcpy(t + 22, &so->gport, 2);
    t[32] = 0x50;
}

uint32_t stack_tcp_mss(stack_tcpcb* tp, uint32_t offer) {
    stack_instance* s = g_stack;
    // Takes the smaller of MTU and MRU, less 40 bytes of option-free IPv4 and TCP headers. For
    // example, MTU 1500 and MRU 1400 give 1360.
    uint32_t mss = static_cast<uint32_t>((s->mtu < s->mru ? s->mtu : s->mru) - 40);
    // A peer's offer can only lower the MSS below the interface limit.
    if (offer && offer < mss) mss = offer;
    if (mss < 32) mss = 32;
    // Without an offer, maxseg only ever shrinks. With an offer, the result replaces maxseg even
    // when it is larger.
    if (mss < tp->maxseg || offer != 0) tp->maxseg = mss;
    tp->snd_cwnd = mss;
    stack_tcp_size_rings(tp);
    return mss;
}

void stack_tcp_size_rings(stack_tcpcb* tp) {
    stack_sock* so = tp->sock;
    uint32_t mss = tp->maxseg;
    // Rounds TCP_RING_BASE up to whole segments. For example, a base of 8192 with MSS 1460 leaves
    // 8192 % 1460 = 892, so the ring becomes 8192 + 568 = 8760, exactly six segments.
    uint32_t ring = TCP_RING_BASE + (TCP_RING_BASE % mss ? mss - TCP_RING_BASE % mss : 0);
    // When the peer sent a window scale, the send ring takes the larger scaled size rounded down
    // to whole segments; otherwise it matches the receive ring.
    uint32_t snd_ring = (tp->flags & TF_RCVD_SCALE) ? TCP_SND_RING_SCALED - TCP_SND_RING_SCALED % mss : ring;
    // Rings are sized once data could flow; an empty ring of another size is
    // simply reserved again.
    if (so->snd.size != snd_ring && so->snd.cc == 0) ring_reserve(&so->snd, snd_ring);
    if (so->rcv.size != ring && so->rcv.cc == 0) ring_reserve(&so->rcv, ring);
}

// The persist timeout is the base interval times the backoff for the current shift, clamped to the
// persist limits. Each call then raises the shift, so successive zero-window probes wait longer,
// up to the table's top.
void stack_tcp_setpersist(stack_tcpcb* tp) {
    int t = ((tp->srtt >> 2) + tp->rttvar) >> 1;
    tp->timer[TCPT_PERSIST] = range_set(t * tcp_backoff[tp->rxtshift], TCPTV_PERSMIN, TCPTV_PERSMAX);
    if (tp->rxtshift < TCP_MAXRXTSHIFT) tp->rxtshift++;
}

// Folds one measured RTT into the estimator. srtt is kept times 8 and rttvar times 4, giving gains
// of 1/8 and 1/4. A first sample sets srtt to 8*rtt and rttvar to 2*rtt.
void stack_tcp_xmit_timer(stack_tcpcb* tp, int rtt) {
    if (tp->srtt != 0) {
        // rtt counts ticks starting from 1, hence the -1. Adding an unscaled error to the times-8
        // srtt is a 1/8 step.
        int delta = rtt - 1 - (tp->srtt >> 3);
        if ((tp->srtt += delta) <= 0) tp->srtt = 1;
        if (delta < 0) delta = -delta;
        delta -= tp->rttvar >> 2;
        if ((tp->rttvar += delta) <= 0) tp->rttvar = 1;
    } else {
        tp->srtt = rtt << 3;
        tp->rttvar = rtt << 1;
    }
    // Clearing rtt lets the next new segment start a fresh measurement. The shift resets because
    // the peer has answered.
    tp->rtt = 0;
    tp->rxtshift = 0;
    tp->rxtcur = range_set(tcp_rexmtval(tp), tp->rttmin, TCPTV_REXMTMAX);
}

// Gives the timer code read access to the backoff table.
int tcp_backoff_at(int shift) { return tcp_backoff[shift]; }

// Sends at most one segment per pass. Each pass decides whether anything warrants a segment,
// builds it from the template and the send ring, advances the sequence state, and hands it to IP.
// The loop repeats only while more than one segment's worth was available. Returns 0, -1 when no
// buffer is available, or IP output's error.
int stack_tcp_output(stack_tcpcb* tp) {
    if (!tp) return 0;
    stack_sock* so = tp->sock;
    for (;;) {
        bool idle = tp->snd_max == tp->snd_una;
        // After idling longer than the retransmit timeout, slow start restarts at one segment.
        if (idle && tp->idle >= tp->rxtcur) tp->snd_cwnd = tp->maxseg;
        bool sendalot = false;
        // The send ring begins at snd_una, so off is where the next unsent byte lies in the ring.
        int32_t off = static_cast<int32_t>(tp->snd_nxt - tp->snd_una);
        uint32_t win = tp->snd_wnd < tp->snd_cwnd ? tp->snd_wnd : tp->snd_cwnd;
        uint8_t flags = tcp_outflags[tp->state];
        // force is set by the persist timer. A closed window is probed with one byte; an open
        // window means the persist state is over.
        if (tp->force) {
            if (win == 0) {
                // The FIN survives only if the probe byte is the last byte of data.
                if (off < static_cast<int32_t>(so->snd.cc)) flags &= ~TH_FIN;
                win = 1;
            } else {
                tp->timer[TCPT_PERSIST] = 0;
                tp->rxtshift = 0;
            }
        }
        // Bytes sendable now: ring data within the window, less what is already in flight. For
        // example, cc 3000, win 2000 and off 500 give 1500.
        int32_t len = static_cast<int32_t>((so->snd.cc < win ? so->snd.cc : win)) - off;
        // len goes negative when the window shrank below what was already sent. On a closed
        // window, the retransmit timer stops and snd_nxt pulls back so that the persist timer
        // takes over.
        if (len < 0) {
            len = 0;
            if (win == 0) {
                tp->timer[TCPT_REXMT] = 0;
                tp->snd_nxt = tp->snd_una;
            }
        }
        if (static_cast<uint32_t>(len) > tp->maxseg) {
            len = static_cast<int32_t>(tp->maxseg);
            sendalot = true;
        }
        // A FIN only rides on the segment that carries the ring's last byte.
        if (seq_lt(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_una + so->snd.cc)) flags &= ~TH_FIN;
        uint32_t rwin = ring_space(so->rcv);

        bool send = false;
        // Data goes out when it fills a segment, empties the ring, is forced, is at least half the
        // largest window the peer has offered, or is a retransmission.
        if (len) {
            if (static_cast<uint32_t>(len) == tp->maxseg) send = true;
            // No Nagle delay: a segment that empties the ring goes at once.
            else if (static_cast<uint32_t>(len + off) >= so->snd.cc) send = true;
            else if (tp->force) send = true;
            else if (static_cast<uint32_t>(len) >= tp->max_sndwnd / 2) send = true;
            else if (seq_lt(tp->snd_nxt, tp->snd_max)) send = true;
        }
        // A window update alone justifies a segment when the window can open by two segments, or
        // by half the receive ring, beyond what was last advertised.
        if (!send && rwin > 0) {
            int64_t oldwin = seq_gt(tp->rcv_adv, tp->rcv_nxt) ? tp->rcv_adv - tp->rcv_nxt : 0;
            uint32_t maxwin = TCP_MAXWIN << tp->rcv_scale;
            int64_t adv = static_cast<int64_t>(rwin < maxwin ? rwin : maxwin) - oldwin;
            if (adv >= 2 * static_cast<int64_t>(tp->maxseg) || 2 * adv >= so->rcv.size) send = true;
        }
        if (!send && (tp->flags & TF_ACKNOW)) send = true;
        if (!send && (flags & (TH_SYN | TH_RST))) send = true;
        if (!send && seq_gt(tp->snd_up, tp->snd_una)) send = true;
        // The FIN goes if it has not been sent yet, or if snd_nxt was pulled back to snd_una to
        // resend it.
        if (!send && (flags & TH_FIN) && (!(tp->flags & TF_SENTFIN) || tp->snd_nxt == tp->snd_una)) send = true;
        if (!send) {
            // Data is waiting but no timer runs, so the persist timer is started; without it, a
            // window that reopens unseen would never be probed.
            if (so->snd.cc && !tp->timer[TCPT_REXMT] && !tp->timer[TCPT_PERSIST]) {
                tp->rxtshift = 0;
                stack_tcp_setpersist(tp);
            }
            return 0;
        }

        uint32_t optlen = 0;
        uint8_t opt[TCP_SYN_OPTLEN];
        if (flags & TH_SYN) {
            // Every SYN, first or repeated, carries iss.
            tp->snd_nxt = tp->iss;
            if (!(tp->flags & TF_NOOPT)) optlen = syn_options(tp, flags, opt);
        }
        // Options share the segment with data, so the data shrinks to fit. The cut-off tail means
        // the FIN cannot ride on this segment.
        if (static_cast<uint32_t>(len) > tp->maxseg - optlen) {
            len = static_cast<int32_t>(tp->maxseg - optlen);
            sendalot = true;
            flags &= ~TH_FIN;
        }

        pkt_buf* m = pkt_new_room();
        if (!m) return -1;
        uint8_t* ip = m->data;
        std::memcpy(ip, tp->tmpl, 40);
        uint8_t* th = ip + 20;
        if (optlen) std::memcpy(th + 20, opt, optlen);
        if (len) {
            ring_copy(&so->snd, static_cast<uint32_t>(off), static_cast<uint32_t>(len), th + 20 + optlen);
            if (static_cast<uint32_t>(off + len) == so->snd.cc) flags |= TH_PUSH;
            // A segment counts as a retransmission when the timer has backed off or it starts
            // below snd_max.
            if (tp->rxtshift || seq_lt(tp->snd_nxt, tp->snd_max)) g_stack->stats.tcp_retransmits++;
        }
        m->len = 40 + optlen + static_cast<uint32_t>(len);

        // When the FIN was already sent and snd_nxt sits just past it, snd_nxt steps back one so
        // the resent FIN reuses its sequence number.
        if ((flags & TH_FIN) && (tp->flags & TF_SENTFIN) && tp->snd_nxt == tp->snd_max) tp->snd_nxt--;
        // A segment carrying no data, SYN or FIN, outside persist, consumes no sequence space and
        // is stamped with snd_max.
        uint32_t seq = (len || (flags & (TH_SYN | TH_FIN)) || tp->timer[TCPT_PERSIST]) ? tp->snd_nxt : tp->snd_max;
        wr32(th + 4, seq);
        wr32(th + 8, tp->rcv_nxt);
        // The data offset goes in the high nibble, in 32-bit words. For example, 20 + 8 option
        // bytes gives 28 << 2 = 0x70, which is 7 words.
        th[12] = static_cast<uint8_t>((20 + optlen) << 2);
        th[13] = flags;
        // Silly-window avoidance: a window below both a quarter of the ring and one segment is
        // advertised as zero.
        if (rwin < so->rcv.size / 4 && rwin < tp->maxseg) rwin = 0;
        if (rwin > TCP_MAXWIN << tp->rcv_scale) rwin = TCP_MAXWIN << tp->rcv_scale;
        // The window already advertised is never shrunk.
        if (seq_gt(tp->rcv_adv, tp->rcv_nxt) && rwin < tp->rcv_adv - tp->rcv_nxt) rwin = tp->rcv_adv - tp->rcv_nxt;
        wr16(th + 14, window_field(tp, rwin, flags));
        // The urgent pointer is an offset from this segment's sequence. With nothing urgent ahead,
        // snd_up is pulled to snd_una so that it never lags.
        if (seq_gt(tp->snd_up, tp->snd_nxt)) {
            wr16(th + 18, static_cast<uint16_t>(tp->snd_up - tp->snd_nxt));
            th[13] |= TH_URG;
        } else {
            tp->snd_up = tp->snd_una;
        }
        ip[1] = so->tos;
        ip[8] = 64;
        // m->len - 20 is the TCP length. When checksums are deferred, the field is left unfilled
        // here.
        if (!g_stack->tcp_csum_deferred) fill_checksum(ip, m->len - 20);

        // A forced probe sent while persist runs does not advance snd_nxt, so the same byte is
        // probed again. Only snd_max records that it went out.
        if (!tp->force || !tp->timer[TCPT_PERSIST]) {
            uint32_t startseq = tp->snd_nxt;
            if (flags & TH_SYN) tp->snd_nxt++;
            if (flags & TH_FIN) {
                tp->snd_nxt++;
                tp->flags |= TF_SENTFIN;
            }
            tp->snd_nxt += static_cast<uint32_t>(len);
            if (seq_gt(tp->snd_nxt, tp->snd_max)) {
                tp->snd_max = tp->snd_nxt;
                // Timing starts only if none is under way. rtseq is the byte whose acknowledgement
                // ends the measurement.
                if (tp->rtt == 0) {
                    tp->rtt = 1;
                    tp->rtseq = startseq;
                }
            }
            // Outstanding data needs the retransmit timer, which replaces persist.
            if (tp->timer[TCPT_REXMT] == 0 && tp->snd_nxt != tp->snd_una) {
                tp->timer[TCPT_REXMT] = tp->rxtcur;
                if (tp->timer[TCPT_PERSIST]) {
                    tp->timer[TCPT_PERSIST] = 0;
                    tp->rxtshift = 0;
                }
            }
        } else if (seq_gt(tp->snd_nxt + static_cast<uint32_t>(len), tp->snd_max)) {
            tp->snd_max = tp->snd_nxt + static_cast<uint32_t>(len);
        }
        if (flags & TH_RST) g_stack->stats.tcp_resets_sent++;
        int err = stack_ip_output(so, m);
        if (err) return err;
        if (rwin > 0 && seq_gt(tp->rcv_nxt + rwin, tp->rcv_adv)) tp->rcv_adv = tp->rcv_nxt + rwin;
        // This segment carried the ACK, so any pending immediate or delayed ACK is satisfied.
        tp->flags &= ~(TF_ACKNOW | TF_DELACK);
        if (!sendalot) return 0;
    }
}

// Sends a header-only segment (ACK or RST) outside the normal output path. With no packet, it
// builds from tp's template; with a received packet, it reuses that buffer and swaps addresses and
// ports. Nothing is sent when both are null. The buffer passes to IP output, whose result is
// ignored.
void stack_tcp_respond(stack_tcpcb* tp, pkt_buf* m, uint32_t ack, uint32_t seq, uint8_t flags) {
    // Without a control block the advertised window is 0.
    uint32_t win = tp ? ring_space(tp->sock->rcv) : 0;
    uint8_t tos;
    uint32_t src, dst;
    uint16_t sport, dport;
    if (!m) {
        if (!tp) return;
        m = pkt_new_room();
        if (!m) return;
        std::memcpy(m->data, tp->tmpl, 40);
        tos = tp->sock->tos;
        src = rdaddr(tp->tmpl + 12);
        dst = rdaddr(tp->tmpl + 16);
        std::memcpy(&sport, tp->tmpl + 20, 2);
        std::memcpy(&dport, tp->tmpl + 22, 2);
    } else {
        // Reuse the received segment: its addresses and ports swap.
        const uint8_t* rip = m->data;
        uint32_t hlen = (rip[0] & 0x0F) * 4u;
        tos = tp ? tp->sock->tos : rip[1];
        dst = rdaddr(rip + 12);
        src = rdaddr(rip + 16);
        std::memcpy(&dport, rip + hlen, 2);
        std::memcpy(&sport, rip + hlen + 2, 2);
    }
    uint8_t* ip = m->data;
    std::memset(ip, 0, 40);
    ip[0] = 0x45;
    ip[1] = tos;
    // Resets go out with TTL 255; everything else uses 64.
    ip[8] = (flags & TH_RST) ? 255 : 64;
    ip[9] = 6;
    wraddr(ip + 12, src);
    wraddr(ip + 16, dst);
    uint8_t* th = ip + 20;
    std::memcpy(th, &sport, 2);
    std::memcpy(th + 2, &dport, 2);
    wr32(th + 4, seq);
    wr32(th + 8, ack);
    th[12] = 0x50;
    th[13] = flags;
    // With a control block the window is scaled as in stack_tcp_output; without one it is only
    // clamped.
    wr16(th + 14, tp ? window_field(tp, win, flags) : static_cast<uint16_t>(win > TCP_MAXWIN ? TCP_MAXWIN : win));
    m->len = 40;
    fill_checksum(ip, 20);
    if (flags & TH_RST) g_stack->stats.tcp_resets_sent++;
    stack_ip_output(tp ? tp->sock : nullptr, m);
}

// Frees everything the connection holds: SYN bookkeeping, the backlog entry, the reassembly queue,
// the control block, the host handle, both rings and the saved packet. It then unlinks and
// releases the socket. Always returns nullptr, so callers can write tp = stack_tcp_close(tp).
stack_tcpcb* stack_tcp_close(stack_tcpcb* tp) {
    stack_sock* so = tp->sock;
    // Nobody is to be asked about a SYN whose connection is gone.
    if ((so->state & SS_PARKED) && tp->syn_id) syn_forget(tp->syn_id);
    backlog_leave(so);
    // Out-of-order segments are chained through q->chain and freed one by one.
    while (tp->reass) {
        pkt_buf* q = tp->reass;
        tp->reass = q->chain;
        pkt_free(q);
    }
    delete tp;
    // Cleared right after the delete so the socket never points to freed memory.
    so->tcb = nullptr;
    if (so->host != STACK_NO_HANDLE) {
        stack_host().close(so->host);
        so->host = STACK_NO_HANDLE;
    }
    ring_free(&so->rcv);
    ring_free(&so->snd);
    pkt_free(so->saved);
    so->saved = nullptr;
    sock_unlink(&g_stack->tcp_head, &g_stack->tcp_last, so);
    sock_release(so);
    return nullptr;
}

// A connection whose SYN+ACK never left (the host connect is pending or
// failed) is refused by resetting the PC's parked SYN.
static void reset_parked_syn(stack_sock* so) {
    pkt_buf* m = so->saved;
    if (!m) return;
    // The socket gives up the saved SYN; stack_tcp_respond reuses its buffer.
    so->saved = nullptr;
    const uint8_t* ip = m->data;
    uint32_t hlen = (ip[0] & 0x0F) * 4u;
    uint32_t seq = rd32(ip + hlen + 4);
    // tlen is the payload: total IP length less the IP header and the TCP header (data offset
    // times 4). The ACK covers the SYN's one sequence number plus the payload; for example, seq
    // 1000 with tlen 0 gives ack 1001.
    uint32_t tlen = rd16(ip + 2) - hlen - static_cast<uint32_t>((ip[hlen + 12] >> 4) * 4);
    stack_tcp_respond(nullptr, m, seq + tlen + 1, 0, TH_RST | TH_ACK);
}

// From SYN_RCVD on, the peer knows of the connection and must be told it is gone. A parked SYN
// from the LAN is answered with a reset built from the saved SYN. Otherwise REDIRECT's flags
// (RST|ACK) go out through stack_tcp_output. The connection is closed in every case.
stack_tcpcb* stack_tcp_drop(stack_tcpcb* tp) {
    if (tp->state >= TCPS_SYN_RCVD) {
        stack_sock* so = tp->sock;
        if (so->saved && tp->state == TCPS_SYN_RCVD && so->kind == SOCK_FROM_LAN) {
            reset_parked_syn(so);
        } else {
            tp->state = TCPS_REDIRECT;
            stack_tcp_output(tp);
        }
    }
    return stack_tcp_close(tp);
}

// Our side has closed. States before SYN_RCVD are simply torn down. SYN_RCVD and ESTABLISHED move
// to FIN_WAIT_1, and CLOSE_WAIT moves to LAST_ACK, so stack_tcp_output adds the FIN. Later states
// keep their state but still get an output pass.
void stack_tcp_sockclosed(stack_tcpcb* tp) {
    if (!tp) return;
    switch (tp->state) {
    case TCPS_REDIRECT:
    case TCPS_LISTEN:
    case TCPS_SYN_SENT:
        stack_tcp_close(tp);
        return;
    case TCPS_SYN_RCVD:
    case TCPS_ESTABLISHED: tp->state = TCPS_FIN_WAIT_1; break;
    case TCPS_CLOSE_WAIT: tp->state = TCPS_LAST_ACK; break;
    default: break;
    }
    stack_tcp_output(tp);
}
